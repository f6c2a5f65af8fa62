// The server against hostile and broken clients: it answers what it can, drops what it cannot,
// and keeps serving everyone else.
#include "harness.h"

#include "frame.h"
#include "iconfile/iconfile.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using e2e::SessionTest;
namespace raw = e2e::raw;

TEST_F(SessionTest, ServerSurvivesMalformedTruncatedAndOversizedFrames) {
    // Not a frame at all.
    int junk = raw::connect(session.dir());
    ASSERT_GE(junk, 0);
    ASSERT_EQ(::send(junk, "abc", 3, 0), 3);
    os2wire::Reply r{};
    EXPECT_FALSE(raw::receive(junk, &r)) << "dropped";
    ::close(junk);

    // A header whose size field lies about the payload.
    int liar = raw::connect(session.dir());
    os2wire::Header h{os2wire::kMagic, os2wire::kOpHello, 0, 1, 5000};
    ASSERT_EQ(::send(liar, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    EXPECT_FALSE(raw::receive(liar, &r));
    ::close(liar);

    // Larger than any frame may be.
    int big = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(big, os2wire::kRoleProcess));
    std::vector<uint8_t> huge(os2wire::kMaxFrame + 4096, 0x55);
    std::memcpy(huge.data(), &h, sizeof h);
    ::send(big, huge.data(), huge.size(), 0);
    EXPECT_FALSE(raw::receive(big, &r));
    ::close(big);

    // A well-framed request with the wrong payload is answered, and the connection lives on.
    int wrong = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(wrong, os2wire::kRoleProcess));
    uint8_t shortPayload[3] = {1, 2, 3};
    ASSERT_TRUE(os2wire::sendFrame(wrong, os2wire::kOpShmAlloc, 7, shortPayload, 3));
    ASSERT_TRUE(raw::receive(wrong, &r));
    EXPECT_EQ(r.rc, 87u);
    ASSERT_TRUE(os2wire::sendFrame(wrong, 9999, 8, nullptr, 0));
    ASSERT_TRUE(raw::receive(wrong, &r));
    EXPECT_EQ(r.rc, 1u) << "unknown ops are ERROR_INVALID_FUNCTION";
    ASSERT_TRUE(os2wire::sendFrame(wrong, os2wire::kOpPing, 9, nullptr, 0));
    EXPECT_TRUE(raw::receive(wrong, &r));
    ::close(wrong);

    // A thread of a process the server does not know is refused.
    int orphan = raw::connect(session.dir());
    os2wire::Hello th{};
    th.version = os2wire::kVersion;
    th.role = os2wire::kRoleThread;
    ASSERT_TRUE(os2wire::sendFrame(orphan, os2wire::kOpHello, 1, &th, sizeof th));
    ASSERT_TRUE(raw::receive(orphan, &r));
    EXPECT_NE(r.rc, 0u);
    ::close(orphan);

    EXPECT_TRUE(session.control(os2wire::kOpCtlStatus)) << "still serving";
}

namespace {

// The next answer on a connection, with the seq it answers; none when the server said nothing.
std::optional<std::pair<uint32_t, os2wire::Reply>> nextAnswer(int fd) {
    os2wire::Reply reply{};
    uint32_t seq = 0;
    if (!raw::receive(fd, &reply, &seq))
        return std::nullopt;
    return std::pair{seq, reply};
}

} // namespace

// Every request the protocol declares is checked against its declaration before anything serves
// it: one byte short of its record it is refused as malformed (an op that never answers, and a
// sender that waits for nothing, hear nothing), a connection whose role may not send it is
// refused, and the connection is served on after each.
TEST_F(SessionTest, EveryRequestIsCheckedAgainstItsDeclaration) {
    int process = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(process, os2wire::kRoleProcess));
    int thread = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(thread, os2wire::kRoleThread, 0, 1));
    int viewer = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(viewer, os2wire::kRoleViewer));
    uint32_t seq = 10;
    for (const os2wire::RequestSpec &declared : os2wire::kRequests) {
        SCOPED_TRACE(std::string(declared.handler) + " (op " + std::to_string(declared.op) + ")");
        if (os2wire::mayBeSentBy(declared.roles, os2wire::kRoleThread) && declared.recordSize > 0) {
            std::vector<uint8_t> cut(declared.recordSize - 1, 0xA5);
            const uint32_t asked = ++seq;
            ASSERT_TRUE(os2wire::sendFrame(thread, declared.op, asked, cut.data(), cut.size()));
            const uint32_t pinged = ++seq;
            ASSERT_TRUE(os2wire::sendFrame(thread, os2wire::kOpPing, pinged, nullptr, 0));
            auto first = nextAnswer(thread);
            ASSERT_TRUE(first);
            if (declared.answer == os2wire::Answer::kNone) {
                EXPECT_EQ(first->first, pinged) << "an op that never answers is not answered";
            } else {
                EXPECT_EQ(first->first, asked);
                EXPECT_EQ(first->second.rc, declared.op < os2wire::kOpPmFirst ? 87u : 0x00081208u)
                    << "ERROR_INVALID_PARAMETER or PMERR_INVALID_PARAMETERS";
                auto second = nextAnswer(thread);
                ASSERT_TRUE(second);
                EXPECT_EQ(second->first, pinged) << "the connection is served on";
            }
        }
        for (auto [fd, role] :
             {std::pair{thread, os2wire::kRoleThread}, std::pair{viewer, os2wire::kRoleViewer}}) {
            if (os2wire::mayBeSentBy(declared.roles, role))
                continue;
            std::vector<uint8_t> whole(declared.recordSize, 0);
            os2wire::Reply r = raw::ask(fd, declared.op, ++seq, whole);
            EXPECT_EQ(r.rc, declared.roles == os2wire::kControlTool ? 5u : 1u)
                << "ERROR_ACCESS_DENIED for the control tool's ops, else ERROR_INVALID_FUNCTION";
        }
    }
    // A malformed request that may come without a waiting sender is answered only to one.
    os2wire::Invalidate cut{};
    ASSERT_TRUE(os2wire::sendFrame(thread, os2wire::kOpInvalidate, os2wire::kNoAnswer, &cut,
                                   sizeof cut - 1));
    ASSERT_TRUE(os2wire::sendFrame(thread, os2wire::kOpPing, ++seq, nullptr, 0));
    auto answer = nextAnswer(thread);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, seq);
    for (int fd : {thread, viewer, process})
        ::close(fd);
    EXPECT_TRUE(session.control(os2wire::kOpCtlStatus)) << "still serving";
}

TEST_F(SessionTest, ClientDyingMidRequestIsCleanedUp) {
    pid_t child = ::fork();
    if (child == 0) {
        int fd = raw::connect(session.dir());
        if (fd < 0 ||
            !raw::hello(fd, os2wire::kRoleProcess, 1)) // claims pid 1; the kernel knows better
            _exit(1);
        os2wire::QueueCreate qc{};
        std::strcpy(qc.name, "\\QUEUES\\DYING");
        os2wire::sendFrame(fd, os2wire::kOpQueueCreate, 2, &qc, sizeof qc);
        os2wire::Reply r{};
        raw::receive(fd, &r);
        os2wire::ShmAlloc sa{4096, 0x13, "\\SHAREMEM\\DYING"};
        os2wire::sendFrame(fd, os2wire::kOpShmAlloc, 3, &sa, sizeof sa);
        raw::receive(fd, &r);
        os2wire::QueueRead qr{r.value[0] ? 1u : 1u, 0, 0, 0};
        os2wire::sendFrame(fd, os2wire::kOpQueueRead, 4, &qr, sizeof qr); // waits forever...
        _exit(0); // ...but the client is gone first
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    bool clean = false;
    for (int i = 0; i < 200 && !clean; ++i) {
        auto procs = session.control(os2wire::kOpCtlProcesses);
        auto holdings = session.control(os2wire::kOpCtlHoldings);
        clean = procs && procs->empty() && holdings && (*holdings)["shared_memory"].empty();
        if (!clean)
            usleep(10000);
    }
    EXPECT_TRUE(clean);
    e2e::Probe p(session);
    EXPECT_EQ(p.rc("queue-open \\QUEUES\\DYING"), 343u) << "its queue ended with it";
    auto journal = session.journal();
    bool sawRealPid = false;
    for (const auto &e : journal)
        if (e["kind"] == "process_started" && e["pid"] == child)
            sawRealPid = true;
    EXPECT_TRUE(sawRealPid) << "the server takes the pid from the kernel, not the client";
}

namespace {

// A client's request answered on the same connection; the reply, or rc 0xFFFFFFFF for none.
os2wire::Reply ask(int fd, uint16_t op, uint32_t seq, const std::vector<uint8_t> &payload) {
    os2wire::Reply r{0xFFFFFFFFu, {}};
    if (!os2wire::sendFrame(fd, op, seq, payload.data(), payload.size()) || !raw::receive(fd, &r))
        r.rc = 0xFFFFFFFFu;
    return r;
}

std::vector<uint8_t> pointerCreate(uint32_t hptr, const std::vector<uint8_t> &bytes) {
    os2wire::PointerData d{};
    d.size = static_cast<uint32_t>(bytes.size());
    d.hptr = hptr;
    std::strcpy(d.source, "test");
    std::vector<uint8_t> out(sizeof d + bytes.size());
    std::memcpy(out.data(), &d, sizeof d);
    if (!bytes.empty())
        std::memcpy(out.data() + sizeof d, bytes.data(), bytes.size());
    return out;
}

std::vector<uint8_t> ref(uint32_t value) {
    os2wire::WinRef r{value, 0};
    std::vector<uint8_t> out(sizeof r);
    std::memcpy(out.data(), &r, sizeof r);
    return out;
}

} // namespace

// A process names its icons by handles the server set aside for it; the server still decodes
// what it is given, and a handle nobody reserved, or one already used, takes nothing.
TEST_F(SessionTest, IconsUnderReservedHandlesAreDecodedByTheServer) {
    int process = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(process, os2wire::kRoleProcess));
    int thread = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(thread, os2wire::kRoleThread));
    os2::icon::Image picture(8, 8);
    for (auto &px : picture.argb)
        px = 0xFF0000FFu;
    os2::icon::WriteForm form;
    form.image = picture;
    auto icon = os2::icon::writeOs2(std::vector<os2::icon::WriteForm>{form});
    ASSERT_TRUE(icon.ok());

    os2wire::Reply r = ask(thread, os2wire::kOpPointerReserve, 2, ref(100000));
    ASSERT_EQ(r.rc, 0u);
    const uint32_t first = r.value[0];
    EXPECT_NE(first, 0u);
    EXPECT_EQ(r.value[1], 256u) << "one request reserves a batch, not what it asks for";

    // Created without an answer; the next request on the connection sees the pointer.
    ASSERT_TRUE(os2wire::sendFrame(thread, os2wire::kOpPointerFromData, os2wire::kNoAnswer,
                                   pointerCreate(first, *icon).data(),
                                   pointerCreate(first, *icon).size()));
    r = ask(thread, os2wire::kOpPointerInfo, 3, ref(first));
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.value[0], 8u);

    struct Case {
        const char *what;
        uint32_t hptr;
        std::vector<uint8_t> bytes;
    };
    const std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'c', 'o', 'n'};
    for (const Case &c :
         {Case{"not an icon", first + 1, junk}, Case{"a handle never reserved", 0x00123456u, *icon},
          Case{"a system pointer's handle", 0x00F00001u, *icon},
          Case{"the dead handle again", first + 1, *icon}}) {
        SCOPED_TRACE(c.what);
        auto frame = pointerCreate(c.hptr, c.bytes);
        ASSERT_TRUE(os2wire::sendFrame(thread, os2wire::kOpPointerFromData, os2wire::kNoAnswer,
                                       frame.data(), frame.size()));
        r = ask(thread, os2wire::kOpPointerInfo, 4, ref(c.hptr));
        EXPECT_TRUE(r.rc != 0 || r.value[0] != 8) << "no 8x8 picture under it";
    }
    // A handle already created is not taken over by a second picture.
    auto again = pointerCreate(first, junk);
    ASSERT_TRUE(os2wire::sendFrame(thread, os2wire::kOpPointerFromData, os2wire::kNoAnswer,
                                   again.data(), again.size()));
    r = ask(thread, os2wire::kOpPointerInfo, 5, ref(first));
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.value[0], 8u);

    // Reservations are bounded (two of the first batch are used up), and end with the process.
    uint32_t outstanding = 256 - 2;
    for (int i = 0; i < 40; ++i)
        outstanding += ask(thread, os2wire::kOpPointerReserve, 10 + i, ref(256)).value[1];
    EXPECT_EQ(outstanding, 4096u);
    ::close(thread);
    ::close(process);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        auto holdings = session.control(os2wire::kOpCtlHoldings);
        gone = holdings.has_value();
        for (const auto &p : holdings ? (*holdings)["pointers"] : nlohmann::json::array())
            gone = gone && p["pid"] != ::getpid();
        if (!gone)
            usleep(10000);
    }
    EXPECT_TRUE(gone);
}

namespace {

// A frame as it travels inside a batch: its header, then its payload.
void appendFrame(std::vector<uint8_t> *batch, uint16_t op, uint32_t seq,
                 const std::vector<uint8_t> &payload, uint32_t claimedSize = UINT32_MAX) {
    os2wire::Header h{os2wire::kMagic, op, 0, seq,
                      claimedSize != UINT32_MAX ? claimedSize
                                                : static_cast<uint32_t>(payload.size())};
    const size_t at = batch->size();
    batch->resize(at + sizeof h + payload.size());
    std::memcpy(batch->data() + at, &h, sizeof h);
    if (!payload.empty())
        std::memcpy(batch->data() + at + sizeof h, payload.data(), payload.size());
}

} // namespace

// Frames a guest held back come in one batch: each is served as if it had come alone, in order,
// up to the first one that is not a whole frame waiting for no answer; that one and the rest are
// not served, the log says why, nothing is answered, and the connection is served on.
TEST_F(SessionTest, FramesSentTogetherAreServedInOrderUpToTheFirstBadOne) {
    int process = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(process, os2wire::kRoleProcess));
    int thread = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(thread, os2wire::kRoleThread));
    os2::icon::WriteForm form;
    form.image = os2::icon::Image(8, 8);
    auto icon = os2::icon::writeOs2(std::vector<os2::icon::WriteForm>{form});
    ASSERT_TRUE(icon.ok());
    os2wire::Reply r = ask(thread, os2wire::kOpPointerReserve, 2, ref(256));
    ASSERT_EQ(r.rc, 0u);
    uint32_t next = r.value[0];

    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> *)> bad; // appends the frame that stops the batch
    };
    uint32_t seq = 10;
    for (const Case &c : {
             Case{"one that waits for an answer",
                  [&](auto *b) { appendFrame(b, os2wire::kOpPing, 99, {}); }},
             Case{"a batch inside the batch",
                  [&](auto *b) {
                      std::vector<uint8_t> inner;
                      appendFrame(&inner, os2wire::kOpPointerFromData, os2wire::kNoAnswer,
                                  pointerCreate(next + 5, *icon));
                      appendFrame(b, os2wire::kOpFrames, os2wire::kNoAnswer, inner);
                  }},
             Case{"a size past the batch's end",
                  [&](auto *b) {
                      appendFrame(b, os2wire::kOpPointerFromData, os2wire::kNoAnswer,
                                  pointerCreate(next + 5, *icon), 1u << 30);
                  }},
             Case{"a broken header",
                  [&](auto *b) {
                      b->insert(b->end(), {'O', 'S', 'W'});
                  }},
         }) {
        SCOPED_TRACE(c.what);
        const uint32_t before = next, stopped = next + 1, after = next + 2;
        std::vector<uint8_t> batch;
        appendFrame(&batch, os2wire::kOpPointerFromData, os2wire::kNoAnswer,
                    pointerCreate(before, *icon));
        c.bad(&batch);
        appendFrame(&batch, os2wire::kOpPointerFromData, os2wire::kNoAnswer,
                    pointerCreate(after, *icon));
        ASSERT_TRUE(os2wire::sendFrame(thread, os2wire::kOpFrames, os2wire::kNoAnswer, batch.data(),
                                       batch.size()));
        r = ask(thread, os2wire::kOpPointerInfo, ++seq, ref(before));
        EXPECT_EQ(r.rc, 0u) << "what came before it was served";
        EXPECT_EQ(r.value[0], 8u);
        for (uint32_t unserved : {stopped, after, next + 5}) {
            r = ask(thread, os2wire::kOpPointerInfo, ++seq, ref(unserved));
            EXPECT_NE(r.rc, 0u) << "nothing from it on was served";
        }
        next += 8;
    }
    // The log is written as it goes: the last batch's line is there once its frames were served.
    std::stringstream log;
    log << std::ifstream(session.dir() + "/server.log").rdbuf();
    EXPECT_NE(log.str().find("op 305 (frames) from pid"), std::string::npos);
    ::close(thread);
    ::close(process);
}

// Many characters' widths come in one answer, each the width a query of that character alone
// gives; more than 256 at once make no sense.
TEST_F(SessionTest, TextAdvancesAnswerWhatEachCharacterAloneMeasures) {
    int process = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(process, os2wire::kRoleProcess));
    int thread = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(thread, os2wire::kRoleThread));
    const std::string text = "Mgi.W \x81";
    ASSERT_TRUE(os2wire::sendFrame(thread, os2wire::kOpTextAdvances, 2, text.data(), text.size()));
    std::vector<uint8_t> buffer(os2wire::kMaxFrame);
    os2wire::Header h{};
    int fds[os2wire::kMaxFds];
    int nfds = 0;
    ASSERT_EQ(os2wire::recvFrame(thread, buffer.data(), buffer.size(), &h, fds, &nfds),
              os2wire::RecvResult::Frame);
    ASSERT_EQ(h.size, sizeof(os2wire::Reply) + text.size() * sizeof(int32_t));
    os2wire::Reply r{};
    std::memcpy(&r, buffer.data() + sizeof h, sizeof r);
    EXPECT_EQ(r.value[0], text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        SCOPED_TRACE(i);
        int32_t width;
        std::memcpy(&width, buffer.data() + sizeof h + sizeof r + i * sizeof width, sizeof width);
        os2wire::TextQuery q{0, 0, 4096, 256, 0x0002, 1}; // DT_QUERYEXTENT | DT_LEFT | DT_TOP
        std::vector<uint8_t> one(sizeof q + 1);
        std::memcpy(one.data(), &q, sizeof q);
        one[sizeof q] = static_cast<uint8_t>(text[i]);
        os2wire::Reply alone = ask(thread, os2wire::kOpTextQuery, 3 + i, one);
        ASSERT_EQ(alone.rc, 0u);
        EXPECT_EQ(width, static_cast<int32_t>(alone.value[2] - alone.value[0]));
        EXPECT_GT(width, 0);
    }
    std::vector<uint8_t> tooMany(257, 'x');
    EXPECT_EQ(ask(thread, os2wire::kOpTextAdvances, 20, tooMany).rc, 0x00081208u)
        << "PMERR_INVALID_PARAMETERS";
    ::close(thread);
    ::close(process);
}
