// Sends that go straight from thread to thread, past the server: the receiver's socket, what it
// accepts, and the cases where the server has to step in after all.
#include "harness.h"

#include "frame.h"
#include "wire.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using e2e::countInLog;
using e2e::PmProbe;
using e2e::SessionTest;

namespace {

// Messages the probe windows answer, as the tests below see it: UM_ECHO returns mp1 + 1, UM_SEQ
// leaves its mp1 in what "seen" reports, UM_MODAL runs a message loop inside the send until it has
// taken mp1 messages and returns that count, and UM_RELAY has a thread without a queue send mp2 on
// to the window in mp1.
constexpr unsigned long UM_ECHO = 0x1000 + 10, UM_SEQ = 0x1000 + 14, UM_MODAL = 0x1000 + 15,
                        UM_RELAY = 0x1000 + 16;

// The first word of a probe's answer: "6 0" gives "6". An answer without a space comes back whole,
// since find then gives npos. Used where only the result is checked and not the second number.
std::string first(const std::string &answer) {
    return answer.substr(0, answer.find(' '));
}

// Where a probe's main thread listens for direct sends.
std::string directPath(os2ctl::Session &s, PmProbe &p) {
    // FakeReceiver binds the same form of path with the test's own pid, so the two have to change
    // together.
    return s.dir() + "/direct/" + std::to_string(p.program().pid()) + ".1";
}

// A connection to a probe's direct socket, made the way another guest thread makes it.
class DirectClient {
  public:
    // A failed socket or connect leaves fd_ at -1, so a test asserts connected() before it sends
    // anything.
    explicit DirectClient(const std::string &path) {
        // SOCK_SEQPACKET keeps record borders: one send is one frame, and a malformed one cannot
        // run into the next. SOCK_CLOEXEC keeps the descriptor out of programs the test starts
        // later; a copy held there would keep the connection open after this end is closed.
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address is zeroed and the copy stops one byte short of the array, so the path stays
        // terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        // A receiver that neither answers nor hangs up ends the wait after 10 seconds, so the test
        // fails instead of hanging.
        timeval tv{10, 0};
        if (fd_ >= 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~DirectClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    bool send(uint32_t seq, const os2wire::WinMessage &m) {
        return os2wire::sendFrame(fd_, os2wire::kOpDirectSend, seq, &m, sizeof m);
    }
    // Sends the bytes as they are, with no header put in front, so that a test can make frames
    // sendFrame would not. MSG_NOSIGNAL turns a peer that has already hung up into a false return;
    // without it SIGPIPE would end the whole test program.
    bool sendRaw(const void *bytes, size_t size) {
        return ::send(fd_, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    }
    // The answer, or nullopt when the receiver closed the connection.
    std::optional<std::pair<uint32_t, os2wire::DirectResult>> answer() {
        std::vector<uint8_t> buffer(256);
        os2wire::Header h{};
        int fds[os2wire::kMaxFds];
        int nfds = 0;
        auto r = os2wire::recvFrame(fd_, buffer.data(), buffer.size(), &h, fds, &nfds);
        // Descriptors that arrive with a frame belong to this process from then on; nothing here
        // uses them, so they are closed before any return.
        for (int i = 0; i < nfds; ++i)
            ::close(fds[i]);
        // A frame with another op or another size counts as no answer, just like a closed
        // connection.
        if (r != os2wire::RecvResult::Frame || h.op != os2wire::kOpDirectResult ||
            h.size != sizeof(os2wire::DirectResult))
            return std::nullopt;
        os2wire::DirectResult result;
        std::memcpy(&result, buffer.data() + sizeof h, sizeof result);
        return std::make_pair(h.seq, result);
    }

  private:
    int fd_ = -1;
};

// A guest thread spoken for by the test: its own process and thread connections to the server.
class RawThread {
  public:
    // Both connections say hello with this test's own pid, the process one with tid 0 and the
    // thread one with tid 1. If either fails its descriptor stays -1 and ok() is false.
    explicit RawThread(const std::string &session) {
        process_ = connectServer(session, os2wire::kRoleProcess);
        thread_ = connectServer(session, os2wire::kRoleThread);
    }
    ~RawThread() {
        for (int fd : {thread_, process_})
            if (fd >= 0)
                ::close(fd);
    }
    bool ok() const { return process_ >= 0 && thread_ >= 0; }
    // A mark goes out under kNoAnswer, so there is no reply to wait for: true means only that the
    // frame was sent. What the server made of it shows in its log.
    bool mark(uint16_t op, const void *payload, size_t size) {
        return os2wire::sendFrame(thread_, op, os2wire::kNoAnswer, payload, size);
    }
    // Takes a fresh seq for each request, the first being 2, and returns the reply that carries
    // it. A caller gets nullopt if the frame cannot be sent or the connection gives no further
    // answer.
    std::optional<os2wire::Reply> ask(uint16_t op, const void *payload, size_t size) {
        if (!os2wire::sendFrame(thread_, op, ++seq_, payload, size))
            return std::nullopt;
        return answer(thread_, seq_);
    }

  private:
    // Drops answers that carry another seq and reads on, so an answer left over from an earlier
    // request is not taken for this one.
    static std::optional<os2wire::Reply> answer(int fd, uint32_t seq) {
        for (;;) {
            auto a = e2e::raw::nextAnswer(fd);
            if (!a)
                return std::nullopt;
            if (a->seq == seq)
                return a->reply;
        }
    }
    static int connectServer(const std::string &session, uint32_t role) {
        int fd = e2e::raw::connect(session);
        if (fd >= 0 && !e2e::raw::hello(fd, role, static_cast<uint32_t>(::getpid()),
                                        role == os2wire::kRoleThread ? 1 : 0)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    int process_ = -1, thread_ = -1;
    uint32_t seq_ = 1;
};

} // namespace

// The log counts follow from a nesting limit of 4096. Of 5000 begins, 4096 are taken and 904
// refused as too deep. Of the 5000 ends after them, 4096 find their begin and 904 do not; with the
// lone end sent first that makes 905. The two malformed marks are the one of kind 7 and the one
// cut to 4 bytes.
TEST_F(SessionTest, TheServerTakesAThreadsDirectSendMarksOnlyAsFarAsTheyMakeSense) {
    RawThread t(session.dir());
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.ask(os2wire::kOpMsgQueueCreate, nullptr, 0));
    os2wire::DirectMark running{os2wire::kDirectRunning, 0, 0, 0};
    os2wire::DirectMark bogus{7, 0, 0, 0};
    // Well formed, but sent before any begin: this is the 1 in the "end without a begin" count.
    ASSERT_TRUE(t.mark(os2wire::kOpDirectEnd, &running, sizeof running));
    ASSERT_TRUE(t.mark(os2wire::kOpDirectBegin, &bogus, sizeof bogus));
    ASSERT_TRUE(t.mark(os2wire::kOpDirectBegin, &running, 4));
    // Far more nesting than it believes, then as many ends: the excess ends find nothing.
    for (int i = 0; i < 5000; ++i)
        ASSERT_TRUE(t.mark(os2wire::kOpDirectBegin, &running, sizeof running));
    for (int i = 0; i < 5000; ++i)
        ASSERT_TRUE(t.mark(os2wire::kOpDirectEnd, &running, sizeof running));
    // The thread's own queue still works, and so does the next client.
    os2wire::WinMessage quit{0, 0x002A /* WM_QUIT */, 0, 0};
    // Besides testing the queue, this request lines the test up with the server: it follows the
    // marks on the same connection, so its answer comes after they have been read and the log can
    // be counted.
    auto posted = t.ask(os2wire::kOpWinPost, &quit, sizeof quit);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->rc, 0u);
    os2wire::GetMsg get{0, 0, 0, 1, 1};
    auto got = t.ask(os2wire::kOpWinGetMsg, &get, sizeof get);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value[0], 1u);
    EXPECT_EQ(countInLog(session, "malformed direct-send mark"), 2u);
    EXPECT_EQ(countInLog(session, "nested too deep"), 5000u - 4096u);
    EXPECT_EQ(countInLog(session, "end without a begin"), 1u + 5000u - 4096u);
    PmProbe a(session);
    EXPECT_TRUE(a.ready());
}

TEST_F(SessionTest, EachPmThreadListensUntilItsQueueGoes) {
    PmProbe a(session);
    ASSERT_TRUE(a.ready());
    std::string path = directPath(session, a);
    EXPECT_TRUE(std::filesystem::is_socket(path)) << path;
    ASSERT_EQ(a.ask("quit"), "1");
    ASSERT_EQ(a.read(), "quit");
    // The socket is looked for only after the process has ended, so the check does not race with
    // the thread's cleanup.
    ASSERT_TRUE(a.program().wait(std::chrono::seconds(10)));
    EXPECT_FALSE(std::filesystem::exists(path)) << "the queue's end removes the socket";
}

// The receiver has to check the window itself, as the server is not asked: A's window is a real
// one in the session, yet B must not run a send to it. The refusals all come over one connection,
// so a refused send does not cost the sender its connection.
TEST_F(SessionTest, ADirectSendRunsOnlyForTheReceiversOwnWindows) {
    PmProbe a(session), b(session);
    ASSERT_TRUE(a.ready() && b.ready());
    uint32_t aw = std::stoul(a.window()), bw = std::stoul(b.window());
    DirectClient client(directPath(session, b));
    ASSERT_TRUE(client.connected());

    ASSERT_TRUE(client.send(7, {bw, UM_ECHO, 41, 0}));
    auto answer = client.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, 7u);
    EXPECT_EQ(answer->second.delivered, 1u);
    EXPECT_EQ(answer->second.result, 42u);

    // Another process's window, or none at all: nothing runs, and the sender is told so.
    for (uint32_t hwnd : {aw, 0x7fffffffu, 0u}) {
        // UM_SEQ is sent here because it leaves a trace: had either probe run it, "seen" would
        // report 99 instead of "-".
        ASSERT_TRUE(client.send(8, {hwnd, UM_SEQ, 99, 0}));
        answer = client.answer();
        ASSERT_TRUE(answer) << hwnd;
        EXPECT_EQ(answer->second.delivered, 0u) << hwnd;
        EXPECT_EQ(answer->second.result, 0u) << hwnd;
    }
    EXPECT_EQ(a.ask("seen"), "-");
    EXPECT_EQ(b.ask("seen"), "-");
}

TEST_F(SessionTest, AMalformedDirectFrameEndsOnlyThatConnection) {
    PmProbe b(session);
    ASSERT_TRUE(b.ready());
    uint32_t bw = std::stoul(b.window());
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    os2wire::Header wrongOp{os2wire::kMagic, os2wire::kOpWinSend, 1, sizeof(os2wire::WinMessage)};
    os2wire::Header shortSize{os2wire::kMagic, os2wire::kOpDirectSend, 1, 4};
    // Puts the header in front of a payload of zero bytes; the vector starts out zeroed and only
    // the header is copied in.
    auto frame = [](const os2wire::Header &h, size_t payload) {
        std::vector<uint8_t> bytes(sizeof h + payload);
        std::memcpy(bytes.data(), &h, sizeof h);
        return bytes;
    };
    std::vector<Case> cases = {
        {"garbage", {'h', 'e', 'l', 'l', 'o'}},
        {"another op", frame(wrongOp, sizeof(os2wire::WinMessage))},
        {"short payload", frame(shortSize, 4)},
        {"oversized", std::vector<uint8_t>(4096, 0xAB)},
    };
    // Each case needs a connection of its own, since the receiver is expected to close the one
    // that brought the bad frame.
    for (const Case &c : cases) {
        DirectClient client(directPath(session, b));
        ASSERT_TRUE(client.connected()) << c.what;
        ASSERT_TRUE(client.sendRaw(c.bytes.data(), c.bytes.size())) << c.what;
        EXPECT_FALSE(client.answer()) << c.what << ": the receiver hangs up";
    }
    PmProbe a(session);
    ASSERT_TRUE(a.ready());
    EXPECT_EQ(a.ask("send " + std::to_string(bw) + " " + std::to_string(UM_ECHO) + " 1 0"), "2 0")
        << "the receiver keeps serving";
}

TEST_F(SessionTest, AKilledReceiversStaleSocketSendsTheSenderToTheServer) {
    PmProbe a(session), victim(session);
    ASSERT_TRUE(a.ready() && victim.ready());
    std::string vw = victim.window();
    // Leaves A with an open connection to the victim, so that the first send after the kill meets
    // a connection that has died under it.
    ASSERT_EQ(a.ask("send " + vw + " " + std::to_string(UM_ECHO) + " 1 0"), "2 0");
    std::string path = directPath(session, victim);
    victim.program().kill(SIGKILL);
    // Waits until the process is gone, so that its listening socket is closed and only the name in
    // the folder is left when A sends again.
    victim.program().wait(std::chrono::seconds(10));
    ASSERT_TRUE(std::filesystem::exists(path)) << "a killed process cannot clean up";
    // The sender's connection to it is dead and a new one is refused: the server answers.
    EXPECT_EQ(a.ask("send " + vw + " " + std::to_string(UM_ECHO) + " 1 0"), "0 4097");
    EXPECT_EQ(a.ask("send " + vw + " " + std::to_string(UM_ECHO) + " 1 0"), "0 4097");
    // C has no old connection to lose: its first attempt meets a socket file at which nobody
    // listens any more, which is a different path from A's.
    PmProbe c(session);
    ASSERT_TRUE(c.ready());
    EXPECT_EQ(first(c.ask("send " + vw + " " + std::to_string(UM_ECHO) + " 1 0")), "0")
        << "a sender that never talked to it";
    EXPECT_EQ(first(c.ask("send " + a.window() + " " + std::to_string(UM_ECHO) + " 5 0")), "6");
}

TEST_F(SessionTest, AModalLoopInsideADirectSendGetsThePostsMadeMeanwhile) {
    PmProbe a(session), b(session), c(session);
    ASSERT_TRUE(a.ready() && b.ready() && c.ready());
    std::string bw = b.window();
    // Written without waiting for the answer: the send returns only when B's loop has taken three
    // messages, and those are posted further down. Using ask() here would block before they could
    // be.
    a.program().writeLine("send " + bw + " " + std::to_string(UM_MODAL) + " 3 0");
    ASSERT_EQ(b.read(), "modal");
    // The last number is how many to post, with mp1 counting up from 1, so B sees 1, 2 and 3 and
    // the loop returns 3. Reading "modal" first makes sure the loop is running when they arrive.
    ASSERT_EQ(c.ask("post " + bw + " " + std::to_string(UM_SEQ) + " 1 0 3"), "1");
    EXPECT_EQ(a.read(), "3 0") << "the loop inside the send took all three";
    EXPECT_EQ(b.ask("seen"), "1 2 3");
    EXPECT_EQ(a.ask("send " + bw + " " + std::to_string(UM_ECHO) + " 1 0"), "2 0");
}

TEST_F(SessionTest, AWaitTheServerEndsDuringADirectSendKeepsItsMessage) {
    PmProbe a(session), b(session), c(session);
    ASSERT_TRUE(a.ready() && b.ready() && c.ready());
    std::string bw = b.window();
    // B runs A's send without talking to the server for a while; the server meanwhile answers
    // the WinGetMsg B was in with C's first post, which B must keep for when that call resumes.
    a.program().writeLine("send " + bw + " " + std::to_string(UM_MODAL) + " 1 500");
    ASSERT_EQ(b.read(), "modal");
    ASSERT_EQ(c.ask("post " + bw + " " + std::to_string(UM_SEQ) + " 1 0"), "1");
    // Longer than the 500 ms in which B leaves the server alone, so the second post comes when B's
    // loop is asking for messages again.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(c.ask("post " + bw + " " + std::to_string(UM_SEQ) + " 2 0"), "1");
    EXPECT_EQ(a.read(), "1 0");
    std::string seen = b.ask("seen");
    // Either order is accepted, as the loop may take the second post while the first is kept for
    // the interrupted outer call. What must hold is that both arrive, and each just once.
    EXPECT_TRUE(seen == "2 1" || seen == "1 2") << seen;
}

TEST_F(SessionTest, ASenderWaitingDirectlyServesSendsTheServerCarries) {
    PmProbe a(session), b(session);
    ASSERT_TRUE(a.ready() && b.ready());
    std::string aw = a.window(), bw = b.window();
    // B's thread without a queue sends back to A through the server while A waits for B.
    EXPECT_EQ(a.ask("send " + bw + " " + std::to_string(UM_RELAY) + " " + aw + " 41"), "42 0");
    // The control tool asks a window to describe itself through the server, too: A answers
    // (that its class has nothing to say) while it waits for B.
    a.program().writeLine("send " + bw + " " + std::to_string(UM_MODAL) + " 1 0");
    // Once B reports its loop, A is surely waiting inside the send, so the describe request can
    // only be answered from within that wait.
    ASSERT_EQ(b.read(), "modal");
    auto described =
        session.control(os2wire::kOpCtlDescribe, nlohmann::json{{"hwnd", std::stoul(aw)}}.dump());
    ASSERT_TRUE(described) << "A never served the describe request";
    EXPECT_TRUE(described->contains("error")) << described->dump();
    // Gives B's loop the one message it waits for, which ends A's send with 1.
    ASSERT_EQ(b.ask("post " + bw + " " + std::to_string(UM_SEQ) + " 5 0"), "1");
    EXPECT_EQ(a.read(), "1 0");
}

// A receiving thread played by the test: a queue and a window at the server, and the direct
// socket a guest thread of this process would listen at.
class FakeReceiver {
  public:
    // hwnd_ is set last and only if every step worked, so a nonzero hwnd() tells a test that the
    // window exists and the socket is already listening.
    explicit FakeReceiver(os2ctl::Session &s) {
        if (!e2e::raw::queueThread(s.dir(), &process_, &thread_))
            return;
        uint32_t hwnd = e2e::raw::objectWindow(thread_, "Fake", 3);
        // A test may build this before any probe runs, so the folder may not be there yet; if it
        // is, the call changes nothing.
        std::filesystem::create_directories(s.dir() + "/direct");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = s.dir() + "/direct/" + std::to_string(::getpid()) + ".1";
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (hwnd != 0 && listen_ >= 0 &&
            ::bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            ::listen(listen_, 8) == 0)
            hwnd_ = hwnd;
    }
    ~FakeReceiver() {
        for (int fd : {peer_, listen_, thread_, process_})
            if (fd >= 0)
                ::close(fd);
    }
    uint32_t hwnd() const { return hwnd_; }
    // The next direct send's seq, from the connection a sender made (or keeps); 0 for none.
    uint32_t takeSend() {
        // Accepts only when no connection is held, so sends that reuse the first connection are
        // read from it. After a sender has reconnected, hangUp() must have been called, or this
        // would still read from the old one.
        if (peer_ < 0) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1)
                return 0;
            peer_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            timeval patience{10, 0};
            ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        }
        alignas(os2wire::Header) uint8_t buffer[64];
        os2wire::Header h{};
        // One recv takes one whole record, so a length other than header plus WinMessage means a
        // different frame, a timeout or a hang-up, and all of these give 0.
        if (::recv(peer_, buffer, sizeof buffer, 0) !=
            static_cast<ssize_t>(sizeof h + sizeof(os2wire::WinMessage)))
            return 0;
        std::memcpy(&h, buffer, sizeof h);
        return h.op == os2wire::kOpDirectSend ? h.seq : 0;
    }
    bool answer(const std::vector<uint8_t> &bytes) {
        return ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    void hangUp() {
        ::close(peer_);
        // Makes the next takeSend() accept a new connection.
        peer_ = -1;
    }
    // Whether the sender has let its connection go.
    bool senderHungUp() {
        char byte;
        // Only an orderly end reads as 0. Data still arriving gives 1 and the 10-second timeout
        // gives -1, and both count as not hung up.
        return ::recv(peer_, &byte, 1, 0) == 0;
    }

  private:
    int process_ = -1, thread_ = -1, listen_ = -1, peer_ = -1;
    uint32_t hwnd_ = 0;
};

// Builds header and payload in one buffer so that one send makes one record. The seq is the
// caller's choice, which lets a test answer a send that was never made.
std::vector<uint8_t> directResult(uint32_t seq, uint32_t result) {
    os2wire::Header h{os2wire::kMagic, os2wire::kOpDirectResult, 0, seq,
                      sizeof(os2wire::DirectResult)};
    os2wire::DirectResult r{};
    r.delivered = 1;
    r.result = result;
    std::vector<uint8_t> bytes(sizeof h + sizeof r);
    std::memcpy(bytes.data(), &h, sizeof h);
    std::memcpy(bytes.data() + sizeof h, &r, sizeof r);
    return bytes;
}

TEST_F(SessionTest, AReceiverThatAnswersWhatWasNotAskedEndsTheSendWithZero) {
    FakeReceiver fake(session);
    ASSERT_NE(fake.hwnd(), 0u);
    PmProbe a(session), b(session);
    ASSERT_TRUE(a.ready() && b.ready());
    const std::string send =
        "send " + std::to_string(fake.hwnd()) + " " + std::to_string(UM_ECHO) + " 1 0";
    // A true answer first: the sender keeps the connection for the next send.
    a.program().writeLine(send);
    // The fake answers 7 where a real UM_ECHO of 1 would give 2, so "7 0" proves that the result
    // came over this connection.
    uint32_t seq = fake.takeSend();
    ASSERT_NE(seq, 0u);
    ASSERT_TRUE(fake.answer(directResult(seq, 7)));
    EXPECT_EQ(a.read(), "7 0");
    enum class Reply { Stray, Garbage, HangUp };
    struct Case {
        const char *what;
        Reply reply;
    };
    const Case cases[] = {
        {"an answer to a send nobody waits for", Reply::Stray},
        {"garbage", Reply::Garbage},
        {"a hang-up", Reply::HangUp},
    };
    // The first case runs on the connection kept from the true answer. Each case ends with the
    // fake's end closed, so the next one also shows that the sender connects anew after a failure.
    for (const Case &c : cases) {
        a.program().writeLine(send);
        seq = fake.takeSend();
        ASSERT_NE(seq, 0u) << c.what;
        if (c.reply == Reply::HangUp)
            fake.hangUp();
        else
            ASSERT_TRUE(fake.answer(c.reply == Reply::Stray ? directResult(seq + 1000, 7)
                                                            : std::vector<uint8_t>{'h', 'i'}))
                << c.what;
        EXPECT_EQ(a.read(), "0 4097") << c.what;
        // After a hang-up the fake has already closed its end and has no connection left to check.
        if (c.reply != Reply::HangUp) {
            EXPECT_TRUE(fake.senderHungUp()) << c.what << ": the sender lets that connection go";
            fake.hangUp();
        }
        EXPECT_EQ(a.ask("send " + b.window() + " " + std::to_string(UM_ECHO) + " 1 0"), "2 0")
            << c.what << ": the sender goes on";
    }
}

TEST_F(SessionTest, ThreadsWithoutAnEpollSetPollAndKeepEveryBehaviourOfASend) {
    os2ctl::RunOptions polling;
    // The star makes the fault hit every time, not just once, so all three probes run without an
    // epoll set throughout.
    polling.env["OS2_FAULTS"] = "ThreadEpoll@*";
    PmProbe a(session, polling), b(session, polling), c(session, polling);
    ASSERT_TRUE(a.ready() && b.ready() && c.ready());
    std::string a1 = a.window(), bw = b.window();
    EXPECT_EQ(a.ask("send " + bw + " " + std::to_string(UM_ECHO) + " 41 0"), "42 0");
    ASSERT_EQ(a.ask("next " + a1 + " " + bw), "0");
    // The chain ends at a second window of A, so A has to serve B's send while it is still waiting
    // for B to answer its own.
    ASSERT_EQ(b.ask("next " + bw + " " + a.window()), "0");
    EXPECT_EQ(first(a.ask("send " + a1 + " " + std::to_string(0x1000 + 11) + " 2 0")), "1002")
        << "A → B → A";
    // The rings' eventfd ends the wait of a loop inside a send.
    a.program().writeLine("send " + bw + " " + std::to_string(UM_MODAL) + " 2 0");
    ASSERT_EQ(b.read(), "modal");
    ASSERT_EQ(c.ask("post " + bw + " " + std::to_string(UM_SEQ) + " 1 0 2"), "1");
    EXPECT_EQ(a.read(), "2 0");
    EXPECT_EQ(b.ask("seen"), "1 2");
    ASSERT_EQ(b.ask("destroy " + bw), "1");
    EXPECT_EQ(a.ask("send " + bw + " " + std::to_string(UM_ECHO) + " 1 0"), "0 4097");
}

TEST(DirectSendFallback, ThreadsWhoseSocketPathIsTooLongSendThroughTheServer) {
    // A session folder so deep that the server's socket just fits in a socket address and a
    // thread's direct socket does not (for any pid of three digits or more).
    char base[] = "/tmp/os2direct-XXXXXX";
    // mkdtemp writes the folder's real name over the X's, which is why base is an array and not a
    // pointer to a literal.
    ASSERT_NE(::mkdtemp(base), nullptr);
    // Declared before the session and so destroyed after it: the folder goes only once the Session
    // object has. It also runs when an ASSERT or the skip leaves the test early.
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{base};
    std::string dir = std::string(base) + "/";
    // On Linux sun_path holds 108 bytes. With a socket name of N characters the folder may have
    // 106 - N; the slash and the name bring the path to 107, which leaves one byte for the
    // terminator.
    const size_t longest =
        sizeof(sockaddr_un{}.sun_path) - 1 - std::strlen("/") - std::strlen(os2wire::kSocketName);
    dir += std::string(longest - dir.size(), 'd');
    ASSERT_TRUE(std::filesystem::create_directories(dir));
    os2ctl::Session session(dir);
    std::string error;
    ASSERT_TRUE(session.startServer(&error)) << error;
    PmProbe a(session), b(session);
    ASSERT_TRUE(a.ready() && b.ready());
    // A path of 107 characters still fits with its terminator and one of 108 does not. With a path
    // that fits, the probe could listen as usual and the test would show nothing.
    if (directPath(session, a).size() < sizeof(sockaddr_un{}.sun_path))
        GTEST_SKIP() << "the probe's pid is too short for its direct socket not to fit";
    EXPECT_FALSE(std::filesystem::exists(directPath(session, a)));
    std::string a1 = a.window(), a2 = a.window(), bw = b.window();
    ASSERT_EQ(a.ask("next " + a1 + " " + bw), "0");
    ASSERT_EQ(b.ask("next " + bw + " " + a2), "0");
    // Only the results are checked from here on, not the way the sends travelled;
    // direct_pair_test.cpp reads the server's counts for that.
    EXPECT_EQ(a.ask("send " + bw + " " + std::to_string(UM_ECHO) + " 41 0"), "42 0");
    EXPECT_EQ(first(a.ask("send " + a1 + " " + std::to_string(0x1000 + 11) + " 2 0")), "1002")
        << "A → B → A";
    ASSERT_EQ(b.ask("destroy " + bw), "1");
    EXPECT_EQ(a.ask("send " + bw + " " + std::to_string(UM_ECHO) + " 1 0"), "0 4097");
}
