#include "link.h"

#include "batch.h"
#include "fault.h"
#include "frame.h"
#include "kernel/memory.h"
#include "postrings.h"
#include "process.h"
#include "session_path.h"
#include "spinwait.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace os2::link {
namespace {

DeliveryHandler gDelivery = nullptr;
bool (*gHeldPosts)() = nullptr;
DirectHandler gDirect = nullptr;

int connectTo(uint32_t role, uint32_t tid) {
    std::string path = os2wire::socketPath(os2wire::sessionDir());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    std::strcpy(addr.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Whoever made the socket file, a server of another user hears nothing from this process.
    if (uid_t peer = 0; !os2wire::peerIsThisUser(fd, &peer)) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            std::fprintf(stderr,
                         "os2: the server at %s runs as another user (uid %u); refusing it\n",
                         path.c_str(), static_cast<unsigned>(peer));
        ::close(fd);
        return -1;
    }
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    os2wire::Hello hello{};
    hello.version = os2wire::kVersion;
    hello.role = role;
    hello.pid = static_cast<uint32_t>(::getpid());
    hello.tid = tid;
    std::string exe = os2::process::executableHostPath();
    std::strncpy(hello.exe, exe.c_str(), sizeof hello.exe - 1);
    std::vector<uint8_t> buffer(4096);
    os2wire::Header h{};
    int fds[os2wire::kMaxFds];
    int nfds = 0;
    if (!os2wire::sendFrame(fd, os2wire::kOpHello, 1, &hello, sizeof hello) ||
        os2wire::recvFrame(fd, buffer.data(), buffer.size(), &h, fds, &nfds) !=
            os2wire::RecvResult::Frame ||
        h.op != os2wire::kOpReply || h.size < sizeof(os2wire::Reply)) {
        for (int i = 0; i < nfds; ++i)
            ::close(fds[i]);
        ::close(fd);
        return -1;
    }
    os2wire::Reply r;
    std::memcpy(&r, buffer.data() + sizeof h, sizeof r);
    if (r.rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The process's lifetime connection; its end tells the server this process has ended.
class ProcessLink {
  public:
    bool ensure() {
        std::lock_guard<std::mutex> guard(lock_);
        if (fd_ >= 0)
            return true;
        if (pid_ == static_cast<pid_t>(os2::process::pid()) && failed_)
            return false;
        pid_ = static_cast<pid_t>(os2::process::pid());
        fd_ = connectTo(os2wire::kRoleProcess, 0);
        failed_ = fd_ < 0;
        return fd_ >= 0;
    }

  private:
    std::mutex lock_;
    int fd_ = -1;
    pid_t pid_ = 0;
    bool failed_ = false;
};

ProcessLink &processLink() {
    static ProcessLink *link = new ProcessLink; // held until the process ends, by design
    return *link;
}

// Shared objects this process gave to others: the server maps them there before the next frame
// it sends to that process, which a direct send would overtake. Per receiving pid, a count of
// gives, so that a send only clears the gives made before it.
class Gives {
  public:
    void given(uint32_t pid) {
        std::lock_guard<std::mutex> guard(lock_);
        ++pending_[pid];
        receivers_.store(static_cast<uint32_t>(pending_.size()), std::memory_order_relaxed);
    }
    uint32_t pending(uint32_t pid) {
        // Asked on every post and send; mostly nothing is pending for anyone.
        if (receivers_.load(std::memory_order_relaxed) == 0)
            return 0;
        std::lock_guard<std::mutex> guard(lock_);
        auto it = pending_.find(pid);
        return it == pending_.end() ? 0 : it->second;
    }
    void reached(uint32_t pid, uint32_t count) {
        std::lock_guard<std::mutex> guard(lock_);
        if (auto it = pending_.find(pid); it != pending_.end() && it->second == count)
            pending_.erase(it);
        receivers_.store(static_cast<uint32_t>(pending_.size()), std::memory_order_relaxed);
    }

  private:
    std::mutex lock_;
    std::map<uint32_t, uint32_t> pending_;
    std::atomic<uint32_t> receivers_{0}; // pending_.size()
};

Gives &gives() {
    static Gives *g = new Gives; // used by every thread until the process ends
    return *g;
}

// The refusal of a pair to a thread that takes no sends at all (PMERR_NO_MSG_QUEUE).
constexpr uint32_t kNoMsgQueue = 0x1036;
// How many sends to a thread that refused a pair go to the server before it is asked again.
constexpr int kRefusalSkips = 64;

// The longest a thread looks again for an answer before it sleeps: about what sleeping and being
// woken costs on an idle core, beyond which looking costs more than it saves.
constexpr std::chrono::microseconds kLongestSpin{50};

// Requests whose answer waits for something to happen (a message, a queue element) rather than
// for the server to look: their waits are not round trips and never spin.
bool waitsForEvents(uint16_t op) {
    return op == os2wire::kOpWinGetMsg || op == os2wire::kOpWinGetMsgBatch ||
           op == os2wire::kOpQueueRead;
}

// Sent messages are handled in the waits of the calls that handle them in PM.
bool takesSends(uint16_t op) {
    return op == os2wire::kOpWinGetMsg || op == os2wire::kOpWinGetMsgBatch ||
           op == os2wire::kOpWinSend;
}

// The direct path's socket calls as the system calls of their own that i386 has had since Linux
// 4.3: the C library's send and recv go through socketcall, which copies their arguments in from
// memory, on each of the four calls a direct send makes. An older kernel gets the library's.
ssize_t sendTo(int fd, const void *data, size_t size, int flags) {
    long n = ::syscall(SYS_sendto, fd, data, size, flags, nullptr, 0);
    if (n < 0 && errno == ENOSYS)
        return ::send(fd, data, size, flags);
    return static_cast<ssize_t>(n);
}
ssize_t recvFrom(int fd, void *data, size_t size, int flags) {
    long n = ::syscall(SYS_recvfrom, fd, data, size, flags, nullptr, nullptr);
    if (n < 0 && errno == ENOSYS)
        return ::recv(fd, data, size, flags);
    return static_cast<ssize_t>(n);
}

// Receives one small direct frame without blocking; -1 for nothing there, 0 for a closed or
// failed connection, else the frame's size.
ssize_t recvDirect(int fd, void *buffer, size_t capacity) {
    for (;;) {
        ssize_t n = recvFrom(fd, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
    }
}

// Sends a small frame without descriptors from one buffer: sendmsg's message header and vector
// cost a 32-bit process about as much as the send itself, on every direct send and answer.
bool sendSmall(int fd, uint16_t op, uint32_t seq, const void *payload, size_t size) {
    alignas(os2wire::Header) uint8_t frame[64];
    if (sizeof(os2wire::Header) + size > sizeof frame)
        return os2wire::sendFrame(fd, op, seq, payload, size);
    const os2wire::Header h{os2wire::kMagic, op, 0, seq, static_cast<uint32_t>(size)};
    std::memcpy(frame, &h, sizeof h);
    std::memcpy(frame + sizeof h, payload, size);
    for (;;) {
        ssize_t n = sendTo(fd, frame, sizeof h + size, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<size_t>(n) == sizeof h + size;
        if (errno != EINTR)
            return false;
    }
}

class ThreadLink {
  public:
    ~ThreadLink() {
        os2::batch::flush(); // a thread that ends takes nothing it held with it
        closeDirect();
        close();
    }

    bool ensure() {
        if (fd_ >= 0)
            return true;
        if (!processLink().ensure())
            return false;
        fd_ = connectTo(os2wire::kRoleThread, os2::process::threadId());
        if (fd_ >= 0) {
            buffer_.resize(os2wire::kMaxFrame);
            watch(fd_, Channel::Server, 0);
        }
        return fd_ >= 0;
    }

    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        for (auto &[seq, held] : held_) {
            if (held.fd >= 0)
                ::close(held.fd);
            if (held.fd2 >= 0)
                ::close(held.fd2);
        }
        held_.clear();
    }

    bool call(uint16_t op, const os2wire::Part *parts, int nparts, Answer *answer,
              bool wakeable = false, int wakeFd = -1) {
        os2::batch::flush();
        if (!ensure())
            return false;
        announce(false);
        // The server hands what it holds to a wait that takes sends.
        if (takesSends(op))
            sendsHeld_ = false;
        uint32_t seq = ++seq_;
        if (seq == os2wire::kNoAnswer)
            seq = ++seq_;
        Goal goal;
        if (op == os2wire::kOpWinSend)
            goal.spin = &sendSpin_;
        else if (!waitsForEvents(op) && !wakeable)
            goal.spin = &requestSpin_;
        // Chosen before the request goes, so that the server knows whether this thread sleeps.
        if (goal.spin != nullptr)
            goal.spinBudget = goal.spin->next();
        const uint16_t flags =
            goal.spinBudget != std::chrono::nanoseconds::zero() ? os2wire::kFrameSenderSpins : 0;
        if (!os2wire::sendFrame(fd_, op, seq, parts, nparts, nullptr, 0, flags)) {
            close();
            return false;
        }
        goal.seq = seq;
        goal.answer = answer;
        goal.takesSends = takesSends(op);
        goal.wakeable = wakeable;
        goal.wakeFd = wakeFd;
        outstanding_.push_back(seq);
        bool done = wait(goal) == Outcome::Done;
        outstanding_.pop_back();
        if (done && op == os2wire::kOpShmGive && answer->reply.rc == 0 && nparts == 1 &&
            parts[0].size == sizeof(os2wire::ShmGive)) {
            os2wire::ShmGive give;
            std::memcpy(&give, parts[0].data, sizeof give);
            if (give.pid != static_cast<uint32_t>(::getpid()))
                gives().given(give.pid);
        }
        return done;
    }

    bool post(uint16_t op, uint32_t seq, const void *payload, size_t size) {
        os2::batch::flush();
        if (!ensure())
            return false;
        announce(false);
        return os2wire::sendFrame(fd_, op, seq, payload, size);
    }

    void absorbFrames() {
        Goal none;
        while (fd_ >= 0) {
            pollfd p{fd_, POLLIN, 0};
            int n = ::poll(&p, 1, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            readServer(none);
        }
    }

    bool serveSends() {
        bool any = false;
        std::vector<pollfd> polls;
        std::vector<Peer> polled;
        for (;;) {
            polls.clear();
            polled.clear();
            // The server's frames first: a new ring or pair, objects to map, a send it carries.
            bool server = fd_ >= 0;
            if (server)
                polls.push_back(pollfd{fd_, POLLIN, 0});
            bool direct = takesDirect_;
            bool listening = direct && addDirectPolls(&polls, &polled);
            if (polls.empty())
                return any;
            int n = ::poll(polls.data(), polls.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return any;
            if (server && polls[0].revents != 0) {
                Goal none;
                readServer(none);
                continue;
            }
            if (!direct)
                return any;
            Ready ready;
            directReady(polls, server ? 1 : 0, listening, polled, &ready);
            bool served = false;
            if (!takeDirect(ready, &served))
                return any;
            any = any || served;
        }
    }

    void openDirect() {
        if (takesDirect_)
            return;
        // Without a socket of its own the thread still takes sends over the pairs the server
        // makes to it.
        takesDirect_ = true;
        // Without a set the waits poll; `ThreadEpoll` by fault injection makes them.
        uint32_t code = 0;
        if (!os2::fault::armed() || !os2::fault::hit("ThreadEpoll", &code))
            epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        watch(fd_, Channel::Server, 0);
        std::string dir = os2wire::sessionDir() + "/direct";
        ::mkdir(dir.c_str(), 0700);
        std::string path =
            dir + "/" + std::to_string(::getpid()) + "." + std::to_string(os2::process::threadId());
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path)
            return; // this thread takes its sends through the server only
        std::strcpy(addr.sun_path, path.c_str());
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return;
        // A file left there belonged to an ended process or thread that had this pid and tid.
        ::unlink(path.c_str());
        struct stat st {};
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 64) != 0 || ::stat(path.c_str(), &st) != 0) {
            ::close(fd);
            return;
        }
        listen_ = fd;
        watch(listen_, Channel::Listen, 0);
        listenPath_ = path;
        listenInode_ = st.st_ino;
        listenPid_ = ::getpid();
    }

    void closeDirect() {
        takesDirect_ = false;
        if (listen_ >= 0) {
            ::close(listen_);
            listen_ = -1;
            // The path may already be a newer thread's that was given this one's tid.
            struct stat st {};
            if (listenPid_ == ::getpid() && ::stat(listenPath_.c_str(), &st) == 0 &&
                st.st_ino == listenInode_)
                ::unlink(listenPath_.c_str());
        }
        for (const Peer &p : peers_)
            ::close(p.fd);
        peers_.clear();
        for (const auto &[key, out] : outs_)
            ::close(out.fd);
        outs_.clear();
        answers_.clear();
        if (epoll_ >= 0)
            ::close(epoll_);
        epoll_ = -1;
        wakePending_ = false;
    }

    DirectOutcome sendDirect(uint32_t pid, uint32_t tid, const os2wire::WinMessage &m,
                             uint32_t *result, const std::function<void()> &sent) {
        os2::batch::flush();
        uint64_t key = (static_cast<uint64_t>(pid) << 32) | tid;
        uint32_t id = ++directSeq_;
        if (id == 0)
            id = ++directSeq_;
        auto it = outs_.find(key);
        // A kept connection may be one the receiver has closed since (its queue went, and maybe
        // came back): nothing ran there, so a fresh connection gets the one retry.
        if (it != outs_.end() &&
            !sendSmall(it->second.fd, os2wire::kOpDirectSend, id, &m, sizeof m)) {
            dropOut(key);
            it = outs_.end();
        } else if (it != outs_.end()) {
            if (sent)
                sent();
            return await(key, it->second.id, id, m, pid, result);
        }
        bool busy = false;
        int fd = connectDirect(pid, tid, &busy);
        if (fd < 0 && !busy)
            fd = brokerPair(pid, tid, &busy);
        if (fd < 0)
            return busy ? DirectOutcome::Busy : DirectOutcome::Unreachable;
        // A send run while the server made the pair may have connected to that thread itself.
        if (outs_.count(key) != 0)
            dropOut(key);
        it = outs_.emplace(key, Out{fd, ++nextConn_}).first;
        watch(fd, Channel::Out, it->second.id);
        if (!sendSmall(fd, os2wire::kOpDirectSend, id, &m, sizeof m)) {
            dropOut(key);
            return DirectOutcome::Unreachable;
        }
        if (sent)
            sent();
        return await(key, it->second.id, id, m, pid, result);
    }

  private:
    DirectOutcome await(uint64_t key, uint64_t connection, uint32_t id,
                        const os2wire::WinMessage &m, uint32_t pid, uint32_t *result) {
        frames_.push_back(Frame{os2wire::DirectMark{os2wire::kDirectWaiting, m.hwnd, m.msg, pid}});
        Goal goal;
        goal.outKey = key;
        goal.outId = connection;
        goal.directId = id;
        goal.takesSends = true;
        goal.spin = &sendSpin_;
        goal.spinBudget = sendSpin_.next();
        awaited_.push_back(Awaited{id, connection});
        Outcome outcome = wait(goal);
        awaited_.pop_back();
        endFrame();
        if (outcome != Outcome::Done) {
            if (auto it = outs_.find(key); it != outs_.end() && it->second.id == connection)
                dropOut(key);
            return DirectOutcome::Lost;
        }
        *result = goal.direct.result;
        return goal.direct.delivered ? DirectOutcome::Delivered : DirectOutcome::NotThere;
    }

    // What a wait waits for: the server's reply to a request, or the answer to a direct send.
    struct Goal {
        uint32_t seq = 0;
        Answer *answer = nullptr;
        uint64_t outKey = 0;
        uint64_t outId = 0; // 0: no direct send
        uint32_t directId = 0;
        os2wire::DirectResult direct{};
        bool takesSends = false;
        // A WinGetMsg that a new ring, or a wake from its rings, wakes: it ends the server's wait
        // and then waits for the answer alone.
        bool wakeable = false;
        int wakeFd = -1;
        bool cancelSent = false;
        // How long its wait may look again before sleeping; none for waits on events.
        os2wire::SpinBudget *spin = nullptr;
        std::chrono::nanoseconds spinBudget{}; // chosen from it for this wait
        bool serverBehind = false;             // the answer came late for others' sake
    };
    // Where one wait stands in its spin before sleeping.
    struct Spin {
        std::chrono::steady_clock::time_point started;
        std::chrono::steady_clock::time_point until;
        std::chrono::nanoseconds budget{};
        bool slept = false;
    };
    enum class Outcome { Done, ServerGone, ReceiverGone };

    // A reply to an outer request that arrived while an inner one waited.
    struct Held {
        std::vector<uint8_t> payload;
        int fd = -1;
        int fd2 = -1;
    };
    // A sender's connection to this thread: accepted on its socket (the kernel names the pid),
    // or a pair the server made (the server names the pid and the tid).
    struct Peer {
        int fd;
        uint32_t pid;
        uint64_t id;
        uint32_t tid = 0;
        bool brokered = false;
    };
    // This thread's connection to a receiving thread.
    struct Out {
        int fd;
        uint64_t id;
    };
    // A direct send this thread runs or awaits, and whether the server knows of it.
    struct Frame {
        os2wire::DirectMark mark;
        bool announced = false;
    };
    // What one look of a wait found.
    struct Ready {
        bool listen = false;      // senders wait to be accepted
        std::optional<Peer> peer; // the first sender's connection with a send (or its end)
        bool out = false;         // the answer awaited, or the end of its connection
        bool server = false;
        bool wake = false; // the rings' wake
    };
    // The kinds of channel in the thread's epoll set, in the top byte of an entry's tag; the
    // rest is the connection's id.
    enum class Channel : uint64_t { Server = 1, Listen, Peer, Out, Wake };
    static constexpr int kChannelShift = 56;

    // A connection to that thread's socket; -1 with *busy when it exists but takes no more
    // connections for now.
    int connectDirect(uint32_t pid, uint32_t tid, bool *busy) {
        std::string path =
            os2wire::sessionDir() + "/direct/" + std::to_string(pid) + "." + std::to_string(tid);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path)
            return -1;
        std::strcpy(addr.sun_path, path.c_str());
        // Non-blocking, so a receiver that has stopped accepting never holds the sender up.
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            *busy = errno == EAGAIN;
            ::close(fd);
            return -1;
        }
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            cred.pid != static_cast<pid_t>(pid) || cred.uid != ::geteuid()) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // A pair the server makes to that thread, which has no socket this one can name: -1 with
    // *busy when the thread takes no more pairs for now (or the server has none to give), -1
    // alone when it takes no sends at all (gone, or without a queue).
    int brokerPair(uint32_t pid, uint32_t tid, bool *busy) {
        uint64_t key = (static_cast<uint64_t>(pid) << 32) | tid;
        // A receiver that refused is not asked again for its next sends: each ask is a round
        // trip to the server on top of the send the server then carries.
        if (auto refused = pairRefusals_.find(key); refused != pairRefusals_.end()) {
            if (--refused->second > 0) {
                *busy = true;
                return -1;
            }
            pairRefusals_.erase(refused);
        }
        uint32_t code = 0;
        if (os2::fault::armed() && os2::fault::hit("DirectPair", &code)) {
            *busy = true;
            return -1;
        }
        os2wire::DirectPairOpen request{pid, tid};
        os2wire::Part part{&request, sizeof request};
        Answer a;
        if (!call(os2wire::kOpDirectPairOpen, &part, 1, &a))
            return -1;
        if (a.fd2 >= 0)
            ::close(a.fd2);
        if (a.reply.rc == 0 && a.fd >= 0 && a.reply.value[1] == pid && a.reply.value[2] == tid)
            return a.fd;
        if (a.fd >= 0)
            ::close(a.fd);
        if ((a.reply.rc & 0xffff) != kNoMsgQueue) {
            *busy = true;
            pairRefusals_[key] = kRefusalSkips;
        }
        return -1;
    }

    // A pair the server made for a sender that cannot name this thread's socket; who is at its
    // other end is the server's word. One pair a sending thread: a newer one replaces the old,
    // which that sender has let go before it asked again.
    void pairArrived(const os2wire::DirectPairNew &n, int fd) {
        if (!takesDirect_) {
            ::close(fd); // the queue went meanwhile: its sender's send returns 0
            return;
        }
        for (auto it = peers_.begin(); it != peers_.end();) {
            if (it->brokered && it->pid == n.senderPid && it->tid == n.senderTid) {
                ::close(it->fd);
                it = peers_.erase(it);
            } else {
                ++it;
            }
        }
        peers_.push_back(Peer{fd, n.senderPid, ++nextConn_, n.senderTid, true});
        watch(fd, Channel::Peer, peers_.back().id);
    }

    // The direct channels a wait looks at, appended to `polls`: the listening socket when the
    // thread has one (true), then each sender's connection (copied to `polled`).
    bool addDirectPolls(std::vector<pollfd> *polls, std::vector<Peer> *polled) const {
        bool listening = listen_ >= 0;
        if (listening)
            polls->push_back(pollfd{listen_, POLLIN, 0});
        for (const Peer &p : peers_) {
            polls->push_back(pollfd{p.fd, POLLIN, 0});
            polled->push_back(p);
        }
        return listening;
    }

    // What the direct channels addDirectPolls added at polls[at] hold.
    static void directReady(const std::vector<pollfd> &polls, size_t at, bool listening,
                            const std::vector<Peer> &polled, Ready *ready) {
        ready->listen = listening && (polls[at].revents & POLLIN) != 0;
        size_t first = at + (listening ? 1 : 0);
        for (size_t i = 0; i < polled.size(); ++i) {
            if (polls[first + i].revents != 0) {
                ready->peer = polled[i];
                return;
            }
        }
    }

    // Accepts new senders and runs the one send `ready` found waiting (one at a time: each may
    // close the channel, or wait again itself); whether it did either, and in *served whether a
    // send ran.
    bool takeDirect(const Ready &ready, bool *served) {
        if (ready.listen)
            acceptPeers();
        *served = ready.peer.has_value();
        if (*served)
            serve(*ready.peer);
        return ready.listen || *served;
    }

    void dropOut(uint64_t key) {
        auto it = outs_.find(key);
        if (it == outs_.end())
            return;
        ::close(it->second.fd);
        outs_.erase(it);
    }

    int outFd(const Goal &goal) const {
        auto it = outs_.find(goal.outKey);
        return it != outs_.end() && it->second.id == goal.outId ? it->second.fd : -1;
    }

    // Tells the server of the direct sends it does not know of yet, outermost first: all of
    // them, or (before a request) those up to the innermost one being run, since a request
    // made while running one must not let the server complete the wait it interrupted.
    void announce(bool all) {
        size_t upto = 0;
        for (size_t i = 0; i < frames_.size(); ++i)
            if (all || frames_[i].mark.kind == os2wire::kDirectRunning)
                upto = i + 1;
        for (size_t i = 0; i < upto; ++i) {
            if (frames_[i].announced || fd_ < 0)
                continue;
            os2wire::sendFrame(fd_, os2wire::kOpDirectBegin, os2wire::kNoAnswer, &frames_[i].mark,
                               sizeof frames_[i].mark);
            frames_[i].announced = true;
        }
    }

    bool anyUnannounced() const {
        if (fd_ < 0)
            return false;
        for (const Frame &f : frames_)
            if (!f.announced)
                return true;
        return false;
    }

    void endFrame() {
        Frame f = frames_.back();
        frames_.pop_back();
        if (f.announced && fd_ >= 0)
            os2wire::sendFrame(fd_, os2wire::kOpDirectEnd, os2wire::kNoAnswer, &f.mark,
                               sizeof f.mark);
    }

    void acceptPeers() {
        for (;;) {
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                return;
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                cred.uid != ::geteuid()) {
                ::close(fd);
                continue;
            }
            peers_.push_back(Peer{fd, static_cast<uint32_t>(cred.pid), ++nextConn_});
            watch(fd, Channel::Peer, peers_.back().id);
        }
    }

    void dropPeer(uint64_t id) {
        for (auto it = peers_.begin(); it != peers_.end(); ++it) {
            if (it->id == id) {
                ::close(it->fd);
                peers_.erase(it);
                return;
            }
        }
    }

    // Runs the direct send waiting on a sender's connection, and answers it there.
    void serve(Peer peer) {
        alignas(os2wire::Header) uint8_t buffer[64];
        ssize_t n = recvDirect(peer.fd, buffer, sizeof buffer);
        if (n < 0)
            return;
        os2wire::Header h{};
        if (n >= static_cast<ssize_t>(sizeof h))
            std::memcpy(&h, buffer, sizeof h);
        // A malformed frame ends the connection: its sender's send returns 0.
        if (n != static_cast<ssize_t>(sizeof h + sizeof(os2wire::WinMessage)) ||
            h.magic != os2wire::kMagic || h.op != os2wire::kOpDirectSend ||
            h.size != sizeof(os2wire::WinMessage)) {
            dropPeer(peer.id);
            return;
        }
        os2wire::WinMessage m;
        std::memcpy(&m, buffer + sizeof h, sizeof m);
        frames_.push_back(
            Frame{os2wire::DirectMark{os2wire::kDirectRunning, m.hwnd, m.msg, peer.pid}});
        os2wire::DirectResult r{};
        r.delivered = gDirect != nullptr && gDirect(m, peer.pid, &r.result) ? 1 : 0;
        os2::batch::flush(); // the sender may use at once what the procedure made
        // The procedure may have closed this thread's direct channel (its queue went).
        for (const Peer &p : peers_)
            if (p.id == peer.id)
                sendSmall(p.fd, os2wire::kOpDirectResult, h.seq, &r, sizeof r);
        endFrame();
    }

    // One frame from the server; Done when it is the goal's reply.
    std::optional<Outcome> readServer(Goal &goal) {
        os2wire::Header h{};
        int fds[os2wire::kMaxFds];
        int nfds = 0;
        auto result = os2wire::recvFrame(fd_, buffer_.data(), buffer_.size(), &h, fds, &nfds);
        if (result != os2wire::RecvResult::Frame) {
            for (int i = 0; i < nfds; ++i)
                ::close(fds[i]);
            close();
            if (goal.seq != 0)
                return Outcome::ServerGone;
            return std::nullopt;
        }
        const uint8_t *payload = buffer_.data() + sizeof h;
        if (h.op == os2wire::kOpMapObject && h.size == sizeof(os2wire::MapObject) && nfds == 1) {
            os2wire::MapObject m;
            std::memcpy(&m, payload, sizeof m);
            if (os2::memory::mapShared(m.base, m.size, m.flags, fds[0]))
                os2::memory::giftReceived(m.base);
            ::close(fds[0]);
            return std::nullopt;
        }
        if (h.op == os2wire::kOpPostRingNew && h.size == sizeof(os2wire::PostRingNew) &&
            nfds == 3) {
            os2wire::PostRingNew n;
            std::memcpy(&n, payload, sizeof n);
            os2::postrings::ringArrived(n, fds[0], fds[1], fds[2]);
            wakeUp(goal);
            return std::nullopt;
        }
        if (h.op == os2wire::kOpDirectPairNew && h.size == sizeof(os2wire::DirectPairNew) &&
            nfds == 1) {
            os2wire::DirectPairNew n;
            std::memcpy(&n, payload, sizeof n);
            pairArrived(n, fds[0]);
            return std::nullopt;
        }
        if (h.op == os2wire::kOpSendsHeld && h.size == 0 && nfds == 0) {
            sendsHeld_ = true;
            return std::nullopt;
        }
        if (h.op == os2wire::kOpPostRingGone && h.size == sizeof(os2wire::PostRingRef) &&
            nfds == 0) {
            os2wire::PostRingRef ref;
            std::memcpy(&ref, payload, sizeof ref);
            os2::postrings::ringGone(ref.ring);
            return std::nullopt;
        }
        if (h.op == os2wire::kOpReply && h.size >= sizeof(os2wire::Reply)) {
            for (int i = 2; i < nfds; ++i)
                ::close(fds[i]);
            int fd = nfds > 0 ? fds[0] : -1;
            int fd2 = nfds > 1 ? fds[1] : -1;
            if (goal.seq != 0 && h.seq == goal.seq) {
                goal.serverBehind = (h.flags & os2wire::kFrameServerBehind) != 0;
                deliverAnswer(goal.answer, payload, h.size, fd, fd2);
                return Outcome::Done;
            }
            // An outer request's reply (the server completed a wait this thread left to run a
            // direct send): kept for when that request's wait resumes.
            if (std::find(outstanding_.begin(), outstanding_.end(), h.seq) != outstanding_.end()) {
                Held &held = held_[h.seq];
                held.payload.assign(payload, payload + h.size);
                held.fd = fd;
                held.fd2 = fd2;
            } else {
                if (fd >= 0)
                    ::close(fd);
                if (fd2 >= 0)
                    ::close(fd2);
            }
            return std::nullopt;
        }
        for (int i = 0; i < nfds; ++i)
            ::close(fds[i]);
        // A delivery for this thread (a message sent to one of its windows) while it waits.
        if (gDelivery != nullptr) {
            // The handler may issue requests of its own on this connection, which reuse the
            // buffer: give it a private copy.
            std::vector<uint8_t> copy(payload, payload + h.size);
            gDelivery(h, copy.data());
        }
        return std::nullopt;
    }

    // A wait on the rings ends at the server, which answers it at once.
    void wakeUp(Goal &goal) {
        if (!goal.wakeable || goal.cancelSent || goal.seq == 0 || fd_ < 0)
            return;
        os2wire::GetMsgCancel c{goal.seq, 0};
        os2wire::sendFrame(fd_, os2wire::kOpWinGetMsgCancel, os2wire::kNoAnswer, &c, sizeof c);
        goal.cancelSent = true;
    }

    // Back in a WinGetMsg's wait after running a message: what ran may have taken the rings'
    // posts and their senders' promise to wake this thread, or brought its first ring. The wait
    // is told again, or ended so that the rings are looked at.
    void rearm(Goal &goal) {
        if (!goal.wakeable || goal.cancelSent)
            return;
        if ((gHeldPosts != nullptr && gHeldPosts()) ||
            (goal.wakeFd >= 0 ? !os2::postrings::rearm() : os2::postrings::any()))
            wakeUp(goal);
    }

    void deliverAnswer(Answer *answer, const uint8_t *payload, size_t size, int fd, int fd2) {
        if (payload != buffer_.data() + sizeof(os2wire::Header))
            std::memcpy(buffer_.data() + sizeof(os2wire::Header), payload, size);
        const uint8_t *at = buffer_.data() + sizeof(os2wire::Header);
        std::memcpy(&answer->reply, at, sizeof answer->reply);
        answer->extra = at + sizeof(os2wire::Reply);
        answer->extraSize = size - sizeof(os2wire::Reply);
        answer->fd = fd;
        answer->fd2 = fd2;
    }

    Outcome wait(Goal &goal) {
        Spin spin;
        // A wait that sleeps at once has nothing to time (nor to teach its budget).
        const bool spins =
            goal.spin != nullptr && goal.spinBudget != std::chrono::nanoseconds::zero();
        if (spins) {
            spin.budget = goal.spinBudget;
            spin.started = std::chrono::steady_clock::now();
            spin.until = spin.started + spin.budget;
        }
        Outcome outcome = waitFor(goal, spin);
        if (spins)
            goal.spin->ended(spin.budget, std::chrono::steady_clock::now() - spin.started,
                             spin.slept, goal.serverBehind);
        return outcome;
    }

    // Looks at `polls` without sleeping while the wait's spin lasts, then sleeps. A spinning
    // thread is not on the sockets' wait queues, so whoever answers it has nobody to wake.
    static int pollSpinning(std::vector<pollfd> &polls, Spin &spin) {
        if (!spin.slept && spin.budget != std::chrono::nanoseconds::zero()) {
            do {
                int n = ::poll(polls.data(), polls.size(), 0);
                if (n != 0)
                    return n;
            } while (std::chrono::steady_clock::now() < spin.until);
            spin.slept = true;
        }
        return ::poll(polls.data(), polls.size(), -1);
    }

    // As pollSpinning, on the thread's epoll set.
    int epollSpinning(epoll_event *events, int capacity, Spin &spin) const {
        if (!spin.slept && spin.budget != std::chrono::nanoseconds::zero()) {
            do {
                int n = ::epoll_wait(epoll_, events, capacity, 0);
                if (n != 0)
                    return n;
            } while (std::chrono::steady_clock::now() < spin.until);
            spin.slept = true;
        }
        return ::epoll_wait(epoll_, events, capacity, -1);
    }

    // Adds a channel to the epoll set. A set that cannot take it is given up, and the waits
    // poll instead: a channel missing from it would never wake its thread.
    void watch(int fd, Channel channel, uint64_t id, uint32_t events = EPOLLIN) {
        if (epoll_ < 0 || fd < 0)
            return;
        epoll_event e{};
        e.events = events;
        e.data.u64 = (static_cast<uint64_t>(channel) << kChannelShift) | id;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0 && errno != EEXIST) {
            ::close(epoll_);
            epoll_ = -1;
        }
    }

    enum class Answered { Nothing, Frame, Bad };
    // Reads a direct answer from a connection to a receiver; Bad for the connection's end or a
    // frame that is not an answer.
    static Answered readAnswer(int fd, os2wire::Header *h, os2wire::DirectResult *r) {
        alignas(os2wire::Header) uint8_t buffer[64];
        ssize_t got = recvDirect(fd, buffer, sizeof buffer);
        if (got < 0)
            return Answered::Nothing;
        if (got != static_cast<ssize_t>(sizeof *h + sizeof *r))
            return Answered::Bad;
        std::memcpy(h, buffer, sizeof *h);
        std::memcpy(r, buffer + sizeof *h, sizeof *r);
        if (h->magic != os2wire::kMagic || h->op != os2wire::kOpDirectResult ||
            h->size != sizeof *r)
            return Answered::Bad;
        return Answered::Frame;
    }

    bool isAwaited(uint32_t directId, uint64_t connection) const {
        for (const Awaited &a : awaited_)
            if (a.directId == directId && a.connection == connection)
                return true;
        return false;
    }

    // Something arrived on a connection to a receiver other than the one awaited: an outer
    // send's answer, kept for its wait, or the connection's end, which that wait then finds.
    void strayOut(uint64_t id) {
        for (auto &[key, out] : outs_) {
            if (out.id != id)
                continue;
            os2wire::Header h{};
            os2wire::DirectResult r{};
            Answered got = readAnswer(out.fd, &h, &r);
            if (got == Answered::Frame && isAwaited(h.seq, id))
                answers_[h.seq] = r;
            else if (got != Answered::Nothing)
                dropOut(key); // its end, or what no send of this thread waits for
            return;
        }
    }

    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // One look at the epoll set for a wait that takes sends.
    int lookEpoll(const Goal &goal, bool wakeable, Spin &spin, Ready *ready) {
        constexpr int kEvents = 16;
        epoll_event events[kEvents];
        int n = epollSpinning(events, kEvents, spin);
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64 & ((uint64_t{1} << kChannelShift) - 1);
            switch (static_cast<Channel>(events[i].data.u64 >> kChannelShift)) {
            case Channel::Server:
                ready->server = true;
                break;
            case Channel::Listen:
                ready->listen = (events[i].events & EPOLLIN) != 0;
                break;
            case Channel::Peer:
                if (!ready->peer)
                    for (const Peer &p : peers_)
                        if (p.id == id)
                            ready->peer = p;
                break;
            case Channel::Out:
                if (id == goal.outId)
                    ready->out = true;
                else
                    strayOut(id);
                break;
            case Channel::Wake:
                // Edge-triggered: an edge a wait that does not want it sees is kept for one
                // that does.
                if (wakeable)
                    ready->wake = true;
                else
                    wakePending_ = true;
                break;
            }
        }
        return n;
    }

    // One look by poll, at what the wait wants.
    int lookPoll(const Goal &goal, int out, bool direct, bool wakeable, Spin &spin,
                 std::vector<pollfd> &polls, std::vector<Peer> &polled, Ready *ready) const {
        polls.clear();
        polled.clear();
        bool listening = direct && addDirectPolls(&polls, &polled);
        size_t at = polls.size();
        if (out >= 0)
            polls.push_back(pollfd{out, POLLIN, 0});
        size_t serverAt = polls.size();
        if (fd_ >= 0)
            polls.push_back(pollfd{fd_, POLLIN, 0});
        size_t wakeAt = polls.size();
        if (wakeable)
            polls.push_back(pollfd{goal.wakeFd, POLLIN, 0});
        int n = pollSpinning(polls, spin);
        if (n <= 0)
            return n;
        if (direct)
            directReady(polls, 0, listening, polled, ready);
        ready->out = out >= 0 && polls[at].revents != 0;
        ready->server = fd_ >= 0 && polls[serverAt].revents != 0;
        ready->wake = wakeable && polls[wakeAt].revents != 0;
        return n;
    }

    Outcome waitFor(Goal &goal, Spin &spin) {
        std::vector<pollfd> polls;
        std::vector<Peer> polled;
        bool wakeWatched = false;
        for (;;) {
            if (goal.seq != 0) {
                if (auto it = held_.find(goal.seq); it != held_.end()) {
                    Held held = std::move(it->second);
                    held_.erase(it);
                    deliverAnswer(goal.answer, held.payload.data(), held.payload.size(), held.fd,
                                  held.fd2);
                    return Outcome::Done;
                }
                if (fd_ < 0)
                    return Outcome::ServerGone;
            }
            int out = -1;
            if (goal.outId != 0) {
                if (auto it = answers_.find(goal.directId); it != answers_.end()) {
                    goal.direct = it->second;
                    answers_.erase(it);
                    return Outcome::Done;
                }
                out = outFd(goal);
                if (out < 0)
                    return Outcome::ReceiverGone;
            }
            // A wait ended for the rings' sake only waits for its answer: what the rings held
            // came before the sends that arrive now, which the next look takes first.
            bool direct = goal.takesSends && takesDirect_ && !goal.cancelSent;
            bool wakeable = goal.wakeFd >= 0 && !goal.cancelSent;
            // A thread waiting for a direct answer tells the server so only when the server holds
            // a send for it (from the control tool, from threads without a direct path), which
            // then reaches it: no timer to arm and cancel on every send.
            if (goal.outId != 0 && sendsHeld_) {
                announce(true);
                sendsHeld_ = false;
            }
            // The waits that take sends look at everything the set holds, which the others
            // (a plain request, or a wait ended for the rings) must not.
            const bool byEpoll = direct && epoll_ >= 0;
            if (byEpoll && wakeable && !wakeWatched) {
                // Once per wait: the rings' wake may be a new one under an old number.
                watch(goal.wakeFd, Channel::Wake, 0, EPOLLIN | EPOLLET);
                wakeWatched = true;
                continue; // the set may have been given up
            }
            Ready ready;
            int n = 0;
            if (byEpoll && wakeable && wakePending_) {
                // An edge an inner wait saw: looked at before sleeping on the set again.
                wakePending_ = false;
                ready.wake = true;
                n = 1;
            } else if (byEpoll) {
                n = lookEpoll(goal, wakeable, spin, &ready);
            } else {
                n = lookPoll(goal, out, direct, wakeable, spin, polls, polled, &ready);
            }
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return goal.outId != 0 ? Outcome::ReceiverGone : Outcome::ServerGone;
            }
            if (direct) {
                // Sent messages come first.
                bool served = false;
                bool took = takeDirect(ready, &served);
                if (served)
                    rearm(goal);
                if (took)
                    continue;
            }
            if (ready.out) {
                os2wire::Header h{};
                os2wire::DirectResult r{};
                Answered got = readAnswer(out, &h, &r);
                if (got == Answered::Bad)
                    return Outcome::ReceiverGone;
                if (got == Answered::Frame) {
                    if (h.seq == goal.directId) {
                        goal.direct = r;
                        return Outcome::Done;
                    }
                    if (!isAwaited(h.seq, goal.outId))
                        return Outcome::ReceiverGone; // an answer to nothing: a confused peer
                    answers_[h.seq] = r;              // an outer send's, on the same connection
                }
                continue;
            }
            // An edge may be left from before the rings' last drain: only a wake still there ends
            // the wait.
            if (ready.wake && (!byEpoll || readable(goal.wakeFd)))
                wakeUp(goal);
            if (ready.server) {
                if (auto outcome = readServer(goal))
                    return *outcome;
                rearm(goal);
            }
        }
    }

    int fd_ = -1;
    uint32_t seq_ = 0;
    std::vector<uint8_t> buffer_;
    std::vector<uint32_t> outstanding_; // requests waiting for replies, innermost last
    std::map<uint32_t, Held> held_;

    bool takesDirect_ = false; // the thread has a message queue: it takes direct sends
    bool sendsHeld_ = false;   // the server said it holds sends for this thread
    int listen_ = -1;
    int epoll_ = -1;           // the channels the waits that take sends look at; -1: they poll
    bool wakePending_ = false; // the rings' wake fired during a wait that did not want it
    std::string listenPath_;
    ino_t listenInode_ = 0;
    pid_t listenPid_ = 0;
    std::vector<Peer> peers_;
    std::map<uint64_t, Out> outs_;
    std::map<uint32_t, os2wire::DirectResult> answers_;
    // The direct sends this thread waits for, innermost last: only their answers are kept.
    struct Awaited {
        uint32_t directId;
        uint64_t connection;
    };
    std::vector<Awaited> awaited_;
    std::map<uint64_t, int> pairRefusals_; // receivers that refused a pair: sends left to skip
    std::vector<Frame> frames_;
    uint32_t directSeq_ = 0;
    uint64_t nextConn_ = 0;
    // Server requests answered at once, and sends (through the server or direct), whose answers
    // wait for a window procedure, learn their spins apart.
    os2wire::SpinBudget requestSpin_{kLongestSpin};
    os2wire::SpinBudget sendSpin_{kLongestSpin};
};

thread_local ThreadLink tLink;

} // namespace

void *mapSent(int fd, size_t size, int prot) {
    struct stat st {};
    void *mem = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= size)
        mem = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    return mem == MAP_FAILED ? nullptr : mem;
}

bool available() {
    return tLink.ensure();
}

bool call(uint16_t op, const os2wire::Part *parts, int nparts, Answer *answer) {
    return tLink.call(op, parts, nparts, answer);
}

bool callWakeable(uint16_t op, const void *payload, size_t size, Answer *answer, int wakeFd) {
    os2wire::Part part{payload, size};
    return tLink.call(op, &part, size ? 1 : 0, answer, true, wakeFd);
}

void absorbFrames() {
    tLink.absorbFrames();
}

bool serveSends() {
    return tLink.serveSends();
}

bool call(uint16_t op, const void *payload, size_t size, Answer *answer) {
    os2wire::Part part{payload, size};
    return tLink.call(op, &part, size ? 1 : 0, answer);
}

void setDeliveryHandler(DeliveryHandler handler) {
    gDelivery = handler;
}

void setHeldPostsCheck(bool (*check)()) {
    gHeldPosts = check;
}

bool post(uint16_t op, uint32_t seq, const void *payload, size_t size) {
    return tLink.post(op, seq, payload, size);
}

void closeThread() {
    os2::batch::flush();
    tLink.close();
}

void openDirect() {
    tLink.openDirect();
}

void closeDirect() {
    tLink.closeDirect();
}

void setDirectHandler(DirectHandler handler) {
    gDirect = handler;
}

uint32_t givesPending(uint32_t pid) {
    return gives().pending(pid);
}

void givesReached(uint32_t pid, uint32_t count) {
    gives().reached(pid, count);
}

DirectOutcome sendDirect(uint32_t pid, uint32_t tid, const os2wire::WinMessage &message,
                         uint32_t *result, const std::function<void()> &sent) {
    return tLink.sendDirect(pid, tid, message, result, sent);
}

} // namespace os2::link
