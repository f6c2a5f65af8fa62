// The Window List (Ctrl+Esc, the system menu's "Window list"): a dialog with every entry of the
// switch list, chosen by mouse or keyboard; switching brings the chosen frame to the front,
// activates it and restores it when it is minimized or hidden. The process whose window was
// active shows it, on the thread that handles SC_TASKMANAGER.
#include "controls.h"

#include "pm/pm.h"

#include <algorithm>
#include <string>
#include <vector>

namespace os2::controls {
namespace {

constexpr const char *kViewClass = "WindowListView";
constexpr LONG kRowPad = 3;

struct View {
    std::vector<os2::pm::SwitchItem> entries;
    int selected = 0;
    DoubleClick clicks;
};

HWND gList = NULLHANDLE; // this process's Window List while it is up

LONG rowHeight(HWND hwnd) {
    HPS hps = WinGetPS(hwnd);
    LONG h = std::max<LONG>(lineHeight(hps), 12) + 2 * kRowPad;
    WinReleasePS(hps);
    return h;
}

void paintView(HWND hwnd, View *v) {
    RECTL r;
    HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &r);
    if (hps == NULLHANDLE)
        return;
    WinQueryWindowRect(hwnd, &r);
    fill(hps, r, SYSCLR_WINDOW);
    LONG h = std::max<LONG>(lineHeight(hps), 12) + 2 * kRowPad;
    LONG top = r.yTop - 2;
    for (size_t i = 0; i < v->entries.size() && top > r.yBottom; ++i, top -= h) {
        bool sel = static_cast<int>(i) == v->selected;
        RECTL row{r.xLeft + 2, top - h, r.xRight - 2, top};
        LONG back = sel ? SYSCLR_HILITEBACKGROUND : SYSCLR_WINDOW;
        if (sel)
            fill(hps, row, back);
        RECTL text{row.xLeft + 6, row.yBottom, row.xRight - 4, row.yTop};
        drawText(hps, v->entries[i].title, text, DT_LEFT | DT_VCENTER,
                 sel ? SYSCLR_HILITEFOREGROUND : SYSCLR_WINDOWTEXT, back);
    }
    WinEndPaint(hps);
}

void closeList() {
    HWND list = gList;
    gList = NULLHANDLE;
    if (list != NULLHANDLE)
        WinDestroyWindow(list);
}

void switchTo(const os2::pm::SwitchItem &e) {
    if (!WinIsWindow(NULLHANDLE, e.hwnd)) {
        closeList();
        return;
    }
    WinSetWindowPos(e.hwnd, HWND_TOP, 0, 0, 0, 0, SWP_SHOW | SWP_ZORDER | SWP_ACTIVATE);
    if (e.restore)
        WinPostMsg(e.hwnd, WM_SYSCOMMAND, MPFROMSHORT(SC_RESTORE),
                   MPFROM2SHORT(CMDSRC_OTHER, FALSE));
    closeList();
}

void moveSelection(HWND hwnd, View *v, int to) {
    if (v->entries.empty())
        return;
    v->selected = std::clamp(to, 0, static_cast<int>(v->entries.size()) - 1);
    WinInvalidateRect(hwnd, nullptr, FALSE);
}

MRESULT EXPENTRY viewProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    View *v = stateOf<View>(hwnd);
    if (msg == WM_CREATE) {
        WinSetWindowPtr(hwnd, kStateWord, new View);
        return 0;
    }
    if (v == nullptr)
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    switch (msg) {
    case WM_DESTROY:
        WinSetWindowPtr(hwnd, kStateWord, nullptr);
        delete v;
        return 0;
    case WM_PAINT:
        paintView(hwnd, v);
        return 0;
    case WM_CHAR: {
        USHORT fs = SHORT1FROMMP(mp1), vk = SHORT2FROMMP(mp2);
        if ((fs & KC_KEYUP) || !(fs & KC_VIRTUALKEY))
            return MRFROMLONG(TRUE);
        int last = static_cast<int>(v->entries.size()) - 1;
        switch (vk) {
        case VK_UP:
            moveSelection(hwnd, v, v->selected - 1);
            return MRFROMLONG(TRUE);
        case VK_DOWN:
            moveSelection(hwnd, v, v->selected + 1);
            return MRFROMLONG(TRUE);
        case VK_HOME:
            moveSelection(hwnd, v, 0);
            return MRFROMLONG(TRUE);
        case VK_END:
            moveSelection(hwnd, v, last);
            return MRFROMLONG(TRUE);
        case VK_ENTER:
        case VK_NEWLINE:
            if (v->selected >= 0 && v->selected <= last)
                switchTo(v->entries[static_cast<size_t>(v->selected)]);
            return MRFROMLONG(TRUE);
        case VK_ESC:
            closeList();
            return MRFROMLONG(TRUE);
        default:
            return WinDefWindowProc(hwnd, msg, mp1, mp2);
        }
    }
    case WM_BUTTON1DOWN:
    case WM_BUTTON1DBLCLK: {
        RECTL r;
        WinQueryWindowRect(hwnd, &r);
        LONG y = static_cast<SHORT>(SHORT2FROMMP(mp1));
        int row = static_cast<int>((r.yTop - 2 - y) / std::max<LONG>(rowHeight(hwnd), 1));
        POINTL at{};
        WinQueryPointerPos(HWND_DESKTOP, &at);
        bool twice = msg == WM_BUTTON1DBLCLK || v->clicks.press(at);
        WinSetFocus(HWND_DESKTOP, hwnd);
        if (row < 0 || row >= static_cast<int>(v->entries.size()))
            return MRFROMLONG(TRUE);
        moveSelection(hwnd, v, row);
        if (twice) {
            v->clicks.reset();
            switchTo(v->entries[static_cast<size_t>(row)]);
        }
        return MRFROMLONG(TRUE);
    }
    case WM_CLOSE:
        closeList();
        return 0;
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

void showList() {
    static bool registered = false;
    HAB hab = os2::pm::currentHab();
    if (hab == NULLHANDLE || !os2::pm::hasQueue())
        return;
    if (!registered)
        registered = WinRegisterClass(hab, kViewClass, viewProc, CS_SIZEREDRAW, kClassWords);
    if (gList != NULLHANDLE && WinIsWindow(hab, gList)) {
        WinSetWindowPos(gList, HWND_TOP, 0, 0, 0, 0, SWP_SHOW | SWP_ZORDER | SWP_ACTIVATE);
        return;
    }
    std::vector<os2::pm::SwitchItem> entries = os2::pm::switchList();
    HWND active = WinQueryActiveWindow(HWND_DESKTOP);
    ULONG flags = FCF_TITLEBAR | FCF_SYSMENU | FCF_DLGBORDER;
    HWND view = NULLHANDLE;
    HWND frame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, kViewClass, "Window List", WS_VISIBLE,
                                    NULLHANDLE, 0, &view);
    if (frame == NULLHANDLE || view == NULLHANDLE) {
        if (frame != NULLHANDLE)
            WinDestroyWindow(frame);
        WinAlarm(HWND_DESKTOP, WA_ERROR);
        return;
    }
    gList = frame;
    View *v = stateOf<View>(view);
    v->entries = std::move(entries);
    for (size_t i = 0; i < v->entries.size(); ++i)
        if (v->entries[i].hwnd == active)
            v->selected = static_cast<int>(i);
    LONG rows = std::clamp<LONG>(static_cast<LONG>(v->entries.size()), 1, 20);
    RECTL r{0, 0, 320, rows * rowHeight(view) + 4};
    WinCalcFrameRect(frame, &r, FALSE);
    LONG cx = r.xRight - r.xLeft, cy = r.yTop - r.yBottom;
    WinSetWindowPos(frame, HWND_TOP, (os2::pm::screenWidth() - cx) / 2,
                    (os2::pm::screenHeight() - cy) / 2, cx, cy,
                    SWP_MOVE | SWP_SIZE | SWP_SHOW | SWP_ZORDER | SWP_ACTIVATE);
    WinSetFocus(HWND_DESKTOP, view);
}

} // namespace
} // namespace os2::controls

void os2_show_window_list() {
    os2::controls::showList();
}
