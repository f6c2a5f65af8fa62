// A hostile process against the running system: the agent's communication window and the
// program's frame are published to every process of the session, so a stranger posts and sends
// each message of the protocol to both with junk (objects of other classes, handles that name
// nothing, the shared heap's own bookkeeping, a freed block, the heap's last byte, the program
// as requester with no drop going on, long bursts). After each row the shell and the program are
// still up, the heap has its blocks back, and a drag with the mouse still gives a folder its icon.
#include "vaskelor_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned long kHeapSize = 0xC000;

class AgentHostileTest : public vk::SystemTest {
  protected:
    bool blocksBackTo(long count) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (heapBlocks() != count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return heapBlocks() == count;
    }
    // The person's gesture: an icon onto the folder, which then shows it.
    ::testing::AssertionResult dragGivesTheFolder(const std::string &iconName) {
        auto [x, y] = recordPoint(iconName);
        auto [bx, by] = middle(object("Box")["rect"]);
        if (!os2ctl::drag(session, x, y, bx, by, 2))
            return ::testing::AssertionFailure() << "the drag did not run";
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (object("Box").value("icon", "").find(iconName) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        if (object("Box").value("icon", "").find(iconName) == std::string::npos)
            return ::testing::AssertionFailure() << "the folder's icon: " << object("Box").dump()
                                                 << " boxes: " << nlohmann::json(openBoxes());
        return ::testing::AssertionSuccess();
    }

    // What the shell wrote, for the report of a shell that went down.
    std::string shellOutput() {
        std::ifstream in(session.dir() + "/shell/shell.log");
        std::string out = std::string(std::istreambuf_iterator<char>(in), {}) + "\n--- stderr:\n" +
                          shell->standardError();
        return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
    }
};

TEST_F(AgentHostileTest, JunkInEveryMessageLeavesShellProgramAndHeapWhole) {
    icon("a.ico");
    icon("b.ico");
    vk::Helper stranger(session, "agentdriver.exe");
    ASSERT_TRUE(stranger.ready());
    const std::string folder = stranger.ask("createobj WPFolder Box OBJECTID=<BOX>");
    ASSERT_NE(folder, "0");
    start();
    ASSERT_NO_FATAL_FAILURE(waitAgentReady());
    ASSERT_TRUE(dragGivesTheFolder("a.ico"));

    std::istringstream opened(stranger.ask("open"));
    unsigned long heap = 0;
    opened >> heap;
    ASSERT_NE(heap, 0u);
    const std::string freed = stranger.ask("item");
    ASSERT_NE(freed, "0");
    ASSERT_EQ(stranger.ask("free " + freed), "done");
    const std::string desktop = stranger.ask("query <WP_DESKTOP>");
    ASSERT_NE(desktop, "0");
    const std::string record = std::to_string(object("Box").value("record", 0ul));
    ASSERT_NE(record, "0");
    const std::string programFrame = std::to_string(frame()["hwnd"].get<unsigned long>());
    const std::string base = std::to_string(heap), inHeader = std::to_string(heap + 64),
                      lastByte = std::to_string(heap + kHeapSize - 1), nothing = "196607";
    const long blocks = heapBlocks();
    ASSERT_GE(blocks, 0) << "the server reads the heap's pool";

    struct Box {
        std::string text;
        const char *title;
    };
    const Box refusedItem{"FormatDragItem item not in the shared heap!", vk::kAgentBoxTitle};
    const Box unknownObject{"BeenDroppedOn object not known!", vk::kAgentBoxTitle};
    const Box noObject{"No somObject supplied!", vk::kAgentBoxTitle};
    struct Row {
        const char *what;
        const char *how; // send, post or burst
        // msg: WM_USER + 0 information request, 1 format item, 2 agent object, 3 dropped on,
        // 4 drag frame, 5 report, 6 end of conversation
        std::string to, msg, mp1, mp2;
        std::vector<Box> boxes;
        std::string answer; // of a send
    };
    const std::string comm = "comm";
    const std::vector<Row> rows = {
        {"a folder as the agent object", "post", comm, "2", folder, "0", {}, ""},
        {"the desktop as the agent object", "post", comm, "2", desktop, "0", {}, ""},
        {"a handle that names nothing as the agent object",
         "post",
         comm,
         "2",
         nothing,
         "0",
         {},
         ""},
        {"the heap's base as drag item", "send", comm, "1", base, "0", {refusedItem}, "0"},
        {"the pool's header as drag item", "send", comm, "1", inHeader, "0", {refusedItem}, "0"},
        {"a freed block as drag item", "send", comm, "1", freed, "0", {refusedItem}, "0"},
        {"the heap's last byte as drag item", "send", comm, "1", lastByte, "0", {refusedItem}, "0"},
        {"the heap's base as drop target", "send", comm, "3", base, "0", {unknownObject}, "0"},
        {"a folder's record as drop target", "send", comm, "3", record, "0", {unknownObject}, "0"},
        {"the heap's base as item id", "send", comm, "0", base, programFrame, {noObject}, "0"},
        {"the heap's last byte as item id",
         "send",
         comm,
         "0",
         lastByte,
         programFrame,
         {noObject},
         "0"},
        {"the program as requester with no drop going on",
         "send",
         comm,
         "0",
         record,
         programFrame,
         {{"*** DROPPED ITEM INFO ***\nObject Name: Box\nObject Class Name: WPFolder\n",
           vk::kBoxTitle}},
         "0"},
        {"junk conversations ended", "send", comm, "6", base, "0", {}, "0"},
        {"a junk drag frame", "send", comm, "4", nothing, "0", {}, "0"},
        {"a burst of folders as the agent object", "burst", comm, "2", folder, "0", {}, ""},
        {"a burst of junk conversation ends", "burst", comm, "6", lastByte, "0", {}, ""},
        {"the heap's base as report", "post", programFrame, "5", base, "0", {}, ""},
        {"the pool's header as report", "post", programFrame, "5", inHeader, "0", {}, ""},
        {"a freed block as report", "post", programFrame, "5", freed, "0", {}, ""},
        {"the heap's last byte as report", "post", programFrame, "5", lastByte, "0", {}, ""},
        {"a burst of forged reports", "burst", programFrame, "5", base, "0", {}, ""},
        {"a handle that names nothing as drop target",
         "post",
         programFrame,
         "3",
         nothing,
         "0",
         {{"WinsSetObjectData failed!", vk::kBoxTitle}},
         ""},
        {"the agent's messages to the program", "burst", programFrame, "2", folder, "0", {}, ""},
    };
    int turn = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string to = row.to == comm ? stranger.ask("comm") : row.to;
        const std::string msg = std::to_string(0x1000 + std::stoul(row.msg));
        const std::string args = to + " " + msg + " " + row.mp1 + " " + row.mp2;
        if (std::string(row.how) == "send")
            stranger.send("sendto " + args);
        else if (std::string(row.how) == "post")
            EXPECT_EQ(stranger.ask("postto " + args), "1");
        else
            EXPECT_EQ(stranger.ask("burst 200 " + args), "200");
        for (const Box &box : row.boxes)
            EXPECT_TRUE(closeBox(box.text, box.title));
        if (std::string(row.how) == "send") {
            EXPECT_EQ(stranger.read(), row.answer);
        }

        ASSERT_FALSE(shell->wait(0ms).has_value()) << "the shell is still up\n" << shellOutput();
        ASSERT_TRUE(alive()) << "the program is still up";
        EXPECT_TRUE(blocksBackTo(blocks)) << heapBlocks() << " blocks, not " << blocks;
        ASSERT_TRUE(os2ctl::waitClassIdle(session, "CommWindow"));
        EXPECT_TRUE(openBoxes().empty()) << nlohmann::json(openBoxes());
        ASSERT_TRUE(dragGivesTheFolder(++turn % 2 ? "b.ico" : "a.ico"));
        EXPECT_TRUE(blocksBackTo(blocks)) << "the drag gave its block back";
    }

    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(waitExit(30s), 0);
}

} // namespace
