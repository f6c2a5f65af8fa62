// os2ctl: start and stop sessions, run guest programs in them, and look inside.
#include "actions.h"
#include "guestprogram.h"
#include "session.h"
#include "session_path.h"
#include "wire.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

os2ctl::Settings loadSettings(const std::string &dir) {
    std::ifstream in(dir + "/settings.json");
    if (!in)
        return {};
    auto j = nlohmann::json::parse(in, nullptr, false);
    return j.is_discarded() ? os2ctl::Settings{} : os2ctl::Settings::fromJson(j);
}

int refuse(const std::string &why, int code = 2) {
    std::fprintf(stderr, "os2ctl: %s\n", why.c_str());
    return code;
}

int noSession(const std::string &dir) {
    return refuse("no session at " + dir + "; start one with `os2ctl start`", 1);
}

int printControl(os2ctl::Session &s, uint16_t op) {
    auto answer = s.control(op);
    if (!answer)
        return refuse("no server answers for session " + s.dir(), 1);
    std::cout << answer->dump(2) << "\n";
    return 0;
}

void printDrives(os2ctl::Session &s) {
    std::string privateDrive = os2wire::privateDriveDir(s.dir());
    for (const auto &[letter, root] : s.settings().drives)
        std::printf("  %c: %s%s\n", letter, root.c_str(),
                    root == privateDrive ? "   (the session's own)" : "");
}

bool isGuestPath(const std::string &path) {
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
           path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

// A program or directory named by the user: an OS/2 path through the drive map, or a host path
// taken relative to the caller's directory (before any change to --cwd).
std::string hostPathOf(const os2ctl::Session &s, const std::string &path, std::string *error) {
    if (isGuestPath(path)) {
        std::string host = s.hostPath(path);
        if (host.empty())
            *error = std::string("drive ") + static_cast<char>(std::toupper(path[0])) +
                     ": is not mapped (see `os2ctl drives`)";
        return host;
    }
    return fs::absolute(path).lexically_normal().string();
}

std::string describeExit(int status) {
    if (WIFEXITED(status))
        return "ended with exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        return "was ended by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
    return "ended";
}

std::string driveArgument(const std::string &text, char *letter) {
    if ((text.size() == 2 && text[1] == ':') || text.size() == 1) {
        if (std::isalpha(static_cast<unsigned char>(text[0]))) {
            *letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
            return "";
        }
    }
    return "'" + text + "' is not a drive letter (want A: to Z:)";
}

// A program started in a directory whose OS/2 path is longer than CCHMAXPATH (260 with its NUL)
// could neither name nor search its start directory: refused before anything starts.
bool startDirectoryFits(const std::string &dir, const std::string &guest) {
    constexpr size_t kMaxPath = 260;
    if (guest.size() < kMaxPath)
        return true;
    std::fprintf(stderr,
                 "os2ctl: the start directory %s is %zu characters long as an OS/2 path (%.*s...); "
                 "OS/2 programs take paths of at most %zu\n",
                 dir.c_str(), guest.size(), 40, guest.c_str(), kMaxPath - 1);
    return false;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"Control an OS/2 session: start it, run programs in it, look inside it"};
    app.require_subcommand(1);
    std::string session = os2wire::sessionDir();
    app.add_option("--session", session, "Session directory (default: $OS2_SESSION or per user)");

    auto *start = app.add_subcommand("start", "Start the session's system server (and shell)");
    std::vector<std::string> drives;
    std::string screen;
    start->add_option("--drive", drives,
                      "Map a drive to an existing absolute directory, e.g. D:=/home/me/icons "
                      "(repeatable; default map: C: the session's own folder, Z: the host's root)");
    start->add_option("--screen", screen,
                      "Screen size WIDTHxHEIGHT, 640x480 to 4096x4096 (default 1024x768)");
    // The Workplace Shell starts with the session unless asked not to.
    bool withShell = true;
    std::string desktopDir;
    start->add_flag("--shell,!--no-shell", withShell, "Start the Workplace Shell too (default)");
    start->add_option(
        "--desktop", desktopDir,
        "The shell's desktop folder (default C:\\Desktop, in the session's own drive)");

    auto *stop = app.add_subcommand(
        "stop", "Shut the session down as OS/2 does: programs get WM_QUIT, then the shell, then "
                "the server");
    bool now = false;
    double stopPatience = 10;
    stop->add_flag("--now", now, "Stop at once: kill every program and the server");
    stop->add_option("--timeout", stopPatience,
                     "Seconds each step waits for programs to end before killing them (default 10)")
        ->check(CLI::NonNegativeNumber);

    auto *run = app.add_subcommand("run", "Run a guest program in the session");
    std::string exe, cwd;
    std::vector<std::string> args, envs;
    bool wait = false;
    run->add_option("program", exe,
                    "The program: a host path (relative to here) or an OS/2 path such as "
                    "D:\\APPS\\X.EXE")
        ->required();
    run->add_option("args", args, "Its arguments");
    run->add_option("--cwd", cwd,
                    "Its working directory (host or OS/2 path, reachable through a drive letter)");
    run->add_option("--env", envs, "Extra environment, NAME=VALUE (repeatable)");
    run->add_flag("--wait", wait,
                  "Wait for the program, pass its output through as it comes, and return its exit "
                  "code");

    auto *drivesCmd = app.add_subcommand(
        "drives", "List, add or remove drive letters (for programs started afterwards)");
    auto *drivesAdd = drivesCmd->add_subcommand("add", "Map a letter to an existing directory");
    auto *drivesRemove = drivesCmd->add_subcommand("remove", "Remove a letter's mapping");
    std::string driveLetter, driveDir;
    drivesAdd->add_option("letter", driveLetter, "The drive letter, e.g. D:")->required();
    drivesAdd->add_option("directory", driveDir, "An existing absolute directory")->required();
    drivesRemove->add_option("letter", driveLetter, "The drive letter, e.g. D:")->required();

    auto *status = app.add_subcommand("status", "Show whether the session's server runs");
    auto *ps = app.add_subcommand("ps", "List the session's guest processes (JSON)");
    auto *holdings =
        app.add_subcommand("holdings", "List shared objects and who holds them (JSON)");
    auto *journal = app.add_subcommand("journal", "Print the journal as JSON lines");
    auto *windows = app.add_subcommand("windows", "List every window (JSON)");
    auto *shot = app.add_subcommand("screenshot", "Write the screen (or one window) to a PNG file");
    std::string shotPath;
    unsigned shotHwnd = 0;
    shot->add_option("file", shotPath, "The file to write; its name must end in .png")->required();
    shot->add_option("--window", shotHwnd, "Only this window (its screen rectangle)");
    auto *describe = app.add_subcommand(
        "describe", "Ask a window to describe its content, e.g. a container's records (JSON)");
    unsigned describeHwnd = 0;
    describe->add_option("hwnd", describeHwnd, "The window handle")->required();
    auto *objects = app.add_subcommand("objects", "List the Workplace Shell's objects (JSON)");
    auto *boxes = app.add_subcommand("boxes", "List the message boxes that are up (JSON)");
    auto *dismiss = app.add_subcommand("dismiss", "Close the newest message box (or one by text)");
    std::string boxText;
    dismiss->add_option("--text", boxText, "Close the box whose text contains this");
    auto *keyCmd = app.add_subcommand("key", "Press and release a key in the focus window");
    std::string keyName;
    bool alt = false, ctrl = false, shift = false;
    keyCmd->add_option("key", keyName, "The key: " + os2ctl::keyNames())->required();
    keyCmd->add_flag("--alt", alt, "Hold Alt down with it");
    keyCmd->add_flag("--ctrl", ctrl, "Hold Ctrl down with it");
    keyCmd->add_flag("--shift", shift, "Hold Shift down with it");
    auto *moveCmd = app.add_subcommand("move", "Move the pointer to X Y (screen, y up)");
    int px = 0, py = 0;
    moveCmd->add_option("x", px, "Screen x, from the left")->required();
    moveCmd->add_option("y", py, "Screen y, from the bottom")->required();
    auto *clickCmd = app.add_subcommand("click", "Click a mouse button at X Y");
    int button = 1;
    clickCmd->add_option("x", px, "Screen x, from the left")->required();
    clickCmd->add_option("y", py, "Screen y, from the bottom")->required();
    clickCmd->add_option("--button", button, "1, 2 or 3 (default 1)")->check(CLI::Range(1, 3));
    auto *wheelCmd = app.add_subcommand("wheel", "Turn the mouse wheel at X Y (NOTCHES > 0: up)");
    int notches = 1;
    wheelCmd->add_option("x", px, "Screen x, from the left")->required();
    wheelCmd->add_option("y", py, "Screen y, from the bottom")->required();
    wheelCmd->add_option("notches", notches, "notches, negative to scroll down");
    auto *dragCmd = app.add_subcommand("drag", "Drag with mouse button 2 from X1 Y1 to X2 Y2");
    int qx = 0, qy = 0;
    int dragButton = 2; // not click's default of 1
    dragCmd->add_option("x1", px, "Where the drag starts: x")->required();
    dragCmd->add_option("y1", py, "Where the drag starts: y")->required();
    dragCmd->add_option("x2", qx, "Where it ends: x")->required();
    dragCmd->add_option("y2", qy, "Where it ends: y")->required();
    dragCmd->add_option("--button", dragButton, "The drag button (default 2, as in OS/2)")
        ->check(CLI::Range(1, 3));
    bool unpaced = false;
    dragCmd->add_flag("--unpaced", unpaced, "Send the events without a pause between them");
    auto *waitCmd =
        app.add_subcommand("wait", "Wait for a message box, a window or a process exit");
    std::string waitBox, waitTitle;
    int waitPid = 0;
    double timeout = 10;
    waitCmd->add_option("--box", waitBox, "A message box whose text contains this");
    waitCmd->add_option("--window", waitTitle, "A window whose text contains this");
    waitCmd->add_option("--exit", waitPid, "The end of this guest process");
    waitCmd->add_option("--timeout", timeout, "Seconds (default 10)")
        ->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);

    session = fs::absolute(session).lexically_normal().string();
    if (session.size() > 1 && session.back() == '/')
        session.pop_back();
    os2ctl::Settings settings = loadSettings(session);
    os2ctl::Session s(session, settings);

    if (*start) {
        for (const std::string &d : drives) {
            char letter = 0;
            std::string dir;
            if (std::string why = os2ctl::Settings::parseDrive(d, &letter, &dir); !why.empty())
                return refuse(why);
            s.settings().drives[letter] = fs::path(dir).lexically_normal().string();
        }
        if (!screen.empty()) {
            int w = 0, h = 0;
            if (std::string why = os2ctl::Settings::parseScreen(screen, &w, &h); !why.empty())
                return refuse(why);
            s.settings().screenWidth = w;
            s.settings().screenHeight = h;
        }
        if (!desktopDir.empty())
            s.settings().desktop = fs::absolute(desktopDir).string();
        if (s.running())
            return refuse("the session at " + session + " runs already", 1);
        std::string error;
        if (!s.prepare(&error))
            return refuse(error, 1);
        s.saveSettings();
        std::string server = os2ctl::Session::hostBinDir() + "/os2server";
        // The server's complaints come back through a pipe, read once it has answered: the
        // daemon would otherwise hold our standard error, and a caller reading it would wait for
        // the session's end.
        int errors[2];
        if (::pipe2(errors, O_CLOEXEC) != 0)
            return refuse(std::string("no pipe: ") + std::strerror(errno), 1);
        pid_t pid = fork();
        if (pid == 0) {
            ::dup2(errors[1], 2);
            execl(server.c_str(), "os2server", "--session", session.c_str(), "--daemon", nullptr);
            std::fprintf(stderr, "cannot start %s: %s", server.c_str(), std::strerror(errno));
            _exit(127);
        }
        ::close(errors[1]);
        int st = 0;
        waitpid(pid, &st, 0);
        ::fcntl(errors[0], F_SETFL, O_NONBLOCK);
        std::string complaint;
        char chunk[512];
        for (ssize_t n; (n = ::read(errors[0], chunk, sizeof chunk)) > 0;)
            complaint.append(chunk, static_cast<size_t>(n));
        ::close(errors[0]);
        while (!complaint.empty() && complaint.back() == '\n')
            complaint.pop_back();
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            return refuse("the server did not start: " +
                              (complaint.empty() ? describeExit(st) : complaint),
                          1);
        if (withShell) { // the Workplace Shell, running on its own
            os2ctl::RunOptions options;
            options.ownedByTest = false;
            options.detached = true;
            auto shell = s.startShell(options, &error);
            if (!shell)
                return refuse("the shell did not start: " + error, 1);
            shell.release();
        }
        std::printf("session %s is up, screen %dx%d, drives:\n", session.c_str(),
                    s.settings().screenWidth, s.settings().screenHeight);
        printDrives(s);
        return 0;
    }

    if (*drivesCmd) {
        std::error_code ec;
        if (!fs::is_directory(session, ec))
            return noSession(session);
        if (*drivesAdd || *drivesRemove) {
            char letter = 0;
            if (std::string why = driveArgument(driveLetter, &letter); !why.empty())
                return refuse(why);
            if (*drivesAdd) {
                if (std::string why = os2ctl::Settings::checkDrive(letter, driveDir); !why.empty())
                    return refuse(why);
                s.settings().drives[letter] = fs::path(driveDir).lexically_normal().string();
            } else if (s.settings().drives.erase(letter) == 0) {
                return refuse(std::string("drive ") + letter + ": is not mapped", 1);
            }
            s.saveSettings();
            if (s.running())
                std::printf("(programs started from now on see this map; those running keep "
                            "theirs)\n");
        }
        printDrives(s);
        return 0;
    }

    // Arguments are checked before the session is asked for, so a mistake is named as such.
    if (*shot) {
        std::string ext = fs::path(shotPath).extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (ext != ".png")
            return refuse("cannot write " + shotPath +
                          ": screenshots are PNG files, so the name must end in .png");
    }
    if (*keyCmd && !os2ctl::isKeyName(keyName))
        return refuse("unknown key '" + keyName + "' (keys: " + os2ctl::keyNames() + ")");
    std::map<std::string, std::string> runEnv;
    for (const std::string &e : envs) {
        auto eq = e.find('=');
        if (eq == std::string::npos || eq == 0)
            return refuse("bad environment '" + e + "' (want NAME=VALUE)");
        runEnv[e.substr(0, eq)] = e.substr(eq + 1);
    }
    if (*waitCmd && waitBox.empty() && waitTitle.empty() && waitPid <= 0)
        return refuse("wait: say what for: --box TEXT, --window TEXT or --exit PID");

    if (!s.running())
        return noSession(session);

    if (*stop) {
        if (now) {
            s.stop();
            if (!s.control(os2wire::kOpCtlShutdown) && s.running())
                return refuse("the server of " + session + " does not stop", 1);
            std::printf("session %s stopped\n", session.c_str());
            return 0;
        }
        auto report =
            s.shutdown(std::chrono::milliseconds(static_cast<long long>(stopPatience * 1000)));
        for (const std::string &name : report.forced)
            std::fprintf(stderr, "os2ctl: %s did not end; it was stopped\n", name.c_str());
        if (!report.serverStopped)
            return refuse("the server of " + session + " does not stop", 1);
        std::printf("session %s shut down\n", session.c_str());
        return 0;
    }
    if (*run) {
        std::string error;
        std::string program = hostPathOf(s, exe, &error);
        if (program.empty())
            return refuse(exe + ": " + error);
        if (auto why = os2ctl::whyNotGuestProgram(program)) {
            if (*why == "not found")
                return refuse(exe + " not found" + (program != exe ? " (" + program + ")" : ""));
            return refuse(exe + " is not an OS/2 program: " + *why);
        }
        os2ctl::RunOptions options;
        std::string dir = cwd.empty() ? fs::current_path().string() : hostPathOf(s, cwd, &error);
        std::error_code ec;
        if (dir.empty())
            return refuse("--cwd " + cwd + ": " + error);
        if (!fs::is_directory(dir, ec))
            return refuse("--cwd " + cwd + " is not an existing directory");
        if (s.guestPath(fs::canonical(dir, ec).string()).empty())
            return refuse("the working directory " + dir +
                          " is not reachable through a drive letter (see `os2ctl drives`)");
        if (!startDirectoryFits(dir, s.guestPath(fs::canonical(dir, ec).string())))
            return 1;
        options.cwd = dir;
        options.env = runEnv;
        options.ownedByTest = false;
        options.detached = !wait;
        options.inheritStreams = wait;
        auto started = s.run(program, args, options, &error);
        if (!started)
            return refuse(error, 1);
        std::string name = fs::path(program).filename().string();
        if (!wait) {
            std::printf("%d\n", started->pid());
            started.release(); // keeps running on its own
            return 0;
        }
        int st = 0;
        while (::waitpid(started->pid(), &st, 0) < 0 && errno == EINTR) {
        }
        std::fprintf(stderr, "os2ctl: %s (pid %d) %s\n", name.c_str(), started->pid(),
                     describeExit(st).c_str());
        started.release(); // already collected
        if (WIFSIGNALED(st))
            return 128 + WTERMSIG(st);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
    }
    if (*status)
        return printControl(s, os2wire::kOpCtlStatus);
    if (*ps)
        return printControl(s, os2wire::kOpCtlProcesses);
    if (*holdings)
        return printControl(s, os2wire::kOpCtlHoldings);
    if (*windows)
        return printControl(s, os2wire::kOpCtlWindows);
    if (*shot) {
        nlohmann::json req = {{"path", fs::absolute(shotPath).string()}};
        if (shotHwnd)
            req["hwnd"] = shotHwnd;
        auto answer = s.control(os2wire::kOpCtlScreenshot, req.dump());
        if (!answer || !answer->value("ok", false))
            return refuse(answer ? answer->value("error", "no screenshot") : "no server", 1);
        return 0;
    }
    if (*describe) {
        auto answer =
            s.control(os2wire::kOpCtlDescribe, nlohmann::json{{"hwnd", describeHwnd}}.dump());
        if (!answer || answer->contains("error"))
            return refuse("window " + std::to_string(describeHwnd) + " does not describe itself",
                          1);
        std::cout << answer->dump(2) << "\n";
        return 0;
    }
    if (*objects) { // the Workplace Shell's listing
        auto answer = s.shellObjects();
        if (!answer)
            return refuse("no Workplace Shell serves session " + session, 1);
        std::cout << answer->dump(2) << "\n";
        return 0;
    }
    if (*boxes) {
        std::cout << os2ctl::openBoxes(s).dump(2) << "\n";
        return 0;
    }
    if (*dismiss) {
        if (!os2ctl::dismissBox(s, boxText))
            return refuse("no such message box is up", 1);
        return 0;
    }
    if (*keyCmd) {
        return os2ctl::pressKey(s, keyName, alt, ctrl, shift) ? 0
                                                              : refuse("the key did not go in", 1);
    }
    if (*moveCmd)
        return os2ctl::movePointer(s, px, py) ? 0 : 1;
    if (*clickCmd)
        return os2ctl::click(s, px, py, button) ? 0 : 1;
    if (*wheelCmd)
        return os2ctl::wheel(s, px, py, notches) ? 0 : 1;
    if (*dragCmd)
        return os2ctl::drag(s, px, py, qx, qy, dragButton, !unpaced) ? 0 : 1;
    if (*waitCmd) {
        auto ms = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
        bool ok = false;
        if (!waitBox.empty())
            ok = os2ctl::waitBox(s, waitBox, ms).has_value();
        else if (!waitTitle.empty())
            ok = os2ctl::waitWindow(s, waitTitle, ms).has_value();
        else
            ok = s.waitJournal(
                      [&](const nlohmann::json &e) {
                          return e.value("kind", "") == "process_ended" &&
                                 e.value("pid", 0) == waitPid;
                      },
                      ms)
                     .has_value();
        return ok ? 0 : refuse("timed out", 1);
    }
    if (*journal) {
        for (const auto &e : s.journal())
            std::cout << e.dump() << "\n";
        return 0;
    }
    return 0;
}
