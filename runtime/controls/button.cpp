// The button control (WC_BUTTON): push buttons, check boxes, radio buttons and three-state
// boxes, clicked with button 1 or Space (Enter too for push buttons), notifying their owner.
#include "controls.h"

#include "pm/pm.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace os2::controls {
namespace {

struct Button {
    bool hilite = false; // drawn pressed
    USHORT check = 0;    // 0 unchecked, 1 checked, 2 indeterminate
    bool focused = false;
    bool tracking = false; // button 1 went down here; the pointer is captured
};

ULONG styleOf(HWND hwnd) {
    return WinQueryWindowULong(hwnd, QWL_STYLE);
}
ULONG kindOf(ULONG style) {
    return style & BS_PRIMARYSTYLES;
}
bool isPush(ULONG style) {
    ULONG k = kindOf(style);
    return k == BS_PUSHBUTTON || k == BS_USERBUTTON;
}
bool isRadio(ULONG style) {
    ULONG k = kindOf(style);
    return k == BS_RADIOBUTTON || k == BS_AUTORADIOBUTTON;
}

void invalidate(HWND hwnd) {
    WinInvalidateRect(hwnd, nullptr, FALSE);
}

// The siblings of hwnd's group (WS_GROUP starts one), in z-order.
std::vector<HWND> groupOf(HWND hwnd) {
    HWND first = hwnd;
    for (int i = 0; i < 256 && !(WinQueryWindowULong(first, QWL_STYLE) & WS_GROUP); ++i) {
        HWND prev = WinQueryWindow(first, QW_PREV);
        if (prev == NULLHANDLE)
            break;
        first = prev;
    }
    std::vector<HWND> group{first};
    for (HWND h = WinQueryWindow(first, QW_NEXT); h != NULLHANDLE && group.size() < 256;
         h = WinQueryWindow(h, QW_NEXT)) {
        if (WinQueryWindowULong(h, QWL_STYLE) & WS_GROUP)
            break;
        group.push_back(h);
    }
    return group;
}

bool isButton(HWND hwnd) {
    char name[8] = {};
    return WinQueryClassName(hwnd, sizeof name, name) > 0 && std::string(name) == "#3";
}

void notify(HWND hwnd, USHORT code) {
    HWND owner = WinQueryWindow(hwnd, QW_OWNER);
    USHORT id = WinQueryWindowUShort(hwnd, QWS_ID);
    if (owner != NULLHANDLE)
        WinPostMsg(owner, WM_CONTROL, MPFROM2SHORT(id, code), MPFROMHWND(hwnd));
}

void setCheck(HWND hwnd, Button *b, USHORT state) {
    if (b->check != state) {
        b->check = state;
        invalidate(hwnd);
    }
}

// What a click does: push buttons post their command, the others change state and notify.
void click(HWND hwnd, Button *b, bool pointer) {
    ULONG style = styleOf(hwnd);
    switch (kindOf(style)) {
    case BS_PUSHBUTTON:
    case BS_USERBUTTON: {
        HWND owner = WinQueryWindow(hwnd, QW_OWNER);
        USHORT id = WinQueryWindowUShort(hwnd, QWS_ID);
        ULONG msg = (style & BS_HELP)         ? WM_HELP
                    : (style & BS_SYSCOMMAND) ? WM_SYSCOMMAND
                                              : WM_COMMAND;
        if (owner != NULLHANDLE)
            WinPostMsg(owner, msg, MPFROMSHORT(id), MPFROM2SHORT(CMDSRC_PUSHBUTTON, pointer));
        return;
    }
    case BS_AUTOCHECKBOX:
        setCheck(hwnd, b, b->check ? 0 : 1);
        break;
    case BS_AUTO3STATE:
        setCheck(hwnd, b, static_cast<USHORT>((b->check + 1) % 3));
        break;
    case BS_AUTORADIOBUTTON:
        for (HWND h : groupOf(hwnd))
            if (h != hwnd && os2::pm::isLocal(h) && isButton(h) &&
                kindOf(WinQueryWindowULong(h, QWL_STYLE)) == BS_AUTORADIOBUTTON)
                WinSendMsg(h, BM_SETCHECK, MPFROMSHORT(0), 0);
        setCheck(hwnd, b, 1);
        break;
    default:
        break;
    }
    notify(hwnd, BN_CLICKED);
}

bool inside(HWND hwnd, MPARAM mp1) {
    RECTL r;
    WinQueryWindowRect(hwnd, &r);
    LONG x = static_cast<SHORT>(SHORT1FROMMP(mp1)), y = static_cast<SHORT>(SHORT2FROMMP(mp1));
    return x >= r.xLeft && x < r.xRight && y >= r.yBottom && y < r.yTop;
}

void paintPush(HPS hps, const RECTL &r, ULONG style, const Button &b, const std::string &text,
               bool enabled) {
    RECTL in = r;
    if (!(style & BS_NOBORDER)) {
        outline(hps, in, SYSCLR_BUTTONDEFAULT);
        in = RECTL{in.xLeft + 1, in.yBottom + 1, in.xRight - 1, in.yTop - 1};
        if (style & BS_DEFAULT) {
            outline(hps, in, SYSCLR_BUTTONDEFAULT);
            in = RECTL{in.xLeft + 1, in.yBottom + 1, in.xRight - 1, in.yTop - 1};
        }
    }
    fill(hps, in, SYSCLR_BUTTONMIDDLE);
    bevel(hps, in, 2, !b.hilite);
    RECTL t{in.xLeft + 3, in.yBottom + 3, in.xRight - 3, in.yTop - 3};
    if (b.hilite)
        t = RECTL{t.xLeft + 1, t.yBottom - 1, t.xRight + 1, t.yTop - 1};
    drawText(hps, text, t, DT_CENTER | DT_VCENTER | DT_MNEMONIC | (enabled ? 0 : DT_HALFTONE),
             SYSCLR_MENUTEXT, SYSCLR_BUTTONMIDDLE);
    if (b.focused)
        outline(hps, t, SYSCLR_BUTTONDARK);
}

// A round mark from horizontal runs, so radio buttons need nothing beyond WinFillRect.
void disc(HPS hps, LONG cx, LONG cy, LONG radius, LONG color) {
    for (LONG dy = -radius; dy < radius; ++dy) {
        double yc = dy + 0.5;
        LONG half = static_cast<LONG>(std::sqrt(std::max(0.0, radius * radius - yc * yc)) + 0.5);
        fill(hps, cx - half, cy + dy, cx + half, cy + dy + 1, color);
    }
}

void paintCheck(HPS hps, const RECTL &r, ULONG style, const Button &b, const std::string &text,
                bool enabled, LONG lh) {
    const LONG back = SYSCLR_DIALOGBACKGROUND;
    fill(hps, r, back);
    LONG size = std::min<LONG>(std::max<LONG>(lh, 10), r.yTop - r.yBottom);
    LONG y0 = r.yBottom + (r.yTop - r.yBottom - size) / 2;
    RECTL box{r.xLeft + 1, y0, r.xLeft + 1 + size, y0 + size};
    if (isRadio(style)) {
        LONG c = size / 2;
        disc(hps, box.xLeft + c, box.yBottom + c, c, SYSCLR_BUTTONDARK);
        disc(hps, box.xLeft + c, box.yBottom + c, c - 1, SYSCLR_WINDOW);
        if (b.check)
            disc(hps, box.xLeft + c, box.yBottom + c, std::max<LONG>(c / 2, 1), SYSCLR_WINDOWTEXT);
    } else {
        fill(hps, box, b.hilite ? SYSCLR_BUTTONMIDDLE : SYSCLR_WINDOW);
        bevel(hps, box, 1, false);
        RECTL mark{box.xLeft + 3, box.yBottom + 3, box.xRight - 3, box.yTop - 3};
        if (b.check == 1)
            fill(hps, mark, SYSCLR_WINDOWTEXT);
        else if (b.check == 2)
            fill(hps, mark, SYSCLR_BUTTONDARK);
    }
    RECTL t{box.xRight + 4, r.yBottom, r.xRight, r.yTop};
    drawText(hps, text, t, DT_LEFT | DT_VCENTER | DT_MNEMONIC | (enabled ? 0 : DT_HALFTONE),
             SYSCLR_WINDOWSTATICTEXT, back);
    if (b.focused) {
        LONG w = std::min(textWidth(hps, text) + 4, t.xRight - t.xLeft);
        LONG ty = r.yBottom + (r.yTop - r.yBottom - lh) / 2;
        outline(hps, RECTL{t.xLeft - 2, ty - 1, t.xLeft - 2 + w, ty + lh + 1}, SYSCLR_BUTTONDARK);
    }
}

void paint(HWND hwnd, Button *b) {
    RECTL r;
    HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &r);
    if (hps == NULLHANDLE)
        return;
    WinQueryWindowRect(hwnd, &r);
    ULONG style = styleOf(hwnd);
    bool enabled = !(style & WS_DISABLED) && WinIsWindowEnabled(hwnd);
    std::string text = windowText(hwnd);
    Button none;
    const Button &state = b != nullptr ? *b : none;
    if (isPush(style))
        paintPush(hps, r, style, state, text, enabled);
    else
        paintCheck(hps, r, style, state, text, enabled, lineHeight(hps));
    WinEndPaint(hps);
}

void autoSize(HWND hwnd, const CREATESTRUCT *cs) {
    if (cs == nullptr || (cs->cx != -1 && cs->cy != -1))
        return;
    HPS hps = WinGetPS(hwnd);
    if (hps == NULLHANDLE)
        return;
    std::string text = cs->pszText != nullptr ? cs->pszText : "";
    LONG lh = lineHeight(hps);
    LONG w = textWidth(hps, text);
    WinReleasePS(hps);
    bool push = isPush(cs->flStyle);
    LONG cx = cs->cx == -1 ? (push ? w + 24 : w + lh + 8) : cs->cx;
    LONG cy = cs->cy == -1 ? (push ? lh + 12 : lh + 4) : cs->cy;
    WinSetWindowPos(hwnd, NULLHANDLE, 0, 0, cx, cy, SWP_SIZE);
}

MRESULT EXPENTRY buttonProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    Button *b = stateOf<Button>(hwnd);
    if (b == nullptr && msg != WM_CREATE)
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    switch (msg) {
    case WM_CREATE: {
        b = new Button;
        WinSetWindowPtr(hwnd, kStateWord, b);
        auto *cs = static_cast<PCREATESTRUCT>(PVOIDFROMMP(mp2));
        if (cs != nullptr && (cs->flStyle & BS_AUTOSIZE))
            autoSize(hwnd, cs);
        return 0;
    }
    case WM_DESTROY:
        if (b->tracking)
            WinSetCapture(HWND_DESKTOP, NULLHANDLE);
        WinSetWindowPtr(hwnd, kStateWord, nullptr);
        delete b;
        return 0;
    case WM_PAINT:
        paint(hwnd, b);
        return 0;
    case WM_BUTTON1DOWN:
    case WM_BUTTON1DBLCLK:
        if (!WinIsWindowEnabled(hwnd))
            return MRFROMLONG(TRUE);
        if (!(styleOf(hwnd) & BS_NOPOINTERFOCUS))
            WinSetFocus(HWND_DESKTOP, hwnd);
        b->tracking = true;
        b->hilite = true;
        WinSetCapture(HWND_DESKTOP, hwnd);
        invalidate(hwnd);
        return MRFROMLONG(TRUE);
    case WM_MOUSEMOVE:
        if (b->tracking) {
            bool in = inside(hwnd, mp1);
            if (in != b->hilite) {
                b->hilite = in;
                invalidate(hwnd);
            }
            return MRFROMLONG(TRUE);
        }
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    case WM_BUTTON1UP:
        if (b->tracking) {
            b->tracking = false;
            b->hilite = false;
            WinSetCapture(HWND_DESKTOP, NULLHANDLE);
            invalidate(hwnd);
            if (inside(hwnd, mp1))
                click(hwnd, b, true);
        }
        return MRFROMLONG(TRUE);
    case WM_CHAR: {
        USHORT fs = SHORT1FROMMP(mp1);
        USHORT ch = SHORT1FROMMP(mp2), vk = SHORT2FROMMP(mp2);
        bool space = ((fs & KC_VIRTUALKEY) && vk == VK_SPACE) || ((fs & KC_CHAR) && ch == ' ');
        bool enter = (fs & KC_VIRTUALKEY) && (vk == VK_NEWLINE || vk == VK_ENTER);
        if (WinIsWindowEnabled(hwnd) && (space || (enter && isPush(styleOf(hwnd))))) {
            // The press clicks; its repeats and its release are the same keystroke.
            if (!(fs & (KC_KEYUP | KC_PREVDOWN)))
                click(hwnd, b, false);
            return MRFROMLONG(TRUE);
        }
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
    case WM_SETFOCUS:
        b->focused = SHORT1FROMMP(mp2) != 0;
        invalidate(hwnd);
        return 0;
    case WM_ENABLE:
    case WM_SIZE:
        invalidate(hwnd);
        return 0;
    case WM_SETWINDOWPARAMS:
        invalidate(hwnd);
        return MRFROMLONG(TRUE);
    case WM_QUERYWINDOWPARAMS:
        return queryWindowParams(hwnd, static_cast<PWNDPARAMS>(PVOIDFROMMP(mp1)));
    case BM_CLICK:
        click(hwnd, b, false);
        return 0;
    case BM_SETHILITE: {
        bool old = b->hilite;
        b->hilite = SHORT1FROMMP(mp1) != 0;
        invalidate(hwnd);
        return MRFROMLONG(old);
    }
    case BM_QUERYHILITE:
        return MRFROMLONG(b->hilite);
    case BM_SETCHECK: {
        USHORT old = b->check;
        if (!isPush(styleOf(hwnd)))
            setCheck(hwnd, b, std::min<USHORT>(SHORT1FROMMP(mp1), 2));
        return MRFROMSHORT(old);
    }
    case BM_QUERYCHECK:
        return MRFROMSHORT(b->check);
    case BM_QUERYCHECKINDEX: {
        if (!isRadio(styleOf(hwnd)))
            return MRFROMLONG(-1);
        LONG index = 0;
        for (HWND h : groupOf(hwnd)) {
            if (!isButton(h) || !isRadio(WinQueryWindowULong(h, QWL_STYLE)))
                continue;
            if (SHORT1FROMMR(WinSendMsg(h, BM_QUERYCHECK, 0, 0)) != 0)
                return MRFROMLONG(index);
            ++index;
        }
        return MRFROMLONG(-1);
    }
    case BM_SETDEFAULT: {
        ULONG style = styleOf(hwnd);
        ULONG wanted = SHORT1FROMMP(mp1) ? (style | BS_DEFAULT) : (style & ~BS_DEFAULT);
        if (wanted != style) {
            WinSetWindowULong(hwnd, QWL_STYLE, wanted);
            invalidate(hwnd);
        }
        return MRFROMLONG(TRUE);
    }
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

} // namespace

void registerButtonClass(HAB hab) {
    WinRegisterClass(hab, WC_BUTTON, buttonProc, CS_PUBLIC | CS_SIZEREDRAW, kClassWords);
}

} // namespace os2::controls
