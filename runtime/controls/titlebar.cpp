// The controls of a frame's title row: the title bar (WC_TITLEBAR), which shows the title, lights
// up with the frame's activation and moves the frame when dragged; the system-menu button; and
// the minimize, maximize, restore and hide buttons. All of them act through WM_SYSCOMMAND and
// WM_TRACKFRAME on their frame, so a frame procedure can refuse what it does not allow.
#include "controls.h"

#include "pm/pm.h"

#include <algorithm>

namespace os2::controls {
namespace {

HWND frameOf(HWND control) {
    return WinQueryWindow(control, QW_PARENT);
}

POINTL pointerNow() {
    POINTL pt{};
    WinQueryPointerPos(HWND_DESKTOP, &pt);
    return pt;
}

void activate(HWND frame) {
    WinSetWindowPos(frame, HWND_TOP, 0, 0, 0, 0, SWP_ZORDER | SWP_ACTIVATE);
}

void postSysCommand(HWND frame, USHORT command) {
    WinPostMsg(frame, WM_SYSCOMMAND, MPFROMSHORT(command), MPFROM2SHORT(CMDSRC_MENU, TRUE));
}

bool frameMaximized(HWND frame) {
    return (WinQueryWindowULong(frame, QWL_STYLE) & WS_MAXIMIZED) != 0;
}

bool frameHasMax(HWND frame) {
    HWND minmax = WinWindowFromID(frame, FID_MINMAX);
    return minmax != NULLHANDLE && (WinQueryWindowULong(minmax, QWL_STYLE) & kMinMaxHasMax);
}

RECTL inset(const RECTL &r, LONG d) {
    return RECTL{r.xLeft + d, r.yBottom + d, r.xRight - d, r.yTop - d};
}

// A small raised button face, pressed in when asked.
void buttonFace(HPS hps, const RECTL &r, bool pressed) {
    outline(hps, r, SYSCLR_BUTTONDEFAULT);
    RECTL in = inset(r, 1);
    fill(hps, in, SYSCLR_BUTTONMIDDLE);
    bevel(hps, in, 1, !pressed);
}

// ---- title bar ------------------------------------------------------------------------------

struct TitleBar {
    bool hilite = false;
    DoubleClick clicks;
};

void paintTitle(HWND hwnd, TitleBar *t) {
    RECTL r;
    HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &r);
    if (hps == NULLHANDLE)
        return;
    WinQueryWindowRect(hwnd, &r);
    bool active = t != nullptr && t->hilite;
    LONG back = active ? SYSCLR_ACTIVETITLE : SYSCLR_INACTIVETITLE;
    LONG fore = active ? SYSCLR_ACTIVETITLETEXT : SYSCLR_INACTIVETITLETEXT;
    fill(hps, r, back);
    bevel(hps, r, 1, true, active ? SYSCLR_ACTIVETITLE : SYSCLR_BUTTONLIGHT, SYSCLR_TITLEBOTTOM);
    RECTL text = RECTL{r.xLeft + 4, r.yBottom + 1, r.xRight - 4, r.yTop - 1};
    std::string title = windowText(hwnd);
    // A title too long for the bar starts at its left edge, as OS/2 shows it.
    ULONG align = textWidth(hps, title) > text.xRight - text.xLeft ? DT_LEFT : DT_CENTER;
    drawText(hps, title, text, align | DT_VCENTER, fore, back);
    WinEndPaint(hps);
}

void titleDoubleClick(HWND frame) {
    if (frameMaximized(frame))
        postSysCommand(frame, SC_RESTORE);
    else if (frameHasMax(frame))
        postSysCommand(frame, SC_MAXIMIZE);
}

MRESULT EXPENTRY titleBarProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    TitleBar *t = stateOf<TitleBar>(hwnd);
    switch (msg) {
    case WM_CREATE:
        WinSetWindowPtr(hwnd, kStateWord, new TitleBar);
        return 0;
    case WM_DESTROY:
        WinSetWindowPtr(hwnd, kStateWord, nullptr);
        delete t;
        return 0;
    case WM_PAINT:
        paintTitle(hwnd, t);
        return 0;
    case WM_SIZE:
        WinInvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case TBM_SETHILITE:
        if (t != nullptr && t->hilite != (SHORT1FROMMP(mp1) != 0)) {
            t->hilite = SHORT1FROMMP(mp1) != 0;
            WinInvalidateRect(hwnd, nullptr, FALSE);
        }
        return MRFROMLONG(TRUE);
    case TBM_QUERYHILITE:
        return MRFROMLONG(t != nullptr && t->hilite);
    case WM_SETWINDOWPARAMS:
        WinInvalidateRect(hwnd, nullptr, FALSE);
        return MRFROMLONG(TRUE);
    case WM_QUERYWINDOWPARAMS:
        return queryWindowParams(hwnd, static_cast<PWNDPARAMS>(PVOIDFROMMP(mp1)));
    case WM_BUTTON1DOWN: {
        HWND frame = frameOf(hwnd);
        if (t != nullptr && t->clicks.press(pointerNow())) {
            titleDoubleClick(frame);
            return MRFROMLONG(TRUE);
        }
        activate(frame);
        // The frame runs the move; a frame that does not move (a fixed dialog) refuses it.
        if (!frameMaximized(frame))
            WinSendMsg(frame, WM_TRACKFRAME, MPFROMSHORT(TF_MOVE), 0);
        return MRFROMLONG(TRUE);
    }
    case WM_BUTTON1DBLCLK:
        if (t != nullptr)
            t->clicks.reset();
        titleDoubleClick(frameOf(hwnd));
        return MRFROMLONG(TRUE);
    case WM_BUTTON2DOWN:
    case WM_BUTTON3DOWN:
        activate(frameOf(hwnd));
        return MRFROMLONG(TRUE);
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

// ---- system-menu button ---------------------------------------------------------------------

struct SysMenu {
    DoubleClick clicks;
};

void paintSysMenu(HWND hwnd) {
    RECTL r;
    HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &r);
    if (hps == NULLHANDLE)
        return;
    WinQueryWindowRect(hwnd, &r);
    buttonFace(hps, r, false);
    HPOINTER icon = LONGFROMMR(WinSendMsg(frameOf(hwnd), WM_QUERYICON, 0, 0));
    LONG w = r.xRight - r.xLeft, h = r.yTop - r.yBottom;
    if (icon != NULLHANDLE) {
        LONG mini = WinQuerySysValue(HWND_DESKTOP, SV_CXICON) / 2;
        WinDrawPointer(hps, r.xLeft + (w - mini) / 2, r.yBottom + (h - mini) / 2, icon, DP_MINI);
    } else {
        // The classic bar of a window without an icon.
        LONG k = std::max<LONG>((std::min(w, h) - 4) / 3, 2);
        LONG cx = r.xLeft + w / 2, cy = r.yBottom + h / 2;
        RECTL bar{cx - k - 1, cy - 2, cx + k + 2, cy + 1};
        fill(hps, bar, SYSCLR_BUTTONLIGHT);
        outline(hps, bar, CLR_BLACK);
    }
    WinEndPaint(hps);
}

MRESULT EXPENTRY sysMenuProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    SysMenu *s = stateOf<SysMenu>(hwnd);
    switch (msg) {
    case WM_CREATE:
        WinSetWindowPtr(hwnd, kStateWord, new SysMenu);
        return 0;
    case WM_DESTROY:
        WinSetWindowPtr(hwnd, kStateWord, nullptr);
        delete s;
        return 0;
    case WM_PAINT:
        paintSysMenu(hwnd);
        return 0;
    case WM_SIZE:
        WinInvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case WM_BUTTON1DOWN: {
        HWND frame = frameOf(hwnd);
        activate(frame);
        // A double click closes the window, as on OS/2; a single one asks for the menu.
        bool second = s != nullptr && s->clicks.press(pointerNow());
        postSysCommand(frame, second ? SC_CLOSE : SC_SYSMENU);
        return MRFROMLONG(TRUE);
    }
    case WM_BUTTON1DBLCLK:
        if (s != nullptr)
            s->clicks.reset();
        postSysCommand(frameOf(hwnd), SC_CLOSE);
        return MRFROMLONG(TRUE);
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

// ---- minimize / maximize / restore / hide ---------------------------------------------------

enum class Glyph { Minimize, Maximize, Restore, Hide };

struct MinMax {
    int pressed = -1;  // the button drawn pressed
    int tracking = -1; // the button button 1 went down on
};

std::vector<Glyph> buttonsOf(HWND hwnd) {
    ULONG style = WinQueryWindowULong(hwnd, QWL_STYLE);
    ULONG frameStyle = WinQueryWindowULong(frameOf(hwnd), QWL_STYLE);
    std::vector<Glyph> out;
    if (style & kMinMaxHasHide)
        out.push_back(Glyph::Hide);
    else if (style & kMinMaxHasMin)
        out.push_back((frameStyle & WS_MINIMIZED) ? Glyph::Restore : Glyph::Minimize);
    if (style & kMinMaxHasMax)
        out.push_back((frameStyle & WS_MAXIMIZED) ? Glyph::Restore : Glyph::Maximize);
    return out;
}

USHORT commandOf(Glyph g) {
    switch (g) {
    case Glyph::Minimize:
        return SC_MINIMIZE;
    case Glyph::Maximize:
        return SC_MAXIMIZE;
    case Glyph::Restore:
        return SC_RESTORE;
    case Glyph::Hide:
        return SC_HIDE;
    }
    return SC_RESTORE;
}

int buttonAt(HWND hwnd, MPARAM mp1, size_t count) {
    RECTL r;
    WinQueryWindowRect(hwnd, &r);
    LONG x = static_cast<SHORT>(SHORT1FROMMP(mp1)), y = static_cast<SHORT>(SHORT2FROMMP(mp1));
    if (count == 0 || x < r.xLeft || x >= r.xRight || y < r.yBottom || y >= r.yTop)
        return -1;
    return static_cast<int>(x * static_cast<LONG>(count) / std::max<LONG>(r.xRight, 1));
}

void drawGlyph(HPS hps, const RECTL &r, Glyph g, bool pressed) {
    buttonFace(hps, r, pressed);
    LONG w = r.xRight - r.xLeft, h = r.yTop - r.yBottom, s = std::min(w, h);
    LONG cx = r.xLeft + w / 2 + (pressed ? 1 : 0), cy = r.yBottom + h / 2 - (pressed ? 1 : 0);
    switch (g) {
    case Glyph::Minimize: {
        LONG k = std::max<LONG>(s / 8, 1);
        fill(hps, cx - k, cy - k, cx + k + 1, cy + k + 1, CLR_BLACK);
        break;
    }
    case Glyph::Maximize: {
        LONG k = s / 4;
        RECTL box{cx - k, cy - k, cx + k + 1, cy + k + 1};
        outline(hps, box, CLR_BLACK);
        fill(hps, box.xLeft, box.yTop - 2, box.xRight, box.yTop, CLR_BLACK);
        break;
    }
    case Glyph::Restore: {
        LONG k = s / 5;
        RECTL back{cx - k + 2, cy - k + 2, cx + k + 3, cy + k + 3};
        outline(hps, back, CLR_BLACK);
        RECTL front{cx - k - 1, cy - k - 1, cx + k, cy + k};
        fill(hps, front, SYSCLR_BUTTONMIDDLE);
        outline(hps, front, CLR_BLACK);
        fill(hps, front.xLeft, front.yTop - 2, front.xRight, front.yTop, CLR_BLACK);
        break;
    }
    case Glyph::Hide: {
        LONG k = s / 4;
        fill(hps, cx - k, cy - 1, cx + k + 1, cy + 1, CLR_BLACK);
        break;
    }
    }
}

void paintMinMax(HWND hwnd, MinMax *m) {
    RECTL r;
    HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &r);
    if (hps == NULLHANDLE)
        return;
    WinQueryWindowRect(hwnd, &r);
    std::vector<Glyph> buttons = buttonsOf(hwnd);
    LONG n = static_cast<LONG>(buttons.size());
    for (LONG i = 0; i < n; ++i) {
        RECTL b{r.xLeft + (r.xRight - r.xLeft) * i / n, r.yBottom,
                r.xLeft + (r.xRight - r.xLeft) * (i + 1) / n, r.yTop};
        drawGlyph(hps, b, buttons[static_cast<size_t>(i)], m != nullptr && m->pressed == i);
    }
    WinEndPaint(hps);
}

MRESULT EXPENTRY minMaxProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    MinMax *m = stateOf<MinMax>(hwnd);
    if (m == nullptr && msg != WM_CREATE)
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    switch (msg) {
    case WM_CREATE:
        WinSetWindowPtr(hwnd, kStateWord, new MinMax);
        return 0;
    case WM_DESTROY:
        if (m->tracking >= 0)
            WinSetCapture(HWND_DESKTOP, NULLHANDLE);
        WinSetWindowPtr(hwnd, kStateWord, nullptr);
        delete m;
        return 0;
    case WM_PAINT:
        paintMinMax(hwnd, m);
        return 0;
    case WM_SIZE:
        WinInvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case WM_BUTTON1DOWN:
    case WM_BUTTON1DBLCLK: {
        int at = buttonAt(hwnd, mp1, buttonsOf(hwnd).size());
        if (at < 0)
            return MRFROMLONG(TRUE);
        m->tracking = m->pressed = at;
        WinSetCapture(HWND_DESKTOP, hwnd);
        WinInvalidateRect(hwnd, nullptr, FALSE);
        return MRFROMLONG(TRUE);
    }
    case WM_MOUSEMOVE:
        if (m->tracking >= 0) {
            int at = buttonAt(hwnd, mp1, buttonsOf(hwnd).size());
            int pressed = at == m->tracking ? at : -1;
            if (pressed != m->pressed) {
                m->pressed = pressed;
                WinInvalidateRect(hwnd, nullptr, FALSE);
            }
            return MRFROMLONG(TRUE);
        }
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    case WM_BUTTON1UP:
        if (m->tracking >= 0) {
            std::vector<Glyph> buttons = buttonsOf(hwnd);
            int at = buttonAt(hwnd, mp1, buttons.size());
            int was = m->tracking;
            m->tracking = m->pressed = -1;
            WinSetCapture(HWND_DESKTOP, NULLHANDLE);
            WinInvalidateRect(hwnd, nullptr, FALSE);
            if (at == was && at < static_cast<int>(buttons.size()))
                postSysCommand(frameOf(hwnd), commandOf(buttons[static_cast<size_t>(at)]));
        }
        return MRFROMLONG(TRUE);
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

} // namespace

void registerTitleBarClasses(HAB hab) {
    WinRegisterClass(hab, WC_TITLEBAR, titleBarProc, CS_PUBLIC | CS_SIZEREDRAW, kClassWords);
    WinRegisterClass(hab, kSysMenuClass, sysMenuProc, CS_SIZEREDRAW, kClassWords);
    WinRegisterClass(hab, kMinMaxClass, minMaxProc, CS_SIZEREDRAW, kClassWords);
}

} // namespace os2::controls
