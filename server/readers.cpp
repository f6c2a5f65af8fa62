/*
 * Runs the threads that read client sockets and pass whole frames to the server's callbacks. The
 * first reader adopts each connection as a slot, its epoll events carry the slot's bare pointer,
 * and run() serves them. A slot leaves its reader when the connection is released or when a busy
 * reader sheds it to a quieter one, both under the slot's hand-over lock. The reader's map keeps
 * the slot alive meanwhile, and a released slot is dropped only between batches of events. Readers
 * must be started before connections are adopted.
 */
#include "readers.h"

#include "epollwait.h"
#include "outlets.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace os2server {

StateLock::StateLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // glibc gives waiting writers preference only with this non-recursive kind. A thread that
    // holds the lock shared must not take it shared again, or it can deadlock behind a waiting
    // writer.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
}

StateLock::~StateLock() {
    pthread_rwlock_destroy(&lock_);
}

int Readers::defaultCount(int cores) {
    // So 3 cores give 0 readers, 4 give 2, 12 give 6, and 16 or more give 8.
    return cores < 4 ? 0 : std::min(8, cores / 2);
}

void Readers::start(Host host, int count) {
    // Set before the readers are made, as each keeps a reference to it.
    host_ = std::move(host);
    if (count < 0) {
        // Counts the cores this process may run on; if that fails it counts as one core, which
        // gives no readers by default.
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
        count = defaultCount(cores);
        // Looked at only when the caller left the count open. Text that is no number reads as 0,
        // so no readers start.
        if (const char *v = std::getenv("OS2_SERVER_READERS"); v != nullptr && *v != '\0')
            count = std::clamp(std::atoi(v), 0, 32);
    }
    for (int i = 0; i < count; ++i) {
        readers_.push_back(std::make_unique<Reader>(*this, host_));
        readers_.back()->start();
    }
}

void Readers::stop() {
    // The readers stay, stopped: a connection closed after this still tells its reader.
    for (auto &r : readers_)
        r->stop();
}

std::shared_ptr<ReaderSlot> Readers::adopt(const std::shared_ptr<Outlet> &outlet,
                                           Connection *connection) {
    if (readers_.empty())
        return nullptr;
    auto slot = std::make_shared<ReaderSlot>();
    slot->outlet = outlet;
    slot->fd = outlet->fd();
    slot->connection = connection;
    // Held until the slot is fully handed over, so that a release or a move from another thread
    // waits for it.
    std::lock_guard<std::mutex> guard(slot->handover);
    slot->reader = readers_.front().get();
    slot->reader->adopt(slot);
    return slot;
}

void Readers::release(ReaderSlot &slot) {
    std::lock_guard<std::mutex> guard(slot.handover);
    // The exchange lets only the first release through, and the flag stops the reader at its next
    // check.
    if (slot.closed.exchange(true))
        return;
    if (slot.reader != nullptr)
        slot.reader->retire(slot);
}

void Readers::shed(Reader &from, const std::vector<ReaderSlot *> &ready) {
    // Half of those found ready at most, so that a reader keeps some of its own work.
    for (size_t i = 0; i < ready.size() / 2; ++i) {
        Reader *to = readers_.front().get();
        for (auto &r : readers_)
            if (r->held() < to->held())
                to = r.get();
        // A move must leave the other reader with fewer than this one had. With 5 here and 3
        // there, one moves and both hold 4; with 5 and 4 it would only swap the load.
        if (to == &from || to->held() + 1 >= from.held())
            return;
        ReaderSlot &slot = *ready[ready.size() - 1 - i];
        std::lock_guard<std::mutex> guard(slot.handover);
        if (slot.closed.load() || slot.reader != &from)
            continue;
        std::shared_ptr<ReaderSlot> moving = from.detach(slot);
        if (moving == nullptr)
            continue;
        // The new reader is named before it adopts the slot, since its thread may get events at
        // once. A release waiting for the lock then finds the right reader.
        slot.reader = to;
        to->adopt(moving);
        moves_.fetch_add(1, std::memory_order_relaxed);
    }
}

Readers::Counts Readers::counts() const {
    Counts c;
    for (const auto &r : readers_) {
        c.frames += r->frames();
        c.wakeups += r->wakeups();
        c.connections += r->held();
    }
    c.moves = moves_.load(std::memory_order_relaxed);
    return c;
}

Reader::Reader(Readers &owner, const Readers::Host &host)
    : owner_(owner), host_(host), buffer_(new uint8_t[os2wire::kMaxFrame]) {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    // Non-blocking, so waking a reader cannot hold up the caller. Several wake-ups add up in the
    // counter, and one read clears them.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr; // the wake-up descriptor; every other event names its slot
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
}

Reader::~Reader() {
    // The thread must end before its descriptors close, or it could wait on a number that now
    // names another file.
    stop();
    for (int fd : {epollFd_, wakeFd_})
        if (fd >= 0)
            ::close(fd);
}

void Reader::start() {
    thread_ = std::thread([this] { run(); });
}

void Reader::stop() {
    // The flag is set before the wake-up so that the woken loop finds it. A second stop, such as
    // the destructor's, finds nothing to join.
    stopping_.store(true, std::memory_order_relaxed);
    wake();
    if (thread_.joinable())
        thread_.join();
}

void Reader::wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void Reader::adopt(const std::shared_ptr<ReaderSlot> &slot) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Entered in the map before the socket is watched, because an event holds only a bare
        // pointer and does not keep the slot alive.
        slots_.emplace(slot.get(), slot);
    }
    held_.fetch_add(1, std::memory_order_relaxed);
    // From here on this reader's epoll tells of its input and of room on its socket.
    epoll_data_t data{};
    data.ptr = slot.get();
    slot->outlet->watchFrom(epollFd_, data.u64);
}

std::shared_ptr<ReaderSlot> Reader::detach(ReaderSlot &slot) {
    std::shared_ptr<ReaderSlot> moving;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = slots_.find(&slot);
        if (it == slots_.end())
            return nullptr;
        moving = std::move(it->second);
        slots_.erase(it);
    }
    held_.fetch_sub(1, std::memory_order_relaxed);
    return moving;
}

// May run on another thread while the reader is using the slot, so it only queues the pointer; the
// reader's own thread drops the slot later.
void Reader::retire(ReaderSlot &slot) {
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, slot.fd, nullptr);
    {
        std::lock_guard<std::mutex> guard(lock_);
        retired_.push_back(&slot);
    }
    // The socket closes once the reader lets go of it, which it does when it next wakes.
    wake();
}

void Reader::dropRetired() {
    std::vector<std::shared_ptr<ReaderSlot>> gone; // let go of outside the lock
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (ReaderSlot *slot : retired_) {
            auto it = slots_.find(slot);
            if (it == slots_.end())
                continue;
            gone.push_back(std::move(it->second));
            slots_.erase(it);
        }
        retired_.clear();
    }
    // Only slots really found in the map are subtracted, so a slot already gone does not lower the
    // count twice.
    held_.fetch_sub(gone.size(), std::memory_order_relaxed);
}

void Reader::forget(ReaderSlot &slot) {
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, slot.fd, nullptr);
}

int Reader::nextEvents(epoll_event *events, int max, bool *spinning) {
    return spinThenWait(epollFd_, spin_, events, max, spinning);
}

void Reader::run() {
    epoll_event events[64];
    for (;;) {
        // Slots released since the last wake-up go before the next wait, so that no event in
        // hand names a slot that is gone.
        dropRetired();
        // Looked at only here, so a stop lets the events already in hand be served first.
        if (stopping_.load(std::memory_order_relaxed))
            return;
        bool spinning = false;
        int n = nextEvents(events, 64, &spinning);
        if (n < 0)
            continue; // EINTR: nothing else can fail on a descriptor of our own
        wakeups_.fetch_add(1, std::memory_order_relaxed);
        const ReaderWakeup wakeup{n, spinning};
        ready_.clear();
        for (int i = 0; i < n; ++i) {
            auto *slot = static_cast<ReaderSlot *>(events[i].data.ptr);
            if (slot == nullptr) {
                // Reading resets the counter; otherwise the descriptor would stay readable and
                // every wait would return at once. The work it was woken for is done at the top of
                // the loop.
                uint64_t count;
                [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
                continue;
            }
            // An earlier callback in this batch or another thread may have closed it; the slot
            // itself stays in the map until the next dropRetired.
            if (slot->closed.load(std::memory_order_acquire))
                continue;
            if ((events[i].events & EPOLLOUT) != 0)
                host_.room(*slot);
            if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
                readable(*slot, wakeup);
                ready_.push_back(slot);
            }
        }
        // Any wake-up with fewer than two readable connections starts the count again, so a brief
        // burst moves nothing.
        busy_ = ready_.size() > 1 ? busy_ + 1 : 0;
        if (busy_ >= Readers::kBusyWakeups) {
            busy_ = 0;
            owner_.shed(*this, ready_);
        }
    }
}

void Reader::readable(ReaderSlot &slot, const ReaderWakeup &wakeup) {
    // The bound keeps a client that sends without waiting for answers from holding up the reader's
    // other connections.
    for (int burst = 0; burst < kReadBurst; ++burst) {
        if (slot.closed.load(std::memory_order_acquire))
            return;
        // What it still sent is not served: nothing it is answered reaches it any more.
        if (slot.outlet->overflowed()) {
            forget(slot);
            host_.ended(slot, Readers::Host::End::Overflowed);
            return;
        }
        os2wire::Header h{};
        int fds[os2wire::kMaxFds];
        int nfds = 0;
        auto result =
            os2wire::recvFrame(slot.fd, buffer_.get(), os2wire::kMaxFrame, &h, fds, &nfds);
        if (result == os2wire::RecvResult::Frame) {
            frames_.fetch_add(1, std::memory_order_relaxed);
            // The payload points into the reader's one buffer, which the next frame overwrites, so
            // the callback must copy whatever it keeps.
            host_.frame(slot, h, buffer_.get() + sizeof(os2wire::Header), fds, nfds, wakeup);
            for (int i = 0; i < nfds; ++i)
                ::close(fds[i]);
            // A client that waits for this answer sends nothing more until it has it.
            if (h.seq != os2wire::kNoAnswer)
                return;
            continue;
        }
        for (int i = 0; i < nfds; ++i)
            ::close(fds[i]);
        // The socket is merely empty: the connection is not ended and stays watched.
        if (result == os2wire::RecvResult::Error && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        forget(slot);
        host_.ended(slot, result == os2wire::RecvResult::Malformed ? Readers::Host::End::Malformed
                          : result == os2wire::RecvResult::Closed  ? Readers::Host::End::Closed
                                                                   : Readers::Host::End::Failed);
        return;
    }
}

} // namespace os2server
