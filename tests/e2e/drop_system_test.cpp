// Drops between Vaskelor and the real shell as a person makes them: each takes effect on its own,
// one after the other, however fast the input comes; none leaves drag information behind; a
// drag ends with its source's process, and a box with its owner's.
//
// The soak test makes many drops in a row; one that waits for the next input shows up as a drop
// that does not finish within a bound far above what any drop takes. It makes 60 icon drops and
// 30 object drops; OS2_SOAK_DROPS sets the number of icon drops (half as many objects are
// dropped) for longer runs by hand, OS2_SOAK_DROPS=200 for the full soak.
#include "vaskelor_fixture.h"

#include <csignal>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;

// Far above any drop on a loaded two-core machine; only a drop held until the next input exceeds
// it.
constexpr auto kPerDrop = 15s;

class DropSystemTest : public vk::SystemTest {
  protected:
    void SetUp() override {
        SystemTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char *name : {"a.ico", "b.ico", "c.ico"})
            icon(name);
        objects = std::make_unique<vk::Helper>(session, "agentdriver.exe");
        ASSERT_TRUE(objects->ready());
        ASSERT_NE(objects->ask("createobj WPFolder Projects OBJECTID=<PROJECTS>"), "0");
        ASSERT_NE(objects->ask("createobj WPProgram Editor "
                               "EXENAME=C:\\BIN\\EDIT.EXE;PARAMETERS=-r;STARTUPDIR=C:\\WORK"),
                  "0");
        ASSERT_NE(objects->ask("createobj WPProgram Viewer EXENAME=C:\\BIN\\VIEW.EXE"), "0");
        start();
        ASSERT_FALSE(waitFrame().is_null());
        ASSERT_TRUE(os2ctl::waitSettled(session, frame()["hwnd"], 30s)) << "the handshake ends";
        ASSERT_TRUE(os2ctl::waitClassIdle(session, "CommWindow"));
        ASSERT_TRUE(noBoxFor(500ms)) << "the program found its agent";
    }

    // Both ends have taken everything queued for them: the next drag starts from rest.
    void settle() {
        session.waitIdle(frame()["hwnd"].get<uint32_t>());
        session.waitIdle(desktop());
    }
    uint32_t desktop() {
        for (const auto &w : windows().value("windows", nlohmann::json::array()))
            if (w["class"] == "#37" && w["pid"] != pid && w["rect"][2].get<int>() >= 640)
                return w["hwnd"].get<uint32_t>();
        return 0;
    }

    // Gesture 1: the icon onto the folder; true once the folder shows it.
    ::testing::AssertionResult iconOntoFolder(const std::string &name, bool paced) {
        auto [x, y] = recordPoint(name);
        auto [fx, fy] = middle(object("Projects")["rect"]);
        if (!os2ctl::drag(session, x, y, fx, fy, 2, paced))
            return ::testing::AssertionFailure() << "the drag's input was refused";
        auto deadline = std::chrono::steady_clock::now() + kPerDrop;
        std::string now;
        while ((now = object("Projects").value("icon", "")).find(name) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure()
                       << name << " never reached the folder, whose icon is \"" << now << "\"";
            std::this_thread::sleep_for(5ms);
        }
        return ::testing::AssertionSuccess();
    }

    // Gesture 2: the object onto the window; true once its report box came and was closed.
    ::testing::AssertionResult objectOntoWindow(const std::string &title, bool paced) {
        auto from = middle(object(title)["rect"]);
        auto [wx, wy] = emptyPoint();
        size_t shown = boxesShown().size();
        if (!os2ctl::drag(session, from.first, from.second, wx, wy, 2, paced))
            return ::testing::AssertionFailure() << "the drag's input was refused";
        auto deadline = std::chrono::steady_clock::now() + kPerDrop;
        while (boxesShown().size() == shown) {
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure() << "no report of " << title << " came";
            std::this_thread::sleep_for(5ms);
        }
        std::string box = boxesShown().back();
        if (box.find("Object Name: " + title + "\n") == std::string::npos)
            return ::testing::AssertionFailure() << "the report was: " << box;
        auto closed = closeBox(openBoxes().back()["text"], vk::kBoxTitle, kPerDrop);
        if (!closed)
            return closed;
        return ::testing::AssertionSuccess();
    }

    // Presses button 2 at the first point, moves through the others and releases it at the last;
    // the program has handled the pointer at each point before it moves on (moves that wait
    // together are taken as one).
    void dragAlong(const std::vector<std::pair<int, int>> &points, bool release = true) {
        ASSERT_TRUE(os2ctl::movePointer(session, points[0].first, points[0].second));
        ASSERT_TRUE(os2ctl::buttonEvent(session, 2, true));
        for (size_t i = 1; i < points.size(); ++i) {
            for (int step = 1; step <= 6; ++step)
                ASSERT_TRUE(os2ctl::movePointer(
                    session,
                    points[i - 1].first + (points[i].first - points[i - 1].first) * step / 6,
                    points[i - 1].second + (points[i].second - points[i - 1].second) * step / 6));
            ASSERT_TRUE(session.waitIdle(frame()["hwnd"].get<uint32_t>()));
        }
        if (release) {
            ASSERT_TRUE(os2ctl::buttonEvent(session, 2, false));
        }
    }
    // What each process holds of the shared memory: bytes and objects, by pid.
    std::map<std::string, std::pair<long, int>> holdings() {
        std::map<std::string, std::pair<long, int>> out;
        auto h = session.control(os2wire::kOpCtlHoldings);
        if (h)
            for (const auto &o : (*h)["shared_memory"])
                for (const auto &[holder, count] : o["holders"].items()) {
                    out[holder].first += o["size"].get<long>();
                    out[holder].second += 1;
                }
        return out;
    }
    nlohmann::json child(const std::string &windowClass) {
        for (const auto &w : childrenOf(frame()["hwnd"]))
            if (w["class"] == windowClass)
                return w;
        return nullptr;
    }
    // The desktop's records with target emphasis.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        auto d = session.control(os2wire::kOpCtlDescribe,
                                 "{\"hwnd\":" + std::to_string(desktop()) + "}");
        if (d && d->is_array())
            for (const auto &r : *d)
                for (const auto &e : r.value("emphasis", nlohmann::json::array()))
                    if (e == "target")
                        out.push_back(r["text"]);
        return out;
    }
    bool dragActive() { return windows()["drag"].value("active", false); }

    std::unique_ptr<vk::Helper> objects;
};

int soakDrops() {
    const char *n = std::getenv("OS2_SOAK_DROPS");
    return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 60;
}

TEST_F(DropSystemTest, EveryDropTakesEffectBeforeTheNextInput) {
    const std::vector<std::string> icons{"a.ico", "b.ico", "c.ico"};
    const std::vector<std::string> titles{"Editor", "Viewer"};
    const int drops = soakDrops();
    for (int i = 0; i < drops; ++i) {
        // Paced and unpaced drags alternate in pairs, so each kind follows each other kind.
        bool paced = (i / 2) % 2 == 0;
        SCOPED_TRACE("drop " + std::to_string(i) + (paced ? " paced" : " unpaced"));
        settle();
        ASSERT_TRUE(iconOntoFolder(icons[i % icons.size()], paced));
        if (i % 2 == 1) {
            settle();
            ASSERT_TRUE(objectOntoWindow(titles[(i / 2) % titles.size()], paced));
        }
    }
    EXPECT_TRUE(openBoxes().empty());
}

} // namespace

TEST_F(DropSystemTest, DragsAcrossTheFrameLeaveNoDragInformationBehind) {
    settle();
    auto before = holdings();
    const std::string programPid = std::to_string(pid), shellPid = std::to_string(shell->pid());
    auto icon = recordPoint("a.ico");
    auto folder = middle(object("Projects")["rect"]);
    nlohmann::json f = frame();
    auto title = middle(child("#9")["rect"]);
    auto menu = middle(child("SysMenuButton")["rect"]);
    std::pair<int, int> border{f["rect"][0].get<int>() + 1,
                               f["rect"][1].get<int>() + f["rect"][3].get<int>() / 2};
    auto [ex, ey] = emptyPoint();
    struct Case {
        const char *what;
        std::vector<std::pair<int, int>> path;
        bool dropped; // on the folder
    };
    for (const Case &c : {Case{"over the title bar, the system menu and the border onto the folder",
                               {icon, title, menu, border, folder},
                               true},
                          Case{"over the title bar and back onto the window: no drop",
                               {icon, title, {ex, ey}},
                               false}}) {
        SCOPED_TRACE(c.what);
        dragAlong(c.path);
        if (c.dropped) {
            auto deadline = std::chrono::steady_clock::now() + kPerDrop;
            while (object("Projects").value("icon", "").find("a.ico") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            EXPECT_NE(object("Projects").value("icon", "").find("a.ico"), std::string::npos);
        }
        settle();
        auto after = holdings();
        EXPECT_EQ(after[programPid], before[programPid]) << "the program's shared memory";
        EXPECT_EQ(after[shellPid], before[shellPid]) << "the shell's shared memory";
    }
    // Gesture 2 the other way round: the shell is the source and the program the target.
    ASSERT_TRUE(objectOntoWindow("Editor", false));
    settle();
    auto after = holdings();
    EXPECT_EQ(after[programPid], before[programPid]) << "the program's shared memory";
    EXPECT_EQ(after[shellPid], before[shellPid]) << "the shell's shared memory";
}

TEST_F(DropSystemTest, ADragEndsWithItsSourceAndTheTargetLetsGoOfIt) {
    auto icon = recordPoint("b.ico");
    auto folder = middle(object("Projects")["rect"]);
    dragAlong({icon, folder}, false);
    auto deadline = std::chrono::steady_clock::now() + kPerDrop;
    while (targets().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(targets(), std::vector<std::string>{"Projects"}) << "the folder shows the drag";
    ASSERT_TRUE(dragActive());

    program->kill(SIGKILL);
    ASSERT_TRUE(waitExit().has_value());
    deadline = std::chrono::steady_clock::now() + kPerDrop;
    while ((dragActive() || !targets().empty()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(dragActive()) << "the image no longer follows the pointer";
    EXPECT_TRUE(targets().empty()) << "the folder's target emphasis goes";
    // The release that ends the gesture, and the pointer moving on, reach the desktop as usual.
    ASSERT_TRUE(os2ctl::buttonEvent(session, 2, false));
    ASSERT_TRUE(os2ctl::movePointer(session, folder.first + 40, folder.second));
    EXPECT_TRUE(session.waitIdle(desktop()));
    EXPECT_FALSE(dragActive());
}

TEST_F(DropSystemTest, ABoxGoesWithItsProcess) {
    auto from = middle(object("Editor")["rect"]);
    auto [wx, wy] = emptyPoint();
    ASSERT_TRUE(os2ctl::drag(session, from.first, from.second, wx, wy, 2, false));
    ASSERT_TRUE(os2ctl::waitBox(session, "Object Name: Editor\n", kPerDrop));
    program->kill(SIGKILL);
    ASSERT_TRUE(waitExit().has_value());
    auto deadline = std::chrono::steady_clock::now() + kPerDrop;
    while (!os2ctl::openBoxes(session).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(os2ctl::openBoxes(session).empty()) << os2ctl::openBoxes(session).dump();
    EXPECT_FALSE(os2ctl::waitBox(session, "", 200ms)) << "a wait for a box finds none";
    // The journal still tells that the box was shown.
    EXPECT_EQ(boxesShown().size(), 1u);
}
