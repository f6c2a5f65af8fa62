// Real OS/2 icon files (from outside the project), read by os2iconfile and drawn through a batch
// as WinDrawPointer would: transparent pixels keep the background, inverting ones invert it, and
// opaque ones are exactly the icon's colours.
#include "fixture.h"

#include <iconfile/iconfile.h>

#include <filesystem>

using namespace os2test;

namespace {

ImageView viewOf(const os2::icon::Image &im) {
    return ImageView{im.width,    im.height,      im.hotspotX,
                     im.hotspotY, im.argb.data(), im.invert.empty() ? nullptr : im.invert.data()};
}

using RealIcons = RenderFixture;

TEST_F(RealIcons, ChosenFormsDrawWithTheirMasks) {
    std::filesystem::path dir = OS2_TESTDATA_DIR "/os2-icons";
    if (!std::filesystem::is_directory(dir))
        GTEST_SKIP() << "no test data at " << dir;
    constexpr uint32_t kBack = 0x2468AC;
    int files = 0, transparent = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        auto file = os2::icon::IconFile::load(entry.path().string());
        if (!file)
            continue;
        const os2::icon::Image &im = file->chosen(os2::icon::Display{}).image;
        SCOPED_TRACE(entry.path().filename().string());
        std::optional<ImageView> view = viewOf(im);
        lookup = [&](uint32_t, const PointerQuery &) { return view; };
        Surface s(im.width + 10, im.height + 10, kBack);
        draw::Encoder e;
        e.pointer(3, 5, 1);
        ASSERT_TRUE(paint(s, e).clean());
        ++files;
        for (int y = 0; y < im.height; ++y)
            for (int x = 0; x < im.width; ++x) {
                uint32_t src = im.at(x, y);
                // Image rows run top-down; the icon's lower-left is at PM (3, 5).
                uint32_t got = s.pixel(3 + x, 5 + (im.height - 1 - y)) & 0xFFFFFF;
                if (im.inverts(x, y)) {
                    ASSERT_EQ(got, kBack ^ 0xFFFFFF) << x << "," << y;
                } else if ((src >> 24) == 0) {
                    ++transparent;
                    ASSERT_EQ(got, kBack) << x << "," << y;
                } else if ((src >> 24) == 0xFF) {
                    ASSERT_EQ(got, src & 0xFFFFFF) << x << "," << y;
                }
            }
    }
    EXPECT_GT(files, 10);
    EXPECT_GT(transparent, 0) << "the files have masks";
}

} // namespace
