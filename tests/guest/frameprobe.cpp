// A PM program with frames and message boxes for the frame tests. A reader thread turns each
// line of standard input into a command for the main thread, which answers with one line on
// standard output; what the windows receive is written to standard error as it happens.
// Commands run inside the message loop, so a message box's own loop runs the ones that come
// while it is up.
#include "probe_commands.h"

#include <os2.h>
#include <process.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr ULONG UM_ECHO = WM_USER + 10; // answers mp1 + 1, for sends from other processes
constexpr ULONG kTicker = 1, kNested = 2;

HAB gHab;
HWND gControl;
PFNWP gFrameProc;
unsigned long gTicks;
LONG gFill = -1; // an RGB colour the client paints all over itself with, ignoring the update rect

using probe::say;

void event(ULONG who, HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    std::fprintf(stderr, "%s %lu %lu %lu %lu\n", who == 0 ? "frame" : "client", hwnd, msg,
                 LONGFROMMP(mp1), LONGFROMMP(mp2));
    std::fflush(stderr);
}

unsigned long num(const std::string &s) {
    return std::strtoul(s.c_str(), nullptr, 0);
}

std::string hex(unsigned long v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%lX", v);
    return buf;
}

MRESULT EXPENTRY clientProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case UM_ECHO:
        return MRFROMLONG(LONGFROMMP(mp1) + 1);
    case WM_PAINT: {
        if (gFill < 0)
            return WinDefWindowProc(hwnd, msg, mp1, mp2);
        RECTL update, all;
        HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &update);
        WinQueryWindowRect(hwnd, &all);
        GpiCreateLogColorTable(hps, 0, LCOLF_RGB, 0, 0, nullptr);
        WinFillRect(hps, &all, gFill);
        WinEndPaint(hps);
        std::fprintf(stderr, "paint %ld %ld %ld %ld\n", update.xLeft, update.yBottom, update.xRight,
                     update.yTop);
        std::fflush(stderr);
        return 0;
    }
    case WM_TIMER:
        if (SHORT1FROMMP(mp1) == kNested) {
            WinStopTimer(gHab, hwnd, kNested);
            ULONG r = WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "inner text", "Inner", 2,
                                    MB_OK | MB_MOVEABLE);
            std::fprintf(stderr, "inner %lu\n", r);
            std::fflush(stderr);
        } else {
            ++gTicks;
        }
        return 0;
    case WM_COMMAND:
    case WM_CONTROL:
    case WM_HELP:
        event(1, hwnd, msg, mp1, mp2);
        return 0;
    case WM_INITMENU:
    case WM_MENUSELECT:
    case WM_MENUEND:
        event(1, hwnd, msg, mp1, 0);
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    case WM_VSCROLL: {
        // As a program scrolls: a line is 1, a page 10, and the slider is moved to match.
        event(1, hwnd, msg, mp1, mp2);
        HWND bar = WinWindowFromID(WinQueryWindow(hwnd, QW_PARENT), SHORT1FROMMP(mp1));
        SHORT pos = SHORT1FROMMR(WinSendMsg(bar, SBM_QUERYPOS, 0, 0));
        switch (SHORT2FROMMP(mp2)) {
        case SB_LINEUP:
            --pos;
            break;
        case SB_LINEDOWN:
            ++pos;
            break;
        case SB_PAGEUP:
            pos -= 10;
            break;
        case SB_PAGEDOWN:
            pos += 10;
            break;
        case SB_SLIDERTRACK:
        case SB_SLIDERPOSITION:
            pos = static_cast<SHORT>(SHORT1FROMMP(mp2));
            break;
        default:
            return 0;
        }
        WinSendMsg(bar, SBM_SETPOS, MPFROMSHORT(pos), 0);
        return 0;
    }
    case WM_CLOSE:
        event(1, hwnd, msg, mp1, mp2);
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

// As the system's frame procedure: command 20 closes the window, the rest goes on.
MRESULT EXPENTRY frameSubclass(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_COMMAND:
        event(0, hwnd, msg, mp1, mp2);
        if (SHORT1FROMMP(mp1) == 20) {
            WinPostMsg(hwnd, WM_SYSCOMMAND, MPFROMSHORT(SC_CLOSE),
                       MPFROM2SHORT(CMDSRC_ACCELERATOR, FALSE));
            return 0;
        }
        break;
    case WM_SYSCOMMAND:
    case WM_CLOSE:
        event(0, hwnd, msg, mp1, mp2);
        break;
    default:
        break;
    }
    return gFrameProc(hwnd, msg, mp1, mp2);
}

std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

void command(const std::string &line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::vector<std::string> a;
    for (std::string w; in >> w;)
        a.push_back(w);
    auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
    auto rest = [&](size_t from) {
        std::string out;
        for (size_t i = from; i < a.size(); ++i)
            out += (i > from ? " " : "") + a[i];
        return out;
    };
    if (cmd == "frame") {
        // frame FLAGS [ID]: a frame made as the program makes its main window, and its client.
        FRAMECDATA fcd{};
        fcd.cb = sizeof fcd;
        fcd.flCreateFlags = num(arg(0));
        fcd.idResources = static_cast<USHORT>(arg(1).empty() ? 10 : num(arg(1)));
        HWND frame =
            WinCreateWindow(HWND_DESKTOP, WC_FRAME, nullptr, WS_CLIPCHILDREN | FS_NOBYTEALIGN, 0, 0,
                            0, 0, NULLHANDLE, HWND_TOP, 1, &fcd, nullptr);
        if (frame == NULLHANDLE) {
            say("0 " + hex(WinGetLastError(gHab) & 0xffff));
            return;
        }
        gFrameProc = WinSubclassWindow(frame, frameSubclass);
        HWND client = WinCreateWindow(frame, "ProbeClient", nullptr, WS_VISIBLE, 0, 0, 0, 0, frame,
                                      HWND_TOP, FID_CLIENT, nullptr, nullptr);
        say(std::to_string(frame) + " " + std::to_string(client));
    } else if (cmd == "std") {
        ULONG flags = num(arg(0));
        HWND client = NULLHANDLE;
        HWND frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, "ProbeClient",
                                        rest(1).c_str(), WS_VISIBLE, NULLHANDLE, 10, &client);
        say(std::to_string(frame) + " " + std::to_string(client));
    } else if (cmd == "title") {
        say(WinSetWindowText(num(arg(0)), rest(1).c_str()) ? "1" : "0");
    } else if (cmd == "show") {
        HWND frame = num(arg(0));
        BOOL ok =
            WinSetWindowPos(frame, HWND_TOP, num(arg(1)), num(arg(2)), num(arg(3)), num(arg(4)),
                            SWP_SIZE | SWP_MOVE | SWP_ZORDER | SWP_SHOW | SWP_ACTIVATE);
        WinSetFocus(HWND_DESKTOP, WinWindowFromID(frame, FID_CLIENT));
        say(ok ? "1" : "0");
    } else if (cmd == "icon") {
        say(std::to_string(LONGFROMMR(WinSendMsg(num(arg(0)), WM_QUERYICON, 0, 0))));
    } else if (cmd == "style") {
        say(std::to_string(WinQueryWindowULong(num(arg(0)), QWL_STYLE)));
    } else if (cmd == "sysvalues") {
        say(std::to_string(WinQuerySysValue(HWND_DESKTOP, SV_CXSIZEBORDER)) + " " +
            std::to_string(WinQuerySysValue(HWND_DESKTOP, SV_CYSIZEBORDER)) + " " +
            std::to_string(WinQuerySysValue(HWND_DESKTOP, SV_CYTITLEBAR)) + " " +
            std::to_string(WinQuerySysValue(HWND_DESKTOP, SV_CXMINMAXBUTTON)) + " " +
            std::to_string(WinQuerySysValue(HWND_DESKTOP, SV_CXDLGFRAME)) + " " +
            std::to_string(WinQuerySysValue(HWND_DESKTOP, SV_CYDLGFRAME)));
    } else if (cmd == "msgbox") {
        // msgbox STYLE OWNER CAPTION|TEXT, as the system's reporter shows its boxes.
        std::string both = unescape(rest(2));
        size_t bar = both.find('|');
        std::string caption = both.substr(0, bar);
        std::string text = bar == std::string::npos ? "" : both.substr(bar + 1);
        WinAlarm(HWND_DESKTOP, WA_WARNING);
        ULONG r =
            WinMessageBox(HWND_DESKTOP, num(arg(1)), text.c_str(), caption.c_str(), 1, num(arg(0)));
        say("result " + std::to_string(r) + " " + hex(WinGetLastError(gHab) & 0xffff));
    } else if (cmd == "ticker") {
        say(std::to_string(WinStartTimer(gHab, num(arg(0)), kTicker, num(arg(1)))));
    } else if (cmd == "ticks") {
        say(std::to_string(gTicks));
    } else if (cmd == "nested") {
        say(std::to_string(WinStartTimer(gHab, num(arg(0)), kNested, 100)));
    } else if (cmd == "button") {
        // button PARENT STYLE ID X Y CX CY TEXT: behind its siblings, as a dialog adds its items.
        HWND parent = num(arg(0));
        HWND b = WinCreateWindow(parent, WC_BUTTON, rest(7).c_str(), num(arg(1)) | WS_VISIBLE,
                                 num(arg(3)), num(arg(4)), num(arg(5)), num(arg(6)), parent,
                                 HWND_BOTTOM, num(arg(2)), nullptr, nullptr);
        say(std::to_string(b));
    } else if (cmd == "check") {
        say(std::to_string(SHORT1FROMMR(WinSendMsg(num(arg(0)), BM_QUERYCHECK, 0, 0))));
    } else if (cmd == "enable") {
        say(WinEnableWindow(num(arg(0)), num(arg(1)) != 0) ? "1" : "0");
    } else if (cmd == "focus") {
        say(WinSetFocus(HWND_DESKTOP, num(arg(0))) ? "1" : "0");
    } else if (cmd == "popup") {
        // popup OWNER X Y FLAGS [ITEM]: menu 30 where WinPopupMenu is asked to show it.
        static HWND menu = WinLoadMenu(HWND_OBJECT, NULLHANDLE, 30);
        BOOL ok = WinPopupMenu(HWND_DESKTOP, num(arg(0)), menu, num(arg(1)), num(arg(2)),
                               num(arg(4)), num(arg(3)));
        say(std::to_string(ok ? menu : 0) + " " + hex(WinGetLastError(gHab) & 0xffff));
    } else if (cmd == "menuattr") {
        // menuattr MENU ID MASK: the item's attributes under the mask, searched in submenus too.
        say(std::to_string(
            LONGFROMMR(WinSendMsg(num(arg(0)), MM_QUERYITEMATTR, MPFROM2SHORT(num(arg(1)), TRUE),
                                  MPFROMSHORT(num(arg(2)))))));
    } else if (cmd == "badmenu") {
        // badmenu KIND: a damaged template handed to WinCreateMenu; the menu (0) and the error.
        std::vector<unsigned char> t;
        auto u16 = [&](unsigned v) {
            t.push_back(static_cast<unsigned char>(v & 0xff));
            t.push_back(static_cast<unsigned char>(v >> 8));
        };
        auto header = [&](unsigned count) {
            t.insert(t.end(), {0, 0, 0, 0});
            u16(850);
            u16(10);
            u16(count);
        };
        auto close = [&](size_t at) {
            unsigned len = static_cast<unsigned>(t.size() - at);
            for (int i = 0; i < 4; ++i)
                t[at + i] = static_cast<unsigned char>(len >> (8 * i));
        };
        std::string kind = arg(0);
        if (kind == "count") { // says 5 items, holds 1
            header(5);
            u16(MIS_TEXT), u16(0), u16(1), t.insert(t.end(), {'a', 0});
            close(0);
        } else if (kind == "text") { // a text without its NUL
            header(1);
            u16(MIS_TEXT), u16(0), u16(1), t.insert(t.end(), {'a', 'b'});
            close(0);
        } else if (kind == "submenu") { // a submenu longer than what holds it
            header(1);
            u16(MIS_TEXT | MIS_SUBMENU), u16(0), u16(1), t.insert(t.end(), {'a', 0});
            size_t at = t.size();
            header(0);
            t[at] = 0xff, t[at + 1] = 0x7f;
            close(0);
            t[at] = 0xff, t[at + 1] = 0x7f;
        } else if (kind == "later") { // a good submenu, then an item cut short
            header(2);
            u16(MIS_TEXT | MIS_SUBMENU), u16(0), u16(1), t.insert(t.end(), {'a', 0});
            size_t at = t.size();
            header(1);
            u16(MIS_TEXT), u16(0), u16(2), t.insert(t.end(), {'b', 0});
            close(at);
            u16(MIS_TEXT);
            close(0);
        } else if (kind == "deep") { // cascades nested past any menu a person could use
            std::vector<size_t> starts;
            for (int i = 0; i < 40; ++i) {
                starts.push_back(t.size());
                header(1);
                u16(MIS_TEXT | MIS_SUBMENU), u16(0), u16(i + 1), t.insert(t.end(), {'a', 0});
            }
            starts.push_back(t.size());
            header(0);
            for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
                unsigned len = static_cast<unsigned>(t.size() - *it);
                for (int i = 0; i < 4; ++i)
                    t[*it + i] = static_cast<unsigned char>(len >> (8 * i));
            }
        }
        HWND m = WinCreateMenu(HWND_OBJECT, t.data());
        say(std::to_string(m) + " " + hex(WinGetLastError(gHab) & 0xffff));
    } else if (cmd == "destroy") {
        say(WinDestroyWindow(num(arg(0))) ? "1" : "0");
    } else if (cmd == "fill") {
        gFill = static_cast<LONG>(num(arg(0)));
        say("1");
    } else if (cmd == "invalidate") {
        RECTL r{static_cast<LONG>(num(arg(1))), static_cast<LONG>(num(arg(2))),
                static_cast<LONG>(num(arg(3))), static_cast<LONG>(num(arg(4)))};
        bool whole = r.xLeft == 0 && r.yBottom == 0 && r.xRight == 0 && r.yTop == 0;
        say(WinInvalidateRect(num(arg(0)), whole ? nullptr : &r, FALSE) ? "1" : "0");
    } else if (cmd == "send") {
        say(std::to_string(LONGFROMMR(WinSendMsg(num(arg(0)), num(arg(1)), MPFROMLONG(num(arg(2))),
                                                 MPFROMLONG(num(arg(3)))))));
    } else if (cmd == "post") {
        say(WinPostMsg(num(arg(0)), num(arg(1)), MPFROMLONG(num(arg(2))), MPFROMLONG(num(arg(3))))
                ? "1"
                : "0");
    } else {
        say("unknown");
    }
}

} // namespace

int main() {
    HMQ hmq;
    if (!probe::startPm(&gHab, &hmq))
        return 1;
    WinRegisterClass(gHab, "ProbeClient", clientProc, 0, 0);
    gControl = probe::createCommandWindow(gHab, "ProbeControl", command);
    if (!probe::startReader()) {
        say("no-thread");
        return 1;
    }
    say("ready");
    probe::dispatchUntilQuit(gHab);
    say("quit");
    WinDestroyMsgQueue(hmq);
    WinTerminate(gHab);
    return 0;
}
