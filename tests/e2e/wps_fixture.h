// The Workplace Shell in a private session: the shell process, its log and saved state, its
// listing (os2ctl objects), and wpsprobe, the client that calls the object functions.
#pragma once

#include "actions.h"
#include "harness.h"
#include "wire.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace wpst {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Errors (WinGetLastError's low word) the tests look for.
constexpr unsigned long kNotStarted = 0x1057; // PMERR_WPDSERVER_NOT_STARTED
constexpr unsigned long kInvalidClass = 0x1701;
constexpr unsigned long kLoadFailed = 0x1706;
constexpr unsigned long kNoNewClass = 0x1707;
constexpr unsigned long kInvalidObject = 0x1709;
constexpr unsigned long kNotWorkplaceClass = 0x170F;
constexpr unsigned long kInvalidFolder = 0x1712;
constexpr unsigned long kOverflow = 0x1713;
constexpr unsigned long kNotFound = 0x1714;
constexpr unsigned long kAlreadyExists = 0x1718;

// The guest name of a host path (the session's default map has the host's root as Z:).
inline std::string guestPath(const std::string &host) {
    std::string g = "Z:" + host;
    for (char &c : g)
        if (c == '/')
            c = '\\';
    return g;
}

inline std::string testclassDll() {
    return guestPath(e2e::guestExe("TESTCLS.dll"));
}

// One of the project's own test icons (tests/icons).
inline std::string ourIcon(const std::string &name) {
    return std::string(OS2_TEST_ICON_DIR) + "/" + name;
}

// A real OS/2 icon nobody here made, or "" when the shared test data is not there.
inline std::string realIcon() {
    fs::path dir = fs::path(OS2_SHARED_TESTDATA) / "os2-icons";
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return "";
    std::vector<std::string> icons;
    for (const auto &e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".ico" || e.path().extension() == ".ICO")
            icons.push_back(e.path().string());
    std::sort(icons.begin(), icons.end());
    return icons.empty() ? "" : icons.front();
}

inline unsigned long num(const std::string &s) {
    return std::strtoul(s.c_str(), nullptr, 0);
}

// wpsprobe: one line per call, "RESULT ERROR ..." back.
class Client {
  public:
    explicit Client(os2ctl::Session &s, const os2ctl::RunOptions &o = {})
        : program_(s.run(e2e::guestExe("wpsprobe.exe"), {}, o)) {
        first_ = program_ ? program_->readLine(20s).value_or("timeout") : "dead";
    }
    bool ready() const { return first_ == "ready" || first_ == "no-pm"; }
    const std::string &first() const { return first_; }
    std::vector<std::string> ask(const std::string &line) {
        if (!program_->writeLine(line))
            return {"dead"};
        return e2e::words(read());
    }
    std::string read(std::chrono::milliseconds t = 30s) {
        return program_->readLine(t).value_or("timeout");
    }
    void send(const std::string &line) { program_->writeLine(line); }
    // A call's result, and its error in *error.
    unsigned long call(const std::string &line, unsigned long *error = nullptr) {
        auto w = ask(line);
        if (error != nullptr)
            *error = w.size() > 1 ? num(w[1]) : 0xFFFFFFFF;
        return w.empty() ? 0 : num(w[0]);
    }

  private:
    std::unique_ptr<os2ctl::Program> program_;
    std::string first_;
};

class ShellTest : public e2e::SessionTest {
  protected:
    void SetUp() override {
        e2e::SessionTest::SetUp();
        if (HasFatalFailure())
            return;
        desktop = os2wire::privateDriveDir(session.dir()) + "/Desktop";
        if (startsShell())
            startShell();
    }

    // A fixture that wants no shell at first says so.
    virtual bool startsShell() const { return true; }

    void startShell() {
        std::string error;
        shell = session.startShell({}, &error);
        ASSERT_TRUE(shell) << error << "\n" << log();
    }

    // The shell dies as a crash kills it: nothing is saved on the way out.
    void killShell() {
        ASSERT_TRUE(shell);
        shell->kill(SIGKILL);
        shell->wait(10s);
        shell.reset();
        for (int i = 0; i < 250 && os2ctl::Session::shellEndpoint(session) != 0; ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(os2ctl::Session::shellEndpoint(session), 0u);
    }

    json listing() {
        auto j = session.shellObjects();
        return j ? *j : json::object();
    }

    // The listing's entry of an object, or null.
    json object(unsigned long handle) {
        json all = listing();
        for (const auto &o : all.value("objects", json::array()))
            if (o.value("handle", 0ul) == handle)
                return o;
        return json();
    }

    json classEntry(const std::string &name) {
        json all = listing();
        for (const auto &c : all.value("classes", json::array()))
            if (c.value("name", "") == name)
                return c;
        return json();
    }

    std::string log() const {
        std::ifstream in(session.dir() + "/shell/shell.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool waitLog(const std::string &text, std::chrono::milliseconds timeout = 10s) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            if (log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    size_t count(const std::string &text) const {
        std::string all = log();
        size_t n = 0;
        for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1))
            ++n;
        return n;
    }

    // Registers the test class from its full path; the client's answer must be TRUE.
    void registerTestClass(Client &c) {
        unsigned long e = 0;
        ASSERT_EQ(c.call("register|TestCls|" + testclassDll(), &e), 1u) << std::hex << e << log();
    }

    // Creates an object on the desktop; its handle (0 on failure, with the error in *error).
    unsigned long create(Client &c, const std::string &cls, const std::string &title,
                         const std::string &setup, unsigned long *error = nullptr,
                         const std::string &location = "<WP_DESKTOP>", int flags = 0) {
        return c.call("create|" + cls + "|" + title + "|" + setup + "|" + location + "|" +
                          std::to_string(flags),
                      error);
    }

    std::string desktop;
    std::unique_ptr<os2ctl::Program> shell;
};

} // namespace wpst
