#include "os2render/palette.h"

namespace os2render {
namespace clr = os2wire::draw::clr;
namespace sysclr = os2wire::draw::sysclr;
using os2wire::draw::ColorMode;

namespace {

// The default logical colour table, CLR_BACKGROUND (0) to CLR_PALEGRAY (15), on a display.
constexpr uint32_t kTable[16] = {
    0xFFFFFF, 0x0000FF, 0xFF0000, 0xFF00FF, 0x00FF00, 0x00FFFF, 0xFFFF00, 0x000000,
    0x808080, 0x000080, 0x800000, 0x800080, 0x008000, 0x008080, 0x808000, 0xCCCCCC,
};

constexpr uint32_t kPaleGray = 0xCCCCCC;
constexpr uint32_t kDarkGray = 0x808080;
constexpr uint32_t kDarkBlue = 0x000080;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kBlack = 0x000000;

} // namespace

uint32_t Palette::defaultSysColor(int32_t i) {
    switch (i) {
    case sysclr::kShadowHiliteBgnd:
        return kDarkGray;
    case sysclr::kShadowHiliteFgnd:
        return kWhite;
    case sysclr::kShadowText:
        return kDarkGray;
    case sysclr::kEntryField:
        return kWhite;
    case sysclr::kMenuDisabledText:
        return kDarkGray;
    case sysclr::kMenuHilite:
        return kWhite;
    case sysclr::kMenuHiliteBgnd:
        return kDarkGray;
    case sysclr::kPageBackground:
        return kWhite;
    case sysclr::kFieldBackground:
        return kPaleGray;
    case sysclr::kButtonLight:
        return kWhite;
    case sysclr::kButtonMiddle:
        return kPaleGray;
    case sysclr::kButtonDark:
        return kDarkGray;
    case sysclr::kButtonDefault:
        return kBlack;
    case sysclr::kTitleBottom:
        return kDarkGray;
    case sysclr::kShadow:
        return kDarkGray;
    case sysclr::kIconText:
        return kBlack;
    case sysclr::kDialogBackground:
        return kPaleGray;
    case sysclr::kHiliteForeground:
        return kWhite;
    case sysclr::kHiliteBackground:
        return kDarkGray;
    case sysclr::kInactiveTitleTextBgnd:
        return kPaleGray;
    case sysclr::kActiveTitleTextBgnd:
        return kDarkBlue;
    case sysclr::kInactiveTitleText:
        return 0x404040;
    case sysclr::kActiveTitleText:
        return kWhite;
    case sysclr::kOutputText:
        return kBlack;
    case sysclr::kWindowStaticText:
        return kDarkBlue;
    case sysclr::kScrollbar:
        return 0xE6E6E6; // lighter than the slider on it, as OS/2 draws the track
    case sysclr::kBackground:
        return 0x6E8CAA; // the desktop: a calm slate blue
    case sysclr::kActiveTitle:
        return kDarkBlue;
    case sysclr::kInactiveTitle:
        return kPaleGray;
    case sysclr::kMenu:
        return kPaleGray;
    case sysclr::kWindow:
        return kWhite;
    case sysclr::kWindowFrame:
        return kBlack;
    case sysclr::kMenuText:
        return kBlack;
    case sysclr::kWindowText:
        return kBlack;
    case sysclr::kTitleText:
        return kWhite;
    case sysclr::kActiveBorder:
        return kPaleGray;
    case sysclr::kInactiveBorder:
        return kPaleGray;
    case sysclr::kAppWorkspace:
        return kPaleGray;
    case sysclr::kHelpBackground:
        return kWhite;
    case sysclr::kHelpText:
        return kDarkBlue;
    case sysclr::kHelpHilite:
        return 0x800000;
    default:
        return 0;
    }
}

Palette::Palette() {
    for (int32_t i = sysclr::kFirst; i <= sysclr::kLast; ++i)
        sys_[size_t(i - sysclr::kFirst)] = defaultSysColor(i);
}

uint32_t Palette::sysColor(int32_t i) const {
    if (i < sysclr::kFirst || i > sysclr::kLast)
        return 0;
    return sys_[size_t(i - sysclr::kFirst)];
}

bool Palette::setSysColor(int32_t i, uint32_t rgb) {
    if (i < sysclr::kFirst || i > sysclr::kLast)
        return false;
    sys_[size_t(i - sysclr::kFirst)] = rgb & 0xFFFFFF;
    return true;
}

uint32_t Palette::index(int32_t i, ColorTarget role, bool *valid) const {
    if (valid)
        *valid = true;
    if (i >= clr::kBackground && i <= clr::kPaleGray)
        return kTable[i];
    if (i >= sysclr::kFirst && i <= sysclr::kLast)
        return sysColor(i);
    switch (i) {
    case clr::kWhite:
    case clr::kTrue:
        return kWhite;
    case clr::kBlack:
    case clr::kFalse:
        return kBlack;
    case clr::kDefault:
        break;
    default:
        if (valid)
            *valid = false;
        break;
    }
    return role == ColorTarget::Background ? kTable[clr::kBackground] : kTable[clr::kNeutral];
}

uint32_t Palette::resolve(Color color, ColorTarget role, bool *valid) const {
    if (color.mode == uint32_t(ColorMode::Rgb)) {
        if (valid)
            *valid = true;
        return uint32_t(color.value) & 0xFFFFFF;
    }
    if (color.mode != uint32_t(ColorMode::Index)) {
        if (valid)
            *valid = false;
        return index(clr::kDefault, role);
    }
    return index(color.value, role, valid);
}

} // namespace os2render
