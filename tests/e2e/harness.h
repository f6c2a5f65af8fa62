// Shared fixture pieces for the end-to-end tests: a private session per test, guest programs
// driven line by line.
#pragma once

#include "frame.h"
#include "session.h"
#include "session_path.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace e2e {

inline std::string guestExe(const std::string &name) {
    return std::string(OS2_GUEST_BIN_DIR) + "/" + name;
}

inline std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The pid of the session's server, from its lock file, once it is surely that server (a pid
// reused by another process is not it); 0 when there is none.
inline int serverPid(const std::string &session) {
    std::ifstream lock(session + "/server.lock");
    int pid = 0;
    if (!(lock >> pid) || pid <= 0)
        return 0;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    return args.find(session) != std::string::npos ? pid : 0;
}

// How many lines of the session's server log hold `text`.
inline size_t countInLog(os2ctl::Session &s, const std::string &text) {
    std::ifstream in(s.dir() + "/server.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(text) != std::string::npos;
    return n;
}

// A kernel probe: sends one command and returns the words of its answer (first is the rc).
class Probe {
  public:
    Probe(os2ctl::Session &s, const os2ctl::RunOptions &options = {})
        : program_(s.run(guestExe("kprobe.exe"), {}, options)) {}
    std::vector<std::string> ask(const std::string &command) {
        if (!program_ || !program_->writeLine(command))
            return {"dead"};
        auto line = program_->readLine(std::chrono::seconds(20));
        return line ? words(*line) : std::vector<std::string>{"timeout"};
    }
    // The rc alone.
    unsigned long rc(const std::string &command) {
        auto w = ask(command);
        return w.empty() ? 99999 : std::strtoul(w[0].c_str(), nullptr, 10);
    }
    os2ctl::Program &program() { return *program_; }

  private:
    std::unique_ptr<os2ctl::Program> program_;
};

// The PM probe (tests/guest/pmprobe.cpp): a message loop answering one command per line.
class PmProbe {
  public:
    explicit PmProbe(os2ctl::Session &s, const os2ctl::RunOptions &options = {})
        : program_(s.run(guestExe("pmprobe.exe"), {}, options)) {
        ready_ = program_ && program_->readLine(std::chrono::seconds(20)) == std::string("ready");
    }
    bool ready() const { return ready_; }
    std::string ask(const std::string &command,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        if (!program_->writeLine(command))
            return "dead";
        return read(timeout);
    }
    std::string read(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return program_->readLine(timeout).value_or("timeout");
    }
    std::string window(const std::string &parent = "object") { return ask("window " + parent); }
    os2ctl::Program &program() { return *program_; }

  private:
    std::unique_ptr<os2ctl::Program> program_;
    bool ready_ = false;
};

// An X server of the test's own (Xvfb), on a display number it picks itself; it ends with the
// test, told to stop so that it takes its lock file and socket away with it.
class XServer {
  public:
    explicit XServer(os2ctl::Session &s) {
        server_ = s.run("/usr/bin/Xvfb",
                        {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        auto number = server_ ? server_->readLine(std::chrono::seconds(20)) : std::nullopt;
        if (number && !number->empty() &&
            number->find_first_not_of("0123456789") == std::string::npos)
            display_ = ":" + *number;
    }
    ~XServer() {
        if (server_ && !server_->wait(std::chrono::milliseconds(0))) {
            server_->kill(SIGTERM);
            server_->wait(std::chrono::seconds(5));
        }
    }
    // ":N", or empty when no X server came up.
    const std::string &display() const { return display_; }
    static bool available() {
        return std::system(
                   "command -v Xvfb >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1") == 0;
    }

  private:
    std::unique_ptr<os2ctl::Program> server_;
    std::string display_;
};

// A client that speaks the wire protocol by hand, as a broken or hostile guest might.
namespace raw {

// A connection to the session's server, before any hello; -1 when nobody listens.
inline int connect(const std::string &session) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, os2wire::socketPath(session).c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The next frame on the connection into `buffer`, the descriptors it carried closed; false when
// the connection ended or nothing came within `patienceMs`.
inline bool nextFrame(int fd, std::vector<uint8_t> &buffer, int patienceMs, os2wire::Header *h) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, patienceMs) != 1)
        return false;
    int fds[os2wire::kMaxFds];
    int nfds = 0;
    auto r = os2wire::recvFrame(fd, buffer.data(), buffer.size(), h, fds, &nfds);
    for (int i = 0; i < nfds; ++i)
        ::close(fds[i]);
    return r == os2wire::RecvResult::Frame;
}

// Waits for one frame; false when the server closed the connection (or said nothing in time).
// The seq it answers goes to *seq when asked for.
inline bool receive(int fd, os2wire::Reply *reply, uint32_t *seq = nullptr) {
    std::vector<uint8_t> buffer(os2wire::kMaxFrame);
    os2wire::Header h{};
    if (!nextFrame(fd, buffer, 5000, &h) || h.size < sizeof(os2wire::Reply))
        return false;
    std::memcpy(reply, buffer.data() + sizeof h, sizeof *reply);
    if (seq != nullptr)
        *seq = h.seq;
    return true;
}

// An answer the server sent, and what followed its reply record.
struct Answer {
    os2wire::Reply reply{0xFFFFFFFFu, {}};
    std::vector<uint8_t> extra;
    uint32_t seq = 0;
};

// The next answer on the connection, skipping what else the server sends a thread (posts, sends
// it holds, ...); none when the connection ended or nothing came within 20 seconds.
inline std::optional<Answer> nextAnswer(int fd) {
    std::vector<uint8_t> buffer(os2wire::kMaxFrame);
    for (;;) {
        os2wire::Header h{};
        if (!nextFrame(fd, buffer, 20000, &h))
            return std::nullopt;
        if (h.op != os2wire::kOpReply || h.size < sizeof(os2wire::Reply))
            continue;
        Answer a;
        a.seq = h.seq;
        std::memcpy(&a.reply, buffer.data() + sizeof h, sizeof a.reply);
        const uint8_t *extra = buffer.data() + sizeof h + sizeof a.reply;
        a.extra.assign(extra, extra + (h.size - sizeof a.reply));
        return a;
    }
}

// The hello of a connection in `role`; true when the server takes it. The pid claimed does not
// count (the kernel tells the server the truth), and the program name is left unterminated.
inline bool hello(int fd, uint32_t role, uint32_t claimedPid = 0, uint32_t tid = 0) {
    os2wire::Hello hello{};
    hello.version = os2wire::kVersion;
    hello.role = role;
    hello.pid = claimedPid;
    hello.tid = tid;
    std::memset(hello.exe, 'x', sizeof hello.exe);
    os2wire::Reply r{};
    return os2wire::sendFrame(fd, os2wire::kOpHello, 1, &hello, sizeof hello) && receive(fd, &r) &&
           r.rc == 0;
}

// A request and its answer on the same connection; rc 0xFFFFFFFF when none came.
inline os2wire::Reply ask(int fd, uint16_t op, uint32_t seq, const void *payload, size_t size) {
    os2wire::Reply r{0xFFFFFFFFu, {}};
    if (!os2wire::sendFrame(fd, op, seq, payload, size) || !receive(fd, &r))
        r.rc = 0xFFFFFFFFu;
    return r;
}
inline os2wire::Reply ask(int fd, uint16_t op, uint32_t seq, const std::vector<uint8_t> &payload) {
    return ask(fd, op, seq, payload.data(), payload.size());
}
inline os2wire::Reply ask(int fd, uint16_t op, uint32_t seq, const std::string &payload) {
    return ask(fd, op, seq, payload.data(), payload.size());
}

// A guest thread played by a test: its process's connection and its own said hello (as thread
// 1) and its message queue made; false when the server refused a step. Seqs 1 and 2 are used.
inline bool queueThread(const std::string &session, int *process, int *thread) {
    *process = connect(session);
    *thread = connect(session);
    return hello(*process, os2wire::kRoleProcess) && hello(*thread, os2wire::kRoleThread, 0, 1) &&
           ask(*thread, os2wire::kOpMsgQueueCreate, 2, std::string()).rc == 0;
}

// An object window of `className` made by a thread connection with a queue; 0 when refused.
inline uint32_t objectWindow(int thread, const char *className, uint32_t seq) {
    os2wire::WinCreate c{};
    c.parent = 2; // HWND_OBJECT
    std::strncpy(c.className, className, sizeof c.className - 1);
    std::vector<uint8_t> bytes(sizeof c + 1, 0);
    std::memcpy(bytes.data(), &c, sizeof c);
    os2wire::Reply r = ask(thread, os2wire::kOpWinCreate, seq, bytes);
    return r.rc == 0 ? r.value[0] : 0;
}

} // namespace raw

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(session.startServer(&error)) << error;
    }
    os2ctl::Session session;
};

} // namespace e2e
