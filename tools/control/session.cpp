/*
 * Runs an OS/2 session out of one host folder: it writes the settings there, starts the server
 * process on that folder and launches programs that find the session through environment
 * variables. Settings translates drive maps and screen sizes to and from JSON and command-line
 * text. Session holds the folder, the server's pid and the children it must clean up, and puts its
 * questions to the server through control(), which opens a fresh socket connection for each one.
 * Program owns one child's pid and pipe ends, and gathers output in buffers while it waits. The
 * server must be up before calls that rely on its answers, such as startShell() or shutdown().
 */
#include "session.h"

#include "frame.h"
#include "session_path.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace os2ctl {
namespace fs = std::filesystem;

namespace {

// When both the guest and the host folder are fixed at build time nothing calls this, hence the
// attribute.
[[maybe_unused]] std::string selfDir() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    // readlink() adds no terminating NUL, so the string is built from the returned length.
    return fs::path(std::string(path, static_cast<size_t>(n))).parent_path().string();
}

// The guest name of a host path under the settings' drives (longest root wins).
std::string guestPathOf(const Settings &s, const std::string &host) {
    std::string best;
    char bestDrive = 0;
    for (const auto &[drive, root] : s.drives) {
        std::string r = root;
        // Trailing slashes go so that "/home/me/" and "/home/me" compare alike; the root "/"
        // itself is kept by the size test.
        while (r.size() > 1 && r.back() == '/')
            r.pop_back();
        // A prefix counts only at a path boundary: the root /home/me covers /home/me/a but not
        // /home/meg.
        bool prefix =
            host == r || r == "/" ||
            (host.size() > r.size() && host.compare(0, r.size(), r) == 0 && host[r.size()] == '/');
        // With two drives on the same root, the one visited later wins because of the >=.
        if (prefix && r.size() >= best.size()) {
            best = r;
            bestDrive = drive;
        }
    }
    if (bestDrive == 0)
        return "";
    // With D: on /home/me, the host path /home/me/a/b.txt drops 8 + 1 characters and becomes
    // D:\a\b.txt. The min() handles a host path equal to the root: it yields an empty rest and so
    // "D:\", where size + 1 would make substr() throw.
    std::string rest =
        best == "/" ? host.substr(1) : host.substr(std::min(host.size(), best.size() + 1));
    std::replace(rest.begin(), rest.end(), '/', '\\');
    return std::string(1, bestDrive) + ":\\" + rest;
}

} // namespace

nlohmann::json Settings::toJson() const {
    nlohmann::json d = nlohmann::json::object();
    for (const auto &[letter, root] : drives)
        d[std::string(1, letter) + ":"] = root;
    nlohmann::json j = {
        {"drives", d}, {"libpath", libpath}, {"screen", {screenWidth, screenHeight}}};
    if (!desktop.empty())
        j["desktop"] = desktop; // the Workplace Shell's desktop folder
    return j;
}

// Keys that are absent or of the wrong kind leave the member's default in place, so a partial
// settings file is accepted.
Settings Settings::fromJson(const nlohmann::json &j) {
    Settings s;
    if (j.contains("drives") && j["drives"].is_object()) {
        // A drives object replaces the default map as a whole; it is not merged into it.
        s.drives.clear();
        // Only the first character of a key matters, in upper case, so "c:" and "C:" name the same
        // drive and the later one overwrites the earlier.
        for (const auto &[key, value] : j["drives"].items())
            if (!key.empty() && value.is_string())
                s.drives[static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])))] =
                    value.get<std::string>();
    }
    if (j.contains("libpath") && j["libpath"].is_string())
        s.libpath = j["libpath"].get<std::string>();
    if (j.contains("screen") && j["screen"].is_array() && j["screen"].size() == 2) {
        s.screenWidth = j["screen"][0].get<int>();
        s.screenHeight = j["screen"][1].get<int>();
    }
    if (j.contains("desktop") && j["desktop"].is_string()) // the Workplace Shell's desktop
        s.desktop = j["desktop"].get<std::string>();
    return s;
}

// Z: on "/" gives each absolute host path a guest name, while files in the private drive still
// come out under C:, because guestPathOf() prefers the longer root.
std::map<char, std::string> Settings::defaultDrives(const std::string &sessionDir) {
    return {{'C', os2wire::privateDriveDir(sessionDir)}, {'Z', "/"}};
}

// Returns an empty string when the drive is acceptable and otherwise the reason it is not.
std::string Settings::checkDrive(char letter, const std::string &dir) {
    if (!std::isalpha(static_cast<unsigned char>(letter)))
        return std::string("'") + letter + "' is not a drive letter (A: to Z:)";
    if (dir.empty() || dir[0] != '/')
        return "the directory of " + std::string(1, letter) + ": must be an absolute path, not '" +
               dir + "'";
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return dir + " is not an existing directory";
    return "";
}

// Splits "d:=/home/me/icons" into 'D' and "/home/me/icons". Both outputs are already written when
// checkDrive() rejects them, so callers must look at the returned text before using them. "D:="
// passes the length test and is then turned down for its empty directory.
std::string Settings::parseDrive(const std::string &mapping, char *letter, std::string *dir) {
    if (mapping.size() < 3 || mapping[1] != ':' || mapping[2] != '=')
        return "bad drive mapping '" + mapping +
               "' (want a letter, a colon, '=' and a directory: "
               "D:=/home/me/icons)";
    *letter = static_cast<char>(std::toupper(static_cast<unsigned char>(mapping[0])));
    *dir = mapping.substr(3);
    std::string why = checkDrive(*letter, *dir);
    return why.empty() ? "" : "bad drive mapping '" + mapping + "': " + why;
}

std::string Settings::parseScreen(const std::string &size, int *width, int *height) {
    int w = 0, h = 0, used = 0;
    // %n stores how many characters were consumed and does not count towards sscanf()'s result,
    // hence the 2. "1024x768" consumes 8 of 8; "1024x768p" also consumes 8, but of 9, and is
    // refused. The outputs stay untouched on failure.
    if (std::sscanf(size.c_str(), "%dx%d%n", &w, &h, &used) != 2 ||
        used != static_cast<int>(size.size()))
        return "bad screen size '" + size + "' (want WIDTHxHEIGHT, e.g. 1024x768)";
    if (w < kMinScreenWidth || h < kMinScreenHeight || w > kMaxScreenWidth || h > kMaxScreenHeight)
        return "screen size " + size + " is outside " + std::to_string(kMinScreenWidth) + "x" +
               std::to_string(kMinScreenHeight) + " ... " + std::to_string(kMaxScreenWidth) + "x" +
               std::to_string(kMaxScreenHeight);
    *width = w;
    *height = h;
    return "";
}

// Joins the map into one line such as "C:=/s/c;Z:=/", each entry in the form parseDrive() reads.
// run() hands it to programs as OS2_DRIVES.
std::string Settings::drivesSetting() const {
    std::string out;
    for (const auto &[letter, root] : drives) {
        if (!out.empty())
            out += ';';
        out += std::string(1, letter) + ":=" + root;
    }
    return out;
}

// Takes ownership of the descriptors. -1 marks a stream that is not held here; reads and writes on
// it then just report failure.
Program::Program(int pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}

// A program whose exit has not been collected is killed, whatever options it was started with. The
// wait that follows reaps it, so no zombie is left behind.
Program::~Program() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::milliseconds(5000));
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0)
            ::close(fd);
}

// True only if the whole line went out in a single write; a partial write counts as failure.
bool Program::writeLine(const std::string &line) {
    if (in_ < 0)
        return false;
    std::string data = line + "\n";
    return ::write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// Closing the pipe is how the program sees the end of its input. Setting -1 makes a second call
// harmless and turns later writeLine() calls into failures.
void Program::closeInput() {
    if (in_ >= 0)
        ::close(in_);
    in_ = -1;
}

// Does at most one read, and only after poll() reports something, so it waits no longer than the
// timeout. False covers timeout, end of file, error and a stream not held alike; callers that need
// to know whether the program ended must ask waitpid().
bool Program::fill(int fd, std::string &buffer, int timeoutMs) {
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0)
        return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> Program::readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the clock is checked, so a line that has already arrived
        // is returned even with a zero timeout.
        auto nl = outBuffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = outBuffer_.substr(0, nl);
            outBuffer_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        // Drain standard error too, so a chatty program never blocks on a full pipe.
        fill(err_, errBuffer_, 0);
        // Waiting in slices of at most 100 ms lets the loop return to draining standard error and
        // notice an exit, even during a long timeout.
        if (!fill(out_, outBuffer_, static_cast<int>(std::min<long long>(left.count(), 100)))) {
            int status;
            // Death by a signal is reported the way shells do it: SIGKILL, number 9, becomes 137.
            if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Output can still sit in the pipe after the exit, so the loop goes on as long as a
            // read yields something. A last piece without a newline is not returned as a line; it
            // stays in the buffer for standardOutput().
            if (status_ && !fill(out_, outBuffer_, 0))
                return std::nullopt;
        }
    }
}

// Collects the exit status once and remembers it, since waitpid() can deliver it only once; later
// calls answer from status_. No value means either that time ran out or that the child cannot be
// waited for.
std::optional<int> Program::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // This happens, for example, when Session::stop() has already collected the same child.
        if (r < 0)
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        // Both pipes are emptied while waiting, as a program blocked on a full pipe would never
        // exit. The 10 ms poll on standard error also paces the loop.
        fill(out_, outBuffer_, 0);
        fill(err_, errBuffer_, 10);
    }
    return status_;
}

void Program::kill(int signal) {
    ::kill(pid_, signal);
}

// Returns everything gathered since the start and keeps it, so repeated calls give the same text
// plus whatever is new. It takes what is there now and does not wait.
std::string Program::standardError() {
    while (fill(err_, errBuffer_, 0)) {
    }
    return errBuffer_;
}

// Hands out only what readLine() has not consumed, then forgets it, unlike standardError().
std::string Program::standardOutput() {
    while (fill(out_, outBuffer_, 0)) {
    }
    std::string rest = outBuffer_;
    outBuffer_.clear();
    return rest;
}

Session::Session(std::string dir, Settings settings)
    : dir_(std::move(dir)), settings_(std::move(settings)) {
    if (dir_.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "os2s-XXXXXX").string();
        // mkdtemp() writes the chosen name over the X's, so it needs a writable, NUL-terminated
        // copy.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) != nullptr)
            dir_ = buf.data();
        temporary_ = true;
    }
    // The order matters: the default drives are built from dir_, and the default libpath is a
    // guest name worked out from the drives.
    if (settings_.drives.empty())
        settings_.drives = Settings::defaultDrives(dir_);
    if (settings_.libpath.empty())
        settings_.libpath = guestPathOf(settings_, guestBinDir());
}

// Only a server started by this object is stopped; one that was merely talked to keeps running.
// stop() empties children_, so the loops below matter when there was no server of our own. The
// temporary folder goes last, once those processes are gone.
Session::~Session() {
    if (serverPid_ > 0)
        stop();
    for (int pid : children_)
        ::kill(pid, SIGKILL);
    for (int pid : children_)
        ::waitpid(pid, nullptr, 0);
    if (temporary_ && !dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

void Session::saveSettings() const {
    std::ofstream out(dir_ + "/settings.json");
    out << settings_.toJson().dump(2) << "\n";
}

bool Session::prepare(std::string *error) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    // create_directories() also returns false for a folder that already exists, so the result is
    // judged by looking at the folder itself.
    if (!fs::is_directory(dir_, ec)) {
        if (error)
            *error = "the session folder " + dir_ + " cannot be made";
        return false;
    }
    // The private drive is made on the first start; a map that moved C: elsewhere leaves it be.
    std::string privateDrive = os2wire::privateDriveDir(dir_);
    for (const auto &[letter, root] : settings_.drives)
        if (root == privateDrive)
            fs::create_directories(privateDrive, ec);
    return true;
}

// Any answer counts, including an error code from the server, because control() returns a value
// for that too.
bool Session::running() {
    return control(os2wire::kOpCtlStatus).has_value();
}

std::string Session::guestPath(const std::string &host) const {
    return guestPathOf(settings_, host);
}

// The way back from guestPath(), matching names without regard to case. With D: on /home/me and a
// folder "icons" there, D:\ICONS\new.ico gives /home/me/icons/new.ico even if the file does not
// exist: a part that is not found keeps the guest's spelling, so new files can be named. Without a
// known drive letter the result is empty.
std::string Session::hostPath(const std::string &guest) const {
    if (guest.size() < 2 || guest[1] != ':' || !std::isalpha(static_cast<unsigned char>(guest[0])))
        return "";
    auto it = settings_.drives.find(
        static_cast<char>(std::toupper(static_cast<unsigned char>(guest[0]))));
    if (it == settings_.drives.end())
        return "";
    fs::path host = it->second;
    std::string rest = guest.substr(2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    for (const auto &part : fs::path(rest)) {
        std::string name = part.string();
        // The leading "/" must be skipped, since appending an absolute part to an fs::path
        // replaces everything before it. Empty parts come from a trailing separator.
        if (name.empty() || name == "/")
            continue;
        std::error_code ec;
        // An exact match wins and saves the directory scan, which settles the case where two host
        // names differ only in case. With the error code, an unreadable directory simply yields no
        // entries.
        if (!fs::exists(host / name, ec))
            for (const auto &entry : fs::directory_iterator(host, ec)) {
                std::string candidate = entry.path().filename().string();
                if (candidate.size() == name.size() &&
                    std::equal(candidate.begin(), candidate.end(), name.begin(),
                               [](char a, char b) {
                                   return std::tolower(static_cast<unsigned char>(a)) ==
                                          std::tolower(static_cast<unsigned char>(b));
                               })) {
                    name = candidate;
                    break;
                }
            }
        host /= name;
    }
    return host.string();
}

// The environment wins over the folder fixed at build time. Without either, a tool in /opt/x/bin
// looks in /opt/x/guest.
std::string Session::guestBinDir() {
    if (const char *env = std::getenv("OS2_GUEST_BIN"); env != nullptr && *env)
        return env;
#ifdef OS2CTL_GUEST_BIN
    return OS2CTL_GUEST_BIN;
#else
    return (fs::path(selfDir()).parent_path() / "guest").string();
#endif
}

std::string Session::hostBinDir() {
#ifdef OS2CTL_HOST_BIN
    return OS2CTL_HOST_BIN;
#else
    return selfDir();
#endif
}

// Starts os2server and returns once it has reported itself ready. The settings are saved before
// the fork, so the file is in place when the server begins. On failure the error text is whatever
// the server wrote to its standard error.
bool Session::startServer(std::string *error) {
    if (!prepare(error))
        return false;
    saveSettings();
    std::string server = hostBinDir() + "/os2server";
    int ready[2], errors[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0)
        return false;
    pid_t pid = ::fork();
    // The death signal is tied to the thread that forked, not to the whole process, so the calling
    // thread has to live as long as the server should.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(errors[1], 2);     // its complaints reach us through the pipe
        int fd = ::dup(ready[1]); // without close-on-exec
        std::string fdText = std::to_string(fd);
        execl(server.c_str(), "os2server", "--session", dir_.c_str(), "--ready-fd", fdText.c_str(),
              nullptr);
        _exit(127);
    }
    ::close(ready[1]);
    ::close(errors[1]);
    // The server says when it serves; an exit first means it refused.
    pollfd p{ready[0], POLLIN, 0};
    // Starting at 1 means that only a zero byte really read counts as ready. Our own write end is
    // closed above, so a server that exits gives end of file at once instead of using up the 10
    // seconds.
    char status = 1;
    bool up = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &status, 1) == 1 && status == 0;
    ::close(ready[0]);
    if (!up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // The server is dead by now and its end of the pipe closed, so this read returns its
        // message or end of file and does not block.
        char msg[512] = {};
        ssize_t n = ::read(errors[0], msg, sizeof msg - 1);
        if (error)
            *error = n > 0 ? std::string(msg, static_cast<size_t>(n)) : "server did not start";
        ::close(errors[0]);
        return false;
    }
    ::close(errors[0]);
    serverPid_ = pid;
    return true;
}

// The abrupt way out, with no program asked to close. The server is asked for its process list
// first, while it can still answer. A server that this object did not start is left running.
void Session::stop() {
    if (auto list = control(os2wire::kOpCtlProcesses); list && list->is_array())
        for (const auto &p : *list)
            ::kill(p["pid"].get<int>(), SIGKILL);
    for (int pid : children_)
        ::kill(pid, SIGKILL);
    for (int pid : children_)
        ::waitpid(pid, nullptr, 0);
    children_.clear();
    if (serverPid_ > 0) {
        ::kill(serverPid_, SIGTERM);
        // 300 rounds of 10 ms give the server about 3 seconds to end after SIGTERM. If serverPid_
        // is still positive afterwards, it has not been collected and is killed.
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(serverPid_, nullptr, WNOHANG) == serverPid_) {
                serverPid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (serverPid_ > 0) {
            ::kill(serverPid_, SIGKILL);
            ::waitpid(serverPid_, nullptr, 0);
        }
        serverPid_ = -1;
    }
}

// The orderly way out: ordinary programs first, then the shell, then the server. Programs that had
// to be killed are listed in the report. If the server gives no process list, nothing is touched.
Session::ShutdownReport Session::shutdown(std::chrono::milliseconds patience) {
    ShutdownReport report;
    auto processes = control(os2wire::kOpCtlProcesses);
    if (!processes || !processes->is_array())
        return report;
    int shellPid = 0;
    if (auto list = control(os2wire::kOpCtlWindows); list && list->contains("windows"))
        for (const auto &w : (*list)["windows"])
            if (w.value("class", "") == "wpShellEndpoint")
                shellPid = w.value("pid", 0);
    // The server's list decides, not the kernel. No answer counts as not alive, so the loops below
    // do not wait on a server that has gone.
    auto alive = [this](int pid) {
        auto now = control(os2wire::kOpCtlProcesses);
        if (!now || !now->is_array())
            return false;
        for (const auto &p : *now)
            if (p.value("pid", 0) == pid)
                return true;
        return false;
    };
    auto endAll = [&](const std::vector<std::pair<int, std::string>> &group) {
        for (const auto &[pid, exe] : group) {
            auto answer = control(os2wire::kOpCtlQuit, nlohmann::json{{"pid", pid}}.dump());
            if (!answer || answer->value("queues", 0) == 0)
                ::kill(pid, SIGTERM); // no message queue to tell
        }
        // The patience is shared by the whole group rather than given to each program, and starts
        // again for the shell.
        auto deadline = std::chrono::steady_clock::now() + patience;
        auto pending = group;
        while (!pending.empty()) {
            std::erase_if(pending, [&](const auto &p) { return !alive(p.first); });
            if (pending.empty() || std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // What is still listed is recorded, for example as "a.exe (pid 812)", and the server is
        // told that the end is forced before the kill.
        for (const auto &[pid, exe] : pending) {
            report.forced.push_back(fs::path(exe).filename().string() + " (pid " +
                                    std::to_string(pid) + ")");
            control(os2wire::kOpCtlQuit, nlohmann::json{{"pid", pid}, {"forced", true}}.dump());
            ::kill(pid, SIGKILL);
        }
        // Killed programs get up to 5 seconds to leave the server's list before the next group or
        // the server itself is dealt with.
        auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!pending.empty() && std::chrono::steady_clock::now() < grace) {
            std::erase_if(pending, [&](const auto &p) { return !alive(p.first); });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    std::vector<std::pair<int, std::string>> programs, shell;
    // If no shell window was found, shellPid is 0 and the listed processes go into the ordinary
    // group.
    for (const auto &p : *processes)
        (p.value("pid", 0) == shellPid ? shell : programs)
            .emplace_back(p.value("pid", 0), p.value("exe", ""));
    endAll(programs);
    endAll(shell);
    if (!control(os2wire::kOpCtlShutdown))
        return report;
    // The server has said it stops; it is gone once its socket takes no one.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && control(os2wire::kOpCtlStatus))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (serverPid_ > 0) { // our own child: collect it
        ::waitpid(serverPid_, nullptr, 0);
        // Without this the destructor would call stop() on a pid that has already been collected.
        serverPid_ = -1;
    }
    report.serverStopped = !control(os2wire::kOpCtlStatus).has_value();
    return report;
}

// Forks and executes exe, returning only when it is known whether the exec worked. The outcome
// comes through the `started` pipe: end of file means success, text is the reason for failure.
std::unique_ptr<Program> Session::run(const std::string &exe, const std::vector<std::string> &args,
                                      const RunOptions &options, std::string *error) {
    int in[2], out[2], err[2], started[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(started, O_CLOEXEC) != 0) {
        if (error)
            *error = std::string("no pipes: ") + std::strerror(errno);
        return nullptr;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        if (error)
            *error = std::string("cannot fork: ") + std::strerror(errno);
        return nullptr;
    }
    std::string logs = dir_ + "/logs";
    // Parent and child both pass here, so the folder exists before the child opens its log,
    // whichever of them runs first.
    if (options.detached)
        fs::create_directories(logs);
    if (pid == 0) {
        if (options.ownedByTest)
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (options.detached) {
            ::setsid();
            // exec keeps the pid, so the number in the log's name is that of the running program.
            std::string log = logs + "/" + fs::path(exe).stem().string() + "-" +
                              std::to_string(::getpid()) + ".log";
            int nul = ::open("/dev/null", O_RDONLY);
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (nul < 0 || fd < 0) {
                const char text[] = "cannot open the program's log in the session's logs folder";
                (void)!::write(started[1], text, sizeof text - 1);
                _exit(126);
            }
            ::dup2(nul, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        } else if (!options.inheritStreams) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
        }
        // Why the child could not become the program reaches the parent through `started`,
        // which closes unread when the exec succeeds.
        auto failed = [&](const std::string &what, int code) {
            std::string text = what + ": " + std::strerror(code);
            (void)!::write(started[1], text.data(), text.size());
            _exit(127);
        };
        // The change of directory comes before the exec, so a relative exe is resolved against
        // options.cwd.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0)
            failed("cannot change to " + options.cwd, errno);
        ::setenv("OS2_SESSION", dir_.c_str(), 1);
        ::setenv("OS2_DRIVES", settings_.drivesSetting().c_str(), 1);
        ::setenv("OS2_LIBPATH", settings_.libpath.c_str(), 1);
        // Applied after the session's own variables, so a caller can override those too.
        for (const auto &[k, v] : options.env)
            ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(exe.c_str()));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        failed("cannot start " + exe, errno);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::close(started[1]);
    // This read blocks until the child either writes a reason or loses its write end through a
    // successful exec. The parent's copy of that end must be closed first, or end of file would
    // never come.
    char why[1024];
    ssize_t n;
    do
        n = ::read(started[0], why, sizeof why);
    while (n < 0 && errno == EINTR);
    ::close(started[0]);
    if (n > 0) {
        ::waitpid(pid, nullptr, 0);
        for (int fd : {in[1], out[0], err[0]})
            ::close(fd);
        if (error)
            *error = std::string(why, static_cast<size_t>(n));
        return nullptr;
    }
    if (options.ownedByTest) // a program started to run on its own outlives this object
        children_.push_back(pid);
    // The pipes are made in every case, but here the child does not use them, so the parent drops
    // its ends and the Program holds no streams.
    if (options.detached || options.inheritStreams) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return std::make_unique<Program>(pid, -1, -1, -1);
    }
    return std::make_unique<Program>(pid, in[1], out[0], err[0]);
}

// --- The Workplace Shell (shell/) ---

uint32_t Session::shellEndpoint(Session &s) {
    auto list = s.control(os2wire::kOpCtlWindows);
    if (!list || !list->contains("windows"))
        return 0;
    // Both class and title must match; 0 stands for no shell.
    for (const auto &w : (*list)["windows"])
        if (w.value("class", "") == "wpShellEndpoint" && w.value("text", "") == "Workplace Shell")
            return w.value("hwnd", 0u);
    return 0;
}

// Starts wpshell.exe and polls for up to 20 seconds until its endpoint window shows up in the
// server's list.
std::unique_ptr<Program> Session::startShell(const RunOptions &options, std::string *error) {
    auto shell = run(guestBinDir() + "/wpshell.exe", {}, options);
    if (!shell) {
        if (error)
            *error = "wpshell.exe cannot be started";
        return nullptr;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (uint32_t hwnd = shellEndpoint(*this)) {
            auto list = control(os2wire::kOpCtlWindows);
            // The pid check keeps another shell's endpoint in the same session from being taken
            // for the one just started.
            for (const auto &w : (*list)["windows"])
                if (w.value("hwnd", 0u) == hwnd && w.value("pid", 0) == shell->pid())
                    return shell;
        }
        // This is the loop's pause as well as its check for an early exit, and it keeps the
        // shell's pipes drained meanwhile.
        if (auto code = shell->wait(std::chrono::milliseconds(20))) {
            if (error)
                *error = "wpshell.exe ended with " + std::to_string(*code) + ": " +
                         shell->standardError();
            return nullptr;
        }
    }
    if (error)
        *error = "wpshell.exe did not publish its endpoint in time";
    shell->kill(SIGKILL);
    return nullptr;
}

std::optional<nlohmann::json> Session::shellObjects() {
    uint32_t hwnd = shellEndpoint(*this);
    if (hwnd == 0)
        return std::nullopt;
    auto answer = control(os2wire::kOpCtlDescribe, nlohmann::json{{"hwnd", hwnd}}.dump());
    if (!answer || answer->contains("error"))
        return std::nullopt;
    return answer;
}

// --- end of the Workplace Shell ---

std::optional<nlohmann::json> Session::control(uint16_t op, const std::string &request) const {
    // One call is one connection: a hello exchange first, then the request. No value means there
    // was no usable answer; a refusal by the server comes back as {"error": code}, so callers that
    // only test for a value treat it as an answer.
    std::string path = os2wire::socketPath(dir_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= leaves room for the terminating NUL that strcpy() writes.
    if (path.size() >= sizeof addr.sun_path)
        return std::nullopt;
    std::strcpy(addr.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return std::nullopt;
    // The limit applies to each receive, so an answer in several pieces can take longer in total.
    timeval patience{30, 0}; // an answer that never comes must not hang the tool
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    os2wire::Hello hello{};
    hello.version = os2wire::kVersion;
    hello.role = os2wire::kRoleControl;
    hello.pid = static_cast<uint32_t>(::getpid());
    std::vector<uint8_t> buffer(os2wire::kMaxFrame);
    os2wire::Header h{};
    int fds[os2wire::kMaxFds];
    int nfds = 0;
    // Descriptors that arrive with a reply are closed, since only its text is used here. The size
    // test guarantees a complete Reply, which makes the memcpy() and the subtraction from h.size
    // below valid.
    auto exchange = [&](uint16_t code, const void *data, size_t size) -> bool {
        if (!os2wire::sendFrame(fd, code, 1, data, size))
            return false;
        auto r = os2wire::recvFrame(fd, buffer.data(), buffer.size(), &h, fds, &nfds);
        for (int i = 0; i < nfds; ++i)
            ::close(fds[i]);
        return r == os2wire::RecvResult::Frame && h.op == os2wire::kOpReply &&
               h.size >= sizeof(os2wire::Reply);
    };
    if (!exchange(os2wire::kOpHello, &hello, sizeof hello))
        return std::nullopt;
    if (!exchange(op, request.data(), request.size()))
        return std::nullopt;
    os2wire::Reply r;
    std::memcpy(&r, buffer.data() + sizeof h, sizeof r);
    std::string text(reinterpret_cast<const char *>(buffer.data() + sizeof h + sizeof r),
                     h.size - sizeof r);
    // A large answer comes in pieces.
    while ((h.flags & os2wire::kFrameMore) != 0) {
        auto got = os2wire::recvFrame(fd, buffer.data(), buffer.size(), &h, fds, &nfds);
        for (int i = 0; i < nfds; ++i)
            ::close(fds[i]);
        if (got != os2wire::RecvResult::Frame || h.op != os2wire::kOpReply ||
            h.size < sizeof(os2wire::Reply))
            return std::nullopt;
        text.append(reinterpret_cast<const char *>(buffer.data() + sizeof h + sizeof r),
                    h.size - sizeof r);
    }
    if (r.rc != 0)
        return nlohmann::json{{"error", r.rc}};
    // Parsing without exceptions: text that is empty or not JSON ends as no value, even though the
    // server reported success.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

// False covers a window that is not idle, an error from the server and no answer at all.
bool Session::waitIdle(uint32_t hwnd) {
    auto answer = control(os2wire::kOpCtlIdle, nlohmann::json{{"hwnd", hwnd}}.dump());
    return answer && answer->value("idle", false);
}

std::vector<nlohmann::json> Session::journal() const {
    std::vector<nlohmann::json> entries;
    // The rotated file holds the entries before the current one's.
    for (const char *name : {"/journal.jsonl.1", "/journal.jsonl"}) {
        std::ifstream in(dir_ + name);
        std::string line;
        while (std::getline(in, line)) {
            // A line that is not valid JSON, such as one still being written, is left out. A
            // missing file just contributes no lines.
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded())
                entries.push_back(j);
        }
    }
    return entries;
}

// Reads the whole journal afresh on each round, so entries written before the call match too, and
// the oldest match wins. The predicate is tried at least once, even with a zero timeout.
std::optional<nlohmann::json>
Session::waitJournal(const std::function<bool(const nlohmann::json &)> &p,
                     std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        for (const auto &e : journal())
            if (p(e))
                return e;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

} // namespace os2ctl
