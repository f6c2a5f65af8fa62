#include "server.h"

#include "epollwait.h"
#include "os2values.h"

#include "draw.h"
#include "frame.h"
#include "session_path.h"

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
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <fstream>
#include <optional>
#include <shared_mutex>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace os2server {

Server::Server(std::string sessionDir)
    : sessionDir_(std::move(sessionDir)), buffer_(os2wire::kMaxFrame) {}

Server::~Server() {
    readers_.stop();
    writers_.stop(); // what they were given is sent first
    connections_.clear();
    for (int fd : reserve_)
        ::close(fd);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(os2wire::socketPath(sessionDir_).c_str());
    }
    for (int fd : {epollFd_, signalFd_, lockFd_})
        if (fd >= 0)
            ::close(fd);
    if (log_ != nullptr)
        std::fclose(log_);
}

void Server::log(const std::string &line) {
    std::lock_guard<std::mutex> guard(logLock_);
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
    statePage_ = std::make_unique<StatePage>();
    if (statePage_->guestFd() < 0)
        log("no sealed memory for the state page: guests ask the server for focus and windows");
    pm_ = std::make_unique<WindowManager>(*this, width, height);
    pointers_ =
        std::make_unique<Pointers>(os2::icon::Display{width, height, os2::icon::kSessionColors});
    display_ = std::make_unique<Display>(*pm_, *pointers_, width, height);
    display_->setSurfaceBudget(limits_.surfaceBytes);

    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : {listenFd_, signalFd_, clock_.fd()}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
    }
    writers_.start();
    readers_.start(
        Readers::Host{[this](ReaderSlot &slot, const os2wire::Header &h, const uint8_t *payload,
                             int *fds, int nfds, const ReaderWakeup &wakeup) {
                          frame(slot, h, payload, fds, nfds, wakeup);
                      },
                      [this](ReaderSlot &slot, Readers::Host::End why) { ended(slot, why); },
                      [this](ReaderSlot &slot) { room(slot); }});
    log("server started, pid " + pid + ", session " + sessionDir_ + ", " +
        std::to_string(readers_.count()) + " readers");
    journal_->add("server_started", {{"pid", ::getpid()}});
    return true;
}

int Server::nextEvents(epoll_event *events, int max, bool *spinning) {
    return spinThenWait(epollFd_, idleSpin_, events, max, spinning);
}

int Server::run() {
    epoll_event events[64];
    while (!stopping_) {
        bool spinning = false;
        int n = nextEvents(events, 64, &spinning);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            log(std::string("epoll_wait failed: ") + std::strerror(errno));
            readers_.stop();
            return 1;
        }
        // One exclusive hold for all the wake-up brought, not one for each of its events.
        std::lock_guard<StateLock> state(stateLock_);
        ++wakeups_;
        wokeWithoutSleep_ = spinning;
        for (int i = 0; i < n && !stopping_; ++i) {
            int fd = events[i].data.fd;
            eventsInWakeup_ = n;
            EventOutput output(*this);
            if (fd == listenFd_) {
                accept();
            } else if (fd == clock_.fd()) {
                clock_.fired();
                deadlinesDue();
            } else if (fd == signalFd_) {
                signalfd_siginfo info{};
                while (::read(signalFd_, &info, sizeof info) == sizeof info)
                    stopping_ = true;
            } else {
                Connection *found = byFd(fd);
                if (found == nullptr)
                    continue;
                Connection &conn = *found;
                if ((events[i].events & EPOLLOUT) != 0)
                    conn.outlet->resume();
                if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0)
                    readable(conn);
            }
        }
        // Once per wake-up, however many requests it carried, and a system call only when the
        // earliest deadline is another than the one armed.
        clock_.arm(nextDeadline());
    }
    readers_.stop();
    log("server stopping");
    journal_->add("server_stopped", {{"pid", ::getpid()}});
    return 0;
}

void Server::windowsForgotten(const std::vector<uint32_t> &hwnds) {
    if (display_)
        display_->forget(hwnds);
}

void Server::deadlinesDue() {
    pm_->fireTimers();
    expireClaims();
    expireSilent();
    pauseListening(false);
    timersChanged();
}

std::optional<Clock::time_point> Server::nextDeadline() {
    if (ownDeadlinesChanged_) {
        ownDeadlinesChanged_ = false;
        // Claims and the opens waiting on them are few and live a quarter of a second; the
        // silent connections are in the order they came, so the first one that is still silent
        // is due first (those that spoke since are dropped from the front on the way).
        std::optional<Clock::time_point> next;
        for (const auto &[name, claim] : nameClaims_)
            if (!next || claim.until < *next)
                next = claim.until;
        for (const WaitingOpen &w : waitingOpens_)
            if (!next || w.since + kClaimTime < *next)
                next = w.since + kClaimTime;
        // Not accepting for want of descriptors: try again in a moment.
        if (listenPaused_) {
            auto retry = Clock::now() + std::chrono::milliseconds(100);
            if (!next || retry < *next)
                next = retry;
        }
        if (Connection *c = firstSilent()) {
            auto due = c->acceptedAt + kHelloTimeout;
            if (!next || due < *next)
                next = due;
        }
        ownDeadline_ = next;
    }
    auto next = pm_->nextDeadline();
    if (ownDeadline_ && (!next || *ownDeadline_ < *next))
        next = ownDeadline_;
    return next;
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
        Connection *c = live(fd, serial);
        if (c == nullptr || c->helloDone)
            continue;
        // A hello already on its way is taken first: only a connection that said nothing goes.
        readable(*c);
        c = live(fd, serial);
        if (c == nullptr)
            return true;
        if (c->helloDone)
            continue;
        log("closing a connection of pid " + std::to_string(c->pid) +
            " that said no hello, to make room");
        closeConnection(c);
        return true;
    }
    return false;
}

Connection *Server::firstSilent() {
    while (!silent_.empty()) {
        auto [fd, serial] = silent_.front();
        if (Connection *c = live(fd, serial); c != nullptr && !c->helloDone)
            return c;
        silent_.pop_front(); // gone, or it spoke since
    }
    return nullptr;
}

void Server::expireSilent() {
    auto now = std::chrono::steady_clock::now();
    while (Connection *c = firstSilent()) {
        if (c->acceptedAt + kHelloTimeout > now)
            return;
        silent_.pop_front();
        log("closing a connection of pid " + std::to_string(c->pid) +
            " that said no hello in time");
        closeConnection(c);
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
        conn->outlet = std::make_shared<Outlet>(fd, epollFd_);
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
        if (static_cast<size_t>(fd) >= connections_.size())
            connections_.resize(static_cast<size_t>(fd) + 1);
        connections_[fd] = std::move(conn);
        ++openConnections_;
    }
    timersChanged();
}

void Server::readable(Connection &conn) {
    const int fd = conn.fd;
    const uint64_t serial = conn.serial;
    for (int burst = 0; burst < kReadBurst; ++burst) {
        // A request may end its own connection (a malformed one, a process's last word).
        Connection *live = this->live(fd, serial);
        if (live == nullptr)
            return;
        Connection &c = *live;
        // What it still sent is not served: nothing it is answered reaches it any more.
        if (c.outlet->overflowed()) {
            closeConnection(&c);
            return;
        }
        os2wire::Header h{};
        int fds[os2wire::kMaxFds];
        int nfds = 0;
        auto result = os2wire::recvFrame(c.fd, buffer_.data(), buffer_.size(), &h, fds, &nfds);
        if (result == os2wire::RecvResult::Frame) {
            if (h.seq != os2wire::kNoAnswer)
                c.senderSpins = (h.flags & os2wire::kFrameSenderSpins) != 0;
            dispatch(c, h, buffer_.data() + sizeof(os2wire::Header), fds, nfds);
            for (int i = 0; i < nfds; ++i)
                ::close(fds[i]);
            // Its hello may have given it to a reader, which reads it from now on.
            if (Connection *now = this->live(fd, serial); now != nullptr && now->reading)
                return;
            // A client that waits for this answer sends nothing more until it has it: looking
            // again would cost a system call that finds nothing. One that does not wait (paint
            // batches, send results) is likely to have sent more behind it.
            if (h.seq != os2wire::kNoAnswer)
                return;
            continue;
        }
        for (int i = 0; i < nfds; ++i)
            ::close(fds[i]);
        if (result == os2wire::RecvResult::Malformed)
            log("dropping connection of pid " + std::to_string(c.pid) + ": malformed frame");
        else if (result == os2wire::RecvResult::Error && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        closeConnection(&c);
        return;
    }
}

void Server::handOver(Connection &conn) {
    if (readers_.count() == 0)
        return;
    conn.reading = readers_.adopt(conn.outlet, &conn);
}

void Server::frame(ReaderSlot &slot, const os2wire::Header &h, const uint8_t *payload, int *fds,
                   int nfds, const ReaderWakeup &wakeup) {
    const uint16_t behind = wakeup.events >= kBehindEvents ? os2wire::kFrameServerBehind : 0;
    if (nfds == 0) {
        std::shared_lock<StateLock> state(stateLock_);
        if (slot.closed.load(std::memory_order_relaxed))
            return; // closed meanwhile: what it sent last is not served
        Connection &conn = *slot.connection;
        if (dispatchShared(conn, h, payload, behind)) {
            // Only its reader writes it, and whoever reads it holds the state exclusively.
            conn.senderSpins = (h.flags & os2wire::kFrameSenderSpins) != 0;
            return;
        }
    }
    std::lock_guard<StateLock> state(stateLock_);
    if (slot.closed.load(std::memory_order_relaxed))
        return;
    Connection &conn = *slot.connection;
    eventsInWakeup_ = wakeup.events;
    wokeWithoutSleep_ = wakeup.spinning;
    {
        EventOutput output(*this);
        if (h.seq != os2wire::kNoAnswer)
            conn.senderSpins = (h.flags & os2wire::kFrameSenderSpins) != 0;
        dispatch(conn, h, payload, fds, nfds);
    }
    clock_.arm(nextDeadline());
}

void Server::ended(ReaderSlot &slot, Readers::Host::End why) {
    std::lock_guard<StateLock> state(stateLock_);
    if (slot.closed.load(std::memory_order_relaxed))
        return;
    Connection &conn = *slot.connection;
    eventsInWakeup_ = 1;
    wokeWithoutSleep_ = false;
    {
        EventOutput output(*this);
        if (why == Readers::Host::End::Malformed)
            log("dropping connection of pid " + std::to_string(conn.pid) + ": malformed frame");
        closeConnection(&conn);
    }
    clock_.arm(nextDeadline());
}

void Server::room(ReaderSlot &slot) {
    // Under a shared hold, so that nothing an event holds back is sent before the event is done.
    std::shared_lock<StateLock> state(stateLock_);
    if (!slot.closed.load(std::memory_order_relaxed))
        slot.outlet->resume();
}

void Server::closeConnection(Connection *conn) {
    int fd = conn->fd;
    if (conn->outlet->overflowed())
        log("dropping connection of pid " + std::to_string(conn->pid) + ": it left more than " +
            std::to_string(Outlet::kOutboxLimit >> 20) + " MiB of what the server sent it unread");
    // Its last answers (a refused hello's reason) go before it closes.
    if (conn->deferred) {
        if (pm_)
            pm_->publishChanges();
        conn->deferred = false;
        flushOutlet(*conn, false);
    }
    if (!conn->helloDone)
        --silentCount_;
    if (conn->reading)
        readers_.release(*conn->reading);
    else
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
    connections_[fd].reset();
    --openConnections_;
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

Connection *Server::live(int fd, uint64_t serial) {
    Connection *c = byFd(fd);
    return c == nullptr || c->serial != serial ? nullptr : c;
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
        if (!conn.outlet->queue(os2wire::kOpMapObject, 0, 0, &part, 1, &obj->fd, 1))
            log("could not hand object " + std::to_string(base) + " to pid " +
                std::to_string(p->pid) + ": " + std::strerror(errno));
    }
    queued(conn);
}

bool Server::sendTo(Connection &conn, uint16_t op, uint32_t seq, const os2wire::Part *parts,
                    int nparts, const int *fds, int nfds) {
    flushMaps(conn);
    const uint16_t flags = op == os2wire::kOpReply && eventsInWakeup_ >= kBehindEvents
                               ? os2wire::kFrameServerBehind
                               : 0;
    if (!conn.outlet->queue(op, flags, seq, parts, nparts, fds, nfds)) {
        // Out of descriptors to keep those it carries, or the peer is gone.
        if (nfds > 0)
            log("could not send op " + std::to_string(op) + " to pid " + std::to_string(conn.pid) +
                ": " + std::strerror(errno));
        return false;
    }
    if (nfds > 0) {
        // A frame that hands over a descriptor goes out now, behind what the event made so far.
        markDeferred(conn);
        flushDeferred();
        return true;
    }
    queued(conn);
    return true;
}

void Server::markDeferred(Connection &conn) {
    if (!conn.deferred) {
        conn.deferred = true;
        deferred_.emplace_back(conn.fd, conn.serial);
    }
}

void Server::queued(Connection &conn) {
    if (deferring_) {
        markDeferred(conn);
        return;
    }
    if (pm_)
        pm_->publishChanges();
    flushOutlet(conn, false);
}

void Server::flushDeferred() {
    if (pm_)
        pm_->publishChanges();
    // Several events at once, or events that came while the loop looked again, make a busy
    // loop: the wake-ups of clients that sleep are the writers' to pay, so the loop goes on to
    // the next request. A client that looks for its answer is not asleep: it gets it at once.
    const bool busy = eventsInWakeup_ > 1 || wokeWithoutSleep_ || deferred_.size() > 1;
    // By index and cleared after, so that the list keeps its room from one event to the next.
    for (size_t i = 0; i < deferred_.size(); ++i) {
        Connection *c = live(deferred_[i].first, deferred_[i].second);
        if (c == nullptr)
            continue; // closed meanwhile: its answers have nowhere to go
        c->deferred = false;
        flushOutlet(*c, busy);
    }
    deferred_.clear();
}

bool Server::flushOutlet(Connection &conn, bool busy) {
    // A client that sleeps costs whoever sends to it its wake-up: a writer that is up pays it
    // even for a loop that is not busy; one asleep is woken only for a busy loop, as waking it
    // would cost the loop as much as sending.
    if (!conn.senderSpins && writers_.any() && writers_.hand(conn.outlet, busy))
        return true;
    // A peer that is gone leaves nothing behind; its end closes the connection.
    return conn.outlet->send();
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
        uint16_t flags = at + n < text.size() ? os2wire::kFrameMore : uint16_t{0};
        os2wire::Part parts[2] = {{&r, sizeof r}, {text.data() + at, n}};
        conn.outlet->queue(os2wire::kOpReply, flags, seq, parts, 2, nullptr, 0,
                           at == 0 ? Outlet::Bound::Checked : Outlet::Bound::Unchecked);
    }
    queued(conn);
}

void Server::replyJson(Connection &conn, uint32_t seq, const nlohmann::json &answer) {
    replyText(conn, seq, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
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
        handOver(conn);
    } else if (conn.role != os2wire::kRoleControl && conn.role != os2wire::kRoleViewer) {
        replyRc(conn, h.seq, ERROR_INVALID_PARAMETER);
        closeConnection(&conn);
        return;
    }
    os2wire::Reply r{};
    r.value[0] = conn.pid;
    reply(conn, h.seq, r);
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
    r.value[3] = obj.ownsFd ? 0 : 1;
    r.value[4] = obj.offset;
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

void Server::answerQueueRead(Connection &conn, uint32_t seq, const os2wire::QueueRead &req) {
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
        answerQueueRead(*w.conn, w.seq, w.req);
    }
}

} // namespace os2server
