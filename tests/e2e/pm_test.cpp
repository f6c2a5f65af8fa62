// Presentation Manager's message semantics across threads and processes.
#include "actions.h"
#include "harness.h"

#include "wire.h"

#include <algorithm>
#include <csignal>
#include <thread>

using e2e::PmProbe;
using e2e::SessionTest;

namespace {

// These tests drive windows in separate probe processes by text commands and check what their
// window procedures return or log. Sends are judged by their result, posts by what `seen` lists,
// and timers, keys and clicks by each window's log, whose entries begin with the message number.
// Logs fill while messages arrive, so tests poll them or sleep before reading. Where a probe is
// expected to block, the command is written without waiting for the answer, which leaves the test
// free to act meanwhile.
constexpr unsigned long UM_ECHO = 0x1000 + 10, UM_CHAIN = 0x1000 + 11, UM_SLOW = 0x1000 + 13,
                        UM_SEQ = 0x1000 + 14;

// The first word of an answer, such as "0" from "0 4097". An answer without a space is returned
// whole, since `substr` takes npos as "to the end".
std::string first(const std::string &answer) {
    return answer.substr(0, answer.find(' '));
}

} // namespace

TEST_F(SessionTest, SendChainAcrossThreeProcessesCompletes) {
    PmProbe a(session), b(session), c(session);
    ASSERT_TRUE(a.ready() && b.ready() && c.ready());
    std::string a1 = a.window(), a2 = a.window(), bw = b.window(), cw = c.window();
    ASSERT_EQ(a.ask("next " + a1 + " " + bw), "0");
    ASSERT_EQ(b.ask("next " + bw + " " + a2), "0");
    // The links now run a1, bw, a2, cw. cw gets no successor, so the chain ends there.
    ASSERT_EQ(a.ask("next " + a2 + " " + cw), "0");
    // A → B → A → C: while A waits for B, it serves B's send to A's other window.
    EXPECT_EQ(first(a.ask("send " + a1 + " " + std::to_string(UM_CHAIN) + " 3 0")), "1003");
    // Started from c, the chain ends in c's own window, so c has to serve a send while its own is
    // still waiting.
    EXPECT_EQ(first(c.ask("send " + a1 + " " + std::to_string(UM_CHAIN) + " 3 0")), "1003");
    EXPECT_EQ(first(b.ask("send " + cw + " " + std::to_string(UM_ECHO) + " 41 0")), "42");
}

TEST_F(SessionTest, SendToDestroyedOrDyingWindowReturnsZero) {
    PmProbe a(session), b(session);
    ASSERT_TRUE(a.ready() && b.ready());
    std::string bw = b.window();
    // Shows that the window answers while it exists (echo returns the value plus one, 1 to 2), so
    // the zero after the destroy can be put down to the destroy.
    ASSERT_EQ(first(a.ask("send " + bw + " " + std::to_string(UM_ECHO) + " 1 0")), "2");
    ASSERT_EQ(b.ask("destroy " + bw), "1");
    EXPECT_EQ(a.ask("send " + bw + " " + std::to_string(UM_ECHO) + " 1 0"), "0 4097")
        << "0, and PMERR_INVALID_HWND";

    PmProbe victim(session);
    ASSERT_TRUE(victim.ready());
    std::string vw = victim.window();
    // Written without waiting for the answer: the sender is blocked until the receiver replies,
    // and the test has to kill the receiver in the meantime. The pause lets the message reach the
    // slow handler first.
    a.program().writeLine("send " + vw + " " + std::to_string(UM_SLOW) + " 30000 0");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    victim.program().kill(SIGKILL);
    auto answer = a.program().readLine(std::chrono::seconds(10));
    ASSERT_TRUE(answer) << "the sender was released when the receiver died";
    EXPECT_EQ(first(*answer), "0");
    EXPECT_EQ(first(a.ask("send " + a.window() + " " + std::to_string(UM_ECHO) + " 5 0")), "6")
        << "and keeps running";
}

// GCC 12 at -O3 reports a bogus -Wrestrict overlap inside std::string's concatenation with a short
// literal here (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST_F(SessionTest, PostsArriveInOrderAcrossProcesses) {
    PmProbe a(session), b(session);
    ASSERT_TRUE(a.ready() && b.ready());
    std::string bw = b.window();
    // Posts 50 messages numbered from 1; the next command continues from 51. Any loss, repeat or
    // swap, also where the two batches meet, changes the sequence compared below.
    ASSERT_EQ(a.ask("post " + bw + " " + std::to_string(UM_SEQ) + " 1 0 50"), "1");
    ASSERT_EQ(a.ask("post " + bw + " " + std::to_string(UM_SEQ) + " 51 0 50"), "1");
    std::string expected;
    for (int i = 1; i <= 100; ++i)
        expected += (i > 1 ? " " : "") + std::to_string(i);
    EXPECT_EQ(b.ask("seen"), expected);
    EXPECT_EQ(a.ask("post 2147483700 4096 0 0"), "0") << "no such window";
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST_F(SessionTest, TimersTickAndStop) {
    PmProbe a(session);
    ASSERT_TRUE(a.ready());
    std::string w = a.window();
    EXPECT_EQ(a.ask("timer " + w + " 1 50"), "1");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(a.ask("stoptimer " + w + " 1"), "1");
    std::string log = a.ask("log " + w);
    size_t ticks = 0;
    // Counts the entries for WM_TIMER, 36, with timer id 1. The timer was stopped before the log
    // was fetched.
    for (size_t p = log.find("36 1 0"); p != std::string::npos; p = log.find("36 1 0", p + 1))
        ++ticks;
    // 400 ms at 50 ms a tick makes about 8. The lower limit leaves room for a slow machine, the
    // upper one for a single tick more.
    EXPECT_GE(ticks, 3u) << log;
    EXPECT_LE(ticks, 9u) << "ticks do not pile up: " << log;
}

namespace {

// The timer ids of a probe's log of a window ("36 ID 0" is WM_TIMER), in the order they ticked.
std::vector<unsigned long> ticks(PmProbe &p, const std::string &hwnd) {
    std::vector<unsigned long> ids;
    std::string log = p.ask("log " + hwnd);
    // Entries are separated by semicolons, and only the first has none before it. In "36 5 0;36 12
    // 0" the first hit is at 0 and its id starts at 3; the next is the semicolon at 6 and its id
    // starts at 10, giving 5 and 12.
    for (size_t at = log.find("36 "); at != std::string::npos; at = log.find(";36 ", at + 1)) {
        size_t from = log[at] == ';' ? at + 4 : at + 3;
        ids.push_back(std::stoul(log.substr(from, log.find(' ', from) - from)));
    }
    return ids;
}

// Waits until every id in `wanted` has ticked `times` times after the first `since` ticks.
std::vector<unsigned long> ticksUntil(PmProbe &p, const std::string &hwnd, size_t since,
                                      const std::vector<unsigned long> &wanted, size_t times) {
    std::vector<unsigned long> all;
    for (int round = 0; round < 500; ++round) {
        // The whole log is fetched again each round, so `since` is a position counted from the
        // window's first tick.
        all = ticks(p, hwnd);
        bool done = true;
        // `since` is capped at the number of ticks so that the start of the range cannot lie past
        // its end.
        for (unsigned long id : wanted)
            done = done && static_cast<size_t>(std::count(all.begin() + std::min(since, all.size()),
                                                          all.end(), id)) >= times;
        if (done)
            return all;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Records a failure without ending the test; the caller goes on with the ticks seen so far.
    // The rounds add up to 500 × 20 ms, ten seconds, plus the time of the requests.
    ADD_FAILURE() << "not every timer ticked " << times << " times";
    return all;
}

} // namespace

TEST_F(SessionTest, ManyTimersTickTheOneStoppedAmongThemStopsAndNoneTicksEarly) {
    PmProbe a(session);
    ASSERT_TRUE(a.ready());
    std::string w = a.window();
    std::vector<unsigned long> running;
    for (unsigned long id = 1; id <= 50; ++id) {
        // The answer to a started timer is its id.
        ASSERT_EQ(a.ask("timer " + w + " " + std::to_string(id) + " 40"), std::to_string(id));
        running.push_back(id);
    }
    ASSERT_EQ(a.ask("timer " + w + " 99 600000"), "99") << "ten minutes: never due in the test";
    ticksUntil(a, w, 0, running, 1);

    ASSERT_EQ(a.ask("stoptimer " + w + " 25"), "1");
    EXPECT_EQ(a.ask("stoptimer " + w + " 25"), "0") << "stopped already";
    // Taken after the stop was answered, so a tick of 25 at or beyond this position came too late.
    size_t mark = ticks(a, w).size();
    // 25 has to leave the list, or the next wait would expect ticks from a stopped timer and run
    // into its limit.
    std::erase(running, 25ul);
    // Three more ticks from each of the other 49 show that stopping one timer did not disturb the
    // rest, and give 25 several periods in which to show itself.
    auto after = ticksUntil(a, w, mark, running, 3);
    EXPECT_EQ(std::count(after.begin() + mark, after.end(), 25ul), 0) << "25 ticked once stopped";

    // Stopped all, none ticks again while a new one runs.
    for (unsigned long id : running)
        ASSERT_EQ(a.ask("stoptimer " + w + " " + std::to_string(id)), "1");
    size_t quiet = ticks(a, w).size();
    // The new timer serves as a clock: five ticks of 20 ms take about 100 ms, more than two
    // periods of the 40 ms timers, so one left running would appear among them.
    ASSERT_EQ(a.ask("timer " + w + " 77 20"), "77");
    auto last = ticksUntil(a, w, quiet, {77}, 5);
    for (size_t i = quiet; i < last.size(); ++i)
        EXPECT_EQ(last[i], 77ul) << "a stopped timer ticked at " << i;
    EXPECT_EQ(std::count(last.begin(), last.end(), 99ul), 0) << "the long timer ticked early";
    // 1 means the long timer was still running; it had not ticked because it was not due, not
    // because it was lost.
    EXPECT_EQ(a.ask("stoptimer " + w + " 99"), "1");
}

TEST_F(SessionTest, AcceleratorTurnsF3IntoCommand20) {
    PmProbe a(session);
    ASSERT_TRUE(a.ready());
    std::string w = a.window("desktop");
    ASSERT_EQ(a.ask("accel " + w), "1");
    // Key input goes to the window with the focus, so this has to come before the keys are
    // injected.
    ASSERT_EQ(a.ask("focus " + w), "1");
    auto r = session.control(os2wire::kOpCtlInput, R"({"type":"key","vk":34,"flags":2})");
    ASSERT_TRUE(r);
    // Alt+F4 from the system table becomes SC_CLOSE.
    session.control(os2wire::kOpCtlInput, R"({"type":"key","vk":35,"flags":2,"alt":true})");
    std::string log;
    // Waits for the message of the second key, 33. Input is delivered in order, so the first key's
    // command is in the log by then.
    for (int i = 0; i < 100 && log.find("33 ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = a.ask("log " + w);
    }
    // The three numbers are the message, the command and its source. The 3 tells a command made by
    // an accelerator from one that came from a menu or a button.
    EXPECT_NE(log.find("32 20 3"), std::string::npos)
        << "WM_COMMAND 20, CMDSRC_ACCELERATOR: " << log;
    EXPECT_NE(log.find("33 32772 3"), std::string::npos) << "WM_SYSCOMMAND SC_CLOSE: " << log;
}

TEST_F(SessionTest, WindowsAreListedWithTheirGeometry) {
    PmProbe a(session);
    ASSERT_TRUE(a.ready());
    std::string w = a.window("desktop");
    auto list = session.control(os2wire::kOpCtlWindows);
    ASSERT_TRUE(list);
    bool found = false;
    for (const auto &win : (*list)["windows"])
        if (std::to_string(win["hwnd"].get<unsigned>()) == w) {
            // Without this flag a list that lacks the window would pass, since the checks sit
            // inside the match.
            found = true;
            EXPECT_EQ(win["class"], "Probe");
            EXPECT_EQ(win["text"], "probe");
            EXPECT_EQ(win["rect"], nlohmann::json({0, 0, 100, 100}));
            EXPECT_EQ(win["pid"], a.program().pid());
        }
    EXPECT_TRUE(found);
    EXPECT_EQ(a.ask("quit"), "1");
    // The command is answered with "1" first; the line "quit" follows separately.
    EXPECT_EQ(a.program().readLine(std::chrono::seconds(5)), std::string("quit"));
}

// Input goes out one event at a time, each once the thread that took the one before is back for
// its next message; a thread that takes a press and never comes back holds the others' input
// only for a while, then the rest goes on without it.
TEST_F(SessionTest, AThreadThatKeepsItsInputHoldsTheOthersOnlyForAWhile) {
    PmProbe a(session), b(session);
    ASSERT_TRUE(a.ready() && b.ready());
    // The windows start at x 0 and 300, so the clicks at 50 and 350 fall on a and b respectively.
    std::string wa = a.ask("window desktop 0 0"), wb = b.ask("window desktop 300 0");
    // As milliseconds this is two minutes, twice the deadline below, so b's press cannot be
    // explained by a having woken up.
    ASSERT_EQ(a.ask("stall 120000"), "0");
    ASSERT_TRUE(os2ctl::click(session, 50, 50));  // a takes the press and sleeps
    ASSERT_TRUE(os2ctl::click(session, 350, 50)); // b's click waits behind a's release
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string log;
    while ((log = b.ask("log " + wb)).find("113 ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // `rfind` with position 0 tests for a prefix: the press must be the first entry in b's log,
    // not merely somewhere in it.
    EXPECT_EQ(log.rfind("113 ", 0), 0u) << "b's press reached it while a still sleeps: " << log;
    // a is still asleep and would not end by itself soon.
    a.program().kill(SIGKILL);
}
