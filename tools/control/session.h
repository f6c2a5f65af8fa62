// A session seen from the host: its directory and settings, its server, the guest programs run
// in it, and the server's control interface. The control tool and the end-to-end tests use it.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace os2ctl {

struct Settings {
    std::map<char, std::string> drives{{'C', "/"}}; // drive letter → host directory
    std::string libpath;                             // guest paths separated by ';'
    int screenWidth = 1024;
    int screenHeight = 768;
    std::string desktop; // the Workplace Shell's desktop folder (host); "" for <session>/Desktop

    nlohmann::json toJson() const;
    static Settings fromJson(const nlohmann::json &j);
    std::string drivesSetting() const; // the OS2_DRIVES form
};

// A guest program running in the session, with its standard streams as pipes.
class Program {
  public:
    Program(int pid, int in, int out, int err);
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    int pid() const { return pid_; }
    // Writes a line to the program's standard input.
    bool writeLine(const std::string &line);
    void closeInput();
    // Reads one line of standard output; nullopt at the end or when the time is up.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Waits for the exit; the exit code, 128+signal, or nullopt when the time is up.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void kill(int signal);
    // What the program wrote to standard error so far (read after it ended for all of it).
    std::string standardError();
    std::string standardOutput(); // the rest of standard output, after the program ended

  private:
    int pid_;
    int in_, out_, err_;
    std::string outBuffer_, errBuffer_;
    std::optional<int> status_;
    bool fill(int fd, std::string &buffer, int timeoutMs);
};

struct RunOptions {
    std::string cwd;                              // host working directory
    std::map<std::string, std::string> env;       // extra environment (OS2_FAULTS, ...)
    bool ownedByTest = true;                      // killed when the Session object ends
    // Runs on its own, in a session of its own, with its output in <session>/logs/NAME-PID.log
    // instead of pipes (which would break when the starter goes).
    bool detached = false;
};

class Session {
  public:
    // Uses (and creates) the given directory; with an empty one, a fresh temporary directory that
    // is removed again at the end.
    explicit Session(std::string dir = "", Settings settings = {});
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    const std::string &dir() const { return dir_; }
    Settings &settings() { return settings_; }
    void saveSettings() const;

    // Starts the server as a child of this process (dies with it); false with a message.
    bool startServer(std::string *error = nullptr);
    // Stops the server and every guest process of the session.
    void stop();

    // Runs a guest program (host path of the .exe) in the session.
    std::unique_ptr<Program> run(const std::string &exe, const std::vector<std::string> &args,
                                 const RunOptions &options = {});

    // --- The Workplace Shell (shell/) ---
    // Starts wpshell.exe in the session and waits until it serves the object functions (its
    // endpoint window is published); null, with the reason, when it does not come up.
    std::unique_ptr<Program> startShell(const RunOptions &options = {},
                                        std::string *error = nullptr);
    // The shell's endpoint window, or 0 when no shell serves the session.
    static uint32_t shellEndpoint(Session &s);
    // The shell's objects, classes and desktop (its endpoint's description), or nullopt.
    std::optional<nlohmann::json> shellObjects();
    // --- end of the Workplace Shell ---

    // The server's control interface: a JSON answer, or nullopt when it does not answer.
    std::optional<nlohmann::json> control(uint16_t op, const std::string &request = "") const;
    std::vector<nlohmann::json> journal() const;
    // Waits until the thread of a window has taken everything queued for it and waits again.
    bool waitIdle(uint32_t hwnd);
    // Waits until some journal entry satisfies the predicate.
    std::optional<nlohmann::json> waitJournal(const std::function<bool(const nlohmann::json &)> &p,
                                              std::chrono::milliseconds timeout) const;

    // The host folder with the guest binaries (the build's, or beside the tool).
    static std::string guestBinDir();
    static std::string hostBinDir();

  private:
    std::string dir_;
    bool temporary_ = false;
    Settings settings_;
    int serverPid_ = -1;
    std::vector<int> children_;
};

} // namespace os2ctl
