// The server's reader threads: many clients' queries answered side by side while another process
// makes, moves and destroys windows, each answer one the server's state held at some moment; a
// client's answers in the order it asked, whichever thread served each; a client that ends in
// the middle of a burst takes nothing with it but itself.
#include "harness.h"

#include "frame.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace raw = e2e::raw;

namespace {

constexpr uint32_t kHwndObject = 2, kHwndTop = 3;
constexpr uint32_t kObjectWindow = 0x80000002u; // what HWND_OBJECT names at the server
constexpr uint32_t kFirstHwnd = 0x80000010u;    // the first handle a session hands out
constexpr uint32_t kSwpMove = 0x2, kSwpZorder = 0x4;
constexpr uint32_t kQwTop = 2;

using raw::Answer;
using raw::nextAnswer;

template <typename Record> bool sendRecord(int fd, uint16_t op, uint32_t seq, const Record &r) {
    return os2wire::sendFrame(fd, op, seq, &r, sizeof r);
}

// A request and its answer, which must be the next answer and to this very request.
template <typename Record>
std::optional<Answer> call(int fd, uint16_t op, uint32_t seq, const Record &r) {
    if (!sendRecord(fd, op, seq, r))
        return std::nullopt;
    auto a = nextAnswer(fd);
    if (a && a->seq != seq)
        ADD_FAILURE() << "the answer to seq " << a->seq << " came for seq " << seq;
    return a;
}

// A thread connection of this process (whose lifetime connection said hello already).
int threadConnection(const std::string &session, uint32_t tid, bool withQueue) {
    int fd = raw::connect(session);
    if (fd < 0 || !raw::hello(fd, os2wire::kRoleThread, 0, tid))
        return -1;
    if (withQueue && raw::ask(fd, os2wire::kOpMsgQueueCreate, 2, std::string()).rc != 0)
        return -1;
    return fd;
}

os2wire::WinInfo infoOf(const Answer &a) {
    os2wire::WinInfo info{};
    if (a.extra.size() >= sizeof info)
        std::memcpy(&info, a.extra.data(), sizeof info);
    return info;
}

// What the process that changes windows tells those that ask: for each handle the moment its
// destruction was complete (a count that only grows), 0 while it lives.
struct Churn {
    static constexpr uint32_t kWindows = 600;
    std::atomic<uint32_t> destroyedAt[kWindows];
    std::atomic<uint32_t> destroyed; // the latest such moment
    std::atomic<uint32_t> done;      // 1: finished well, 2: a request failed
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared between processes");

// Makes, raises, moves and destroys object windows, keeping a few alive; run in a process of
// its own.
int churnWindows(const std::string &session, Churn &churn) {
    int process = -1, thread = -1;
    if (!raw::queueThread(session, &process, &thread))
        return 2;
    uint32_t seq = 10;
    std::vector<uint32_t> alive;
    for (uint32_t round = 0; round < Churn::kWindows; ++round) {
        uint32_t hwnd = raw::objectWindow(thread, "Churn", seq++);
        if (hwnd < kFirstHwnd || hwnd - kFirstHwnd >= Churn::kWindows)
            return 2;
        alive.push_back(hwnd);
        // The newest goes behind the front one, and the one at the back comes to the front.
        os2wire::WinSetPos pos{hwnd, kHwndTop, static_cast<int32_t>(round), 0,
                               0,    0,        kSwpMove | kSwpZorder};
        auto a = call(thread, os2wire::kOpWinSetPos, seq++, pos);
        pos.hwnd = alive.front();
        auto b = call(thread, os2wire::kOpWinSetPos, seq++, pos);
        if (!a || a->reply.rc != 0 || !b || b->reply.rc != 0)
            return 2;
        if (alive.size() <= 4)
            continue;
        uint32_t victim = alive[alive.size() / 2];
        std::erase(alive, victim);
        os2wire::WinRef ref{victim, 0};
        auto destroy = call(thread, os2wire::kOpWinDestroy, seq++, ref);
        auto forget = call(thread, os2wire::kOpWinDestroyDone, seq++, ref);
        if (!destroy || destroy->reply.rc != 0 || !forget || forget->reply.rc != 0)
            return 2;
        const uint32_t moment = churn.destroyed.load() + 1;
        churn.destroyedAt[victim - kFirstHwnd].store(moment);
        churn.destroyed.store(moment);
    }
    ::close(thread);
    ::close(process);
    return 0;
}

// A child process that ends however the test says, killed if the test ends first.
class Child {
  public:
    explicit Child(const std::function<int()> &body) {
        pid_ = ::fork();
        if (pid_ == 0)
            ::_exit(body());
    }
    ~Child() { kill(); }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    int pid() const { return pid_; }
    // Its exit status, once it ended.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    int pid_ = -1;
};

class ReaderSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Readers whatever the machine, so that the test takes their paths on a small one too.
        ::setenv("OS2_SERVER_READERS", "3", 1);
        std::string error;
        ASSERT_TRUE(session.startServer(&error)) << error;
        ::unsetenv("OS2_SERVER_READERS");
        process = raw::connect(session.dir());
        ASSERT_TRUE(raw::hello(process, os2wire::kRoleProcess));
    }
    void TearDown() override { ::close(process); }
    os2ctl::Session session;
    int process = -1;
};

TEST_F(ReaderSessionTest, QueriesBesideWindowChangesAnswerOnlyWhatTheStateHeld) {
    auto *churn = static_cast<Churn *>(
        ::mmap(nullptr, sizeof(Churn), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(churn, MAP_FAILED);
    new (churn) Churn{};
    Child changer([&] {
        int rc = churnWindows(session.dir(), *churn);
        churn->done.store(rc == 0 ? 1 : 2);
        return rc;
    });

    constexpr int kAskers = 6;
    std::atomic<uint64_t> answered{0};
    std::vector<std::string> faults(kAskers);
    std::vector<std::thread> askers;
    for (int i = 0; i < kAskers; ++i)
        askers.emplace_back([&, i] {
            int fd = threadConnection(session.dir(), static_cast<uint32_t>(i + 2), false);
            if (fd < 0) {
                faults[i] = "no connection";
                return;
            }
            uint32_t seq = 10;
            while (churn->done.load() == 0 && faults[i].empty()) {
                const uint32_t before = churn->destroyed.load();
                auto top = call(fd, os2wire::kOpWinRelative, seq++,
                                os2wire::WinRelative{kHwndObject, kQwTop});
                if (!top || top->reply.rc != 0) {
                    faults[i] = "no answer to QW_TOP";
                    break;
                }
                const uint32_t hwnd = top->reply.value[0];
                if (hwnd == 0)
                    continue;
                if (hwnd < kFirstHwnd || hwnd - kFirstHwnd >= Churn::kWindows) {
                    faults[i] = "QW_TOP named " + std::to_string(hwnd) + ", never made";
                    break;
                }
                const uint32_t gone = churn->destroyedAt[hwnd - kFirstHwnd].load();
                if (gone != 0 && gone <= before) {
                    faults[i] = "QW_TOP named a window destroyed before it was asked";
                    break;
                }
                auto info = call(fd, os2wire::kOpWinQuery, seq++, os2wire::WinRef{hwnd, 0});
                if (!info) {
                    faults[i] = "no answer to WinQuery";
                    break;
                }
                if (info->reply.rc == 0 &&
                    (infoOf(*info).hwnd != hwnd || infoOf(*info).parent != kObjectWindow)) {
                    faults[i] = "WinQuery answered another window's record";
                    break;
                }
                // A window destroyed before the asking is not there for anyone.
                const uint32_t other = (seq * 7919u) % Churn::kWindows;
                const uint32_t otherGone = churn->destroyedAt[other].load();
                if (otherGone != 0 && otherGone <= before) {
                    auto dead = call(fd, os2wire::kOpWinQuery, seq++,
                                     os2wire::WinRef{kFirstHwnd + other, 0});
                    if (!dead || dead->reply.rc == 0) {
                        faults[i] = "WinQuery found a window destroyed before it was asked";
                        break;
                    }
                }
                answered.fetch_add(1);
            }
            ::close(fd);
        });
    for (auto &t : askers)
        t.join();
    EXPECT_EQ(changer.wait(), 0) << "the process that changes windows failed a request";
    EXPECT_EQ(churn->done.load(), 1u);
    for (int i = 0; i < kAskers; ++i)
        EXPECT_EQ(faults[i], "") << "asker " << i;
    EXPECT_GT(answered.load(), 0u);
    // The askers were served by readers, not by the loop.
    auto status = session.control(os2wire::kOpCtlStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["readers"]["count"], 3);
    EXPECT_GE((*status)["readers"]["frames"].get<uint64_t>(), answered.load());
    ::munmap(churn, sizeof(Churn));
}

TEST_F(ReaderSessionTest, AClientsAnswersComeInTheOrderItAsked) {
    int thread = threadConnection(session.dir(), 1, true);
    ASSERT_GE(thread, 0);
    uint32_t hwnd = raw::objectWindow(thread, "Ordered", 3);
    ASSERT_NE(hwnd, 0u);
    // Changes, served exclusively, and queries, served beside others, sent without waiting:
    // each query sees the move asked before it, and every answer comes in turn.
    constexpr int kPairs = 150;
    for (int i = 0; i < kPairs; ++i) {
        os2wire::WinSetPos pos{hwnd, 0, i, 2 * i, 0, 0, kSwpMove};
        ASSERT_TRUE(sendRecord(thread, os2wire::kOpWinSetPos, 100 + 2 * i, pos));
        ASSERT_TRUE(
            sendRecord(thread, os2wire::kOpWinQuery, 101 + 2 * i, os2wire::WinRef{hwnd, 0}));
    }
    for (int i = 0; i < kPairs; ++i) {
        auto moved = nextAnswer(thread);
        auto asked = nextAnswer(thread);
        ASSERT_TRUE(moved && asked) << "pair " << i;
        ASSERT_EQ(moved->seq, static_cast<uint32_t>(100 + 2 * i));
        ASSERT_EQ(asked->seq, static_cast<uint32_t>(101 + 2 * i));
        ASSERT_EQ(asked->reply.rc, 0u);
        EXPECT_EQ(infoOf(*asked).x, i);
        EXPECT_EQ(infoOf(*asked).y, 2 * i);
    }
    ::close(thread);
}

TEST_F(ReaderSessionTest, AClientEndingMidBurstTakesOnlyItselfWithIt) {
    struct Ending {
        const char *what;
        std::function<void(int)> end; // on the thread connection, in the middle of its burst
        bool malformed;
    };
    const std::vector<Ending> endings = {
        {"hangs up", [](int) { ::_exit(0); }, false},
        {"sends garbage",
         [](int fd) {
             ::send(fd, "garbage, not a frame", 20, 0);
             ::pause();
         },
         true},
        {"sends a frame larger than any may be",
         [](int fd) {
             std::vector<uint8_t> huge(os2wire::kMaxFrame + 4096, 0x55);
             os2wire::Header h{os2wire::kMagic, os2wire::kOpPing, 0, 9, 0};
             std::memcpy(huge.data(), &h, sizeof h);
             ::send(fd, huge.data(), huge.size(), 0);
             ::pause();
         },
         true},
    };
    int sender = threadConnection(session.dir(), 1, true);
    ASSERT_GE(sender, 0);
    uint32_t seq = 10;
    for (const Ending &ending : endings) {
        SCOPED_TRACE(ending.what);
        const size_t malformedBefore = e2e::countInLog(session, "malformed frame");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        Child child([&] {
            int process = -1, thread = -1;
            if (!raw::queueThread(session.dir(), &process, &thread))
                return 2;
            uint32_t hwnd = raw::objectWindow(thread, "Bursty", 3);
            if (::write(ready[1], &hwnd, sizeof hwnd) != sizeof hwnd)
                return 2;
            // Queries it never reads the answers of, then its end.
            for (uint32_t i = 0; i < 2000; ++i)
                sendRecord(thread, os2wire::kOpWinRelative, 100 + i,
                           os2wire::WinRelative{kHwndObject, kQwTop});
            ending.end(thread);
            return 0;
        });
        uint32_t hwnd = 0;
        ASSERT_EQ(::read(ready[0], &hwnd, sizeof hwnd), static_cast<ssize_t>(sizeof hwnd));
        ::close(ready[0]);
        ::close(ready[1]);
        ASSERT_NE(hwnd, 0u);
        // A send to the child's window waits for a thread that never takes it, until that
        // thread's connection ends: then it returns 0.
        auto sent =
            call(sender, os2wire::kOpWinSend, seq++, os2wire::WinMessage{hwnd, 0x1000, 1, 2});
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->reply.value[0], 0u);
        EXPECT_EQ(sent->reply.value[1], 0u) << "never delivered";
        if (ending.malformed) {
            EXPECT_EQ(e2e::countInLog(session, "malformed frame"), malformedBefore + 1);
        }
        // Its window went with its thread, and everyone else is served on.
        auto query = call(sender, os2wire::kOpWinQuery, seq++, os2wire::WinRef{hwnd, 0});
        ASSERT_TRUE(query);
        EXPECT_NE(query->reply.rc, 0u);
        const int pid = child.pid();
        child.kill();
        // Its process is reclaimed once it is gone.
        bool reclaimed = false;
        for (int attempt = 0; attempt < 2000 && !reclaimed; ++attempt) {
            auto list = session.control(os2wire::kOpCtlProcesses);
            ASSERT_TRUE(list);
            reclaimed = std::none_of(list->begin(), list->end(),
                                     [&](const auto &p) { return p["pid"] == pid; });
            if (!reclaimed)
                ::poll(nullptr, 0, 5);
        }
        EXPECT_TRUE(reclaimed);
    }
    ::close(sender);
}

} // namespace
