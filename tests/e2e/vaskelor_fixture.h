// Vaskelor in a private session: its start directory on drive D, its windows, records and boxes
// as the user sees them, and the guest helpers that stand at the other ends (pmprobe, vkagent).
#pragma once

#include "actions.h"
#include "harness.h"
#include "wire.h"

#include <filesystem>
#include <fstream>
#include <thread>

namespace vk {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char *kBoxTitle = "PM/WPS Drag/Drop Sample Program";
constexpr const char *kAgentBoxTitle = "Vaskelor DragAgent object";
constexpr const char *kFrameTitle = "PM/WPS Drag/Drop Sample";
constexpr unsigned long kFidClient = 0x8008;
constexpr unsigned long kHwndDesktop = 0x80000001;
// What the program says when there is no shell to register with, create in, or destroy from.
constexpr const char *kRegisterBox = "\nWinRegisterObjectClasst rc(1057)";
constexpr const char *kCreateBox = "\nWinCreateObject rc(1057)";
constexpr const char *kDestroyBox = "Coudn't locate agent object to destroy it";

inline std::string guestBin() {
    return OS2_GUEST_BIN_DIR;
}
inline std::string buildRoot() {
    return fs::path(OS2_GUEST_BIN_DIR).parent_path().string();
}
// The program's own icon: a small real OS/2 icon every build makes.
inline std::string sampleIcon() {
    return buildRoot() + "/app/vaskelor.ico";
}
inline std::string realIcons() {
    return (fs::path(OS2_TEST_SOURCE_DIR) / "../../shared/testdata/os2-icons").lexically_normal();
}
inline bool have(const std::string &guestName) {
    return fs::exists(guestBin() + "/" + guestName);
}

// A guest program answering one line per command line (pmprobe, vkagent).
class Helper {
  public:
    Helper(os2ctl::Session &s, const std::string &exe, const os2ctl::RunOptions &o = {})
        : program_(s.run(e2e::guestExe(exe), {}, o)) {
        first_ = program_ ? program_->readLine(20s).value_or("timeout") : "dead";
    }
    bool ready() const { return first_.rfind("ready", 0) == 0; }
    const std::string &firstLine() const { return first_; }
    void send(const std::string &command) { program_->writeLine(command); }
    std::string read(std::chrono::milliseconds t = 20s) {
        return program_->readLine(t).value_or("timeout");
    }
    std::string ask(const std::string &command) {
        send(command);
        return read();
    }

  private:
    std::unique_ptr<os2ctl::Program> program_;
    std::string first_;
};

class VaskelorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have("Vaskelor.exe"))
            GTEST_SKIP() << "guest/Vaskelor.exe is not built";
        root = session.dir() + "/d";
        fs::create_directories(root);
        session.settings().drives['D'] = root;
    }

    void TearDown() override {
        if (program && !exited) {
            for (const auto &box : openBoxes())
                ADD_FAILURE() << "box still up at the end: " << box.dump();
        }
    }

    // ---- the start directory ----
    std::string dirOf(const std::string &rel) const {
        return rel.empty() ? root : (fs::path(root) / rel).string();
    }
    void icon(const std::string &rel, const std::string &from = "") const {
        fs::path p = fs::path(root) / rel;
        fs::create_directories(p.parent_path());
        fs::copy_file(from.empty() ? sampleIcon() : from, p, fs::copy_options::overwrite_existing);
    }
    void file(const std::string &rel, const std::string &content) const {
        fs::path p = fs::path(root) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

    // ---- the program ----
    void start(const std::string &cwdRel = "", const std::map<std::string, std::string> &env = {}) {
        std::string error;
        if (!serverUp) {
            ASSERT_TRUE(session.startServer(&error)) << error;
            serverUp = true;
        }
        os2ctl::RunOptions o;
        o.cwd = dirOf(cwdRel);
        o.env = env;
        program = session.run(guestBin() + "/Vaskelor.exe", {}, o);
        ASSERT_TRUE(program);
        pid = program->pid();
    }
    void startServer() {
        std::string error;
        ASSERT_TRUE(session.startServer(&error)) << error;
        serverUp = true;
    }
    // Starts the program without a shell: the agent can't be registered or created.
    void startWithoutShell(const std::string &cwdRel = "",
                           const std::map<std::string, std::string> &env = {}) {
        start(cwdRel, env);
        ASSERT_TRUE(closeBox(kRegisterBox));
        ASSERT_TRUE(closeBox(kCreateBox));
    }
    // The program's exit code; closes the box the shutdown shows without a shell.
    std::optional<int> exitWithoutShell() {
        EXPECT_TRUE(closeBox(kDestroyBox));
        return waitExit();
    }
    std::optional<int> waitExit(std::chrono::milliseconds t = 20s) {
        auto code = program->wait(t);
        exited = code.has_value();
        return code;
    }

    // Closes the window as F3 does, whichever window has the focus after the boxes.
    bool closeWindow() {
        nlohmann::json f = frame();
        if (f.is_null())
            return false;
        nlohmann::json p = {{"hwnd", f["hwnd"]}, {"msg", 0x20}, {"mp1", 20}, {"mp2", 3}};
        auto r = session.control(os2wire::kOpCtlPost, p.dump());
        return r && r->value("ok", false);
    }

    // ---- message boxes ----
    std::vector<nlohmann::json> openBoxes() const {
        std::vector<nlohmann::json> out;
        for (const auto &b : os2ctl::openBoxes(session))
            out.push_back(b);
        return out;
    }
    // Every box shown so far, in order: "title: text".
    std::vector<std::string> boxesShown() const {
        std::vector<std::string> out;
        for (const auto &e : session.journal())
            if (e["kind"] == "msgbox_shown")
                out.push_back(e["title"].get<std::string>() + ": " + e["text"].get<std::string>());
        return out;
    }
    // Waits for the one box up to be the program's with exactly `text`, and closes it with OK.
    ::testing::AssertionResult closeBox(const std::string &text, const char *title = kBoxTitle,
                                        std::chrono::milliseconds t = 20s) {
        auto deadline = std::chrono::steady_clock::now() + t;
        std::vector<nlohmann::json> up;
        while ((up = openBoxes()).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        if (up.empty())
            return ::testing::AssertionFailure()
                   << "no box \"" << text << "\" came; program alive: " << alive();
        const nlohmann::json &box = up.back();
        if (box["text"] != text || box["title"] != title)
            return ::testing::AssertionFailure()
                   << "expected \"" << text << "\", got " << box.dump();
        size_t closed = closedBoxes();
        nlohmann::json post = {{"hwnd", box["hwnd"]}, {"msg", 0x20}, {"mp1", 1}, {"mp2", 0}};
        session.control(os2wire::kOpCtlPost, post.dump());
        while (closedBoxes() == closed && std::chrono::steady_clock::now() < deadline + 5s)
            std::this_thread::sleep_for(5ms);
        if (closedBoxes() == closed)
            return ::testing::AssertionFailure() << "the box did not close: " << box.dump();
        return ::testing::AssertionSuccess();
    }
    // A place in the journal, for what comes after it.
    size_t mark() const { return session.journal().size(); }
    // The texts of the first n boxes shown after `since`, once there are that many.
    std::vector<std::string> waitShown(size_t since, size_t n, std::chrono::milliseconds t = 20s) {
        auto deadline = std::chrono::steady_clock::now() + t;
        std::vector<std::string> out;
        do {
            out.clear();
            auto journal = session.journal();
            for (size_t i = since; i < journal.size(); ++i)
                if (journal[i]["kind"] == "msgbox_shown" && journal[i]["pid"] == pid)
                    out.push_back(journal[i]["text"]);
            if (out.size() >= n)
                break;
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return out;
    }
    // Closes the boxes that are up, the newest (innermost) first.
    void closeAll() {
        for (auto up = openBoxes(); !up.empty(); up = openBoxes())
            if (!closeBox(up.back()["text"], up.back()["title"].get<std::string>().c_str())) {
                ADD_FAILURE() << "a box that does not close: " << up.back().dump();
                return;
            }
    }
    size_t closedBoxes() const {
        size_t n = 0;
        for (const auto &e : session.journal())
            n += e["kind"] == "msgbox_closed";
        return n;
    }
    // True when no box comes within `t`.
    bool noBoxFor(std::chrono::milliseconds t) const {
        auto deadline = std::chrono::steady_clock::now() + t;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!openBoxes().empty())
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    bool alive() { return program && !program->wait(0ms); }

    // ---- windows and records ----
    nlohmann::json windows() {
        auto list = session.control(os2wire::kOpCtlWindows);
        return list ? *list : nlohmann::json::object();
    }
    // The program's main frame, or null.
    nlohmann::json frame() {
        for (const auto &w : windows().value("windows", nlohmann::json::array()))
            if (w["pid"] == pid && w["id"] == 1 && w["parent"] == kHwndDesktop &&
                w["text"] == kFrameTitle)
                return w;
        return nullptr;
    }
    // The frame once it is on the screen.
    nlohmann::json waitFrame(std::chrono::milliseconds t = 20s) {
        auto deadline = std::chrono::steady_clock::now() + t;
        nlohmann::json f;
        while (((f = frame()).is_null() || !f["visible"]) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        if (f.is_null() || !f["visible"])
            return nullptr;
        // The window shows before its icons go in and the focus moves to the container: the
        // program has settled once its thread waits for messages with nothing queued.
        session.waitIdle(f["hwnd"].get<uint32_t>());
        f = frame();
        return f.is_null() || !f["visible"] ? nlohmann::json(nullptr) : f;
    }
    std::vector<nlohmann::json> childrenOf(unsigned long hwnd) {
        std::vector<nlohmann::json> out;
        for (const auto &w : windows().value("windows", nlohmann::json::array()))
            if (w["parent"] == hwnd)
                out.push_back(w);
        return out;
    }
    nlohmann::json container() {
        nlohmann::json f = frame();
        if (f.is_null())
            return nullptr;
        for (const auto &w : childrenOf(f["hwnd"]))
            if (w["id"] == kFidClient)
                return w;
        return nullptr;
    }
    nlohmann::json records() {
        nlohmann::json c = container();
        if (c.is_null())
            return nullptr;
        auto d =
            session.control(os2wire::kOpCtlDescribe,
                            "{\"hwnd\":" + std::to_string(c["hwnd"].get<unsigned long>()) + "}");
        return d ? *d : nlohmann::json(nullptr);
    }
    std::vector<std::string> recordNames() {
        std::vector<std::string> out;
        nlohmann::json r = records();
        if (r.is_array())
            for (const auto &e : r)
                out.push_back(e["text"]);
        return out;
    }
    // The record's icon centre on the screen.
    std::pair<int, int> recordPoint(const std::string &name) {
        nlohmann::json c = container();
        for (const auto &e : records())
            if (e["text"] == name) {
                int x = c["rect"][0].get<int>() +
                        (e["icon"][0].get<int>() + e["icon"][2].get<int>()) / 2;
                int y = c["rect"][1].get<int>() +
                        (e["icon"][1].get<int>() + e["icon"][3].get<int>()) / 2;
                return {x, y};
            }
        ADD_FAILURE() << "no record " << name;
        return {0, 0};
    }
    // A point in the container below its records, on empty space.
    std::pair<int, int> emptyPoint() {
        nlohmann::json c = container();
        return {c["rect"][0].get<int>() + c["rect"][2].get<int>() - 20,
                c["rect"][1].get<int>() + 20};
    }

    // ---- the journal ----
    std::vector<nlohmann::json> journalOf(const std::string &kind) const {
        std::vector<nlohmann::json> out;
        for (const auto &e : session.journal())
            if (e["kind"] == kind && e["pid"] == pid)
                out.push_back(e);
        return out;
    }
    // Classes of the windows the program created, in order.
    std::vector<std::string> createdClasses() const {
        std::vector<std::string> out;
        for (const auto &e : journalOf("window_created"))
            out.push_back(e["class"]);
        return out;
    }

    os2ctl::Session session;
    std::string root;
    std::unique_ptr<os2ctl::Program> program;
    int pid = -1;
    bool serverUp = false;
    bool exited = false;
};

// The whole system: the server and the real shell, ready to load Orvintal.dll, beside the
// program, with what the tests of the whole system ask of the shell and the shared heap.
class SystemTest : public VaskelorTest {
  protected:
    // Starts the server and the shell; skips when a part of the system is not built. A test that
    // goes on setting up checks IsSkipped() and HasFatalFailure() first.
    void SetUp() override {
        VaskelorTest::SetUp();
        if (IsSkipped())
            return;
        if (!have("wpshell.exe") || !have("Orvintal.dll") || !have("agentdriver.exe"))
            GTEST_SKIP() << "wpshell.exe, Orvintal.dll or agentdriver.exe is not built";
        startServer();
        std::string error;
        shell = session.startShell(shellOptions(), &error);
        ASSERT_TRUE(shell) << error;
    }
    // What the shell is started with (its environment: fault settings, for instance).
    virtual os2ctl::RunOptions shellOptions() const { return {}; }

    // The shell object with that title (or, with `byClass`, of that class), or null.
    nlohmann::json object(const std::string &name, bool byClass = false) {
        if (auto listing = session.shellObjects())
            for (const auto &o : (*listing)["objects"])
                if (o.value(byClass ? "class" : "title", "") == name)
                    return o;
        return nullptr;
    }
    // Waits until the program's frame is up, its agent object exists and the handshake is over
    // (the frame's timer stopped and the agent has read its post).
    void waitAgentReady() {
        ASSERT_FALSE(waitFrame().is_null());
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (object("Orvintal", true).is_null() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(object("Orvintal", true).is_null());
        ASSERT_TRUE(os2ctl::waitSettled(session, frame()["hwnd"], 20s)) << "the handshake ends";
        ASSERT_TRUE(os2ctl::waitClassIdle(session, "CommWindow"));
    }
    static std::pair<int, int> middle(const nlohmann::json &rect) {
        return {(rect[0].get<int>() + rect[2].get<int>()) / 2,
                (rect[1].get<int>() + rect[3].get<int>()) / 2};
    }
    // The blocks the shared heap has handed out, as the server reads them from the pool.
    long heapBlocks() {
        if (auto holdings = session.control(os2wire::kOpCtlHoldings))
            for (const auto &o : (*holdings)["shared_memory"]) {
                std::string name = o.value("name", "");
                if (name.size() >= 8 && name.compare(name.size() - 8, 8, "HEAP.MEM") == 0)
                    return o.value("pool_blocks", -1L);
            }
        return -1;
    }

    std::unique_ptr<os2ctl::Program> shell;
};

} // namespace vk
