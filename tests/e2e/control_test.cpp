// The control tool as a person types it: its refusals (bad arguments, verbs without a session,
// files that are not programs), `run`'s reports, and the orderly shutdown of a session.
#include "actions.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Wraps a string in single quotes, inside which the shell takes every character literally. A quote
// in the text closes the quoting, adds an escaped quote and opens it again, so it's becomes
// 'it'\''s'. An empty string becomes '' and so still counts as an argument.
std::string shellQuoted(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The exit code stays -1 until a command has run. The two output streams are kept apart so that a
// test can demand a message on one and silence on the other.
struct Outcome {
    int code = -1;
    std::string out, err;
};

// Runs os2ctl from `dir` with the session folder `session`, input from /dev/null.
Outcome os2ctl(const std::string &session, const std::vector<std::string> &args,
               const std::string &dir = "") {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array. Each
    // call captures into its own new folder, so no run reads another's output.
    char tmpl[] = "/tmp/os2ctl-out-XXXXXX";
    std::string capture = ::mkdtemp(tmpl);
    // The && keeps the tool from running in the wrong folder when cd fails; the failure then shows
    // as a non-zero code. --session stands before the verb, which is the first element of args.
    std::string command = (dir.empty() ? "" : "cd " + shellQuoted(dir) + " && ") +
                          shellQuoted(os2ctl::Session::hostBinDir() + "/os2ctl") + " --session " +
                          shellQuoted(session);
    for (const auto &a : args)
        command += " " + shellQuoted(a);
    // The redirections belong to the tool alone, not to the cd before it.
    command += " </dev/null >" + capture + "/out 2>" + capture + "/err";
    int status = std::system(command.c_str());
    Outcome o;
    // A signal is turned into a code the way shells do it, 128 plus its number, so a kill by
    // signal 9 gives 137 whether the shell or this line does the sum.
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A file that can't be opened reads as an empty string, not as an error.
    auto slurp = [](const std::string &path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    o.out = slurp(capture + "/out");
    o.err = slurp(capture + "/err");
    fs::remove_all(capture);
    return o;
}

// Owns a new folder under /tmp for the length of a scope. A failed ASSERT returns from the test
// body, and the destructor still removes the folder with all it holds.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/os2ctl-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code is needed because an exception leaving a destructor
        // would end the whole test program.
        fs::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Each row must fail with its own message and leave the disk as it was. The messages are fragments
// searched for in the error text, so the wording around them may change freely.
TEST(ControlRefusals, BadArgumentsAreRefusedAndMakeNoSessionFolder) {
    TempDir tmp;
    // The folder is only named here, never made, so if it exists after a call, the tool made it.
    std::string session = tmp.path() + "/never";
    struct Row {
        std::vector<std::string> args;
        const char *message;
    };
    const Row rows[] = {
        {{"start", "--drive", "D=/tmp"}, "bad drive mapping 'D=/tmp'"},
        {{"start", "--drive", "1:=/tmp"}, "'1' is not a drive letter"},
        {{"start", "--drive", "D:=relative/dir"}, "must be an absolute path"},
        {{"start", "--drive", "D:=/nonexistent/os2ctl"},
         "/nonexistent/os2ctl is not an existing directory"},
        {{"start", "--screen", "320x200"}, "screen size 320x200 is outside 640x480 ... 4096x4096"},
        {{"start", "--screen", "5000x768"}, "is outside"},
        {{"start", "--screen", "800x"}, "bad screen size '800x'"},
        {{"start", "--screen", "800x600x3"}, "bad screen size"},
        {{"screenshot", "shot.jpg"}, "the name must end in .png"},
        {{"key", "NoSuchKey"}, "unknown key 'NoSuchKey'"},
        {{"key", "F25"}, "unknown key"},
        {{"wait"}, "say what for"},
        {{"stop", "--timeout", "-1"}, "--timeout"},
        {{"run", "--env", "NOVALUE", "kprobe.exe"}, "bad environment 'NOVALUE'"},
        {{"drives"}, "no session at"},
        {{"drives", "add", "D:", "/tmp"}, "no session at"},
    };
    for (const Row &row : rows) {
        Outcome o = os2ctl(session, row.args);
        EXPECT_NE(o.code, 0) << row.args[0] << " " << row.message;
        EXPECT_NE(o.err.find(row.message), std::string::npos) << row.message << "\n" << o.err;
        // Checked after each command and not once at the end, so that the failure names the first
        // row that left a folder behind.
        EXPECT_FALSE(fs::exists(session)) << row.message;
    }
}

// Runs the verbs against a folder whose parents are missing too. The last check looks at the
// topmost missing parent, so even a partly made path is noticed.
TEST(ControlRefusals, EveryVerbWithoutASessionSaysSo) {
    TempDir tmp;
    std::string session = tmp.path() + "/some/missing/dir";
    const std::vector<std::vector<std::string>> verbs = {
        {"status"},
        {"ps"},
        {"holdings"},
        {"journal"},
        {"windows"},
        {"objects"},
        {"boxes"},
        {"dismiss"},
        {"describe", "1"},
        {"key", "f3"},
        {"move", "1", "2"},
        {"click", "1", "2"},
        {"drag", "1", "2", "3", "4"},
        {"wait", "--box", "x"},
        {"screenshot", "x.png"},
        {"run", e2e::guestExe("kprobe.exe")},
        {"stop"},
        {"stop", "--now"},
    };
    // The whole sentence is compared, path included, so the person is told which session was
    // looked for and how to start one.
    const std::string expected = "no session at " + session + "; start one with `os2ctl start`";
    for (const auto &verb : verbs) {
        Outcome o = os2ctl(session, verb);
        EXPECT_EQ(o.code, 1) << verb[0];
        EXPECT_NE(o.err.find(expected), std::string::npos) << verb[0] << ": " << o.err;
        EXPECT_EQ(o.out, "") << verb[0];
    }
    EXPECT_FALSE(fs::exists(tmp.path() + "/some")) << "a verb other than start made the folder";
}

// The help must work with no session at all. For the names, the "no session at" error serves as
// proof of acceptance: a name that is refused fails earlier with "unknown key", as the rows for
// NoSuchKey and F25 show.
TEST(ControlRefusals, KeyNamesTakeAnyCaseAndTheHelpListsThem) {
    Outcome help = os2ctl("/nonexistent", {"key", "--help"});
    EXPECT_EQ(help.code, 0);
    for (const char *name :
         {"F1..F24", "Enter", "Esc", "Space", "Tab", "Backspace", "PageUp", "PageDown", "Home",
          "End", "Left", "Up", "Right", "Down", "Insert", "Delete", "NumEnter"})
        EXPECT_NE(help.out.find(name), std::string::npos) << name;
    // A known name in any case gets as far as the session (none here), an unknown one does not.
    for (const char *name : {"ESC", "enter", "pageup", "f12", "x"})
        EXPECT_NE(os2ctl("/nonexistent", {"key", name}).err.find("no session at"),
                  std::string::npos)
            << name;
}

// Covers a start that succeeds and one that the server refuses. It uses no fixture, since the way
// of starting is itself under test, and so must stop its own session.
TEST(ControlStart, AnswersThroughAPipeAndSaysWhyTheServerRefused) {
    TempDir tmp;
    std::string tool = shellQuoted(os2ctl::Session::hostBinDir() + "/os2ctl");
    // Read through a pipe to its end: the session's server must not hold the reader's pipe.
    std::string session = tmp.path() + "/s";
    std::string out = tmp.path() + "/out";
    // cat ends only when every holder of the pipe's writing end has closed it. A server that
    // inherited the pipe would keep cat waiting until timeout ends it and returns 124. The escaped
    // dollar sign leaves $? to the inner shell; unescaped, the outer one would fill in its own
    // value before the tool had run.
    std::string command = "timeout 60 sh -c \"{ " + tool + " --session " + shellQuoted(session) +
                          " start --no-shell 2>&1; echo rc=\\$?; } | cat >" + shellQuoted(out) +
                          "\"";
    // A pipeline's status is that of its last command, here cat, so this shows only that the pipe
    // was closed. The exit code of start itself travels in the text as the rc= line.
    EXPECT_EQ(std::system(command.c_str()), 0) << "the pipe was held open";
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("is up"), std::string::npos) << text;
    EXPECT_NE(text.find("rc=0"), std::string::npos) << text;
    // Must come before the temporary folder goes, as the server would otherwise outlive its
    // session folder.
    os2ctl(session, {"stop", "--now"});
    // A folder too deep for the server's socket: the server's own reason comes back.
    std::string deep = tmp.path() + "/" + std::string(120, 'd');
    // A Unix socket address on Linux has room for 108 bytes of path, and the last folder name
    // alone has 120, so this fails however short the rest of the path is.
    Outcome refused = os2ctl(deep, {"start", "--no-shell"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("the server did not start: os2server: session path too long"),
              std::string::npos)
        << refused.err;
}

// The viewer must give up by itself with a reason, not open a window or hang. It is an optional
// part of the build, hence the skip.
TEST(ViewerRefusals, NoDisplayAndBadScalesAreToldAtOnce) {
    if (!fs::exists(os2ctl::Session::hostBinDir() + "/os2view"))
        GTEST_SKIP() << "os2view is not built";
    TempDir tmp;
    std::string viewer = shellQuoted(os2ctl::Session::hostBinDir() + "/os2view");
    struct Row {
        std::string command, message;
    };
    // The display variables are removed for the first row so that it gives the same result on a
    // desktop as on a machine without a screen.
    const Row rows[] = {
        {"env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER " + viewer +
             " --session /nonexistent",
         "os2view: no display (DISPLAY is not set)"},
        {viewer + " --scale 0", "--scale: Value 0 not in range"},
        {viewer + " --scale 100", "--scale: Value 100 not in range"},
    };
    for (const Row &row : rows) {
        std::string err = tmp.path() + "/err";
        int status =
            std::system(("timeout 30 " + row.command + " </dev/null >/dev/null 2>" + err).c_str());
        // 124 is what timeout returns when it had to end the command, so a viewer that kept
        // running for 30 seconds doesn't pass as one that refused.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 124)
            << row.command;
        std::ifstream in(err);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(text.find(row.message), std::string::npos) << row.command << "\n" << text;
    }
}

// A session started with `os2ctl start` in a private folder, stopped at once at the end.
class ControlSession : public ::testing::Test {
  protected:
    // The flag is set as soon as start returns 0, before the checks on its output. If one of those
    // fails, the test body is skipped but TearDown still runs, and it must know that there is a
    // session to stop.
    void SetUp() override {
        session_ = tmp_.path() + "/session";
        Outcome o = os2ctl(session_, startArgs());
        ASSERT_EQ(o.code, 0) << o.err;
        started_ = true;
        ASSERT_NE(o.out.find("C: " + session_ + "/drive_c   (the session's own)"),
                  std::string::npos)
            << o.out;
        // The line break belongs to the match: it pins Z: to the root itself, where "Z: /" alone
        // would also match a folder below it.
        ASSERT_NE(o.out.find("Z: /\n"), std::string::npos) << o.out;
        EXPECT_TRUE(fs::is_directory(session_ + "/drive_c"));
    }
    // A test that stops the session itself must clear the flag, or the session would be stopped a
    // second time here.
    void TearDown() override {
        if (started_)
            os2ctl(session_, {"stop", "--now"});
    }
    // Called from SetUp, when the object is complete, so a derived fixture's version takes effect;
    // from the base constructor it would not.
    virtual std::vector<std::string> startArgs() { return {"start", "--no-shell"}; }
    std::string session_;
    // Removed when the fixture is destroyed, which comes after TearDown, so the server is stopped
    // before its folder disappears.
    TempDir tmp_;
    bool started_ = false;
};

// Every refusal must come before anything is started: the tool prints nothing on its standard
// output, and the process list is still empty at the end.
TEST_F(ControlSession, RunRefusesWhatIsNotAProgram) {
    std::string text = tmp_.path() + "/notes.txt";
    std::ofstream(text) << "just some words\n";
    std::string linux32 = tmp_.path() + "/linux32";
    std::string source = tmp_.path() + "/linux32.c";
    std::ofstream(source) << "int main(void) { return 0; }\n";
    // Many machines lack the 32-bit libraries. The build then fails quietly and the row that needs
    // this program is left out, while the others still run.
    bool have32 =
        std::system(("gcc -m32 -o " + linux32 + " " + source + " 2>/dev/null").c_str()) == 0;
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<Row> rows = {
        {{"run", tmp_.path() + "/MISSING.EXE"}, "MISSING.EXE not found"},
        {{"run", "missing.exe"}, "missing.exe not found (" + tmp_.path() + "/missing.exe)"},
        {{"run", tmp_.path()}, "is not an OS/2 program: a directory"},
        {{"run", text}, "is not an OS/2 program: a text file"},
        {{"run", "/bin/true"}, "is not an OS/2 program: a 64-bit Linux program"},
        {{"run", e2e::guestExe("libos2.so")}, "is not an OS/2 program: a library"},
        {{"run", e2e::guestExe("TESTMOD.dll")}, "is not an OS/2 program: a library"},
        {{"run", "Q:\\APPS\\X.EXE"}, "drive Q: is not mapped"},
        {{"run", e2e::guestExe("kprobe.exe"), "--cwd", tmp_.path() + "/nowhere"},
         "is not an existing directory"},
        {{"run", e2e::guestExe("kprobe.exe"), "--cwd", "Q:\\"}, "drive Q: is not mapped"},
    };
    if (have32)
        rows.push_back({{"run", linux32}, "not linked with the guest runtime"});
    for (const Row &row : rows) {
        // The tool runs from the temporary folder, which is why the row for missing.exe expects
        // the name completed with that folder.
        Outcome o = os2ctl(session_, row.args, tmp_.path());
        EXPECT_NE(o.code, 0) << row.message;
        EXPECT_NE(o.err.find(row.message), std::string::npos) << row.message << "\n" << o.err;
        EXPECT_EQ(o.out, "") << row.message << ": nothing was started";
    }
    auto ps = os2ctl(session_, {"ps"});
    EXPECT_EQ(json::parse(ps.out).size(), 0u) << ps.out;
}

// Follows the drive map through listing, adding and removing, then checks its effect on run and
// the saved settings.
TEST_F(ControlSession, DrivesAreListedAddedAndRemovedAndRunNeedsOne) {
    Outcome list = os2ctl(session_, {"drives"});
    EXPECT_EQ(list.code, 0);
    EXPECT_NE(list.out.find("Z: /"), std::string::npos) << list.out;
    // A small letter without a colon is accepted and comes back as D:, the same form that is later
    // used as the key in the settings.
    Outcome add = os2ctl(session_, {"drives", "add", "d", tmp_.path()});
    EXPECT_EQ(add.code, 0) << add.err;
    EXPECT_NE(add.out.find("D: " + tmp_.path()), std::string::npos) << add.out;
    for (const auto &bad :
         std::vector<std::vector<std::string>>{{"drives", "add", "DD:", "/tmp"},
                                               {"drives", "add", "E:", "tmp"},
                                               {"drives", "add", "E:", "/nonexistent/os2ctl"},
                                               {"drives", "remove", "Y:"}}) {
        Outcome o = os2ctl(session_, bad);
        EXPECT_NE(o.code, 0) << bad[2];
        EXPECT_FALSE(o.err.empty()) << bad[2];
    }
    // Without Z: a folder outside every drive is no working directory.
    ASSERT_EQ(os2ctl(session_, {"drives", "remove", "Z:"}).code, 0);
    // With Z: gone, the drives left are C: and D:, both inside the temporary folder, so no letter
    // leads to /usr, where the tool is run.
    Outcome outside = os2ctl(session_, {"run", e2e::guestExe("kprobe.exe")}, "/usr");
    EXPECT_NE(outside.code, 0);
    EXPECT_NE(outside.err.find("is not reachable through a drive letter"), std::string::npos)
        << outside.err;
    ASSERT_EQ(os2ctl(session_, {"drives", "add", "Z:", "/"}).code, 0);
    // The file is read directly, not through the tool, to show that the changes were written to
    // disk while the session is still up.
    std::ifstream in(session_ + "/settings.json");
    json settings = json::parse(in);
    EXPECT_EQ(settings["drives"]["D:"], tmp_.path());
    EXPECT_EQ(settings["drives"]["Z:"], "/");
}

// Checks how run finds the program, and how its exit reaches the caller: as the tool's own exit
// code with --wait, and as a sentence on standard error.
TEST_F(ControlSession, RunTakesPathsFromTheCallerAndReportsTheExit) {
    std::string bin = e2e::guestExe("");
    // A relative program path is the caller's, whatever --cwd says; an OS/2 path goes through the
    // drive map, in any case.
    Outcome relative = os2ctl(session_, {"run", "kprobe.exe", "--cwd", tmp_.path(), "--wait"}, bin);
    EXPECT_EQ(relative.code, 0) << relative.err;
    EXPECT_NE(relative.err.find("kprobe.exe (pid "), std::string::npos) << relative.err;
    EXPECT_NE(relative.err.find(") ended with exit code 0"), std::string::npos) << relative.err;
    // canonical resolves links and dots first, so the path holds under Z:, which maps the root. A
    // folder /a/b gives Z:\a\b\KPROBE.EXE, whose capitals differ on purpose from the file's
    // kprobe.exe.
    std::string guest = "Z:" + fs::canonical(bin).string() + "/KPROBE.EXE";
    std::replace(guest.begin(), guest.end(), '/', '\\');
    Outcome os2path = os2ctl(session_, {"run", guest, "--cwd", "Z:\\TMP", "--wait"}, "/");
    EXPECT_EQ(os2path.code, 0) << os2path.err;

    // Its output comes through as it is written, and its end is told in words.
    os2ctl::Session host(session_);
    // Started through the session object rather than the helper above, which returns only after
    // the tool has ended. Here the test must talk to the program while it runs.
    auto tool = host.run(os2ctl::Session::hostBinDir() + "/os2ctl",
                         {"--session", session_, "run", e2e::guestExe("kprobe.exe"), "--wait"});
    ASSERT_TRUE(tool);
    ASSERT_TRUE(tool->writeLine("pid"));
    auto answer = tool->readLine(20s);
    ASSERT_TRUE(answer) << "nothing came through while the program ran";
    // The answer is a word followed by the pid. The size check guards the index used for the kill.
    auto w = e2e::words(*answer);
    ASSERT_EQ(w.size(), 2u) << *answer;
    ::kill(std::stoi(w[1]), SIGKILL);
    // SIGKILL can't be caught, so the program has no say in its end; the tool must learn of the
    // signal and pass it on as 128 + 9 = 137.
    EXPECT_EQ(tool->wait(30s), 128 + SIGKILL);
    EXPECT_NE(tool->standardError().find("was ended by signal 9 (Killed)"), std::string::npos)
        << tool->standardError();

    auto exits = host.run(os2ctl::Session::hostBinDir() + "/os2ctl",
                          {"--session", session_, "run", e2e::guestExe("kprobe.exe"), "--wait"});
    ASSERT_TRUE(exits && exits->writeLine("exit 3"));
    EXPECT_EQ(exits->wait(30s), 3);
    EXPECT_NE(exits->standardError().find("ended with exit code 3"), std::string::npos);

    // Started on its own, a program's pid is printed once it runs.
    Outcome detached = os2ctl(session_, {"run", e2e::guestExe("kprobe.exe")});
    EXPECT_EQ(detached.code, 0) << detached.err;
    // atoi gives 0 for empty or non-numeric text, so this fails unless the output begins with a
    // real pid.
    EXPECT_GT(std::atoi(detached.out.c_str()), 0) << detached.out;
}

// Shows that stop asks first and forces only after the timeout, here one second, and that a forced
// end still counts as a successful stop.
TEST_F(ControlSession, AProgramThatIgnoresQuitIsNamedAndStopped) {
    os2ctl::Session host(session_);
    e2e::PmProbe stubborn(host);
    ASSERT_TRUE(stubborn.ready());
    ASSERT_EQ(stubborn.ask("ignorequit"), "1");
    Outcome stop = os2ctl(session_, {"stop", "--timeout", "1"});
    // Only a failed stop leaves TearDown something to do.
    started_ = stop.code != 0;
    EXPECT_EQ(stop.code, 0) << stop.err;
    std::string name = "pmprobe.exe (pid " + std::to_string(stubborn.program().pid()) + ")";
    EXPECT_NE(stop.err.find(name + " did not end; it was stopped"), std::string::npos) << stop.err;
    // The line was written before the probe was killed and is read afterwards. It proves that the
    // request arrived and was ignored, not that the probe was killed unasked.
    EXPECT_EQ(stubborn.read(), "quit ignored") << "the probe never saw WM_QUIT";
    EXPECT_EQ(stubborn.program().wait(30s), 128 + SIGKILL);
    std::vector<std::string> order;
    for (const auto &e : host.journal()) {
        std::string kind = e.value("kind", "");
        bool step = kind == "quit_posted" || kind == "process_stopped" || kind == "process_ended";
        // Steps count only for the probe's pid, so other processes in the session can't disturb
        // the order. The server's own end is taken whatever pid it carries.
        if ((step && e.value("pid", 0) == stubborn.program().pid()) || kind == "server_stopped")
            order.push_back(kind);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"quit_posted", "process_stopped", "process_ended",
                                               "server_stopped"}));
    EXPECT_FALSE(host.running());
}

// Leaves out --no-shell, so the session has a running shell, which the agent's object needs.
class ControlShellSession : public ControlSession {
  protected:
    std::vector<std::string> startArgs() override { return {"start"}; }
};

// Stops a session in full use and checks three things: nobody was forced, the agent's object is
// gone from the saved state, and the processes ended in the right order.
TEST_F(ControlShellSession, StopEndsVaskelorAsItsOwnShutdownDoes) {
    if (!fs::exists(e2e::guestExe("Vaskelor.exe")) || !fs::exists(e2e::guestExe("Orvintal.dll")))
        GTEST_SKIP() << "Vaskelor or Orvintal is not built";
    std::string icons = tmp_.path() + "/icons";
    fs::create_directories(icons);
    std::string sun = fs::path(OS2_GUEST_BIN_DIR).parent_path().string() + "/demo/icons/SUN.ICO";
    if (!fs::exists(sun))
        GTEST_SKIP() << "the demo's icons are not built";
    fs::copy_file(sun, icons + "/SUN.ICO");
    os2ctl::Session host(session_);
    os2ctl::RunOptions in;
    in.cwd = icons;
    auto program = host.run(e2e::guestExe("Vaskelor.exe"), {}, in);
    ASSERT_TRUE(program);
    // The program must be fully up before the stop: its window there and settled, the
    // communication window idle and the agent's object listed. A stop during the start would test
    // a different case.
    auto frame = os2ctl::waitWindow(host, "PM/WPS Drag/Drop Sample", 30s);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(os2ctl::waitSettled(host, (*frame)["hwnd"].get<uint32_t>(), 30s));
    ASSERT_TRUE(os2ctl::waitClassIdle(host, "CommWindow"));
    auto objects = host.shellObjects();
    ASSERT_TRUE(objects);
    ASSERT_NE(objects->dump().find("<OrvintalObject>"), std::string::npos);

    Outcome stop = os2ctl(session_, {"stop"});
    started_ = stop.code != 0;
    EXPECT_EQ(stop.code, 0) << stop.err;
    // Programs that had to be stopped are named on standard error, as the test with the stubborn
    // probe shows, so an empty text means that each one left by itself.
    EXPECT_EQ(stop.err, "") << "nothing had to be forced";
    EXPECT_EQ(program->wait(30s), 0) << program->standardError();

    std::ifstream in2(session_ + "/drive_c/OS2/state.json");
    std::stringstream state;
    state << in2.rdbuf();
    // Without this check a missing or empty file would pass the next one, since nothing can be
    // found in it.
    EXPECT_FALSE(state.str().empty());
    EXPECT_EQ(state.str().find("<OrvintalObject>"), std::string::npos) << state.str();
    // The order: the program told and gone, then the shell, then the server; no box on the way.
    int vaskelor = program->pid(), shell = 0;
    std::vector<std::string> order;
    for (const auto &e : host.journal()) {
        std::string kind = e.value("kind", "");
        if (kind == "msgbox_shown")
            ADD_FAILURE() << "a box: " << e.dump();
        // The shell's pid isn't known beforehand. It is taken from a quit request sent to a
        // process other than Vaskelor, and this must happen before the label is made below, so
        // that the request itself is already marked as the shell's.
        if (kind == "quit_posted" && e.value("pid", 0) != vaskelor)
            shell = e.value("pid", 0);
        if (kind == "quit_posted" || kind == "process_ended" || kind == "process_stopped" ||
            kind == "server_stopped") {
            int pid = e.value("pid", 0);
            order.push_back(kind + (pid == vaskelor ? " vaskelor" : pid == shell ? " shell" : ""));
        }
    }
    std::vector<std::string> expected = {"quit_posted vaskelor", "process_ended vaskelor",
                                         "quit_posted shell", "process_ended shell",
                                         "server_stopped"};
    ASSERT_GE(order.size(), expected.size());
    // Only the last five entries are compared, because other processes may have ended earlier in
    // the session. The size check above keeps end() - 5 inside the vector.
    EXPECT_EQ(std::vector<std::string>(order.end() - 5, order.end()), expected);
}

} // namespace
