// A PM program the end-to-end tests drive: a reader thread turns each input line into a message
// for the main thread, which runs an ordinary message loop and answers each command with a line.
#include "probe_commands.h"

#include <os2.h>
#include <process.h>

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/mman.h>
#include <unistd.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr ULONG UM_ECHO = WM_USER + 10;   // answers mp1 + 1
constexpr ULONG UM_CHAIN = WM_USER + 11;  // mp1 hops left: forwards to the window's next
constexpr ULONG UM_SLOW = WM_USER + 13;   // sleeps mp1 ms, then answers 7
constexpr ULONG UM_SEQ = WM_USER + 14;    // records mp1
constexpr ULONG UM_MODAL = WM_USER + 15;  // a loop until mp1 more UM_SEQ came (see below)
constexpr ULONG UM_RELAY = WM_USER + 16;  // a thread without a queue sends UM_ECHO mp2 to mp1
constexpr ULONG UM_PEEK = WM_USER + 17;   // records the word at mp1
constexpr ULONG UM_LOOKUP = WM_USER + 18; // records DosGetNamedSharedMem's rc for gLookupName

HAB gHab;
HWND gControl;
std::map<HWND, HWND> gNext;
std::vector<unsigned long> gSeen;
std::map<HWND, std::vector<std::string>> gLog;
std::map<HWND, long> gPaintColor;
bool gBoxOnDrop = false; // the target answers a drop with a message box, as a program may
ULONG gStallMs = 0;      // how long a press of button 1 keeps the thread from its queue
std::string gLookupName; // the shared object UM_LOOKUP opens
bool gIgnoreQuit = false;

using probe::say;

unsigned long num(const std::string &s) {
    return std::strtoul(s.c_str(), nullptr, 0);
}
MPARAM mp(unsigned long v) {
    return reinterpret_cast<MPARAM>(static_cast<uintptr_t>(v));
}
unsigned long val(MRESULT r) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(r));
}

// GCC 12 at -O3 reports a bogus -Wrestrict overlap inside std::string's concatenation with a short
// literal here (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// A drop target that takes items offering DRM_OBJECT/DRF_OBJECT and logs what it saw.
MRESULT EXPENTRY targetProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    PDRAGINFO info = static_cast<PDRAGINFO>(PVOIDFROMMP(mp1));
    switch (msg) {
    case DM_DRAGOVER: {
        MRESULT answer = MRFROM2SHORT(DOR_NEVERDROP, 0);
        if (DrgAccessDraginfo(info)) {
            if (DrgVerifyRMF(DrgQueryDragitemPtr(info, 0), "DRM_OBJECT", "DRF_OBJECT"))
                answer = MRFROM2SHORT(DOR_DROP, DO_COPY);
            DrgFreeDraginfo(info);
        }
        gLog[hwnd].push_back("over");
        return answer;
    }
    case DM_DRAGLEAVE:
        gLog[hwnd].push_back("leave");
        return 0;
    case DM_DROP: {
        std::string line = "drop";
        if (DrgAccessDraginfo(info)) {
            line += " " + std::to_string(DrgQueryDragitemCount(info));
            for (ULONG i = 0; i < DrgQueryDragitemCount(info); ++i) {
                char name[64] = "";
                DrgQueryStrName(DrgQueryDragitemPtr(info, i)->hstrSourceName, sizeof name, name);
                line += std::string(" ") + name;
            }
            char xy[32];
            std::snprintf(xy, sizeof xy, " @%d,%d", info->xDrop, info->yDrop);
            line += xy;
            DrgDeleteDraginfoStrHandles(info);
            DrgFreeDraginfo(info);
        }
        gLog[hwnd].push_back(line);
        if (gBoxOnDrop)
            WinMessageBox(HWND_DESKTOP, hwnd, "dropped", "Target", 0, MB_OK);
        return 0;
    }
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

struct Relay {
    HWND to;
    ULONG value;
    volatile ULONG result;
    volatile bool done;
};

// A thread that loads icons and ends, its handles left for the main thread.
struct IconLoads {
    std::string file;
    ULONG count;
    std::vector<HPOINTER> handles;
    volatile bool done;
};

void iconThread(void *arg) {
    IconLoads *loads = static_cast<IconLoads *>(arg);
    for (ULONG i = 0; i < loads->count; ++i)
        loads->handles.push_back(WinLoadFileIcon(loads->file.c_str(), FALSE));
    loads->done = true;
}

// A thread with a queue and an object window of its own, which counts the UM_SEQ it takes and
// ends at WM_QUIT with its window and queue.
struct QueueThread {
    volatile HWND hwnd;
    volatile ULONG seen;
    volatile bool ready;
    volatile bool done;
};
QueueThread gQueueThread;

MRESULT EXPENTRY queueThreadProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg == UM_SEQ) {
        gQueueThread.seen = gQueueThread.seen + 1;
        return 0;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

void queueThread(void *) {
    HAB hab = WinInitialize(0);
    HMQ hmq = WinCreateMsgQueue(hab, 0);
    gQueueThread.hwnd = WinCreateWindow(HWND_OBJECT, "ProbeQueueThread", "", 0, 0, 0, 0, 0,
                                        NULLHANDLE, HWND_TOP, 0, nullptr, nullptr);
    gQueueThread.ready = true;
    QMSG q;
    while (WinGetMsg(hab, &q, NULLHANDLE, 0, 0))
        WinDispatchMsg(hab, &q);
    WinDestroyWindow(gQueueThread.hwnd);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    gQueueThread.done = true;
}

void relayThread(void *arg) {
    Relay *r = static_cast<Relay *>(arg);
    r->result = val(WinSendMsg(r->to, UM_ECHO, mp(r->value), 0));
    r->done = true;
}

MRESULT EXPENTRY probeProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case UM_MODAL: {
        // Says "modal" once the loop has looked at the queue; with mp2, says it first and then
        // sleeps mp2 ms before the loop starts.
        size_t start = gSeen.size();
        QMSG q;
        if (val(mp2) != 0) {
            say("modal");
            DosSleep(val(mp2));
        } else {
            WinPeekMsg(gHab, &q, NULLHANDLE, 0, 0, PM_NOREMOVE);
            say("modal");
        }
        while (gSeen.size() - start < val(mp1) && WinGetMsg(gHab, &q, NULLHANDLE, 0, 0))
            WinDispatchMsg(gHab, &q);
        return mp(gSeen.size() - start);
    }
    case UM_RELAY: {
        Relay r{val(mp1), val(mp2), 0, false};
        if (_beginthread(relayThread, nullptr, 65536, &r) < 0)
            return 0;
        while (!r.done)
            DosSleep(5);
        return mp(r.result);
    }
    case UM_ECHO:
        return mp(val(mp1) + 1);
    case UM_CHAIN:
        if (val(mp1) == 0)
            return mp(1000);
        return mp(val(WinSendMsg(gNext[hwnd], UM_CHAIN, mp(val(mp1) - 1), 0)) + 1);
    case UM_SLOW:
        DosSleep(static_cast<ULONG>(val(mp1)));
        return mp(7);
    case UM_SEQ:
        gSeen.push_back(val(mp1));
        return 0;
    case UM_PEEK:
        // As a program reads what it was given: straight, trusting the message.
        gSeen.push_back(*static_cast<const ULONG *>(PVOIDFROMMP(mp1)));
        return 0;
    case UM_LOOKUP: {
        // As a program opens a name it was told of: what it finds, given back at once.
        PVOID p = nullptr;
        APIRET rc = DosGetNamedSharedMem(&p, gLookupName.c_str(), PAG_READ | PAG_WRITE);
        if (rc == NO_ERROR)
            DosFreeMem(p);
        gSeen.push_back(rc);
        return 0;
    }
    case WM_PAINT:
        if (gPaintColor.count(hwnd)) {
            RECTL rcl;
            HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &rcl);
            GpiCreateLogColorTable(hps, 0, LCOLF_RGB, 0, 0, nullptr);
            WinFillRect(hps, &rcl, gPaintColor[hwnd]);
            RECTL top{0, rcl.yTop - 20, rcl.xRight, rcl.yTop};
            WinDrawText(hps, -1, const_cast<PCH>("Probe text"), &top, 0x000000, 0xFFFFFF,
                        DT_CENTER | DT_VCENTER | DT_ERASERECT);
            WinEndPaint(hps);
            return 0;
        }
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    case WM_BUTTON1DOWN:
    case WM_BUTTON2DOWN:
    case WM_TIMER:
    case WM_DESTROY:
    case WM_COMMAND:
    case WM_SYSCOMMAND:
    case WM_CHAR:
    case WM_CLOSE: {
        char line[96];
        std::snprintf(line, sizeof line, "%lu %lu %lu", msg, val(mp1), val(mp2));
        gLog[hwnd].push_back(line);
        if (msg == WM_BUTTON1DOWN && gStallMs != 0)
            DosSleep(gStallMs);
        if (msg == WM_CLOSE)
            return WinDefWindowProc(hwnd, msg, mp1, mp2);
        return 0;
    }
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

// GCC 12 at -O3 reports a bogus -Wrestrict overlap inside std::string's concatenation with a short
// literal here (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
void command(const std::string &lineText) {
    std::istringstream in(lineText);
    std::string cmd;
    std::vector<std::string> a;
    in >> cmd;
    for (std::string w; in >> w;)
        a.push_back(w);
    auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
    if (cmd == "window") {
        // window desktop|object [X Y]: 100 by 100, at the lower-left corner unless placed.
        HWND h = WinCreateWindow(arg(0) == "desktop" ? HWND_DESKTOP : HWND_OBJECT, "Probe", "probe",
                                 arg(0) == "desktop" ? WS_VISIBLE : 0, num(arg(1)), num(arg(2)),
                                 100, 100, NULLHANDLE, HWND_TOP, 1, nullptr, nullptr);
        say(std::to_string(h));
    } else if (cmd == "child") {
        // child PARENT ID [bottom]: a 10 by 10 child of any process's window, on top of its
        // siblings unless asked for beneath them.
        HWND h = WinCreateWindow(num(arg(0)), "Probe", "", WS_VISIBLE, 0, 0, 10, 10, NULLHANDLE,
                                 arg(2) == "bottom" ? HWND_BOTTOM : HWND_TOP, num(arg(1)), nullptr,
                                 nullptr);
        say(std::to_string(h));
    } else if (cmd == "fromid") {
        say(std::to_string(WinWindowFromID(num(arg(0)), num(arg(1)))));
    } else if (cmd == "stall") {
        gStallMs = num(arg(0));
        say("0");
    } else if (cmd == "next") {
        gNext[num(arg(0))] = num(arg(1));
        say("0");
    } else if (cmd == "send") {
        MRESULT r = WinSendMsg(num(arg(0)), num(arg(1)), mp(num(arg(2))), mp(num(arg(3))));
        say(std::to_string(val(r)) + " " + std::to_string(WinGetLastError(gHab) & 0xffff));
    } else if (cmd == "post") {
        unsigned long count = arg(4).empty() ? 1 : num(arg(4));
        BOOL ok = TRUE;
        for (unsigned long i = 0; i < count; ++i)
            ok = ok && WinPostMsg(num(arg(0)), num(arg(1)), mp(num(arg(2)) + i), mp(num(arg(3))));
        say(ok ? "1" : "0");
    } else if (cmd == "givepost") {
        // givepost HWND PID VALUE: VALUE in a new object given to PID, whose address is posted
        // to HWND as UM_PEEK.
        PVOID block = nullptr;
        BOOL ok = DosAllocSharedMem(&block, nullptr, 4096,
                                    PAG_COMMIT | PAG_READ | PAG_WRITE | OBJ_GIVEABLE) == NO_ERROR;
        if (ok) {
            *static_cast<ULONG *>(block) = num(arg(2));
            ok = DosGiveSharedMem(block, num(arg(1)), PAG_READ | PAG_WRITE) == NO_ERROR &&
                 WinPostMsg(num(arg(0)), UM_PEEK, block, 0);
        }
        say(ok ? "1" : "0");
    } else if (cmd == "shm-alloc" || cmd == "shm-get") {
        // shm-alloc NAME SIZE | shm-get NAME: read and write access; "RC ADDRESS".
        PVOID p = nullptr;
        APIRET rc = cmd == "shm-alloc"
                        ? DosAllocSharedMem(&p, arg(0).c_str(), num(arg(1)),
                                            PAG_COMMIT | PAG_READ | PAG_WRITE)
                        : DosGetNamedSharedMem(&p, arg(0).c_str(), PAG_READ | PAG_WRITE);
        say(std::to_string(rc) + " " + std::to_string(reinterpret_cast<uintptr_t>(p)));
    } else if (cmd == "lookupname") {
        gLookupName = arg(0);
        say("0");
    } else if (cmd == "freepost") {
        // freepost ADDRESS HWND: DosFreeMem, then, once it returned, UM_LOOKUP posted to HWND.
        APIRET rc = DosFreeMem(mp(num(arg(0))));
        BOOL posted = WinPostMsg(num(arg(1)), UM_LOOKUP, 0, 0);
        say(std::to_string(rc) + " " + (posted ? "1" : "0"));
    } else if (cmd == "hold") {
        // Keeps the thread from its queue until the file exists: what others send and post
        // meanwhile waits for it.
        say("held");
        while (::access(arg(0).c_str(), F_OK) != 0)
            DosSleep(1);
    } else if (cmd == "seen") {
        std::string out;
        for (unsigned long v : gSeen)
            out += (out.empty() ? "" : " ") + std::to_string(v);
        say(out.empty() ? "-" : out);
    } else if (cmd == "log") {
        std::string out;
        for (const auto &e : gLog[num(arg(0))])
            out += (out.empty() ? "" : ";") + e;
        say(out.empty() ? "-" : out);
    } else if (cmd == "destroy") {
        say(WinDestroyWindow(num(arg(0))) ? "1" : "0");
    } else if (cmd == "timer") {
        say(std::to_string(WinStartTimer(gHab, num(arg(0)), num(arg(1)), num(arg(2)))));
    } else if (cmd == "stoptimer") {
        say(WinStopTimer(gHab, num(arg(0)), num(arg(1))) ? "1" : "0");
    } else if (cmd == "accel") {
        // A table with F3 → 20 on the window.
        ACCELTABLE table{1, 437, {{AF_VIRTUALKEY, VK_F3, 20}}};
        HACCEL h = WinCreateAccelTable(gHab, &table);
        say(WinSetAccelTable(gHab, h, num(arg(0))) ? "1" : "0");
    } else if (cmd == "focus") {
        say(WinSetFocus(HWND_DESKTOP, num(arg(0))) ? "1" : "0");
    } else if (cmd == "fileicon") {
        // Asked about at once, as a program may: "HPTR XHOT YHOT ANSWERED".
        HPOINTER h = WinLoadFileIcon(arg(0).c_str(), FALSE);
        POINTERINFO info{};
        BOOL answered = WinQueryPointerInfo(h, &info);
        say(std::to_string(h) + " " + std::to_string(info.xHotspot) + " " +
            std::to_string(info.yHotspot) + " " + (answered ? "1" : "0"));
    } else if (cmd == "qthread") {
        // A queue thread started: "HWND TID" of its window and itself.
        gQueueThread.hwnd = NULLHANDLE;
        gQueueThread.seen = 0;
        gQueueThread.ready = false;
        gQueueThread.done = false;
        int tid = _beginthread(queueThread, nullptr, 65536, nullptr);
        if (tid < 0) {
            say("nothread");
            return;
        }
        while (!gQueueThread.ready)
            DosSleep(1);
        say(std::to_string(gQueueThread.hwnd) + " " + std::to_string(tid));
    } else if (cmd == "endqthread") {
        // The queue thread ended (its thread id is free a moment later): the UM_SEQ its window
        // took.
        WinPostMsg(gQueueThread.hwnd, WM_QUIT, 0, 0);
        while (!gQueueThread.done)
            DosSleep(1);
        say(std::to_string(gQueueThread.seen));
    } else if (cmd == "iconthread") {
        // FILE COUNT MS: a thread loads the icon COUNT times and ends; its handles are said, and
        // then this thread sleeps MS ms without a word to the server.
        IconLoads loads{arg(0), num(arg(1)), {}, false};
        if (_beginthread(iconThread, nullptr, 65536, &loads) < 0) {
            say("nothread");
            return;
        }
        while (!loads.done)
            DosSleep(5);
        std::string line;
        for (HPOINTER h : loads.handles)
            line += (line.empty() ? "" : " ") + std::to_string(h);
        say(line);
        DosSleep(num(arg(2)));
    } else if (cmd == "syspointer") {
        say(std::to_string(
            WinQuerySysPointer(HWND_DESKTOP, static_cast<LONG>(num(arg(0))), FALSE)));
    } else if (cmd == "freeicon") {
        say(WinFreeFileIcon(num(arg(0))) ? "1" : "0");
    } else if (cmd == "droptarget") {
        HWND h = WinCreateWindow(HWND_DESKTOP, "ProbeTarget", "target", WS_VISIBLE,
                                 static_cast<LONG>(num(arg(0))), static_cast<LONG>(num(arg(1))),
                                 static_cast<LONG>(num(arg(2))), static_cast<LONG>(num(arg(3))),
                                 NULLHANDLE, HWND_TOP, 2, nullptr, nullptr);
        say(std::to_string(h));
    } else if (cmd == "boxondrop") {
        gBoxOnDrop = true;
        say("1");
    } else if (cmd == "startdrag") {
        // Items named item0, item1, ... offering the given rendering.
        ULONG count = num(arg(0));
        PDRAGINFO info = DrgAllocDraginfo(count);
        if (info == nullptr) {
            say("alloc-failed");
            return;
        }
        for (ULONG i = 0; i < count; ++i) {
            DRAGITEM item{};
            item.hwndItem = gControl;
            item.ulItemID = i;
            item.hstrType = DrgAddStrHandle(DRT_UNKNOWN);
            item.hstrRMF = DrgAddStrHandle(arg(1).c_str());
            item.hstrSourceName = DrgAddStrHandle(("item" + std::to_string(i)).c_str());
            item.fsSupportedOps = DO_COPYABLE;
            DrgSetDragitem(info, &item, sizeof item, i);
        }
        say("dragging");
        HWND target = DrgDrag(gControl, info, nullptr, 0, VK_ENDDRAG, nullptr);
        if (target == NULLHANDLE) {
            DrgDeleteDraginfoStrHandles(info);
            DrgFreeDraginfo(info);
        }
        say("dropped " + std::to_string(target));
    } else if (cmd == "paintcolor") {
        gPaintColor[num(arg(0))] = static_cast<long>(num(arg(1)));
        say(WinInvalidateRect(num(arg(0)), nullptr, FALSE) ? "1" : "0");
    } else if (cmd == "lasterror") {
        say(std::to_string(WinGetLastError(gHab) & 0xffff));
    } else if (cmd == "settext") {
        say(WinSetWindowText(num(arg(0)), arg(1).c_str()) ? "1" : "0");
    } else if (cmd == "text") {
        char text[64] = {};
        WinQueryWindowText(num(arg(0)), sizeof text, text);
        say(text[0] != 0 ? text : "-");
    } else if (cmd == "state") {
        // state W: what the queries say of the system and of W, in one line.
        HWND w = num(arg(0));
        POINTL ptl{};
        WinQueryPointerPos(HWND_DESKTOP, &ptl);
        SWP swp{};
        RECTL rcl{};
        PID pid = 0;
        TID tid = 0;
        BOOL isWindow = WinIsWindow(gHab, w);
        BOOL pos = WinQueryWindowPos(w, &swp);
        BOOL rect = WinQueryWindowRect(w, &rcl);
        BOOL process = WinQueryWindowProcess(w, &pid, &tid);
        std::ostringstream line;
        line << WinQueryFocus(HWND_DESKTOP) << ' ' << WinQueryActiveWindow(HWND_DESKTOP) << ' '
             << WinQueryCapture(HWND_DESKTOP) << ' ' << ptl.x << ',' << ptl.y << " | " << isWindow
             << ' ' << pos << ':' << swp.x << ',' << swp.y << ',' << swp.cx << ',' << swp.cy << ','
             << swp.fl << ' ' << rect << ':' << rcl.xRight << ',' << rcl.yTop << ' '
             << WinIsWindowVisible(w) << ' ' << WinIsWindowEnabled(w) << ' ' << process << ':'
             << pid << ',' << tid << ' ' << WinQueryWindow(w, QW_PARENT) << ' '
             << WinQueryWindow(w, QW_OWNER) << ' ' << WinQueryWindowUShort(w, QWS_ID);
        say(line.str());
    } else if (cmd == "capture") {
        say(WinSetCapture(HWND_DESKTOP, num(arg(0))) ? "1" : "0");
    } else if (cmd == "activate") {
        say(WinSetActiveWindow(HWND_DESKTOP, num(arg(0))) ? "1" : "0");
    } else if (cmd == "size") {
        say(WinSetWindowPos(num(arg(0)), NULLHANDLE, 0, 0, static_cast<LONG>(num(arg(1))),
                            static_cast<LONG>(num(arg(2))), SWP_SIZE)
                ? "1"
                : "0");
    } else if (cmd == "pagewrite") {
        // Tries to make the state page this process reads writable: through its own mapping,
        // and through the file behind it opened again for writing. Each refusal is an errno.
        std::ifstream maps("/proc/self/maps");
        std::string row, range;
        while (std::getline(maps, row))
            if (row.find("os2-state") != std::string::npos)
                range = row.substr(0, row.find(' '));
        if (range.empty()) {
            say("unmapped");
            return;
        }
        unsigned long lo = std::strtoul(range.c_str(), nullptr, 16);
        unsigned long hi = std::strtoul(range.c_str() + range.find('-') + 1, nullptr, 16);
        void *at = reinterpret_cast<void *>(lo);
        int protect = ::mprotect(at, hi - lo, PROT_READ | PROT_WRITE) == 0 ? 0 : errno;
        int reopen = 0, mapWrite = 0;
        int fd = ::open(("/proc/self/map_files/" + range).c_str(), O_RDWR);
        if (fd < 0) {
            reopen = errno;
        } else {
            void *w = ::mmap(nullptr, hi - lo, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            mapWrite = w == MAP_FAILED ? errno : 0;
            if (w != MAP_FAILED)
                ::munmap(w, hi - lo);
            ::close(fd);
        }
        say("protect " + std::to_string(protect) + " reopen " + std::to_string(reopen) +
            " mapwrite " + std::to_string(mapWrite));
    } else if (cmd == "enable") {
        say(WinEnableWindow(num(arg(0)), num(arg(1)) != 0) ? "1" : "0");
    } else if (cmd == "show") {
        say(WinShowWindow(num(arg(0)), num(arg(1)) != 0) ? "1" : "0");
    } else if (cmd == "move") {
        say(WinSetWindowPos(num(arg(0)), NULLHANDLE, static_cast<LONG>(num(arg(1))),
                            static_cast<LONG>(num(arg(2))), 0, 0, SWP_MOVE)
                ? "1"
                : "0");
    } else if (cmd == "getps") {
        // Fills the window through a space of its own: "1" when the server took the drawing.
        HPS hps = WinGetPS(num(arg(0)));
        if (hps == NULLHANDLE) {
            say("0");
            return;
        }
        RECTL all{0, 0, 100, 100};
        WinFillRect(hps, &all, CLR_RED);
        say(WinReleasePS(hps) ? "1" : "0");
    } else if (cmd == "bigwindow") {
        say(std::to_string(WinCreateWindow(
            HWND_DESKTOP, "Probe", "big", WS_VISIBLE, 0, 0, static_cast<LONG>(num(arg(0))),
            static_cast<LONG>(num(arg(1))), NULLHANDLE, HWND_TOP, 3, nullptr, nullptr)));
    } else if (cmd == "windows" || cmd == "strings" || cmd == "timers") {
        // Makes up to N of a kind and says how many it made and the error that stopped it.
        unsigned long wanted = num(arg(0)), made = 0;
        for (; made < wanted; ++made) {
            bool ok = false;
            if (cmd == "windows")
                ok = WinCreateWindow(HWND_OBJECT, "Probe", "many", 0, 0, 0, 1, 1, NULLHANDLE,
                                     HWND_TOP, 4, nullptr, nullptr) != NULLHANDLE;
            else if (cmd == "strings")
                ok = DrgAddStrHandle(("s" + std::to_string(made)).c_str()) != NULLHANDLE;
            else
                ok = WinStartTimer(gHab, NULLHANDLE, 0, 60000) != 0;
            if (!ok)
                break;
        }
        say(std::to_string(made) + " " +
            std::to_string(made == wanted ? 0 : WinGetLastError(gHab) & 0xffff));
    } else if (cmd == "asktop") {
        // Asks the server for the desktop's front window until it has no answer (it is gone);
        // says how many it had.
        say("asking");
        unsigned long answered = 0;
        while (WinQueryWindow(HWND_DESKTOP, QW_TOP) != NULLHANDLE)
            ++answered;
        say("unanswered after " + std::to_string(answered));
    } else if (cmd == "quit") {
        WinPostMsg(NULLHANDLE, WM_QUIT, 0, 0);
        say("1");
    } else if (cmd == "ignorequit") { // a program that will not end when the session does
        gIgnoreQuit = true;
        say("1");
    } else {
        say("unknown");
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace

int main() {
    HMQ hmq;
    if (!probe::startPm(&gHab, &hmq))
        return 1;
    WinRegisterClass(gHab, "Probe", probeProc, 0, 4);
    WinRegisterClass(gHab, "ProbeTarget", targetProc, 0, 0);
    WinRegisterClass(gHab, "ProbeQueueThread", queueThreadProc, 0, 0);
    gControl = probe::createCommandWindow(gHab, "ProbeControl", command);
    say("ready");
    probe::startReader();
    probe::dispatchUntilQuit(gHab);
    while (gIgnoreQuit) {
        say("quit ignored");
        probe::dispatchUntilQuit(gHab);
    }
    say("quit");
    WinDestroyMsgQueue(hmq);
    WinTerminate(gHab);
    return 0;
}
