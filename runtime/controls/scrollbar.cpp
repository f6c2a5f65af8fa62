// The scroll bar control (WC_SCROLLBAR): two arrows, the page areas between them and a slider
// sized to the visible part (SBM_SETTHUMBSIZE). A press on an arrow or a page area sends its
// owner WM_VSCROLL or WM_HSCROLL at once and again while it is held; dragging the slider sends
// SB_SLIDERTRACK as it goes and SB_SLIDERPOSITION where it is let go; every gesture ends with
// SB_ENDSCROLL. As on OS/2 the owner moves the slider (SBM_SETPOS) once it has scrolled.
#include "controls.h"

#include "pm/pm.h"

#include <algorithm>

namespace os2::controls {
namespace {

// The first repeat of a held arrow or page area, then the pace of the rest.
constexpr ULONG kFirstRepeatMs = 400, kRepeatMs = 60;
constexpr ULONG kRepeatTimer = 1;
// The slider never gets smaller than this, so it can still be grabbed.
constexpr LONG kMinSlider = 8;

enum class Part { none, lessArrow, morePage, lessPage, moreArrow, slider };

struct ScrollBar {
    SHORT first = 0, last = 0, pos = 0;
    SHORT visible = 0, total = 0; // 0: the slider keeps its default size
    Part pressed = Part::none;    // the part button 1 holds
    bool over = true;             // the pointer is still over the pressed part
    bool repeating = false;
    LONG grab = 0;        // where in the slider it was taken, along the bar
    SHORT trackPos = 0;   // the slider's position while it is dragged
    bool tracked = false; // SB_SLIDERTRACK went out during this drag
};

bool vertical(HWND hwnd) {
    return (WinQueryWindowULong(hwnd, QWL_STYLE) & SBS_VERT) != 0;
}

// The bar's geometry along its length; for a vertical bar `less` is the top.
struct Layout {
    LONG length = 0;   // of the whole bar
    LONG arrow = 0;    // length of each arrow
    LONG slider = 0;   // 0: no slider (nothing to scroll)
    LONG sliderAt = 0; // distance of the slider from the track's `less` end
    LONG track() const { return length - 2 * arrow; }
};

LONG along(HWND hwnd, LONG x, LONG y, LONG cy) {
    // Distance from the `less` end: the top of a vertical bar, the left of a horizontal one.
    return vertical(hwnd) ? cy - 1 - y : x;
}

Layout layoutOf(HWND hwnd, const ScrollBar &s, SHORT pos) {
    RECTL r;
    WinQueryWindowRect(hwnd, &r);
    LONG cx = r.xRight - r.xLeft, cy = r.yTop - r.yBottom;
    Layout l;
    l.length = vertical(hwnd) ? cy : cx;
    LONG thick = vertical(hwnd) ? cx : cy;
    l.arrow = std::min(thick, l.length / 2);
    LONG track = l.track();
    if (s.last <= s.first || track <= 0 || !WinIsWindowEnabled(hwnd))
        return l;
    LONG size = thick;
    if (s.visible > 0 && s.total > 0)
        size = static_cast<LONG>(static_cast<long long>(track) * std::min(s.visible, s.total) /
                                 s.total);
    l.slider = std::clamp<LONG>(size, std::min(kMinSlider, track), track);
    LONG room = track - l.slider;
    LONG range = s.last - s.first;
    l.sliderAt = static_cast<LONG>(static_cast<long long>(room) * (pos - s.first) / range);
    return l;
}

Part partAt(HWND hwnd, const ScrollBar &s, POINTL p) {
    RECTL r;
    WinQueryWindowRect(hwnd, &r);
    if (p.x < r.xLeft || p.x >= r.xRight || p.y < r.yBottom || p.y >= r.yTop)
        return Part::none;
    Layout l = layoutOf(hwnd, s, s.pos);
    LONG d = along(hwnd, p.x, p.y, r.yTop - r.yBottom);
    if (d < l.arrow)
        return Part::lessArrow;
    if (d >= l.length - l.arrow)
        return Part::moreArrow;
    if (l.slider == 0)
        return Part::none;
    LONG inTrack = d - l.arrow;
    if (inTrack < l.sliderAt)
        return Part::lessPage;
    if (inTrack >= l.sliderAt + l.slider)
        return Part::morePage;
    return Part::slider;
}

// The rectangle of a stretch of the bar, `from` and `to` measured from the `less` end.
RECTL stretch(HWND hwnd, LONG from, LONG to) {
    RECTL r;
    WinQueryWindowRect(hwnd, &r);
    if (vertical(hwnd))
        return RECTL{r.xLeft, r.yTop - to, r.xRight, r.yTop - from};
    return RECTL{r.xLeft + from, r.yBottom, r.xLeft + to, r.yTop};
}

// A solid triangle pointing away from the track, drawn one pel row at a time from its base.
void arrowGlyph(HPS hps, const RECTL &box, bool isVertical, bool less, LONG color) {
    LONG w = box.xRight - box.xLeft, h = box.yTop - box.yBottom;
    LONG size = std::max<LONG>(std::min(w, h) / 4, 2);
    LONG cx = box.xLeft + w / 2, cy = box.yBottom + h / 2;
    for (LONG i = 0; i < size; ++i) {
        LONG half = size - 1 - i;
        if (isVertical) {
            LONG y = less ? cy - size / 2 + i : cy + size / 2 - i;
            fill(hps, cx - half - 1, y, cx + half + 1, y + 1, color);
        } else {
            LONG x = less ? cx + size / 2 - i : cx - size / 2 + i;
            fill(hps, x, cy - half - 1, x + 1, cy + half + 1, color);
        }
    }
}

void paint(HWND hwnd, const ScrollBar &s) {
    RECTL update;
    HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &update);
    if (hps == NULLHANDLE)
        return;
    bool isVertical = vertical(hwnd);
    SHORT pos = s.pressed == Part::slider ? s.trackPos : s.pos;
    Layout l = layoutOf(hwnd, s, pos);
    bool enabled = WinIsWindowEnabled(hwnd) && s.last > s.first;
    LONG glyph = enabled ? SYSCLR_WINDOWTEXT : SYSCLR_BUTTONDARK;
    RECTL track = stretch(hwnd, l.arrow, l.length - l.arrow);
    fill(hps, track, SYSCLR_SCROLLBAR);
    auto pageHeld = [&](Part p) { return s.pressed == p && s.over; };
    if (l.slider > 0) {
        if (pageHeld(Part::lessPage))
            fill(hps, stretch(hwnd, l.arrow, l.arrow + l.sliderAt), SYSCLR_BUTTONDARK);
        if (pageHeld(Part::morePage))
            fill(hps, stretch(hwnd, l.arrow + l.sliderAt + l.slider, l.length - l.arrow),
                 SYSCLR_BUTTONDARK);
        RECTL knob = stretch(hwnd, l.arrow + l.sliderAt, l.arrow + l.sliderAt + l.slider);
        fill(hps, knob, SYSCLR_BUTTONMIDDLE);
        outline(hps, knob, SYSCLR_BUTTONDEFAULT);
        bevel(hps, RECTL{knob.xLeft + 1, knob.yBottom + 1, knob.xRight - 1, knob.yTop - 1}, 1,
              true);
    }
    for (Part p : {Part::lessArrow, Part::moreArrow}) {
        bool less = p == Part::lessArrow;
        RECTL box = less ? stretch(hwnd, 0, l.arrow) : stretch(hwnd, l.length - l.arrow, l.length);
        fill(hps, box, SYSCLR_BUTTONMIDDLE);
        outline(hps, box, SYSCLR_BUTTONDEFAULT);
        bevel(hps, RECTL{box.xLeft + 1, box.yBottom + 1, box.xRight - 1, box.yTop - 1}, 1,
              !pageHeld(p));
        arrowGlyph(hps, box, isVertical, less, glyph);
    }
    WinEndPaint(hps);
}

void invalidate(HWND hwnd) {
    WinInvalidateRect(hwnd, nullptr, FALSE);
}

void notify(HWND hwnd, SHORT pos, USHORT cmd) {
    HWND owner = WinQueryWindow(hwnd, QW_OWNER);
    if (owner == NULLHANDLE)
        return;
    USHORT id = WinQueryWindowUShort(hwnd, QWS_ID);
    WinSendMsg(owner, vertical(hwnd) ? WM_VSCROLL : WM_HSCROLL, MPFROMSHORT(id),
               MPFROM2SHORT(pos, cmd));
}

USHORT commandOf(Part p) {
    switch (p) {
    case Part::lessArrow:
        return SB_LINEUP;
    case Part::moreArrow:
        return SB_LINEDOWN;
    case Part::lessPage:
        return SB_PAGEUP;
    case Part::morePage:
        return SB_PAGEDOWN;
    default:
        return 0;
    }
}

SHORT clampPos(const ScrollBar &s, LONG pos) {
    return static_cast<SHORT>(std::clamp<LONG>(pos, s.first, std::max(s.first, s.last)));
}

// The slider position that puts the slider's grabbed point under `d` (along the bar).
SHORT positionAt(HWND hwnd, const ScrollBar &s, LONG d) {
    Layout l = layoutOf(hwnd, s, s.pos);
    LONG room = l.track() - l.slider;
    if (room <= 0)
        return s.pos;
    LONG at = std::clamp<LONG>(d - l.arrow - s.grab, 0, room);
    LONG range = s.last - s.first;
    return clampPos(s, s.first + (static_cast<long long>(at) * range + room / 2) / room);
}

POINTL pointFrom(MPARAM mp) {
    return POINTL{static_cast<SHORT>(SHORT1FROMMP(mp)), static_cast<SHORT>(SHORT2FROMMP(mp))};
}

void press(HWND hwnd, ScrollBar *s, POINTL p) {
    Part part = partAt(hwnd, *s, p);
    if (part == Part::none)
        return;
    s->pressed = part;
    s->over = true;
    WinSetCapture(HWND_DESKTOP, hwnd);
    if (part == Part::slider) {
        RECTL r;
        WinQueryWindowRect(hwnd, &r);
        Layout l = layoutOf(hwnd, *s, s->pos);
        s->grab = along(hwnd, p.x, p.y, r.yTop - r.yBottom) - l.arrow - l.sliderAt;
        s->trackPos = s->pos;
        s->tracked = false;
        invalidate(hwnd);
        return;
    }
    invalidate(hwnd);
    notify(hwnd, s->pos, commandOf(part));
    s->repeating = false;
    WinStartTimer(WinQueryAnchorBlock(hwnd), hwnd, kRepeatTimer, kFirstRepeatMs);
}

void track(HWND hwnd, ScrollBar *s, POINTL p) {
    if (s->pressed == Part::slider) {
        RECTL r;
        WinQueryWindowRect(hwnd, &r);
        SHORT pos = positionAt(hwnd, *s, along(hwnd, p.x, p.y, r.yTop - r.yBottom));
        if (pos != s->trackPos) {
            s->trackPos = pos;
            s->tracked = true;
            invalidate(hwnd);
            notify(hwnd, pos, SB_SLIDERTRACK);
        }
        return;
    }
    // A held page area repeats only while the pointer stays in it (the slider comes to it).
    bool over = partAt(hwnd, *s, p) == s->pressed;
    if (over != s->over) {
        s->over = over;
        invalidate(hwnd);
    }
}

void release(HWND hwnd, ScrollBar *s) {
    if (s->pressed == Part::none)
        return;
    Part part = s->pressed;
    s->pressed = Part::none;
    WinStopTimer(WinQueryAnchorBlock(hwnd), hwnd, kRepeatTimer);
    WinSetCapture(HWND_DESKTOP, NULLHANDLE);
    invalidate(hwnd);
    if (part == Part::slider && s->tracked)
        notify(hwnd, s->trackPos, SB_SLIDERPOSITION);
    notify(hwnd, s->pos, SB_ENDSCROLL);
}

void repeat(HWND hwnd, ScrollBar *s) {
    if (s->pressed == Part::none || s->pressed == Part::slider) {
        WinStopTimer(WinQueryAnchorBlock(hwnd), hwnd, kRepeatTimer);
        return;
    }
    if (!s->repeating) {
        s->repeating = true;
        WinStartTimer(WinQueryAnchorBlock(hwnd), hwnd, kRepeatTimer, kRepeatMs);
    }
    POINTL p;
    WinQueryPointerPos(HWND_DESKTOP, &p);
    WinMapWindowPoints(HWND_DESKTOP, hwnd, &p, 1);
    track(hwnd, s, p);
    if (s->over)
        notify(hwnd, s->pos, commandOf(s->pressed));
}

bool setRange(HWND hwnd, ScrollBar *s, LONG pos, LONG first, LONG last) {
    s->first = static_cast<SHORT>(first);
    s->last = static_cast<SHORT>(std::max(first, last));
    s->pos = clampPos(*s, pos);
    invalidate(hwnd);
    return true;
}

MRESULT key(HWND hwnd, ScrollBar *s, MPARAM mp1, MPARAM mp2) {
    USHORT fs = SHORT1FROMMP(mp1);
    if (!(fs & KC_VIRTUALKEY) || (fs & KC_KEYUP))
        return WinDefWindowProc(hwnd, WM_CHAR, mp1, mp2);
    bool v = vertical(hwnd);
    USHORT cmd = 0;
    switch (SHORT2FROMMP(mp2)) {
    case VK_UP:
        cmd = v ? SB_LINEUP : 0;
        break;
    case VK_DOWN:
        cmd = v ? SB_LINEDOWN : 0;
        break;
    case VK_LEFT:
        cmd = v ? 0 : SB_LINELEFT;
        break;
    case VK_RIGHT:
        cmd = v ? 0 : SB_LINERIGHT;
        break;
    case VK_PAGEUP:
        cmd = SB_PAGEUP;
        break;
    case VK_PAGEDOWN:
        cmd = SB_PAGEDOWN;
        break;
    default:
        break;
    }
    if (cmd == 0)
        return WinDefWindowProc(hwnd, WM_CHAR, mp1, mp2);
    notify(hwnd, s->pos, cmd);
    notify(hwnd, s->pos, SB_ENDSCROLL);
    return MRFROMLONG(TRUE);
}

MRESULT EXPENTRY scrollBarProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    ScrollBar *s = stateOf<ScrollBar>(hwnd);
    if (s == nullptr && msg != WM_CREATE)
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    switch (msg) {
    case WM_CREATE: {
        s = new ScrollBar;
        WinSetWindowPtr(hwnd, kStateWord, s);
        auto *cd = static_cast<PSBCDATA>(PVOIDFROMMP(mp1));
        if (cd != nullptr && cd->cb >= sizeof(SBCDATA)) {
            setRange(hwnd, s, cd->posThumb, cd->posFirst, cd->posLast);
            s->visible = cd->cVisible;
            s->total = cd->cTotal;
        }
        return 0;
    }
    case WM_DESTROY:
        if (s->pressed != Part::none) {
            WinStopTimer(WinQueryAnchorBlock(hwnd), hwnd, kRepeatTimer);
            WinSetCapture(HWND_DESKTOP, NULLHANDLE);
        }
        WinSetWindowPtr(hwnd, kStateWord, nullptr);
        delete s;
        return 0;
    case WM_PAINT:
        paint(hwnd, *s);
        return 0;
    case WM_BUTTON1DOWN:
    case WM_BUTTON1DBLCLK:
        if (WinIsWindowEnabled(hwnd) && s->pressed == Part::none)
            press(hwnd, s, pointFrom(mp1));
        return MRFROMLONG(TRUE);
    case WM_MOUSEMOVE:
        if (s->pressed != Part::none) {
            track(hwnd, s, pointFrom(mp1));
            return MRFROMLONG(TRUE);
        }
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    case WM_BUTTON1UP:
        release(hwnd, s);
        return MRFROMLONG(TRUE);
    case WM_TIMER:
        if (SHORT1FROMMP(mp1) == kRepeatTimer) {
            repeat(hwnd, s);
            return 0;
        }
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    case WM_VSCROLL:
    case WM_HSCROLL:
        // The wheel of the mouse over the bar scrolls as its arrows do.
        if ((msg == WM_VSCROLL) == vertical(hwnd)) {
            notify(hwnd, s->pos, SHORT2FROMMP(mp2));
            return 0;
        }
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    case WM_CHAR:
        return key(hwnd, s, mp1, mp2);
    case WM_ENABLE:
    case WM_SIZE:
        invalidate(hwnd);
        return 0;
    case SBM_SETSCROLLBAR:
        return MRFROMLONG(setRange(hwnd, s, static_cast<SHORT>(SHORT1FROMMP(mp1)),
                                   static_cast<SHORT>(SHORT1FROMMP(mp2)),
                                   static_cast<SHORT>(SHORT2FROMMP(mp2))));
    case SBM_SETPOS: {
        SHORT pos = clampPos(*s, static_cast<SHORT>(SHORT1FROMMP(mp1)));
        if (pos != s->pos) {
            s->pos = pos;
            invalidate(hwnd);
        }
        return MRFROMLONG(TRUE);
    }
    case SBM_QUERYPOS:
        return MRFROMSHORT(s->pos);
    case SBM_QUERYRANGE:
        return MRFROM2SHORT(s->first, s->last);
    case SBM_SETTHUMBSIZE:
        s->visible = static_cast<SHORT>(SHORT1FROMMP(mp1));
        s->total = static_cast<SHORT>(SHORT2FROMMP(mp1));
        invalidate(hwnd);
        return MRFROMLONG(TRUE);
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

} // namespace

void registerScrollBarClass(HAB hab) {
    WinRegisterClass(hab, WC_SCROLLBAR, scrollBarProc, CS_PUBLIC | CS_SIZEREDRAW, kClassWords);
}

} // namespace os2::controls
