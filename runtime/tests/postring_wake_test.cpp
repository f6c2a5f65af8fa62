// The wake handshake of a post ring, raced: a sender publishing a post and a receiver saying it
// sleeps, started together on two processors round after round. In no round may both miss the
// other (the receiver sleeping on a post its sender thought it would find awake).
#include "postring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sched.h>
#include <thread>

namespace {

// Two threads wait here for each other, round after round; spins first, then yields, so that a
// machine with fewer free processors than threads still gets through.
class Meeting {
  public:
    void meet(uint32_t round) {
        arrived_.fetch_add(1, std::memory_order_acq_rel);
        for (unsigned spins = 0; arrived_.load(std::memory_order_acquire) < 2 * round; ++spins) {
            if (spins < 2000)
                __builtin_ia32_pause();
            else
                sched_yield();
        }
    }

  private:
    std::atomic<uint32_t> arrived_{0};
};

TEST(PostRingWake, ASenderAndASleeperNeverBothMissTheOther) {
    constexpr uint32_t kRounds = 200000;
    alignas(64) os2wire::PostRingHeader header{};
    Meeting meeting;
    std::atomic<bool> woken{false};
    uint32_t missed = 0;

    std::thread sender([&] {
        for (uint32_t round = 1; round <= kRounds; ++round) {
            meeting.meet(2 * round - 1);
            woken.store(os2wire::publishTail(header, round), std::memory_order_relaxed);
            meeting.meet(2 * round);
        }
    });
    for (uint32_t round = 1; round <= kRounds; ++round) {
        meeting.meet(2 * round - 1);
        bool sleeps = os2wire::announceSleep(header, round - 1);
        meeting.meet(2 * round);
        if (sleeps && !woken.load(std::memory_order_relaxed))
            ++missed;
        // The next round starts from an awake receiver, as after a wake.
        os2wire::ringWord(header.sleeping).store(0, std::memory_order_relaxed);
    }
    sender.join();
    EXPECT_EQ(missed, 0u) << "rounds in which the receiver slept on a post nobody woke it for";
}

} // namespace
