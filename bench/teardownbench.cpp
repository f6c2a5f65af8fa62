// How long the server takes to end a process that holds many windows: a wire client creates N
// windows (a flat list under the desktop, or a chain each the child of the last) and closes its
// connections; the time is from the close to the answer of a ping sent right after it, which the
// server reads only after the end of the process. Prints the median of RUNS runs per N and the
// ratio of each N to the one before it (2 for time linear in N, 4 for quadratic).
// Usage: teardownbench [SERVER] [RUNS]
#include "frame.h"
#include "session_path.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int connectTo(const std::string &session) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, os2wire::socketPath(session).c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<uint8_t> buffer(os2wire::kMaxFrame);

bool ask(int fd, uint16_t op, const void *payload, size_t size, os2wire::Reply *reply) {
    static uint32_t seq = 1;
    if (!os2wire::sendFrame(fd, op, ++seq, payload, size))
        return false;
    for (;;) {
        os2wire::Header h{};
        int fds[os2wire::kMaxFds];
        int nfds = 0;
        if (os2wire::recvFrame(fd, buffer.data(), buffer.size(), &h, fds, &nfds) !=
            os2wire::RecvResult::Frame)
            return false;
        for (int i = 0; i < nfds; ++i)
            ::close(fds[i]);
        if (h.op == os2wire::kOpReply && h.size >= sizeof *reply) {
            std::memcpy(reply, buffer.data() + sizeof h, sizeof *reply);
            return true;
        }
    }
}

int hello(const std::string &session, uint32_t role, uint32_t tid) {
    int fd = connectTo(session);
    os2wire::Hello hello{};
    hello.version = os2wire::kVersion;
    hello.role = role;
    hello.tid = tid;
    std::strcpy(hello.exe, "teardownbench");
    os2wire::Reply r{};
    if (fd < 0 || !ask(fd, os2wire::kOpHello, &hello, sizeof hello, &r) || r.rc != 0)
        return -1;
    return fd;
}

// One process with `count` windows ends; the seconds the server took, or -1.
double oneRun(const std::string &session, int count, bool chain) {
    int process = hello(session, os2wire::kRoleProcess, 0);
    int thread = hello(session, os2wire::kRoleThread, 1);
    int other = hello(session, os2wire::kRoleControl, 0);
    os2wire::Reply r{};
    if (process < 0 || thread < 0 || other < 0 ||
        !ask(thread, os2wire::kOpMsgQueueCreate, nullptr, 0, &r))
        return -1;
    uint32_t parent = 1; // HWND_DESKTOP
    for (int i = 0; i < count; ++i) {
        os2wire::WinCreate c{};
        c.parent = parent;
        c.behind = 4; // HWND_BOTTOM: appending keeps creating cheap
        c.cx = c.cy = 4;
        std::strcpy(c.className, "bench");
        uint8_t payload[sizeof c + 1] = {};
        std::memcpy(payload, &c, sizeof c);
        if (!ask(thread, os2wire::kOpWinCreate, payload, sizeof payload, &r) || r.rc != 0)
            return -1;
        if (chain)
            parent = r.value[0];
    }
    auto start = std::chrono::steady_clock::now();
    ::close(thread);
    ::close(process);
    bool answered = ask(other, os2wire::kOpPing, nullptr, 0, &r);
    auto end = std::chrono::steady_clock::now();
    ::close(other);
    return answered ? std::chrono::duration<double>(end - start).count() : -1;
}

} // namespace

int main(int argc, char **argv) {
    std::string server = argc > 1 ? argv[1] : std::string(OS2_HOST_BIN) + "/os2server";
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    char dir[] = "/tmp/os2teardown-XXXXXX";
    if (::mkdtemp(dir) == nullptr)
        return 1;
    std::string session = dir;
    int ready[2];
    if (::pipe(ready) != 0)
        return 1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        std::string fd = std::to_string(ready[1]);
        execl(server.c_str(), "os2server", "--session", session.c_str(), "--ready-fd", fd.c_str(),
              nullptr);
        _exit(127);
    }
    ::close(ready[1]);
    char status = 1;
    if (::read(ready[0], &status, 1) != 1 || status != 0) {
        std::fprintf(stderr, "teardownbench: %s did not start\n", server.c_str());
        return 1;
    }
    std::printf("ending a process of N windows (%s), median of %d runs\n", server.c_str(), runs);
    for (bool chain : {false, true}) {
        double before = 0;
        for (int count : {12500, 25000, 50000, 100000}) {
            std::vector<double> times;
            for (int i = 0; i < runs; ++i)
                times.push_back(oneRun(session, count, chain));
            std::sort(times.begin(), times.end());
            double median = times[times.size() / 2];
            std::printf("  %-5s N=%6d: %8.1f ms", chain ? "chain" : "flat", count, median * 1e3);
            if (before > 0)
                std::printf("   ratio to N/2: %.2f", median / before);
            std::printf("\n");
            std::fflush(stdout);
            before = median;
        }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(session);
    return 0;
}
