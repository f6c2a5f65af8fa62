// Orvintal's communication thread and window across processes: agentclass.exe builds the class
// from Orvintal.dll and initialises it (as the shell does), agentdriver.exe plays the program's
// side of the protocol, and queueview.exe shows the debug print queue.
#include "harness.h"

#include "wire.h"

#include <map>
#include <thread>
#include <unistd.h>

using e2e::SessionTest;

namespace {

constexpr const char *kAgentTitle = "Vaskelor DragAgent object";
constexpr const char *kHeapName = "\\SHAREMEM\\HULMARSK\\VASKELOR\\HEAP.MEM";
constexpr const char *kCommName = "\\SHAREMEM\\HULMARSK\\VASKELOR\\COMMDATA.MEM";
constexpr unsigned long kWmCommand = 0x0020;

// The class's process: answers "initialised 1" once wpclsInitData has returned.
class ClassHost {
  public:
    ClassHost(os2ctl::Session &s, const std::string &faults = "") {
        os2ctl::RunOptions options;
        if (!faults.empty())
            options.env["OS2_FAULTS"] = faults;
        program_ = s.run(e2e::guestExe("agentclass.exe"), {"lifecycle"}, options);
    }
    bool initialised() {
        for (int i = 0; i < 4; ++i) {
            auto line = program_->readLine(std::chrono::seconds(20));
            if (!line)
                return false;
            if (*line == "initialised 1")
                return true;
        }
        return false;
    }
    // wpclsUnInitData; how long it took, -1 when it did not answer.
    long uninit() {
        program_->writeLine("uninit");
        auto line = program_->readLine(std::chrono::seconds(30));
        if (!line || line->rfind("uninit_ms ", 0) != 0)
            return -1;
        return std::stol(line->substr(10));
    }
    int pid() const { return program_->pid(); }
    os2ctl::Program &program() { return *program_; }

  private:
    std::unique_ptr<os2ctl::Program> program_;
};

class Driver {
  public:
    explicit Driver(os2ctl::Session &s) : program_(s.run(e2e::guestExe("agentdriver.exe"), {})) {
        ready_ = program_->readLine(std::chrono::seconds(20)).value_or("") == "ready";
    }
    bool ready() const { return ready_; }
    void send(const std::string &command) { program_->writeLine(command); }
    std::string answer() {
        return program_->readLine(std::chrono::seconds(20)).value_or("timeout");
    }
    std::string ask(const std::string &command) {
        send(command);
        return answer();
    }
    std::vector<std::string> replies() {
        send("replies");
        std::vector<std::string> out;
        for (std::string line; (line = answer()) != "end" && line != "timeout";)
            out.push_back(line);
        return out;
    }
    // Waits until the communication block names a window; that window.
    std::string waitComm() {
        for (int i = 0; i < 200; ++i) {
            std::string hwnd = ask("comm");
            if (hwnd != "0")
                return hwnd;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "0";
    }
    int pid() const { return program_->pid(); }

  private:
    std::unique_ptr<os2ctl::Program> program_;
    bool ready_ = false;
};

std::map<int, int> holdersOf(os2ctl::Session &s, const std::string &name) {
    std::map<int, int> out;
    if (auto holdings = s.control(os2wire::kOpCtlHoldings))
        for (const auto &o : (*holdings)["shared_memory"])
            if (o["name"] == name)
                for (const auto &[pid, count] : o["holders"].items())
                    out[std::stoi(pid)] = count.get<int>();
    return out;
}

class AgentCommTest : public SessionTest {
  protected:
    void SetUp() override {
        if (::access(e2e::guestExe("agentclass.exe").c_str(), X_OK) != 0)
            GTEST_SKIP() << "agentclass.exe is not built: the shell's classes (PMWP) are missing";
        SessionTest::SetUp();
    }

    std::vector<nlohmann::json> kinds(const std::string &kind, int pid) const {
        std::vector<nlohmann::json> out;
        for (const auto &e : session.journal())
            if (e["kind"] == kind && e["pid"] == pid)
                out.push_back(e);
        return out;
    }

    // Sends a command that is to show the agent's box `text` in the class's process, closes the
    // box as a user would, and returns the command's answer.
    std::string withBox(Driver &driver, int pid, const std::string &command,
                        const std::string &text) {
        driver.send(command);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::vector<nlohmann::json> shown;
        while ((shown = kinds("msgbox_shown", pid)).size() <= boxes_) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "no box \"" << text << "\" after \"" << command << "\"";
                return driver.answer();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const nlohmann::json box = shown[boxes_++];
        EXPECT_EQ(box["title"], kAgentTitle);
        EXPECT_EQ(box["text"], text) << "after \"" << command << "\"";
        std::string request = "{\"hwnd\":" + std::to_string(box["hwnd"].get<unsigned long>()) +
                              ",\"msg\":" + std::to_string(kWmCommand) + ",\"mp1\":1,\"mp2\":0}";
        auto posted = session.control(os2wire::kOpCtlPost, request);
        EXPECT_TRUE(posted && posted->value("ok", false));
        return driver.answer();
    }

    size_t boxes_ = 0;
};

TEST_F(AgentCommTest, WindowPublishesServesRefusesStrangeAddressesAndEndsWithTheClass) {
    ClassHost host(session);
    ASSERT_TRUE(host.initialised());
    Driver driver(session);
    ASSERT_TRUE(driver.ready());
    ASSERT_NE(driver.ask("open"), "0 0");
    const std::string comm = driver.waitComm();
    ASSERT_NE(comm, "0") << "the window published its handle";
    EXPECT_EQ(holdersOf(session, kHeapName)[host.pid()], 1);
    EXPECT_EQ(holdersOf(session, kCommName)[host.pid()], 1);

    // Messages the window does not serve get default processing.
    EXPECT_EQ(driver.ask("send 0x1005 0 0"), "0");
    EXPECT_EQ(driver.ask("send 0x1234 5 6"), "0");

    // Before UM_SET_SOMOBJECT the agent knows no object to format the item.
    const std::string item = driver.ask("item");
    ASSERT_NE(item, "0");
    EXPECT_EQ(withBox(driver, host.pid(), "send 0x1001 " + item + " 0",
                      "FormatDragItem somObject not set at this point!"),
              "0");
    EXPECT_EQ(driver.ask("send 0x1004 frame 0"), "0");

    // A handle that names no object leaves the agent without one, silently.
    EXPECT_EQ(driver.ask("post 0x1002 0x2FFFF 0"), "1");
    EXPECT_EQ(withBox(driver, host.pid(), "send 0x1001 " + item + " 0",
                      "FormatDragItem somObject not set at this point!"),
              "0");

    // Item ids any process may send: none is taken for a record of an object.
    for (const std::string &id : {std::string("0"), std::string("8"), std::string("0x1234"), item,
                                  comm, std::string("0xFFFFFFF8")}) {
        EXPECT_EQ(
            withBox(driver, host.pid(), "send 0x1000 " + id + " frame", "No somObject supplied!"),
            "0")
            << id;
        EXPECT_EQ(driver.ask("send 0x1006 " + id + " 0"), "0") << id;
    }
    EXPECT_TRUE(driver.replies().empty()) << "no report for an item without an object";
    EXPECT_EQ(kinds("msgbox_shown", host.pid()).size(), boxes_) << "no other box";

    // The class's end: the thread quits, the window lets go of both objects, the block still
    // names the window, and sends to it fail.
    long took = host.uninit();
    EXPECT_GE(took, 2500);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (holdersOf(session, kHeapName).count(host.pid()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(holdersOf(session, kHeapName).count(host.pid()), 0u);
    EXPECT_EQ(holdersOf(session, kCommName).count(host.pid()), 0u);
    EXPECT_EQ(holdersOf(session, kCommName)[driver.pid()], 1);
    EXPECT_EQ(driver.ask("comm"), comm) << "nobody clears the published handle";
    EXPECT_EQ(driver.ask("send 0x1001 " + item + " 0"), "0");
    EXPECT_EQ(kinds("msgbox_shown", host.pid()).size(), boxes_) << "the window is gone";
}

TEST_F(AgentCommTest, ThreadThatCannotStartBeepsAndWritesToTheDebugQueue) {
    auto viewer = session.run(e2e::guestExe("queueview.exe"), {});
    ASSERT_NE(viewer->readLine(std::chrono::seconds(20)).value_or("").find("PRINTF32"),
              std::string::npos);
    ClassHost host(session, "_beginthread@1");
    ASSERT_TRUE(host.initialised());
    auto line = viewer->readLine(std::chrono::seconds(20)).value_or("none");
    EXPECT_NE(line.find(" pid "), std::string::npos);
    EXPECT_NE(line.find(std::to_string(host.pid()) + " - _beginthread failed in CommwinCreate"),
              std::string::npos)
        << line;
    auto beeps = kinds("beep", host.pid());
    ASSERT_EQ(beeps.size(), 1u);
    EXPECT_EQ(beeps[0]["frequency"], 1000);
    EXPECT_EQ(beeps[0]["duration"], 1000);
    EXPECT_TRUE(kinds("msgbox_shown", host.pid()).empty()) << "a shell thread shows no box";
    EXPECT_GE(host.uninit(), 2500) << "with no window nothing is posted, and the pause stays";
}

struct StartFault {
    const char *name;
    std::string faults;
    std::string text;
};

void PrintTo(const StartFault &f, std::ostream *os) {
    *os << f.name;
}

class StartFaults : public AgentCommTest, public ::testing::WithParamInterface<StartFault> {};

TEST_P(StartFaults, ReportAndEndTheThreadWithoutAWindow) {
    Driver driver(session);
    ASSERT_TRUE(driver.ready());
    ASSERT_NE(driver.ask("open"), "0 0");
    ClassHost host(session, GetParam().faults);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (kinds("msgbox_shown", host.pid()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto boxes = kinds("msgbox_shown", host.pid());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["title"], kAgentTitle);
    EXPECT_EQ(boxes[0]["text"], GetParam().text);
    std::string request = "{\"hwnd\":" + std::to_string(boxes[0]["hwnd"].get<unsigned long>()) +
                          ",\"msg\":" + std::to_string(kWmCommand) + ",\"mp1\":1,\"mp2\":0}";
    EXPECT_TRUE(session.control(os2wire::kOpCtlPost, request));
    ASSERT_TRUE(host.initialised());
    EXPECT_EQ(driver.ask("comm"), "0") << "no window was published";
    EXPECT_GE(host.uninit(), 2500);
}

INSTANTIATE_TEST_SUITE_P(AgentComm, StartFaults,
                         ::testing::Values(StartFault{"NoMemoryForTheRecord", "malloc@1",
                                                      "Out of memory in CommThread!"},
                                           StartFault{"WindowCannotBeCreated",
                                                      "WinCreateWindow@1=0x1001",
                                                      "WinCreateWindow failed with rc(1001)"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
