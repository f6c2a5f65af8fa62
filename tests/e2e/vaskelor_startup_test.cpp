// Vaskelor's start-up and shutdown, its window and the records of its start directory, and every
// failure row of building them, run as the real program in a session without a shell (so the
// agent can't be registered: the two boxes at start and the one at the end say so).
#include "vaskelor_fixture.h"

#include <algorithm>

namespace {

using namespace vk;

// ---- The window and its records -------------------------------------------------------------

struct Screen {
    int width, height;
    int x, y, cx, cy;
};

class WindowOnScreen : public VaskelorTest, public ::testing::WithParamInterface<Screen> {};

TEST_P(WindowOnScreen, HalfTheScreenInItsMiddleWithTheIconsOfTheStartDirectory) {
    const Screen s = GetParam();
    session.settings().screenWidth = s.width;
    session.settings().screenHeight = s.height;
    icon("B.ICO");
    icon("a.ico");
    file("BAD.ICO", "this is no icon");
    icon("C.ICO");
    file("notes.txt", "not an icon file");
    fs::create_directories(root + "/DIR.ICO"); // a directory is no icon file
    startServer();
    Helper probe(session, "pmprobe.exe");
    ASSERT_TRUE(probe.ready());
    std::string question = probe.ask("syspointer 12");

    startWithoutShell();
    nlohmann::json f = waitFrame();
    ASSERT_FALSE(f.is_null());
    EXPECT_EQ(f["rect"], nlohmann::json({s.x, s.y, s.cx, s.cy}));
    EXPECT_TRUE(f["visible"]);

    nlohmann::json c = container();
    ASSERT_FALSE(c.is_null()) << "the client is the container";
    EXPECT_EQ(c["class"], "#37") << "WC_CONTAINER";
    nlohmann::json state = windows();
    EXPECT_EQ(state["focus"], c["hwnd"]) << "the container has the focus";
    EXPECT_EQ(state["active"], f["hwnd"]);

    // One record per icon file, in the order the directory search gives (case-insensitive).
    nlohmann::json r = records();
    ASSERT_TRUE(r.is_array());
    std::vector<std::string> names;
    for (const auto &e : r)
        names.push_back(e["text"]);
    EXPECT_EQ(names, (std::vector<std::string>{"a.ico", "B.ICO", "BAD.ICO", "C.ICO"}));
    for (const auto &e : r) {
        EXPECT_NE(e["hptrIcon"], 0) << e.dump();
        if (e["text"] == "BAD.ICO")
            EXPECT_EQ(std::to_string(e["hptrIcon"].get<unsigned long>()), question)
                << "an unreadable icon shows the system's question mark";
        else
            EXPECT_NE(std::to_string(e["hptrIcon"].get<unsigned long>()), question) << e.dump();
    }
    EXPECT_TRUE(openBoxes().empty());

    ASSERT_TRUE(os2ctl::pressKey(session, "F3"));
    EXPECT_EQ(exitWithoutShell(), 0);
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowOnScreen,
                         ::testing::Values(Screen{1024, 768, 256, 192, 512, 384},
                                           Screen{800, 600, 200, 150, 400, 300}),
                         [](const auto &info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

// The icons shown are those of the directory the program was started from, and only those.
class StartDirectory : public VaskelorTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(StartDirectory, ShowsItsOwnIcons) {
    icon("ROOT.ICO");
    icon("ICONS/ICONS.ICO");
    icon("ICONS/SET1/ONE.ICO");
    icon("ICONS/SET1/TWO.ICO");
    startServer();
    startWithoutShell(GetParam());
    ASSERT_FALSE(waitFrame().is_null());
    std::vector<std::string> expected = std::string(GetParam()).empty()
                                            ? std::vector<std::string>{"ROOT.ICO"}
                                            : std::vector<std::string>{"ONE.ICO", "TWO.ICO"};
    EXPECT_EQ(recordNames(), expected);
    ASSERT_TRUE(os2ctl::pressKey(session, "F3"));
    EXPECT_EQ(exitWithoutShell(), 0);
}

INSTANTIATE_TEST_SUITE_P(Directories, StartDirectory, ::testing::Values("", "ICONS/SET1"),
                         [](const auto &info) {
                             return std::string(info.param).empty() ? "Root" : "Subdirectory";
                         });

TEST_F(VaskelorTest, RealOs2IconsAreShownWithTheirOwnPictures) {
    if (!fs::exists(realIcons()))
        GTEST_SKIP() << "no " << realIcons();
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(realIcons()))
        if (e.path().extension() == ".ico")
            names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    names.resize(std::min<size_t>(names.size(), 6));
    for (const auto &n : names)
        icon(n, (fs::path(realIcons()) / n).string());
    startServer();
    Helper probe(session, "pmprobe.exe");
    ASSERT_TRUE(probe.ready());
    std::string question = probe.ask("syspointer 12");
    startWithoutShell();
    ASSERT_FALSE(waitFrame().is_null());
    nlohmann::json r = records();
    ASSERT_EQ(r.size(), names.size());
    for (const auto &e : r)
        EXPECT_NE(std::to_string(e["hptrIcon"].get<unsigned long>()), question) << e.dump();
    ASSERT_TRUE(os2ctl::pressKey(session, "F3"));
    EXPECT_EQ(exitWithoutShell(), 0);
}

// ---- Closing ---------------------------------------------------------------------------------

TEST_F(VaskelorTest, F3ClosesTheWindowWhereverTheFocusIs) {
    icon("SUN.ICO");
    startServer();
    startWithoutShell();
    nlohmann::json f = waitFrame();
    ASSERT_FALSE(f.is_null());
    // The title bar takes the focus away from the container.
    nlohmann::json title;
    for (const auto &w : childrenOf(f["hwnd"]))
        if (w["id"] == 0x8003)
            title = w;
    ASSERT_FALSE(title.is_null());
    ASSERT_TRUE(
        os2ctl::click(session, title["rect"][0].get<int>() + 40, title["rect"][1].get<int>() + 5));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(os2ctl::pressKey(session, "F3"));
    EXPECT_EQ(exitWithoutShell(), 0);
}

TEST_F(VaskelorTest, Command20FromAnySourceClosesOtherCommandsDoNot) {
    icon("SUN.ICO");
    startServer();
    startWithoutShell();
    nlohmann::json f = waitFrame();
    ASSERT_FALSE(f.is_null());
    auto post = [&](unsigned long cmd) {
        nlohmann::json p = {{"hwnd", f["hwnd"]}, {"msg", 0x20}, {"mp1", cmd}, {"mp2", 1}};
        return session.control(os2wire::kOpCtlPost, p.dump());
    };
    ASSERT_TRUE(post(21));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(frame().is_null()) << "command 21 goes to the frame, which ignores it";
    EXPECT_TRUE(openBoxes().empty());
    ASSERT_TRUE(post(20));
    EXPECT_EQ(exitWithoutShell(), 0);
    EXPECT_TRUE(frame().is_null());
}

// Without an agent object of this run there is no handshake: no report after eleven seconds.
TEST_F(VaskelorTest, NoHandshakeWithoutAnAgentObjectOfThisRun) {
    icon("SUN.ICO");
    startServer();
    startWithoutShell();
    ASSERT_FALSE(waitFrame().is_null());
    EXPECT_TRUE(noBoxFor(12500ms)) << boxesShown().back();
    ASSERT_TRUE(os2ctl::pressKey(session, "F3"));
    EXPECT_EQ(exitWithoutShell(), 0);
}

// ---- The start directory's icon files --------------------------------------------------------

TEST_F(VaskelorTest, NoIconFilesShowTheEmptyWindowThenTheReportAndEnd) {
    file("README.TXT", "no icons here");
    startServer();
    startWithoutShell();
    ASSERT_TRUE(os2ctl::waitBox(session, "No icons", 20s));
    nlohmann::json f = frame();
    ASSERT_FALSE(f.is_null()) << "the window is up behind the report";
    EXPECT_TRUE(f["visible"]);
    EXPECT_EQ(records(), nlohmann::json::array());
    EXPECT_TRUE(closeBox("No icons found in this directory. Please copy at least one icon into "
                         "this directory or start this program from a directory with at least "
                         "one icon in it"));
    EXPECT_EQ(exitWithoutShell(), 0);
    EXPECT_TRUE(frame().is_null());
}

TEST_F(VaskelorTest, ARecordThatCannotBeAllocatedIsLeftOutSilently) {
    icon("A.ICO");
    icon("B.ICO");
    icon("C.ICO");
    startServer();
    startWithoutShell("", {{"OS2_FAULTS", "CM_ALLOCRECORD@2"}});
    ASSERT_FALSE(waitFrame().is_null());
    EXPECT_EQ(recordNames(), (std::vector<std::string>{"A.ICO", "C.ICO"}));
    EXPECT_TRUE(openBoxes().empty());
    ASSERT_TRUE(os2ctl::pressKey(session, "F3"));
    EXPECT_EQ(exitWithoutShell(), 0);
}

TEST_F(VaskelorTest, AnOnlyIconFileWithoutRecordStillCountsAsFound) {
    icon("ONLY.ICO");
    startServer();
    startWithoutShell("", {{"OS2_FAULTS", "CM_ALLOCRECORD@1"}});
    ASSERT_FALSE(waitFrame().is_null());
    EXPECT_EQ(records(), nlohmann::json::array());
    EXPECT_TRUE(noBoxFor(500ms)) << "no no-icons report";
    ASSERT_TRUE(os2ctl::pressKey(session, "F3"));
    EXPECT_EQ(exitWithoutShell(), 0);
}

TEST_F(VaskelorTest, TwoInsertionFailuresGiveTwoReportsTheRestGoesOnThenStartUpFails) {
    for (const char *n : {"A.ICO", "B.ICO", "C.ICO", "D.ICO"})
        icon(n);
    startServer();
    startWithoutShell("", {{"OS2_FAULTS", "CM_INSERTRECORD@2-3=0x1f04"}});
    const std::string report = "InsertRecords CM_INSERTRECORD RC(1F04)";
    ASSERT_TRUE(os2ctl::waitBox(session, report, 20s));
    EXPECT_EQ(recordNames(), std::vector<std::string>{"A.ICO"});
    ASSERT_TRUE(closeBox(report));
    ASSERT_TRUE(os2ctl::waitBox(session, report, 20s));
    EXPECT_EQ(recordNames(), std::vector<std::string>{"A.ICO"}) << "B was not inserted";
    ASSERT_TRUE(closeBox(report));
    // D is still processed; then the window goes, and with it the shared memory.
    ASSERT_TRUE(os2ctl::waitBox(session, kDestroyBox, 20s));
    EXPECT_TRUE(frame().is_null());
    auto holdings = session.control(os2wire::kOpCtlHoldings);
    ASSERT_TRUE(holdings);
    for (const auto &o : (*holdings)["shared_memory"])
        EXPECT_FALSE(o["holders"].contains(std::to_string(pid))) << o.dump();
    EXPECT_EQ(exitWithoutShell(), 0);
}

// ---- Building the window fails ----------------------------------------------------------------

// Which of the program's calls are the frame's and the container's creation, and how many boxes
// (each subclasses its own dialog frame) come before the frame: learned from a run without
// faults, so the faults below hit exactly the program's own calls.
struct Calibration {
    int frameCreate = 0, cnrCreate = 0, subclass = 0;
};

class BuildFailure : public VaskelorTest {
  protected:
    Calibration calibrate() {
        Calibration cal;
        icon("SUN.ICO");
        startServer();
        startWithoutShell();
        EXPECT_FALSE(waitFrame().is_null());
        os2ctl::pressKey(session, "F3");
        EXPECT_EQ(exitWithoutShell(), 0);
        int n = 0, lastFrame = 0, boxesBefore = 0;
        for (const auto &e : session.journal()) {
            if (e["pid"] != pid)
                continue;
            if (e["kind"] == "msgbox_shown" && cal.cnrCreate == 0)
                ++boxesBefore;
            if (e["kind"] != "window_created")
                continue;
            ++n;
            if (e["class"] == "#1" && e["parent"] == kHwndDesktop) {
                lastFrame = n;
                cal.subclass = boxesBefore + 1;
            }
            if (e["class"] == "#37" && cal.cnrCreate == 0) {
                cal.cnrCreate = n;
                cal.frameCreate = lastFrame;
                break;
            }
        }
        EXPECT_GT(cal.cnrCreate, 0) << "the container's creation is in the journal";
        exited = false;
        program.reset();
        return cal;
    }
};

struct BuildCase {
    const char *name;
    const char *call; // which call fails: frame, subclass, container, or a fault rule as it is
    const char *report;
    bool containerMade; // the container existed when it failed
};

class BuildFailureRow : public BuildFailure, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(BuildFailureRow, ReportsAfterTheFrameIsGoneAndEndsWithExitCode0) {
    const BuildCase c = GetParam();
    Calibration cal = calibrate();
    if (HasFailure())
        return;
    std::string call = c.call, rule;
    if (call == "frame")
        rule = "WinCreateWindow@" + std::to_string(cal.frameCreate) + "=0x1001";
    else if (call == "subclass")
        rule = "WinSubclassWindow@" + std::to_string(cal.subclass) + "=0x1001";
    else if (call == "container")
        rule = "WinCreateWindow@" + std::to_string(cal.cnrCreate) + "=0x1001";
    else
        rule = call;
    size_t before = session.journal().size();
    startWithoutShell("", {{"OS2_FAULTS", rule}});
    ASSERT_TRUE(os2ctl::waitBox(session, c.report, 20s)) << rule;
    EXPECT_TRUE(frame().is_null()) << "the frame is destroyed before the report";
    ASSERT_TRUE(closeBox(c.report));
    ASSERT_TRUE(os2ctl::waitBox(session, kDestroyBox, 20s));
    auto holdings = session.control(os2wire::kOpCtlHoldings);
    ASSERT_TRUE(holdings);
    for (const auto &o : (*holdings)["shared_memory"])
        EXPECT_FALSE(o["holders"].contains(std::to_string(pid)))
            << "released by the frame's destruction: " << o.dump();
    EXPECT_EQ(exitWithoutShell(), 0);

    // The boxes of this run, in order: nothing more, nothing after the failure but the end.
    std::vector<std::string> shown;
    auto journal = session.journal();
    for (size_t i = before; i < journal.size(); ++i)
        if (journal[i]["kind"] == "msgbox_shown")
            shown.push_back(journal[i]["text"]);
    EXPECT_EQ(shown, (std::vector<std::string>{kRegisterBox, kCreateBox, c.report, kDestroyBox}));
    // The failure came where it was meant to.
    bool opened = false;
    for (size_t i = before; i < journal.size(); ++i)
        if (journal[i]["kind"] == "window_created" && journal[i]["pid"] == pid &&
            journal[i]["class"] == "#37")
            opened = true;
    EXPECT_EQ(opened, c.containerMade);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BuildFailureRow,
    ::testing::Values(
        BuildCase{"Frame", "frame", "WinCreateWindow(hwndFrame) RC(1001)", false},
        BuildCase{"Subclass", "subclass", "WinSubclassWindow RC(1001)", false},
        BuildCase{"Container", "container", "WinCreateWindow(hwndCnr) RC(1001)", false},
        BuildCase{"CnrInfo", "CM_SETCNRINFO@1=0x1001", "CM_SETCNRINFO RC(1001)", true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Presentation Manager itself fails --------------------------------------------------------

TEST_F(VaskelorTest, WithoutPresentationManagerOneBeepTheTextOnStandardErrorAndExitCode0) {
    icon("SUN.ICO");
    startServer();
    start("", {{"OS2_FAULTS", "WinInitialize@1"}});
    EXPECT_EQ(waitExit(), 0);
    EXPECT_EQ(program->standardError(), "WinInitialize failed!");
    auto beeps = journalOf("beep");
    ASSERT_EQ(beeps.size(), 1u);
    EXPECT_EQ(beeps[0]["frequency"], 1000);
    EXPECT_EQ(beeps[0]["duration"], 100);
    EXPECT_TRUE(journalOf("window_created").empty()) << "no window";
    // The shutdown still looks for the agent object: its report can't be shown without PM, but
    // its warning alarm sounds, after the beep.
    auto alarms = journalOf("alarm");
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_GT(alarms[0]["ms"].get<long>(), beeps[0]["ms"].get<long>());
}

TEST_F(VaskelorTest, WithoutAMessageQueueTheReportCannotShowAndTheProgramEnds) {
    icon("SUN.ICO");
    startServer();
    start("", {{"OS2_FAULTS", "WinCreateMsgQueue@1=0x1002"}});
    EXPECT_EQ(waitExit(), 0);
    EXPECT_TRUE(journalOf("window_created").empty()) << "no window, not even a box";
    // Two reports, each announced by its alarm: the queue's, then the missing agent object's.
    EXPECT_EQ(journalOf("alarm").size(), 2u);
    EXPECT_TRUE(journalOf("beep").empty());
    EXPECT_EQ(program->standardError(), "");
}

} // namespace
