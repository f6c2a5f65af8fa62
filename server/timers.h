// Deadlines of the server: every timer and timeout sits in one min-heap, so finding the next is
// O(1) and starting, moving or stopping one O(log n), however many queues and timers there are;
// and the one timer descriptor is re-armed only when the earliest deadline really changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace os2server {

using Clock = std::chrono::steady_clock;

// A min-heap of deadlines, each named by its owner's key. Deadlines that fall at the same moment
// come out in the order they were set, so ticks of equal timers keep their order.
class Deadlines {
  public:
    using Key = uint64_t;

    // Adds the key's deadline, or moves it when the key has one already.
    void set(Key key, Clock::time_point due);
    // False when the key had no deadline.
    bool cancel(Key key);
    bool contains(Key key) const { return index_.count(key) != 0; }
    std::optional<Clock::time_point> earliest() const;
    // The earliest key due at `now`, taken out of the heap; nothing when none is due.
    std::optional<Key> takeDue(Clock::time_point now);
    size_t size() const { return heap_.size(); }

  private:
    struct Entry {
        Clock::time_point due;
        uint64_t order; // when it was set, to keep equal deadlines in order
        Key key;
    };
    static bool before(const Entry &a, const Entry &b) {
        return a.due < b.due || (a.due == b.due && a.order < b.order);
    }
    void place(size_t at, Entry e);
    void siftUp(size_t at);
    void siftDown(size_t at);
    void removeAt(size_t at);

    std::vector<Entry> heap_;
    std::unordered_map<Key, size_t> index_; // key → its place in heap_
    uint64_t nextOrder_ = 0;
};

// The server's timer descriptor, armed for one deadline at a time. Arming it for the deadline it
// already holds costs nothing, so the loop may ask after every wake-up.
class TimerClock {
  public:
    TimerClock();
    ~TimerClock();
    TimerClock(const TimerClock &) = delete;
    TimerClock &operator=(const TimerClock &) = delete;

    int fd() const { return fd_; }
    // Arms for `due` (nothing: disarmed) unless that is what it is armed for.
    void arm(std::optional<Clock::time_point> due);
    // The descriptor fired: drains it; it is disarmed until armed again.
    void fired();
    // How often the descriptor was really re-armed (for the status).
    uint64_t rearms() const { return rearms_; }

  private:
    int fd_ = -1;
    std::optional<Clock::time_point> armed_;
    uint64_t rearms_ = 0;
};

} // namespace os2server
