// Internals shared by the system's frame controls, buttons, statics and the message box.
#pragma once

#include <os2.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace os2::controls {

// Private classes of the frame's title-row buttons (OS/2 builds them from menu windows; ours are
// plain controls with the same ids and the same WM_SYSCOMMAND behaviour).
inline constexpr const char *kSysMenuClass = "SysMenuButton";
inline constexpr const char *kMinMaxClass = "MinMaxButtons";
// Style bits of a MinMaxButtons window: which buttons it shows.
inline constexpr ULONG kMinMaxHasMin = 0x0001, kMinMaxHasMax = 0x0002, kMinMaxHasHide = 0x0004;

// Every system class keeps QWL_USER (offset 0) free for applications and its own state here.
inline constexpr LONG kStateWord = 4;
inline constexpr ULONG kClassWords = 8;

void registerTitleBarClasses(HAB hab);
// The procedure of WC_FRAME, for dialogs that subclass a frame of their own.
PFNWP frameProcedure();
void registerButtonClass(HAB hab);
void registerStaticClass(HAB hab);
void registerMenuClass(HAB hab);
// The size a menu window needs to show all its items (a pull-down's or pop-up's); false when
// hwnd is no menu of this process.
bool menuSize(HWND hwnd, LONG *cx, LONG *cy);
bool menuInMenuMode(HWND hwnd);
// A window beside a pop-up menu (the system-menu button) that a press dismissing the menu still
// reaches, so a double click there works while the menu is up.
void setMenuAnchor(HWND menu, HWND anchor);
// Whether the last press that dismissed the menu was on its anchor (asked once).
bool menuDismissedOnAnchor(HWND menu);
void registerScrollBarClass(HAB hab);

template <class T> T *stateOf(HWND hwnd) {
    return static_cast<T *>(WinQueryWindowPtr(hwnd, kStateWord));
}

bool isDesktop(HWND hwnd);
// The window's text as the system holds it.
std::string windowText(HWND hwnd);
// WM_QUERYWINDOWPARAMS for a control whose only parameter is its text.
MRESULT queryWindowParams(HWND hwnd, PWNDPARAMS pwp);
// Whether `hwnd` is `ancestor` or lies inside it.
bool isWithin(HWND hwnd, HWND ancestor);

// Detects the second button-1 press of a double click, for the servers that report presses only.
class DoubleClick {
  public:
    bool press(POINTL screen);
    void reset() { armed_ = false; }

  private:
    bool armed_ = false;
    POINTL at_{};
    std::chrono::steady_clock::time_point when_{};
};

// Drawing that every control composes from WinFillRect.
void fill(HPS hps, LONG x0, LONG y0, LONG x1, LONG y1, LONG color);
void fill(HPS hps, const RECTL &r, LONG color);
void outline(HPS hps, const RECTL &r, LONG color);
// A raised (or sunken) edge `width` pixels wide just inside r.
void bevel(HPS hps, const RECTL &r, LONG width, bool raised, LONG light = SYSCLR_BUTTONLIGHT,
           LONG dark = SYSCLR_BUTTONDARK);

// Word-wrapped text as WinDrawText lays it out, one call per line; line feeds always break.
struct TextLine {
    size_t start = 0;
    size_t length = 0;
};
LONG lineHeight(HPS hps);
LONG textWidth(HPS hps, std::string_view text);
// Splits text into the lines WinDrawText draws in `width` pixels (DT_WORDBREAK when wrap).
std::vector<TextLine> layoutText(HPS hps, std::string_view text, LONG width, bool wrap);
// Draws text in rcl with the DT_ alignment flags, line by line; the height it took.
LONG drawText(HPS hps, std::string_view text, const RECTL &rcl, ULONG flags, LONG fore, LONG back);

} // namespace os2::controls
