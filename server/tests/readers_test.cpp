// Connections handed from the loop to reader threads: each frame reaches the server once, in the
// order its connection sent it; a connection released while its reader may be reading is read
// no more and its socket closes; ends and room on a full socket reach the server from the reader.
#include "outlets.h"
#include "readers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace os2server {
namespace {

using namespace std::chrono_literals;

// The server's side as the readers see it: it notes what reaches it, and waits for facts.
class NotingHost {
  public:
    using End = Readers::Host::End;
    Readers::Host hooks() {
        return {[this](ReaderSlot &slot, const os2wire::Header &h, const uint8_t *, int *, int,
                       const ReaderWakeup &) { frame(slot, h); },
                [this](ReaderSlot &slot, End why) { ended(slot, why); },
                [this](ReaderSlot &slot) { room(slot); }};
    }
    void frame(ReaderSlot &slot, const os2wire::Header &h) {
        std::lock_guard<std::mutex> guard(lock_);
        frames_[slot.fd].push_back(h.seq);
        if (std::this_thread::get_id() == mainThread_)
            onMainThread_ = true;
        changed_.notify_all();
    }
    void ended(ReaderSlot &slot, End why) {
        std::lock_guard<std::mutex> guard(lock_);
        ends_[slot.fd].push_back(why);
        changed_.notify_all();
    }
    void room(ReaderSlot &slot) {
        slot.outlet->resume();
        std::lock_guard<std::mutex> guard(lock_);
        ++rooms_;
        changed_.notify_all();
    }
    // Waits (up to a generous bound that only a broken reader reaches) until `fact` holds.
    template <typename Fact> bool waitFor(Fact fact) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, 20s, [&] { return fact(); });
    }
    std::vector<uint32_t> framesOf(int fd) {
        std::lock_guard<std::mutex> guard(lock_);
        return frames_[fd];
    }
    std::vector<End> endsOf(int fd) {
        std::lock_guard<std::mutex> guard(lock_);
        return ends_[fd];
    }
    bool onMainThread() {
        std::lock_guard<std::mutex> guard(lock_);
        return onMainThread_;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::map<int, std::vector<uint32_t>> frames_;
    std::map<int, std::vector<End>> ends_;
    int rooms_ = 0;
    std::thread::id mainThread_ = std::this_thread::get_id();
    bool onMainThread_ = false;
};

// A connection as the loop holds it before the hand-over: the server's end in an outlet that
// the loop's epoll watches, and the client's end.
struct Pair {
    Pair(int loopEpoll) {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        client = ends[1];
        outlet = std::make_shared<Outlet>(ends[0], loopEpoll);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = ends[0];
        ::epoll_ctl(loopEpoll, EPOLL_CTL_ADD, ends[0], &ev);
    }
    ~Pair() { ::close(client); }
    bool send(uint32_t seq) {
        const os2wire::Header h{os2wire::kMagic, os2wire::kOpPing, 0, seq, 0};
        return ::send(client, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
    }
    int client = -1;
    std::shared_ptr<Outlet> outlet;
};

class ReadersTest : public ::testing::Test {
  protected:
    void SetUp() override { loopEpoll_ = ::epoll_create1(EPOLL_CLOEXEC); }
    void TearDown() override {
        readers_.stop();
        ::close(loopEpoll_);
    }
    NotingHost host_;
    Readers readers_;
    int loopEpoll_ = -1;
};

TEST_F(ReadersTest, FramesOfManyConnectionsArriveOnceInTheirOrderOffTheLoop) {
    readers_.start(host_.hooks(), 3);
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::shared_ptr<ReaderSlot>> slots;
    for (int i = 0; i < 6; ++i) {
        pairs.push_back(std::make_unique<Pair>(loopEpoll_));
        slots.push_back(readers_.adopt(pairs.back()->outlet, nullptr));
        ASSERT_NE(slots.back(), nullptr);
    }
    EXPECT_EQ(readers_.counts().connections, 6u);
    // Each connection streams frames that wait for no answer (read in bursts) and some that
    // do, all at once, from threads of their own.
    constexpr uint32_t kFrames = 500;
    std::vector<std::thread> senders;
    for (auto &p : pairs)
        senders.emplace_back([&p] {
            for (uint32_t seq = 1; seq <= kFrames; ++seq)
                while (!p->send(seq % 3 == 0 ? os2wire::kNoAnswer : seq))
                    ::poll(nullptr, 0, 1); // the socket is full: the reader is behind
        });
    for (auto &t : senders)
        t.join();
    for (auto &p : pairs) {
        const int fd = p->outlet->fd();
        ASSERT_TRUE(host_.waitFor([&] { return host_.frames_[fd].size() == kFrames; }))
            << "got " << host_.framesOf(fd).size() << " of " << kFrames;
        std::vector<uint32_t> seen = host_.framesOf(fd);
        for (uint32_t seq = 1; seq <= kFrames; ++seq)
            ASSERT_EQ(seen[seq - 1], seq % 3 == 0 ? os2wire::kNoAnswer : seq) << "frame " << seq;
    }
    EXPECT_FALSE(host_.onMainThread());
    // The loop's epoll watches none of them any more.
    epoll_event ev{};
    for (auto &p : pairs)
        EXPECT_NE(::epoll_ctl(loopEpoll_, EPOLL_CTL_MOD, p->outlet->fd(), &ev), 0);
}

// Which reader holds the slot now.
Reader *readerOf(ReaderSlot &slot) {
    std::lock_guard<std::mutex> guard(slot.handover);
    return slot.reader;
}

TEST_F(ReadersTest, ConnectionsThatTakeTurnsStayTogetherAndBusyOnesSpread) {
    readers_.start(host_.hooks(), 3);
    // A send through the server and its answer: two connections, never ready at once.
    Pair asker(loopEpoll_), answerer(loopEpoll_);
    auto askerSlot = readers_.adopt(asker.outlet, nullptr);
    auto answererSlot = readers_.adopt(answerer.outlet, nullptr);
    for (uint32_t seq = 1; seq <= 40; ++seq)
        for (Pair *p : {&asker, &answerer}) {
            ASSERT_TRUE(p->send(seq));
            const int fd = p->outlet->fd();
            ASSERT_TRUE(host_.waitFor([&] { return host_.frames_[fd].size() == seq; }));
        }
    EXPECT_EQ(readers_.counts().moves, 0u);
    EXPECT_EQ(readerOf(*askerSlot), readerOf(*answererSlot));

    // Clients that all wait at once: every wake-up finds several ready, and some move on.
    std::vector<std::unique_ptr<Pair>> busy;
    for (int i = 0; i < 6; ++i) {
        busy.push_back(std::make_unique<Pair>(loopEpoll_));
        for (uint32_t seq = 1; seq <= 100; ++seq)
            ASSERT_TRUE(busy.back()->send(seq));
    }
    std::vector<std::shared_ptr<ReaderSlot>> slots;
    for (auto &p : busy)
        slots.push_back(readers_.adopt(p->outlet, nullptr));
    for (auto &p : busy) {
        const int fd = p->outlet->fd();
        ASSERT_TRUE(host_.waitFor([&] { return host_.frames_[fd].size() == 100; }));
        std::vector<uint32_t> seen = host_.framesOf(fd);
        for (uint32_t seq = 1; seq <= 100; ++seq)
            ASSERT_EQ(seen[seq - 1], seq) << "in order across the move";
    }
    EXPECT_GT(readers_.counts().moves, 0u);
    std::set<Reader *> holding;
    for (auto &slot : slots)
        holding.insert(readerOf(*slot));
    EXPECT_GT(holding.size(), 1u);
    EXPECT_EQ(readers_.counts().connections, 8u);
}

TEST_F(ReadersTest, AReleasedConnectionIsReadNoMoreAndItsSocketCloses) {
    readers_.start(host_.hooks(), 1);
    Pair pair(loopEpoll_);
    const int fd = pair.outlet->fd();
    auto slot = readers_.adopt(pair.outlet, nullptr);
    ASSERT_TRUE(pair.send(7));
    ASSERT_TRUE(host_.waitFor([&] { return host_.frames_[fd].size() == 1; }));
    // As the server closes a connection: released with its reader perhaps at it, then let go
    // of by the connection; what was sent after that is never served.
    readers_.release(*slot);
    EXPECT_TRUE(slot->closed.load());
    ASSERT_TRUE(pair.send(8));
    slot.reset();
    pair.outlet.reset();
    pollfd hangup{pair.client, POLLIN, 0};
    ASSERT_EQ(::poll(&hangup, 1, 20000), 1) << "the reader still holds the socket";
    EXPECT_NE(hangup.revents & POLLHUP, 0) << "closed";
    char byte;
    EXPECT_LE(::recv(pair.client, &byte, 1, 0), 0) << "with nothing sent";
    EXPECT_EQ(host_.framesOf(fd), std::vector<uint32_t>{7});
    EXPECT_TRUE(host_.endsOf(fd).empty());
    EXPECT_EQ(readers_.counts().connections, 0u);
}

TEST_F(ReadersTest, EachWayAConnectionEndsReachesTheServerOnce) {
    readers_.start(host_.hooks(), 2);
    using End = Readers::Host::End;
    struct Case {
        const char *what;
        std::function<void(Pair &)> end;
        End expected;
    };
    const std::vector<Case> cases = {
        {"hung up mid-stream",
         [](Pair &p) {
             p.send(1);
             ::shutdown(p.client, SHUT_WR);
         },
         End::Closed},
        {"garbage instead of a frame",
         [](Pair &p) {
             p.send(1);
             ::send(p.client, "not a frame at all", 18, 0);
         },
         End::Malformed},
        {"a header that lies about its size",
         [](Pair &p) {
             os2wire::Header h{os2wire::kMagic, os2wire::kOpPing, 0, 2, 4096};
             p.send(1);
             ::send(p.client, &h, sizeof h, 0);
         },
         End::Malformed},
    };
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::shared_ptr<ReaderSlot>> slots;
    for (const Case &c : cases) {
        pairs.push_back(std::make_unique<Pair>(loopEpoll_));
        slots.push_back(readers_.adopt(pairs.back()->outlet, nullptr));
        c.end(*pairs.back());
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const int fd = pairs[i]->outlet->fd();
        ASSERT_TRUE(host_.waitFor([&] { return !host_.ends_[fd].empty(); })) << cases[i].what;
        EXPECT_EQ(host_.endsOf(fd), std::vector<End>{cases[i].expected}) << cases[i].what;
        EXPECT_EQ(host_.framesOf(fd), std::vector<uint32_t>{1}) << cases[i].what;
    }
}

TEST_F(ReadersTest, RoomOnAFullSocketIsToldByItsReader) {
    readers_.start(host_.hooks(), 1);
    Pair pair(loopEpoll_);
    int small = 4096;
    ::setsockopt(pair.outlet->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The client reads nothing yet: the outlet fills the socket and waits for room.
    std::vector<uint8_t> piece(2000, 0x5a);
    os2wire::Part part{piece.data(), piece.size()};
    constexpr int kFrames = 200;
    for (int i = 0; i < kFrames; ++i)
        ASSERT_TRUE(
            pair.outlet->queue(os2wire::kOpReply, 0, static_cast<uint32_t>(i + 1), &part, 1));
    pair.outlet->send();
    ASSERT_FALSE(pair.outlet->idle()) << "the socket took everything; the test shows nothing";
    // Handed over while it waits for room: the reader's epoll must tell of the room.
    auto slot = readers_.adopt(pair.outlet, nullptr);
    std::vector<uint8_t> buffer(os2wire::kMaxFrame);
    int got = 0;
    while (got < kFrames) {
        pollfd readable{pair.client, POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, 20000), 1) << "stuck after " << got << " frames";
        ssize_t n = ::recv(pair.client, buffer.data(), buffer.size(), 0);
        ASSERT_GT(n, 0);
        os2wire::Header h;
        std::memcpy(&h, buffer.data(), sizeof h);
        ASSERT_EQ(h.seq, static_cast<uint32_t>(got + 1)) << "in order";
        ++got;
    }
    EXPECT_TRUE(host_.waitFor([&] { return host_.rooms_ >= 1; }));
}

} // namespace
} // namespace os2server
