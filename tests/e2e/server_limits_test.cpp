// The server under what a hostile or unlucky guest can put on it: deep and wide window trees,
// floods of connections, worn-out handles, answers larger than a frame, a name held open,
// requests at the edges of their ranges, and a journal that grows all afternoon. After each the
// server still answers the control tool, and a real client still gets its work done.
#include "harness.h"

#include "frame.h"
#include "iconfile/iconfile.h"

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using e2e::SessionTest;
namespace raw = e2e::raw;

namespace {

constexpr uint32_t HWND_DESKTOP = 1, HWND_TOP = 3, HWND_BOTTOM = 4, QW_TOP = 2;
constexpr uint32_t WS_VISIBLE = 0x80000000u;

template <typename T> std::vector<uint8_t> bytesOf(const T &record, const std::string &tail = "") {
    std::vector<uint8_t> out(sizeof record + tail.size());
    std::memcpy(out.data(), &record, sizeof record);
    if (!tail.empty())
        std::memcpy(out.data() + sizeof record, tail.data(), tail.size());
    return out;
}

// A guest process spoken by hand: its lifetime connection and one thread's, one reusable buffer.
class RawGuest {
  public:
    explicit RawGuest(const std::string &session)
        : process_(raw::connect(session)), thread_(raw::connect(session)),
          buffer_(os2wire::kMaxFrame) {
        ok_ = process_ >= 0 && thread_ >= 0 && raw::hello(process_, os2wire::kRoleProcess) &&
              raw::hello(thread_, os2wire::kRoleThread, 0, 1);
    }
    ~RawGuest() { end(); }
    RawGuest(const RawGuest &) = delete;
    RawGuest &operator=(const RawGuest &) = delete;

    bool ok() const { return ok_; }
    int thread() const { return thread_; }
    int process() const { return process_; }
    void end() {
        for (int *fd : {&thread_, &process_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

    // Sends a request; false when it could not be sent.
    bool send(uint16_t op, uint32_t seq, const std::vector<uint8_t> &payload) {
        return os2wire::sendFrame(thread_, op, seq, payload.data(), payload.size());
    }
    // The next answer on the thread's connection (frames the server sends unasked are skipped);
    // rc 0xFFFFFFFF when none comes.
    os2wire::Reply receive(std::vector<uint8_t> *extra = nullptr) {
        for (;;) {
            pollfd p{thread_, POLLIN, 0};
            if (::poll(&p, 1, 60000) != 1)
                return os2wire::Reply{0xFFFFFFFFu, {}};
            os2wire::Header h{};
            int fds[os2wire::kMaxFds];
            int nfds = 0;
            auto got = os2wire::recvFrame(thread_, buffer_.data(), buffer_.size(), &h, fds, &nfds);
            for (int i = 0; i < nfds; ++i)
                ::close(fds[i]);
            if (got != os2wire::RecvResult::Frame)
                return os2wire::Reply{0xFFFFFFFFu, {}};
            if (h.op != os2wire::kOpReply || h.size < sizeof(os2wire::Reply))
                continue;
            os2wire::Reply r{};
            std::memcpy(&r, buffer_.data() + sizeof h, sizeof r);
            if (extra != nullptr)
                extra->assign(buffer_.begin() + sizeof h + sizeof r,
                              buffer_.begin() + sizeof h + h.size);
            return r;
        }
    }
    os2wire::Reply ask(uint16_t op, const std::vector<uint8_t> &payload = {},
                       std::vector<uint8_t> *extra = nullptr) {
        if (!send(op, ++seq_, payload))
            return os2wire::Reply{0xFFFFFFFFu, {}};
        return receive(extra);
    }

    uint32_t createWindow(uint32_t parent, int32_t x, int32_t y, int32_t cx, int32_t cy,
                          uint32_t behind = HWND_TOP) {
        os2wire::WinCreate c{};
        c.parent = parent;
        c.behind = behind;
        c.style = WS_VISIBLE;
        c.x = x;
        c.y = y;
        c.cx = cx;
        c.cy = cy;
        std::strcpy(c.className, "probe");
        auto r = ask(os2wire::kOpWinCreate, bytesOf(c, std::string(1, '\0')));
        return r.rc == 0 ? r.value[0] : 0;
    }

  private:
    int process_ = -1, thread_ = -1;
    bool ok_ = false;
    uint32_t seq_ = 1;
    std::vector<uint8_t> buffer_;
};

// Waits until the server no longer lists a process: it has reclaimed what it held.
bool waitNoProcesses(os2ctl::Session &session) {
    for (int i = 0; i < 6000; ++i) {
        auto procs = session.control(os2wire::kOpCtlProcesses);
        if (procs && procs->is_array() && procs->empty())
            return true;
        usleep(10000);
    }
    return false;
}

// The server answers the control tool, and a real PM program starts and makes a window.
void expectServing(os2ctl::Session &session) {
    auto status = session.control(os2wire::kOpCtlStatus);
    ASSERT_TRUE(status && status->contains("pid")) << "the control tool gets an answer";
    e2e::PmProbe probe(session);
    ASSERT_TRUE(probe.ready()) << "a real client starts";
    std::string hwnd = probe.window("desktop");
    EXPECT_NE(hwnd.find_first_of("123456789"), std::string::npos) << "and makes a window: " << hwnd;
}

} // namespace

// A chain of 100,000 windows, each the child of the last: every walk over it (hit testing down
// it, mapping up it, composing it, listing it) and the end of its process work without the
// server's stack growing with the chain.
TEST_F(SessionTest, DeepChainOfWindowsIsWalkedAndTornDown) {
    constexpr int kDepth = 100000;
    RawGuest guest(session.dir());
    ASSERT_TRUE(guest.ok());
    ASSERT_EQ(guest.ask(os2wire::kOpMsgQueueCreate).rc, 0u);
    uint32_t parent = HWND_DESKTOP;
    for (int i = 0; i < kDepth; ++i) {
        uint32_t hwnd = guest.createWindow(parent, i == 0 ? 10 : 0, i == 0 ? 10 : 0, 4, 4);
        ASSERT_NE(hwnd, 0u) << "window " << i;
        parent = hwnd;
    }
    const uint32_t deepest = parent;

    os2wire::WinFromPoint at{HWND_DESKTOP, 11, 11, 1};
    EXPECT_EQ(guest.ask(os2wire::kOpWinFromPoint, bytesOf(at)).value[0], deepest);
    os2wire::MapPoints map{deepest, 0, 1};
    std::vector<uint8_t> mapped;
    int32_t origin[2] = {1, 2};
    auto payload = bytesOf(map, std::string(reinterpret_cast<char *>(origin), sizeof origin));
    ASSERT_EQ(guest.ask(os2wire::kOpMapPoints, payload, &mapped).rc, 0u);
    ASSERT_EQ(mapped.size(), sizeof origin);
    std::memcpy(origin, mapped.data(), sizeof origin);
    EXPECT_EQ(origin[0], 11);
    EXPECT_EQ(origin[1], 12);
    auto pixel = session.control(os2wire::kOpCtlPixel, R"({"x":11,"y":11})");
    EXPECT_TRUE(pixel && pixel->contains("argb")) << "the screen is composed";
    auto windows = session.control(os2wire::kOpCtlWindows);
    ASSERT_TRUE(windows) << "a listing of many megabytes comes in pieces";
    EXPECT_EQ((*windows)["windows"].size(), size_t(kDepth));
    EXPECT_EQ((*windows)["windows"].back()["rect"][0], 10) << "the deepest one's origin";

    guest.end();
    ASSERT_TRUE(waitNoProcesses(session));
    auto after = session.control(os2wire::kOpCtlWindows);
    ASSERT_TRUE(after);
    EXPECT_TRUE((*after)["windows"].empty());
    expectServing(session);
}

// What was drawn for a window goes with it, though no viewer ever composes the screen.
TEST_F(SessionTest, SurfacesAreFreedWhenTheirWindowsGo) {
    RawGuest guest(session.dir());
    ASSERT_TRUE(guest.ok());
    ASSERT_EQ(guest.ask(os2wire::kOpMsgQueueCreate).rc, 0u);
    std::vector<uint32_t> windows;
    for (int i = 0; i < 20; ++i) {
        uint32_t hwnd = guest.createWindow(HWND_DESKTOP, 0, 0, 1000, 1000);
        ASSERT_NE(hwnd, 0u);
        os2wire::Paint paint{hwnd, os2wire::kPaintBegin};
        ASSERT_EQ(guest.ask(os2wire::kOpPaint, bytesOf(paint)).rc, 0u);
        windows.push_back(hwnd);
    }
    auto status = session.control(os2wire::kOpCtlStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["display"]["surfaces"], 20);
    EXPECT_GE((*status)["display"]["surface_bytes"].get<uint64_t>(), 20ull * 1000 * 1000 * 4);
    // Half by their own destroy, the rest with the process.
    for (size_t i = 0; i < windows.size() / 2; ++i)
        ASSERT_EQ(guest.ask(os2wire::kOpWinDestroyDone, bytesOf(os2wire::WinRef{windows[i], 0})).rc,
                  0u);
    status = session.control(os2wire::kOpCtlStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["display"]["surfaces"], 10);
    guest.end();
    ASSERT_TRUE(waitNoProcesses(session));
    status = session.control(os2wire::kOpCtlStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["display"]["surfaces"], 0);
    EXPECT_EQ((*status)["display"]["surface_bytes"], 0);
    expectServing(session);
}

// Requests whose counts and coordinates sit at the edges of their types are answered, and
// nothing in the server overflows on them (the sanitizer build aborts where it would).
TEST_F(SessionTest, RequestsAtTheEdgesOfTheirRangesAreAnswered) {
    RawGuest guest(session.dir());
    ASSERT_TRUE(guest.ok());
    ASSERT_EQ(guest.ask(os2wire::kOpMsgQueueCreate).rc, 0u);
    uint32_t far = guest.createWindow(HWND_DESKTOP, INT_MAX, INT_MIN, INT_MAX, INT_MAX);
    ASSERT_NE(far, 0u);
    uint32_t inside = guest.createWindow(far, INT_MAX, INT_MAX, INT_MAX, INT_MAX);
    ASSERT_NE(inside, 0u);

    os2wire::MapPoints none{inside, 0, 0};
    std::vector<uint8_t> extra{1};
    auto r = guest.ask(os2wire::kOpMapPoints, bytesOf(none), &extra);
    EXPECT_EQ(r.rc, 0u) << "no points to map is not an error";
    EXPECT_TRUE(extra.empty());

    int32_t extremes[4] = {INT_MAX, INT_MIN, INT_MIN, INT_MAX};
    os2wire::MapPoints two{inside, 0, 2};
    r = guest.ask(os2wire::kOpMapPoints,
                  bytesOf(two, std::string(reinterpret_cast<char *>(extremes), sizeof extremes)),
                  &extra);
    ASSERT_EQ(r.rc, 0u);
    ASSERT_EQ(extra.size(), sizeof extremes);
    std::memcpy(extremes, extra.data(), sizeof extremes);
    EXPECT_EQ(extremes[0], INT_MAX) << "a point far out stays at the edge";

    struct Text {
        const char *what;
        os2wire::TextQuery query;
    };
    constexpr uint32_t DT_CENTER = 0x100, DT_RIGHT = 0x200, DT_VCENTER = 0x400,
                       DT_WORDBREAK = 0x4000;
    for (const Text &t :
         {Text{"wider than int", {INT_MIN, 0, INT_MAX, 20, DT_CENTER | DT_WORDBREAK, 5}},
          Text{"taller than int", {0, INT_MIN, 100, INT_MAX, DT_VCENTER, 5}},
          Text{"inside out", {INT_MAX, INT_MAX, INT_MIN, INT_MIN, DT_RIGHT | DT_WORDBREAK, 5}}}) {
        SCOPED_TRACE(t.what);
        r = guest.ask(os2wire::kOpTextQuery, bytesOf(t.query, "hello"));
        EXPECT_EQ(r.rc, 0u);
        EXPECT_GE(r.value[4], 1u) << "at least one character is laid out";
        EXPECT_LE(r.value[4], 5u);
    }

    for (int32_t x : {INT_MIN, INT_MAX}) {
        os2wire::WinFromPoint at{HWND_DESKTOP, x, x, 1};
        EXPECT_EQ(guest.ask(os2wire::kOpWinFromPoint, bytesOf(at)).rc, 0u);
    }
    os2wire::Invalidate region{far, INT_MIN, INT_MIN, INT_MAX, INT_MAX, 1};
    EXPECT_EQ(guest.ask(os2wire::kOpInvalidate, bytesOf(region)).rc, 0u);
    os2wire::WinSetPos move{far, 0, INT_MIN, INT_MAX, INT_MIN, INT_MAX, 0x3};
    EXPECT_EQ(guest.ask(os2wire::kOpWinSetPos, bytesOf(move)).rc, 0u);

    // Control requests whose fields have the wrong type or no representable value.
    for (const char *request : {R"({"type":5})", R"({"type":"move","x":1e300,"y":-1e300})",
                                R"({"type":"button","button":"one","down":3})",
                                R"({"type":"wheel","dx":"left","dy":1e300})",
                                R"({"type":"key","char":-1,"vk":18446744073709551615})"}) {
        SCOPED_TRACE(request);
        EXPECT_TRUE(session.control(os2wire::kOpCtlInput, request));
    }
    for (const char *request :
         {R"({"x":-9223372036854775808,"y":2147483648})", R"([1,2])", R"({"x":1.5e300})"}) {
        SCOPED_TRACE(request);
        EXPECT_TRUE(session.control(os2wire::kOpCtlPixel, request));
    }
    EXPECT_TRUE(session.control(os2wire::kOpCtlScreenshot, R"({"path":7,"hwnd":-1})"));
    EXPECT_TRUE(session.control(os2wire::kOpCtlPost, R"({"hwnd":"x","msg":1e99})"));
    EXPECT_TRUE(session.control(os2wire::kOpCtlIdle, R"({"hwnd":true})"));
    EXPECT_TRUE(session.control(os2wire::kOpCtlQuit, R"({"pid":"x","forced":3})"));
    EXPECT_TRUE(session.control(os2wire::kOpCtlWindows)) << "listing the far windows";
    guest.end();
    ASSERT_TRUE(waitNoProcesses(session));
    expectServing(session);
}

// Five megabytes of string handles are listed whole.
TEST_F(SessionTest, HoldingsAnswerOfManyMegabytes) {
    RawGuest guest(session.dir());
    ASSERT_TRUE(guest.ok());
    constexpr int kHandles = 20000, kWindow = 200;
    const std::string text(250, 'h');
    // Requests go out a window at a time ahead of their answers.
    int sent = 0, answered = 0;
    while (answered < kHandles) {
        while (sent < kHandles && sent - answered < kWindow) {
            std::string unique = std::to_string(sent) + text;
            std::vector<uint8_t> payload(unique.begin(), unique.end());
            payload.push_back(0);
            ASSERT_TRUE(guest.send(os2wire::kOpStrAdd, uint32_t(100 + sent++), payload));
        }
        auto r = guest.receive();
        ASSERT_EQ(r.rc, 0u) << "string " << answered;
        ASSERT_NE(r.value[0], 0u);
        ++answered;
    }
    auto holdings = session.control(os2wire::kOpCtlHoldings);
    ASSERT_TRUE(holdings) << "an answer larger than a frame";
    EXPECT_GE(holdings->dump().size(), size_t(5) << 20);
    size_t mine = 0;
    for (const auto &h : (*holdings)["string_handles"])
        mine += h.dump().find(text) != std::string::npos;
    EXPECT_EQ(mine, size_t(kHandles));
    guest.end();
    ASSERT_TRUE(waitNoProcesses(session));
    expectServing(session);
}

// A process that asks again and again for a name nobody has allocated holds everyone else's
// open of that name only for a moment.
TEST_F(SessionTest, NameAskedForAgainAndAgainDoesNotBlockOthers) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t hostile = ::fork();
    if (hostile == 0) {
        ::close(ready[0]);
        int fd = raw::connect(session.dir());
        if (fd < 0 || !raw::hello(fd, os2wire::kRoleProcess))
            _exit(1);
        os2wire::ShmGetNamed ask{0x3, "\\SHAREMEM\\HELD"};
        for (uint32_t seq = 2;; ++seq) {
            os2wire::Reply r{};
            if (!os2wire::sendFrame(fd, os2wire::kOpShmGetNamed, seq, &ask, sizeof ask) ||
                !raw::receive(fd, &r))
                _exit(2);
            if (seq == 2 && ::write(ready[1], "r", 1) != 1)
                _exit(3);
        }
    }
    ::close(ready[1]);
    // It goes with the test, whichever way the test ends.
    struct Reaper {
        pid_t pid;
        void reap() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                pid = 0;
            }
        }
        ~Reaper() { reap(); }
    } reaper{hostile};
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the hostile process asks";
    ::close(ready[0]);

    RawGuest honest(session.dir());
    ASSERT_TRUE(honest.ok());
    os2wire::ShmGetNamed open{0x3, "\\SHAREMEM\\HELD"};
    for (int round = 0; round < 3; ++round) {
        auto r = honest.ask(os2wire::kOpShmGetNamed, bytesOf(open));
        EXPECT_EQ(r.rc, 2u) << "answered: the name does not exist (round " << round << ")";
    }
    reaper.reap();
    honest.end();
    ASSERT_TRUE(waitNoProcesses(session));
    expectServing(session);
}

// Processes that each reserve their share of pointer handles and end, far more often than the
// handle space holds reservations: released handles are used again, the system pointers keep
// theirs, and a pointer created afterwards gets a handle below them.
TEST_F(SessionTest, PointerHandlesAreReusedAndSystemHandlesKept) {
    auto arrowBefore = [&] {
        RawGuest g(session.dir());
        return g.ask(os2wire::kOpPointerSystem, bytesOf(os2wire::WinRef{1, 0}));
    }();
    ASSERT_EQ(arrowBefore.rc, 0u);
    const uint32_t arrow = arrowBefore.value[0];
    constexpr int kRounds = 4000; // 16 batches each: more than the 57,344 the space holds
    for (int round = 0; round < kRounds; ++round) {
        RawGuest g(session.dir());
        ASSERT_TRUE(g.ok());
        for (int batch = 0; batch < 16; ++batch) {
            auto r = g.ask(os2wire::kOpPointerReserve, bytesOf(os2wire::WinRef{256, 0}));
            ASSERT_EQ(r.value[1], 256u) << "round " << round << " batch " << batch;
            ASSERT_LT(r.value[0] + 255, 0x00F00000u) << "below the system pointers";
        }
    }
    RawGuest g(session.dir());
    ASSERT_TRUE(g.ok());
    os2::icon::Image picture(8, 8);
    os2::icon::WriteForm form;
    form.image = picture;
    auto icon = os2::icon::writeOs2(std::vector<os2::icon::WriteForm>{form});
    ASSERT_TRUE(icon.ok());
    os2wire::PointerData d{};
    d.size = static_cast<uint32_t>(icon->size());
    std::strcpy(d.source, "test");
    auto r =
        g.ask(os2wire::kOpPointerFromData, bytesOf(d, std::string(icon->begin(), icon->end())));
    ASSERT_EQ(r.rc, 0u);
    EXPECT_LT(r.value[0], 0x00F00000u);
    auto info = g.ask(os2wire::kOpPointerInfo, bytesOf(os2wire::WinRef{arrow, 0}));
    ASSERT_EQ(info.rc, 0u);
    EXPECT_GT(info.value[0], 8u) << "the arrow is still the system's picture";
    g.end();
    ASSERT_TRUE(waitNoProcesses(session));
    expectServing(session);
}

// 20,000 connections that never say hello: the server keeps only a few of them, closes those in
// time, and everyone else still gets in.
TEST_F(SessionTest, ConnectionFloodWithoutHelloIsBounded) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const int flood = static_cast<int>(std::min<rlim_t>(20000, files.rlim_cur - 64));
    std::vector<int> silent;
    const std::string path = os2wire::socketPath(session.dir());
    for (int i = 0; i < flood; ++i) {
        int fd = raw::connect(session.dir());
        if (fd < 0)
            continue; // refused or backlog full: the server is busy closing the others
        silent.push_back(fd);
        if (i % 1000 == 999) {
            EXPECT_TRUE(session.control(os2wire::kOpCtlStatus)) << "the control tool gets in";
        }
    }
    ASSERT_GT(silent.size(), size_t(100));
    auto status = session.control(os2wire::kOpCtlStatus);
    ASSERT_TRUE(status);
    EXPECT_LE((*status)["connections"]["without_hello"].get<int>(), 64);
    expectServing(session);

    // Every silent connection is closed: at once to make room, or when its time is up.
    const uint64_t wakeupsBefore = (*status)["connections"]["wakeups"].get<uint64_t>();
    size_t closed = 0;
    for (int fd : silent) {
        pollfd p{fd, POLLIN, 0};
        char byte;
        if (::poll(&p, 1, 60000) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0)
            ++closed;
        ::close(fd);
    }
    EXPECT_EQ(closed, silent.size());
    status = session.control(os2wire::kOpCtlStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["connections"]["without_hello"], 0);
    EXPECT_LT((*status)["connections"]["wakeups"].get<uint64_t>() - wakeupsBefore, 20000u)
        << "the server slept while it waited to close them";
}

// Out of descriptors: the server neither spins nor locks the control tool out, and a guest that
// comes meanwhile is refused rather than left hanging.
TEST_F(SessionTest, OutOfDescriptorsKeepsAReserveForTheControlTool) {
    auto status = session.control(os2wire::kOpCtlStatus);
    ASSERT_TRUE(status);
    const pid_t server = (*status)["pid"].get<int>();
    size_t open = 0;
    for ([[maybe_unused]] const auto &e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(server) + "/fd"))
        ++open;
    rlimit old{};
    ASSERT_EQ(::prlimit(server, RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit tight{open + 24, old.rlim_max};
    ASSERT_EQ(::prlimit(server, RLIMIT_NOFILE, &tight, nullptr), 0);

    // Guest threads take every descriptor there is.
    RawGuest guest(session.dir());
    ASSERT_TRUE(guest.ok());
    std::vector<int> threads;
    for (int i = 0; i < 64; ++i) {
        int fd = raw::connect(session.dir());
        if (fd < 0)
            break;
        if (!raw::hello(fd, os2wire::kRoleThread, 0, uint32_t(2 + i))) {
            ::close(fd);
            break;
        }
        threads.push_back(fd);
    }
    EXPECT_LT(threads.size(), size_t(64)) << "the server ran out";
    for (int round = 0; round < 3; ++round) {
        status = session.control(os2wire::kOpCtlStatus);
        ASSERT_TRUE(status) << "the control tool gets in on the reserve, round " << round << "\n"
                            << [&] {
                                   std::ifstream in(session.dir() + "/server.log");
                                   return std::string(std::istreambuf_iterator<char>(in), {});
                               }();
    }
    const uint64_t wakeups = (*status)["connections"]["wakeups"].get<uint64_t>();
    // Silent newcomers wait for room: the server closes them in time, sleeping meanwhile.
    int late = raw::connect(session.dir());
    if (late >= 0) {
        pollfd p{late, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 60000), 1) << "a silent newcomer is closed in time";
        ::close(late);
    }
    status = session.control(os2wire::kOpCtlStatus);
    ASSERT_TRUE(status);
    EXPECT_LT((*status)["connections"]["wakeups"].get<uint64_t>() - wakeups, 20000u)
        << "no busy loop while out of descriptors";
    for (int fd : threads)
        ::close(fd);
    guest.end();
    ::prlimit(server, RLIMIT_NOFILE, &old, nullptr);
    ASSERT_TRUE(waitNoProcesses(session));
    expectServing(session);
}

// The journal's file is rotated by size, and the tools read across the rotation.
class JournalRotationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("OS2_JOURNAL_LIMIT", "65536", 1);
        std::string error;
        bool started = session.startServer(&error);
        ::unsetenv("OS2_JOURNAL_LIMIT");
        ASSERT_TRUE(started) << error;
    }
    os2ctl::Session session;
};

TEST_F(JournalRotationTest, FileIsRotatedBySize) {
    RawGuest guest(session.dir());
    ASSERT_TRUE(guest.ok());
    constexpr int kNotes = 3000;
    for (int i = 0; i < kNotes; ++i) {
        os2wire::Journal note{99, 0, 0, 0};
        std::string text = "note " + std::to_string(i) + " " + std::string(100, 'n');
        ASSERT_EQ(guest.ask(os2wire::kOpJournal, bytesOf(note, text + '\0')).rc, 0u);
    }
    namespace fs = std::filesystem;
    const fs::path current = fs::path(session.dir()) / "journal.jsonl";
    const fs::path rotated = fs::path(session.dir()) / "journal.jsonl.1";
    ASSERT_TRUE(fs::exists(rotated));
    EXPECT_LE(fs::file_size(current), 65536u);
    EXPECT_LE(fs::file_size(rotated), 65536u);
    EXPECT_FALSE(fs::exists(fs::path(session.dir()) / "journal.jsonl.2"));
    // The latest entries are all there, in order, across the two files.
    auto journal = session.journal();
    int expected = -1;
    for (const auto &e : journal) {
        if (e.value("kind", "") != "note")
            continue;
        std::string text = e.value("text", "");
        int n = std::stoi(text.substr(5));
        if (expected >= 0) {
            EXPECT_EQ(n, expected) << "no entry lost within what is kept";
        }
        expected = n + 1;
    }
    EXPECT_EQ(expected, kNotes) << "the last note is there";
    guest.end();
    ASSERT_TRUE(waitNoProcesses(session));
    expectServing(session);
}

// Clients that stream requests as fast as the server takes them (frames that want no answer,
// and a round trip now and then so that they never stop) keep it busy without end; another
// client's requests are still answered, each in its turn.
TEST_F(SessionTest, StreamingClientsDoNotHoldUpAnotherClientsAnswers) {
    constexpr int kStreamers = 4;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::vector<pid_t> streamers;
    for (int i = 0; i < kStreamers; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            RawGuest guest(session.dir());
            uint32_t hwnd = guest.ok() && guest.ask(os2wire::kOpMsgQueueCreate).rc == 0
                                ? guest.createWindow(HWND_DESKTOP, 0, 0, 50, 50)
                                : 0;
            if (hwnd == 0 || ::write(ready[1], "r", 1) != 1)
                _exit(1);
            os2wire::Invalidate whole{hwnd, 0, 0, 0, 0, 0};
            for (;;) {
                for (int k = 0; k < 64; ++k)
                    if (!guest.send(os2wire::kOpInvalidate, os2wire::kNoAnswer, bytesOf(whole)))
                        _exit(2);
                if (guest.ask(os2wire::kOpPing).rc != 0)
                    _exit(3);
            }
        }
        streamers.push_back(pid);
    }
    ::close(ready[1]);
    struct Reaper {
        std::vector<pid_t> &pids;
        void reap() {
            for (pid_t pid : pids) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            pids.clear();
        }
        ~Reaper() { reap(); }
    } reaper{streamers};
    for (int i = 0; i < kStreamers; ++i) {
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1) << "streamer " << i << " made its window";
    }
    ::close(ready[0]);

    RawGuest honest(session.dir());
    ASSERT_TRUE(honest.ok());
    os2wire::WinRelative top{HWND_DESKTOP, QW_TOP};
    for (int round = 0; round < 200; ++round) {
        auto r = honest.ask(os2wire::kOpWinRelative, bytesOf(top));
        ASSERT_EQ(r.rc, 0u) << "answered in round " << round;
        ASSERT_NE(r.value[0], 0u) << "a streamer's window is in front";
    }
    for (pid_t pid : streamers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "every streamer was still served";
    }
    reaper.reap();
    honest.end();
    ASSERT_TRUE(waitNoProcesses(session));
    expectServing(session);
}

// What the server keeps for a client that does not read its answers is bounded: a client that
// runs ahead of its answers for a while gets every one of them, in order, while one that never
// reads is dropped as a dead peer once it has left more than the bound unread (one line in the
// log), its process is reclaimed at once, and everyone else is served on.
TEST_F(SessionTest, AnswersLeftUnreadAreBoundedPerConnection) {
    struct Case {
        const char *what;
        int ahead; // requests sent before any answer is read; 0: never read
    };
    const std::string dropped = "MiB of what the server sent it unread";
    for (const Case &c : {Case{"runs ahead, then reads", 20000}, Case{"never reads", 0}}) {
        SCOPED_TRACE(c.what);
        const size_t linesBefore = e2e::countInLog(session, dropped);
        RawGuest guest(session.dir());
        ASSERT_TRUE(guest.ok());
        // Asked on the process's own connection, whose end is the process's end.
        const int fd = guest.process();
        int sent = 0;
        // A flood ends when the server shuts the connection; a cap keeps a failure finite.
        constexpr int kFloodCap = 4000000;
        while (sent < (c.ahead == 0 ? kFloodCap : c.ahead) &&
               os2wire::sendFrame(fd, os2wire::kOpPing, uint32_t(100 + sent), nullptr, 0))
            ++sent;
        if (c.ahead != 0) {
            ASSERT_EQ(sent, c.ahead);
            for (int i = 0; i < c.ahead; ++i) {
                uint32_t seq = 0;
                os2wire::Reply r{};
                ASSERT_TRUE(raw::receive(fd, &r, &seq)) << "answer " << i;
                ASSERT_EQ(seq, uint32_t(100 + i)) << "in order";
            }
            EXPECT_EQ(e2e::countInLog(session, dropped), linesBefore) << "not taken for dead";
            guest.end();
        } else {
            ASSERT_LT(sent, kFloodCap) << "the server stopped taking what it never delivers";
            ASSERT_TRUE(waitNoProcesses(session)) << "reclaimed while its end is still open";
            EXPECT_EQ(e2e::countInLog(session, dropped), linesBefore + 1);
            // What it can still read is what went out before the server gave up; then the end.
            os2wire::Reply r{};
            while (raw::receive(fd, &r)) {
            }
            EXPECT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), -1) << "the connection is shut";
            guest.end();
        }
        ASSERT_TRUE(waitNoProcesses(session));
    }
    expectServing(session);
}
