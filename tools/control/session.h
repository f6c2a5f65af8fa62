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
    // Drive letter → host directory; a session given none gets defaultDrives().
    std::map<char, std::string> drives;
    std::string libpath; // guest paths separated by ';'
    int screenWidth = 1024;
    int screenHeight = 768;
    std::string desktop; // the Workplace Shell's desktop folder (host); "" for <session>/Desktop

    nlohmann::json toJson() const;
    static Settings fromJson(const nlohmann::json &j);
    std::string drivesSetting() const; // the OS2_DRIVES form

    // Wine's convention: C: is the session's private folder, the host's root is Z:.
    static std::map<char, std::string> defaultDrives(const std::string &sessionDir);
    static constexpr int kMinScreenWidth = 640, kMinScreenHeight = 480;
    static constexpr int kMaxScreenWidth = 4096, kMaxScreenHeight = 4096;
    // The refusal of a drive mapping "D:=/dir" or a screen size "WxH", or "" when it is good.
    static std::string checkDrive(char letter, const std::string &dir);
    static std::string parseDrive(const std::string &mapping, char *letter, std::string *dir);
    static std::string parseScreen(const std::string &size, int *width, int *height);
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
    std::string cwd;                        // host working directory
    std::map<std::string, std::string> env; // extra environment (OS2_FAULTS, ...)
    bool ownedByTest = true;                // killed when the Session object ends
    // Runs on its own, in a session of its own, with its output in <session>/logs/NAME-PID.log
    // instead of pipes (which would break when the starter goes).
    bool detached = false;
    // The program writes straight to this process's standard output and error (line by line as
    // it goes) instead of pipes; its input is this process's too.
    bool inheritStreams = false;
};

class Session {
  public:
    // Uses the given directory (made only by prepare()); with an empty one, a fresh temporary
    // directory that is removed again at the end.
    explicit Session(std::string dir = "", Settings settings = {});
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    const std::string &dir() const { return dir_; }
    Settings &settings() { return settings_; }
    void saveSettings() const;
    // Makes the session's folder and its private drive: the one place a session folder is made.
    bool prepare(std::string *error = nullptr);
    // Whether a server answers for the session.
    bool running();
    // The guest name of a host path through the drive map ("" when no drive maps it), and the
    // host path of a guest path "D:\DIR\FILE" (components matched case-insensitively where the
    // exact name does not exist; "" for an unmapped drive).
    std::string guestPath(const std::string &host) const;
    std::string hostPath(const std::string &guest) const;

    // Starts the server as a child of this process (dies with it); false with a message.
    bool startServer(std::string *error = nullptr);
    // Stops the server and every guest process of the session at once.
    void stop();

    // What an orderly shutdown met: the programs that had to be ended by force ("NAME (pid N)"),
    // and whether the server ended.
    struct ShutdownReport {
        std::vector<std::string> forced;
        bool serverStopped = false;
    };
    // Ends the session as OS/2's shutdown does: every program but the shell gets WM_QUIT on each
    // of its message queues (a program without one a SIGTERM) and `patience` to end, then the
    // shell the same way (it saves its state as it ends), then the server. Whatever did not end
    // in time is killed and named.
    ShutdownReport shutdown(std::chrono::milliseconds patience);

    // Runs a guest program (host path of the .exe) in the session; null, with the reason, when
    // it cannot be started (the working directory or the program itself).
    std::unique_ptr<Program> run(const std::string &exe, const std::vector<std::string> &args,
                                 const RunOptions &options = {}, std::string *error = nullptr);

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
