// The static control (WC_STATIC): text laid out by its DT_ style flags, icons, group boxes and
// the filled and framed rectangles.
#include "controls.h"

#include "pm/pm.h"

#include <algorithm>
#include <cstdlib>

namespace os2::controls {
namespace {

// The DT_ flags a text static carries in its style.
constexpr ULONG kTextFlags =
    DT_CENTER | DT_RIGHT | DT_VCENTER | DT_BOTTOM | DT_HALFTONE | DT_MNEMONIC | DT_WORDBREAK;

struct Static {
    HPOINTER pointer = NULLHANDLE;
    bool ownsPointer = false; // loaded from "#id" in the text: released with the control
};

ULONG kindOf(HWND hwnd) {
    return WinQueryWindowULong(hwnd, QWL_STYLE) & 0x7F;
}

// "#123" names a resource (SS_ICON) or a system pointer (SS_SYSICON).
bool resourceId(const std::string &text, ULONG *id) {
    if (text.size() < 2 || text[0] != '#')
        return false;
    char *end = nullptr;
    unsigned long v = std::strtoul(text.c_str() + 1, &end, 10);
    if (end == nullptr || *end != '\0' || v == 0 || v > 0xffff)
        return false;
    *id = v;
    return true;
}

void setPointer(HWND hwnd, Static *s, HPOINTER hptr, bool owns) {
    if (s->ownsPointer && s->pointer != NULLHANDLE && s->pointer != hptr)
        WinDestroyPointer(s->pointer);
    s->pointer = hptr;
    s->ownsPointer = owns;
    WinInvalidateRect(hwnd, nullptr, FALSE);
}

void loadNamedPointer(HWND hwnd, Static *s, ULONG kind) {
    ULONG id = 0;
    if (!resourceId(windowText(hwnd), &id))
        return;
    if (kind == SS_ICON)
        setPointer(hwnd, s, WinLoadPointer(HWND_DESKTOP, NULLHANDLE, id), true);
    else
        setPointer(hwnd, s, WinQuerySysPointer(HWND_DESKTOP, static_cast<LONG>(id), FALSE), false);
}

void paint(HWND hwnd, Static *s) {
    RECTL r;
    HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &r);
    if (hps == NULLHANDLE)
        return;
    WinQueryWindowRect(hwnd, &r);
    ULONG style = WinQueryWindowULong(hwnd, QWL_STYLE);
    const LONG back = SYSCLR_DIALOGBACKGROUND;
    switch (style & 0x7F) {
    case SS_TEXT:
        fill(hps, r, back);
        drawText(hps, windowText(hwnd), r, style & kTextFlags, SYSCLR_WINDOWSTATICTEXT, back);
        break;
    case SS_GROUPBOX: {
        fill(hps, r, back);
        std::string text = windowText(hwnd);
        LONG lh = lineHeight(hps);
        RECTL box{r.xLeft, r.yBottom, r.xRight, r.yTop - lh / 2};
        bevel(hps, box, 1, false);
        RECTL inner{box.xLeft + 1, box.yBottom + 1, box.xRight - 1, box.yTop - 1};
        bevel(hps, inner, 1, true);
        if (!text.empty()) {
            LONG w = textWidth(hps, text);
            RECTL label{r.xLeft + 6, r.yTop - lh, r.xLeft + 10 + w, r.yTop};
            fill(hps, label, back);
            label.xLeft += 2;
            drawText(hps, text, label, DT_MNEMONIC, SYSCLR_WINDOWSTATICTEXT, back);
        }
        break;
    }
    case SS_ICON:
    case SS_SYSICON: {
        fill(hps, r, back);
        if (s != nullptr && s->pointer != NULLHANDLE) {
            LONG cx = WinQuerySysValue(HWND_DESKTOP, SV_CXICON);
            LONG cy = WinQuerySysValue(HWND_DESKTOP, SV_CYICON);
            WinDrawPointer(hps, r.xLeft + (r.xRight - r.xLeft - cx) / 2,
                           r.yBottom + (r.yTop - r.yBottom - cy) / 2, s->pointer, DP_NORMAL);
        }
        break;
    }
    case SS_FGNDRECT:
        fill(hps, r, SYSCLR_WINDOWFRAME);
        break;
    case SS_HALFTONERECT:
        fill(hps, r, SYSCLR_BUTTONDARK);
        break;
    case SS_BKGNDRECT:
        fill(hps, r, back);
        break;
    case SS_FGNDFRAME:
        outline(hps, r, SYSCLR_WINDOWFRAME);
        break;
    case SS_HALFTONEFRAME:
        outline(hps, r, SYSCLR_BUTTONDARK);
        break;
    case SS_BKGNDFRAME:
        outline(hps, r, back);
        break;
    default:
        // Bitmaps have no loader on this platform: the control shows its background.
        fill(hps, r, back);
        break;
    }
    WinEndPaint(hps);
}

MRESULT EXPENTRY staticProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    Static *s = stateOf<Static>(hwnd);
    switch (msg) {
    case WM_CREATE: {
        s = new Static;
        WinSetWindowPtr(hwnd, kStateWord, s);
        ULONG style = WinQueryWindowULong(hwnd, QWL_STYLE);
        ULONG kind = style & 0x7F;
        if (kind == SS_ICON || kind == SS_SYSICON)
            loadNamedPointer(hwnd, s, kind);
        if ((style & SS_AUTOSIZE) && kind == SS_TEXT) {
            auto *cs = static_cast<PCREATESTRUCT>(PVOIDFROMMP(mp2));
            HPS hps = WinGetPS(hwnd);
            if (hps != NULLHANDLE && cs != nullptr) {
                std::string text = cs->pszText != nullptr ? cs->pszText : "";
                LONG w = 0, lines = 0;
                for (const TextLine &l : layoutText(hps, text, 0x7fff, false)) {
                    w = std::max(w,
                                 textWidth(hps, std::string_view(text).substr(l.start, l.length)));
                    ++lines;
                }
                WinSetWindowPos(hwnd, NULLHANDLE, 0, 0, w, lines * lineHeight(hps), SWP_SIZE);
            }
            if (hps != NULLHANDLE)
                WinReleasePS(hps);
        }
        return 0;
    }
    case WM_DESTROY:
        if (s != nullptr) {
            if (s->ownsPointer && s->pointer != NULLHANDLE)
                WinDestroyPointer(s->pointer);
            WinSetWindowPtr(hwnd, kStateWord, nullptr);
            delete s;
        }
        return 0;
    case WM_PAINT:
        paint(hwnd, s);
        return 0;
    case WM_SIZE:
    case WM_ENABLE:
        WinInvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case WM_SETWINDOWPARAMS: {
        auto *pwp = static_cast<PWNDPARAMS>(PVOIDFROMMP(mp1));
        if (pwp != nullptr && (pwp->fsStatus & WPM_TEXT)) {
            ULONG kind = kindOf(hwnd);
            if (s != nullptr && (kind == SS_ICON || kind == SS_SYSICON))
                loadNamedPointer(hwnd, s, kind);
            WinInvalidateRect(hwnd, nullptr, FALSE);
        }
        return MRFROMLONG(TRUE);
    }
    case WM_QUERYWINDOWPARAMS:
        return queryWindowParams(hwnd, static_cast<PWNDPARAMS>(PVOIDFROMMP(mp1)));
    case SM_SETHANDLE:
        if (s == nullptr)
            return 0;
        setPointer(hwnd, s, LONGFROMMP(mp1), false);
        return MRFROMLONG(TRUE);
    case SM_QUERYHANDLE:
        return MRFROMLONG(s != nullptr ? s->pointer : NULLHANDLE);
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

} // namespace

void registerStaticClass(HAB hab) {
    WinRegisterClass(hab, WC_STATIC, staticProc, CS_PUBLIC | CS_SIZEREDRAW, kClassWords);
}

} // namespace os2::controls
