// Sends to a thread whose socket cannot be named go over a socket pair the server makes: who may
// get one, what the receiver holds, and what a sender does when the server makes none.
#include "harness.h"

#include "wire.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using e2e::countInLog;
using e2e::PmProbe;
using e2e::SessionTest;

namespace {

constexpr unsigned long UM_ECHO = 0x1000 + 10, UM_CHAIN = 0x1000 + 11, UM_SEQ = 0x1000 + 14,
                        UM_MODAL = 0x1000 + 15;
constexpr uint32_t kNoMsgQueue = 0x00081036u, kOutOfMemory = 0x00081011u;

std::string first(const std::string &answer) {
    return answer.substr(0, answer.find(' '));
}

std::string send(PmProbe &from, const std::string &hwnd, unsigned long msg, unsigned long mp1) {
    return from.ask("send " + hwnd + " " + std::to_string(msg) + " " + std::to_string(mp1) + " 0");
}

// What the server counts of sends: those it carried and the pairs it made.
nlohmann::json sends(os2ctl::Session &s) {
    auto status = s.control(os2wire::kOpCtlStatus);
    return status ? status->value("sends", nlohmann::json::object()) : nlohmann::json::object();
}

// A session whose folder is so deep that the server's socket just fits in a socket address and
// no thread's direct socket does.
class DeepSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char base[] = "/tmp/os2pair-XXXXXX";
        ASSERT_NE(::mkdtemp(base), nullptr);
        base_ = base;
        std::string dir = base_ + "/";
        const size_t longest = sizeof(sockaddr_un{}.sun_path) - 1 - std::strlen("/") -
                               std::strlen(os2wire::kSocketName);
        dir += std::string(longest - dir.size(), 'd');
        ASSERT_TRUE(std::filesystem::create_directories(dir));
        session_ = std::make_unique<os2ctl::Session>(dir);
        std::string error;
        ASSERT_TRUE(session_->startServer(&error)) << error;
    }
    void TearDown() override {
        session_.reset();
        if (!base_.empty())
            std::filesystem::remove_all(base_);
    }
    os2ctl::Session &session() { return *session_; }
    // Whether a probe's direct socket would not fit: true for any pid of three digits or more.
    bool unnameable(PmProbe &p) {
        std::string path = session_->dir() + "/direct/" + std::to_string(p.program().pid()) + ".1";
        return path.size() >= sizeof(sockaddr_un{}.sun_path);
    }

  private:
    std::string base_;
    std::unique_ptr<os2ctl::Session> session_;
};

// A guest thread spoken for by the test: its process's connection and thread connections, each
// with a tid of its own.
class RawGuest {
  public:
    explicit RawGuest(const std::string &session) : session_(session) {
        process_ = connect(os2wire::kRoleProcess, 0);
    }
    ~RawGuest() {
        for (auto &[tid, fd] : threads_)
            ::close(fd);
        if (process_ >= 0)
            ::close(process_);
    }
    bool ok() const { return process_ >= 0; }
    bool addThread(uint32_t tid) {
        int fd = connect(os2wire::kRoleThread, tid);
        if (fd >= 0)
            threads_[tid] = fd;
        return fd >= 0;
    }
    void endThread(uint32_t tid) {
        ::close(threads_.at(tid));
        threads_.erase(tid);
    }
    // Asks for a pair to (pid, tid) on the thread's connection: the answer's rc, and the end it
    // carried (the caller's to close), or -1.
    uint32_t askPair(uint32_t on, uint32_t pid, uint32_t tid, int *end) {
        *end = -1;
        os2wire::DirectPairOpen o{pid, tid};
        int fd = on == 0 ? process_ : threads_.at(on);
        if (!os2wire::sendFrame(fd, os2wire::kOpDirectPairOpen, ++seq_, &o, sizeof o))
            return 0xFFFFFFFFu;
        std::vector<uint8_t> buffer(os2wire::kMaxFrame);
        for (;;) {
            os2wire::Header h{};
            int fds[os2wire::kMaxFds];
            int nfds = 0;
            if (os2wire::recvFrame(fd, buffer.data(), buffer.size(), &h, fds, &nfds) !=
                os2wire::RecvResult::Frame)
                return 0xFFFFFFFFu;
            if (h.op != os2wire::kOpReply || h.seq != seq_ || h.size < sizeof(os2wire::Reply)) {
                for (int i = 0; i < nfds; ++i)
                    ::close(fds[i]);
                continue;
            }
            os2wire::Reply r;
            std::memcpy(&r, buffer.data() + sizeof h, sizeof r);
            for (int i = 0; i < nfds; ++i) {
                if (i == 0 && r.rc == 0)
                    *end = fds[i];
                else
                    ::close(fds[i]);
            }
            return r.rc;
        }
    }

  private:
    int connect(uint32_t role, uint32_t tid) {
        int fd = e2e::raw::connect(session_);
        if (fd >= 0 && !e2e::raw::hello(fd, role, static_cast<uint32_t>(::getpid()), tid)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    std::string session_;
    int process_ = -1;
    std::map<uint32_t, int> threads_;
    uint32_t seq_ = 1;
};

// A direct send over a pair end, answered by the receiver: (delivered, result), or nothing when
// the receiver hung up.
std::optional<std::pair<uint32_t, uint32_t>> sendOver(int end, const os2wire::WinMessage &m) {
    if (!os2wire::sendFrame(end, os2wire::kOpDirectSend, 9, &m, sizeof m))
        return std::nullopt;
    pollfd p{end, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1)
        return std::nullopt;
    std::vector<uint8_t> buffer(256);
    os2wire::Header h{};
    int fds[os2wire::kMaxFds];
    int nfds = 0;
    if (os2wire::recvFrame(end, buffer.data(), buffer.size(), &h, fds, &nfds) !=
            os2wire::RecvResult::Frame ||
        h.op != os2wire::kOpDirectResult || h.size != sizeof(os2wire::DirectResult))
        return std::nullopt;
    os2wire::DirectResult r;
    std::memcpy(&r, buffer.data() + sizeof h, sizeof r);
    return std::make_pair(r.delivered, r.result);
}

size_t openDescriptors(pid_t pid) {
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

// Waits for a fact the server reaches on its own time (a connection's end it has yet to read).
bool waitUntil(const std::function<bool()> &fact) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fact()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool processListed(os2ctl::Session &s, uint32_t pid) {
    auto listed = s.control(os2wire::kOpCtlProcesses);
    if (!listed || !listed->is_array())
        return true;
    for (const auto &p : *listed)
        if (p.value("pid", 0u) == pid)
            return true;
    return false;
}

} // namespace

TEST_F(DeepSessionTest, SendsGoOverAPairTheServerMakesOncePerSendingThread) {
    PmProbe a(session()), b(session());
    ASSERT_TRUE(a.ready() && b.ready());
    if (!unnameable(a) || !unnameable(b))
        GTEST_SKIP() << "a probe's pid is too short for its direct socket not to fit";
    std::string a1 = a.window(), a2 = a.window(), bw = b.window();
    ASSERT_EQ(a.ask("next " + a1 + " " + bw), "0");
    ASSERT_EQ(b.ask("next " + bw + " " + a2), "0");
    for (unsigned long i = 1; i <= 3; ++i)
        EXPECT_EQ(send(a, bw, UM_ECHO, 40 + i), std::to_string(41 + i) + " 0");
    // A → B → A: B's send back to A is the other way, a pair of its own.
    EXPECT_EQ(first(send(a, a1, UM_CHAIN, 2)), "1002");
    nlohmann::json counted = sends(session());
    EXPECT_EQ(counted.value("carried", -1), 0) << counted.dump();
    EXPECT_EQ(counted.value("pairs_made", -1), 2) << counted.dump();
    EXPECT_EQ(counted.value("pairs_open", -1), 2) << counted.dump();

    // The pair keeps posts and sends in the order they were made.
    ASSERT_EQ(a.ask("post " + bw + " " + std::to_string(UM_SEQ) + " 1 0"), "1");
    EXPECT_EQ(send(a, bw, UM_ECHO, 1), "2 0");
    ASSERT_EQ(a.ask("post " + bw + " " + std::to_string(UM_SEQ) + " 2 0"), "1");
    EXPECT_EQ(send(a, bw, UM_ECHO, 1), "2 0");
    EXPECT_EQ(b.ask("seen"), "1 2");

    // The receiver's queue goes: its pairs with it, and a send to its window returns 0.
    ASSERT_EQ(b.ask("destroy " + bw), "1");
    EXPECT_EQ(send(a, bw, UM_ECHO, 1), "0 4097");
    ASSERT_EQ(b.ask("quit"), "1");
    ASSERT_EQ(b.read(), "quit");
    ASSERT_TRUE(b.program().wait(std::chrono::seconds(10)));
    EXPECT_EQ(sends(session()).value("pairs_open", -1), 0) << sends(session()).dump();
}

TEST_F(DeepSessionTest, WhenTheServerMakesNoPairTheSendGoesThroughTheServer) {
    os2ctl::RunOptions faulty;
    faulty.env["OS2_FAULTS"] = "DirectPair@1";
    PmProbe a(session(), faulty), b(session());
    ASSERT_TRUE(a.ready() && b.ready());
    if (!unnameable(a) || !unnameable(b))
        GTEST_SKIP() << "a probe's pid is too short for its direct socket not to fit";
    std::string bw = b.window();
    EXPECT_EQ(send(a, bw, UM_ECHO, 1), "2 0");
    nlohmann::json counted = sends(session());
    EXPECT_EQ(counted.value("carried", -1), 1) << counted.dump();
    EXPECT_EQ(counted.value("pairs_made", -1), 0) << counted.dump();
    // The next send asks again, and gets one.
    EXPECT_EQ(send(a, bw, UM_ECHO, 2), "3 0");
    counted = sends(session());
    EXPECT_EQ(counted.value("carried", -1), 1) << counted.dump();
    EXPECT_EQ(counted.value("pairs_made", -1), 1) << counted.dump();
}

TEST_F(DeepSessionTest, AReceiverKilledWhileASendWaitsOnItsPairGivesZero) {
    PmProbe a(session()), victim(session());
    ASSERT_TRUE(a.ready() && victim.ready());
    if (!unnameable(a) || !unnameable(victim))
        GTEST_SKIP() << "a probe's pid is too short for its direct socket not to fit";
    std::string vw = victim.window();
    a.program().writeLine("send " + vw + " " + std::to_string(UM_MODAL) + " 1 0");
    ASSERT_EQ(victim.read(), "modal") << "the receiver runs the send";
    ASSERT_EQ(sends(session()).value("pairs_made", -1), 1);
    victim.program().kill(SIGKILL);
    auto answer = a.program().readLine(std::chrono::seconds(20));
    ASSERT_TRUE(answer) << "the sender was released when the receiver died";
    EXPECT_EQ(first(*answer), "0");
    EXPECT_EQ(first(send(a, a.window(), UM_ECHO, 5)), "6") << "and keeps running";
    EXPECT_EQ(send(a, vw, UM_ECHO, 1), "0 4097") << "the server answers for the dead window";
}

TEST_F(SessionTest, OnlyALiveQueueOfThisSessionGetsAPair) {
    PmProbe b(session);
    ASSERT_TRUE(b.ready());
    uint32_t bpid = static_cast<uint32_t>(b.program().pid());
    uint32_t bw = std::stoul(b.window());
    os2ctl::Session other;
    std::string error;
    ASSERT_TRUE(other.startServer(&error)) << error;
    PmProbe elsewhere(other);
    ASSERT_TRUE(elsewhere.ready());

    RawGuest raw(session.dir());
    ASSERT_TRUE(raw.ok() && raw.addThread(1) && raw.addThread(2));
    struct Case {
        const char *what;
        uint32_t on, pid, tid, rc;
    };
    const Case refused[] = {
        {"a thread of another session", 1, static_cast<uint32_t>(elsewhere.program().pid()), 1,
         kNoMsgQueue},
        {"a thread of no process", 1, 0x7ffffff0u, 1, kNoMsgQueue},
        {"a tid the receiver does not have", 1, bpid, 7, kNoMsgQueue},
        {"a thread without a queue", 1, static_cast<uint32_t>(::getpid()), 2, kNoMsgQueue},
        {"from a process's own connection", 0, bpid, 1, 0x00081208u},
    };
    for (const Case &c : refused) {
        int end = -1;
        EXPECT_EQ(raw.askPair(c.on, c.pid, c.tid, &end), c.rc) << c.what;
        EXPECT_EQ(end, -1) << c.what;
    }

    int end = -1;
    ASSERT_EQ(raw.askPair(1, bpid, 1, &end), 0u);
    ASSERT_GE(end, 0);
    auto echoed = sendOver(end, {bw, UM_ECHO, 41, 0});
    ASSERT_TRUE(echoed) << "the receiver serves its end";
    EXPECT_EQ(*echoed, std::make_pair(1u, 42u));
    ::close(end);

    // The receiver dies: nobody gets a pair to it any more.
    b.program().kill(SIGKILL);
    ASSERT_TRUE(b.program().wait(std::chrono::seconds(10)));
    ASSERT_TRUE(waitUntil([&] { return !processListed(session, bpid); }));
    EXPECT_EQ(raw.askPair(2, bpid, 1, &end), kNoMsgQueue);
    EXPECT_EQ(end, -1);
}

TEST_F(SessionTest, AReceiverTakesAtMost64SendingThreadsAndOnePairFromEach) {
    PmProbe a(session), b(session);
    ASSERT_TRUE(a.ready() && b.ready());
    uint32_t bpid = static_cast<uint32_t>(b.program().pid());
    std::string bw = b.window();
    RawGuest raw(session.dir());
    ASSERT_TRUE(raw.ok());
    std::vector<int> ends;
    for (uint32_t tid = 1; tid <= 65; ++tid) {
        ASSERT_TRUE(raw.addThread(tid)) << tid;
        int end = -1;
        uint32_t rc = raw.askPair(tid, bpid, 1, &end);
        if (tid <= 64) {
            ASSERT_EQ(rc, 0u) << tid;
            ends.push_back(end);
        } else {
            EXPECT_EQ(rc, kOutOfMemory) << "the 65th sending thread is refused";
            EXPECT_EQ(end, -1);
        }
    }
    EXPECT_EQ(countInLog(session, "refused: the receiver has 64 pairs"), 1u);
    EXPECT_EQ(sends(session).value("pairs_refused", -1), 1);
    // A sender with a socket it can name does not need the server: B still takes its sends.
    EXPECT_EQ(send(a, bw, UM_ECHO, 1), "2 0");

    // One sending thread asking again and again, keeping every end, gets a new pair each time:
    // the receiver lets the older ones go and holds one from it, not a hundred.
    ASSERT_EQ(b.ask("seen"), "-");
    size_t before = openDescriptors(static_cast<pid_t>(bpid));
    std::vector<int> kept;
    for (int i = 0; i < 100; ++i) {
        int end = -1;
        ASSERT_EQ(raw.askPair(1, bpid, 1, &end), 0u) << i;
        kept.push_back(end);
    }
    ASSERT_EQ(b.ask("seen"), "-");
    EXPECT_LE(openDescriptors(static_cast<pid_t>(bpid)), before + 1);
    uint32_t bhwnd = static_cast<uint32_t>(std::stoul(bw));
    EXPECT_FALSE(sendOver(kept.front(), {bhwnd, UM_ECHO, 1, 0})) << "an old pair is let go";
    auto echoed = sendOver(kept.back(), {bhwnd, UM_ECHO, 1, 0});
    ASSERT_TRUE(echoed) << "the newest pair is served";
    EXPECT_EQ(echoed->second, 2u);
    for (int fd : kept)
        ::close(fd);

    // A sending thread that ends frees its place.
    ::close(ends[0]);
    raw.endThread(2);
    ::close(ends[1]);
    ASSERT_TRUE(waitUntil([&] { return sends(session).value("pairs_open", -1) == 63; }));
    int end = -1;
    EXPECT_EQ(raw.askPair(65, bpid, 1, &end), 0u);
    EXPECT_GE(end, 0);
    ::close(end);
    for (size_t i = 2; i < ends.size(); ++i)
        ::close(ends[i]);
}
