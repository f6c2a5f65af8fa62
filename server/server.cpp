#include "server.h"

#include "os2render/cp850.h"
#include "draw.h"
#include "frame.h"
#include "request_fields.h"
#include "session_path.h"
#include "subpool.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

namespace os2server {
namespace {

constexpr uint32_t NO_ERROR = 0, ERROR_INVALID_FUNCTION = 1, ERROR_TOO_MANY_OPEN_FILES = 4,
                   ERROR_ACCESS_DENIED = 5, ERROR_INVALID_PARAMETER = 87,
                   ERROR_INVALID_PROCID = 303, ERROR_QUE_NO_MEMORY = 334, ERROR_QUE_EMPTY = 342;
constexpr uint32_t kHeapOutOfMemory = 0x00081011u; // SEVERITY_ERROR, PMERR_HEAP_OUT_OF_MEMORY

// Copies a fixed-size name field, which a hostile client may leave unterminated.
std::string fieldString(const char *field, size_t size) {
    size_t len = strnlen(field, size);
    return std::string(field, len);
}

// How many blocks a sub-allocation pool at the object's base has handed out; nothing for an
// object that holds no pool. Read without the guests' lock: a snapshot, for people and tests.
std::optional<uint32_t> poolBlocks(const ShmObject &obj) {
    if (obj.fd < 0 || obj.mappedSize < sizeof(os2wire::subpool::Header))
        return std::nullopt;
    void *view = ::mmap(nullptr, obj.mappedSize, PROT_READ, MAP_SHARED, obj.fd, 0);
    if (view == MAP_FAILED)
        return std::nullopt;
    const auto *bytes = static_cast<const unsigned char *>(view);
    const auto *header = reinterpret_cast<const os2wire::subpool::Header *>(bytes);
    std::optional<uint32_t> blocks;
    if (header->magic == os2wire::subpool::kMagic)
        blocks = os2wire::subpool::countBlocks(bytes, obj.mappedSize);
    ::munmap(view, obj.mappedSize);
    return blocks;
}

} // namespace

Connection::~Connection() {
    if (fd >= 0)
        ::close(fd);
}

Server::Server(std::string sessionDir)
    : sessionDir_(std::move(sessionDir)), buffer_(os2wire::kMaxFrame) {}

Server::~Server() {
    connections_.clear();
    for (int fd : reserve_)
        ::close(fd);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(os2wire::socketPath(sessionDir_).c_str());
    }
    for (int fd : {epollFd_, signalFd_, lockFd_, timerFd_})
        if (fd >= 0)
            ::close(fd);
    if (log_ != nullptr)
        std::fclose(log_);
}

void Server::log(const std::string &line) {
    if (log_ != nullptr) {
        std::fprintf(log_, "%s\n", line.c_str());
        std::fflush(log_);
    }
}

bool Server::start(std::string *error) {
    if (!os2wire::secureSessionDir(sessionDir_, error))
        return false;
    std::string lockPath = sessionDir_ + "/server.lock";
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        *error = "cannot open " + lockPath + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        char pid[32] = {};
        ssize_t n = ::pread(lockFd_, pid, sizeof pid - 1, 0);
        *error = "a system server already runs for session " + sessionDir_;
        if (n > 0)
            *error += " (pid " + std::string(pid, strnlen(pid, static_cast<size_t>(n))) + ")";
        ::close(lockFd_);
        lockFd_ = -1;
        return false;
    }
    std::string pid = std::to_string(::getpid());
    if (::ftruncate(lockFd_, 0) != 0 || ::pwrite(lockFd_, pid.data(), pid.size(), 0) < 0) {
        *error = "cannot write " + lockPath;
        return false;
    }
    log_ = openPrivate(sessionDir_ + "/server.log");
    // The journal's file is rotated past OS2_JOURNAL_LIMIT bytes (a session setting of the
    // environment the server starts in; 8 MiB without it).
    uint64_t journalLimit = Journal::kDefaultFileLimit;
    if (const char *limit = std::getenv("OS2_JOURNAL_LIMIT")) {
        char *end = nullptr;
        unsigned long long v = std::strtoull(limit, &end, 10);
        if (end != limit && *end == '\0' && v >= 4096)
            journalLimit = v;
        else
            log(std::string("ignoring OS2_JOURNAL_LIMIT=") + limit +
                ": not a size of 4096 or more");
    }
    journal_ = std::make_unique<Journal>(sessionDir_ + "/journal.jsonl", journalLimit);

    std::string sockPath = os2wire::socketPath(sessionDir_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sockPath.size() >= sizeof addr.sun_path) {
        *error = "session path too long for a socket: " + sockPath;
        return false;
    }
    std::strcpy(addr.sun_path, sockPath.c_str());
    ::unlink(sockPath.c_str()); // we hold the lock, so a socket file left there is stale
    listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 128) != 0) {
        *error = "cannot listen on " + sockPath + ": " + std::strerror(errno);
        return false;
    }

    // As many descriptors as the system lets us have; a few are kept back for the control tool.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    refillReserve();

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    signalFd_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);

    // The screen size is a session setting; the control tool writes it.
    int width = 1024, height = 768;
    std::ifstream settings(sessionDir_ + "/settings.json");
    if (settings) {
        auto j = nlohmann::json::parse(settings, nullptr, false);
        if (!j.is_discarded() && j.contains("screen") && j["screen"].is_array() &&
            j["screen"].size() == 2 && j["screen"][0].is_number_integer() &&
            j["screen"][1].is_number_integer()) {
            width = std::clamp(j["screen"][0].get<int>(), 320, 4096);
            height = std::clamp(j["screen"][1].get<int>(), 200, 4096);
        }
        if (!j.is_discarded())
            limits_ = Limits::fromSettings(j);
    }
    pm_ = std::make_unique<WindowManager>(*this, width, height);
    pointers_ =
        std::make_unique<Pointers>(os2::icon::Display{width, height, os2::icon::kSessionColors});
    display_ = std::make_unique<Display>(*pm_, *pointers_, width, height);
    display_->setSurfaceBudget(limits_.surfaceBytes);
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);

    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : {listenFd_, signalFd_, timerFd_}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
    }
    log("server started, pid " + pid + ", session " + sessionDir_);
    journal_->add("server_started", {{"pid", ::getpid()}});
    return true;
}

int Server::run() {
    epoll_event events[64];
    while (!stopping_) {
        int n = ::epoll_wait(epollFd_, events, 64, -1);
        ++wakeups_;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            log(std::string("epoll_wait failed: ") + std::strerror(errno));
            return 1;
        }
        for (int i = 0; i < n && !stopping_; ++i) {
            int fd = events[i].data.fd;
            if (fd == listenFd_) {
                accept();
            } else if (fd == timerFd_) {
                uint64_t expirations;
                while (::read(timerFd_, &expirations, sizeof expirations) == sizeof expirations) {
                }
                pm_->fireTimers();
                expireClaims();
                expireSilent();
                pauseListening(false);
                timersChanged();
            } else if (fd == signalFd_) {
                signalfd_siginfo info{};
                while (::read(signalFd_, &info, sizeof info) == sizeof info)
                    stopping_ = true;
            } else {
                auto it = connections_.find(fd);
                if (it == connections_.end())
                    continue;
                Connection &conn = *it->second;
                if ((events[i].events & EPOLLOUT) != 0 && !flushOutbox(conn)) {
                    closeConnection(&conn);
                    continue;
                }
                if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0)
                    readable(conn);
            }
        }
    }
    log("server stopping");
    journal_->add("server_stopped", {{"pid", ::getpid()}});
    return 0;
}

void Server::windowsForgotten(const std::vector<uint32_t> &hwnds) {
    if (display_)
        display_->forget(hwnds);
}

void Server::timersChanged() {
    itimerspec due{};
    auto next = pm_->nextDeadline();
    for (const auto &[name, claim] : nameClaims_)
        if (!next || claim.until < *next)
            next = claim.until;
    for (const WaitingOpen &w : waitingOpens_)
        if (!next || w.since + kClaimTime < *next)
            next = w.since + kClaimTime;
    // Not accepting for want of descriptors: try again in a moment.
    if (listenPaused_) {
        auto retry = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        if (!next || retry < *next)
            next = retry;
    }
    // The oldest silent connection is due first; those that spoke since are dropped from the
    // front on the way.
    while (!silent_.empty()) {
        auto [fd, serial] = silent_.front();
        auto it = connections_.find(fd);
        if (it == connections_.end() || it->second->serial != serial || it->second->helloDone) {
            silent_.pop_front();
            continue;
        }
        auto due = it->second->acceptedAt + kHelloTimeout;
        if (!next || due < *next)
            next = due;
        break;
    }
    if (next) {
        auto delta = *next - std::chrono::steady_clock::now();
        auto ns = std::max<long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(delta).count(), 1);
        due.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        due.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    ::timerfd_settime(timerFd_, 0, &due, nullptr);
}

void Server::refillReserve() {
    while (reserve_.size() < kReserveFds) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        reserve_.push_back(fd);
    }
}

void Server::pauseListening(bool paused) {
    if (paused == listenPaused_)
        return;
    listenPaused_ = paused;
    if (paused) {
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
    } else {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listenFd_;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
    }
}

bool Server::dropOldestSilent() {
    while (!silent_.empty()) {
        auto [fd, serial] = silent_.front();
        silent_.pop_front();
        auto it = connections_.find(fd);
        if (it == connections_.end() || it->second->serial != serial || it->second->helloDone)
            continue;
        // A hello already on its way is taken first: only a connection that said nothing goes.
        readable(*it->second);
        it = connections_.find(fd);
        if (it == connections_.end() || it->second->serial != serial)
            return true;
        if (it->second->helloDone)
            continue;
        log("closing a connection of pid " + std::to_string(it->second->pid) +
            " that said no hello, to make room");
        closeConnection(it->second.get());
        return true;
    }
    return false;
}

void Server::expireSilent() {
    auto now = std::chrono::steady_clock::now();
    while (!silent_.empty()) {
        auto [fd, serial] = silent_.front();
        auto it = connections_.find(fd);
        if (it == connections_.end() || it->second->serial != serial || it->second->helloDone) {
            silent_.pop_front();
            continue;
        }
        if (it->second->acceptedAt + kHelloTimeout > now)
            return;
        silent_.pop_front();
        log("closing a connection of pid " + std::to_string(it->second->pid) +
            " that said no hello in time");
        closeConnection(it->second.get());
    }
}

void Server::accept() {
    // A burst at a time, so that a flood of connections does not starve the clients already in.
    for (int burst = 0; burst < kAcceptBurst; ++burst) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        bool onReserve = false;
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            // Without a descriptor to give, accept fails whether or not anybody waits.
            pollfd waiting{listenFd_, POLLIN, 0};
            if (::poll(&waiting, 1, 0) != 1)
                break;
            // Out of descriptors: a connection that never said hello makes room, else one of
            // the reserve takes the newcomer, who must then be a control tool or a viewer.
            if (dropOldestSilent())
                continue;
            if (!reserve_.empty()) {
                ::close(reserve_.back());
                reserve_.pop_back();
                fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                onReserve = fd >= 0;
            }
            if (fd < 0) {
                // Nothing to close and nothing kept back: newcomers wait in the backlog until a
                // connection ends, rather than wake the server again and again.
                ++refused_;
                refillReserve();
                pauseListening(true);
                log("out of descriptors: not accepting for a moment");
                break;
            }
        }
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            break;
        }
        int size = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        // Only processes of this user may join the session.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            log("refused a connection from another user");
            ::close(fd);
            refillReserve();
            continue;
        }
        if (silentCount_ >= kMaxSilent)
            dropOldestSilent();
        auto conn = std::make_unique<Connection>();
        conn->fd = fd;
        conn->pid = static_cast<uint32_t>(cred.pid);
        conn->serial = nextSerial_++;
        conn->acceptedAt = std::chrono::steady_clock::now();
        conn->onReserve = onReserve;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
        silent_.emplace_back(fd, conn->serial);
        ++silentCount_;
        connections_[fd] = std::move(conn);
    }
    timersChanged();
}

void Server::readable(Connection &conn) {
    os2wire::Header h{};
    int fds[os2wire::kMaxFds];
    int nfds = 0;
    auto result = os2wire::recvFrame(conn.fd, buffer_.data(), buffer_.size(), &h, fds, &nfds);
    if (result == os2wire::RecvResult::Frame) {
        dispatch(conn, h, buffer_.data() + sizeof(os2wire::Header), fds, nfds);
        for (int i = 0; i < nfds; ++i)
            ::close(fds[i]);
        return;
    }
    for (int i = 0; i < nfds; ++i)
        ::close(fds[i]);
    if (result == os2wire::RecvResult::Malformed)
        log("dropping connection of pid " + std::to_string(conn.pid) + ": malformed frame");
    else if (result == os2wire::RecvResult::Error && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    closeConnection(&conn);
}

void Server::closeConnection(Connection *conn) {
    int fd = conn->fd;
    if (!conn->helloDone)
        --silentCount_;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    std::erase_if(waitingReads_, [conn](const WaitingRead &w) { return w.conn == conn; });
    std::erase_if(waitingOpens_, [conn](const WaitingOpen &w) { return w.conn == conn; });
    if (pm_)
        pm_->connectionClosed(*conn);
    if (Process *p = conn->process) {
        std::erase(p->threads, conn);
        if (p->lifetime == conn) {
            p->lifetime = nullptr;
            processEnded(*p);
        }
    }
    connections_.erase(fd);
    refillReserve();
    pauseListening(false);
}

void Server::processEnded(Process &process) {
    uint32_t pid = process.pid;
    log("process " + std::to_string(pid) + " ended");
    shm_.processEnded(pid);
    queues_.processEnded(pid);
    {
        std::vector<std::string> claimed;
        for (const auto &[name, claim] : nameClaims_)
            if (claim.pid == pid)
                claimed.push_back(name);
        for (const auto &name : claimed)
            releaseClaim(name, pid);
    }
    pointers_->processEnded(pid);
    strings_.processEnded(pid);
    // Its threads' connections end with it, even when the kernel has not closed them yet.
    std::vector<Connection *> threads = process.threads;
    for (Connection *t : threads) {
        t->process = nullptr;
        closeConnection(t);
    }
    if (pm_)
        pm_->processEnded(pid);
    journal_->add("process_ended", {{"pid", pid}, {"exe", process.exe}});
    processes_.erase(pid);
}

Process *Server::process(uint32_t pid) {
    auto it = processes_.find(pid);
    return it == processes_.end() ? nullptr : it->second.get();
}

void Server::flushMaps(Connection &conn) {
    Process *p = conn.process;
    if (p == nullptr || p->pendingMaps.empty())
        return;
    std::vector<uint32_t> bases;
    bases.swap(p->pendingMaps);
    for (uint32_t base : bases) {
        ShmObject *obj = shm_.find(base);
        if (obj == nullptr || obj->base != base || obj->holders.count(p->pid) == 0)
            continue;
        os2wire::MapObject m{obj->base, obj->mappedSize, obj->access[p->pid], 0};
        os2wire::Part part{&m, sizeof m};
        os2wire::sendFrame(conn.fd, os2wire::kOpMapObject, 0, &part, 1, &obj->fd, 1);
    }
}

bool Server::sendTo(Connection &conn, uint16_t op, uint32_t seq, const os2wire::Part *parts,
                    int nparts, const int *fds, int nfds) {
    flushMaps(conn);
    if (!conn.outbox.empty() && nfds == 0) {
        // Behind frames still waiting: in order after them.
        std::vector<uint8_t> frame(sizeof(os2wire::Header));
        os2wire::Header h{os2wire::kMagic, op, 0, seq, 0};
        for (int i = 0; i < nparts; ++i) {
            const auto *p = static_cast<const uint8_t *>(parts[i].data);
            frame.insert(frame.end(), p, p + parts[i].size);
        }
        h.size = static_cast<uint32_t>(frame.size() - sizeof h);
        std::memcpy(frame.data(), &h, sizeof h);
        conn.outbox.push_back(std::move(frame));
        return true;
    }
    return os2wire::sendFrame(conn.fd, op, seq, parts, nparts, fds, nfds);
}

void Server::replyText(Connection &conn, uint32_t seq, const std::string &text, uint32_t rc) {
    os2wire::Reply r{};
    r.rc = rc;
    constexpr size_t kPiece = os2wire::kMaxFrame - sizeof(os2wire::Header) - sizeof r;
    if (text.size() <= kPiece) {
        reply(conn, seq, r, text.data(), text.size());
        return;
    }
    for (size_t at = 0; at < text.size(); at += kPiece) {
        size_t n = std::min(kPiece, text.size() - at);
        os2wire::Header h{os2wire::kMagic, os2wire::kOpReply,
                          at + n < text.size() ? os2wire::kFrameMore : uint16_t{0}, seq,
                          static_cast<uint32_t>(sizeof r + n)};
        std::vector<uint8_t> frame(sizeof h + sizeof r + n);
        std::memcpy(frame.data(), &h, sizeof h);
        std::memcpy(frame.data() + sizeof h, &r, sizeof r);
        std::memcpy(frame.data() + sizeof h + sizeof r, text.data() + at, n);
        conn.outbox.push_back(std::move(frame));
    }
    if (!flushOutbox(conn))
        conn.outbox.clear(); // the peer is gone; its end closes the connection
}

bool Server::flushOutbox(Connection &conn) {
    while (!conn.outbox.empty()) {
        const std::vector<uint8_t> &frame = conn.outbox.front();
        ssize_t n = ::send(conn.fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0)
            return false;
        conn.outbox.pop_front();
    }
    // Told when there is room again, and only while something waits for it.
    if (conn.watchingWrite != !conn.outbox.empty()) {
        conn.watchingWrite = !conn.outbox.empty();
        epoll_event ev{};
        ev.events = EPOLLIN | (conn.watchingWrite ? uint32_t{EPOLLOUT} : 0u);
        ev.data.fd = conn.fd;
        ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, conn.fd, &ev);
    }
    return true;
}

bool Server::reply(Connection &conn, uint32_t seq, const os2wire::Reply &r, const void *extra,
                   size_t extraSize, const int *fds, int nfds) {
    os2wire::Part parts[2] = {{&r, sizeof r}, {extra, extraSize}};
    return sendTo(conn, os2wire::kOpReply, seq, parts, extraSize ? 2 : 1, fds, nfds);
}

bool Server::replyRc(Connection &conn, uint32_t seq, uint32_t rc) {
    os2wire::Reply r{};
    r.rc = rc;
    return reply(conn, seq, r);
}

void Server::dispatch(Connection &conn, const os2wire::Header &h, const uint8_t *payload, int *,
                      int) {
    if (!conn.helloDone) {
        hello(conn, h, payload);
        return;
    }
    if (h.op >= os2wire::kOpCtlFirst) {
        // Screenshots to any path, holdings, input and shutdown are the control tool's alone.
        if (conn.role != os2wire::kRoleControl) {
            bool control = os2wire::isControlOp(h.op);
            if (control)
                log("refused control request op " + std::to_string(h.op) + " from pid " +
                    std::to_string(conn.pid) + " (not the control tool)");
            if (h.seq != os2wire::kNoAnswer)
                replyRc(conn, h.seq, control ? ERROR_ACCESS_DENIED : ERROR_INVALID_FUNCTION);
            return;
        }
        controlRequest(conn, h, payload);
        return;
    }
    if (conn.role == os2wire::kRoleViewer || conn.role == os2wire::kRoleControl) {
        if (h.op == os2wire::kOpViewerAttach) {
            os2wire::Reply r{};
            int fd = display_->screenFd();
            r.rc = fd >= 0 ? 0 : 8;
            r.value[0] = static_cast<uint32_t>(pm_->screenWidth());
            r.value[1] = static_cast<uint32_t>(pm_->screenHeight());
            reply(conn, h.seq, r, nullptr, 0, fd >= 0 ? &fd : nullptr, fd >= 0 ? 1 : 0);
            return;
        }
        if (h.op == os2wire::kOpViewerFrame) {
            auto rects = display_->recomposeForViewers();
            if (rects.size() > 4096) // a screen in more pieces than that is a whole screen
                rects = {os2wire::DeviceRect{0, 0, pm_->screenWidth(), pm_->screenHeight()}};
            os2wire::Reply r{};
            int32_t px, py;
            pm_->pointerPosition(&px, &py);
            r.value[0] = static_cast<uint32_t>(rects.size());
            reply(conn, h.seq, r, rects.data(), rects.size() * sizeof(os2wire::DeviceRect));
            return;
        }
    }
    if (conn.process == nullptr) {
        replyRc(conn, h.seq, ERROR_INVALID_FUNCTION);
        return;
    }
    if (h.op == os2wire::kOpPaint || h.op == os2wire::kOpTextQuery) {
        if (!displayRequest(conn, h, payload))
            replyRc(conn, h.seq, 0x00081208u);
        return;
    }
    if (h.op >= os2wire::kOpStrAdd && h.op <= os2wire::kOpStrQuery) {
        if (!stringRequest(conn, h, payload))
            replyRc(conn, h.seq, 0x00081208u);
        return;
    }
    if (h.op >= os2wire::kOpPointerFromData && h.op <= os2wire::kOpPointerReserve) {
        if (!pointerRequest(conn, h, payload)) {
            log("malformed pointer request op " + std::to_string(h.op) + " from pid " +
                std::to_string(conn.pid));
            if (h.seq != os2wire::kNoAnswer)
                replyRc(conn, h.seq, 0x00081208u);
        }
        return;
    }
    if (h.op >= os2wire::kOpPmFirst && pm_->request(conn, h, payload)) {
        timersChanged();
        return;
    }
    kernelRequest(conn, h, payload);
}

void Server::hello(Connection &conn, const os2wire::Header &h, const uint8_t *payload) {
    os2wire::Hello hello;
    if (h.op != os2wire::kOpHello || !os2wire::readExact(h, payload, &hello)) {
        log("dropping connection of pid " + std::to_string(conn.pid) + ": no hello");
        closeConnection(&conn);
        return;
    }
    if (hello.version != os2wire::kVersion) {
        replyRc(conn, h.seq, ERROR_INVALID_PARAMETER);
        closeConnection(&conn);
        return;
    }
    // The reserve is for the control tool and viewers: a guest waits for a free descriptor.
    if (conn.onReserve && hello.role != os2wire::kRoleControl &&
        hello.role != os2wire::kRoleViewer) {
        log("refused pid " + std::to_string(conn.pid) + ": out of descriptors");
        replyRc(conn, h.seq, ERROR_TOO_MANY_OPEN_FILES);
        closeConnection(&conn);
        return;
    }
    conn.role = hello.role;
    conn.tid = hello.tid;
    conn.exe = fieldString(hello.exe, sizeof hello.exe);
    conn.helloDone = true;
    --silentCount_;
    // The kernel's view of the peer decides which process this is, not what the peer claims.
    if (conn.role == os2wire::kRoleProcess) {
        if (processes_.count(conn.pid) != 0) {
            replyRc(conn, h.seq, ERROR_INVALID_PARAMETER);
            closeConnection(&conn);
            return;
        }
        auto p = std::make_unique<Process>();
        p->pid = conn.pid;
        p->exe = conn.exe;
        p->lifetime = &conn;
        conn.process = p.get();
        processes_[conn.pid] = std::move(p);
        journal_->add("process_started", {{"pid", conn.pid}, {"exe", conn.exe}});
    } else if (conn.role == os2wire::kRoleThread) {
        Process *p = process(conn.pid);
        if (p == nullptr) {
            replyRc(conn, h.seq, ERROR_INVALID_PARAMETER);
            closeConnection(&conn);
            return;
        }
        conn.process = p;
        p->threads.push_back(&conn);
    } else if (conn.role != os2wire::kRoleControl && conn.role != os2wire::kRoleViewer) {
        replyRc(conn, h.seq, ERROR_INVALID_PARAMETER);
        closeConnection(&conn);
        return;
    }
    os2wire::Reply r{};
    r.value[0] = conn.pid;
    reply(conn, h.seq, r);
}

void Server::kernelRequest(Connection &conn, const os2wire::Header &h, const uint8_t *payload) {
    const uint32_t pid = conn.pid;
    os2wire::Reply r{};
    switch (h.op) {
    case os2wire::kOpPing:
        reply(conn, h.seq, r);
        return;
    case os2wire::kOpShmAlloc: {
        os2wire::ShmAlloc req;
        if (!os2wire::readExact(h, payload, &req))
            break;
        ShmObject *obj = nullptr;
        std::string name = fieldString(req.name, sizeof req.name);
        r.rc = shm_.allocate(pid, req.size, req.flags, name, &obj);
        std::string upper;
        if (!name.empty() && normaliseName(name, "\\SHAREMEM\\", &upper))
            releaseClaim(upper, pid);
        if (r.rc != NO_ERROR) {
            reply(conn, h.seq, r);
            return;
        }
        replyObject(conn, h.seq, *obj);
        return;
    }
    case os2wire::kOpShmGetNamed: {
        os2wire::ShmGetNamed req;
        if (!os2wire::readExact(h, payload, &req))
            break;
        openNamed(conn, h.seq, req);
        return;
    }
    case os2wire::kOpShmGet: {
        os2wire::ShmAddress req;
        if (!os2wire::readExact(h, payload, &req))
            break;
        ShmObject *obj = nullptr;
        r.rc = shm_.getGettable(pid, req.base, req.flags, &obj);
        if (r.rc != NO_ERROR) {
            reply(conn, h.seq, r);
            return;
        }
        replyObject(conn, h.seq, *obj);
        return;
    }
    case os2wire::kOpShmGive: {
        os2wire::ShmGive req;
        if (!os2wire::readExact(h, payload, &req))
            break;
        Process *target = process(req.pid);
        if (target == nullptr) {
            replyRc(conn, h.seq, ERROR_INVALID_PROCID);
            return;
        }
        ShmObject *obj = nullptr;
        r.rc = shm_.give(pid, req.base, req.pid, req.flags, &obj);
        if (r.rc == NO_ERROR && req.pid != pid)
            target->pendingMaps.push_back(obj->base);
        reply(conn, h.seq, r);
        return;
    }
    case os2wire::kOpShmFree: {
        os2wire::ShmAddress req;
        if (!os2wire::readExact(h, payload, &req))
            break;
        ShmObject *obj = shm_.find(req.base);
        if (obj == nullptr || obj->base != req.base || obj->holders.count(pid) == 0) {
            replyRc(conn, h.seq, 487);
            return;
        }
        uint32_t remaining = obj->holders[pid] - 1;
        r.rc = shm_.release(pid, req.base);
        r.value[0] = remaining; // 0: this process no longer holds it and may unmap
        reply(conn, h.seq, r);
        return;
    }
    case os2wire::kOpShmQuery: {
        os2wire::ShmAddress req;
        if (!os2wire::readExact(h, payload, &req))
            break;
        ShmObject *obj = shm_.find(req.base);
        if (obj == nullptr || obj->holders.count(pid) == 0) {
            replyRc(conn, h.seq, 487);
            return;
        }
        r.value[0] = obj->base;
        r.value[1] = obj->size;
        r.value[2] = obj->access[pid];
        r.value[3] = obj->flags;
        reply(conn, h.seq, r, nullptr, 0, &obj->fd, 1);
        return;
    }
    case os2wire::kOpQueueCreate: {
        os2wire::QueueCreate req;
        if (!os2wire::readExact(h, payload, &req))
            break;
        if (queues_.ownedBy(pid) >= limits_.queues) {
            log("queue refused: pid " + std::to_string(pid) + " holds its limit of " +
                std::to_string(limits_.queues));
            replyRc(conn, h.seq, ERROR_QUE_NO_MEMORY);
            return;
        }
        r.rc =
            queues_.create(pid, fieldString(req.name, sizeof req.name), req.priority, &r.value[0]);
        reply(conn, h.seq, r);
        return;
    }
    case os2wire::kOpQueueOpen: {
        os2wire::QueueOpen req;
        if (!os2wire::readExact(h, payload, &req))
            break;
        r.rc = queues_.open(pid, fieldString(req.name, sizeof req.name), &r.value[0], &r.value[1]);
        reply(conn, h.seq, r);
        return;
    }
    case os2wire::kOpQueueWrite: {
        os2wire::QueueWrite req;
        if (!os2wire::readExact(h, payload, &req))
            break;
        QueueElement e{0, req.request, req.length, req.address, req.priority, pid};
        r.rc = queues_.write(pid, req.handle, e);
        reply(conn, h.seq, r);
        if (r.rc == NO_ERROR)
            wakeQueueReaders(queues_.ownerOf(req.handle));
        return;
    }
    case os2wire::kOpQueueRead: {
        os2wire::QueueRead req;
        if (!os2wire::readExact(h, payload, &req))
            break;
        queueRead(conn, h.seq, req);
        return;
    }
    case os2wire::kOpQueueQuery:
    case os2wire::kOpQueuePurge:
    case os2wire::kOpQueueClose: {
        os2wire::QueueHandle req;
        if (!os2wire::readExact(h, payload, &req))
            break;
        if (h.op == os2wire::kOpQueueQuery)
            r.rc = queues_.count(pid, req.handle, &r.value[0]);
        else if (h.op == os2wire::kOpQueuePurge)
            r.rc = queues_.purge(pid, req.handle);
        else
            r.rc = queues_.close(pid, req.handle);
        reply(conn, h.seq, r);
        return;
    }
    case os2wire::kOpJournal:
        if (h.size < sizeof(os2wire::Journal))
            break;
        journalFromGuest(conn, payload, h.size);
        replyRc(conn, h.seq, NO_ERROR);
        return;
    default:
        replyRc(conn, h.seq, ERROR_INVALID_FUNCTION);
        return;
    }
    // A request whose payload does not fit its op: answer, keep serving.
    log("malformed request op " + std::to_string(h.op) + " from pid " + std::to_string(pid));
    replyRc(conn, h.seq, ERROR_INVALID_PARAMETER);
}

bool Server::displayRequest(Connection &conn, const os2wire::Header &h, const uint8_t *payload) {
    os2wire::Reply r{};
    if (h.op == os2wire::kOpPaint) {
        os2wire::Paint p;
        if (!os2wire::readHead(h, payload, &p))
            return false;
        // Only the window's own thread paints into it, as only it may have a space for it.
        if (pm_->windowExists(p.hwnd) && !pm_->ownedByThread(p.hwnd, conn)) {
            log("refused painting into window " + std::to_string(p.hwnd) + " by pid " +
                std::to_string(conn.pid) + " tid " + std::to_string(conn.tid));
            replyRc(conn, h.seq, 0x00081009u); // PMERR_CALL_FROM_WRONG_THREAD
            return true;
        }
        bool overBudget = false;
        bool ok = display_->paint(p.hwnd, p.flags,
                                  std::span<const uint8_t>(payload + sizeof p, h.size - sizeof p),
                                  &overBudget);
        if (overBudget)
            log("surface of window " + std::to_string(p.hwnd) + " refused: pid " +
                std::to_string(conn.pid) + " holds its limit of surface memory");
        r.rc = ok ? 0 : overBudget ? 0x00081011u /* PMERR_HEAP_OUT_OF_MEMORY */ : 0x00081001u;
        reply(conn, h.seq, r);
        return true;
    }
    os2wire::TextQuery q;
    if (!os2wire::readHead(h, payload, &q))
        return false;
    if (q.length != h.size - sizeof q)
        return false;
    // The rectangle's corners are clamped as a drawn text's are, so no width overflows.
    namespace draw = os2wire::draw;
    os2render::Rect rect{draw::clampCoord(q.xLeft), draw::clampCoord(q.yBottom),
                         draw::clampCoord(q.xRight), draw::clampCoord(q.yTop)};
    auto layout = display_->layoutText(
        rect, std::string_view(reinterpret_cast<const char *>(payload + sizeof q), q.length),
        q.flags);
    r.value[0] = static_cast<uint32_t>(layout.extent.xLeft);
    r.value[1] = static_cast<uint32_t>(layout.extent.yBottom);
    r.value[2] = static_cast<uint32_t>(layout.extent.xRight);
    r.value[3] = static_cast<uint32_t>(layout.extent.yTop);
    r.value[4] = static_cast<uint32_t>(layout.consumed);
    reply(conn, h.seq, r);
    return true;
}

bool Server::stringRequest(Connection &conn, const os2wire::Header &h, const uint8_t *payload) {
    os2wire::Reply r{};
    if (h.op == os2wire::kOpStrAdd) {
        size_t len = strnlen(reinterpret_cast<const char *>(payload), h.size);
        if (len == h.size || len > StringHandles::kMaxLength)
            return false;
        if (strings_.heldBy(conn.pid) >= limits_.stringHandles) {
            log("string handle refused: pid " + std::to_string(conn.pid) + " holds its limit of " +
                std::to_string(limits_.stringHandles));
            replyRc(conn, h.seq, kHeapOutOfMemory);
            return true;
        }
        r.value[0] =
            strings_.add(conn.pid, std::string(reinterpret_cast<const char *>(payload), len));
        reply(conn, h.seq, r);
        return true;
    }
    os2wire::WinRef ref;
    if (!os2wire::readExact(h, payload, &ref))
        return false;
    if (h.op == os2wire::kOpStrDelete) {
        r.rc = strings_.remove(conn.pid, ref.hwnd) ? 0 : 0x00081208u;
        reply(conn, h.seq, r);
        return true;
    }
    auto text = strings_.text(ref.hwnd);
    if (!text) {
        replyRc(conn, h.seq, 0x00081208u);
        return true;
    }
    reply(conn, h.seq, r, text->c_str(), text->size() + 1);
    return true;
}

bool Server::pointerRequest(Connection &conn, const os2wire::Header &h, const uint8_t *payload) {
    constexpr uint32_t kInvalidPointer = 0x0008101Bu; // SEVERITY_ERROR, PMERR_INVALID_HPTR
    os2wire::Reply r{};
    if (h.op == os2wire::kOpPointerFromData) {
        os2wire::PointerData d;
        if (!os2wire::readHead(h, payload, &d))
            return false;
        if (d.size != h.size - sizeof d)
            return false;
        std::string error;
        std::string source = fieldString(d.source, sizeof d.source);
        // A reserved handle was counted when it was reserved.
        if (d.hptr == 0 && pointers_->heldBy(conn.pid) >= limits_.pointers) {
            log("pointer refused (" + source + "): pid " + std::to_string(conn.pid) +
                " holds its limit of " + std::to_string(limits_.pointers) + " pointer handles");
            replyRc(conn, h.seq, kHeapOutOfMemory);
            return true;
        }
        if (d.hptr != 0) {
            // The process named the handle and does not wait: a refusal goes to the log only.
            if (!pointers_->createAt(conn.pid, d.hptr,
                                     std::span<const uint8_t>(payload + sizeof d, d.size), source,
                                     &error))
                log("not an icon (" + source + ") for handle " + std::to_string(d.hptr) +
                    " of pid " + std::to_string(conn.pid) + ": " + error);
            return true;
        }
        bool exhausted = false;
        auto hptr =
            pointers_->create(conn.pid, std::span<const uint8_t>(payload + sizeof d, d.size),
                              source, &error, &exhausted);
        if (!hptr && exhausted) {
            log("no pointer for pid " + std::to_string(conn.pid) + ": " + error);
            r.rc = 0x00081011u; // PMERR_HEAP_OUT_OF_MEMORY
        } else if (!hptr) {
            // Not an icon: the caller gets no handle, and the log says why.
            log("not an icon (" + source + "): " + error);
            r.rc = 0x00081034u; // PMERR_INVALID_RESOURCE_FORMAT
        } else {
            r.value[0] = *hptr;
        }
        reply(conn, h.seq, r);
        return true;
    }
    os2wire::WinRef ref;
    if (!os2wire::readExact(h, payload, &ref))
        return false;
    if (h.op == os2wire::kOpPointerReserve) {
        size_t held = pointers_->heldBy(conn.pid);
        uint32_t room =
            held < limits_.pointers ? static_cast<uint32_t>(limits_.pointers - held) : 0;
        auto [first, count] = room == 0 ? std::pair<uint32_t, uint32_t>{0, 0}
                                        : pointers_->reserve(conn.pid, std::min(ref.hwnd, room));
        r.value[0] = first;
        r.value[1] = count;
        reply(conn, h.seq, r);
        return true;
    }
    if (h.op == os2wire::kOpPointerSystem) {
        auto hptr = pointers_->system(ref.hwnd);
        r.rc = hptr ? 0 : 0x00081003u; // PMERR_PARAMETER_OUT_OF_RANGE
        r.value[0] = hptr.value_or(0);
    } else if (h.op == os2wire::kOpPointerDestroy) {
        r.rc = pointers_->destroy(conn.pid, ref.hwnd) ? 0 : kInvalidPointer;
    } else {
        const Pointer *p = pointers_->find(ref.hwnd);
        if (p == nullptr) {
            r.rc = kInvalidPointer;
        } else {
            r.value[0] = static_cast<uint32_t>(p->width);
            r.value[1] = static_cast<uint32_t>(p->height);
            r.value[2] = static_cast<uint32_t>(p->hotspotX);
            r.value[3] = static_cast<uint32_t>(p->hotspotY);
        }
    }
    reply(conn, h.seq, r);
    return true;
}

void Server::openNamed(Connection &conn, uint32_t seq, const os2wire::ShmGetNamed &req,
                       std::optional<std::chrono::steady_clock::time_point> waitingSince) {
    os2wire::Reply r{};
    std::string name = fieldString(req.name, sizeof req.name);
    std::string upper;
    bool valid = normaliseName(name, "\\SHAREMEM\\", &upper);
    const auto now = std::chrono::steady_clock::now();
    if (valid) {
        auto claim = nameClaims_.find(upper);
        const auto since = waitingSince.value_or(now);
        if (claim != nameClaims_.end() && claim->second.pid != conn.pid &&
            claim->second.until > now && since + kClaimTime > now) {
            waitingOpens_.push_back(WaitingOpen{&conn, seq, req, since});
            timersChanged();
            return;
        }
    }
    ShmObject *obj = nullptr;
    r.rc = shm_.getNamed(conn.pid, name, req.flags, &obj);
    if (r.rc == 2 && valid) {
        auto claim = nameClaims_.find(upper);
        if (claim == nameClaims_.end() || claim->second.until <= now) {
            nameClaims_[upper] = NameClaim{conn.pid, now + kClaimTime};
            timersChanged();
        }
    }
    if (r.rc != NO_ERROR) {
        reply(conn, seq, r);
        return;
    }
    replyObject(conn, seq, *obj);
}

void Server::replyObject(Connection &conn, uint32_t seq, ShmObject &obj) {
    os2wire::Reply r{};
    r.value[0] = obj.base;
    r.value[1] = obj.mappedSize;
    r.value[2] = obj.access[conn.pid];
    reply(conn, seq, r, nullptr, 0, &obj.fd, 1);
}

void Server::releaseClaim(const std::string &name, uint32_t pid) {
    auto claim = nameClaims_.find(name);
    if (claim == nameClaims_.end() || claim->second.pid != pid)
        return;
    nameClaims_.erase(claim);
    std::vector<WaitingOpen> waiting;
    waiting.swap(waitingOpens_);
    for (const WaitingOpen &w : waiting)
        openNamed(*w.conn, w.seq, w.req, w.since);
}

void Server::expireClaims() {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, uint32_t>> expired;
    for (const auto &[name, claim] : nameClaims_)
        if (claim.until <= now)
            expired.emplace_back(name, claim.pid);
    for (const auto &[name, pid] : expired)
        releaseClaim(name, pid);
    // Whoever has waited its moment is answered as things stand.
    if (std::any_of(waitingOpens_.begin(), waitingOpens_.end(),
                    [&](const WaitingOpen &w) { return w.since + kClaimTime <= now; })) {
        std::vector<WaitingOpen> waiting;
        waiting.swap(waitingOpens_);
        for (const WaitingOpen &w : waiting)
            openNamed(*w.conn, w.seq, w.req, w.since);
    }
}

void Server::queueRead(Connection &conn, uint32_t seq, const os2wire::QueueRead &req) {
    QueueElement e{};
    uint32_t rc = queues_.read(conn.pid, req.handle, req.element, req.peek != 0, &e);
    if (rc == ERROR_QUE_EMPTY && req.wait == 0) {
        waitingReads_.push_back(WaitingRead{&conn, seq, req});
        return;
    }
    os2wire::Reply r{};
    r.rc = rc;
    if (rc == NO_ERROR) {
        r.value[0] = e.request;
        r.value[1] = e.length;
        r.value[2] = e.address;
        r.value[3] = e.priority;
        r.value[4] = e.pid;
    }
    reply(conn, seq, r);
}

void Server::wakeQueueReaders(uint32_t ownerPid) {
    std::vector<WaitingRead> waiting;
    waiting.swap(waitingReads_);
    for (const WaitingRead &w : waiting) {
        if (w.conn->pid != ownerPid) {
            waitingReads_.push_back(w);
            continue;
        }
        queueRead(*w.conn, w.seq, w.req);
    }
}

void Server::journalFromGuest(Connection &conn, const uint8_t *payload, uint32_t size) {
    os2wire::Journal j;
    std::memcpy(&j, payload, sizeof j);
    const char *text = reinterpret_cast<const char *>(payload + sizeof j);
    size_t rest = size - sizeof j;
    size_t len1 = strnlen(text, rest);
    std::string text1(text, len1);
    std::string text2;
    if (len1 + 1 < rest)
        text2.assign(text + len1 + 1, strnlen(text + len1 + 1, rest - len1 - 1));
    nlohmann::json f = {{"pid", conn.pid}, {"tid", conn.tid}};
    switch (j.kind) {
    case os2wire::kJournalBeep:
        f["frequency"] = j.a;
        f["duration"] = j.b;
        journal_->add("beep", f);
        break;
    case os2wire::kJournalAlarm:
        f["style"] = j.a;
        journal_->add("alarm", f);
        break;
    case os2wire::kJournalMsgBoxShown:
    case os2wire::kJournalMsgBoxClosed:
        f["hwnd"] = j.a;
        f["title"] = os2render::cp850ToUtf8(text1);
        f["text"] = os2render::cp850ToUtf8(text2);
        if (j.kind == os2wire::kJournalMsgBoxClosed)
            f["result"] = j.b;
        journal_->add(j.kind == os2wire::kJournalMsgBoxShown ? "msgbox_shown" : "msgbox_closed", f);
        break;
    case os2wire::kJournalProgramStart:
        f["program"] = os2render::cp850ToUtf8(text1);
        f["started"] = j.a;
        if (j.a == 0) {
            f["error"] = j.b;
            f["reason"] = os2render::cp850ToUtf8(text2);
        }
        journal_->add("program_start", f);
        break;
    default:
        f["text"] = os2render::cp850ToUtf8(text1);
        journal_->add("note", f);
        break;
    }
}

void Server::controlRequest(Connection &conn, const os2wire::Header &h, const uint8_t *payload) {
    nlohmann::json out;
    std::string request(reinterpret_cast<const char *>(payload), h.size);
    if (pm_->controlAsync(conn, h.seq, h.op, request))
        return;
    if (auto answer = pm_->control(h.op, request)) {
        replyText(conn, h.seq,
                  answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return;
    }
    switch (h.op) {
    case os2wire::kOpCtlStatus:
        out = {{"pid", ::getpid()},
               {"session", sessionDir_},
               {"processes", processes_.size()},
               {"limits", limits_.toJson()},
               {"display", display_->stats()},
               {"connections",
                {{"open", connections_.size()},
                 {"without_hello", silentCount_},
                 {"refused", refused_},
                 {"wakeups", wakeups_}}}};
        break;
    case os2wire::kOpCtlShutdown:
        out = {{"stopping", true}};
        stopping_ = true;
        break;
    case os2wire::kOpCtlScreenshot: {
        auto j = nlohmann::json::parse(request, nullptr, false);
        std::string path = fields::text(j, "path");
        std::string error;
        if (path.empty())
            out = {{"error", "no path"}};
        else if (display_->screenshot(path, fields::number(j, "hwnd", 0u), &error))
            out = {{"ok", true}, {"path", path}};
        else
            out = {{"error", error}};
        break;
    }
    case os2wire::kOpCtlPixel: {
        auto j = nlohmann::json::parse(request, nullptr, false);
        if (!j.is_object()) {
            out = {{"error", "bad pixel request"}};
            break;
        }
        out = {{"argb", display_->pixel(fields::number(j, "x", 0), fields::number(j, "y", 0))}};
        break;
    }
    case os2wire::kOpCtlProcesses:
        out = nlohmann::json::array();
        for (const auto &[pid, p] : processes_)
            out.push_back({{"pid", pid}, {"exe", p->exe}, {"threads", p->threads.size()}});
        break;
    case os2wire::kOpCtlHoldings: {
        out = nlohmann::json::object();
        nlohmann::json objects = nlohmann::json::array();
        for (const auto &[base, obj] : shm_.objects()) {
            nlohmann::json holders = nlohmann::json::object();
            for (const auto &[pid, count] : obj->holders)
                holders[std::to_string(pid)] = count;
            nlohmann::json entry = {{"base", base},
                                    {"size", obj->size},
                                    {"name", obj->name},
                                    {"flags", obj->flags},
                                    {"holders", holders}};
            if (auto blocks = poolBlocks(*obj))
                entry["pool_blocks"] = *blocks;
            objects.push_back(entry);
        }
        out["shared_memory"] = objects;
        out["pointers"] = pointers_->describe();
        out["string_handles"] = strings_.describe();
        break;
    }
    default:
        replyRc(conn, h.seq, ERROR_INVALID_FUNCTION);
        return;
    }
    replyText(conn, h.seq, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace os2server
