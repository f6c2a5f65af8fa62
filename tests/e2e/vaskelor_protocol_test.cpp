// Vaskelor's side of the agent protocol, with vkagent standing at the agent's end: the drag of an
// icon (formatted by the agent), the icon setup string the frame builds when the agent reports
// the drop, the drop of shell objects on the window, the agent's reports, and messages no agent
// should send. No shell runs, so every setup string the frame hands on is refused.
#include "vaskelor_fixture.h"

namespace {

using namespace vk;

constexpr unsigned long UM_DRAGINFO_REPLY = 0x1005;

// The agent's report on an object of the class WPDataFile with that title.
std::string report(const std::string &title) {
    return "*** DROPPED ITEM INFO ***\nObject Name: " + title + "\nObject Class Name: WPDataFile\n";
}

class ProtocolTest : public VaskelorTest {
  protected:
    void SetUp() override {
        VaskelorTest::SetUp();
        if (IsSkipped())
            return;
        if (!have("vkagent.exe"))
            GTEST_SKIP() << "guest/vkagent.exe is not built";
    }

    // The agent's end comes up first, as when the shell loads the class before the window.
    void startAgent(bool publish = true) {
        if (!serverUp)
            startServer();
        agent = std::make_unique<Helper>(session, "vkagent.exe");
        ASSERT_TRUE(agent->ready()) << agent->firstLine();
        comm = agent->firstLine().substr(6);
        if (publish) {
            ASSERT_EQ(agent->ask("publish"), comm);
        }
    }
    unsigned long frameHwnd() { return frame()["hwnd"].get<unsigned long>(); }
    // Posts WM_TIMER to the frame, as the handshake timer's tick comes.
    bool tick(unsigned long id) {
        nlohmann::json p = {{"hwnd", frameHwnd()}, {"msg", 0x24}, {"mp1", id}, {"mp2", 0}};
        auto r = session.control(os2wire::kOpCtlPost, p.dump());
        // A tick counts once the program has taken it, not when it was queued.
        return r && r->value("ok", false) && session.waitIdle(frameHwnd());
    }

    // Presses button 2 on the record, moves to (x, y) in steps and, unless told otherwise,
    // releases there; `during` runs with the pointer at the target.
    void dragRecord(const std::string &name, int x, int y,
                    const std::function<void()> &during = {}) {
        auto [x0, y0] = recordPoint(name);
        dragFrom(x0, y0, x, y, during);
    }
    void dragFrom(int x0, int y0, int x, int y, const std::function<void()> &during = {}) {
        os2ctl::movePointer(session, x0, y0);
        os2ctl::buttonEvent(session, 2, true);
        for (int i = 1; i <= 8; ++i)
            os2ctl::movePointer(session, x0 + (x - x0) * i / 8, y0 + (y - y0) * i / 8);
        std::this_thread::sleep_for(150ms);
        if (during)
            during();
        os2ctl::buttonEvent(session, 2, false);
    }
    nlohmann::json dragState() { return windows()["drag"]; }
    bool hasSource(const std::string &name) {
        for (const auto &e : records())
            if (e["text"] == name)
                for (const auto &m : e["emphasis"])
                    if (m == "source")
                        return true;
        return false;
    }
    bool handleAlive(const std::string &hstr) {
        auto h = session.control(os2wire::kOpCtlHoldings);
        if (!h)
            return false;
        for (const auto &s : (*h)["string_handles"])
            if (std::to_string(s.value("hstr", 0ul)) == hstr)
                return true;
        return false;
    }
    std::string agentLog() { return agent->ask("log"); }

    std::unique_ptr<Helper> agent;
    std::string comm;
};

// ---- The handshake ---------------------------------------------------------------------------

// Ticks posted to the frame stand for the timer's (any timer id counts): without an agent
// window the eleventh gives up, once.
TEST_F(ProtocolTest, TheEleventhTickWithoutAnAgentWindowGivesUp) {
    icon("SUN.ICO");
    startAgent(false);
    startWithoutShell();
    ASSERT_FALSE(waitFrame().is_null());
    for (int i = 1; i <= 10; ++i)
        ASSERT_TRUE(tick(7));
    EXPECT_TRUE(noBoxFor(500ms)) << "ten ticks are no reason to give up";
    ASSERT_TRUE(tick(7));
    EXPECT_TRUE(closeBox("Drag Agent not running! We can't do anything"));
    EXPECT_EQ(agentLog(), "-");
    EXPECT_FALSE(frame().is_null()) << "the program runs on";
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(exitWithoutShell(), 0);
}

TEST_F(ProtocolTest, TheTickThatFindsTheAgentWindowTellsItItsObjectAndTheCountStays) {
    icon("SUN.ICO");
    startAgent(false);
    startWithoutShell();
    ASSERT_FALSE(waitFrame().is_null());
    for (int i = 1; i <= 4; ++i)
        ASSERT_TRUE(tick(1));
    ASSERT_EQ(agent->ask("publish"), comm);
    ASSERT_TRUE(tick(1));
    // Without a shell no agent object was made in this run, so the handle told is 0.
    std::string log;
    for (int i = 0; i < 100 && (log = agentLog()) == "-"; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(log, "SOMOBJECT 0 0");
    // Four ticks were counted before the agent was found, and no more after: seven more
    // without an agent window make eleven.
    ASSERT_EQ(agent->ask("unpublish"), "0");
    for (int i = 1; i <= 6; ++i)
        ASSERT_TRUE(tick(1));
    EXPECT_TRUE(noBoxFor(500ms));
    ASSERT_TRUE(tick(1));
    EXPECT_TRUE(closeBox("Drag Agent not running! We can't do anything"));
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(exitWithoutShell(), 0);
}

// ---- Dragging an icon out of the window -------------------------------------------------------

TEST_F(ProtocolTest, ADragIsFormattedByTheAgentAndItsDropAppliesTheIconFile) {
    icon("SUN.ICO");
    startAgent();
    startWithoutShell();
    ASSERT_FALSE(waitFrame().is_null());
    std::string frameText = std::to_string(frameHwnd());
    std::string hptr = std::to_string(records()[0]["hptrIcon"].get<unsigned long>());

    dragRecord("SUN.ICO", 60, 60, [&] {
        nlohmann::json d = dragState();
        EXPECT_TRUE(d["active"]);
        EXPECT_EQ(std::to_string(d["image"].get<unsigned long>()), hptr)
            << "the record's icon is the drag image";
        EXPECT_TRUE(hasSource("SUN.ICO"));
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(dragState()["active"]);
    EXPECT_FALSE(hasSource("SUN.ICO")) << "the emphasis goes with the drag";
    // The agent formatted a zero-filled item in the shared heap and learned the frame.
    std::string log = agentLog();
    EXPECT_EQ(log.substr(0, 7), "FORMAT ") << log;
    EXPECT_NE(log.find(";HWNDDRAG " + frameText + " 0"), std::string::npos) << log;
    // The program let go of the names the formatting gave the item.
    auto handles = e2e::words(agent->ask("handles"));
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_FALSE(handleAlive(handles[0])) << handles[0];
    EXPECT_FALSE(handleAlive(handles[1])) << handles[1];

    // The shell reports the drop through the agent: without a shell the object refuses it.
    agent->send("dropped 4660");
    EXPECT_TRUE(closeBox("WinsSetObjectData failed!"));
    EXPECT_EQ(agent->read(), "0");
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(exitWithoutShell(), 0);
}

struct FormatCase {
    const char *name;
    bool agent, publish, format;
};

class DragNotFormatted : public ProtocolTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(DragNotFormatted, FailsWithTheReportAndLeavesNothingBehind) {
    const FormatCase c = GetParam();
    icon("SUN.ICO");
    if (c.agent) {
        startAgent(c.publish);
        ASSERT_EQ(agent->ask(c.format ? "format on" : "format off"), "0");
    } else
        startServer();
    startWithoutShell();
    ASSERT_FALSE(waitFrame().is_null());
    std::string capacity = c.agent ? agent->ask("capacity 36") : "";
    dragRecord("SUN.ICO", 60, 60);
    EXPECT_TRUE(closeBox("UM_FORMAT_DRAGITEM failed!\n"));
    EXPECT_FALSE(dragState()["active"]) << "no drag";
    EXPECT_FALSE(hasSource("SUN.ICO"));
    auto h = session.control(os2wire::kOpCtlHoldings);
    ASSERT_TRUE(h);
    EXPECT_TRUE((*h)["string_handles"].empty()) << "no drag information left: " << h->dump();
    if (c.agent) {
        EXPECT_EQ(agent->ask("capacity 36"), capacity) << "the item's block was freed";
        EXPECT_EQ(agentLog().find("HWNDDRAG"), std::string::npos);
    }
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(exitWithoutShell(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DragNotFormatted,
                         ::testing::Values(FormatCase{"NoAgent", false, false, false},
                                           FormatCase{"AgentNotPublished", true, false, true},
                                           FormatCase{"AgentRefuses", true, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ProtocolTest, ADragFromEmptyContainerSpaceDoesNothing) {
    icon("SUN.ICO");
    startAgent();
    startWithoutShell();
    ASSERT_FALSE(waitFrame().is_null());
    auto [x, y] = emptyPoint();
    dragFrom(x, y, 60, 60);
    EXPECT_TRUE(noBoxFor(300ms));
    EXPECT_EQ(agentLog(), "-");
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(exitWithoutShell(), 0);
}

TEST_F(ProtocolTest, OwnIconsAreNeverDroppedOnTheOwnWindow) {
    icon("SUN.ICO");
    startAgent();
    startWithoutShell();
    ASSERT_FALSE(waitFrame().is_null());
    auto [x, y] = emptyPoint();
    dragRecord("SUN.ICO", x, y, [&] { EXPECT_FALSE(dragState()["allowed"]); });
    EXPECT_TRUE(noBoxFor(300ms));
    std::string log = agentLog();
    EXPECT_EQ(log.find("REQUEST"), std::string::npos) << log;
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(exitWithoutShell(), 0);
}

// ---- The icon setup string ---------------------------------------------------------------------

// The start directory shows in the setup string; a semicolon in it keeps the string from the
// shell, and the report names the path the string would have carried.
struct PathCase {
    const char *name;
    const char *cwd;
    const char *faults;
    const char *expected;
};

class SetupStringPath : public ProtocolTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(SetupStringPath, NamesTheStartDirectoryWithOneBackslash) {
    const PathCase c = GetParam();
    icon(std::string(c.cwd) + (std::string(c.cwd).empty() ? "" : "/") + "A;B.ICO");
    startAgent();
    std::map<std::string, std::string> env;
    if (*c.faults)
        env["OS2_FAULTS"] = c.faults;
    startWithoutShell(c.cwd, env);
    ASSERT_FALSE(waitFrame().is_null());
    dragRecord("A;B.ICO", 60, 60);
    std::this_thread::sleep_for(200ms);
    agent->send("dropped 4660");

    std::string path = c.expected;
    EXPECT_TRUE(closeBox("The icon " + path +
                         " was not given to the object: its path contains a semicolon, which the "
                         "shell would read as the end of the setup string's value."));
    EXPECT_EQ(agent->read(), "0");
    EXPECT_TRUE(noBoxFor(300ms)) << "nothing was handed to the shell";
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(exitWithoutShell(), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, SetupStringPath,
                         ::testing::Values(PathCase{"Root", "", "", "D:\\A;B.ICO"},
                                           PathCase{"Subdirectory", "ICONS/SET1", "",
                                                    "D:\\ICONS\\SET1\\A;B.ICO"},
                                           PathCase{"NoCurrentDisk", "ICONS/SET1",
                                                    "DosQueryCurrentDisk@1", "C:\\A;B.ICO"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ProtocolTest, ASetupStringThatWouldNotFitIsNotAppliedAndTheUserIsTold) {
    // D:\ + 6 × 31 + 6 separators + a 70-character name: 265 characters, past 259 with ICONFILE=.
    std::string dir, guest = "D:\\";
    for (int i = 0; i < 6; ++i) {
        std::string part(31, static_cast<char>('A' + i));
        dir += (i ? "/" : "") + part;
        guest += part + "\\";
    }
    std::string name = std::string(66, 'N') + ".ICO";
    icon(dir + "/" + name);
    startAgent();
    startWithoutShell(dir);
    ASSERT_FALSE(waitFrame().is_null());
    dragRecord(name, 60, 60);
    std::this_thread::sleep_for(200ms);
    agent->send("dropped 4660");
    EXPECT_TRUE(closeBox("The icon " + guest + name +
                         " was not given to the object: its path is too long for a setup string."));
    EXPECT_EQ(agent->read(), "0");
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(exitWithoutShell(), 0);
}

// A start directory of 256 characters fills the path buffer: the separator no longer fits, and
// no setup string made from it could fit either, so the drop is refused with the report.
TEST_F(ProtocolTest, AStartDirectoryThatFillsThePathGetsNoSeparatorAndNoSetupString) {
    std::string dir, guest = "D:\\";
    for (int i = 0; i < 8; ++i) {
        std::string part(i < 7 ? 31 : 32, static_cast<char>('A' + i));
        dir += (i ? "/" : "") + part;
        guest += (i ? "\\" : "") + part;
    }
    ASSERT_EQ(guest.size(), 3u + 256u);
    icon(dir + "/SUN.ICO");
    startAgent();
    startWithoutShell(dir);
    ASSERT_FALSE(waitFrame().is_null());
    EXPECT_EQ(recordNames(), std::vector<std::string>{"SUN.ICO"});
    dragRecord("SUN.ICO", 60, 60);
    std::this_thread::sleep_for(200ms);
    agent->send("dropped 4660");
    EXPECT_TRUE(closeBox("The icon " + guest +
                         "\\SUN.ICO was not given to the object: its path is too long for a "
                         "setup string."));
    EXPECT_EQ(agent->read(), "0");
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(exitWithoutShell(), 0);
}

// A start directory whose OS/2 path cannot be had (DosQueryCurrentDir fails, as for one that
// does not fit its buffer): its icons still show, but no drop may name a file in another
// directory, so each is refused with the report.
TEST_F(ProtocolTest, AStartDirectoryThatCannotBeNamedRefusesEveryDrop) {
    for (const char *rc : {"111", "15"}) {
        SCOPED_TRACE(rc);
        icon("icons/SUN.ICO");
        startAgent();
        startWithoutShell("icons", {{"OS2_FAULTS", std::string("DosQueryCurrentDir@1=") + rc}});
        ASSERT_FALSE(waitFrame().is_null());
        EXPECT_EQ(recordNames(), std::vector<std::string>{"SUN.ICO"});
        dragRecord("SUN.ICO", 60, 60);
        std::this_thread::sleep_for(200ms);
        agent->send("dropped 4660");
        EXPECT_TRUE(closeBox("The icon D:\\...\\SUN.ICO was not given to the object: its path is "
                             "too long for a setup string."));
        EXPECT_EQ(agent->read(), "0");
        ASSERT_TRUE(closeWindow());
        EXPECT_EQ(exitWithoutShell(), 0);
        agent.reset();
    }
}

// The control tool does not start a program in a directory whose OS/2 path is longer than
// CCHMAXPATH: the program could neither name it nor search it.
TEST_F(ProtocolTest, TheControlToolRefusesAStartDirectoryLongerThanAPath) {
    std::string deep = root;
    for (int i = 0; i < 9; ++i)
        deep += "/" + std::string(31, static_cast<char>('A' + i));
    fs::create_directories(deep);
    startServer();
    session.settings().drives['D'] = root;
    std::string tool = buildRoot() + "/bin/os2ctl";
    std::string command = "OS2_SESSION='" + session.dir() + "' '" + tool + "' run '" + guestBin() +
                          "/Vaskelor.exe' --cwd '" + deep + "' 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << " " << output;
    EXPECT_NE(output.find("is 290 characters long as an OS/2 path"), std::string::npos) << output;
    EXPECT_NE(output.find("at most 259"), std::string::npos) << output;
    auto processes = session.control(os2wire::kOpCtlProcesses);
    ASSERT_TRUE(processes);
    for (const auto &p : *processes)
        EXPECT_EQ(p.value("exe", "").find("Vaskelor"), std::string::npos) << "nothing started";
}

TEST_F(ProtocolTest, ADropReportBeforeAnyDragChangesNothing) {
    icon("SUN.ICO");
    startAgent();
    startWithoutShell();
    ASSERT_FALSE(waitFrame().is_null());
    EXPECT_EQ(agent->ask("dropped 4660 " + std::to_string(frameHwnd())), "0");
    EXPECT_TRUE(noBoxFor(500ms)) << "no setup string was made";
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(exitWithoutShell(), 0);
}

// ---- Shell objects dropped on the window ------------------------------------------------------

TEST_F(ProtocolTest, EachDroppedObjectIsRequestedInItemOrderAndReportedOnce) {
    icon("SUN.ICO");
    startAgent();
    startWithoutShell();
    ASSERT_FALSE(waitFrame().is_null());
    std::string f = std::to_string(frameHwnd());
    Helper source(session, "vkagent.exe");
    ASSERT_TRUE(source.ready());
    auto [x, y] = emptyPoint();
    size_t since = mark();
    os2ctl::movePointer(session, 40, 40);
    os2ctl::buttonEvent(session, 2, true);
    ASSERT_EQ(source.ask("startdrag <DRM_OBJECT,DRF_OBJECT> <DRM_OBJECT,DRF_OBJECT> "
                         "<DRM_OBJECT,DRF_OBJECT>"),
              "dragging");
    os2ctl::movePointer(session, x - 5, y - 5);
    os2ctl::movePointer(session, x, y);
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(dragState()["allowed"]);
    os2ctl::buttonEvent(session, 2, false);
    EXPECT_EQ(source.read().substr(0, 8), "dropped ");

    // One box for each reply, in item order; each comes while the one before is still up.
    EXPECT_EQ(waitShown(since, 3), (std::vector<std::string>{report("Item 100"), report("Item 101"),
                                                             report("Item 102")}));
    closeAll();
    EXPECT_EQ(agentLog(), "REQUEST 100 " + f + ";END 100 0;REQUEST 101 " + f +
                              ";END 101 0;REQUEST 102 " + f + ";END 102 0");
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(exitWithoutShell(), 0);
}

TEST_F(ProtocolTest, ItemsThatAreNotShellObjectsNeverReachTheAgent) {
    icon("SUN.ICO");
    startAgent();
    startWithoutShell();
    ASSERT_FALSE(waitFrame().is_null());
    std::string f = std::to_string(frameHwnd());
    Helper source(session, "vkagent.exe");
    ASSERT_TRUE(source.ready());
    auto [x, y] = emptyPoint();
    size_t since = mark();
    os2ctl::movePointer(session, 40, 40);
    os2ctl::buttonEvent(session, 2, true);
    ASSERT_EQ(source.ask("startdrag <DRM_OBJECT,DRF_OBJECT> <DRM_OS2FILE,DRF_TEXT> "
                         "<DRM_OBJECT,DRF_OBJECT>"),
              "dragging");
    os2ctl::movePointer(session, x, y);
    std::this_thread::sleep_for(150ms);
    os2ctl::buttonEvent(session, 2, false);
    // The drop's own report first; the replies, posted meanwhile, come while it is up.
    EXPECT_EQ(waitShown(since, 3),
              (std::vector<std::string>{"1 of the 3 dropped items are not Workplace Shell "
                                        "objects: nothing is shown for them.",
                                        report("Item 100"), report("Item 102")}));
    closeAll();
    EXPECT_EQ(source.read().substr(0, 8), "dropped ");
    EXPECT_EQ(agentLog(), "REQUEST 100 " + f + ";END 100 0;REQUEST 102 " + f + ";END 102 0");
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(exitWithoutShell(), 0);
}

struct RefusedDrop {
    const char *name;
    const char *rmf;
    bool publish;
    const char *report; // "" when the drag is refused
};

class DropRefused : public ProtocolTest, public ::testing::WithParamInterface<RefusedDrop> {};

TEST_P(DropRefused, NothingIsRequested) {
    const RefusedDrop c = GetParam();
    icon("SUN.ICO");
    startAgent(c.publish);
    startWithoutShell();
    ASSERT_FALSE(waitFrame().is_null());
    Helper source(session, "vkagent.exe");
    ASSERT_TRUE(source.ready());
    auto [x, y] = emptyPoint();
    os2ctl::movePointer(session, 40, 40);
    os2ctl::buttonEvent(session, 2, true);
    ASSERT_EQ(source.ask(std::string("startdrag ") + c.rmf), "dragging");
    os2ctl::movePointer(session, x, y);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(dragState()["allowed"], !std::string(c.report).empty());
    os2ctl::buttonEvent(session, 2, false);
    if (*c.report) {
        EXPECT_TRUE(closeBox(c.report));
    }
    std::string dropped = source.read();
    EXPECT_EQ(dropped == "dropped 0", !*c.report) << dropped;
    EXPECT_TRUE(noBoxFor(300ms));
    EXPECT_EQ(agentLog(), "-");
    auto h = session.control(os2wire::kOpCtlHoldings);
    ASSERT_TRUE(h);
    EXPECT_TRUE((*h)["string_handles"].empty()) << "the drag information was freed: " << h->dump();
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(exitWithoutShell(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DropRefused,
    ::testing::Values(RefusedDrop{"FirstItemNoShellObject",
                                  "<DRM_OS2FILE,DRF_TEXT> <DRM_OBJECT,DRF_OBJECT>", true, ""},
                      RefusedDrop{"AgentNotKnown", "<DRM_OBJECT,DRF_OBJECT>", false,
                                  "Dont have access to the Drag Agent's window handle!"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The agent's reports ------------------------------------------------------------------------

struct ReplyCase {
    std::string name;
    std::string fields; // fPgm|title|class|exe|parms|dir
    std::string text;
};

class Report : public ProtocolTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Report, IsShownAndFreedExactlyOnce) {
    const ReplyCase c = GetParam();
    icon("SUN.ICO");
    startAgent();
    startWithoutShell();
    ASSERT_FALSE(waitFrame().is_null());
    std::string capacity = agent->ask("capacity 984");
    ASSERT_NE(agent->ask("reply " + std::to_string(frameHwnd()) + " " + c.fields), "0");
    EXPECT_TRUE(closeBox(c.text));
    EXPECT_TRUE(noBoxFor(300ms)) << "one box, and the free went well";
    EXPECT_EQ(agent->ask("capacity 984"), capacity) << "the record went back to the heap";
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(exitWithoutShell(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Report,
    ::testing::Values(
        ReplyCase{"Program", "1|Editor|WPProgram|E.EXE|/x|C:\\OS2",
                  "*** DROPPED ITEM INFO ***\nObject Name: Editor\nObject Class Name: "
                  "WPProgram\nExe Name: E.EXE\nProgram Parameters: /x\nProgram's Startup "
                  "Directory: C:\\OS2\n"},
        ReplyCase{"ProgramWithEmptyStrings", "1|Editor|WPProgram|E.EXE||",
                  "*** DROPPED ITEM INFO ***\nObject Name: Editor\nObject Class Name: "
                  "WPProgram\nExe Name: E.EXE\nProgram Parameters: \nProgram's Startup "
                  "Directory: \n"},
        ReplyCase{"OtherObject", "0|Folder|WPFolder|ignored|ignored|ignored",
                  "*** DROPPED ITEM INFO ***\nObject Name: Folder\nObject Class Name: "
                  "WPFolder\n"},
        ReplyCase{"UnterminatedFields", "0|~|~",
                  "*** DROPPED ITEM INFO ***\nObject Name: " + std::string(99, 'A') +
                      "\nObject Class Name: " + std::string(99, 'A') + "\n"}),
    [](const auto &info) { return info.param.name; });

// A report is an address, and any process may post one: only a block of the shared heap is
// read and freed; anything else is ignored without a box and without touching the heap.
TEST_F(ProtocolTest, ReportsThatAreNoHeapBlocksAreIgnored) {
    icon("SUN.ICO");
    startAgent();
    startWithoutShell();
    ASSERT_FALSE(waitFrame().is_null());
    auto bases = e2e::words(agent->ask("heapbase"));
    ASSERT_EQ(bases.size(), 2u);
    unsigned long heap = std::stoul(bases[0]), block = std::stoul(bases[1]);
    std::string capacity = agent->ask("capacity 984");
    std::string f = std::to_string(frameHwnd());
    for (unsigned long address : {0ul, 1ul, 0x1000ul, 0x7fff0000ul, heap, heap + 2, heap + 0x8000,
                                  heap + 0xC000 - 100, heap + 0xC000, block + 4, 0xfffffffcul}) {
        SCOPED_TRACE(address);
        ASSERT_EQ(agent->ask("post " + f + " " + std::to_string(UM_DRAGINFO_REPLY) + " " +
                             std::to_string(address) + " 0"),
                  "1");
    }
    EXPECT_TRUE(noBoxFor(500ms));
    EXPECT_TRUE(alive());
    EXPECT_FALSE(frame().is_null());
    EXPECT_EQ(agent->ask("capacity 984"), capacity) << "nothing was freed";
    // A real report after them is still shown.
    ASSERT_NE(agent->ask("reply " + f + " 0|Still|Here"), "0");
    EXPECT_TRUE(
        closeBox("*** DROPPED ITEM INFO ***\nObject Name: Still\nObject Class Name: Here\n"));
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(exitWithoutShell(), 0);
}

} // namespace
