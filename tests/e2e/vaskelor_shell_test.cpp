// Vaskelor with the Workplace Shell and its agent, Orvintal.dll, in the shell's process: the
// handshake, an icon dragged onto a folder becomes the folder's icon, shell objects dropped on
// the window are described, and the agent object's lifecycle across runs.
#include "vaskelor_fixture.h"

#include <csignal>

namespace {

using namespace vk;

constexpr const char *kAgentId = "<OrvintalObject>";

class ShellTest : public VaskelorTest {
  protected:
    void SetUp() override {
        VaskelorTest::SetUp();
        if (IsSkipped())
            return;
        if (!have("wpshell.exe"))
            GTEST_SKIP() << "guest/wpshell.exe is not built";
        if (!have("Orvintal.dll"))
            GTEST_SKIP() << "guest/Orvintal.dll is not built";
        desktop = os2wire::privateDriveDir(session.dir()) + "/Desktop";
        fs::create_directories(desktop);
    }
    void TearDown() override {
        VaskelorTest::TearDown();
        if (shell)
            session.stop();
    }

    void startShell() {
        if (!serverUp)
            startServer();
        std::string error;
        shell = session.startShell({}, &error);
        ASSERT_TRUE(shell) << error;
    }

    nlohmann::json objects() {
        auto o = session.shellObjects();
        return o ? (*o)["objects"] : nlohmann::json::array();
    }
    nlohmann::json object(const std::string &key, const std::string &value) {
        for (const auto &o : objects())
            if (o.value(key, "") == value)
                return o;
        return nullptr;
    }
    nlohmann::json agentObject() { return object("objectId", kAgentId); }
    nlohmann::json classNamed(const std::string &name) {
        auto o = session.shellObjects();
        if (o)
            for (const auto &c : (*o)["classes"])
                if (c["name"] == name)
                    return c;
        return nullptr;
    }
    // The screen point of a desktop object's icon.
    std::pair<int, int> desktopPoint(const nlohmann::json &o) {
        return {(o["rect"][0].get<int>() + o["rect"][2].get<int>()) / 2,
                (o["rect"][1].get<int>() + o["rect"][3].get<int>()) / 2};
    }
    // Waits until the agent has its object: a drag is then formatted as the agent object.
    void waitHandshake() {
        nlohmann::json f = frame();
        ASSERT_FALSE(f.is_null());
        ASSERT_TRUE(os2ctl::waitSettled(session, f["hwnd"], 20s)) << "the handshake timer runs on";
        ASSERT_TRUE(os2ctl::waitClassIdle(session, "CommWindow"));
    }

    void dragTo(const std::string &name, std::pair<int, int> to) {
        auto [x0, y0] = recordPoint(name);
        ASSERT_TRUE(os2ctl::drag(session, x0, y0, to.first, to.second, 2));
    }

    // Starts the program in its start directory with the shell up; no box at start.
    void startProgram(const std::string &cwd = "") {
        start(cwd);
        ASSERT_FALSE(waitFrame().is_null()) << (openBoxes().empty() ? "" : openBoxes()[0].dump());
        EXPECT_TRUE(openBoxes().empty());
    }
    std::optional<int> closeAndExit() {
        EXPECT_TRUE(closeWindow());
        return waitExit();
    }

    std::string desktop;
    std::unique_ptr<os2ctl::Program> shell;
};

TEST_F(ShellTest, TheProgramPutsItsAgentOnTheDesktopAndTakesItAwayAgain) {
    icon("SUN.ICO");
    startShell();
    startProgram();
    nlohmann::json agent = agentObject();
    ASSERT_FALSE(agent.is_null()) << objects().dump();
    EXPECT_EQ(agent["class"], "Orvintal");
    EXPECT_EQ(agent["title"], "\u00a0"
                              "Drag Agent")
        << "the title's first byte is 0xFF, the non-breaking space of code page 850";
    EXPECT_EQ(agent["location"], "<WP_DESKTOP>");
    nlohmann::json cls = classNamed("Orvintal");
    ASSERT_FALSE(cls.is_null());
    EXPECT_EQ(cls["module"].get<std::string>().substr(cls["module"].get<std::string>().size() - 13),
              "\\Orvintal.dll")
        << "registered from the library beside the executable";
    EXPECT_EQ(cls.value("description", ""), "Orvintal Class Library") << cls.dump();
    EXPECT_EQ(closeAndExit(), 0);
    EXPECT_TRUE(agentObject().is_null());
    EXPECT_TRUE(classNamed("Orvintal").is_null()) << "the class is deregistered";
    EXPECT_TRUE(boxesShown().empty());
}

struct IconCase {
    const char *name;
    const char *cwd;
    const char *expected;
};

class IconOntoFolder : public ShellTest, public ::testing::WithParamInterface<IconCase> {};

TEST_P(IconOntoFolder, TheFolderTakesTheIconFileFromTheStartDirectory) {
    const IconCase c = GetParam();
    fs::create_directories(desktop + "/Target");
    std::string rel = std::string(c.cwd) + (*c.cwd ? "/" : "");
    icon(rel + "MOON.ICO");
    icon(rel + "SUN.ICO");
    startShell();
    startProgram(c.cwd);
    waitHandshake();
    nlohmann::json target = object("title", "Target");
    ASSERT_FALSE(target.is_null()) << objects().dump();
    dragTo("SUN.ICO", desktopPoint(target));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (object("title", "Target")["icon"] == target["icon"] &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(object("title", "Target")["icon"], c.expected) << objects().dump();
    EXPECT_TRUE(openBoxes().empty()) << openBoxes()[0].dump();
    EXPECT_EQ(closeAndExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Directories, IconOntoFolder,
                         ::testing::Values(IconCase{"Icons", "ICONS", "file:D:\\ICONS\\SUN.ICO"},
                                           IconCase{"Set1", "ICONS/SET1",
                                                    "file:D:\\ICONS\\SET1\\SUN.ICO"},
                                           IconCase{"Root", "", "file:D:\\SUN.ICO"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Shell objects dropped on the window ------------------------------------------------------

struct DroppedCase {
    const char *name;
    const char *create; // class|title|setup|location for vkagent's create, "" for a data file
    const char *report;
};

class ObjectOntoWindow : public ShellTest, public ::testing::WithParamInterface<DroppedCase> {};

TEST_P(ObjectOntoWindow, IsDescribedByTheAgent) {
    const DroppedCase c = GetParam();
    if (!have("vkagent.exe"))
        GTEST_SKIP() << "guest/vkagent.exe is not built";
    icon("SUN.ICO");
    if (!*c.create)
        std::ofstream(desktop + "/notes.txt") << "a data file on the desktop";
    startShell();
    std::string title = "notes.txt";
    if (*c.create) {
        Helper maker(session, "vkagent.exe");
        ASSERT_TRUE(maker.ready());
        ASSERT_NE(maker.ask(std::string("create ") + c.create), "0");
        title = "Editor";
    }
    startProgram();
    waitHandshake();
    nlohmann::json o = object("title", title);
    ASSERT_FALSE(o.is_null()) << objects().dump();
    auto [x, y] = emptyPoint();
    size_t since = mark();
    auto [ox, oy] = desktopPoint(o);
    ASSERT_TRUE(os2ctl::drag(session, ox, oy, x, y, 2));
    EXPECT_EQ(waitShown(since, 1), std::vector<std::string>{c.report});
    closeAll();
    EXPECT_EQ(closeAndExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, ObjectOntoWindow,
    ::testing::Values(
        DroppedCase{
            "Program",
            "WPProgram|Editor|EXENAME=C:\\OS2\\E.EXE;PARAMETERS=/x;STARTUPDIR=C:\\OS2|<WP_DESKTOP>",
            "*** DROPPED ITEM INFO ***\nObject Name: Editor\nObject Class Name: "
            "WPProgram\nExe Name: C:\\OS2\\E.EXE\nProgram Parameters: /x\nProgram's "
            "Startup Directory: C:\\OS2\n"},
        DroppedCase{"DataFile", "",
                    "*** DROPPED ITEM INFO ***\nObject Name: notes.txt\nObject Class Name: "
                    "WPDataFile\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The agent object across runs -------------------------------------------------------------

// A run that ends without its shutdown leaves the agent on the desktop; the next run uses it as it
// is, makes nothing, and removes it at its end, so the run after begins from scratch.
TEST_F(ShellTest, AnAgentLeftByAnEarlierRunIsUsedAndThenRemoved) {
    icon("SUN.ICO");
    startShell();
    startProgram();
    nlohmann::json first = agentObject();
    ASSERT_FALSE(first.is_null());
    program->kill(SIGKILL);
    program->wait(10s);
    ASSERT_FALSE(agentObject().is_null()) << "left behind";

    startProgram();
    nlohmann::json second = agentObject();
    ASSERT_FALSE(second.is_null());
    EXPECT_EQ(second["handle"], first["handle"]) << "the same object: nothing was created";
    EXPECT_EQ(closeAndExit(), 0);
    EXPECT_TRUE(boxesShown().empty()) << boxesShown()[0];
    EXPECT_TRUE(agentObject().is_null());
    EXPECT_TRUE(classNamed("Orvintal").is_null());
}

TEST_F(ShellTest, WithoutPresentationManagerTheShutdownStillRemovesALeftAgent) {
    icon("SUN.ICO");
    startShell();
    startProgram();
    program->kill(SIGKILL);
    program->wait(10s);
    ASSERT_FALSE(agentObject().is_null());
    start("", {{"OS2_FAULTS", "WinInitialize@1"}});
    EXPECT_EQ(waitExit(), 0);
    EXPECT_EQ(program->standardError(), "WinInitialize failed!");
    EXPECT_TRUE(agentObject().is_null());
    EXPECT_TRUE(classNamed("Orvintal").is_null());
}

// Without the library beside the executable the bare module name is registered, found on the
// session's library path, without a word.
TEST_F(ShellTest, WithoutTheLibraryBesideItTheBareNameIsRegisteredSilently) {
    icon("SUN.ICO");
    std::string elsewhere = session.dir() + "/elsewhere";
    fs::create_directories(elsewhere);
    fs::copy_file(guestBin() + "/Vaskelor.exe", elsewhere + "/Vaskelor.exe");
    startShell();
    os2ctl::RunOptions o;
    o.cwd = root;
    program = session.run(elsewhere + "/Vaskelor.exe", {}, o);
    pid = program->pid();
    ASSERT_FALSE(waitFrame().is_null());
    nlohmann::json cls = classNamed("Orvintal");
    ASSERT_FALSE(cls.is_null()) << "no box: " << (openBoxes().empty() ? "" : openBoxes()[0].dump());
    EXPECT_EQ(cls["module"], "Orvintal");
    EXPECT_FALSE(agentObject().is_null());
    EXPECT_TRUE(openBoxes().empty());
    EXPECT_EQ(closeAndExit(), 0);
}

} // namespace
