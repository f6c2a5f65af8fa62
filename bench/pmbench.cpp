// Cross-process message costs: WinSendMsg round trips and WinPostMsg throughput against a raw
// Unix-socket ping-pong between two processes, measured in the same run.
//   pmbench serve             — a PM process whose window answers every send
//   pmbench send HWND N       — N sends to HWND, prints nanoseconds per round trip
//   pmbench post HWND N       — N posts to HWND; prints posts per second until the window has
//                               taken the last (it notes the moment itself)
//   pmbench pingpong N        — a raw socketpair ping-pong with a forked child, ns per round trip
//   pmbench icon FILE N       — N WinLoadFileIcon/WinFreeFileIcon pairs, ns per load
//   pmbench iconhold FILE N [FILE...] — loads FILE N times (or the files in turn) and holds the
//                               pointers until stdin closes
//   pmbench server N          — N requests the server answers at once (WinQueryWindow QW_TOP of
//                               the desktop: the z-order is the server's alone), ns each, then
//                               the CPU time the asking process spent on each (its spin too)
//   pmbench statequery N      — N WinQueryFocus, which read the state page, ns each
//   pmbench menu N            — N pop-up menus shown, chosen and their WM_COMMAND taken, ns each
//   pmbench paint R N         — a container of R records on the screen: N repaints after one
//                               record's change, then N of the whole window; ns per repaint, each
//   pmbench stream N          — a raw one-way socketpair stream to a forked child, messages/s
//   pmbench count HWND        — how many posts the serving window has taken so far
// Group modes, for several processes at once: each warms up, waits until the file named by
// OS2BENCH_GO exists, runs, and prints "START_NS END_NS PER_UNIT" on the monotonic clock, so
// the caller can add up a group's throughput over its common span.
//   pmbench sendgroup HWND N        — N sends; PER_UNIT is ns per round trip
//   pmbench postgroup HWND N TOTAL  — N posts; the span ends when the window has taken TOTAL in
//                                     all (it notes the moment); PER_UNIT is ns per post
//   pmbench servergroup N           — N server requests as `server`; PER_UNIT is ns per request
//   pmbench stategroup N            — N WinQueryFocus read from the state page; ns per query
#include <os2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// A request only the server can answer, and answers at once: the front of the z-order.
void serverRequest() {
    WinQueryWindow(HWND_DESKTOP, QW_TOP);
}

constexpr ULONG UM_PING = WM_USER + 1;
constexpr ULONG UM_COUNT = WM_USER + 2;
constexpr ULONG UM_POSTS = WM_USER + 3;   // how many posts the window has taken so far
constexpr ULONG UM_TARGET = WM_USER + 4;  // mp1: the count whose moment the window notes
constexpr ULONG UM_REACHED = WM_USER + 5; // that moment, in us on the monotonic clock mod 2^32
ULONG gPosts = 0;
ULONG gTarget = 0;
ULONG gReachedUs = 0; // 0 until the target was reached

double nowNs() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

ULONG nowUs32() {
    auto us = static_cast<uint64_t>(nowNs() / 1000);
    return std::max<ULONG>(static_cast<ULONG>(us), 1);
}

MRESULT EXPENTRY benchProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg == UM_PING)
        return mp1;
    if (msg == UM_COUNT) {
        // The receiver itself notes when the last post came, so the figure does not depend on
        // how often the senders ask.
        if (++gPosts == gTarget)
            gReachedUs = nowUs32();
        return 0;
    }
    if (msg == UM_POSTS)
        return reinterpret_cast<MRESULT>(static_cast<uintptr_t>(gPosts));
    if (msg == UM_TARGET) {
        gTarget = LONGFROMMP(mp1);
        gReachedUs = gPosts >= gTarget ? nowUs32() : 0;
        return 0;
    }
    if (msg == UM_REACHED)
        return reinterpret_cast<MRESULT>(static_cast<uintptr_t>(gReachedUs));
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// Waits until the window has taken `total` posts in all; the moment it took the last, in ns on
// this process's monotonic clock.
double waitReached(HWND target) {
    ULONG reached = 0;
    // Each question costs the receiver a send and its sender a wake-up: asked seldom, since the
    // answer is the moment the window noted, not the moment it is asked.
    while ((reached = LONGFROMMR(WinSendMsg(target, UM_REACHED, 0, 0))) == 0)
        DosSleep(5);
    double now = nowNs();
    auto ago = static_cast<ULONG>(static_cast<uint64_t>(now / 1000)) - reached; // mod 2^32
    return now - static_cast<double>(ago) * 1000;
}

// The CPU time this process has spent, user and system.
double cpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The start line of a group: every member has paid its start-up before any begins.
void waitForGo() {
    const char *go = std::getenv("OS2BENCH_GO");
    if (go == nullptr)
        return;
    // Say "warmed up" first, so the caller starts the group only when every member can run.
    std::string ready = std::string(go) + ".ready." + std::to_string(getpid());
    if (FILE *f = std::fopen(ready.c_str(), "w"))
        std::fclose(f);
    while (access(go, F_OK) != 0)
        usleep(200);
}

void printGroup(double t0, double t1, long n) {
    std::printf("%.0f %.0f %.1f\n", t0, t1, (t1 - t0) / static_cast<double>(n));
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    std::string mode = argv[1];
    if (mode == "pingpong") {
        long n = argc > 2 ? std::atol(argv[2]) : 10000;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
            return 1;
        pid_t child = fork();
        if (child == 0) {
            close(sv[0]); // the parent's end: it closing is how this child learns to stop
            char b[64];
            while (read(sv[1], b, sizeof b) > 0)
                if (write(sv[1], b, 32) != 32)
                    break;
            _exit(0);
        }
        close(sv[1]);
        char b[64] = {};
        double t0 = nowNs();
        for (long i = 0; i < n; ++i)
            if (write(sv[0], b, 32) != 32 || read(sv[0], b, sizeof b) <= 0)
                return 1;
        double t1 = nowNs();
        close(sv[0]);
        waitpid(child, nullptr, 0);
        std::printf("%.0f\n", (t1 - t0) / static_cast<double>(n));
        return 0;
    }
    if (mode == "stream") {
        long n = argc > 2 ? std::atol(argv[2]) : 100000;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
            return 1;
        pid_t child = fork();
        if (child == 0) {
            close(sv[0]);
            char b[64];
            long seen = 0;
            while (seen < n && read(sv[1], b, sizeof b) > 0)
                ++seen;
            _exit(write(sv[1], b, 1) == 1 ? 0 : 1); // all taken
        }
        close(sv[1]);
        char b[64] = {};
        double t0 = nowNs();
        for (long i = 0; i < n; ++i)
            if (write(sv[0], b, 16) != 16) // a posted message's four words
                return 1;
        if (read(sv[0], b, 1) != 1)
            return 1;
        double t1 = nowNs();
        close(sv[0]);
        waitpid(child, nullptr, 0);
        std::printf("%.0f\n", static_cast<double>(n) / ((t1 - t0) / 1e9));
        return 0;
    }
    HAB hab = WinInitialize(0);
    HMQ hmq = WinCreateMsgQueue(hab, 0);
    if (hab == NULLHANDLE || hmq == NULLHANDLE)
        return 1;
    if (mode == "serve") {
        WinRegisterClass(hab, "Bench", benchProc, 0, 0);
        HWND hwnd = WinCreateWindow(HWND_OBJECT, "Bench", "", 0, 0, 0, 0, 0, NULLHANDLE, HWND_TOP,
                                    1, nullptr, nullptr);
        std::printf("%lu\n", hwnd);
        std::fflush(stdout);
        QMSG q;
        while (WinGetMsg(hab, &q, NULLHANDLE, 0, 0))
            WinDispatchMsg(hab, &q);
        return 0;
    }
    if (mode == "server" || mode == "statequery") {
        long n = argc > 2 ? std::atol(argv[2]) : 10000;
        auto ask = mode == "server" ? serverRequest : [] { WinQueryFocus(HWND_DESKTOP); };
        ask();
        double c0 = cpuNs();
        double t0 = nowNs();
        for (long i = 0; i < n; ++i)
            ask();
        double t1 = nowNs();
        double c1 = cpuNs();
        if (mode == "server")
            std::printf("%.0f %.0f\n", (t1 - t0) / static_cast<double>(n),
                        (c1 - c0) / static_cast<double>(n));
        else
            std::printf("%.0f\n", (t1 - t0) / static_cast<double>(n));
        return 0;
    }
    if (mode == "paint") {
        long records = argc > 2 ? std::atol(argv[2]) : 10000;
        long n = argc > 3 ? std::atol(argv[3]) : 50;
        HWND cnr = WinCreateWindow(HWND_DESKTOP, WC_CONTAINER, "", WS_VISIBLE | CCS_AUTOPOSITION, 0,
                                   0, 800, 600, NULLHANDLE, HWND_TOP, 1, nullptr, nullptr);
        if (cnr == NULLHANDLE)
            return 1;
        HPOINTER icon = WinQuerySysPointer(HWND_DESKTOP, SPTR_FILE, FALSE);
        static char names[16][16];
        PRECORDCORE first = nullptr;
        for (long i = 0; i < records; ++i) {
            auto *r = static_cast<PRECORDCORE>(
                PVOIDFROMMR(WinSendMsg(cnr, CM_ALLOCRECORD, MPFROMLONG(0), MPFROMLONG(1))));
            if (r == nullptr)
                return 1;
            std::snprintf(names[i % 16], sizeof names[0], "FILE%02ld.ICO", i % 16);
            r->pszIcon = names[i % 16];
            r->hptrIcon = icon;
            RECORDINSERT ri{
                sizeof ri, reinterpret_cast<PRECORDCORE>(CMA_END), nullptr, TRUE, CMA_TOP, 1};
            if (WinSendMsg(cnr, CM_INSERTRECORD, r, &ri) == 0)
                return 1;
            if (first == nullptr)
                first = r;
        }
        WinUpdateWindow(cnr);
        auto timed = [&](auto change) {
            double t0 = nowNs();
            for (long i = 0; i < n; ++i) {
                change();
                WinUpdateWindow(cnr); // returns once the server has drawn the paint
            }
            return (nowNs() - t0) / static_cast<double>(n);
        };
        double one = timed([&] {
            first->flRecordAttr ^= CRA_SELECTED;
            WinSendMsg(cnr, CM_INVALIDATERECORD, &first, MPFROM2SHORT(1, CMA_NOREPOSITION));
        });
        double whole = timed([&] { WinInvalidateRect(cnr, nullptr, FALSE); });
        std::printf("%.0f %.0f\n", one, whole);
        WinDestroyWindow(cnr);
        return 0;
    }
    if (mode == "servergroup" || mode == "stategroup") {
        long n = argc > 2 ? std::atol(argv[2]) : 10000;
        auto ask = mode == "servergroup" ? serverRequest : [] { WinQueryFocus(HWND_DESKTOP); };
        ask();
        waitForGo();
        double t0 = nowNs();
        for (long i = 0; i < n; ++i)
            ask();
        printGroup(t0, nowNs(), n);
        return 0;
    }
    if (mode == "menu") {
        // A pop-up menu of 12 items on a frame, shown with WinPopupMenu and chosen as Enter would
        // choose it; one cycle ends when the owner has dispatched the posted WM_COMMAND.
        long n = argc > 2 ? std::atol(argv[2]) : 1000;
        WinRegisterClass(hab, "BenchMenuOwner", benchProc, 0, 0);
        ULONG flags = FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER;
        HWND client = NULLHANDLE;
        HWND frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, "BenchMenuOwner", "Bench",
                                        0, NULLHANDLE, 0, &client);
        HWND menu = WinCreateWindow(HWND_DESKTOP, WC_MENU, "", 0, 0, 0, 0, 0, client, HWND_TOP, 0,
                                    nullptr, nullptr);
        if (frame == NULLHANDLE || menu == NULLHANDLE)
            return 1;
        for (USHORT i = 0; i < 12; ++i) {
            MENUITEM mi{MIT_END, MIS_TEXT, 0, static_cast<USHORT>(100 + i), NULLHANDLE, 0};
            std::string text = "Item ~" + std::to_string(i) + "\tCtrl+" + std::to_string(i);
            WinSendMsg(menu, MM_INSERTITEM, &mi, const_cast<char *>(text.c_str()));
        }
        auto cycle = [&] {
            if (!WinPopupMenu(HWND_DESKTOP, client, menu, 100, 100, 105, PU_SELECTITEM))
                return false;
            WinSendMsg(menu, MM_SELECTITEM, MPFROM2SHORT(105, FALSE), MPFROM2SHORT(0, TRUE));
            QMSG q;
            while (WinGetMsg(hab, &q, NULLHANDLE, 0, 0)) {
                WinDispatchMsg(hab, &q);
                if (q.msg == WM_COMMAND)
                    return true;
            }
            return false;
        };
        for (int i = 0; i < 20; ++i)
            if (!cycle())
                return 1;
        double t0 = nowNs();
        for (long i = 0; i < n; ++i)
            if (!cycle())
                return 1;
        double t1 = nowNs();
        std::printf("%.0f\n", (t1 - t0) / static_cast<double>(n));
        return 0;
    }
    if (mode == "iconhold" && argc > 3) {
        // Loads FILE N times (or, given more files after N, each in turn) and keeps every pointer
        // until standard input closes, so the caller can read what the server keeps per icon.
        long n = std::atol(argv[3]);
        std::vector<const char *> files{argv[2]};
        for (int a = 4; a < argc; ++a)
            files.push_back(argv[a]);
        std::vector<HPOINTER> held;
        for (long i = 0; i < n; ++i) {
            HPOINTER p = WinLoadFileIcon(files[static_cast<size_t>(i) % files.size()], FALSE);
            if (p == NULLHANDLE)
                return 1;
            held.push_back(p);
        }
        std::printf("held %ld\n", n);
        std::fflush(stdout);
        char b[16];
        while (read(0, b, sizeof b) > 0) {
        }
        for (HPOINTER p : held)
            WinFreeFileIcon(p);
        return 0;
    }
    if (mode == "icon" && argc > 2) {
        long n = argc > 3 ? std::atol(argv[3]) : 1000;
        double t0 = nowNs();
        for (long i = 0; i < n; ++i) {
            HPOINTER p = WinLoadFileIcon(argv[2], FALSE);
            if (p == NULLHANDLE)
                return 1;
            WinFreeFileIcon(p);
        }
        double t1 = nowNs();
        std::printf("%.0f\n", (t1 - t0) / static_cast<double>(n));
        return 0;
    }
    if (argc < 3)
        return 2;
    HWND target = std::strtoul(argv[2], nullptr, 0);
    if (mode == "count") {
        std::printf("%lu\n", LONGFROMMR(WinSendMsg(target, UM_POSTS, 0, 0)));
        return 0;
    }
    long n = argc > 3 ? std::atol(argv[3]) : 10000;
    if (mode == "send") {
        WinSendMsg(target, UM_PING, MPFROMLONG(1), 0); // the connection is warm from here
        double t0 = nowNs();
        for (long i = 0; i < n; ++i)
            if (LONGFROMMR(WinSendMsg(target, UM_PING, MPFROMLONG(i + 1), 0)) !=
                static_cast<ULONG>(i + 1))
                return 1;
        double t1 = nowNs();
        std::printf("%.0f\n", (t1 - t0) / static_cast<double>(n));
    } else if (mode == "sendgroup") {
        WinSendMsg(target, UM_PING, MPFROMLONG(1), 0);
        waitForGo();
        double t0 = nowNs();
        for (long i = 0; i < n; ++i)
            if (LONGFROMMR(WinSendMsg(target, UM_PING, MPFROMLONG(i + 1), 0)) !=
                static_cast<ULONG>(i + 1))
                return 1;
        printGroup(t0, nowNs(), n);
    } else if (mode == "postgroup" && argc > 4) {
        ULONG total = std::strtoul(argv[4], nullptr, 0);
        WinSendMsg(target, UM_PING, MPFROMLONG(1), 0);
        WinSendMsg(target, UM_TARGET, MPFROMLONG(total), 0);
        waitForGo();
        double t0 = nowNs();
        // A full queue refuses a post, as OS/2's does: the sender yields and posts again, as a
        // program that must not lose the message would.
        for (long i = 0; i < n; ++i)
            while (!WinPostMsg(target, UM_COUNT, 0, 0))
                DosSleep(0);
        double t1 = nowNs();
        // The group's span ends when the receiver has taken every post, not when this sender
        // has handed its share over.
        printGroup(t0, std::max(t1, waitReached(target)), n);
    } else if (mode == "post") {
        ULONG before = LONGFROMMR(WinSendMsg(target, UM_POSTS, 0, 0));
        WinSendMsg(target, UM_TARGET, MPFROMLONG(before + static_cast<ULONG>(n)), 0);
        double t0 = nowNs();
        for (long i = 0; i < n; ++i)
            while (!WinPostMsg(target, UM_COUNT, 0, 0))
                DosSleep(0);
        double t1 = waitReached(target);
        std::printf("%.0f\n", static_cast<double>(n) / ((t1 - t0) / 1e9));
    }
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    return 0;
}
