// Posts that go straight from a sending process to the receiving thread: their order, the
// answers a sender gets (full queue, destroyed window, dead receiver), and a hostile sender that
// spoils its own ring.
#include "harness.h"

#include "frame.h"
#include "wire.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

using e2e::PmProbe;
using e2e::SessionTest;

namespace {

constexpr unsigned long UM_SEQ = 0x1000 + 14;
constexpr unsigned long kInvalidHwnd = 0x1001, kHeapOutOfMemory = 0x1011;

std::string seq(unsigned long from, unsigned long count) {
    std::string out;
    for (unsigned long i = 0; i < count; ++i)
        out += (out.empty() ? "" : " ") + std::to_string(from + i);
    return out;
}

std::string post(PmProbe &p, const std::string &hwnd, unsigned long from, unsigned long count) {
    return p.ask("post " + hwnd + " " + std::to_string(UM_SEQ) + " " + std::to_string(from) +
                 " 0 " + std::to_string(count));
}

// Keeps the probe's thread from its queue until release() (or the end of the test).
class Hold {
  public:
    Hold(PmProbe &p, const std::filesystem::path &dir) : path_(dir / "release") {
        held_ = p.ask("hold " + path_.string()) == "held";
    }
    ~Hold() { release(); }
    bool held() const { return held_; }
    void release() { std::ofstream(path_).put('1'); }

  private:
    std::filesystem::path path_;
    bool held_ = false;
};

// A guest that speaks the wire itself: it opens a ring to a window and writes what it likes
// into it.
class RawSender {
  public:
    RawSender(const std::string &session, uint32_t hwnd) : hwnd_(hwnd) {
        process_ = e2e::raw::connect(session);
        thread_ = e2e::raw::connect(session);
        if (!e2e::raw::hello(process_, os2wire::kRoleProcess) ||
            !e2e::raw::hello(thread_, os2wire::kRoleThread, 0, 1))
            return;
        os2wire::PostRingOpen o{hwnd, 0};
        if (!os2wire::sendFrame(thread_, os2wire::kOpPostRingOpen, 7, &o, sizeof o))
            return;
        std::vector<uint8_t> buffer(os2wire::kMaxFrame);
        os2wire::Header h{};
        int fds[os2wire::kMaxFds];
        int nfds = 0;
        if (os2wire::recvFrame(thread_, buffer.data(), buffer.size(), &h, fds, &nfds) !=
                os2wire::RecvResult::Frame ||
            h.op != os2wire::kOpReply || h.seq != 7 || nfds != 2)
            return;
        std::memcpy(&reply_, buffer.data() + sizeof h, sizeof reply_);
        wakeFd_ = fds[1];
        bytes_ = os2wire::postRingBytes(reply_.value[1]);
        void *map = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
        ::close(fds[0]);
        if (reply_.rc == 0 && map != MAP_FAILED)
            header_ = static_cast<os2wire::PostRingHeader *>(map);
    }
    ~RawSender() {
        if (header_ != nullptr)
            ::munmap(header_, bytes_);
        if (wakeFd_ >= 0)
            ::close(wakeFd_);
        ::close(thread_);
        ::close(process_);
    }
    bool ready() const { return header_ != nullptr; }
    os2wire::PostRingHeader &header() { return *header_; }
    // This sender's end of what wakes the receiving thread.
    int wakeFd() const { return wakeFd_; }
    // Opens the ring to the window again, as a sender that found it closed does; the reply's rc.
    uint32_t reopen() {
        os2wire::PostRingOpen o{hwnd_, 0};
        return e2e::raw::ask(thread_, os2wire::kOpPostRingOpen, 8, &o, sizeof o).rc;
    }
    // Sends `msg` to a window through the server, without waiting for it to be handled; true once
    // the server holds it (a later request on the same connection was answered).
    bool sendThroughServer(uint32_t hwnd, uint32_t msg, uint32_t mp1) {
        os2wire::WinMessage m{hwnd, msg, mp1, 0};
        os2wire::WinRef ref{hwnd, 0};
        if (!os2wire::sendFrame(thread_, os2wire::kOpWinSend, 20, &m, sizeof m) ||
            !os2wire::sendFrame(thread_, os2wire::kOpWinQuery, 21, &ref, sizeof ref))
            return false;
        os2wire::Reply r{};
        uint32_t seq = 0;
        while (e2e::raw::receive(thread_, &r, &seq))
            if (seq == 21)
                return true;
        return false;
    }
    os2wire::PostSlot &slot(uint32_t index) {
        auto *slots = reinterpret_cast<os2wire::PostSlot *>(reinterpret_cast<uint8_t *>(header_) +
                                                            os2wire::kPostRingSlotsAt);
        return slots[index & (reply_.value[1] - 1)];
    }

  private:
    uint32_t hwnd_ = 0;
    int process_ = -1, thread_ = -1, wakeFd_ = -1;
    os2wire::Reply reply_{};
    os2wire::PostRingHeader *header_ = nullptr;
    size_t bytes_ = 0;
};

// A receiver and an honest sender, each a probe, and a hostile sender with a ring of its own to
// the receiver's window.
struct HostileScene {
    explicit HostileScene(os2ctl::Session &session)
        : b(session), c(session), bw(b.ready() ? b.window() : std::string()),
          hwnd(bw.empty() ? 0 : static_cast<uint32_t>(std::stoul(bw))),
          hostile(session.dir(), hwnd) {}
    bool ready() const { return b.ready() && c.ready() && hwnd != 0 && hostile.ready(); }

    PmProbe b, c;
    std::string bw;
    uint32_t hwnd;
    RawSender hostile;
};

// A receiving thread that speaks the wire itself: its own queue and window, whose ring it is
// handed and then does with what it likes, never taking a post.
class RawReceiver {
  public:
    explicit RawReceiver(const std::string &session) {
        if (!e2e::raw::queueThread(session, &process_, &thread_))
            return;
        os2wire::MsgQueueSetup setup{0, 1};
        if (!os2wire::sendFrame(thread_, os2wire::kOpMsgQueueSetup, os2wire::kNoAnswer, &setup,
                                sizeof setup))
            return;
        hwnd_ = e2e::raw::objectWindow(thread_, "Hostile", 3);
    }
    ~RawReceiver() {
        if (header_ != nullptr)
            ::munmap(header_, bytes_);
        for (int fd : {wakeFd_, thread_, process_})
            if (fd >= 0)
                ::close(fd);
    }
    uint32_t hwnd() const { return hwnd_; }
    // Waits for the ring the server makes when a process first posts to the window.
    bool takeRing() {
        std::vector<uint8_t> buffer(os2wire::kMaxFrame);
        for (int frames = 0; frames < 100 && header_ == nullptr; ++frames) {
            os2wire::Header h{};
            int fds[os2wire::kMaxFds];
            int nfds = 0;
            if (os2wire::recvFrame(thread_, buffer.data(), buffer.size(), &h, fds, &nfds) !=
                os2wire::RecvResult::Frame)
                return false;
            if (h.op != os2wire::kOpPostRingNew || nfds != 3) {
                for (int i = 0; i < nfds; ++i)
                    ::close(fds[i]);
                continue;
            }
            os2wire::PostRingNew n{};
            std::memcpy(&n, buffer.data() + sizeof h, sizeof n);
            bytes_ = os2wire::postRingBytes(n.slots);
            void *map = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
            ::close(fds[0]);
            ::close(fds[2]); // the thread's inbox page
            wakeFd_ = fds[1];
            if (map != MAP_FAILED)
                header_ = static_cast<os2wire::PostRingHeader *>(map);
        }
        return header_ != nullptr;
    }
    os2wire::PostRingHeader &header() { return *header_; }
    int wakeFd() const { return wakeFd_; }

  private:
    int process_ = -1, thread_ = -1, wakeFd_ = -1;
    uint32_t hwnd_ = 0;
    os2wire::PostRingHeader *header_ = nullptr;
    size_t bytes_ = 0;
};

} // namespace

// Posts from several processes, made while the receiver is busy, come as from one queue: each
// sender's in its order, the senders' in the order they posted. Five senders and the receiver's
// own reader make six rings, more than a power of two.
TEST_F(SessionTest, PostsOfSeveralSendersComeInTheOrderTheyWerePosted) {
    PmProbe b(session);
    std::vector<std::unique_ptr<PmProbe>> senders;
    for (int i = 0; i < 5; ++i)
        senders.push_back(std::make_unique<PmProbe>(session));
    ASSERT_TRUE(b.ready());
    for (auto &s : senders)
        ASSERT_TRUE(s->ready());
    std::string bw = b.window();
    // Which sender posts which run, in turn: runs of one and of many, senders coming back.
    struct Run {
        size_t sender;
        unsigned long from, count;
    };
    const Run runs[] = {{0, 1, 40},  {1, 101, 40}, {0, 41, 10},  {2, 201, 1}, {3, 301, 5},
                        {4, 401, 1}, {2, 202, 1},  {4, 402, 30}, {1, 141, 1}, {3, 306, 1},
                        {0, 51, 3},  {4, 432, 1},  {2, 203, 20}, {3, 307, 2}, {1, 142, 8}};
    std::string expected;
    {
        Hold hold(b, session.dir());
        ASSERT_TRUE(hold.held());
        for (const Run &r : runs) {
            ASSERT_EQ(post(*senders[r.sender], bw, r.from, r.count), "1");
            expected += (expected.empty() ? "" : " ") + seq(r.from, r.count);
        }
    }
    EXPECT_EQ(b.ask("seen"), expected);
}

// The queue's size holds for posts through rings as through the server: past it WinPostMsg
// returns FALSE with the error, the server refuses the control tool too, and once the receiver
// has taken them posts are taken again.
TEST(PostRingQuota, FullQueueRefusesPostsUntilTheyAreTaken) {
    os2ctl::Session session;
    session.settings().limits = {{"queued_posts", 25}};
    std::string error;
    ASSERT_TRUE(session.startServer(&error)) << error;
    PmProbe b(session), c(session);
    ASSERT_TRUE(b.ready() && c.ready());
    std::string bw = b.window();
    {
        Hold hold(b, session.dir());
        ASSERT_TRUE(hold.held());
        EXPECT_EQ(post(c, bw, 1, 25), "1");
        EXPECT_EQ(post(c, bw, 26, 1), "0");
        EXPECT_EQ(c.ask("lasterror"), std::to_string(kHeapOutOfMemory));
        auto control = session.control(os2wire::kOpCtlPost, "{\"hwnd\":" + bw + ",\"msg\":4097}");
        ASSERT_TRUE(control);
        EXPECT_TRUE(control->contains("error")) << control->dump();
    }
    EXPECT_EQ(b.ask("seen"), seq(1, 25));
    EXPECT_EQ(post(c, bw, 26, 1), "1");
    EXPECT_EQ(b.ask("seen"), seq(1, 26));
}

// A sender that knows a window's thread is told when the window has gone since, and when the
// receiver itself has.
TEST_F(SessionTest, PostsToAWindowGoneSinceOrToADeadReceiverFail) {
    PmProbe b(session), c(session);
    ASSERT_TRUE(b.ready() && c.ready());
    std::string bw = b.window(), other = b.window();
    ASSERT_EQ(post(c, bw, 1, 1), "1");
    ASSERT_EQ(b.ask("destroy " + bw), "1");
    EXPECT_EQ(post(c, bw, 2, 1), "0") << "the window is gone";
    EXPECT_EQ(c.ask("lasterror"), std::to_string(kInvalidHwnd));
    EXPECT_EQ(post(c, other, 3, 1), "1") << "its thread's other window takes posts";
    EXPECT_EQ(b.ask("seen"), "1 3");

    int pid = b.program().pid();
    b.program().kill(SIGKILL);
    b.program().wait(std::chrono::seconds(10));
    ASSERT_TRUE(session.waitJournal(
        [pid](const nlohmann::json &e) {
            return e.value("kind", "") == "process_ended" && e.value("pid", 0) == pid;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(post(c, other, 4, 1), "0") << "the receiver is dead";
    EXPECT_EQ(c.ask("lasterror"), std::to_string(kInvalidHwnd));
}

// Shared memory given to the receiver before a post is there by the time the receiver takes it.
TEST_F(SessionTest, AnObjectGivenBeforeAPostIsThereWhenThePostIs) {
    PmProbe b(session), c(session);
    ASSERT_TRUE(b.ready() && c.ready());
    std::string bw = b.window(), pid = std::to_string(b.program().pid());
    std::string expected;
    {
        // Busy meanwhile, the receiver hears nothing from the server before it takes the posts.
        Hold hold(b, session.dir());
        ASSERT_TRUE(hold.held());
        for (int i = 1; i <= 20; ++i) {
            ASSERT_EQ(c.ask("givepost " + bw + " " + pid + " " + std::to_string(5000 + i)), "1");
            expected += (i > 1 ? " " : "") + std::to_string(5000 + i);
        }
    }
    EXPECT_EQ(b.ask("seen"), expected);
}

// A sender that writes nonsense into its own ring loses that ring, with a journal line; the
// receiver, and the other senders' posts, go on as before.
TEST_F(SessionTest, AHostileSenderSpoilsOnlyItsOwnRing) {
    HostileScene scene(session);
    ASSERT_TRUE(scene.ready());
    auto &[b, c, bw, hwnd, hostile] = scene;

    // Posts for no window of the receiver's are dropped; the ring stays. (Stamps of 0 put this
    // sender's posts before any other's.)
    hostile.slot(0) = os2wire::PostSlot{0x7ffffff0u, UM_SEQ, 77, 0, 0, 0, 0, 0};
    hostile.slot(1) = os2wire::PostSlot{hwnd, UM_SEQ, 78, 0, 0, 0, 0, 0};
    os2wire::ringWord(hostile.header().tail).store(2);
    ASSERT_EQ(post(c, bw, 1, 1), "1");
    EXPECT_EQ(b.ask("seen"), "78 1");

    // An index past what the ring holds: the ring is dropped, and its sender refused.
    hostile.slot(2) = os2wire::PostSlot{hwnd, UM_SEQ, 99, 0, 0, 0, 0, 0};
    os2wire::ringWord(hostile.header().head).store(5);
    os2wire::ringWord(hostile.header().tail).store(1000000);
    ASSERT_EQ(post(c, bw, 2, 1), "1");
    EXPECT_EQ(b.ask("seen"), "78 1 2");
    auto dropped = session.waitJournal(
        [](const nlohmann::json &e) { return e.value("kind", "") == "post_ring_dropped"; },
        std::chrono::seconds(10));
    ASSERT_TRUE(dropped);
    EXPECT_EQ((*dropped)["sender"], static_cast<uint32_t>(::getpid()));
    EXPECT_EQ((*dropped)["reason"], "index out of bounds");
    EXPECT_EQ(os2wire::ringWord(hostile.header().closed).load(), 1u);
    EXPECT_EQ(post(c, bw, 3, 1), "1");
    EXPECT_EQ(b.ask("seen"), "78 1 2 3");
}

// A ring whose sender has ended by the time its receiver looks ends the receiver's wait with
// nothing and is gone again at once: the receiver, which has no other ring, waits on; its message
// loop does not end. (Stopped while it waits, it finds both of the server's words at once.)
TEST_F(SessionTest, ASenderThatEndsAtOnceDoesNotEndTheReceiversLoop) {
    os2ctl::RunOptions serverPosts; // its own reader thread posts through the server
    serverPosts.env["OS2_FAULTS"] = "PostRing@*";
    PmProbe b(session, serverPosts), c(session);
    ASSERT_TRUE(b.ready() && c.ready());
    std::string bw = b.window();
    uint32_t hwnd = static_cast<uint32_t>(std::stoul(bw));
    ASSERT_TRUE(session.waitIdle(hwnd));
    b.program().kill(SIGSTOP);
    {
        RawSender brief(session.dir(), hwnd);
        ASSERT_TRUE(brief.ready());
    }
    int me = ::getpid();
    auto ended = session.waitJournal(
        [me](const nlohmann::json &e) {
            return e.value("kind", "") == "process_ended" && e.value("pid", 0) == me;
        },
        std::chrono::seconds(10));
    b.program().kill(SIGCONT);
    ASSERT_TRUE(ended);
    EXPECT_EQ(b.ask("seen"), "-") << "the loop runs on";
    ASSERT_EQ(post(c, bw, 1, 1), "1");
    ASSERT_TRUE(session.waitIdle(hwnd));
    EXPECT_EQ(b.ask("seen"), "1");
}

// A sender that makes its end of the wake blocking does not stop the receiver: it takes the wakes
// without waiting on them, post after post, each made while it sleeps.
TEST_F(SessionTest, ASenderThatMakesTheWakeBlockingDoesNotStopTheReceiver) {
    HostileScene scene(session);
    ASSERT_TRUE(scene.ready());
    auto &[b, c, bw, hwnd, hostile] = scene;
    int flags = ::fcntl(hostile.wakeFd(), F_GETFL);
    ASSERT_GE(flags, 0);
    ASSERT_EQ(::fcntl(hostile.wakeFd(), F_SETFL, flags & ~O_NONBLOCK), 0);
    std::string expected;
    for (unsigned long i = 1; i <= 3; ++i) {
        ASSERT_TRUE(session.waitIdle(hwnd));
        ASSERT_EQ(post(c, bw, i, 1), "1");
        expected += (i > 1 ? " " : "") + std::to_string(i);
        EXPECT_EQ(b.ask("seen"), expected);
    }
}

// A sender that reads its receiver's wakes as fast as it can takes none of another sender's: the
// receiver, asleep each time, wakes for every post.
TEST_F(SessionTest, ASenderThatTakesWakesTakesNoneOfAnotherSenders) {
    HostileScene scene(session);
    ASSERT_TRUE(scene.ready());
    auto &[b, c, bw, hwnd, hostile] = scene;
    std::atomic<bool> stop{false};
    std::thread thief([&] {
        uint64_t count = 0;
        while (!stop.load(std::memory_order_relaxed))
            [[maybe_unused]] ssize_t n = ::read(hostile.wakeFd(), &count, sizeof count);
    });
    std::string expected;
    for (unsigned long i = 1; i <= 3; ++i) {
        ASSERT_TRUE(session.waitIdle(hwnd));
        ASSERT_EQ(post(c, bw, i, 1), "1");
        expected += (i > 1 ? " " : "") + std::to_string(i);
        EXPECT_EQ(b.ask("seen", std::chrono::seconds(5)), expected);
    }
    stop = true;
    thief.join();
}

// Thread ids are reused: a sender that posted to a thread that has ended since posts to the new
// thread given the same id as to any other, its first post included.
TEST_F(SessionTest, PostsReachAThreadGivenTheIdOfOneThatEnded) {
    PmProbe b(session), c(session);
    ASSERT_TRUE(b.ready() && c.ready());
    auto first = e2e::words(b.ask("qthread"));
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(post(c, first[0], 1, 2), "1");
    ASSERT_EQ(b.ask("endqthread"), "2");
    // The lowest free id is given again, once the thread that had it is quite gone.
    std::vector<std::string> second;
    for (int tries = 0; tries < 100; ++tries) {
        second = e2e::words(b.ask("qthread"));
        ASSERT_EQ(second.size(), 2u);
        if (second[1] == first[1])
            break;
        ASSERT_EQ(b.ask("endqthread"), "0");
    }
    ASSERT_EQ(second[1], first[1]);
    EXPECT_EQ(post(c, second[0], 3, 3), "1");
    EXPECT_EQ(b.ask("endqthread"), "3");
}

// A receiver that makes its end of the wake blocking and fills it, then says it sleeps and never
// reads, keeps no sender waiting: WinPostMsg returns at once, post after post.
TEST_F(SessionTest, AHostileReceiverCannotMakeItsSendersWait) {
    PmProbe c(session);
    ASSERT_TRUE(c.ready());
    RawReceiver hostile(session.dir());
    ASSERT_NE(hostile.hwnd(), 0u);
    std::string hwnd = std::to_string(hostile.hwnd());
    ASSERT_EQ(post(c, hwnd, 1, 1), "1");
    ASSERT_TRUE(hostile.takeRing());
    int flags = ::fcntl(hostile.wakeFd(), F_GETFL);
    ASSERT_GE(flags, 0);
    ASSERT_EQ(::fcntl(hostile.wakeFd(), F_SETFL, flags & ~O_NONBLOCK), 0);
    // As much as an eventfd holds, or a datagram on a socket: either way, full.
    uint64_t most = 0xfffffffffffffffeull;
    ASSERT_EQ(::write(hostile.wakeFd(), &most, sizeof most), static_cast<ssize_t>(sizeof most));
    for (unsigned long i = 2; i <= 40; ++i) {
        os2wire::ringWord(hostile.header().sleeping).store(1);
        ASSERT_EQ(post(c, hwnd, i, 1), "1") << "post " << i;
    }
}

// A receiver that cannot map a ring it was handed (out of address space or descriptors) loses
// none of the posts its sender made into it meanwhile: the server takes them over, in order, and
// carries that sender's posts from then on, those it made into the ring after the server took
// its posts included.
TEST_F(SessionTest, PostsIntoARingItsReceiverCannotMapAreDelivered) {
    os2ctl::RunOptions unmappable;
    unmappable.env["OS2_FAULTS"] = "PostRingMap@*";
    PmProbe b(session, unmappable), c(session);
    ASSERT_TRUE(b.ready() && c.ready());
    std::string bw = b.window();
    uint32_t hwnd = static_cast<uint32_t>(std::stoul(bw));
    std::optional<RawSender> raw;
    {
        // Handed both rings while it is busy, it fails to map either only when it looks.
        Hold hold(b, session.dir());
        ASSERT_TRUE(hold.held());
        raw.emplace(session.dir(), hwnd);
        ASSERT_TRUE(raw->ready());
        for (uint32_t i = 0; i < 3; ++i)
            raw->slot(i) = os2wire::PostSlot{hwnd, UM_SEQ, 1001 + i, 0, 0, 0, 0, 0};
        os2wire::ringWord(raw->header().tail).store(3);
        ASSERT_EQ(post(c, bw, 1, 40), "1");
    }
    EXPECT_EQ(post(c, bw, 41, 5), "1");
    // Asked once it is idle: the question goes through the server, and could overtake posts the
    // server has not taken over yet.
    ASSERT_TRUE(session.waitIdle(hwnd));
    EXPECT_EQ(b.ask("seen"), "1001 1002 1003 " + seq(1, 45));
    // The server closed the ring when it took it over; what the sender published after that is
    // taken when it opens the ring again, as an honest sender does the moment it sees it closed.
    ASSERT_EQ(os2wire::ringWord(raw->header().closed).load(), 1u);
    raw->slot(3) = os2wire::PostSlot{hwnd, UM_SEQ, 1004, 0, 0, 0, 0, 0};
    os2wire::ringWord(raw->header().tail).store(4);
    EXPECT_EQ(raw->reopen() & 0xffff, kHeapOutOfMemory)
        << "no ring again: it posts through the server";
    ASSERT_TRUE(session.waitIdle(hwnd));
    EXPECT_EQ(b.ask("seen"), "1001 1002 1003 " + seq(1, 45) + " 1004");
    // And what it published before it ended is taken when it ends.
    raw->slot(4) = os2wire::PostSlot{hwnd, UM_SEQ, 1005, 0, 0, 0, 0, 0};
    os2wire::ringWord(raw->header().tail).store(5);
    raw.reset();
    int me = ::getpid();
    ASSERT_TRUE(session.waitJournal(
        [me](const nlohmann::json &e) {
            return e.value("kind", "") == "process_ended" && e.value("pid", 0) == me;
        },
        std::chrono::seconds(10)));
    ASSERT_TRUE(session.waitIdle(hwnd));
    EXPECT_EQ(b.ask("seen"), "1001 1002 1003 " + seq(1, 45) + " 1004 1005");
}

// A sender can write every word of its ring, but none that tells the receiver the server holds a
// message for it: one sent through the server while the receiver was busy comes before the ring's
// posts, however the sender scribbles over its ring's other words.
TEST_F(SessionTest, ASenderCannotHideFromTheReceiverWhatTheServerHolds) {
    os2ctl::RunOptions serverPosts; // its own reader thread posts through the server: one ring
    serverPosts.env["OS2_FAULTS"] = "PostRing@*";
    PmProbe b(session, serverPosts);
    ASSERT_TRUE(b.ready());
    std::string bw = b.window();
    uint32_t hwnd = static_cast<uint32_t>(std::stoul(bw));
    RawSender hostile(session.dir(), hwnd);
    ASSERT_TRUE(hostile.ready());
    {
        Hold hold(b, session.dir());
        ASSERT_TRUE(hold.held());
        for (uint32_t i = 0; i < 3; ++i)
            hostile.slot(i) = os2wire::PostSlot{hwnd, UM_SEQ, 1 + i, 0, 0, 0, 0, 0};
        os2wire::ringWord(hostile.header().tail).store(3);
        ASSERT_TRUE(hostile.sendThroughServer(hwnd, UM_SEQ, 500));
        // Everything past the receiver's head is the sender's to write.
        auto *words = reinterpret_cast<uint32_t *>(&hostile.header());
        for (size_t w = offsetof(os2wire::PostRingHeader, head) / 4 + 16;
             w < sizeof(os2wire::PostRingHeader) / 4; ++w)
            os2wire::ringWord(words[w]).store(0);
    }
    // Asked only once it is idle: the question itself would be a message the server holds.
    ASSERT_TRUE(session.waitIdle(hwnd));
    EXPECT_EQ(b.ask("seen"), "500 1 2 3");
}

// A sender whose receiving thread keeps destroying windows while it posts (here by fault
// injection: each look finds one destroyed since) checks that its window is still there, and
// still posts through the ring: a post through the server between two through the ring would be
// taken before the first of them.
TEST_F(SessionTest, PostsRecheckedAfterDestructionsKeepTheirOrder) {
    PmProbe b(session);
    os2ctl::RunOptions destroying;
    destroying.env["OS2_FAULTS"] = "PostRingRecheck@3+";
    PmProbe c(session, destroying);
    ASSERT_TRUE(b.ready() && c.ready());
    std::string bw = b.window();
    {
        Hold hold(b, session.dir());
        ASSERT_TRUE(hold.held());
        ASSERT_EQ(post(c, bw, 1, 3), "1");
    }
    EXPECT_EQ(b.ask("seen"), "1 2 3");
}

// Posts the server carries (from a process refused its rings here) and posts through rings come
// as from one queue too: in the order they were posted, whoever carried them.
TEST_F(SessionTest, PostsThroughTheServerAndThroughRingsComeInTheOrderTheyWerePosted) {
    PmProbe b(session), c(session);
    os2ctl::RunOptions serverPosts;
    serverPosts.env["OS2_FAULTS"] = "PostRing@*";
    PmProbe d(session, serverPosts);
    ASSERT_TRUE(b.ready() && c.ready() && d.ready());
    std::string bw = b.window();
    uint32_t hwnd = static_cast<uint32_t>(std::stoul(bw));
    {
        Hold hold(b, session.dir());
        ASSERT_TRUE(hold.held());
        ASSERT_EQ(post(c, bw, 1, 3), "1");
        ASSERT_EQ(post(d, bw, 4, 3), "1");
        ASSERT_EQ(post(c, bw, 7, 3), "1");
        ASSERT_EQ(post(d, bw, 10, 1), "1");
    }
    // Asked once it is idle: the question itself is a post through the server.
    ASSERT_TRUE(session.waitIdle(hwnd));
    EXPECT_EQ(b.ask("seen"), seq(1, 10));
}
