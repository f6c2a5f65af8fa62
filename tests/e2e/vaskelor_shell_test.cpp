// Vaskelor with the Workplace Shell and its agent, Orvintal.dll, in the shell's process: the
// handshake, an icon dragged onto a folder becomes the folder's icon, shell objects dropped on
// the window are described, and the agent object's lifecycle across runs.
#include "vaskelor_fixture.h"

#include <csignal>
#include <sstream>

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

// ---- Both gestures inside an open folder window ------------------------------------------------

class FolderWindowTest : public ShellTest {
  protected:
    uint32_t pixelAt(int x, int y) {
        auto r = session.control(os2wire::kOpCtlPixel, nlohmann::json{{"x", x}, {"y", y}}.dump());
        return r ? r->value("argb", 0u) & 0xFFFFFF : 0xDEADBEEF;
    }
    // The pels of a 32x32 square from its lower-left corner, every other one.
    std::vector<uint32_t> square(int x, int y) {
        std::vector<uint32_t> out;
        for (int dy = 0; dy < 32; dy += 2)
            for (int dx = 0; dx < 32; dx += 2)
                out.push_back(pixelAt(x + dx, y + dy));
        return out;
    }
    // Opens the desktop folder `title` with a double click; its window.
    nlohmann::json openFolder(const std::string &title) {
        nlohmann::json o = object("title", title);
        EXPECT_FALSE(o.is_null()) << objects().dump();
        if (o.is_null())
            return nullptr;
        auto [x, y] = desktopPoint(o);
        os2ctl::click(session, x, y);
        os2ctl::click(session, x, y);
        auto w = os2ctl::waitWindow(session, title, 10s);
        EXPECT_TRUE(w);
        return w ? *w : nlohmann::json(nullptr);
    }
    bool dragEnded() {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        do {
            auto list = session.control(os2wire::kOpCtlWindows);
            if (list && !(*list)["drag"].value("active", true))
                return true;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
};

// An icon dragged onto an object inside an open folder becomes its icon (listed, saved and drawn);
// an object dragged out of the folder onto the window is reported.
TEST_F(FolderWindowTest, BothGesturesReachObjectsInsideAnOpenFolder) {
    fs::create_directories(desktop + "/Projects/Target");
    std::ofstream(desktop + "/Projects/notes.txt") << "a data file in a folder";
    icon("SUN.ICO", realIcons() + "/art.ico");
    startShell();
    ASSERT_FALSE(openFolder("Projects").is_null());
    startProgram();
    waitHandshake();
    nlohmann::json target = object("title", "Target");
    ASSERT_TRUE(target.contains("rect")) << objects().dump();
    auto [tx, ty] = desktopPoint(target);
    std::vector<uint32_t> before = square(tx - 16, ty - 16);

    dragTo("SUN.ICO", desktopPoint(target));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (object("title", "Target")["icon"] == target["icon"] &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(object("title", "Target")["icon"], "file:D:\\SUN.ICO");
    std::ifstream state(session.dir() + "/drive_c/OS2/state.json");
    std::stringstream saved;
    saved << state.rdbuf();
    EXPECT_NE(saved.str().find("file:D:\\\\SUN.ICO"), std::string::npos) << saved.str();
    // On the screen the folder's icon is gone, and the icon file's picture is there.
    std::vector<uint32_t> after;
    for (deadline = std::chrono::steady_clock::now() + 10s;
         (after = square(tx - 16, ty - 16)) == before &&
         std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(after, before);
    auto [sx, sy] = recordPoint("SUN.ICO");
    std::vector<uint32_t> sample = square(sx - 16, sy - 16);
    // The two containers' backgrounds differ where the icon is transparent.
    auto alike = [&](const std::vector<uint32_t> &a) {
        size_t n = 0;
        for (size_t i = 0; i < a.size(); ++i)
            n += a[i] == sample[i];
        return n;
    };
    EXPECT_GT(alike(after), after.size() * 3 / 4) << "Target shows SUN.ICO's picture";
    EXPECT_LT(alike(before), after.size() / 2) << "and did not before";

    nlohmann::json notes = object("title", "notes.txt");
    ASSERT_TRUE(notes.contains("rect")) << objects().dump();
    auto [x, y] = emptyPoint();
    size_t since = mark();
    auto [nx, ny] = desktopPoint(notes);
    ASSERT_TRUE(os2ctl::drag(session, nx, ny, x, y, 2));
    EXPECT_EQ(waitShown(since, 1),
              std::vector<std::string>{"*** DROPPED ITEM INFO ***\nObject Name: notes.txt\nObject "
                                       "Class Name: WPDataFile\n"});
    closeAll();
    EXPECT_EQ(closeAndExit(), 0);
}

// The agent object lies on the desktop, so an icon let go on the desktop's empty background would
// only give that invisible object a new icon: the drop is refused and nothing changes.
TEST_F(FolderWindowTest, AnIconDroppedOnTheEmptyDesktopIsRefused) {
    icon("SUN.ICO");
    startShell();
    startProgram();
    waitHandshake();
    nlohmann::json agent = agentObject();
    ASSERT_FALSE(agent.is_null());
    size_t since = mark();
    dragTo("SUN.ICO", {980, 60});
    ASSERT_TRUE(dragEnded());
    ASSERT_TRUE(os2ctl::waitClassIdle(session, "CommWindow"));
    EXPECT_EQ(agentObject()["icon"], agent["icon"]);
    for (const auto &o : objects())
        EXPECT_EQ(o["icon"], o["class"] == "Orvintal" ? agent["icon"] : nlohmann::json("class"))
            << o.dump();
    EXPECT_TRUE(waitShown(since, 1, 300ms).empty()) << "no box of a drop";
    EXPECT_EQ(closeAndExit(), 0);
}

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
