// Orvintal inside the real Workplace Shell: wpshell.exe loads the library when agentdriver.exe
// (the program's side of the protocol) registers the class, the agent object lives on the desktop,
// and its icon is dragged with the mouse onto other shell objects.
#include "harness.h"

#include "actions.h"
#include "wire.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using e2e::SessionTest;

namespace {

constexpr const char *kHeapName = "\\SHAREMEM\\HULMARSK\\VASKELOR\\HEAP.MEM";
constexpr const char *kCommName = "\\SHAREMEM\\HULMARSK\\VASKELOR\\COMMDATA.MEM";
constexpr const char *kAgentTitle = "Vaskelor DragAgent";

class Driver {
  public:
    explicit Driver(os2ctl::Session &s) : program_(s.run(e2e::guestExe("agentdriver.exe"), {})) {
        ready_ = program_->readLine(std::chrono::seconds(20)).value_or("") == "ready";
    }
    bool ready() const { return ready_; }
    std::string ask(const std::string &command) {
        program_->writeLine(command);
        return read(std::chrono::seconds(30));
    }
    void send(const std::string &command) { program_->writeLine(command); }
    std::string read(std::chrono::milliseconds wait) {
        return program_->readLine(wait).value_or("timeout");
    }
    // What reached the driver's frame, waiting up to `wait` for at least one line.
    std::vector<std::string> replies(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            program_->writeLine("replies");
            std::vector<std::string> out;
            for (std::string line;
                 (line = program_->readLine(std::chrono::seconds(20)).value_or("end")) != "end";)
                out.push_back(line);
            if (!out.empty() || std::chrono::steady_clock::now() >= deadline)
                return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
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

class AgentShellTest : public SessionTest {
  protected:
    void SetUp() override {
        if (::access(e2e::guestExe("wpshell.exe").c_str(), X_OK) != 0 ||
            ::access(e2e::guestExe("agentdriver.exe").c_str(), X_OK) != 0)
            GTEST_SKIP() << "wpshell.exe or agentdriver.exe is not built";
        SessionTest::SetUp();
        std::string error;
        shell = session.startShell(shellOptions(), &error);
        ASSERT_TRUE(shell) << error;
    }

    virtual os2ctl::RunOptions shellOptions() { return {}; }

    nlohmann::json object(const std::string &title) {
        if (auto listing = session.shellObjects())
            for (const auto &o : (*listing)["objects"])
                if (o.value("title", "") == title)
                    return o;
        return nullptr;
    }

    // Drags the object's icon onto the other's with mouse button 2, as a user would.
    void dragOnto(const std::string &from, const std::string &to) {
        auto a = object(from), b = object(to);
        ASSERT_TRUE(a.is_object() && a.contains("rect")) << from << " is not on the desktop";
        ASSERT_TRUE(b.is_object() && b.contains("rect")) << to << " is not on the desktop";
        auto mid = [](const nlohmann::json &r, int i) {
            return (r[i].get<int>() + r[i + 2].get<int>()) / 2;
        };
        ASSERT_TRUE(os2ctl::drag(session, mid(a["rect"], 0), mid(a["rect"], 1), mid(b["rect"], 0),
                                 mid(b["rect"], 1), 2));
    }

    std::string log() {
        std::ifstream in(session.dir() + "/shell/shell.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Waits until the shell's log holds `text`.
    bool logHas(const std::string &text,
                std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    int holders(const std::string &name, int pid) {
        if (auto holdings = session.control(os2wire::kOpCtlHoldings))
            for (const auto &o : (*holdings)["shared_memory"])
                if (o["name"] == name && o["holders"].contains(std::to_string(pid)))
                    return o["holders"][std::to_string(pid)].get<int>();
        return 0;
    }

    // Only boxes the test expects and closes; every other one of the shell's fails the test.
    std::vector<nlohmann::json> shellBoxes() {
        std::vector<nlohmann::json> out;
        for (const auto &e : session.journal())
            if (e["kind"] == "msgbox_shown" && e["pid"] == shell->pid())
                out.push_back(e);
        out.erase(out.begin(), out.begin() + std::min(out.size(), dismissed));
        return out;
    }

    std::unique_ptr<os2ctl::Program> shell;
    size_t dismissed = 0;
};

TEST_F(AgentShellTest, DropOnAFolderBeforeTheAgentKnowsItsWindowIsLeftToTheShell) {
    Driver driver(session);
    ASSERT_TRUE(driver.ready());
    ASSERT_EQ(driver.ask("register Orvintal"), "1 0");
    ASSERT_NE(driver.ask("createobj WPFolder Box OBJECTID=<BOX>"), "0");
    std::string agent = driver.ask("create");
    ASSERT_NE(agent, "0");
    ASSERT_TRUE(object(kAgentTitle).is_object());
    // No UM_SET_SOMOBJECT yet: the object's hwndComm names no window, so the drop is not handled
    // and the shell moves the object into the folder.
    dragOnto(kAgentTitle, "Box");
    EXPECT_TRUE(logHas("In Orvintal:Agent_wpDroppedOnObject \n")) << "the override ran";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (object(kAgentTitle).value("location", "") == "<WP_DESKTOP>" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(object(kAgentTitle).value("location", ""), "<WP_DESKTOP>")
        << "a drop the agent did not handle moves it";
    EXPECT_TRUE(shellBoxes().empty());
}

TEST_F(AgentShellTest, TheAgentServesTheProgramInsideTheShell) {
    Driver driver(session);
    ASSERT_TRUE(driver.ready());
    ASSERT_EQ(driver.ask("register Orvintal"), "1 0");
    ASSERT_NE(driver.ask("open"), "0 0");
    const std::string comm = driver.waitComm();
    ASSERT_NE(comm, "0") << "the communication window published itself";
    EXPECT_EQ(holders(kHeapName, shell->pid()), 1);
    EXPECT_EQ(holders(kCommName, shell->pid()), 1);

    // The class as the shell sees it: its own title, and style bits 0x10 and 0x80 added.
    auto listing = session.shellObjects();
    ASSERT_TRUE(listing);
    for (const auto &c : (*listing)["classes"])
        if (c["name"] == "Orvintal") {
            EXPECT_EQ(c["title"], "ORVINTAL");
            EXPECT_EQ(c["style"].get<unsigned long>() & 0x90, 0x90u);
        }

    const std::string editor = driver.ask(
        "createobj WPProgram Editor EXENAME=C:\\BIN\\EDIT.EXE;STARTUPDIR=C:\\WORK;OBJECTID=<ED>");
    ASSERT_NE(editor, "0");
    const std::string box = driver.ask("createobj WPFolder Box OBJECTID=<BOX>");
    ASSERT_NE(box, "0");
    const std::string agent = driver.ask("create");
    ASSERT_NE(agent, "0");

    // The handshake: the agent learns its object.
    EXPECT_EQ(driver.ask("post 0x1002 " + agent + " 0"), "1");
    const std::string item = driver.ask("item");
    ASSERT_NE(item, "0");
    // The post may still wait in the window's queue when the send comes (sends go first): then
    // the agent says it has no object yet, and the user closes that box.
    std::string formatted;
    for (int i = 0; i < 20 && formatted != "1"; ++i) {
        driver.send("send 0x1001 " + item + " 0");
        while ((formatted = driver.read(std::chrono::milliseconds(100))) == "timeout")
            if (!shellBoxes().empty() && os2ctl::dismissBox(session, "somObject not set"))
                ++dismissed;
    }
    EXPECT_EQ(formatted, "1") << "the agent object formatted the item";
    auto fields = e2e::words(driver.ask("show " + item));
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[1], std::to_string(object(kAgentTitle).value("record", 0ul)))
        << "ulItemID is the agent object's record";
    EXPECT_TRUE(shellBoxes().empty());

    // Reports on dropped objects, asked by their records.
    EXPECT_EQ(driver.ask("send 0x1000 " + fields[1] + " frame"), "0");
    auto replies = driver.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "reply 0 [Orvintal] [Vaskelor DragAgent] [] [] []");
    EXPECT_EQ(driver.ask("send 0x1006 " + fields[1] + " 0"), "0");
    const std::string editorRecord = std::to_string(object("Editor").value("record", 0ul));
    EXPECT_EQ(driver.ask("send 0x1000 " + editorRecord + " frame"), "0");
    replies = driver.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "reply 1 [WPProgram] [Editor] [C:\\BIN\\EDIT.EXE] [] [C:\\WORK]");
    EXPECT_EQ(driver.ask("send 0x1006 " + editorRecord + " 0"), "0");
    EXPECT_TRUE(shellBoxes().empty());

    // A title longer than the report's field is cut to fit, terminator included.
    const std::string longTitle(150, 'T');
    ASSERT_NE(driver.ask("createobj WPProgram " + longTitle + " EXENAME=C:\\X.EXE"), "0");
    const std::string longRecord = std::to_string(object(longTitle).value("record", 0ul));
    EXPECT_EQ(driver.ask("send 0x1000 " + longRecord + " frame"), "0");
    replies = driver.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0],
              "reply 1 [WPProgram] [" + longTitle.substr(0, 99) + "] [C:\\X.EXE] [] []");

    // Reports that cannot be posted (no such frame) are given back: far more of them than the
    // shared heap could hold leave room for the next one.
    for (int i = 0; i < 80; ++i)
        ASSERT_EQ(driver.ask("send 0x1000 " + editorRecord + " 0x80FFFFF0"), "0") << i;
    EXPECT_EQ(driver.ask("send 0x1000 " + editorRecord + " frame"), "0");
    EXPECT_EQ(driver.replies().size(), 1u);
    EXPECT_TRUE(shellBoxes().empty()) << "the heap never ran out";

    // A drop before any drag of the program reaches no window, and is handled all the same: the
    // agent stays where it is, also when dropped on a folder.
    dragOnto(kAgentTitle, "Box");
    EXPECT_TRUE(logHas("In Orvintal:Agent_wpDroppedOnObject \n"));
    EXPECT_TRUE(driver.replies(std::chrono::milliseconds(500)).empty());
    EXPECT_EQ(object(kAgentTitle).value("location", ""), "<WP_DESKTOP>");

    // The drag frame gets the target's handle; a second frame replaces the first.
    EXPECT_EQ(driver.ask("send 0x1004 frame 0"), "0");
    dragOnto(kAgentTitle, "Editor");
    replies = driver.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "dropped " + editor);
    Driver second(session);
    ASSERT_TRUE(second.ready());
    ASSERT_NE(second.ask("open"), "0 0");
    EXPECT_EQ(second.ask("send 0x1004 frame 0"), "0");
    dragOnto(kAgentTitle, "Box");
    replies = second.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "dropped " + box);
    EXPECT_TRUE(driver.replies(std::chrono::milliseconds(500)).empty());
    EXPECT_EQ(object(kAgentTitle).value("location", ""), "<WP_DESKTOP>");

    // Traces: only after the first icon query, which comes after the class's initialisation.
    std::string text = log();
    EXPECT_NE(text.find("In Orvintal:Agent_wpDraggedOverObject \n"), std::string::npos);
    EXPECT_EQ(text.find("In M_Orvintal:AgentCls_wpclsInitData \n"), std::string::npos);
    EXPECT_NE(text.find("orvintal.cpp\": "), std::string::npos);

    // Requests with addresses that are no object's record change nothing and crash nothing.
    for (const std::string &id : {std::string("0"), std::string("0x1234"), item, comm})
        EXPECT_EQ(driver.ask("send 0x1006 " + id + " 0"), "0") << id;
    EXPECT_FALSE(shell->wait(std::chrono::milliseconds(10))) << "the shell is alive";

    // The class's end: the communication thread goes, with its hold on both shared objects.
    EXPECT_EQ(driver.ask("destroy " + agent), "1");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(driver.ask("deregister"), "1");
    EXPECT_TRUE(logHas("In M_Orvintal:AgentCls_wpclsUnInitData \n"));
    EXPECT_TRUE(logHas("class Orvintal released", std::chrono::seconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(holders(kHeapName, shell->pid()), 0);
    EXPECT_EQ(holders(kCommName, shell->pid()), 0);
    EXPECT_EQ(driver.ask("comm"), comm) << "the block still names the old window";
    EXPECT_EQ(driver.ask("send 0x1001 " + item + " 0"), "0");
}

// The shell cannot start the communication thread: no box in the shell, a beep, and a line on
// the debug print queue for whoever views it.
class AgentShellNoThreadTest : public AgentShellTest {
  protected:
    os2ctl::RunOptions shellOptions() override {
        os2ctl::RunOptions options;
        options.env["OS2_FAULTS"] = "_beginthread@1";
        return options;
    }
};

TEST_F(AgentShellNoThreadTest, BeepsAndWritesTheDebugLine) {
    auto viewer = session.run(e2e::guestExe("queueview.exe"), {});
    ASSERT_NE(viewer->readLine(std::chrono::seconds(20)).value_or("").find("PRINTF32"),
              std::string::npos);
    Driver driver(session);
    ASSERT_TRUE(driver.ready());
    ASSERT_EQ(driver.ask("register Orvintal"), "1 0") << "the class is there all the same";
    auto line = viewer->readLine(std::chrono::seconds(20)).value_or("none");
    char pid[16];
    std::snprintf(pid, sizeof pid, "%04d", shell->pid());
    EXPECT_NE(line.find(std::string("pid ") + pid + " - _beginthread failed in CommwinCreate"),
              std::string::npos)
        << line;
    int beeps = 0;
    for (const auto &e : session.journal())
        if (e["kind"] == "beep" && e["pid"] == shell->pid()) {
            ++beeps;
            EXPECT_EQ(e["frequency"], 1000);
            EXPECT_EQ(e["duration"], 1000);
        }
    EXPECT_EQ(beeps, 1);
    EXPECT_TRUE(shellBoxes().empty());
    ASSERT_NE(driver.ask("open"), "0 0");
    EXPECT_EQ(driver.ask("comm"), "0") << "no window, nothing published";
}

} // namespace
