// The wait of every thread of the server that serves connections: the loop's and the readers'.
#pragma once

#include "spinwait.h"

#include <sys/epoll.h>

#include <chrono>

namespace os2server {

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
