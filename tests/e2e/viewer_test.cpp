// The real input path: an X server, the viewer's window on it, and a mouse driven through X.
#include "harness.h"

#include "wire.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

using e2e::PmProbe;
using e2e::SessionTest;

namespace {

bool have(const char *tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}


// An X server of our own on a free display number; it ends with the test.
class Xvfb {
  public:
    explicit Xvfb(os2ctl::Session &s) {
        for (int n = 90 + ::getpid() % 50; n < 200 && display_.empty(); ++n) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            std::string d = ":" + std::to_string(n);
            server_ = s.run("/usr/bin/Xvfb", {d, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
            for (int i = 0; i < 100; ++i) {
                if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
                    display_ = d;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    const std::string &display() const { return display_; }

  private:
    std::unique_ptr<os2ctl::Program> server_;
    std::string display_;
};

int run(const std::string &display, const std::string &command) {
    return std::system(("DISPLAY=" + display + " " + command + " >/dev/null 2>&1").c_str());
}

} // namespace

TEST_F(SessionTest, ViewerForwardsRealMouseInputFromX) {
    if (!have("Xvfb") || !have("xdotool"))
        GTEST_SKIP() << "Xvfb or xdotool is not installed";
    Xvfb x(session);
    ASSERT_FALSE(x.display().empty()) << "no X server could be started";
    os2ctl::RunOptions env;
    env.env["DISPLAY"] = x.display();
    env.env["SDL_AUDIODRIVER"] = "dummy";
    auto viewer = session.run(os2ctl::Session::hostBinDir() + "/os2view",
                              {"--session", session.dir(), "--no-sound"}, env);
    ASSERT_TRUE(viewer);
    PmProbe p(session);
    ASSERT_TRUE(p.ready());
    std::string w = p.ask("window desktop"); // at PM (0,0), 100x100: X rows 668..767
    ASSERT_EQ(p.ask("paintcolor " + w + " 0x00FF00"), "1");
    // The viewer's window is mapped once SDL is up; then the mouse goes through X.
    bool clicked = false;
    for (int i = 0; i < 60 && !clicked; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        run(x.display(), "timeout 5 xdotool search --sync --onlyvisible --name 'OS/2 session' "
                         "windowmove 0 0 mousemove --window %1 50 717 click 1");
        clicked = p.ask("log " + w).find("113 ") != std::string::npos; // WM_BUTTON1DOWN
    }
    EXPECT_TRUE(clicked) << "a click through X reached the window under the pointer";
    // Button 3 of X is OS/2's mouse button 2.
    run(x.display(), "timeout 5 xdotool click 3");
    bool button2 = false;
    for (int i = 0; i < 50 && !button2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        button2 = p.ask("log " + w).find("116 ") != std::string::npos; // WM_BUTTON2DOWN
    }
    EXPECT_TRUE(button2);
    viewer->kill(SIGTERM);
}
