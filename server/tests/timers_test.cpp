// The deadline heap against a plain ordered list doing the same, and the timer descriptor's
// re-arming.
#include "timers.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <poll.h>
#include <sys/timerfd.h>

using os2server::Clock;
using os2server::Deadlines;
using os2server::TimerClock;

TEST(Deadlines, ComeOutEarliestFirstThroughSetsMovesAndCancels) {
    // The reference: (due, order) → key, which is the order the heap must give.
    std::map<std::pair<Clock::time_point, uint64_t>, Deadlines::Key> expected;
    std::map<Deadlines::Key, std::pair<Clock::time_point, uint64_t>> placed;
    Deadlines heap;
    std::mt19937 random(18);
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    uint64_t order = 0;
    for (int step = 0; step < 20000; ++step) {
        Deadlines::Key key = random() % 500;
        int what = static_cast<int>(random() % 10);
        if (what < 6) { // set or move, often to a moment other keys have too
            auto due = t0 + std::chrono::milliseconds(random() % 200);
            if (auto it = placed.find(key); it != placed.end())
                expected.erase(it->second);
            placed[key] = {due, order};
            expected[{due, order++}] = key;
            heap.set(key, due);
        } else if (what < 8) {
            bool had = placed.count(key) != 0;
            if (had) {
                expected.erase(placed[key]);
                placed.erase(key);
            }
            EXPECT_EQ(heap.cancel(key), had);
        } else { // take what is due at a moment, in order
            auto now = t0 + std::chrono::milliseconds(random() % 200);
            while (auto got = heap.takeDue(now)) {
                ASSERT_FALSE(expected.empty());
                ASSERT_LE(expected.begin()->first.first, now);
                EXPECT_EQ(*got, expected.begin()->second);
                placed.erase(expected.begin()->second);
                expected.erase(expected.begin());
            }
            EXPECT_TRUE(expected.empty() || expected.begin()->first.first > now);
        }
        ASSERT_EQ(heap.size(), expected.size());
        if (!expected.empty())
            ASSERT_EQ(heap.earliest(), expected.begin()->first.first);
        else
            ASSERT_FALSE(heap.earliest());
    }
}

TEST(TimerClock, ArmsOnlyForAnotherDeadlineAndFiresWhenDue) {
    TimerClock clock;
    ASSERT_GE(clock.fd(), 0);
    auto later = Clock::now() + std::chrono::hours(1);
    clock.arm(later);
    clock.arm(later);
    EXPECT_EQ(clock.rearms(), 1u) << "the same deadline again costs no system call";
    itimerspec setting{};
    ASSERT_EQ(::timerfd_gettime(clock.fd(), &setting), 0);
    EXPECT_GT(setting.it_value.tv_sec, 3000) << "armed an hour ahead";
    clock.arm(std::nullopt);
    ASSERT_EQ(::timerfd_gettime(clock.fd(), &setting), 0);
    EXPECT_EQ(setting.it_value.tv_sec, 0);
    EXPECT_EQ(setting.it_value.tv_nsec, 0);
    EXPECT_EQ(clock.rearms(), 2u);
    // A deadline already past fires at once; once read, the clock arms again for the same one.
    auto past = Clock::now() - std::chrono::seconds(1);
    clock.arm(past);
    pollfd p{clock.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    clock.fired();
    clock.arm(past);
    EXPECT_EQ(clock.rearms(), 4u);
}
