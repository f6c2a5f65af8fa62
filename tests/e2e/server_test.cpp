// The server against hostile and broken clients: it answers what it can, drops what it cannot,
// and keeps serving everyone else.
#include "harness.h"

#include "frame.h"
#include "session_path.h"

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using e2e::SessionTest;

namespace {

int connectRaw(const std::string &session) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, os2wire::socketPath(session).c_str());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for one frame; false when the server closed the connection (or said nothing in time).
bool receive(int fd, os2wire::Reply *reply) {
    std::vector<uint8_t> buffer(os2wire::kMaxFrame);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1)
        return false;
    os2wire::Header h{};
    int fds[os2wire::kMaxFds];
    int nfds = 0;
    auto r = os2wire::recvFrame(fd, buffer.data(), buffer.size(), &h, fds, &nfds);
    for (int i = 0; i < nfds; ++i)
        ::close(fds[i]);
    if (r != os2wire::RecvResult::Frame || h.size < sizeof(os2wire::Reply))
        return false;
    std::memcpy(reply, buffer.data() + sizeof h, sizeof *reply);
    return true;
}

bool hello(int fd, uint32_t role, uint32_t claimedPid = 0) {
    os2wire::Hello hello{};
    hello.version = os2wire::kVersion;
    hello.role = role;
    hello.pid = claimedPid;
    std::memset(hello.exe, 'x', sizeof hello.exe); // unterminated on purpose
    os2wire::Reply r{};
    return os2wire::sendFrame(fd, os2wire::kOpHello, 1, &hello, sizeof hello) && receive(fd, &r) &&
           r.rc == 0;
}

} // namespace

TEST_F(SessionTest, ServerSurvivesMalformedTruncatedAndOversizedFrames) {
    // Not a frame at all.
    int junk = connectRaw(session.dir());
    ASSERT_GE(junk, 0);
    ASSERT_EQ(::send(junk, "abc", 3, 0), 3);
    os2wire::Reply r{};
    EXPECT_FALSE(receive(junk, &r)) << "dropped";
    ::close(junk);

    // A header whose size field lies about the payload.
    int liar = connectRaw(session.dir());
    os2wire::Header h{os2wire::kMagic, os2wire::kOpHello, 0, 1, 5000};
    ASSERT_EQ(::send(liar, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    EXPECT_FALSE(receive(liar, &r));
    ::close(liar);

    // Larger than any frame may be.
    int big = connectRaw(session.dir());
    ASSERT_TRUE(hello(big, os2wire::kRoleProcess));
    std::vector<uint8_t> huge(os2wire::kMaxFrame + 4096, 0x55);
    std::memcpy(huge.data(), &h, sizeof h);
    ::send(big, huge.data(), huge.size(), 0);
    EXPECT_FALSE(receive(big, &r));
    ::close(big);

    // A well-framed request with the wrong payload is answered, and the connection lives on.
    int wrong = connectRaw(session.dir());
    ASSERT_TRUE(hello(wrong, os2wire::kRoleProcess));
    uint8_t shortPayload[3] = {1, 2, 3};
    ASSERT_TRUE(os2wire::sendFrame(wrong, os2wire::kOpShmAlloc, 7, shortPayload, 3));
    ASSERT_TRUE(receive(wrong, &r));
    EXPECT_EQ(r.rc, 87u);
    ASSERT_TRUE(os2wire::sendFrame(wrong, 9999, 8, nullptr, 0));
    ASSERT_TRUE(receive(wrong, &r));
    EXPECT_EQ(r.rc, 1u) << "unknown ops are ERROR_INVALID_FUNCTION";
    ASSERT_TRUE(os2wire::sendFrame(wrong, os2wire::kOpPing, 9, nullptr, 0));
    EXPECT_TRUE(receive(wrong, &r));
    ::close(wrong);

    // A thread of a process the server does not know is refused.
    int orphan = connectRaw(session.dir());
    os2wire::Hello th{};
    th.version = os2wire::kVersion;
    th.role = os2wire::kRoleThread;
    ASSERT_TRUE(os2wire::sendFrame(orphan, os2wire::kOpHello, 1, &th, sizeof th));
    ASSERT_TRUE(receive(orphan, &r));
    EXPECT_NE(r.rc, 0u);
    ::close(orphan);

    EXPECT_TRUE(session.control(os2wire::kOpCtlStatus)) << "still serving";
}

TEST_F(SessionTest, ClientDyingMidRequestIsCleanedUp) {
    pid_t child = ::fork();
    if (child == 0) {
        int fd = connectRaw(session.dir());
        if (fd < 0 || !hello(fd, os2wire::kRoleProcess, 1)) // claims pid 1; the kernel knows better
            _exit(1);
        os2wire::QueueCreate qc{};
        std::strcpy(qc.name, "\\QUEUES\\DYING");
        os2wire::sendFrame(fd, os2wire::kOpQueueCreate, 2, &qc, sizeof qc);
        os2wire::Reply r{};
        receive(fd, &r);
        os2wire::ShmAlloc sa{4096, 0x13, "\\SHAREMEM\\DYING"};
        os2wire::sendFrame(fd, os2wire::kOpShmAlloc, 3, &sa, sizeof sa);
        receive(fd, &r);
        os2wire::QueueRead qr{r.value[0] ? 1u : 1u, 0, 0, 0};
        os2wire::sendFrame(fd, os2wire::kOpQueueRead, 4, &qr, sizeof qr); // waits forever...
        _exit(0); // ...but the client is gone first
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    bool clean = false;
    for (int i = 0; i < 200 && !clean; ++i) {
        auto procs = session.control(os2wire::kOpCtlProcesses);
        auto holdings = session.control(os2wire::kOpCtlHoldings);
        clean = procs && procs->empty() && holdings && (*holdings)["shared_memory"].empty();
        if (!clean)
            usleep(10000);
    }
    EXPECT_TRUE(clean);
    e2e::Probe p(session);
    EXPECT_EQ(p.rc("queue-open \\QUEUES\\DYING"), 343u) << "its queue ended with it";
    auto journal = session.journal();
    bool sawRealPid = false;
    for (const auto &e : journal)
        if (e["kind"] == "process_started" && e["pid"] == child)
            sawRealPid = true;
    EXPECT_TRUE(sawRealPid) << "the server takes the pid from the kernel, not the client";
}
