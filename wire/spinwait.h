// Looking again for a short while before sleeping on a socket. A thread that sleeps and is woken
// pays tens of microseconds on an idle core, and so does the one that wakes it; a wait that is
// usually over within a few microseconds is cheaper spent looking. Both sides of the wire use
// it: a guest thread waiting for the server's answer or a direct one, the server after a wake-up
// that found work. The spin is bounded, follows how soon recent waits ended (as an adaptive
// mutex does), and only happens while the machine has a core to spare for the one it waits on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace os2wire {

// Whether a spinner leaves a core for the thread it waits on: fewer threads are runnable on the
// machine than there are cores this process may use. On a loaded machine (a 2-core CI machine
// running the test suite) nobody spins, so a spinner never holds back the server it waits for.
// The count is read from /proc/loadavg at most every 10 ms; without it nobody spins. OS2_SPIN=0
// in a process's environment (the server's: the session's) turns its spinning off, to compare;
// OS2_SPIN=1 spins whatever the load, for tests that must take that path.
inline bool coreToSpare() {
    using Clock = std::chrono::steady_clock;
    static const int forced = [] {
        const char *v = std::getenv("OS2_SPIN");
        if (v == nullptr || (v[0] != '0' && v[0] != '1') || v[1] != '\0')
            return -1;
        return v[0] - '0';
    }();
    if (forced >= 0)
        return forced == 1;
    static std::atomic<int64_t> checkedAt{-1}; // microseconds of the steady clock; -1: never
    static std::atomic<bool> spare{false};
    const int64_t now =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count();
    const int64_t last = checkedAt.load(std::memory_order_relaxed);
    if (last >= 0 && now - last < 10000)
        return spare.load(std::memory_order_relaxed);
    checkedAt.store(now, std::memory_order_relaxed);
    bool result = false;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    // "0.50 0.40 0.30 3/456 12345": the fourth field's first number is runnable right now,
    // the reader included.
    int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[128];
        ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n > 0) {
            text[n] = '\0';
            const char *at = text;
            for (int field = 0; field < 3; ++field) {
                while (*at != '\0' && *at != ' ')
                    ++at;
                while (*at == ' ')
                    ++at;
            }
            char *end = nullptr;
            long running = std::strtol(at, &end, 10);
            if (end != at && *end == '/')
                result = cores >= 2 && running < cores;
        }
    }
    spare.store(result, std::memory_order_relaxed);
    return result;
}

// How long the next wait of one kind may spin. A wait that ended while spinning moves the budget
// towards twice what it took. One that had to sleep but ended soon after (within a few longest
// spins: the other side was asleep too, and would have been caught had both spun) tries the
// longest spin next, as an adaptive mutex spins up to its limit after a failed spin, though only
// 8 times in a row without a hit; a longer one halves the budget, and so does one the other side
// says it spent behind others' work (no spin would have caught it: the spinners only take cores
// from whoever is behind). With none left, one wait in 32 tries a short spin again, so a pattern
// that changes is noticed.
class SpinBudget {
  public:
    using Nanoseconds = std::chrono::nanoseconds;
    explicit SpinBudget(Nanoseconds longest) : longest_(longest), budget_(longest / 2) {}

    // Zero: sleep at once.
    Nanoseconds next() {
        Nanoseconds b = budget_;
        if (b == Nanoseconds::zero())
            b = ++idle_ % kProbeEvery == 0 ? longest_ / 4 : Nanoseconds::zero();
        if (b != Nanoseconds::zero() && !coreToSpare())
            return Nanoseconds::zero();
        return b;
    }

    // The wait that spun for up to `spun` ended after `waited`; `slept` when the spin ran out;
    // `behind` when the other side answered late for others' sake.
    void ended(Nanoseconds spun, Nanoseconds waited, bool slept, bool behind = false) {
        if (spun == Nanoseconds::zero())
            return;
        if (!slept) {
            misses_ = 0;
            Nanoseconds target = waited * 2;
            if (target < kShortest)
                target = kShortest;
            if (target > longest_)
                target = longest_;
            budget_ = budget_ == Nanoseconds::zero() ? target : (budget_ + target) / 2;
            return;
        }
        if (!behind && waited <= longest_ * kNearMiss && ++misses_ <= kMissesInARow) {
            budget_ = longest_;
            return;
        }
        budget_ /= 2;
        if (budget_ < kShortest)
            budget_ = Nanoseconds::zero();
    }

    Nanoseconds budget() const { return budget_; }

  private:
    static constexpr Nanoseconds kShortest{2000};
    static constexpr int kNearMiss = 4;
    static constexpr unsigned kMissesInARow = 8;
    static constexpr unsigned kProbeEvery = 32;
    Nanoseconds longest_;
    Nanoseconds budget_;
    unsigned idle_ = 0;
    unsigned misses_ = 0;
};

} // namespace os2wire
