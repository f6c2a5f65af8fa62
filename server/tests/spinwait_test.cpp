// How a wait's spin budget follows what recent waits met: hits, near misses, answers that came
// late because the other side was behind others' work.
#include "spinwait.h"

#include <gtest/gtest.h>

using os2wire::SpinBudget;
using std::chrono::microseconds;

TEST(SpinBudget, FollowsWhatTheLastWaitMet) {
    struct Case {
        const char *what;
        microseconds waited;
        bool slept, behind;
        microseconds after; // the budget once the wait has ended
    };
    const microseconds longest{50};
    // Each from a fresh budget of half the longest spin (25 us), after a spin of 25 us.
    const Case cases[] = {
        {"caught early: towards twice the wait", microseconds(5), false, false, microseconds(17)},
        {"a miss by a wake-up: the longest spin next", microseconds(120), true, false, longest},
        {"a miss behind others: halved", microseconds(120), true, true, microseconds(12)},
        {"a long miss: halved", microseconds(900), true, false, microseconds(12)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SpinBudget budget(longest);
        budget.ended(longest / 2, c.waited, c.slept, c.behind);
        EXPECT_EQ(std::chrono::duration_cast<microseconds>(budget.budget()), c.after);
    }
}

TEST(SpinBudget, WaitsBehindOthersStopTheSpinAltogether) {
    SpinBudget budget(microseconds(50));
    for (int i = 0; i < 8 && budget.budget() != SpinBudget::Nanoseconds::zero(); ++i)
        budget.ended(budget.budget(), microseconds(150), true, true);
    EXPECT_EQ(budget.budget(), SpinBudget::Nanoseconds::zero())
        << "a server that stays behind gets its cores back";
    SpinBudget nearMisses(microseconds(50));
    for (int i = 0; i < 8; ++i)
        nearMisses.ended(nearMisses.budget(), microseconds(150), true, false);
    EXPECT_EQ(nearMisses.budget(), microseconds(50)) << "near misses keep trying, up to 8";
}
