// The session against other users and hostile programs of the same user: a session folder
// another user could take is refused, no guest speaks to a server of another user, guests cannot
// make control requests or take each other's windows, and one process cannot exhaust the server.
#include "harness.h"

#include "iconfile/iconfile.h"

#include <fcntl.h>
#include <fstream>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

using e2e::PmProbe;
using e2e::SessionTest;
namespace raw = e2e::raw;
namespace fs = std::filesystem;

namespace {

// A host program run to its end with the environment given (and nothing else of ours).
struct ToolRun {
    int exit = -1;
    std::string err;
};

ToolRun runTool(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(errPipe[1], 2);
        int nul = ::open("/dev/null", O_RDWR);
        ::dup2(nul, 0);
        ::dup2(nul, 1);
        std::vector<char *> args, envp;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        for (const auto &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        ::execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    ::close(errPipe[1]);
    // A server the tool leaves running keeps the pipe open: read until the tool itself ends.
    ToolRun out;
    char chunk[512];
    int status = 0;
    for (bool ended = false;;) {
        pollfd p{errPipe[0], POLLIN, 0};
        if (::poll(&p, 1, ended ? 0 : 50) == 1) {
            ssize_t n = ::read(errPipe[0], chunk, sizeof chunk);
            if (n > 0) {
                out.err.append(chunk, static_cast<size_t>(n));
                continue;
            }
        }
        if (ended)
            break;
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    ::close(errPipe[0]);
    out.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
}

// Ends, at the end of the scope, a server a tool left running for the session folder.
struct ServerReaper {
    std::string session;
    ~ServerReaper() {
        if (int pid = e2e::serverPid(session))
            ::kill(pid, SIGKILL);
    }
};

std::string tool(const char *name) {
    return os2ctl::Session::hostBinDir() + "/" + name;
}

// A folder of our own under the system's temporary folder, removed at the end.
struct TempDir {
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "os2sec-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr)
            path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

// Another user, made for the test and removed after it; only root can make one.
class ThrowawayUser {
  public:
    ThrowawayUser() {
        if (::geteuid() != 0) {
            reason_ = "not run as root, so no throwaway user can be made";
            return;
        }
        name_ = "os2t" + std::to_string(::getpid());
        std::string cmd = "useradd --system --no-create-home --shell /usr/sbin/nologin "
                          "--user-group " +
                          name_ + " >/dev/null 2>&1";
        passwd *pw = std::system(cmd.c_str()) == 0 ? ::getpwnam(name_.c_str()) : nullptr;
        if (pw == nullptr) {
            reason_ = "useradd could not make a throwaway user";
            name_.clear();
            return;
        }
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
    ~ThrowawayUser() {
        if (!name_.empty())
            (void)!std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
    }
    bool made() const { return !name_.empty(); }
    const std::string &reason() const { return reason_; }
    uid_t uid() const { return uid_; }

    // Runs fn in a child process as this user; its exit code.
    int run(const std::function<int()> &fn) const {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)
                _exit(120);
            _exit(fn());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    std::string name_, reason_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

unsigned long number(const std::string &text) {
    return std::strtoul(text.c_str(), nullptr, 0);
}

// The words of a probe's answer to "windows N" and its kind: how many it made, and the error.
std::pair<unsigned long, unsigned long> madeAndError(PmProbe &p, const std::string &command) {
    auto w = e2e::words(p.ask(command));
    if (w.size() != 2)
        return {0, 0xFFFFFFFFul};
    return {number(w[0]), number(w[1])};
}

constexpr unsigned long kWrongThread = 0x1009, kHeapOutOfMemory = 0x1011;

} // namespace

// A session folder another user could replace, or write into, is refused by the control tool
// and by the server alike, as ssh refuses a loose key; a folder of our own is taken.
TEST(SessionFolder, LooseFoldersAreRefusedByToolAndServer) {
    TempDir base;
    ASSERT_FALSE(base.path.empty());
    struct Case {
        const char *what;
        mode_t parentMode, folderMode;
        const char *complaint;
    };
    const Case cases[] = {
        {"writable by everyone", 0700, 0777, "writable by others"},
        {"writable by its group", 0700, 0770, "writable by others"},
        {"in a folder anyone may change", 0777, 0700, "is not safe"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string parent = base.path + "/p" + std::to_string(n++);
        std::string folder = parent + "/session";
        ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chmod(parent.c_str(), c.parentMode), 0);

        os2ctl::Session control(folder);
        EXPECT_NE(control.problem().find(c.complaint), std::string::npos) << control.problem();
        std::string error;
        EXPECT_FALSE(control.startServer(&error));
        auto server = runTool({tool("os2server"), "--session", folder}, {});
        EXPECT_NE(server.exit, 0);
        EXPECT_NE(server.err.find(c.complaint), std::string::npos) << server.err;
        EXPECT_FALSE(fs::exists(folder + "/" + os2wire::kSocketName));
        auto ctl = runTool({tool("os2ctl"), "--session", folder, "status"}, {});
        EXPECT_EQ(ctl.exit, 1);
        EXPECT_NE(ctl.err.find(c.complaint), std::string::npos) << ctl.err;
    }

    // Without XDG_RUNTIME_DIR the default folder is made private under the temporary folder.
    ASSERT_EQ(::chmod(base.path.c_str(), 01777), 0);
    std::vector<std::string> env = {"TMPDIR=" + base.path, "PATH=/usr/bin:/bin"};
    std::string mine = base.path + "/os2wps-" + std::to_string(::getuid());
    ServerReaper reaper{mine + "/default"};
    auto start = runTool({tool("os2ctl"), "start", "--no-shell"}, env);
    ASSERT_EQ(start.exit, 0) << start.err;
    struct stat st {};
    ASSERT_EQ(::stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_TRUE(fs::exists(mine + "/default/" + os2wire::kSocketName));
    EXPECT_EQ(runTool({tool("os2ctl"), "status"}, env).exit, 0);
    EXPECT_EQ(runTool({tool("os2ctl"), "stop"}, env).exit, 0);
}

// The journal, the server's and the shell's logs and the shell's state are the user's alone,
// even where an older server left them readable.
TEST(SessionFolder, RecordsArePrivate) {
    os2ctl::Session session;
    {
        std::ofstream old(session.dir() + "/journal.jsonl");
        old << "{\"kind\":\"older\"}\n";
    }
    ASSERT_EQ(::chmod((session.dir() + "/journal.jsonl").c_str(), 0644), 0);
    std::string error;
    ASSERT_TRUE(session.startServer(&error)) << error;
    auto shell = session.startShell({}, &error);
    ASSERT_TRUE(shell) << error;
    ASSERT_TRUE(
        session.waitJournal([](const nlohmann::json &e) { return e["kind"] == "process_started"; },
                            std::chrono::seconds(20)));
    for (const char *file : {"journal.jsonl", "server.log", "settings.json", "shell/shell.log"}) {
        struct stat st {};
        ASSERT_EQ(::stat((session.dir() + "/" + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 077, 0u) << file << " is readable by others";
    }
    // The shell saves its state once it has set up its desktop.
    const std::string state = session.dir() + "/drive_c/OS2/state.json";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(state) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const std::string &file : {state, session.dir() + "/shell/lock"}) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 077, 0u) << file << " is readable by others";
    }
}

// Another user cannot take the session over: neither by making the default folder first nor
// by serving a socket of its own where a guest will look.
TEST(OtherUser, CannotTakeTheSessionOver) {
    ThrowawayUser other;
    if (!other.made()) {
        std::printf("skipped: %s\n", other.reason().c_str());
        GTEST_SKIP() << other.reason();
    }
    TempDir base;
    ASSERT_EQ(::chmod(base.path.c_str(), 01777), 0); // as /tmp is
    const std::string mine = base.path + "/os2wps-" + std::to_string(::getuid());
    std::vector<std::string> env = {"TMPDIR=" + base.path, "PATH=/usr/bin:/bin"};

    struct Case {
        const char *what;
        std::function<int()> prepare; // run as the other user
    };
    const Case cases[] = {
        {"made our folder first", [&] { return ::mkdir(mine.c_str(), 0777) == 0 ? 0 : 1; }},
        {"made our session folder too",
         [&] {
             return ::mkdir(mine.c_str(), 0755) == 0 &&
                            ::mkdir((mine + "/default").c_str(), 0755) == 0
                        ? 0
                        : 1;
         }},
        {"linked our folder to one of its own",
         [&] {
             std::string own = base.path + "/theirs";
             return ::mkdir(own.c_str(), 0777) == 0 && ::symlink(own.c_str(), mine.c_str()) == 0
                        ? 0
                        : 1;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(mine, ec);
        fs::remove_all(base.path + "/theirs", ec);
        ASSERT_EQ(other.run(c.prepare), 0);
        ServerReaper reaper{mine + "/default"};
        auto start = runTool({tool("os2ctl"), "start", "--no-shell"}, env);
        EXPECT_EQ(start.exit, 1) << start.err;
        EXPECT_NE(start.err.find("another user"), std::string::npos) << start.err;
        auto server = runTool({tool("os2server"), "--session", mine + "/default"}, {});
        EXPECT_NE(server.exit, 0);
        EXPECT_NE(server.err.find("another user"), std::string::npos) << server.err;
        EXPECT_FALSE(fs::exists(mine + "/default/" + os2wire::kSocketName, ec));
    }

    // A server of the other user's own: a guest pointed at it says so and sends it nothing.
    std::string theirs = base.path + "/served";
    int ready[2], result[2], stop[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(result), 0);
    ASSERT_EQ(::pipe(stop), 0);
    pid_t fake = ::fork();
    if (fake == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(other.uid()) != 0 ||
            ::setuid(other.uid()) != 0)
            _exit(120);
        ::close(ready[0]);
        ::close(result[0]);
        ::close(stop[1]);
        ::mkdir(theirs.c_str(), 0755);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, os2wire::socketPath(theirs).c_str(), sizeof addr.sun_path - 1);
        int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::chmod(addr.sun_path, 0777) != 0 || ::listen(listener, 8) != 0)
            _exit(121);
        (void)!::write(ready[1], "r", 1);
        uint32_t frames = 0;
        std::vector<uint8_t> buffer(os2wire::kMaxFrame);
        std::vector<int> peers;
        for (;;) {
            std::vector<pollfd> fds{{listener, POLLIN, 0}, {stop[0], POLLIN, 0}};
            for (int p : peers)
                fds.push_back({p, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) <= 0 || fds[1].revents != 0)
                break;
            if (fds[0].revents & POLLIN)
                peers.push_back(::accept(listener, nullptr, nullptr));
            for (size_t i = 2; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP)) == 0)
                    continue;
                os2wire::Header h{};
                int got[os2wire::kMaxFds], ngot = 0;
                if (os2wire::recvFrame(fds[i].fd, buffer.data(), buffer.size(), &h, got, &ngot) !=
                    os2wire::RecvResult::Frame) {
                    ::close(fds[i].fd);
                    std::erase(peers, fds[i].fd);
                    continue;
                }
                ++frames; // a hello, answered as a server would, to hear what follows
                os2wire::Reply r{};
                os2wire::sendFrame(fds[i].fd, os2wire::kOpReply, h.seq, &r, sizeof r);
            }
        }
        (void)!::write(result[1], &frames, sizeof frames);
        _exit(0);
    }
    ::close(ready[1]);
    ::close(result[1]);
    ::close(stop[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    os2ctl::Session ours;
    os2ctl::RunOptions options;
    options.env["OS2_SESSION"] = theirs;
    auto probe = ours.run(e2e::guestExe("pmprobe.exe"), {}, options);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->readLine(std::chrono::seconds(20)).value_or("timeout"), "no-pm");
    probe->wait(std::chrono::seconds(20));
    EXPECT_NE(probe->standardError().find("runs as another user"), std::string::npos)
        << probe->standardError();
    ::close(stop[1]);
    uint32_t frames = 0xFFFFFFFFu;
    EXPECT_EQ(::read(result[0], &frames, sizeof frames), static_cast<ssize_t>(sizeof frames));
    EXPECT_EQ(frames, 0u) << "the guest spoke to another user's server";
    ::waitpid(fake, nullptr, 0);
}

// Control requests are the control tool's: over a guest's or a viewer's connection each is
// refused, nothing of it happens, and the server goes on serving.
TEST_F(SessionTest, ControlRequestsOnlyOverTheControlRole) {
    PmProbe victim(session);
    ASSERT_TRUE(victim.ready());
    const std::string hwnd = victim.window("desktop");
    const std::string shot = session.dir() + "/taken.png";
    struct Op {
        uint16_t op;
        std::string request;
    };
    const Op ops[] = {
        {os2wire::kOpCtlStatus, ""},
        {os2wire::kOpCtlShutdown, ""},
        {os2wire::kOpCtlProcesses, ""},
        {os2wire::kOpCtlHoldings, ""},
        {os2wire::kOpCtlWindows, ""},
        {os2wire::kOpCtlInput, R"({"type":"key","vk":35,"flags":2,"alt":true})"},
        {os2wire::kOpCtlPost, "{\"hwnd\":" + hwnd + ",\"msg\":41}"},
        {os2wire::kOpCtlDescribe, "{\"hwnd\":" + hwnd + "}"},
        {os2wire::kOpCtlScreenshot, "{\"path\":\"" + shot + "\"}"},
        {os2wire::kOpCtlPixel, R"({"x":1,"y":1})"},
        {os2wire::kOpCtlIdle, "{\"hwnd\":" + hwnd + "}"},
    };
    int process = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(process, os2wire::kRoleProcess));
    int thread = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(thread, os2wire::kRoleThread, 0, 1));
    int viewer = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(viewer, os2wire::kRoleViewer));
    for (int fd : {process, thread, viewer}) {
        for (const Op &o : ops) {
            SCOPED_TRACE("op " + std::to_string(o.op) + " on connection " + std::to_string(fd));
            os2wire::Reply r = raw::ask(fd, o.op, 7, o.request);
            EXPECT_EQ(r.rc, 5u) << "ERROR_ACCESS_DENIED";
        }
    }
    EXPECT_FALSE(fs::exists(shot));
    EXPECT_EQ(victim.ask("log " + hwnd), "-") << "nothing was posted to the window";
    auto status = session.control(os2wire::kOpCtlStatus);
    ASSERT_TRUE(status && status->contains("pid")) << "the server still serves";
    EXPECT_EQ(victim.ask("send " + hwnd + " 4106 1 0"), "2 0") << "and its guests";
    for (int fd : {process, thread, viewer})
        ::close(fd);
}

// Another process may send to a window, move, show or hide and enable it, as in PM; it may not
// destroy it, retitle it, paint into it, or make the server forget it. The owner keeps it, gets
// its WM_DESTROY when it destroys it itself, and that destroy succeeds.
TEST_F(SessionTest, WindowsBelongToTheirThread) {
    PmProbe owner(session), other(session);
    ASSERT_TRUE(owner.ready() && other.ready());
    const std::string w = owner.window("desktop");
    ASSERT_EQ(owner.ask("settext " + w + " Mine"), "1");
    struct Call {
        std::string command;
        std::string answer;
        unsigned long error; // the PM error the caller then has
    };
    const Call calls[] = {
        {"destroy " + w, "0", kWrongThread},   {"settext " + w + " Taken", "0", kWrongThread},
        {"getps " + w, "0", kWrongThread},     {"move " + w + " 40 40", "1", 0},
        {"show " + w + " 0", "1", 0},          {"show " + w + " 1", "1", 0},
        {"enable " + w + " 0", "1", 0},        {"enable " + w + " 1", "1", 0},
        {"send " + w + " 4106 1 0", "2 0", 0},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(other.ask(c.command), c.answer);
        EXPECT_EQ(number(other.ask("lasterror")), c.error);
    }

    // The raw wire is held to the same: a thread's paint or forget for a window not its own.
    int process = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(process, os2wire::kRoleProcess));
    int thread = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(thread, os2wire::kRoleThread, 0, 1));
    os2wire::Paint paint{static_cast<uint32_t>(number(w)), os2wire::kPaintBegin};
    std::vector<uint8_t> bytes(sizeof paint);
    std::memcpy(bytes.data(), &paint, sizeof paint);
    EXPECT_EQ(raw::ask(thread, os2wire::kOpPaint, 2, bytes).rc, 0x00080000u | kWrongThread);
    os2wire::WinRef ref{static_cast<uint32_t>(number(w)), 0};
    bytes.assign(sizeof ref, 0);
    std::memcpy(bytes.data(), &ref, sizeof ref);
    EXPECT_EQ(raw::ask(thread, os2wire::kOpWinDestroyDone, 3, bytes).rc,
              0x00080000u | kWrongThread);
    EXPECT_EQ(raw::ask(thread, os2wire::kOpWinDestroy, 4, bytes).rc, 0x00080000u | kWrongThread);
    ::close(thread);
    ::close(process);

    EXPECT_EQ(owner.ask("text " + w), "Mine");
    EXPECT_EQ(owner.ask("getps " + w), "1") << "the owner still paints";
    EXPECT_EQ(owner.ask("log " + w).find("2 0 0"), std::string::npos) << "no WM_DESTROY yet";
    EXPECT_EQ(owner.ask("destroy " + w), "1");
    EXPECT_NE(owner.ask("log " + w).find("2 0 0"), std::string::npos) << "its WM_DESTROY ran";
    auto status = session.control(os2wire::kOpCtlStatus);
    EXPECT_TRUE(status && status->contains("pid")) << "the server still serves";
    EXPECT_NE(other.window(), "0") << "and the other process goes on";
}

namespace {

// A session whose server holds each process to small quotas, so tests reach them quickly.
class QuotaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        session.settings().limits = {
            {"windows", 40}, {"timers", 20},       {"string_handles", 30},     {"pointers", 300},
            {"queues", 5},   {"queued_posts", 25}, {"surface_bytes", 4u << 20}};
        std::string error;
        ASSERT_TRUE(session.startServer(&error)) << error;
    }
    // The server answers the control tool, and a new program gets its fill of everything.
    void expectServing() {
        auto status = session.control(os2wire::kOpCtlStatus);
        ASSERT_TRUE(status && status->contains("limits")) << "the server answers";
        EXPECT_EQ((*status)["limits"]["queued_posts"], 25) << "with the session's quotas";
        PmProbe fresh(session);
        ASSERT_TRUE(fresh.ready());
        EXPECT_EQ(fresh.ask("windows 3"), "3 0");
        EXPECT_EQ(fresh.ask("timers 3"), "3 0");
        EXPECT_EQ(fresh.ask("strings 3"), "3 0");
    }
    os2ctl::Session session;
};

// A thread connection with its own message queue and one window, which never reads its queue.
struct DeafWindow {
    explicit DeafWindow(const std::string &dir) {
        if (raw::queueThread(dir, &process, &thread))
            hwnd = raw::objectWindow(thread, "Deaf", 3);
    }
    ~DeafWindow() {
        ::close(thread);
        ::close(process);
    }
    int process = -1, thread = -1;
    uint32_t hwnd = 0;
};

} // namespace

// Each kind a process may hold is refused with PM's error once it holds its limit; other
// processes are not held back, and the refused one goes on running.
TEST_F(QuotaTest, PmObjectsAreLimitedPerProcess) {
    PmProbe greedy(session);
    ASSERT_TRUE(greedy.ready());
    auto [windows, windowError] = madeAndError(greedy, "windows 100");
    EXPECT_LT(windows, 40u);
    EXPECT_GE(windows, 30u);
    EXPECT_EQ(windowError, kHeapOutOfMemory);
    EXPECT_EQ(madeAndError(greedy, "timers 100"), std::make_pair(20ul, kHeapOutOfMemory));
    EXPECT_EQ(madeAndError(greedy, "strings 100"), std::make_pair(30ul, kHeapOutOfMemory));
    EXPECT_EQ(greedy.window(), "0") << "still at its window limit";
    EXPECT_EQ(greedy.ask("lasterror"), std::to_string(kHeapOutOfMemory));
    expectServing();
}

// Posts to a queue nobody reads stop at its limit: WinPostMsg returns FALSE with the error, and
// posts are taken again once the reader takes one.
TEST_F(QuotaTest, FullQueueRefusesPosts) {
    DeafWindow deaf(session.dir());
    ASSERT_NE(deaf.hwnd, 0u);
    PmProbe sender(session);
    ASSERT_TRUE(sender.ready());
    const std::string w = std::to_string(deaf.hwnd);
    EXPECT_EQ(sender.ask("post " + w + " 4097 0 0 25"), "1");
    EXPECT_EQ(sender.ask("post " + w + " 4097 0 0 1"), "0");
    EXPECT_EQ(number(sender.ask("lasterror")), kHeapOutOfMemory);
    auto control = session.control(os2wire::kOpCtlPost, "{\"hwnd\":" + w + ",\"msg\":4097}");
    ASSERT_TRUE(control);
    EXPECT_TRUE(control->contains("error")) << control->dump();

    os2wire::GetMsg get{0, 0, 0, 1, 1};
    std::vector<uint8_t> bytes(sizeof get);
    std::memcpy(bytes.data(), &get, sizeof get);
    os2wire::Reply r = raw::ask(deaf.thread, os2wire::kOpWinGetMsg, 9, bytes);
    ASSERT_EQ(r.rc, 0u);
    EXPECT_EQ(r.value[0], 1u) << "the reader got a message";
    EXPECT_EQ(sender.ask("post " + w + " 4097 0 0 1"), "1");
    expectServing();
}

// Kernel queues past the limit are refused with ERROR_QUE_NO_MEMORY; pointer handles over the
// raw wire: a reservation gets only what is left, and a pointer past it is refused.
TEST_F(QuotaTest, QueuesAndPointerHandlesAreLimitedPerProcess) {
    e2e::Probe greedy(session), other(session);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(greedy.rc("queue-create \\QUEUES\\QUOTA" + std::to_string(i)), i < 5 ? 0u : 334u)
            << "queue " << i;
    EXPECT_EQ(other.rc("queue-create \\QUEUES\\QUOTA-OTHER"), 0u)
        << "another process is not held back";

    int process = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(process, os2wire::kRoleProcess));
    int thread = raw::connect(session.dir());
    ASSERT_TRUE(raw::hello(thread, os2wire::kRoleThread, 0, 1));
    auto reserve = [&](uint32_t count) {
        os2wire::WinRef ref{count, 0};
        std::vector<uint8_t> bytes(sizeof ref);
        std::memcpy(bytes.data(), &ref, sizeof ref);
        return raw::ask(thread, os2wire::kOpPointerReserve, 3, bytes).value[1];
    };
    EXPECT_EQ(reserve(256), 256u);
    EXPECT_EQ(reserve(256), 44u) << "what is left of 300";
    EXPECT_EQ(reserve(256), 0u);
    os2::icon::Image picture(8, 8);
    os2::icon::WriteForm form;
    form.image = picture;
    auto icon = os2::icon::writeOs2(std::vector<os2::icon::WriteForm>{form});
    ASSERT_TRUE(icon.ok());
    os2wire::PointerData d{};
    d.size = static_cast<uint32_t>(icon->size());
    std::vector<uint8_t> bytes(sizeof d + icon->size());
    std::memcpy(bytes.data(), &d, sizeof d);
    std::memcpy(bytes.data() + sizeof d, icon->data(), icon->size());
    EXPECT_EQ(raw::ask(thread, os2wire::kOpPointerFromData, 4, bytes).rc,
              0x00080000u | kHeapOutOfMemory);
    ::close(thread);
    ::close(process);
    expectServing();
}

// A window bigger than its process's surface memory allows is refused a presentation space's
// drawing with the error; its small windows still paint, and the screen still composes.
TEST_F(QuotaTest, SurfaceMemoryIsLimitedPerProcess) {
    PmProbe painter(session);
    ASSERT_TRUE(painter.ready());
    const std::string big = painter.ask("bigwindow 1200 1200");
    ASSERT_NE(big, "0");
    EXPECT_EQ(painter.ask("getps " + big), "0");
    EXPECT_EQ(number(painter.ask("lasterror")), kHeapOutOfMemory);
    const std::string small = painter.ask("bigwindow 200 200");
    EXPECT_EQ(painter.ask("getps " + small), "1");
    std::string png = session.dir() + "/screen.png";
    auto shot = session.control(os2wire::kOpCtlScreenshot, nlohmann::json{{"path", png}}.dump());
    ASSERT_TRUE(shot);
    EXPECT_TRUE(shot->value("ok", false)) << shot->dump();
    expectServing();
}
