// The whole system: Vaskelor, the real shell with Orvintal.dll inside it, and the mouse. An icon
// dragged from the program's window onto a shell folder becomes the folder's icon; a program
// object dragged from the desktop onto the window is reported in the program's box.
#include "vaskelor_fixture.h"

#include <csignal>
#include <sstream>

namespace {

using namespace std::chrono_literals;

class AgentSystemTest : public vk::SystemTest {
  protected:
    // Waits until the shell's log (somPrintf's lines among them) holds `text`.
    bool shellLogHas(const std::string &text) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        do {
            std::ifstream in(session.dir() + "/shell/shell.log");
            std::stringstream log;
            log << in.rdbuf();
            if (log.str().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
};

TEST_F(AgentSystemTest, AnIconDraggedOntoAFolderBecomesItsIcon) {
    icon("a.ico");
    // Objects to drag onto and from, made through the object functions as any program would.
    vk::Helper objects(session, "agentdriver.exe");
    ASSERT_TRUE(objects.ready());
    ASSERT_NE(objects.ask("createobj WPFolder Box OBJECTID=<BOX>"), "0");
    ASSERT_NE(objects.ask("createobj WPProgram Editor "
                          "EXENAME=C:\\BIN\\EDIT.EXE;PARAMETERS=-r;STARTUPDIR=C:\\WORK"),
              "0");

    start();
    ASSERT_FALSE(waitFrame().is_null());
    // The handshake completes: the agent's object appears and nobody reports a missing agent.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (object("Orvintal", true).is_null() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(object("Orvintal", true).is_null());
    EXPECT_TRUE(noBoxFor(2500ms)) << "the program found the agent's window";

    // Gesture 1: the icon a.ico onto the folder.
    auto [x, y] = recordPoint("a.ico");
    auto [bx, by] = middle(object("Box")["rect"]);
    ASSERT_TRUE(os2ctl::drag(session, x, y, bx, by, 2));
    deadline = std::chrono::steady_clock::now() + 10s;
    while (object("Box").value("icon", "").find("a.ico") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(object("Box").value("icon", "").find("a.ico"), std::string::npos)
        << object("Box").dump();
    EXPECT_TRUE(openBoxes().empty());

    // At the end the program removes the agent; the class's end stops the communication thread.
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(waitExit(30s), 0);
    EXPECT_TRUE(shellLogHas("In M_Orvintal:AgentCls_wpclsUnInitData"));
}

TEST_F(AgentSystemTest, AProgramObjectDroppedOnTheWindowIsReportedInFull) {
    icon("a.ico");
    vk::Helper objects(session, "agentdriver.exe");
    ASSERT_TRUE(objects.ready());
    ASSERT_NE(objects.ask("createobj WPProgram Editor "
                          "EXENAME=C:\\BIN\\EDIT.EXE;PARAMETERS=-r;STARTUPDIR=C:\\WORK"),
              "0");
    start();
    ASSERT_FALSE(waitFrame().is_null());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (object("Orvintal", true).is_null() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(noBoxFor(2500ms)) << "the program found the agent's window";

    size_t since = mark();
    auto [ex, ey] = middle(object("Editor")["rect"]);
    auto [wx, wy] = emptyPoint();
    ASSERT_TRUE(os2ctl::drag(session, ex, ey, wx, wy, 2));
    auto shown = waitShown(since, 1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "*** DROPPED ITEM INFO ***\nObject Name: Editor\nObject Class Name: "
                        "WPProgram\nExe Name: C:\\BIN\\EDIT.EXE\nProgram Parameters: -r\n"
                        "Program's Startup Directory: C:\\WORK\n");
    // The person reads the report and presses Enter; the box goes and the program carries on.
    size_t closed = closedBoxes();
    ASSERT_TRUE(os2ctl::pressKey(session, "Enter"));
    deadline = std::chrono::steady_clock::now() + 10s;
    while (closedBoxes() == closed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(closedBoxes(), closed) << "Enter closes the report";
    EXPECT_TRUE(openBoxes().empty());

    // The normal end after the gesture: agent object and class gone, shared objects let go by
    // both processes, exit code 0.
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(waitExit(30s), 0);
    EXPECT_TRUE(object("Orvintal", true).is_null()) << "the agent object is destroyed";
    auto listing = session.shellObjects();
    ASSERT_TRUE(listing);
    for (const auto &c : (*listing)["classes"])
        EXPECT_NE(c.value("name", ""), "Orvintal") << "the class is deregistered";
    deadline = std::chrono::steady_clock::now() + 20s;
    bool released = false;
    while (!released && std::chrono::steady_clock::now() < deadline) {
        released = true;
        if (auto holdings = session.control(os2wire::kOpCtlHoldings))
            for (const auto &o : (*holdings)["shared_memory"])
                released = released && o.value("name", "").find("VASKELOR") == std::string::npos;
        if (!released)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(released) << "the heap and the communication block are released";
    EXPECT_TRUE(shellLogHas("class Orvintal released")) << "the library's thread ended first";
}

// Messages to the communication window can come from any process: an item address outside the
// shared heap, or a pointer that is no shell object, is refused with a report, and the shell
// carries on serving the program.
TEST_F(AgentSystemTest, AddressesFromAStrangerAreRefusedAndTheShellCarriesOn) {
    icon("a.ico");
    start();
    ASSERT_NO_FATAL_FAILURE(waitAgentReady());

    vk::Helper stranger(session, "agentdriver.exe");
    ASSERT_TRUE(stranger.ready());
    ASSERT_NE(stranger.ask("open"), "0 0");
    const std::string item = stranger.ask("item");
    ASSERT_NE(item, "0");
    struct Case {
        std::string message, address, report;
    };
    for (const Case &c :
         {Case{"0x1001", "0x12345678", "FormatDragItem item not in the shared heap!"},
          Case{"0x1001", std::to_string(std::stoul(item, nullptr, 0) + 0xC000),
               "FormatDragItem item not in the shared heap!"},
          Case{"0x1003", "0x12345678", "BeenDroppedOn object not known!"},
          Case{"0x1003", item, "BeenDroppedOn object not known!"},
          Case{"0x1003", "0", "BeenDroppedOn object not known!"}}) {
        SCOPED_TRACE(c.message + " " + c.address);
        stranger.send("send " + c.message + " " + c.address + " 0");
        EXPECT_TRUE(closeBox(c.report, "Vaskelor DragAgent object"));
        EXPECT_EQ(stranger.read(), "0");
    }
    // A block of the shared heap is formatted whoever asks, as for the program's own drags.
    EXPECT_EQ(stranger.ask("send 0x1001 " + item + " 0"), "1");

    // The shell still serves the program: gesture 1 works as ever.
    ASSERT_NE(stranger.ask("createobj WPFolder Box OBJECTID=<BOX>"), "0");
    nlohmann::json box;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((box = object("Box")).is_null() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(box.is_null());
    auto [x, y] = recordPoint("a.ico");
    auto [bx, by] = middle(box["rect"]);
    ASSERT_TRUE(os2ctl::drag(session, x, y, bx, by, 2));
    deadline = std::chrono::steady_clock::now() + 10s;
    while (object("Box").value("icon", "").find("a.ico") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(object("Box").value("icon", "").find("a.ico"), std::string::npos);
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(waitExit(30s), 0);
}

// A start directory of 500 icons, one with a UTF-8 name: the container scrolls to the last one by
// keyboard and by its scroll bar; the UTF-8 name shows as such; while it is dragged over the
// program's own window (which takes no drop) the no-drop pointer shows; dropped on a folder, that
// very file becomes the folder's icon.
TEST_F(AgentSystemTest, ManyIconsScrollAndAUtf8NameIsShownDraggedAndTaken) {
    const std::string utf8 = "Stra\u00dfe.ico";
    icon(utf8);
    for (int i = 0; i < 499; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "i%03d.ico", i);
        icon(name);
    }
    vk::Helper objects(session, "agentdriver.exe");
    ASSERT_TRUE(objects.ready());
    ASSERT_NE(objects.ask("createobj WPFolder Box OBJECTID=<BOX>"), "0");
    start();
    ASSERT_FALSE(waitFrame().is_null());
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (recordNames().size() < 500 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    std::vector<std::string> names = recordNames();
    ASSERT_EQ(names.size(), 500u);
    EXPECT_NE(std::find(names.begin(), names.end(), utf8), names.end())
        << "the host's UTF-8 name reads as the guest spells it";
    ASSERT_TRUE(os2ctl::waitSettled(session, frame()["hwnd"], 20s));

    nlohmann::json cnr = container();
    const int cx = cnr["rect"][2], cy = cnr["rect"][3];
    auto lastShown = [&]() {
        nlohmann::json r = records();
        if (!r.is_array() || r.empty())
            return false;
        const auto &rect = r.back()["rect"];
        return rect[0].get<int>() >= 0 && rect[2].get<int>() <= cx && rect[1].get<int>() >= 0 &&
               rect[3].get<int>() <= cy;
    };
    auto waitLastShown = [&](bool want) {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (lastShown() != want && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        return lastShown() == want;
    };
    ASSERT_FALSE(lastShown());
    nlohmann::json vbar;
    for (const auto &w : childrenOf(cnr["hwnd"]))
        if (w["class"] == "#8" && w["visible"] && w["rect"][3].get<int>() > w["rect"][2].get<int>())
            vbar = w;
    ASSERT_FALSE(vbar.is_null()) << "the container shows a vertical scroll bar";

    // By keyboard: End, then Home again.
    EXPECT_EQ(windows()["focus"], cnr["hwnd"]) << "the container has the focus";
    ASSERT_TRUE(os2ctl::pressKey(session, "End"));
    EXPECT_TRUE(waitLastShown(true)) << "End scrolls the last record into view";
    ASSERT_TRUE(os2ctl::pressKey(session, "Home"));
    EXPECT_TRUE(waitLastShown(false));
    // By the scroll bar: its slider dragged from the top to the bottom.
    int sx = vbar["rect"][0].get<int>() + vbar["rect"][2].get<int>() / 2;
    int top = vbar["rect"][1].get<int>() + vbar["rect"][3].get<int>() - vbar["rect"][2].get<int>();
    ASSERT_TRUE(os2ctl::drag(session, sx, top - 3, sx, vbar["rect"][1].get<int>(), 1));
    EXPECT_TRUE(waitLastShown(true)) << "the slider at the bottom shows the last record";
    // And with the wheel of the mouse, back to the top.
    auto first = [&]() { return records()[0]["rect"][3].get<int>() <= cy; };
    for (int i = 0; i < 8 && !first(); ++i) {
        ASSERT_TRUE(os2ctl::wheel(session, cnr["rect"][0].get<int>() + 40,
                                  cnr["rect"][1].get<int>() + 40, 32));
        os2ctl::waitClassIdle(session, "#37");
    }
    ASSERT_TRUE(first()) << "the wheel brought the first record back";
    ASSERT_TRUE(os2ctl::pressKey(session, "End")); // the UTF-8 name sorts last
    ASSERT_TRUE(waitLastShown(true));
    ASSERT_TRUE(os2ctl::waitSettled(session, frame()["hwnd"], 20s));

    // The drag: over the program's own window first, where it may not drop.
    auto pixel = [&](int px, int py) {
        auto a = session.control(os2wire::kOpCtlPixel, nlohmann::json{{"x", px}, {"y", py}}.dump());
        return a ? a->value("argb", 0u) & 0xFFFFFF : 0xDEADBEEFu;
    };
    auto dragState = [&]() { return windows()["drag"]; };
    auto [x, y] = recordPoint(utf8);
    auto [ox, oy] = emptyPoint();
    ASSERT_TRUE(os2ctl::movePointer(session, x, y));
    ASSERT_TRUE(os2ctl::buttonEvent(session, 2, true));
    for (int i = 1; i <= 8; ++i)
        ASSERT_TRUE(os2ctl::movePointer(session, x + (ox - x) * i / 8, y + (oy - y) * i / 8));
    deadline = std::chrono::steady_clock::now() + 10s;
    while (!(dragState()["active"] && !dragState()["allowed"]) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(dragState()["active"]);
    EXPECT_FALSE(dragState()["allowed"]);
    constexpr uint32_t kNoDropRed = 0xD00000;
    // The no-drop pointer's red ring crosses the row of the hotspot on both sides of it.
    auto redBeside = [&](int px, int py, int side) {
        int n = 0;
        for (int d = 4; d <= 16; ++d)
            n += pixel(px + side * d, py) == kNoDropRed;
        return n;
    };
    EXPECT_GE(redBeside(ox, oy, 1), 2) << "the no-drop pointer";
    EXPECT_GE(redBeside(ox, oy, -1), 2);
    // Then onto the folder: the image is the pointer again, and the drop takes the file.
    auto [bx, by] = middle(object("Box")["rect"]);
    for (int i = 1; i <= 8; ++i)
        ASSERT_TRUE(os2ctl::movePointer(session, ox + (bx - ox) * i / 8, oy + (by - oy) * i / 8));
    deadline = std::chrono::steady_clock::now() + 10s;
    while (!dragState()["allowed"] && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(dragState()["allowed"]);
    EXPECT_EQ(redBeside(bx, by, 1) + redBeside(bx, by, -1), 0) << "no no-drop pointer here";
    ASSERT_TRUE(os2ctl::buttonEvent(session, 2, false));
    deadline = std::chrono::steady_clock::now() + 10s;
    while (object("Box").value("icon", "").find(utf8) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(object("Box").value("icon", "").find(utf8), std::string::npos)
        << object("Box").dump();
    EXPECT_FALSE(dragState()["active"]);
    EXPECT_TRUE(openBoxes().empty()) << "the file opened: no failure was reported";
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(waitExit(30s), 0);
}

} // namespace
