// The device form of a file for a display: the rule both the server and a guest apply, so the
// guest hands over just the form the server would pick.
#include "iconfile/iconfile.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

namespace os2::icon {

int systemIconSize(const Display &display) {
    return display.width >= 1024 && display.height >= 768 ? 40 : 32;
}

// Choosing the device form, as OS/2 PM does for its system icons:
//  1. a form made for this display (cxDisplay/cyDisplay equal the screen's size) of the wanted
//     size (the system icon size: 40 on 1024x768 and larger, 32 below; or the size asked for);
//  2. else a device-independent form (display 0x0) of the wanted size;
//  3. else the form whose size is closest to the wanted one, the larger on a tie, forms made
//     for another display last.
// Within the same rank, the deepest colour depth the display can show wins; a form deeper than
// the display is taken only when none fits, and then the shallowest of those. Remaining ties go
// to the form that comes first in the file.
std::size_t chooseForm(std::span<const FormInfo> forms, const Display &display,
                       std::optional<int> iconSize) {
    const int want = iconSize.value_or(systemIconSize(display));
    auto fits = [&](int bits) {
        return bits >= 64 ||
               (std::uint64_t(1) << bits) <= std::max<std::uint64_t>(display.colors, 2);
    };
    auto key = [&](const FormInfo &f) {
        const bool forThis = f.displayWidth == display.width && f.displayHeight == display.height;
        const bool independent = f.displayWidth == 0 && f.displayHeight == 0;
        const bool sized = f.width == want && f.height == want;
        int rank = 2;
        if (sized && forThis)
            rank = 0;
        else if (sized && independent)
            rank = 1;
        const int distance = rank < 2 ? 0 : std::abs(f.width - want) + std::abs(f.height - want);
        const int smaller = rank < 2 ? 0 : (f.width < want ? 1 : 0);
        const int foreign = (forThis || independent) ? 0 : 1;
        const int depth = fits(f.bitCount) ? -f.bitCount : 1000 + f.bitCount;
        return std::make_tuple(rank, distance, smaller, foreign, depth);
    };
    std::size_t best = 0;
    for (std::size_t i = 1; i < forms.size(); ++i)
        if (key(forms[i]) < key(forms[best]))
            best = i;
    return best;
}

} // namespace os2::icon
