// Failures a user of the whole system can meet, made through fault injection in the program or in
// the shell (where the agent runs): each shows its report, and what follows is checked as the
// person sees it (which boxes come, whether the gesture still goes on) and in what is left held
// (shared-heap blocks, drag information, string handles).
#include "vaskelor_fixture.h"

namespace {

using namespace std::chrono_literals;

struct Box {
    const char *title;
    const char *text;
};

enum class Gesture {
    IconOntoFolder,         // the drag of an icon; the folder must not take it
    IconOntoFolderAnyway,   // the drag goes on after the box; the folder takes the icon
    ProgramObjectOntoWindow // a shell object dropped on the window; no report follows
};

struct FaultRow {
    const char *name;
    const char *programFaults; // OS2_FAULTS of the program
    const char *shellFaults;   // of the shell, Orvintal.dll's process
    Gesture gesture;
    std::vector<Box> boxes; // in the order they come
};

class AgentFaults : public vk::SystemTest, public ::testing::WithParamInterface<FaultRow> {
  protected:
    os2ctl::RunOptions shellOptions() const override {
        os2ctl::RunOptions o;
        if (*GetParam().shellFaults)
            o.env["OS2_FAULTS"] = GetParam().shellFaults;
        return o;
    }

    // Shared objects other than the system's two: what a drag leaves is drag information.
    size_t otherSharedObjects() {
        size_t n = 0;
        if (auto holdings = session.control(os2wire::kOpCtlHoldings))
            for (const auto &o : (*holdings)["shared_memory"])
                n += o.value("name", "").find("VASKELOR") == std::string::npos;
        return n;
    }
    size_t stringHandles() {
        auto holdings = session.control(os2wire::kOpCtlHoldings);
        return holdings ? (*holdings)["string_handles"].size() : 0;
    }
    // Closes the boxes as they come, with Enter as a person would; false at the first that
    // differs.
    ::testing::AssertionResult boxesCome(const std::vector<Box> &boxes) {
        for (const Box &box : boxes) {
            auto shown = os2ctl::waitBox(session, box.text, 20s);
            if (!shown)
                return ::testing::AssertionFailure()
                       << "no box \"" << box.text << "\"; up: " << nlohmann::json(openBoxes());
            if ((*shown)["title"] != box.title)
                return ::testing::AssertionFailure() << "wrong title: " << shown->dump();
            size_t closed = closedBoxes();
            os2ctl::pressKey(session, "Enter");
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while (closedBoxes() == closed && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            if (closedBoxes() == closed)
                return ::testing::AssertionFailure() << "Enter did not close " << shown->dump();
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_P(AgentFaults, ReportAndWhatFollows) {
    const FaultRow &row = GetParam();
    icon("a.ico");
    vk::Helper objects(session, "agentdriver.exe");
    ASSERT_TRUE(objects.ready());
    ASSERT_NE(objects.ask("createobj WPFolder Box OBJECTID=<BOX>"), "0");
    ASSERT_NE(objects.ask("createobj WPProgram Editor "
                          "EXENAME=C:\\BIN\\EDIT.EXE;PARAMETERS=-r;STARTUPDIR=C:\\WORK"),
              "0");
    std::map<std::string, std::string> env;
    if (*row.programFaults)
        env["OS2_FAULTS"] = row.programFaults;
    start("", env);
    // Boxes of the start-up come first (the timer's, before the window shows), the gesture's
    // after it.
    std::vector<Box> startBoxes, gestureBoxes = row.boxes;
    if (std::string(row.name) == "WinStartTimer") {
        startBoxes.assign(gestureBoxes.begin(), gestureBoxes.begin() + 1);
        gestureBoxes.erase(gestureBoxes.begin());
    }
    ASSERT_TRUE(boxesCome(startBoxes));
    ASSERT_NO_FATAL_FAILURE(waitAgentReady());
    const long blocks = heapBlocks();
    const size_t shared = otherSharedObjects(), handles = stringHandles();
    const std::string iconBefore = object("Box").value("icon", "");

    if (row.gesture == Gesture::ProgramObjectOntoWindow) {
        auto [ex, ey] = middle(object("Editor")["rect"]);
        auto [wx, wy] = emptyPoint();
        ASSERT_TRUE(os2ctl::drag(session, ex, ey, wx, wy, 2));
        EXPECT_TRUE(boxesCome(gestureBoxes));
    } else {
        // The button stays down while the boxes come and go; the pointer then goes on to the
        // folder, as a person's hand would.
        auto [x, y] = recordPoint("a.ico");
        auto [bx, by] = middle(object("Box")["rect"]);
        os2ctl::movePointer(session, x, y);
        os2ctl::buttonEvent(session, 2, true);
        for (int i = 1; i <= 3; ++i)
            os2ctl::movePointer(session, x + 4 * i, y + 4 * i);
        EXPECT_TRUE(boxesCome(gestureBoxes));
        for (int i = 1; i <= 8; ++i)
            os2ctl::movePointer(session, x + (bx - x) * i / 8, y + (by - y) * i / 8);
        os2ctl::buttonEvent(session, 2, false);
    }
    if (row.gesture == Gesture::IconOntoFolderAnyway) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (object("Box").value("icon", "").find("a.ico") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_NE(object("Box").value("icon", "").find("a.ico"), std::string::npos)
            << "the drag went on after the report";
    } else {
        EXPECT_TRUE(noBoxFor(1500ms)) << "nothing more is shown";
        EXPECT_EQ(object("Box").value("icon", ""), iconBefore) << "the folder took nothing";
    }
    EXPECT_FALSE(windows()["drag"].value("active", false)) << "no drag is left running";
    // A drag the shell ran keeps one shared object after any drop on the window, faults or
    // not; that is the shell's to free, not the system's, so only the program's drags count it.
    const bool ownDrag = row.gesture != Gesture::ProgramObjectOntoWindow;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((heapBlocks() != blocks || (ownDrag && otherSharedObjects() != shared) ||
            stringHandles() != handles) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(heapBlocks(), blocks) << "the heap's blocks were given back";
    if (ownDrag) {
        EXPECT_EQ(otherSharedObjects(), shared) << "the drag information was freed";
    }
    EXPECT_EQ(stringHandles(), handles) << "the item's names were deleted";

    EXPECT_FALSE(shell->wait(0ms).has_value());
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(waitExit(30s), 0);
}

const char *const kProgram = vk::kBoxTitle;
const char *const kAgent = vk::kAgentBoxTitle;

INSTANTIATE_TEST_SUITE_P(
    Faults, AgentFaults,
    ::testing::Values(
        // Without its ticks the agent never learns its object: the next drag is refused by both.
        FaultRow{"WinStartTimer",
                 "WinStartTimer@1=0x1001",
                 "",
                 Gesture::IconOntoFolder,
                 {{kProgram, "WinStartTimer RC(1001)"},
                  {kAgent, "FormatDragItem somObject not set at this point!"},
                  {kProgram, "UM_FORMAT_DRAGITEM failed!\n"}}},
        FaultRow{"DrgAllocDraginfo",
                 "DrgAllocDraginfo@1=0x1014",
                 "",
                 Gesture::IconOntoFolder,
                 {{kProgram, "DrgAllocDraginfo failed. RC: 1014"}}},
        // The item's block cannot be had: the drag information goes back at once.
        FaultRow{"HeapAllocInSetDragItem",
                 "DosSubAllocMem@1=311",
                 "",
                 Gesture::IconOntoFolder,
                 {{kProgram, "HeapAlloc DosSubAllocMem rc(311)"},
                  {kProgram, "HeapAlloc failed in SetDragItem!\n"}}},
        // Only the look suffers: the drag goes on and the folder takes the icon.
        FaultRow{"CmSetRecordEmphasis",
                 "CM_SETRECORDEMPHASIS@1=0x1208",
                 "",
                 Gesture::IconOntoFolderAnyway,
                 {{kProgram, "CM_SETRECORDEMPHASIS failed! RC = 1208"}}},
        // The shell's string handles run out while the agent object describes itself.
        FaultRow{
            "WpFormatDragItem",
            "",
            "DrgAddStrHandle@2=0x1001",
            Gesture::IconOntoFolder,
            {{kAgent, "wpFormatDragitem failed!"}, {kProgram, "UM_FORMAT_DRAGITEM failed!\n"}}},
        // The agent's report cannot be had: nothing is posted and the program shows nothing.
        FaultRow{"HeapAllocInDragInfoRequest",
                 "",
                 "DosSubAllocMem@1=311",
                 Gesture::ProgramObjectOntoWindow,
                 {{kAgent, "HeapAlloc DosSubAllocMem rc(311)"},
                  {kAgent, "HeapAlloc failed in DragInfoRequest!\n"}}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
