#include "timers.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace os2server {

void Deadlines::place(size_t at, Entry e) {
    index_[e.key] = at;
    heap_[at] = e;
}

void Deadlines::siftUp(size_t at) {
    Entry e = heap_[at];
    while (at > 0) {
        size_t parent = (at - 1) / 2;
        if (!before(e, heap_[parent]))
            break;
        place(at, heap_[parent]);
        at = parent;
    }
    place(at, e);
}

void Deadlines::siftDown(size_t at) {
    Entry e = heap_[at];
    size_t n = heap_.size();
    for (;;) {
        size_t child = 2 * at + 1;
        if (child >= n)
            break;
        if (child + 1 < n && before(heap_[child + 1], heap_[child]))
            ++child;
        if (!before(heap_[child], e))
            break;
        place(at, heap_[child]);
        at = child;
    }
    place(at, e);
}

void Deadlines::removeAt(size_t at) {
    index_.erase(heap_[at].key);
    Entry last = heap_.back();
    heap_.pop_back();
    if (at == heap_.size())
        return;
    place(at, last);
    siftDown(at);
    siftUp(index_[last.key]);
}

void Deadlines::set(Key key, Clock::time_point due) {
    Entry e{due, nextOrder_++, key};
    if (auto it = index_.find(key); it != index_.end()) {
        size_t at = it->second;
        place(at, e);
        siftDown(at);
        siftUp(index_[key]);
        return;
    }
    heap_.push_back(e);
    siftUp(heap_.size() - 1);
}

bool Deadlines::cancel(Key key) {
    auto it = index_.find(key);
    if (it == index_.end())
        return false;
    removeAt(it->second);
    return true;
}

std::optional<Clock::time_point> Deadlines::earliest() const {
    if (heap_.empty())
        return std::nullopt;
    return heap_.front().due;
}

std::optional<Deadlines::Key> Deadlines::takeDue(Clock::time_point now) {
    if (heap_.empty() || heap_.front().due > now)
        return std::nullopt;
    Key key = heap_.front().key;
    removeAt(0);
    return key;
}

TimerClock::TimerClock() {
    fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
}

TimerClock::~TimerClock() {
    if (fd_ >= 0)
        ::close(fd_);
}

void TimerClock::arm(std::optional<Clock::time_point> due) {
    if (due == armed_)
        return;
    armed_ = due;
    ++rearms_;
    itimerspec setting{};
    if (due) {
        // Absolute on the same clock, so a deadline already past fires at once and none drifts.
        auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch()).count();
        ns = std::max<long long>(ns, 1);
        setting.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        setting.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    ::timerfd_settime(fd_, due ? TFD_TIMER_ABSTIME : 0, &setting, nullptr);
}

void TimerClock::fired() {
    uint64_t expirations;
    while (::read(fd_, &expirations, sizeof expirations) == sizeof expirations) {
    }
    armed_.reset();
}

} // namespace os2server
