// The screen: z-order, clipping of children, the pointer and the drag image, damage tracking.
#include "os2render/compositor.h"
#include "os2render/pointers.h"

#include <gtest/gtest.h>

#include <cairo.h>
#include <filesystem>
#include <unistd.h>

using namespace os2render;

namespace {

constexpr uint32_t kOpaque = 0xFF000000;
constexpr uint32_t kRed = kOpaque | 0xFF0000;
constexpr uint32_t kBlue = kOpaque | 0x0000FF;
constexpr uint32_t kGreen = kOpaque | 0x00FF00;
constexpr uint32_t kBack = kOpaque | 0x101010;

class Screen : public ::testing::Test {
  protected:
    Screen()
        : comp(200, 100, 0x101010), a(50, 50, 0xFF0000), b(50, 50, 0x0000FF), c(80, 20, 0x00FF00) {}

    // a at (0,0), b overlapping it at (25,25), both 50x50; c a child of a, sticking out of it.
    std::vector<Layer> layers(bool aOnTop = false) {
        Layer la{1, &a, Rect{0, 0, 50, 50}, {}};
        Layer lb{2, &b, Rect{25, 25, 75, 75}, {}};
        Layer lc{3, &c, Rect{30, 5, 110, 25}, Rect{0, 0, 50, 50}};
        if (aOnTop)
            return {lb, la, lc};
        return {la, lc, lb};
    }

    Compositor comp;
    Surface a, b, c;
};

TEST_F(Screen, WindowsStackInZOrderAndChildrenStayInsideTheirParents) {
    comp.setLayers(layers());
    comp.compose();
    EXPECT_EQ(comp.pixel(10, 10), kRed);
    EXPECT_EQ(comp.pixel(30, 30), kBlue) << "b is above a";
    EXPECT_EQ(comp.pixel(40, 10), kGreen) << "the child is above its parent";
    EXPECT_EQ(comp.pixel(60, 10), kBack) << "the child is clipped to its parent";
    EXPECT_EQ(comp.pixel(150, 50), kBack);
    EXPECT_EQ(comp.pixel(10, 89, Origin::Device), kRed) << "PM (10,10) counted from the top";

    comp.setLayers(layers(true));
    auto damage = comp.compose();
    EXPECT_EQ(comp.pixel(30, 30), kRed) << "a raised above b";
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0], (DeviceRect{25, 50, 25, 25})) << "only the overlap changes";
}

TEST_F(Screen, DamageIsWhatChangedAndOnlyThatIsRecomposed) {
    comp.setLayers(layers());
    auto first = comp.compose();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], comp.screen().bounds());
    EXPECT_TRUE(comp.compose().empty()) << "nothing changed";

    // Pixels changed behind the compositor's back (no damage) stay as they were on screen...
    {
        cairo_t *cr = cairo_create(a.cairo());
        cairo_set_source_rgb(cr, 0, 1, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
    }
    comp.compose();
    EXPECT_EQ(comp.pixel(10, 10), kRed);
    // ...until the window reports them; then exactly that area is recomposed.
    a.addDamage(DeviceRect{0, 40, 10, 10}); // a's PM (0,0)-(10,10)
    auto damage = comp.compose();
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0], (DeviceRect{0, 90, 10, 10}));
    EXPECT_EQ(comp.pixel(5, 5), kGreen);
    EXPECT_EQ(comp.pixel(15, 15), kRed);

    // Moving a window damages where it was and where it is.
    auto moved = layers();
    moved[2].screen = Rect{125, 25, 175, 75};
    comp.setLayers(moved);
    damage = comp.compose();
    ASSERT_EQ(damage.size(), 2u);
    EXPECT_EQ(damage[0], (DeviceRect{25, 25, 50, 50}));
    EXPECT_EQ(damage[1], (DeviceRect{125, 25, 50, 50}));
    EXPECT_EQ(comp.pixel(60, 60), kBack);
    EXPECT_EQ(comp.pixel(130, 30), kBlue);

    // A window that goes away leaves its area damaged.
    comp.setLayers({moved[0], moved[1]});
    damage = comp.compose();
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0], (DeviceRect{125, 25, 50, 50}));
}

TEST_F(Screen, PointerHotspotInvertMaskAndDragImage) {
    comp.setLayers(layers());
    comp.compose();
    Image ptr(4, 4);
    ptr.invert.assign(16, 0);
    ptr.hotspotX = 1;
    ptr.hotspotY = 1;
    ptr.at(1, 1) = kOpaque | 0xFFFFFF;
    ptr.invert[0] = 1; // top-left pixel inverts
    comp.setPointerPosition(10, 10);
    comp.setPointerImage(ptr.view());
    auto damage = comp.compose();
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0], (DeviceRect{9, 88, 4, 4})) << "hotspot at PM (10,10)";
    EXPECT_EQ(comp.pixel(10, 10), kOpaque | 0xFFFFFF);
    EXPECT_EQ(comp.pixel(9, 11), kOpaque | 0x00FFFF) << "red inverted";
    EXPECT_EQ(comp.pixel(11, 9), kRed) << "transparent pixel";

    comp.setPointerPosition(100, 50);
    damage = comp.compose();
    ASSERT_EQ(damage.size(), 2u) << "where the pointer was and where it is";
    EXPECT_EQ(comp.pixel(10, 10), kRed);

    comp.showPointer(false);
    comp.compose();
    EXPECT_EQ(comp.pixel(100, 50), kBack);

    Image drag(2, 2);
    for (auto &p : drag.argb)
        p = kOpaque | 0xFFFFFF;
    comp.setDragImage(drag.view(), 10, 10, 0.5);
    EXPECT_EQ(comp.compose().size(), 1u);
    comp.setDragImage(drag.view(), 10, 10, 0.5);
    comp.setPointerImage(ptr.view());
    EXPECT_TRUE(comp.compose().empty()) << "setting the same images again changes nothing";
    uint32_t blended = comp.pixel(10, 10);
    EXPECT_NEAR(int((blended >> 16) & 0xFF), 255, 2);
    EXPECT_NEAR(int((blended >> 8) & 0xFF), 128, 3) << "half white over red";
    comp.setDragImage(ImageView{}, 0, 0);
    comp.compose();
    EXPECT_EQ(comp.pixel(10, 10), kRed);
}

TEST_F(Screen, PngOfTheScreenAndOfOneWindow) {
    comp.setLayers(layers());
    comp.compose();
    auto dir =
        std::filesystem::temp_directory_path() / ("os2render-png-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string screenPng = (dir / "screen.png").string(), windowPng = (dir / "b.png").string();
    std::string error;
    ASSERT_TRUE(comp.writePng(screenPng, &error)) << error;
    ASSERT_TRUE(comp.writePng(windowPng, Rect{25, 25, 75, 75}, &error)) << error;

    cairo_surface_t *s = cairo_image_surface_create_from_png(screenPng.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(s), 200);
    EXPECT_EQ(cairo_image_surface_get_height(s), 100);
    auto *row = reinterpret_cast<uint32_t *>(cairo_image_surface_get_data(s) +
                                             89 * cairo_image_surface_get_stride(s));
    EXPECT_EQ(row[10], kRed) << "PM (10,10) is row 89 of the file";
    cairo_surface_destroy(s);
    s = cairo_image_surface_create_from_png(windowPng.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(s), 50);
    EXPECT_EQ(*reinterpret_cast<uint32_t *>(cairo_image_surface_get_data(s)), kBlue);
    cairo_surface_destroy(s);

    EXPECT_FALSE(comp.writePng((dir / "no" / "such" / "x.png").string(), &error));
    EXPECT_NE(error.find("x.png"), std::string::npos) << error;
    std::filesystem::remove_all(dir);
}

TEST(SystemPointers, EveryOneIsThereAtItsSize) {
    for (int id : systemPointerIds()) {
        Image im = systemPointer(id);
        ASSERT_FALSE(im.empty()) << id;
        EXPECT_EQ(im.width, defaultSystemSize(id));
        int opaque = 0;
        for (uint32_t p : im.argb)
            opaque += (p >> 24) == 0xFF;
        EXPECT_GT(opaque, im.width * im.height / 20) << id;
        EXPECT_EQ(im.at(0, im.height - 1) >> 24, 0u) << id << ": a transparent corner";
    }
    EXPECT_TRUE(systemPointer(0).empty());
    EXPECT_TRUE(systemPointer(15).empty());
    EXPECT_TRUE(systemPointer(sptr::kIconQuestion, 32).width == 32);
    EXPECT_EQ(systemPointer(sptr::kIconQuestion, 100000).width, 256);
}

TEST(SystemPointers, ArrowTipIsTheHotspotAndQuestionMarkIsWhiteOnTheDisc) {
    Image arrow = systemPointer(sptr::kArrow);
    EXPECT_EQ(arrow.hotspotX, 0);
    EXPECT_EQ(arrow.hotspotY, 0);
    EXPECT_EQ(arrow.at(0, 0), kOpaque);
    EXPECT_EQ(arrow.at(1, 2), kOpaque | 0xFFFFFF);
    for (int size : {32, 40}) {
        Image q = systemPointer(sptr::kIconQuestion, size);
        int white = 0, green = 0;
        for (uint32_t p : q.argb) {
            white += (p & 0xFFFFFF) == 0xFFFFFF && (p >> 24) == 0xFF;
            green += ((p >> 8) & 0xFF) > 2 * ((p >> 16) & 0xFF) && (p >> 24) == 0xFF;
        }
        EXPECT_GT(white, size * size / 30) << size;
        EXPECT_GT(green, size * size / 5) << size;
        // the dot of the question mark, just below the centre
        uint32_t dot = q.at(q.width * 31 / 64, q.height * 47 / 64);
        EXPECT_EQ(dot & 0xFFFFFF, 0xFFFFFFu) << size;
    }
}

} // namespace
