// The frame window (WC_FRAME): its creation flags and frame controls, their layout around the
// client (WM_QUERYFRAMECTLCOUNT / WM_FORMATFRAME, so a subclass can add controls of its own), the
// title, icon and accelerator table, system commands, moving and sizing (WM_TRACKFRAME), and
// WinCreateStdWindow. The frame answers every message it does not know as the default window
// procedure does, so a program that subclasses it can pass anything on.
#include "controls.h"

#include "core/fault.h"
#include "cp850.h"
#include "core/journal.h"
#include "pm/pm.h"
#include "wire.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace os2::controls {
namespace {

// WM_QUERYFRAMEINFO answers.
constexpr ULONG FI_FRAME = 0x0001, FI_OWNERHIDE = 0x0002, FI_ACTIVATEOK = 0x0004,
                FI_NOMOVEWITHOWNER = 0x0008;
// A minimized frame: its icon with the title in a band below it, as on the OS/2 desktop.
constexpr LONG kMinimizedWidth = 84, kMinimizedTitle = 16;
// How far an arrow key moves or sizes a frame that is tracked with the keyboard.
constexpr LONG kKeyStep = 8;

constexpr ULONG kFrameIds[] = {FID_SYSMENU,    FID_TITLEBAR,   FID_MINMAX, FID_MENU,
                               FID_VERTSCROLL, FID_HORZSCROLL, FID_CLIENT};

struct Frame {
    ULONG flCreate = 0;
    HMODULE hmod = NULLHANDLE;
    ULONG idResources = 0;
    POINTL border{};
    HPOINTER icon = NULLHANDLE;
    bool ownsIcon = false;     // loaded for FCF_ICON: destroyed with the frame
    HACCEL accel = NULLHANDLE; // loaded for FCF_ACCELTABLE: destroyed with the frame
    bool active = false;
    HWND focusSave = NULLHANDLE; // where the focus was when the frame last lost it
    SWP restore{};               // the normal position, while minimized or maximized
    bool haveRestore = false;
    bool wasMaximized = false; // minimized from maximized: restoring maximizes again
    bool hidden = false;       // hidden by SC_HIDE
    std::vector<HWND> hiddenByMinimize;
    int forwarding = 0; // commands handed to the client, which must not come back to it
    bool formatting = false;
    bool inSwitchList = false;
    DoubleClick clicks;        // on the minimized frame's icon
    HWND sysMenu = NULLHANDLE; // the system menu's pop-up, made when first shown
};

std::atomic<int> gShellCascade{0};
std::atomic<int> gMinimized{0};

LONG sv(LONG index) {
    return WinQuerySysValue(HWND_DESKTOP, index);
}
ULONG styleOf(HWND hwnd) {
    return WinQueryWindowULong(hwnd, QWL_STYLE);
}
void setStyle(HWND hwnd, ULONG set, ULONG clear) {
    WinSetWindowULong(hwnd, QWL_STYLE, (styleOf(hwnd) & ~clear) | set);
}
HWND child(HWND frame, ULONG id) {
    return WinWindowFromID(frame, id);
}

std::string jsonEscape(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x80) {
            // Titles are code page 850: the journal shows the characters they stand for.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x",
                          static_cast<unsigned>(os2wire::cp850::toUnicode(c)));
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool restoresOnSwitch(HWND hwnd);

// The window list's entry of an FCF_TASKLIST frame, also in the journal.
void switchList(const char *what, HWND hwnd, const std::string &title) {
    uint32_t op = std::strcmp(what, "add") == 0      ? os2wire::kSwitchAdd
                  : std::strcmp(what, "remove") == 0 ? os2wire::kSwitchRemove
                                                     : os2wire::kSwitchChange;
    os2::pm::setSwitchEntry(op, hwnd, op != os2wire::kSwitchRemove && restoresOnSwitch(hwnd),
                            title);
    std::string note = std::string("{\"switchlist\":\"") + what +
                       "\",\"hwnd\":" + std::to_string(hwnd) + ",\"title\":\"" + jsonEscape(title) +
                       "\"}";
    os2::journal::add(os2wire::kJournalNote, hwnd, 0, note.c_str());
}

ULONG styleFromFlags(ULONG fcf) {
    struct Map {
        ULONG fcf, fs;
    };
    static constexpr Map map[] = {{FCF_ICON, FS_ICON},
                                  {FCF_ACCELTABLE, FS_ACCELTABLE},
                                  {FCF_SHELLPOSITION, FS_SHELLPOSITION},
                                  {FCF_TASKLIST, FS_TASKLIST},
                                  {FCF_NOBYTEALIGN, FS_NOBYTEALIGN},
                                  {FCF_NOMOVEWITHOWNER, FS_NOMOVEWITHOWNER},
                                  {FCF_SYSMODAL, FS_SYSMODAL},
                                  {FCF_DLGBORDER, FS_DLGBORDER},
                                  {FCF_BORDER, FS_BORDER},
                                  {FCF_SCREENALIGN, FS_SCREENALIGN},
                                  {FCF_MOUSEALIGN, FS_MOUSEALIGN},
                                  {FCF_SIZEBORDER, FS_SIZEBORDER},
                                  {FCF_AUTOICON, FS_AUTOICON}};
    ULONG fs = 0;
    for (const Map &m : map)
        if (fcf & m.fcf)
            fs |= m.fs;
    return fs;
}

POINTL bordersFor(ULONG style) {
    if (style & FS_SIZEBORDER)
        return {sv(SV_CXSIZEBORDER), sv(SV_CYSIZEBORDER)};
    if (style & FS_DLGBORDER)
        return {sv(SV_CXDLGFRAME), sv(SV_CYDLGFRAME)};
    if (style & FS_BORDER)
        return {sv(SV_CXBORDER), sv(SV_CYBORDER)};
    return {0, 0};
}

int minMaxButtons(HWND minmax) {
    if (minmax == NULLHANDLE)
        return 0;
    ULONG s = styleOf(minmax);
    return ((s & (kMinMaxHasMin | kMinMaxHasHide)) ? 1 : 0) + ((s & kMinMaxHasMax) ? 1 : 0);
}

// The frame's controls that exist, by id.
struct Controls {
    HWND sysmenu, titlebar, minmax, menu, vscroll, hscroll, client;
    explicit Controls(HWND frame)
        : sysmenu(child(frame, FID_SYSMENU)), titlebar(child(frame, FID_TITLEBAR)),
          minmax(child(frame, FID_MINMAX)), menu(child(frame, FID_MENU)),
          vscroll(child(frame, FID_VERTSCROLL)), hscroll(child(frame, FID_HORZSCROLL)),
          client(child(frame, FID_CLIENT)) {}
    bool titleRow() const { return sysmenu || titlebar || minmax; }
    ULONG count() const {
        return (sysmenu ? 1 : 0) + (titlebar ? 1 : 0) + (minmax ? 1 : 0) + (menu ? 1 : 0) +
               (vscroll ? 1 : 0) + (hscroll ? 1 : 0) + (client ? 1 : 0);
    }
};

// A minimized or hidden frame is restored when the window list switches to it.
bool restoresOnSwitch(HWND hwnd) {
    Frame *f = stateOf<Frame>(hwnd);
    return (styleOf(hwnd) & WS_MINIMIZED) || (f != nullptr && f->hidden);
}

// The entry follows the frame's state, so the window list can restore what needs it.
void switchState(HWND hwnd, const Frame &f) {
    if (f.inSwitchList)
        os2::pm::setSwitchEntry(os2wire::kSwitchChange, hwnd, restoresOnSwitch(hwnd),
                                windowText(hwnd));
}

// The insets of the client area from each side of the frame.
RECTL clientInsets(const Frame &f, const Controls &c) {
    RECTL in{f.border.x, f.border.y, f.border.x, f.border.y};
    if (c.titleRow())
        in.yTop += sv(SV_CYTITLEBAR);
    if (c.menu)
        in.yTop += sv(SV_CYMENU);
    if (c.vscroll)
        in.xRight += sv(SV_CXVSCROLL);
    if (c.hscroll)
        in.yBottom += sv(SV_CYHSCROLL);
    return in;
}

// WM_FORMATFRAME: one SWP for each frame control there is, title row on top inside the border,
// then the menu, the scroll bars along the right and bottom, the client in what is left.
ULONG formatFrame(HWND hwnd, const Frame &f, PSWP swp, RECTL *clientRect) {
    Controls c(hwnd);
    ULONG capacity = c.count();
    SWP me{};
    WinQueryWindowPos(hwnd, &me);
    ULONG n = 0;
    auto place = [&](HWND w, LONG x, LONG y, LONG cx, LONG cy) {
        if (w == NULLHANDLE || swp == nullptr || n >= capacity)
            return;
        swp[n] = SWP{};
        swp[n].fl = SWP_MOVE | SWP_SIZE;
        swp[n].x = x;
        swp[n].y = y;
        swp[n].cx = std::max<LONG>(cx, 0);
        swp[n].cy = std::max<LONG>(cy, 0);
        swp[n].hwnd = w;
        swp[n].hwndInsertBehind = HWND_TOP;
        ++n;
    };
    RECTL inner{f.border.x, f.border.y, me.cx - f.border.x, me.cy - f.border.y};
    LONG top = inner.yTop;
    if (c.titleRow()) {
        LONG h = sv(SV_CYTITLEBAR);
        LONG y = top - h;
        LONG left = inner.xLeft, right = inner.xRight;
        if (c.sysmenu) {
            place(c.sysmenu, left, y, h, h);
            left += h;
        }
        if (c.minmax) {
            LONG w = minMaxButtons(c.minmax) * sv(SV_CXMINMAXBUTTON);
            place(c.minmax, right - w, y, w, h);
            right -= w;
        }
        place(c.titlebar, left, y, right - left, h);
        top = y;
    }
    if (c.menu) {
        LONG h = sv(SV_CYMENU);
        place(c.menu, inner.xLeft, top - h, inner.xRight - inner.xLeft, h);
        top -= h;
    }
    LONG bottom = inner.yBottom, right = inner.xRight;
    if (c.hscroll) {
        LONG h = sv(SV_CYHSCROLL);
        LONG w = inner.xRight - inner.xLeft - (c.vscroll ? sv(SV_CXVSCROLL) : 0);
        place(c.hscroll, inner.xLeft, bottom, w, h);
        bottom += h;
    }
    if (c.vscroll) {
        LONG w = sv(SV_CXVSCROLL);
        place(c.vscroll, right - w, bottom, w, top - bottom);
        right -= w;
    }
    RECTL rc{inner.xLeft, bottom, std::max(right, inner.xLeft), std::max(top, bottom)};
    place(c.client, rc.xLeft, rc.yBottom, rc.xRight - rc.xLeft, rc.yTop - rc.yBottom);
    if (clientRect != nullptr)
        *clientRect = rc;
    return n;
}

// Lays the frame out through its own (possibly subclassed) procedure, as PM does.
void reformat(HWND hwnd, Frame *f) {
    if (f->formatting || (styleOf(hwnd) & WS_MINIMIZED))
        return;
    f->formatting = true;
    ULONG count = std::min<ULONG>(LONGFROMMR(WinSendMsg(hwnd, WM_QUERYFRAMECTLCOUNT, 0, 0)), 64);
    std::vector<SWP> swps(count);
    RECTL rc{};
    ULONG n = LONGFROMMR(WinSendMsg(hwnd, WM_FORMATFRAME, swps.data(), &rc));
    for (ULONG i = 0; i < std::min(n, count); ++i) {
        const SWP &s = swps[i];
        if (s.hwnd != NULLHANDLE)
            WinSetWindowPos(s.hwnd, s.hwndInsertBehind, s.x, s.y, s.cx, s.cy,
                            s.fl & (SWP_MOVE | SWP_SIZE | SWP_SHOW | SWP_HIDE | SWP_ZORDER));
    }
    f->formatting = false;
}

void parentSize(HWND hwnd, LONG *cx, LONG *cy) {
    HWND parent = WinQueryWindow(hwnd, QW_PARENT);
    RECTL r{0, 0, os2::pm::screenWidth(), os2::pm::screenHeight()};
    if (parent != NULLHANDLE && !isDesktop(parent))
        WinQueryWindowRect(parent, &r);
    *cx = r.xRight - r.xLeft;
    *cy = r.yTop - r.yBottom;
}

void refreshTitleRow(HWND hwnd) {
    if (HWND mm = child(hwnd, FID_MINMAX))
        WinInvalidateRect(mm, nullptr, FALSE);
    if (HWND sm = child(hwnd, FID_SYSMENU))
        WinInvalidateRect(sm, nullptr, FALSE);
}

void rememberRestore(HWND hwnd, Frame *f) {
    if (!(styleOf(hwnd) & (WS_MINIMIZED | WS_MAXIMIZED))) {
        WinQueryWindowPos(hwnd, &f->restore);
        f->haveRestore = true;
    }
}

void showChildrenAgain(Frame *f) {
    for (HWND w : f->hiddenByMinimize)
        WinShowWindow(w, TRUE);
    f->hiddenByMinimize.clear();
}

void placeMaximized(HWND hwnd, Frame *f) {
    LONG pcx, pcy;
    parentSize(hwnd, &pcx, &pcy);
    // The border lies just outside the parent, so the whole screen is title row and client.
    WinSetWindowPos(hwnd, HWND_TOP, -f->border.x, -f->border.y, pcx + 2 * f->border.x,
                    pcy + 2 * f->border.y,
                    SWP_MOVE | SWP_SIZE | SWP_SHOW | SWP_ZORDER | SWP_ACTIVATE);
}

void placeRestored(HWND hwnd, Frame *f) {
    if (f->haveRestore)
        WinSetWindowPos(hwnd, HWND_TOP, f->restore.x, f->restore.y, f->restore.cx, f->restore.cy,
                        SWP_MOVE | SWP_SIZE | SWP_SHOW | SWP_ZORDER | SWP_ACTIVATE);
}

void hideFrame(HWND hwnd, Frame *f) {
    f->hidden = true;
    WinShowWindow(hwnd, FALSE);
    switchState(hwnd, *f);
}

void maximize(HWND hwnd, Frame *f) {
    ULONG style = styleOf(hwnd);
    if (style & WS_MAXIMIZED)
        return;
    rememberRestore(hwnd, f);
    if (style & WS_MINIMIZED) {
        --gMinimized;
        setStyle(hwnd, 0, WS_MINIMIZED);
        showChildrenAgain(f);
    }
    setStyle(hwnd, WS_MAXIMIZED, 0);
    placeMaximized(hwnd, f);
    reformat(hwnd, f);
    refreshTitleRow(hwnd);
    switchState(hwnd, *f);
}

// Minimized to the desktop: the frame shrinks to its icon in a row along the bottom edge.
void minimize(HWND hwnd, Frame *f) {
    ULONG style = styleOf(hwnd);
    if (style & WS_MINIMIZED)
        return;
    if (f->flCreate & FCF_HIDEBUTTON) {
        hideFrame(hwnd, f);
        return;
    }
    rememberRestore(hwnd, f);
    f->wasMaximized = (style & WS_MAXIMIZED) != 0;
    HWND focus = WinQueryFocus(HWND_DESKTOP);
    bool focusInside = focus != hwnd && isWithin(focus, hwnd);
    if (focusInside)
        f->focusSave = focus;
    bool frameVisible = WinIsWindowVisible(hwnd) != FALSE;
    for (ULONG id : kFrameIds) {
        HWND w = child(hwnd, id);
        if (w != NULLHANDLE && (!frameVisible || WinIsWindowVisible(w))) {
            WinShowWindow(w, FALSE);
            f->hiddenByMinimize.push_back(w);
        }
    }
    setStyle(hwnd, WS_MINIMIZED, WS_MAXIMIZED);
    LONG w = std::max<LONG>(sv(SV_CXICON) + 8, kMinimizedWidth),
         h = sv(SV_CYICON) + 8 + kMinimizedTitle;
    int slot = gMinimized++;
    LONG pcx, pcy;
    parentSize(hwnd, &pcx, &pcy);
    LONG perRow = std::max<LONG>((pcx - 8) / (w + 16), 1);
    LONG x = 8 + (slot % perRow) * (w + 16), y = 8 + (slot / perRow) * (h + 16);
    WinSetWindowPos(hwnd, NULLHANDLE, x, y, w, h, SWP_MOVE | SWP_SIZE);
    if (focusInside)
        WinSetFocus(HWND_DESKTOP, hwnd);
    WinInvalidateRect(hwnd, nullptr, FALSE);
    switchState(hwnd, *f);
}

void restore(HWND hwnd, Frame *f) {
    if (f->hidden) {
        f->hidden = false;
        WinSetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_SHOW | SWP_ZORDER | SWP_ACTIVATE);
        switchState(hwnd, *f);
    }
    ULONG style = styleOf(hwnd);
    if (style & WS_MINIMIZED) {
        --gMinimized;
        setStyle(hwnd, 0, WS_MINIMIZED);
        showChildrenAgain(f);
        if (f->wasMaximized) {
            f->wasMaximized = false;
            setStyle(hwnd, WS_MAXIMIZED, 0);
            placeMaximized(hwnd, f);
        } else {
            placeRestored(hwnd, f);
        }
    } else if (style & WS_MAXIMIZED) {
        setStyle(hwnd, 0, WS_MAXIMIZED);
        placeRestored(hwnd, f);
    } else {
        return;
    }
    reformat(hwnd, f);
    refreshTitleRow(hwnd);
    WinInvalidateRect(hwnd, nullptr, FALSE);
    switchState(hwnd, *f);
    // The focus that minimizing parked on the frame itself goes back inside.
    if (WinQueryFocus(HWND_DESKTOP) == hwnd) {
        HWND target = f->focusSave != NULLHANDLE && isWithin(f->focusSave, hwnd)
                          ? f->focusSave
                          : child(hwnd, FID_CLIENT);
        if (target != NULLHANDLE)
            WinSetFocus(HWND_DESKTOP, target);
    }
}

// The smallest frame that still shows its title row's buttons.
POINTL minimumSize(HWND hwnd, const Frame &f) {
    Controls c(hwnd);
    LONG cy =
        2 * f.border.y + (c.titleRow() ? sv(SV_CYTITLEBAR) : 0) + (c.menu ? sv(SV_CYMENU) : 0);
    LONG cx = 2 * f.border.x + (c.sysmenu ? sv(SV_CYTITLEBAR) : 0) +
              minMaxButtons(c.minmax) * sv(SV_CXMINMAXBUTTON) + 2 * sv(SV_CYTITLEBAR);
    return {std::max<LONG>(cx, 8), std::max<LONG>(cy, 8)};
}

// WM_TRACKFRAME: moves or sizes the frame with the pointer (until button 1 goes up) or with the
// keyboard (TF_SETPOINTERPOS: arrows, Enter ends, Esc goes back), in a loop of its own that hands
// every other message of the thread on.
BOOL trackFrame(HWND hwnd, Frame *f, ULONG fs) {
    ULONG edges = fs & TF_MOVE;
    if (edges == 0 || (styleOf(hwnd) & WS_MAXIMIZED))
        return FALSE;
    if (edges != TF_MOVE && !(styleOf(hwnd) & FS_SIZEBORDER))
        return FALSE;
    HAB hab = WinQueryAnchorBlock(hwnd);
    SWP start{};
    if (!WinQueryWindowPos(hwnd, &start))
        return FALSE;
    POINTL origin{0, 0}; // the frame's parent in screen coordinates
    WinMapWindowPoints(WinQueryWindow(hwnd, QW_PARENT), HWND_DESKTOP, &origin, 1);
    bool keyboard = (fs & TF_SETPOINTERPOS) != 0;
    POINTL anchor{};
    if (keyboard) {
        anchor.x = origin.x + start.x + (edges == TF_MOVE ? start.cx / 2 : start.cx - 1);
        anchor.y = origin.y + start.y + (edges == TF_MOVE ? start.cy / 2 : 0);
        WinSetPointerPos(HWND_DESKTOP, anchor.x, anchor.y);
    } else {
        WinQueryPointerPos(HWND_DESKTOP, &anchor);
    }
    POINTL minSize = minimumSize(hwnd, *f);
    POINTL pos = anchor;
    SWP last = start;
    auto apply = [&](POINTL p) {
        LONG dx = p.x - anchor.x, dy = p.y - anchor.y;
        LONG x = start.x, y = start.y, cx = start.cx, cy = start.cy;
        if (edges == TF_MOVE) {
            x += dx;
            y += dy;
        } else {
            if (edges & TF_LEFT) {
                cx = std::max(start.cx - dx, minSize.x);
                x = start.x + start.cx - cx;
            } else if (edges & TF_RIGHT) {
                cx = std::max(start.cx + dx, minSize.x);
            }
            if (edges & TF_BOTTOM) {
                cy = std::max(start.cy - dy, minSize.y);
                y = start.y + start.cy - cy;
            } else if (edges & TF_TOP) {
                cy = std::max(start.cy + dy, minSize.y);
            }
        }
        if (x == last.x && y == last.y && cx == last.cx && cy == last.cy)
            return;
        ULONG fl = SWP_MOVE | (cx != last.cx || cy != last.cy ? SWP_SIZE : 0);
        WinSetWindowPos(hwnd, NULLHANDLE, x, y, cx, cy, fl);
        last.x = x;
        last.y = y;
        last.cx = cx;
        last.cy = cy;
    };
    WinSetCapture(HWND_DESKTOP, hwnd);
    bool cancel = false;
    QMSG q;
    for (;;) {
        if (!WinGetMsg(hab, &q, NULLHANDLE, 0, 0)) {
            WinPostMsg(NULLHANDLE, WM_QUIT, 0, 0); // the program's own loop is to see it too
            cancel = true;
            break;
        }
        if (q.msg == WM_MOUSEMOVE) {
            pos = q.ptl;
            apply(pos);
            continue;
        }
        if (q.msg == WM_BUTTON1UP && !keyboard) {
            apply(q.ptl);
            break;
        }
        if (q.msg == WM_BUTTON1DOWN && keyboard)
            break;
        if (q.msg >= WM_BUTTON1DOWN && q.msg <= WM_MOUSELAST)
            continue; // the pointer belongs to the tracking
        if (q.msg == WM_CHAR) {
            USHORT kf = SHORT1FROMMP(q.mp1), vk = SHORT2FROMMP(q.mp2);
            if ((kf & KC_KEYUP) || !(kf & KC_VIRTUALKEY))
                continue;
            if (vk == VK_ESC) {
                cancel = true;
                break;
            }
            if (vk == VK_NEWLINE || vk == VK_ENTER)
                break;
            LONG step = keyboard ? kKeyStep : 1;
            if (vk == VK_LEFT)
                pos.x -= step;
            else if (vk == VK_RIGHT)
                pos.x += step;
            else if (vk == VK_UP)
                pos.y += step;
            else if (vk == VK_DOWN)
                pos.y -= step;
            else
                continue;
            WinSetPointerPos(HWND_DESKTOP, pos.x, pos.y);
            apply(pos);
            continue;
        }
        WinDispatchMsg(hab, &q);
        if (!WinIsWindow(hab, hwnd))
            return FALSE;
    }
    WinSetCapture(HWND_DESKTOP, NULLHANDLE);
    if (cancel && WinIsWindow(hab, hwnd))
        WinSetWindowPos(hwnd, NULLHANDLE, start.x, start.y, start.cx, start.cy,
                        SWP_MOVE | SWP_SIZE);
    return TRUE;
}

// Which edges a press in the sizing border grabs; near a corner, both of its edges.
ULONG edgesAt(HWND hwnd, const Frame &f, LONG x, LONG y) {
    SWP me{};
    WinQueryWindowPos(hwnd, &me);
    LONG bx = f.border.x, by = f.border.y, corner = sv(SV_CYTITLEBAR);
    bool left = x < bx, right = x >= me.cx - bx, bottom = y < by, top = y >= me.cy - by;
    if (!(left || right || bottom || top))
        return 0;
    ULONG e = 0;
    if (left || (x < corner && (bottom || top)))
        e |= TF_LEFT;
    else if (right || (x >= me.cx - corner && (bottom || top)))
        e |= TF_RIGHT;
    if (bottom || (y < corner && (left || right)))
        e |= TF_BOTTOM;
    else if (top || (y >= me.cy - corner && (left || right)))
        e |= TF_TOP;
    return e;
}

void activateFrame(HWND hwnd) {
    WinSetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_ZORDER | SWP_ACTIVATE);
}

void paint(HWND hwnd, Frame *f) {
    RECTL r;
    HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &r);
    if (hps == NULLHANDLE)
        return;
    WinQueryWindowRect(hwnd, &r);
    ULONG style = styleOf(hwnd);
    if (style & WS_MINIMIZED) {
        fill(hps, r, SYSCLR_BACKGROUND);
        LONG cx = sv(SV_CXICON), cy = sv(SV_CYICON);
        LONG x = (r.xRight - cx) / 2, y = r.yTop - 4 - cy;
        HWND tb = child(hwnd, FID_TITLEBAR);
        std::string title = windowText(tb != NULLHANDLE ? tb : hwnd);
        RECTL band{r.xLeft, r.yBottom, r.xRight, r.yBottom + kMinimizedTitle};
        LONG back = f->active ? SYSCLR_ACTIVETITLE : SYSCLR_BACKGROUND;
        LONG fore = f->active ? SYSCLR_ACTIVETITLETEXT : SYSCLR_ICONTEXT;
        if (f->active)
            fill(hps, band, back);
        // A title too wide for the band shows its beginning, as the desktop does.
        ULONG align = textWidth(hps, title) > band.xRight - band.xLeft - 4 ? DT_LEFT : DT_CENTER;
        RECTL text{band.xLeft + 2, band.yBottom, band.xRight - 2, band.yTop};
        drawText(hps, title, text, align | DT_VCENTER, fore, back);
        if (f->icon != NULLHANDLE) {
            WinDrawPointer(hps, x, y, f->icon, DP_NORMAL);
        } else {
            RECTL box{x + 2, y + 2, x + cx - 2, y + cy - 2};
            fill(hps, box, SYSCLR_WINDOW);
            outline(hps, box, SYSCLR_WINDOWFRAME);
            fill(hps, box.xLeft, box.yTop - 6, box.xRight, box.yTop,
                 f->active ? SYSCLR_ACTIVETITLE : SYSCLR_INACTIVETITLE);
        }
        WinEndPaint(hps);
        return;
    }
    LONG bx = f->border.x, by = f->border.y;
    // Without a client the frame's inside is a dialog's surface.
    RECTL inside{bx, by, r.xRight - bx, r.yTop - by};
    if (child(hwnd, FID_CLIENT) == NULLHANDLE)
        fill(hps, inside, SYSCLR_DIALOGBACKGROUND);
    if (bx >= 3 && by >= 3) {
        LONG band = f->active ? SYSCLR_ACTIVEBORDER : SYSCLR_INACTIVEBORDER;
        fill(hps, r.xLeft, r.yBottom, r.xRight, by, band);
        fill(hps, r.xLeft, r.yTop - by, r.xRight, r.yTop, band);
        fill(hps, r.xLeft, by, bx, r.yTop - by, band);
        fill(hps, r.xRight - bx, by, r.xRight, r.yTop - by, band);
        outline(hps, r, SYSCLR_WINDOWFRAME);
        bevel(hps, RECTL{r.xLeft + 1, r.yBottom + 1, r.xRight - 1, r.yTop - 1}, 1, true);
        bevel(hps, RECTL{bx - 1, by - 1, r.xRight - bx + 1, r.yTop - by + 1}, 1, false);
    } else if (bx > 0 || by > 0) {
        outline(hps, r, SYSCLR_WINDOWFRAME);
        if (bx >= 2 && by >= 2)
            bevel(hps, RECTL{r.xLeft + 1, r.yBottom + 1, r.xRight - 1, r.yTop - 1}, 1, true);
    }
    WinEndPaint(hps);
}

// Builds the frame controls FCF_* asks for; false (error set) when one cannot be made.
bool createControls(HWND hwnd, Frame *f, const char *title) {
    auto make = [&](PCSZ cls, const char *text, ULONG style, ULONG id, PVOID ctl) {
        return WinCreateWindow(hwnd, cls, text, style | WS_VISIBLE, 0, 0, 0, 0, hwnd, HWND_TOP, id,
                               ctl, nullptr);
    };
    ULONG fcf = f->flCreate;
    if ((fcf & FCF_SYSMENU) && !make(kSysMenuClass, "", 0, FID_SYSMENU, nullptr))
        return false;
    if ((fcf & FCF_TITLEBAR) && !make(WC_TITLEBAR, title, 0, FID_TITLEBAR, nullptr))
        return false;
    ULONG buttons = ((fcf & FCF_MINBUTTON) ? kMinMaxHasMin : 0) |
                    ((fcf & FCF_MAXBUTTON) ? kMinMaxHasMax : 0) |
                    ((fcf & FCF_HIDEBUTTON) ? kMinMaxHasHide : 0);
    if (buttons && !make(kMinMaxClass, "", buttons, FID_MINMAX, nullptr))
        return false;
    if (fcf & FCF_MENU) {
        // A menu bar comes from the menu resource, handed to the menu control as its template.
        const unsigned char *data = nullptr;
        ULONG size = 0;
        if (!os2::pm::findResource(f->hmod, RT_MENU, f->idResources, &data, &size)) {
            os2::pm::setError(PMERR_RESOURCE_NOT_FOUND);
            return false;
        }
        if (!make(WC_MENU, "", MS_ACTIONBAR, FID_MENU, const_cast<unsigned char *>(data)))
            return false;
    }
    if ((fcf & FCF_VERTSCROLL) && !make(WC_SCROLLBAR, "", SBS_VERT, FID_VERTSCROLL, nullptr))
        return false;
    if ((fcf & FCF_HORZSCROLL) && !make(WC_SCROLLBAR, "", SBS_HORZ, FID_HORZSCROLL, nullptr))
        return false;
    return true;
}

// FCF_SHELLPOSITION: the shell cascades new windows from the top left at five eighths of the
// screen.
void shellPosition(HWND hwnd) {
    LONG pcx, pcy;
    parentSize(hwnd, &pcx, &pcy);
    LONG step = sv(SV_CYTITLEBAR) + sv(SV_CYSIZEBORDER);
    int n = gShellCascade++ % 8;
    LONG cx = pcx * 5 / 8, cy = pcy * 5 / 8;
    LONG x = 16 + n * step, y = pcy - 16 - n * step - cy;
    WinSetWindowPos(hwnd, NULLHANDLE, x, std::max<LONG>(y, 0), cx, cy, SWP_MOVE | SWP_SIZE);
}

// The system menu, as OS/2 2.x shows it; each item a system command.
struct SysItem {
    USHORT cmd;
    const char *text;
};
constexpr SysItem kSysItems[] = {
    {SC_RESTORE, "~Restore\tAlt+F5"},
    {SC_MOVE, "~Move\tAlt+F7"},
    {SC_SIZE, "~Size\tAlt+F8"},
    {SC_MINIMIZE, "Mi~nimize\tAlt+F9"},
    {SC_MAXIMIZE, "Ma~ximize\tAlt+F10"},
    {SC_HIDE, "~Hide\tAlt+F11"},
    {0, nullptr},
    {SC_CLOSE, "~Close\tAlt+F4"},
    {0, nullptr},
    {SC_TASKMANAGER, "~Window list\tCtrl+Esc"},
};

HWND buildSysMenu(HWND hwnd) {
    HWND menu = WinCreateWindow(HWND_DESKTOP, WC_MENU, "", 0, 0, 0, 0, 0, hwnd, HWND_TOP,
                                FID_SYSMENU, nullptr, nullptr);
    if (menu == NULLHANDLE)
        return NULLHANDLE;
    for (const SysItem &s : kSysItems) {
        MENUITEM mi{};
        mi.iPosition = MIT_END;
        mi.afStyle = s.text != nullptr ? MIS_TEXT | MIS_SYSCOMMAND : MIS_SEPARATOR;
        mi.id = s.cmd;
        WinSendMsg(menu, MM_INSERTITEM, &mi, const_cast<char *>(s.text));
    }
    return menu;
}

// Which system commands the frame's state allows now.
bool sysCommandAllowed(HWND hwnd, const Frame &f, USHORT cmd) {
    ULONG style = styleOf(hwnd);
    bool minimized = (style & WS_MINIMIZED) != 0, maximized = (style & WS_MAXIMIZED) != 0;
    switch (cmd) {
    case SC_RESTORE:
        return minimized || maximized;
    case SC_MOVE:
        return !maximized;
    case SC_SIZE:
        return (style & FS_SIZEBORDER) && !minimized && !maximized;
    case SC_MINIMIZE:
        return (f.flCreate & (FCF_MINBUTTON | FCF_HIDEBUTTON)) && !minimized;
    case SC_MAXIMIZE:
        return ((f.flCreate & FCF_MAXBUTTON) || (style & FS_SIZEBORDER)) && !maximized;
    case SC_HIDE:
        // Only a window the window list shows can be got back once hidden.
        return f.inSwitchList;
    default:
        return true;
    }
}

void showSysMenu(HWND hwnd, Frame *f, bool pointer) {
    HWND button = child(hwnd, FID_SYSMENU);
    if (button == NULLHANDLE && !(styleOf(hwnd) & WS_MINIMIZED))
        return;
    if (f->sysMenu == NULLHANDLE && (f->sysMenu = buildSysMenu(hwnd)) == NULLHANDLE)
        return;
    // A click on the button while the menu is up closes it rather than showing it again.
    if (menuDismissedOnAnchor(f->sysMenu) && pointer)
        return;
    if (menuInMenuMode(f->sysMenu)) {
        WinSendMsg(f->sysMenu, MM_ENDMENUMODE, MPFROMSHORT(TRUE), 0);
        return;
    }
    USHORT first = 0;
    for (const SysItem &s : kSysItems) {
        if (s.text == nullptr)
            continue;
        bool allowed = sysCommandAllowed(hwnd, *f, s.cmd);
        WinSendMsg(f->sysMenu, MM_SETITEMATTR, MPFROM2SHORT(s.cmd, FALSE),
                   MPFROM2SHORT(MIA_DISABLED, allowed ? 0 : MIA_DISABLED));
        if (allowed && first == 0)
            first = s.cmd;
    }
    LONG cx = 0, cy = 0;
    menuSize(f->sysMenu, &cx, &cy);
    // Under the system-menu button; above the icon of a minimized frame.
    RECTL anchor{};
    WinQueryWindowRect(button != NULLHANDLE && WinIsWindowVisible(button) ? button : hwnd, &anchor);
    WinMapWindowPoints(button != NULLHANDLE && WinIsWindowVisible(button) ? button : hwnd,
                       HWND_DESKTOP, reinterpret_cast<PPOINTL>(&anchor), 2);
    LONG y = (styleOf(hwnd) & WS_MINIMIZED) ? anchor.yTop : anchor.yBottom - cy;
    if (y < 0)
        y = anchor.yTop;
    setMenuAnchor(f->sysMenu, (styleOf(hwnd) & WS_MINIMIZED) ? hwnd : button);
    WinPopupMenu(HWND_DESKTOP, hwnd, f->sysMenu, anchor.xLeft, y, first,
                 PU_HCONSTRAIN | PU_VCONSTRAIN | PU_KEYBOARD | (pointer ? 0 : PU_SELECTITEM));
}

MRESULT create(HWND hwnd, PFRAMECDATA fcd, PCREATESTRUCT cs) {
    auto *f = new Frame;
    WinSetWindowPtr(hwnd, kStateWord, f);
    if (fcd != nullptr) {
        // An OS/2 1.x or short record still carries the flags; anything shorter carries nothing.
        if (fcd->cb < offsetof(FRAMECDATA, hmodResources)) {
            os2::pm::setError(PMERR_INVALID_PARAMETERS);
            return MRFROMLONG(TRUE);
        }
        f->flCreate = fcd->flCreateFlags;
        if (fcd->cb >= offsetof(FRAMECDATA, idResources))
            f->hmod = fcd->hmodResources;
        if (fcd->cb >= sizeof(FRAMECDATA))
            f->idResources = fcd->idResources;
    }
    setStyle(hwnd, styleFromFlags(f->flCreate), 0);
    f->border = bordersFor(styleOf(hwnd));
    const char *title = cs != nullptr && cs->pszText != nullptr ? cs->pszText : "";
    if (!createControls(hwnd, f, title))
        return MRFROMLONG(TRUE);
    if (f->flCreate & FCF_ICON) {
        f->icon = WinLoadPointer(HWND_DESKTOP, f->hmod, f->idResources);
        if (f->icon == NULLHANDLE)
            return MRFROMLONG(TRUE);
        f->ownsIcon = true;
    }
    if (f->flCreate & FCF_ACCELTABLE) {
        HAB hab = WinQueryAnchorBlock(hwnd);
        f->accel = WinLoadAccelTable(hab, f->hmod, f->idResources);
        if (f->accel == NULLHANDLE || !WinSetAccelTable(hab, f->accel, hwnd))
            return MRFROMLONG(TRUE);
    }
    if (f->flCreate & FCF_TASKLIST) {
        f->inSwitchList = true;
        switchList("add", hwnd, title);
    }
    if (f->flCreate & FCF_SHELLPOSITION)
        shellPosition(hwnd);
    return 0;
}

void destroy(HWND hwnd, Frame *f) {
    if (f->sysMenu != NULLHANDLE)
        WinDestroyWindow(f->sysMenu);
    if (f->ownsIcon && f->icon != NULLHANDLE)
        WinDestroyPointer(f->icon);
    HAB hab = WinQueryAnchorBlock(hwnd);
    if (f->accel != NULLHANDLE)
        WinDestroyAccelTable(f->accel);
    WinSetAccelTable(hab, NULLHANDLE, hwnd);
    if (f->inSwitchList)
        switchList("remove", hwnd, windowText(hwnd));
    if (styleOf(hwnd) & WS_MINIMIZED)
        --gMinimized;
    WinSetWindowPtr(hwnd, kStateWord, nullptr);
    delete f;
}

// Commands and help requests go on to the client; one that the client hands back goes on to
// the frame's owner instead of round again.
MRESULT toClient(HWND hwnd, Frame *f, ULONG msg, MPARAM mp1, MPARAM mp2) {
    HWND client = child(hwnd, FID_CLIENT);
    if (client == NULLHANDLE || f->forwarding > 0)
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    ++f->forwarding;
    MRESULT r = WinSendMsg(client, msg, mp1, mp2);
    --f->forwarding;
    return r;
}

void activation(HWND hwnd, Frame *f, bool active) {
    // Activation news travels as messages; one that the system's state has overtaken meanwhile
    // (another frame became active since) is stale and must not take the focus back.
    if (active != (WinQueryActiveWindow(HWND_DESKTOP) == hwnd))
        return;
    f->active = active;
    if (HWND tb = child(hwnd, FID_TITLEBAR))
        WinSendMsg(tb, TBM_SETHILITE, MPFROMSHORT(active), 0);
    WinInvalidateRect(hwnd, nullptr, FALSE);
    HWND focus = WinQueryFocus(HWND_DESKTOP);
    if (!active) {
        if (focus != hwnd && isWithin(focus, hwnd))
            f->focusSave = focus;
        return;
    }
    if (isWithin(focus, hwnd))
        return;
    HWND target = hwnd;
    if (!(styleOf(hwnd) & WS_MINIMIZED)) {
        if (f->focusSave != NULLHANDLE && isWithin(f->focusSave, hwnd))
            target = f->focusSave;
        else if (HWND client = child(hwnd, FID_CLIENT))
            target = client;
    }
    WinSetFocus(HWND_DESKTOP, target);
}

MRESULT EXPENTRY frameProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    Frame *f = stateOf<Frame>(hwnd);
    if (msg == WM_CREATE)
        return create(hwnd, static_cast<PFRAMECDATA>(PVOIDFROMMP(mp1)),
                      static_cast<PCREATESTRUCT>(PVOIDFROMMP(mp2)));
    if (f == nullptr)
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    switch (msg) {
    case WM_DESTROY:
        destroy(hwnd, f);
        return 0;
    case WM_PAINT:
        paint(hwnd, f);
        return 0;
    case WM_SIZE:
    case WM_UPDATEFRAME:
        reformat(hwnd, f);
        WinInvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case WM_SHOW:
        // A client made after the frame was sized finds its place when the frame is shown.
        if (SHORT1FROMMP(mp1))
            reformat(hwnd, f);
        return 0;
    case WM_QUERYFRAMECTLCOUNT:
        return MRFROMLONG(Controls(hwnd).count());
    case WM_FORMATFRAME:
        return MRFROMLONG(formatFrame(hwnd, *f, static_cast<PSWP>(PVOIDFROMMP(mp1)),
                                      static_cast<PRECTL>(PVOIDFROMMP(mp2))));
    case WM_CALCFRAMERECT: {
        auto *r = static_cast<PRECTL>(PVOIDFROMMP(mp1));
        if (r == nullptr)
            return MRFROMLONG(FALSE);
        RECTL in = clientInsets(*f, Controls(hwnd));
        LONG sign = SHORT1FROMMP(mp2) ? 1 : -1; // TRUE: from the frame's rectangle to the client's
        r->xLeft += sign * in.xLeft;
        r->yBottom += sign * in.yBottom;
        r->xRight -= sign * in.xRight;
        r->yTop -= sign * in.yTop;
        return MRFROMLONG(r->xRight >= r->xLeft && r->yTop >= r->yBottom);
    }
    case WM_QUERYBORDERSIZE:
        if (auto *pt = static_cast<PPOINTL>(PVOIDFROMMP(mp1))) {
            *pt = f->border;
            return MRFROMLONG(TRUE);
        }
        return MRFROMLONG(FALSE);
    case WM_SETBORDERSIZE:
        f->border = POINTL{std::max<LONG>(LONGFROMMP(mp1), 0), std::max<LONG>(LONGFROMMP(mp2), 0)};
        reformat(hwnd, f);
        WinInvalidateRect(hwnd, nullptr, FALSE);
        return MRFROMLONG(TRUE);
    case WM_QUERYFRAMEINFO:
        return MRFROMLONG(
            FI_FRAME | FI_ACTIVATEOK |
            ((styleOf(hwnd) & FS_NOMOVEWITHOWNER) ? FI_NOMOVEWITHOWNER : FI_OWNERHIDE));
    case WM_SETWINDOWPARAMS: {
        auto *pwp = static_cast<PWNDPARAMS>(PVOIDFROMMP(mp1));
        if (pwp != nullptr && (pwp->fsStatus & WPM_TEXT)) {
            std::string text = pwp->pszText != nullptr
                                   ? std::string(pwp->pszText, strnlen(pwp->pszText, pwp->cchText))
                                   : std::string();
            if (HWND tb = child(hwnd, FID_TITLEBAR))
                WinSetWindowText(tb, text.c_str());
            if (f->inSwitchList)
                switchList("title", hwnd, text);
        }
        return MRFROMLONG(TRUE);
    }
    case WM_QUERYWINDOWPARAMS:
        return queryWindowParams(hwnd, static_cast<PWNDPARAMS>(PVOIDFROMMP(mp1)));
    case WM_SETICON:
        if (f->ownsIcon && f->icon != NULLHANDLE && f->icon != LONGFROMMP(mp1))
            WinDestroyPointer(f->icon);
        f->icon = LONGFROMMP(mp1);
        f->ownsIcon = false;
        refreshTitleRow(hwnd);
        if (styleOf(hwnd) & WS_MINIMIZED)
            WinInvalidateRect(hwnd, nullptr, FALSE);
        return MRFROMLONG(TRUE);
    case WM_QUERYICON:
        return MRFROMLONG(f->icon);
    case WM_SETACCELTABLE:
        return MRFROMLONG(WinSetAccelTable(WinQueryAnchorBlock(hwnd), LONGFROMMP(mp1), hwnd));
    case WM_QUERYACCELTABLE:
        return MRFROMLONG(WinQueryAccelTable(WinQueryAnchorBlock(hwnd), hwnd));
    case WM_ACTIVATE:
        activation(hwnd, f, SHORT1FROMMP(mp1) != 0);
        return 0;
    case WM_SETFOCUS:
        // The frame itself passes the focus on to where it was, or to the client.
        if (SHORT1FROMMP(mp2) && !(styleOf(hwnd) & WS_MINIMIZED)) {
            HWND target = f->focusSave != NULLHANDLE && isWithin(f->focusSave, hwnd)
                              ? f->focusSave
                              : child(hwnd, FID_CLIENT);
            if (target != NULLHANDLE && target != hwnd)
                WinSetFocus(HWND_DESKTOP, target);
        }
        return 0;
    case WM_BUTTON1DOWN: {
        ULONG style = styleOf(hwnd);
        if (style & WS_MINIMIZED) {
            POINTL at{};
            WinQueryPointerPos(HWND_DESKTOP, &at);
            if (f->clicks.press(at)) {
                WinPostMsg(hwnd, WM_SYSCOMMAND, MPFROMSHORT(SC_RESTORE),
                           MPFROM2SHORT(CMDSRC_OTHER, TRUE));
                return MRFROMLONG(TRUE);
            }
            activateFrame(hwnd);
            SWP before{}, after{};
            WinQueryWindowPos(hwnd, &before);
            WinSendMsg(hwnd, WM_TRACKFRAME, MPFROMSHORT(TF_MOVE), 0);
            WinQueryWindowPos(hwnd, &after);
            // An icon clicked in place opens its system menu; the icon is the menu's anchor, so
            // the second press of a double click still reaches it and restores.
            if (after.x == before.x && after.y == before.y)
                showSysMenu(hwnd, f, true);
            return MRFROMLONG(TRUE);
        }
        activateFrame(hwnd);
        if ((style & FS_SIZEBORDER) && !(style & WS_MAXIMIZED)) {
            LONG x = static_cast<SHORT>(SHORT1FROMMP(mp1)),
                 y = static_cast<SHORT>(SHORT2FROMMP(mp1));
            if (ULONG edges = edgesAt(hwnd, *f, x, y))
                WinSendMsg(hwnd, WM_TRACKFRAME, MPFROMSHORT(edges), 0);
        }
        return MRFROMLONG(TRUE);
    }
    case WM_BUTTON1DBLCLK:
        if (styleOf(hwnd) & WS_MINIMIZED)
            WinPostMsg(hwnd, WM_SYSCOMMAND, MPFROMSHORT(SC_RESTORE),
                       MPFROM2SHORT(CMDSRC_OTHER, TRUE));
        else
            activateFrame(hwnd);
        return MRFROMLONG(TRUE);
    case WM_BUTTON2DOWN:
    case WM_BUTTON3DOWN:
        activateFrame(hwnd);
        return MRFROMLONG(TRUE);
    case WM_TRACKFRAME:
        return MRFROMLONG(trackFrame(hwnd, f, SHORT1FROMMP(mp1)));
    case WM_SYSCOMMAND:
        switch (SHORT1FROMMP(mp1)) {
        case SC_TASKMANAGER:
            return WinDefWindowProc(hwnd, msg, mp1, mp2);
        case SC_CLOSE:
            WinSendMsg(hwnd, WM_CLOSE, 0, 0);
            return 0;
        case SC_MINIMIZE:
            if (f->flCreate & (FCF_MINBUTTON | FCF_HIDEBUTTON))
                minimize(hwnd, f);
            return 0;
        case SC_MAXIMIZE:
            if ((f->flCreate & FCF_MAXBUTTON) || (styleOf(hwnd) & FS_SIZEBORDER))
                maximize(hwnd, f);
            return 0;
        case SC_RESTORE:
            restore(hwnd, f);
            return 0;
        case SC_HIDE:
            hideFrame(hwnd, f);
            return 0;
        case SC_MOVE:
            WinSendMsg(hwnd, WM_TRACKFRAME, MPFROMSHORT(TF_MOVE | TF_SETPOINTERPOS), 0);
            return 0;
        case SC_SIZE:
            WinSendMsg(hwnd, WM_TRACKFRAME, MPFROMSHORT(TF_RIGHT | TF_BOTTOM | TF_SETPOINTERPOS),
                       0);
            return 0;
        case SC_SYSMENU:
            showSysMenu(hwnd, f, SHORT2FROMMP(mp2) != 0);
            return 0;
        case SC_APPMENU:
            // F10 enters the action bar's menu mode, or leaves it.
            if (HWND menu = child(hwnd, FID_MENU)) {
                if (menuInMenuMode(menu))
                    WinSendMsg(menu, MM_ENDMENUMODE, MPFROMSHORT(TRUE), 0);
                else
                    WinSendMsg(menu, MM_STARTMENUMODE, MPFROM2SHORT(FALSE, FALSE), 0);
            }
            return 0;
        default:
            return WinDefWindowProc(hwnd, msg, mp1, mp2);
        }
    case WM_CLOSE:
        // The client decides what closing means; without one, the default ends the program.
        if (HWND client = child(hwnd, FID_CLIENT))
            return WinSendMsg(client, WM_CLOSE, mp1, mp2);
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    case WM_COMMAND:
    case WM_HELP:
    case WM_VSCROLL:
    case WM_HSCROLL:
        return toClient(hwnd, f, msg, mp1, mp2);
    case WM_INITMENU:
    case WM_MENUSELECT:
    case WM_MENUEND:
        // The action bar's and the system menu's news are the client's to hear.
        return toClient(hwnd, f, msg, mp1, mp2);
    case WM_CONTROL:
        // Notifications of the frame controls reach the client; the client's own stay here.
        if (SHORT1FROMMP(mp1) != FID_CLIENT)
            return toClient(hwnd, f, msg, mp1, mp2);
        return 0;
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

} // namespace

PFNWP frameProcedure() {
    return frameProc;
}

} // namespace os2::controls

void os2_register_frame_classes() {
    HAB hab = os2::pm::currentHab();
    WinRegisterClass(hab, WC_FRAME, os2::controls::frameProc,
                     CS_PUBLIC | CS_FRAME | CS_CLIPCHILDREN, os2::controls::kClassWords);
    os2::controls::registerTitleBarClasses(hab);
    os2::controls::registerButtonClass(hab);
    os2::controls::registerStaticClass(hab);
    os2::controls::registerMenuClass(hab);
    os2::controls::registerScrollBarClass(hab);
}

using namespace os2::controls;

extern "C" {

BOOL APIENTRY WinCalcFrameRect(HWND hwndFrame, PRECTL prcl, BOOL fClient) {
    if (prcl == nullptr) {
        os2::pm::setError(PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    if (!WinIsWindow(NULLHANDLE, hwndFrame))
        return FALSE;
    return WinSendMsg(hwndFrame, WM_CALCFRAMERECT, prcl, MPFROMSHORT(fClient)) != 0;
}

HWND APIENTRY WinCreateStdWindow(HWND hwndParent, ULONG flStyle, PULONG pflCreateFlags,
                                 PCSZ pszClientClass, PCSZ pszTitle, ULONG styleClient,
                                 HMODULE hmod, ULONG idResources, PHWND phwndClient) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinCreateStdWindow", &code)) {
        os2::pm::setError(code ? code : PMERR_INVALID_PARAMETERS);
        return NULLHANDLE;
    }
    if (phwndClient != nullptr)
        *phwndClient = NULLHANDLE;
    // FRAMECDATA carries module and resource in 16 bits each, as on OS/2.
    if (pflCreateFlags == nullptr || hmod > 0xffff || idResources > 0xffff) {
        os2::pm::setError(PMERR_INVALID_PARAMETERS);
        return NULLHANDLE;
    }
    FRAMECDATA fcd{};
    fcd.cb = sizeof fcd;
    fcd.flCreateFlags = *pflCreateFlags;
    fcd.hmodResources = static_cast<USHORT>(hmod);
    fcd.idResources = static_cast<USHORT>(idResources);
    HWND frame = WinCreateWindow(hwndParent, WC_FRAME, pszTitle, flStyle & ~WS_VISIBLE, 0, 0, 0, 0,
                                 NULLHANDLE, HWND_TOP, idResources, &fcd, nullptr);
    if (frame == NULLHANDLE)
        return NULLHANDLE;
    HWND client = NULLHANDLE;
    if (pszClientClass != nullptr && !os2::pm::className(pszClientClass).empty()) {
        client = WinCreateWindow(frame, pszClientClass, nullptr, styleClient, 0, 0, 0, 0, frame,
                                 HWND_TOP, FID_CLIENT, nullptr, nullptr);
        if (client == NULLHANDLE) {
            ERRORID e = WinGetLastError(NULLHANDLE);
            WinDestroyWindow(frame);
            os2::pm::setError(e != 0 ? e : PMERR_INVALID_PARAMETERS);
            return NULLHANDLE;
        }
    }
    WinSendMsg(frame, WM_UPDATEFRAME, MPFROMLONG(*pflCreateFlags), 0);
    if (flStyle & WS_VISIBLE)
        WinSetWindowPos(frame, HWND_TOP, 0, 0, 0, 0, SWP_SHOW | SWP_ZORDER | SWP_ACTIVATE);
    if (phwndClient != nullptr)
        *phwndClient = client;
    return frame;
}

} // extern "C"
