// Cross-process message costs: WinSendMsg round trips and WinPostMsg throughput against a raw
// Unix-socket ping-pong between two processes, measured in the same run.
//   pmbench serve             — a PM process whose window answers every send
//   pmbench send HWND N       — N sends to HWND, prints nanoseconds per round trip
//   pmbench post HWND N       — N posts to HWND, then one send; prints posts per second
//   pmbench pingpong N        — a raw socketpair ping-pong with a forked child, ns per round trip
//   pmbench icon FILE N       — N WinLoadFileIcon/WinFreeFileIcon pairs, ns per load
//   pmbench server N          — N requests the server answers at once (WinQueryFocus), ns each
//   pmbench paint R N         — a container of R records on the screen: N repaints after one
//                               record's change, then N of the whole window; ns per repaint, each
#include <os2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr ULONG UM_PING = WM_USER + 1;
constexpr ULONG UM_COUNT = WM_USER + 2;
ULONG gPosts = 0;

MRESULT EXPENTRY benchProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg == UM_PING)
        return mp1;
    if (msg == UM_COUNT) {
        ++gPosts;
        return 0;
    }
    if (msg == WM_USER + 3)
        return reinterpret_cast<MRESULT>(static_cast<uintptr_t>(gPosts));
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

double nowNs() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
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
    if (mode == "server") {
        long n = argc > 2 ? std::atol(argv[2]) : 10000;
        WinQueryFocus(HWND_DESKTOP);
        double t0 = nowNs();
        for (long i = 0; i < n; ++i)
            WinQueryFocus(HWND_DESKTOP);
        double t1 = nowNs();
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
    HWND target = std::strtoul(argv[2], nullptr, 0);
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
    } else if (mode == "post") {
        ULONG before = LONGFROMMR(WinSendMsg(target, WM_USER + 3, 0, 0));
        double t0 = nowNs();
        for (long i = 0; i < n; ++i)
            WinPostMsg(target, UM_COUNT, 0, 0);
        // The send queues behind the posts only in order of arrival; wait until all are taken.
        ULONG seen = 0;
        while ((seen = LONGFROMMR(WinSendMsg(target, WM_USER + 3, 0, 0))) - before <
               static_cast<ULONG>(n))
            DosSleep(1);
        double t1 = nowNs();
        std::printf("%.0f\n", static_cast<double>(n) / ((t1 - t0) / 1e9));
    }
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    return 0;
}
