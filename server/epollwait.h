// How the server's threads that serve connections wait for them and take their turns: the loop's
// and the readers'.
#pragma once

#include "spinwait.h"

#include <sys/epoll.h>

#include <chrono>

namespace os2server {

// Frames that wait for no answer taken from one connection per wake-up before the others get
// their turn: a client that streams them is served in one go, yet cannot starve the rest.
constexpr int kReadBurst = 16;
// About what a wake-up costs on an idle core; the spin's budget follows how soon events came.
constexpr std::chrono::microseconds kServingSpin{50};

// Looks for events without sleeping for as long as the spin's budget allows, then sleeps for
// them: a client's next request is often only microseconds behind its answer, and a thread that
// is not asleep need not be woken. *spinning says whether the events were found while looking.
inline int spinThenWait(int epollFd, os2wire::SpinBudget &spin, epoll_event *events, int max,
                        bool *spinning) {
    std::chrono::nanoseconds budget = spin.next();
    if (budget != std::chrono::nanoseconds::zero()) {
        auto started = std::chrono::steady_clock::now();
        auto until = started + budget;
        do {
            int n = ::epoll_wait(epollFd, events, max, 0);
            if (n != 0) {
                spin.ended(budget, std::chrono::steady_clock::now() - started, false);
                *spinning = true;
                return n;
            }
        } while (std::chrono::steady_clock::now() < until);
        spin.ended(budget, budget, true);
    }
    *spinning = false;
    return ::epoll_wait(epollFd, events, max, -1);
}

} // namespace os2server
