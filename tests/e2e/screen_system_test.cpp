// What a person sees of the whole system: the program's frame and its icons, a report box, a
// desktop object's new icon — checked pixel by pixel on the composed screen — and gesture 1
// performed with a real mouse through X and the viewer.
#include "harness.h"

#include "actions.h"
#include "iconfile/iconfile.h"
#include "wire.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kIcons = std::string(OS2_DEMO_ICON_DIR);

uint32_t pixel(os2ctl::Session &s, int x, int y) {
    auto r = s.control(os2wire::kOpCtlPixel, json{{"x", x}, {"y", y}}.dump());
    return r ? r->value("argb", 0u) & 0xFFFFFF : 0xDEADBEEF;
}

// How many opaque pixels of the icon's chosen form stand on the screen with the icon's lower-left
// corner at (x, y), out of how many were compared (a sample grid).
std::pair<int, int> iconMatches(os2ctl::Session &s, const std::string &file, int x, int y) {
    auto icon = os2::icon::IconFile::load(file);
    if (!icon)
        return {0, 1};
    const auto &img = icon->chosen(os2::icon::Display{1024, 768, 256}).image;
    int same = 0, compared = 0;
    for (int row = 2; row < img.height; row += 5)
        for (int col = 2; col < img.width; col += 5) {
            uint32_t argb = img.at(col, row);
            if ((argb >> 24) != 0xFF)
                continue;
            ++compared;
            same += pixel(s, x + col, y + img.height - 1 - row) == (argb & 0xFFFFFF);
        }
    return {same, compared};
}

class SystemScreenTest : public e2e::SessionTest {
  protected:
    void SetUp() override {
        e2e::SessionTest::SetUp();
        if (!fs::exists(e2e::guestExe("wpshell.exe")) || !fs::exists(e2e::guestExe("Vaskelor.exe")))
            GTEST_SKIP() << "the shell or the program is not built";
        os2ctl::RunOptions quiet;
        std::string error;
        shell_ = session.startShell(quiet, &error);
        ASSERT_TRUE(shell_) << error;
        dir_ = session.dir() + "/icons";
        fs::create_directories(dir_);
        for (const char *name : {"SUN.ICO", "MOON.ICO"})
            fs::copy_file(kIcons + "/" + name, dir_ + "/" + name);
        auto mk = session.run(e2e::guestExe("mkdesktop.exe"), {"Z:" + toGuest(kIcons)});
        ASSERT_TRUE(mk && mk->wait(30s) == 0);
        os2ctl::RunOptions in;
        in.cwd = dir_;
        program_ = session.run(e2e::guestExe("Vaskelor.exe"), {}, in);
        frame_ = os2ctl::waitWindow(session, "PM/WPS Drag/Drop Sample", 30s).value_or(json());
        ASSERT_FALSE(frame_.is_null());
        // The handshake is over once the frame's timer stops and the agent has read its post.
        frame_ = os2ctl::waitSettled(session, frame_["hwnd"], 30s).value_or(json());
        ASSERT_FALSE(frame_.is_null());
        ASSERT_TRUE(os2ctl::waitClassIdle(session, "CommWindow"));
        auto list = session.control(os2wire::kOpCtlWindows);
        for (const auto &w : (*list)["windows"]) {
            if (w["parent"] == frame_["hwnd"] && w["id"] == 0x8008)
                container_ = w;
            if (w["class"] == "#37" && w["pid"] != frame_["pid"] && w["rect"][2] == 1024)
                desktop_ = w;
        }
        ASSERT_FALSE(container_.is_null() || desktop_.is_null());
    }

    static std::string toGuest(const std::string &host) {
        std::string g = host;
        std::replace(g.begin(), g.end(), '/', '\\');
        return g;
    }

    // The screen rectangle of a record's icon: [x, y, right, top].
    std::optional<std::array<int, 4>> iconRect(const json &view, const std::string &title) {
        auto records =
            session.control(os2wire::kOpCtlDescribe, json{{"hwnd", view["hwnd"]}}.dump());
        if (!records || !records->is_array())
            return std::nullopt;
        for (const auto &r : *records)
            if (r.value("text", "") == title) {
                const json &i = r["icon"];
                int ox = view["rect"][0].get<int>(), oy = view["rect"][1].get<int>();
                return std::array<int, 4>{ox + i[0].get<int>(), oy + i[1].get<int>(),
                                          ox + i[2].get<int>(), oy + i[3].get<int>()};
            }
        return std::nullopt;
    }

    std::unique_ptr<os2ctl::Program> shell_, program_;
    std::string dir_;
    json frame_, container_, desktop_;
};

} // namespace

TEST_F(SystemScreenTest, FrameIconsBoxAndANewObjectIconAreOnTheScreen) {
    // The frame lies at its rectangle, with a title bar along its top.
    EXPECT_EQ(frame_["rect"], json({256, 192, 512, 384}));
    uint32_t desktopColour = pixel(session, 5, 300);
    uint32_t title = pixel(session, 256 + 256, 192 + 384 - 12);
    EXPECT_NE(title, desktopColour);
    EXPECT_NE(title, pixel(session, 256 + 256, 192 + 150))
        << "the title bar differs from the client";

    // Each icon shows its own pixels at its record's place.
    for (const char *name : {"SUN.ICO", "MOON.ICO"}) {
        auto r = iconRect(container_, name);
        ASSERT_TRUE(r) << name;
        auto [same, compared] = iconMatches(session, dir_ + "/" + name, (*r)[0], (*r)[1]);
        EXPECT_GT(compared, 10) << name;
        EXPECT_GE(same * 10, compared * 9) << name << ": " << same << " of " << compared;
    }

    // Gesture 1: the folder's icon on the desktop becomes SUN.ICO's.
    auto sun = iconRect(container_, "SUN.ICO");
    auto folder = iconRect(desktop_, "Projects");
    ASSERT_TRUE(sun && folder);
    os2ctl::drag(session, ((*sun)[0] + (*sun)[2]) / 2, ((*sun)[1] + (*sun)[3]) / 2,
                 ((*folder)[0] + (*folder)[2]) / 2, ((*folder)[1] + (*folder)[3]) / 2, 2);
    os2ctl::movePointer(session, 900, 700); // the pointer off the icon
    std::pair<int, int> m{0, 1};
    for (int i = 0; i < 50 && m.first * 10 < m.second * 9; ++i) {
        std::this_thread::sleep_for(100ms);
        m = iconMatches(session, dir_ + "/SUN.ICO", (*folder)[0], (*folder)[1]);
    }
    EXPECT_GE(m.first * 10, m.second * 9) << m.first << " of " << m.second;

    // Gesture 2: a report box shows its text.
    auto editor = iconRect(desktop_, "Editor");
    ASSERT_TRUE(editor);
    os2ctl::drag(session, ((*editor)[0] + (*editor)[2]) / 2, ((*editor)[1] + (*editor)[3]) / 2, 700,
                 250, 2);
    auto box = os2ctl::waitBox(session, "Object Name: Editor", 10s);
    ASSERT_TRUE(box);
    std::this_thread::sleep_for(500ms);
    auto text = os2ctl::waitWindow(session, "*** DROPPED ITEM INFO ***", 5s);
    ASSERT_TRUE(text);
    int x0 = (*text)["rect"][0], y0 = (*text)["rect"][1], w = (*text)["rect"][2],
        h = (*text)["rect"][3];
    uint32_t back = pixel(session, x0 + w - 2, y0 + 1);
    int inked = 0;
    for (int y = y0; y < y0 + h; y += 2)
        for (int x = x0; x < x0 + w; x += 2)
            inked += pixel(session, x, y) != back;
    EXPECT_GT(inked, 40) << "the box's text is drawn";
    os2ctl::dismissBox(session, "Object Name: Editor");
}

TEST_F(SystemScreenTest, GestureOneWithARealMouseThroughTheViewer) {
    if (!e2e::XServer::available())
        GTEST_SKIP() << "Xvfb or xdotool is not installed";
    e2e::XServer x(session);
    const std::string display = x.display();
    ASSERT_FALSE(display.empty()) << "no X server could be started";
    os2ctl::RunOptions env;
    env.env["DISPLAY"] = display;
    env.env["SDL_AUDIODRIVER"] = "dummy";
    auto viewer = session.run(os2ctl::Session::hostBinDir() + "/os2view",
                              {"--session", session.dir(), "--no-sound"}, env);
    auto sun = iconRect(container_, "SUN.ICO");
    auto folder = iconRect(desktop_, "Projects");
    ASSERT_TRUE(sun && folder);
    // X counts rows from the top; the right button (3 in X) is OS/2's drag button.
    int sx = ((*sun)[0] + (*sun)[2]) / 2, sy = 767 - ((*sun)[1] + (*sun)[3]) / 2;
    int fx = ((*folder)[0] + (*folder)[2]) / 2, fy = 767 - ((*folder)[1] + (*folder)[3]) / 2;
    std::string steps;
    for (int i = 1; i <= 10; ++i)
        steps += " mousemove " + std::to_string(sx + (fx - sx) * i / 10) + " " +
                 std::to_string(sy + (fy - sy) * i / 10) + " sleep 0.05";
    std::string cmd = "DISPLAY=" + display +
                      " timeout 20 xdotool search --sync --onlyvisible --name 'OS/2 session' "
                      "windowmove 0 0 mousemove " +
                      std::to_string(sx) + " " + std::to_string(sy) +
                      " sleep 0.3 mousedown 3 sleep 0.1" + steps +
                      " sleep 0.3 mouseup 3 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string source;
    for (int i = 0; i < 50 && source.find("SUN.ICO") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        if (auto shell = session.shellObjects())
            for (const auto &o : (*shell)["objects"])
                if (o.value("title", "") == "Projects")
                    source = o.value("icon", "");
    }
    EXPECT_NE(source.find("SUN.ICO"), std::string::npos) << source;
    viewer->kill(SIGTERM);
}
