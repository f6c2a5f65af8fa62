#include "outlets.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace os2server {

Outlet::~Outlet() {
    for (Frame &f : frames_)
        closeFds(f);
    ::close(fd_);
}

void Outlet::closeFds(Frame &frame) {
    for (int fd : frame.fds)
        ::close(fd);
    frame.fds.clear();
}

void Outlet::recycle(std::vector<uint8_t> &&bytes) {
    if (spare_.size() < kSpareBuffers && bytes.capacity() <= kSpareCapacity) {
        bytes.clear();
        spare_.push_back(std::move(bytes));
    }
}

void Outlet::dropAll() {
    for (Frame &f : frames_) {
        closeFds(f);
        recycle(std::move(f.bytes));
    }
    frames_.clear();
    others_ = 0;
    bytes_ = 0;
}

bool Outlet::queue(uint16_t op, uint16_t flags, uint32_t seq, const os2wire::Part *parts,
                   int nparts, const int *fds, int nfds, Bound bound) {
    if (nfds < 0 || nfds > os2wire::kMaxFds)
        return false;
    Frame frame;
    frame.answer = op == os2wire::kOpReply && nfds == 0;
    for (int i = 0; i < nfds; ++i) {
        int copy = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            closeFds(frame);
            return false;
        }
        frame.fds.push_back(copy);
    }
    // Built with the lock held, a copy of a few bytes, so that one lock serves the whole queueing.
    std::lock_guard<std::mutex> guard(lock_);
    if (!spare_.empty()) {
        frame.bytes = std::move(spare_.back());
        spare_.pop_back();
    }
    if (!os2wire::appendFrame(frame.bytes, op, flags, seq, parts, nparts)) {
        closeFds(frame);
        return false;
    }
    const size_t cost = held(frame);
    if (!broken_ && bound == Bound::Checked && bytes_ + cost > kOutboxLimit) {
        // A peer that reads nothing is dead to us: what it left goes, and so does it, as if it
        // had hung up (a writer sending for it meanwhile finds the socket shut).
        broken_ = true;
        overflowed_.store(true, std::memory_order_relaxed);
        dropAll();
        ::shutdown(fd_, SHUT_RDWR);
    }
    if (broken_) {
        closeFds(frame);
        recycle(std::move(frame.bytes));
        errno = EPIPE;
        return false;
    }
    if (!frame.answer)
        ++others_;
    bytes_ += cost;
    frames_.push_back(std::move(frame));
    return true;
}

bool Outlet::send() {
    std::unique_lock<std::mutex> guard(lock_);
    if (sending_ || stalled_)
        return !broken_;
    sending_ = true;
    while (!frames_.empty() && !broken_) {
        Frame frame = std::move(frames_.front());
        frames_.pop_front();
        // Counted as waiting again only if it must wait: what waits may be dropped meanwhile.
        bytes_ -= held(frame);
        if (!frame.answer)
            --others_;
        guard.unlock();
        iovec iov{frame.bytes.data(), frame.bytes.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * os2wire::kMaxFds)];
        if (!frame.fds.empty()) {
            std::memset(control, 0, sizeof control);
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * frame.fds.size());
            cmsghdr *cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(sizeof(int) * frame.fds.size());
            std::memcpy(CMSG_DATA(cm), frame.fds.data(), sizeof(int) * frame.fds.size());
        }
        ssize_t n;
        do {
            n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        const int error = n < 0 ? errno : 0;
        guard.lock();
        if (n >= 0) {
            closeFds(frame);
            recycle(std::move(frame.bytes));
            continue;
        }
        if ((error == EAGAIN || error == EWOULDBLOCK) && !broken_) {
            // Full: it goes first once there is room.
            bytes_ += held(frame);
            if (!frame.answer)
                ++others_;
            frames_.push_front(std::move(frame));
            stalled_ = true;
            break;
        }
        // The peer is gone; its end reaches the loop as a hang-up, which closes the connection.
        closeFds(frame);
        broken_ = true;
        dropAll();
    }
    sending_ = false;
    watch(stalled_ && !broken_);
    return !broken_;
}

void Outlet::resume() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stalled_ = false;
    }
    send();
}

Outlet::Handoff Outlet::schedule() {
    std::lock_guard<std::mutex> guard(lock_);
    if (scheduled_ || stalled_ || broken_ || frames_.empty())
        return Handoff::Nothing;
    if (others_ != 0)
        return Handoff::Loop;
    scheduled_ = true;
    return Handoff::Taken;
}

void Outlet::taken() {
    std::lock_guard<std::mutex> guard(lock_);
    scheduled_ = false;
}

bool Outlet::idle() {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_.empty() && !sending_;
}

void Outlet::watch(bool forRoom) {
    if (watching_ == forRoom)
        return;
    watching_ = forRoom;
    epoll_event ev{};
    ev.events = EPOLLIN | (forRoom ? uint32_t{EPOLLOUT} : 0u);
    ev.data.u64 = epollData_;
    // After the loop has let the connection go this finds nothing to change, which is right.
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd_, &ev);
}

void Outlet::watchFrom(int epollFd, uint64_t data) {
    std::lock_guard<std::mutex> guard(lock_);
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd_, nullptr);
    epollFd_ = epollFd;
    epollData_ = data;
    watching_ = stalled_ && !broken_;
    epoll_event ev{};
    ev.events = EPOLLIN | (watching_ ? uint32_t{EPOLLOUT} : 0u);
    ev.data.u64 = epollData_;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd_, &ev);
}

void Writers::start() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    int count = std::min(4, (cores - 1) / 2);
    if (const char *v = std::getenv("OS2_SERVER_WRITERS"); v != nullptr && *v != '\0')
        count = std::clamp(std::atoi(v), 0, 16);
    for (int i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>();
        Worker &w = *worker;
        w.thread = std::thread([&w] { run(w); });
        workers_.push_back(std::move(worker));
    }
}

void Writers::stop() {
    for (auto &w : workers_) {
        {
            std::lock_guard<std::mutex> guard(w->lock);
            w->stopping = true;
        }
        w->wake.notify_one();
    }
    for (auto &w : workers_)
        if (w->thread.joinable())
            w->thread.join();
    workers_.clear();
}

bool Writers::hand(const std::shared_ptr<Outlet> &outlet, bool mayWake) {
    // A writer that is up takes it without a wake-up, unless it is behind already; else the
    // least behind, woken if it sleeps, when the caller may pay for that.
    // Each writer's words are read once: they live on the writer's cache line, not the loop's.
    Worker *pick = nullptr;
    Worker *least = nullptr;
    size_t pickQueued = 0, leastQueued = 0;
    for (auto &candidate : workers_) {
        const size_t queued = candidate->queued.load(std::memory_order_relaxed);
        if (least == nullptr || queued < leastQueued) {
            least = candidate.get();
            leastQueued = queued;
        }
        if (queued < kBehind && (pick == nullptr || queued < pickQueued) &&
            !candidate->sleeping.load(std::memory_order_relaxed)) {
            pick = candidate.get();
            pickQueued = queued;
        }
    }
    if (pick == nullptr) {
        if (!mayWake)
            return false;
        pick = least;
    }
    Outlet::Handoff handoff = outlet->schedule();
    if (handoff != Outlet::Handoff::Taken)
        return handoff == Outlet::Handoff::Nothing;
    Worker &w = *pick;
    bool sleeping;
    {
        std::lock_guard<std::mutex> guard(w.lock);
        w.queue.push_back(outlet);
        w.queued.fetch_add(1, std::memory_order_release);
        // Woken once, however many outlets come before it is up.
        sleeping = w.sleeping.exchange(false, std::memory_order_relaxed);
    }
    if (sleeping)
        w.wake.notify_one();
    return true;
}

void Writers::run(Worker &w) {
    os2wire::SpinBudget spin{std::chrono::microseconds(50)};
    for (;;) {
        std::shared_ptr<Outlet> outlet;
        {
            std::unique_lock<std::mutex> guard(w.lock);
            if (w.queue.empty() && !w.stopping) {
                guard.unlock();
                std::chrono::nanoseconds budget = spin.next();
                auto started = std::chrono::steady_clock::now();
                bool found = false;
                while (budget != std::chrono::nanoseconds::zero() &&
                       std::chrono::steady_clock::now() < started + budget) {
                    if (w.queued.load(std::memory_order_acquire) != 0) {
                        found = true;
                        break;
                    }
                    __builtin_ia32_pause();
                }
                spin.ended(budget, std::chrono::steady_clock::now() - started, !found);
                guard.lock();
                while (w.queue.empty() && !w.stopping) {
                    w.sleeping.store(true, std::memory_order_relaxed);
                    w.wake.wait(guard);
                }
                w.sleeping.store(false, std::memory_order_relaxed);
            }
            if (w.queue.empty())
                return; // stopping, and everything handed over was sent
            outlet = std::move(w.queue.front());
            w.queue.pop_front();
            w.queued.fetch_sub(1, std::memory_order_relaxed);
        }
        outlet->taken();
        outlet->send();
    }
}

} // namespace os2server
