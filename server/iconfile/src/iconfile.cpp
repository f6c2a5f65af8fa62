#include "detail.h"
#include "iconfile/png.h"

#include <fstream>
#include <iterator>
#include <tuple>

namespace os2::icon {

const char *kindName(Kind kind) {
    switch (kind) {
    case Kind::MonoIcon:
        return "IC";
    case Kind::ColorIcon:
        return "CI";
    case Kind::MonoPointer:
        return "PT";
    case Kind::ColorPointer:
        return "CP";
    case Kind::WindowsIcon:
        return "ICO";
    case Kind::WindowsCursor:
        return "CUR";
    }
    return "?";
}

const char *encodingName(Encoding encoding) {
    switch (encoding) {
    case Encoding::Os2V1:
        return "os2-1.x";
    case Encoding::Os2V2:
        return "os2-2.x";
    case Encoding::WinBmp:
        return "win-bmp";
    case Encoding::WinPng:
        return "win-png";
    }
    return "?";
}

Result<IconFile> IconFile::parse(std::span<const std::uint8_t> bytes) {
    const detail::Bytes b(bytes);
    if (b.size() < 6)
        return Error{b.size() == 0 ? "empty file" : "file too short for an icon"};
    IconFile file;
    Result<std::vector<Form>> forms = Error{};
    if (*b.u16(0) == 0 && (*b.u16(2) == 1 || *b.u16(2) == 2)) {
        file.format_ = FileFormat::Windows;
        forms = detail::parseWindows(b);
    } else {
        forms = detail::parseOs2(b, file.format_);
    }
    if (!forms)
        return Error{forms.error()};
    file.forms_ = std::move(*forms);
    return file;
}

Result<Form> IconFile::readChosen(std::span<const std::uint8_t> bytes, const Display &display,
                                  std::optional<int> iconSize) {
    const detail::Bytes b(bytes);
    if (b.size() < 6 || (*b.u16(0) == 0 && (*b.u16(2) == 1 || *b.u16(2) == 2))) {
        // Windows files (and what is too short to tell) take the full reader.
        auto file = parse(bytes);
        if (!file)
            return Error{file.error()};
        return file->chosen(display, iconSize);
    }
    auto infos = checkOs2(bytes);
    if (!infos)
        return Error{infos.error()};
    return detail::readOs2Form(b, (*infos)[chooseForm(*infos, display, iconSize)]);
}

Result<IconFile> IconFile::load(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Error{"cannot open " + path};
    // Icons are small; reading more than this is a waste before the parser refuses anyway.
    constexpr std::size_t kMaxFile = 16u << 20;
    std::vector<std::uint8_t> data;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        data.insert(data.end(), buf, buf + in.gcount());
        if (data.size() > kMaxFile)
            return Error{path + " is too large for an icon file"};
    }
    if (in.bad())
        return Error{"cannot read " + path};
    auto r = parse(data);
    if (!r)
        return Error{path + ": " + r.error()};
    return r;
}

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

std::size_t IconFile::choose(const Display &display, std::optional<int> iconSize) const {
    std::vector<FormInfo> infos;
    infos.reserve(forms_.size());
    for (const Form &f : forms_)
        infos.push_back(f.info);
    return chooseForm(infos, display, iconSize);
}

} // namespace os2::icon
