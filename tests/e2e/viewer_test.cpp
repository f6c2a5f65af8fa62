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

int run(const std::string &display, const std::string &command) {
    return std::system(("DISPLAY=" + display + " " + command + " >/dev/null 2>&1").c_str());
}

} // namespace

TEST_F(SessionTest, ViewerForwardsRealMouseInputFromX) {
    if (!e2e::XServer::available())
        GTEST_SKIP() << "Xvfb or xdotool is not installed";
    e2e::XServer x(session);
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

// On a machine without a sound card the viewer says so in one line of its own; the sound
// library's own complaints about every card it tried stay out of the way.
TEST_F(SessionTest, ViewerWithoutSoundCardSaysSoOnce) {
    if (!e2e::XServer::available())
        GTEST_SKIP() << "Xvfb or xdotool is not installed";
    if (std::filesystem::exists("/proc/asound/cards") &&
        std::filesystem::exists("/dev/snd/controlC0"))
        GTEST_SKIP() << "this machine has a sound card";
    e2e::XServer x(session);
    ASSERT_FALSE(x.display().empty()) << "no X server could be started";
    os2ctl::RunOptions env;
    env.env["DISPLAY"] = x.display();
    env.env["SDL_AUDIODRIVER"] = "alsa";
    auto viewer =
        session.run(os2ctl::Session::hostBinDir() + "/os2view", {"--session", session.dir()}, env);
    ASSERT_TRUE(viewer);
    // Sound is looked for before the window is made, so a mapped window means it is settled.
    EXPECT_EQ(
        run(x.display(), "timeout 20 xdotool search --sync --onlyvisible --name 'OS/2 session'"),
        0);
    viewer->kill(SIGTERM);
    viewer->wait(std::chrono::seconds(5));
    std::string err = viewer->standardError();
    EXPECT_EQ(err.find("ALSA lib"), std::string::npos) << err;
    size_t first = err.find("no sound");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("no sound", first + 1), std::string::npos) << err;
}
