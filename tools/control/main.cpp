// os2ctl: start and stop sessions, run guest programs in them, and look inside.
#include "actions.h"
#include "session.h"
#include "session_path.h"
#include "wire.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

os2ctl::Settings loadSettings(const std::string &dir) {
    std::ifstream in(dir + "/settings.json");
    if (!in)
        return {};
    auto j = nlohmann::json::parse(in, nullptr, false);
    return j.is_discarded() ? os2ctl::Settings{} : os2ctl::Settings::fromJson(j);
}

int printControl(os2ctl::Session &s, uint16_t op) {
    auto answer = s.control(op);
    if (!answer) {
        std::fprintf(stderr, "os2ctl: no server answers for session %s\n", s.dir().c_str());
        return 1;
    }
    std::cout << answer->dump(2) << "\n";
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"Control an OS/2 session: start it, run programs in it, look inside it"};
    app.require_subcommand(1);
    std::string session = os2wire::sessionDir();
    app.add_option("--session", session, "Session directory (default: $OS2_SESSION or per user)");

    auto *start = app.add_subcommand("start", "Start the session's system server");
    std::vector<std::string> drives;
    std::string screen;
    start->add_option("--drive", drives, "Map a drive, e.g. D:=/home/me/icons (repeatable)");
    start->add_option("--screen", screen, "Screen size, e.g. 800x600 (default 1024x768)");
    // The Workplace Shell starts with the session unless asked not to.
    bool withShell = true;
    std::string desktopDir;
    start->add_flag("--shell,!--no-shell", withShell, "Start the Workplace Shell too (default)");
    start->add_option("--desktop", desktopDir, "The shell's desktop folder (<session>/Desktop)");

    auto *stop = app.add_subcommand("stop", "Stop the session: its server and every guest program");

    auto *run = app.add_subcommand("run", "Run a guest program in the session");
    std::string exe, cwd;
    std::vector<std::string> args, envs;
    bool wait = false;
    run->add_option("program", exe, "The program (host path of a guest .exe)")->required();
    run->add_option("args", args, "Its arguments");
    run->add_option("--cwd", cwd, "Host working directory");
    run->add_option("--env", envs, "Extra environment, NAME=VALUE (repeatable)");
    run->add_flag("--wait", wait, "Wait for the program and return its exit code");

    auto *status = app.add_subcommand("status", "Show whether the session's server runs");
    auto *ps = app.add_subcommand("ps", "List the session's guest processes (JSON)");
    auto *holdings = app.add_subcommand("holdings", "List shared objects and who holds them (JSON)");
    auto *journal = app.add_subcommand("journal", "Print the journal as JSON lines");
    auto *windows = app.add_subcommand("windows", "List every window (JSON)");
    auto *shot = app.add_subcommand("screenshot", "Write the screen (or one window) to a PNG file");
    std::string shotPath;
    unsigned shotHwnd = 0;
    shot->add_option("file", shotPath, "The PNG file to write")->required();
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
    keyCmd->add_option("key", keyName, "F1..F12, Enter, Esc, Space, Tab, or one character")
        ->required();
    keyCmd->add_flag("--alt", alt);
    keyCmd->add_flag("--ctrl", ctrl);
    keyCmd->add_flag("--shift", shift);
    auto *moveCmd = app.add_subcommand("move", "Move the pointer to X Y (screen, y up)");
    int px = 0, py = 0;
    moveCmd->add_option("x", px)->required();
    moveCmd->add_option("y", py)->required();
    auto *clickCmd = app.add_subcommand("click", "Click a mouse button at X Y");
    int button = 1;
    clickCmd->add_option("x", px)->required();
    clickCmd->add_option("y", py)->required();
    clickCmd->add_option("--button", button, "1, 2 or 3");
    auto *wheelCmd = app.add_subcommand("wheel", "Turn the mouse wheel at X Y (NOTCHES > 0: up)");
    int notches = 1;
    wheelCmd->add_option("x", px)->required();
    wheelCmd->add_option("y", py)->required();
    wheelCmd->add_option("notches", notches, "notches, negative to scroll down");
    auto *dragCmd = app.add_subcommand("drag", "Drag with mouse button 2 from X1 Y1 to X2 Y2");
    int qx = 0, qy = 0;
    int dragButton = 2; // not click's default of 1
    dragCmd->add_option("x1", px)->required();
    dragCmd->add_option("y1", py)->required();
    dragCmd->add_option("x2", qx)->required();
    dragCmd->add_option("y2", qy)->required();
    dragCmd->add_option("--button", dragButton, "the drag button (2, as in OS/2)");
    auto *waitCmd = app.add_subcommand("wait", "Wait for a message box, a window or a process exit");
    std::string waitBox, waitTitle;
    int waitPid = 0;
    double timeout = 10;
    waitCmd->add_option("--box", waitBox, "a message box whose text contains this");
    waitCmd->add_option("--window", waitTitle, "a window whose text contains this");
    waitCmd->add_option("--exit", waitPid, "the end of this guest process");
    waitCmd->add_option("--timeout", timeout, "seconds (default 10)");
    CLI11_PARSE(app, argc, argv);

    os2ctl::Settings settings = loadSettings(session);
    os2ctl::Session s(session, settings);

    if (*start) {
        for (const std::string &d : drives) {
            auto eq = d.find('=');
            if (eq == std::string::npos || eq < 1 || !std::isalpha(static_cast<unsigned char>(d[0]))) {
                std::fprintf(stderr, "os2ctl: bad drive mapping '%s' (want D:=/path)\n", d.c_str());
                return 2;
            }
            s.settings().drives[static_cast<char>(std::toupper(static_cast<unsigned char>(d[0])))] =
                d.substr(eq + 1);
        }
        if (!screen.empty() &&
            std::sscanf(screen.c_str(), "%dx%d", &s.settings().screenWidth,
                        &s.settings().screenHeight) != 2) {
            std::fprintf(stderr, "os2ctl: bad screen size '%s' (want WIDTHxHEIGHT)\n", screen.c_str());
            return 2;
        }
        if (!desktopDir.empty())
            s.settings().desktop = std::filesystem::absolute(desktopDir).string();
        s.saveSettings();
        std::string server = os2ctl::Session::hostBinDir() + "/os2server";
        pid_t pid = fork();
        if (pid == 0) {
            execl(server.c_str(), "os2server", "--session", session.c_str(), "--daemon", nullptr);
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            return 1;
        if (withShell) { // the Workplace Shell, running on its own
            os2ctl::RunOptions options;
            options.ownedByTest = false;
            options.detached = true;
            std::string error;
            auto shell = s.startShell(options, &error);
            if (!shell) {
                std::fprintf(stderr, "os2ctl: the shell did not start: %s\n", error.c_str());
                return 1;
            }
            shell.release();
        }
        std::printf("session %s is up\n", session.c_str());
        return 0;
    }
    if (*stop) {
        if (auto list = s.control(os2wire::kOpCtlProcesses); list && list->is_array())
            for (const auto &p : *list)
                ::kill(p["pid"].get<int>(), SIGTERM);
        if (!s.control(os2wire::kOpCtlShutdown)) {
            std::fprintf(stderr, "os2ctl: no server runs for session %s\n", session.c_str());
            return 1;
        }
        std::printf("session %s stopped\n", session.c_str());
        return 0;
    }
    if (*run) {
        os2ctl::RunOptions options;
        options.cwd = cwd;
        options.ownedByTest = false;
        options.detached = !wait;
        for (const std::string &e : envs) {
            auto eq = e.find('=');
            if (eq == std::string::npos) {
                std::fprintf(stderr, "os2ctl: bad environment '%s' (want NAME=VALUE)\n", e.c_str());
                return 2;
            }
            options.env[e.substr(0, eq)] = e.substr(eq + 1);
        }
        auto program = s.run(exe, args, options);
        if (!program)
            return 1;
        if (!wait) {
            std::printf("%d\n", program->pid());
            program.release(); // keeps running on its own; its pipes close with us
            return 0;
        }
        program->closeInput();
        auto code = program->wait(std::chrono::hours(24));
        std::cout << program->standardOutput();
        std::cerr << program->standardError();
        return code.value_or(1);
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
        nlohmann::json req = {{"path", std::filesystem::absolute(shotPath).string()}};
        if (shotHwnd)
            req["hwnd"] = shotHwnd;
        auto answer = s.control(os2wire::kOpCtlScreenshot, req.dump());
        if (!answer || !answer->value("ok", false)) {
            std::fprintf(stderr, "os2ctl: %s\n",
                         answer ? answer->value("error", "no screenshot").c_str() : "no server");
            return 1;
        }
        return 0;
    }
    if (*describe) {
        auto answer = s.control(os2wire::kOpCtlDescribe,
                                nlohmann::json{{"hwnd", describeHwnd}}.dump());
        if (!answer || answer->contains("error")) {
            std::fprintf(stderr, "os2ctl: window %u does not describe itself\n", describeHwnd);
            return 1;
        }
        std::cout << answer->dump(2) << "\n";
        return 0;
    }
    if (*objects) { // the Workplace Shell's listing
        auto answer = s.shellObjects();
        if (!answer) {
            std::fprintf(stderr, "os2ctl: no Workplace Shell serves session %s\n", session.c_str());
            return 1;
        }
        std::cout << answer->dump(2) << "\n";
        return 0;
    }
    if (*boxes) {
        std::cout << os2ctl::openBoxes(s).dump(2) << "\n";
        return 0;
    }
    if (*dismiss) {
        if (!os2ctl::dismissBox(s, boxText)) {
            std::fprintf(stderr, "os2ctl: no such message box is up\n");
            return 1;
        }
        return 0;
    }
    if (*keyCmd) {
        if (!os2ctl::pressKey(s, keyName, alt, ctrl, shift)) {
            std::fprintf(stderr, "os2ctl: unknown key '%s'\n", keyName.c_str());
            return 2;
        }
        return 0;
    }
    if (*moveCmd)
        return os2ctl::movePointer(s, px, py) ? 0 : 1;
    if (*clickCmd)
        return os2ctl::click(s, px, py, button) ? 0 : 1;
    if (*wheelCmd)
        return os2ctl::wheel(s, px, py, notches) ? 0 : 1;
    if (*dragCmd)
        return os2ctl::drag(s, px, py, qx, qy, dragButton) ? 0 : 1;
    if (*waitCmd) {
        auto ms = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
        bool ok = false;
        if (!waitBox.empty())
            ok = os2ctl::waitBox(s, waitBox, ms).has_value();
        else if (!waitTitle.empty())
            ok = os2ctl::waitWindow(s, waitTitle, ms).has_value();
        else if (waitPid > 0)
            ok = s.waitJournal(
                      [&](const nlohmann::json &e) {
                          return e.value("kind", "") == "process_ended" && e.value("pid", 0) == waitPid;
                      },
                      ms)
                     .has_value();
        if (!ok)
            std::fprintf(stderr, "os2ctl: timed out\n");
        return ok ? 0 : 1;
    }
    if (*journal) {
        for (const auto &e : s.journal())
            std::cout << e.dump() << "\n";
        return 0;
    }
    return 0;
}
