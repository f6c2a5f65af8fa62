// Many drops in a row, as a person makes them one after the other: icons from the program's
// window onto a shell folder, and shell objects onto the window. Each drop must take effect on its
// own; one that waits for the next input to arrive shows up as a drop that does not finish within
// a bound far above what any drop takes. OS2_SOAK_DROPS sets the number of icon drops (half as
// many objects are dropped), for longer runs by hand.
#include "vaskelor_fixture.h"

#include <cstdlib>

namespace {

using namespace std::chrono_literals;

// Far above any drop on a loaded two-core machine; only a drop held until the next input exceeds
// it.
constexpr auto kPerDrop = 15s;

class DropSoakTest : public vk::VaskelorTest {
  protected:
    void SetUp() override {
        VaskelorTest::SetUp();
        if (IsSkipped())
            return;
        if (!vk::have("wpshell.exe") || !vk::have("Orvintal.dll") || !vk::have("agentdriver.exe"))
            GTEST_SKIP() << "wpshell.exe, Orvintal.dll or agentdriver.exe is not built";
        startServer();
        std::string error;
        shell = session.startShell({}, &error);
        ASSERT_TRUE(shell) << error;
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

    nlohmann::json object(const std::string &title) {
        if (auto listing = session.shellObjects())
            for (const auto &o : (*listing)["objects"])
                if (o.value("title", "") == title)
                    return o;
        return nullptr;
    }
    static std::pair<int, int> middle(const nlohmann::json &rect) {
        return {(rect[0].get<int>() + rect[2].get<int>()) / 2,
                (rect[1].get<int>() + rect[3].get<int>()) / 2};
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

    std::unique_ptr<os2ctl::Program> shell;
    std::unique_ptr<vk::Helper> objects;
};

int soakDrops() {
    const char *n = std::getenv("OS2_SOAK_DROPS");
    return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 24;
}

TEST_F(DropSoakTest, EveryDropTakesEffectBeforeTheNextInput) {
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
