// What a window paints reaches the screen at the window's place, in z-order.
#include "harness.h"

#include "wire.h"

#include <filesystem>
#include <thread>

using e2e::PmProbe;
using e2e::SessionTest;

namespace {


uint32_t pixel(os2ctl::Session &s, int x, int y) {
    auto r = s.control(os2wire::kOpCtlPixel, nlohmann::json{{"x", x}, {"y", y}}.dump());
    return r ? (*r).value("argb", 0u) & 0xFFFFFF : 0xDEADBEEF;
}

uint32_t waitPixel(os2ctl::Session &s, int x, int y, uint32_t want) {
    uint32_t got = 0;
    for (int i = 0; i < 100 && (got = pixel(s, x, y)) != want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return got;
}

} // namespace

TEST_F(SessionTest, PaintedWindowsAppearOnTheScreenInZOrder) {
    PmProbe a(session), b(session);
    ASSERT_TRUE(a.ready() && b.ready());
    // "desktop" windows of the probe lie at (0,0) with 100x100; move b's over a's corner.
    std::string wa = a.ask("window desktop"), wb = b.ask("window desktop");
    ASSERT_EQ(a.ask("paintcolor " + wa + " 0xFF0000"), "1");
    ASSERT_EQ(b.ask("paintcolor " + wb + " 0x0000FF"), "1");
    // The later window is on top where both lie.
    EXPECT_EQ(waitPixel(session, 50, 40, 0x0000FF), 0x0000FFu);
    // Its title text is drawn in the top 20 pixels: some pixel there is dark.
    bool dark = false;
    for (int x = 20; x < 80 && !dark; ++x)
        for (int y = 82; y < 98 && !dark; ++y)
            dark = (pixel(session, x, y) & 0xFF) < 0x80 && ((pixel(session, x, y) >> 16) & 0xFF) < 0x80;
    EXPECT_TRUE(dark) << "text drawn in the window's top band";
    std::string png = session.dir() + "/shot.png";
    auto r = session.control(os2wire::kOpCtlScreenshot, nlohmann::json{{"path", png}}.dump());
    ASSERT_TRUE(r && r->value("ok", false)) << (r ? r->dump() : "no answer");
    EXPECT_GT(std::filesystem::file_size(png), 1000u);
}
