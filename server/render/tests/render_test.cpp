// Pixels that matter: where each primitive lands (PM coordinates, y up), clipping, colours,
// icons with masks, state across batches, and batches that try to break the renderer.
#include "draw_golden.h"
#include "fixture.h"

#include <random>

using namespace os2test;
using draw::Encoder;

namespace {

constexpr uint32_t kRed = kOpaque | 0xFF0000;
constexpr uint32_t kBlue = kOpaque | 0x0000FF;
constexpr uint32_t kBlack = kOpaque;
constexpr uint32_t kWhiteP = kOpaque | kWhite;

using RendererPixels = RenderFixture;

TEST_F(RendererPixels, FillRectIsExclusiveAndYPointsUp) {
    Surface s(64, 48);
    Encoder e;
    e.fillRect(Rect{10, 5, 20, 9}, draw::clr::kRed);
    EXPECT_TRUE(paint(s, e).clean());
    EXPECT_EQ(s.pixel(10, 5), kRed);
    EXPECT_EQ(s.pixel(19, 8), kRed);
    EXPECT_EQ(s.pixel(20, 8), kWhiteP);
    EXPECT_EQ(s.pixel(19, 9), kWhiteP);
    EXPECT_EQ(s.pixel(10, 4), kWhiteP);
    // The same pixel counted from the top: row 48 - 1 - 5.
    EXPECT_EQ(s.pixel(10, 42, Origin::Device), kRed);
    EXPECT_EQ(s.pixel(10, 5, Origin::Device), kWhiteP);
    EXPECT_EQ(ink(s, kWhite), (Rect{10, 5, 20, 9}));
}

TEST_F(RendererPixels, BoxCornersAreInclusive) {
    Surface s(64, 48);
    Encoder e;
    e.setColor(draw::clr::kBlue);
    e.boxAt(2, 3, 6, 7, draw::dro::kFill);
    e.setColor(draw::clr::kBlack);
    e.boxAt(20, 10, 30, 20, draw::dro::kOutline);
    paint(s, e);
    EXPECT_EQ(s.pixel(2, 3), kBlue);
    EXPECT_EQ(s.pixel(6, 7), kBlue);
    EXPECT_EQ(s.pixel(7, 7), kWhiteP);
    EXPECT_EQ(s.pixel(6, 8), kWhiteP);
    for (auto [x, y] : {std::pair{20, 10}, {30, 20}, {25, 10}, {20, 15}, {30, 15}, {25, 20}})
        EXPECT_EQ(s.pixel(x, y), kBlack) << x << "," << y;
    EXPECT_EQ(s.pixel(25, 15), kWhiteP) << "an outline leaves the inside alone";
    EXPECT_EQ(s.pixel(31, 15), kWhiteP);
    EXPECT_EQ(s.pixel(25, 21), kWhiteP);
}

TEST_F(RendererPixels, LinesIncludeBothEndsAndMoveTheCurrentPosition) {
    Surface s(32, 32);
    Encoder e;
    e.setColor(draw::clr::kRed);
    e.move(0, 0);
    e.line(9, 0);
    e.line(9, 5); // from where the last line ended
    e.setPel(20, 20);
    paint(s, e);
    EXPECT_EQ(s.pixel(0, 0), kRed);
    EXPECT_EQ(s.pixel(9, 0), kRed);
    EXPECT_EQ(s.pixel(10, 0), kWhiteP);
    EXPECT_EQ(s.pixel(9, 5), kRed);
    EXPECT_EQ(s.pixel(9, 6), kWhiteP);
    EXPECT_EQ(s.pixel(20, 20), kRed);
    EXPECT_EQ(s.pixel(21, 20), kWhiteP);
}

TEST_F(RendererPixels, DottedLinesSkipEveryOtherPixel) {
    Surface s(32, 8);
    Encoder e;
    e.setLineType(draw::linetype::kAlternate);
    e.move(0, 2);
    e.line(19, 2);
    paint(s, e);
    int set = 0;
    for (int x = 0; x < 20; ++x)
        set += s.pixel(x, 2) == kBlack;
    EXPECT_EQ(set, 10);
    EXPECT_NE(s.pixel(0, 2), s.pixel(1, 2));
}

TEST_F(RendererPixels, UpdateRegionAndClipRectangleLimitDrawing) {
    Surface s(64, 48);
    s.takeDamage();
    Encoder e;
    e.fillRect(Rect{0, 0, 64, 48}, draw::clr::kRed);
    e.setClip(Rect{5, 5, 10, 10});
    e.fillRect(Rect{0, 0, 64, 48}, draw::clr::kBlue);
    e.resetClip();
    e.fillRect(Rect{0, 40, 64, 48}, draw::clr::kBlack);
    Rect update[] = {Rect{0, 0, 32, 48}, Rect{50, 0, 52, 2}};
    DrawState st;
    renderer.render(s, e.bytes(), lookup, update, st);
    EXPECT_EQ(s.pixel(20, 20), kRed);
    EXPECT_EQ(s.pixel(40, 20), kWhiteP) << "outside the update region";
    EXPECT_EQ(s.pixel(51, 1), kRed);
    EXPECT_EQ(s.pixel(7, 7), kBlue);
    EXPECT_EQ(s.pixel(10, 10), kRed) << "the clip rectangle is exclusive too";
    EXPECT_EQ(s.pixel(3, 3), kRed);
    EXPECT_EQ(s.pixel(20, 45), kBlack);
    EXPECT_EQ(s.pixel(40, 45), kWhiteP);
    EXPECT_FALSE(st.clip.has_value());
    // The damage is the update region, counted from the top: PM (50,0)-(52,2) is rows 46-47.
    int area = 0;
    for (const DeviceRect &d : s.takeDamage()) {
        area += d.width * d.height;
        bool inFirst = intersect(d, DeviceRect{0, 0, 32, 48}) == d;
        bool inSecond = intersect(d, DeviceRect{50, 46, 2, 2}) == d;
        EXPECT_TRUE(inFirst || inSecond) << d.x << "," << d.y << " " << d.width << "x" << d.height;
    }
    EXPECT_EQ(area, 32 * 48 + 4);
}

TEST_F(RendererPixels, EmptyUpdateRegionDrawsNothingButKeepsTheState) {
    Surface s(16, 16);
    s.takeDamage();
    Encoder e;
    e.setColor(draw::clr::kRed);
    e.move(3, 4);
    e.fillRect(Rect{0, 0, 16, 16}, draw::clr::kBlue);
    DrawState st;
    renderer.render(s, e.bytes(), lookup, {}, st);
    EXPECT_EQ(ink(s, kWhite), (Rect{0, 0, 0, 0}));
    EXPECT_FALSE(s.damaged());
    EXPECT_EQ(st.position.x, 3);
    EXPECT_EQ(st.fore.value, draw::clr::kRed);
}

TEST_F(RendererPixels, StateCarriesFromOneBatchToTheNext) {
    Surface s(32, 16);
    Rect whole{0, 0, 32, 16};
    DrawState st;
    Encoder a, b;
    a.setColor(draw::clr::kRed);
    a.move(5, 5);
    b.line(10, 5);
    renderer.render(s, a.bytes(), lookup, {&whole, 1}, st);
    renderer.render(s, b.bytes(), lookup, {&whole, 1}, st);
    EXPECT_EQ(s.pixel(5, 5), kRed);
    EXPECT_EQ(s.pixel(10, 5), kRed);
    EXPECT_EQ(s.pixel(4, 5), kWhiteP);
}

TEST_F(RendererPixels, ColoursResolveLikePm) {
    struct Case {
        draw::Color color;
        uint32_t rgb;
    };
    palette.setSysColor(draw::sysclr::kWindow, 0x102030);
    const Case cases[] = {
        {draw::indexColor(draw::clr::kPaleGray), 0xCCCCCC},
        {draw::indexColor(draw::clr::kDarkCyan), 0x008080},
        {draw::indexColor(draw::clr::kBrown), 0x808000},
        {draw::indexColor(draw::clr::kBackground), 0xFFFFFF},
        {draw::indexColor(draw::clr::kNeutral), 0x000000},
        {draw::indexColor(draw::clr::kDefault), 0x000000},
        {draw::indexColor(draw::sysclr::kWindow), 0x102030},
        {draw::rgbColor(0xAB12CD), 0xAB12CD},
    };
    for (const Case &c : cases) {
        Surface s(4, 4);
        Encoder e;
        e.fillRect(Rect{0, 0, 4, 4}, c.color);
        EXPECT_TRUE(paint(s, e).clean());
        EXPECT_EQ(s.pixel(1, 1), kOpaque | c.rgb) << c.color.value;
    }
    Surface s(4, 4);
    Encoder e;
    e.fillRect(Rect{0, 0, 4, 4}, draw::indexColor(16));
    e.setLineType(99);
    e.move(0, 0);
    e.line(3, 0);
    EXPECT_EQ(paint(s, e).badValues, 2u) << "an index outside the table and an unknown line type";
}

TEST_F(RendererPixels, InvertRectAndBorders) {
    Surface s(40, 40);
    Encoder e;
    e.fillRect(Rect{0, 0, 10, 40}, draw::clr::kBlack);
    e.invertRect(Rect{5, 0, 15, 40});
    e.border3D(Rect{20, 20, 30, 30}, draw::border::kRaised | draw::border::kFill, 2,
               draw::rgbColor(0xFFFFFF), draw::rgbColor(0x808080), draw::rgbColor(0xCCCCCC));
    paint(s, e);
    EXPECT_EQ(s.pixel(2, 2), kBlack);
    EXPECT_EQ(s.pixel(7, 2), kWhiteP);
    EXPECT_EQ(s.pixel(12, 2), kBlack);
    EXPECT_EQ(s.pixel(22, 29), kWhiteP) << "raised: light top";
    EXPECT_EQ(s.pixel(21, 25), kWhiteP) << "light left";
    EXPECT_EQ(s.pixel(25, 20), kOpaque | 0x808080) << "dark bottom";
    EXPECT_EQ(s.pixel(28, 25), kOpaque | 0x808080) << "dark right";
    EXPECT_EQ(s.pixel(25, 25), kOpaque | 0xCCCCCC) << "filled inside";
    EXPECT_EQ(s.pixel(30, 25), kWhiteP);
}

// ---- icons ------------------------------------------------------------------------------------

class RendererIcons : public RenderFixture {
  protected:
    // 8x8: top row green, left half red, right half transparent, one inverting pixel at
    // (7, 7) from the top-left (the bottom-right corner).
    void SetUp() override {
        Image im(8, 8);
        im.invert.assign(64, 0);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                im.at(x, y) = y == 0 ? (kOpaque | 0x00FF00) : x < 4 ? kRed : 0x00123456;
        im.at(7, 7) = 0;
        im.invert[63] = 1;
        images[77] = im;
    }
};

TEST_F(RendererIcons, TransparentPixelsShowTheBackgroundOpaqueOnesAreExact) {
    Surface s(32, 32, 0x0000FF);
    Encoder e;
    e.pointer(4, 4, 77);
    EXPECT_TRUE(paint(s, e).clean());
    EXPECT_EQ(s.pixel(4, 4), kRed) << "lower-left corner at the point";
    EXPECT_EQ(s.pixel(7, 10), kRed);
    EXPECT_EQ(s.pixel(4, 11), kOpaque | 0x00FF00) << "the image's top row is the top";
    EXPECT_EQ(s.pixel(8, 6), kBlue) << "transparent";
    EXPECT_EQ(s.pixel(11, 4), kOpaque | 0xFFFF00) << "inverting pixel over blue";
    EXPECT_EQ(s.pixel(12, 4), kBlue);
    EXPECT_EQ(s.pixel(4, 12), kBlue);
}

TEST_F(RendererIcons, ScaledHalftonedInvertedAndMissing) {
    Surface s(64, 32);
    Encoder e;
    e.pointer(0, 0, 77, draw::dp::kNormal, 16, 16);
    e.pointer(20, 0, 77, draw::dp::kHalftoned);
    e.pointer(40, 0, 77, draw::dp::kInverted | draw::dp::kMini);
    e.pointer(0, 20, 999);
    RenderResult r = paint(s, e);
    EXPECT_EQ(r.missingPointers, 1u);
    EXPECT_EQ(s.pixel(0, 0), kRed);
    EXPECT_EQ(s.pixel(7, 13), kRed) << "scaled to 16x16";
    EXPECT_EQ(s.pixel(0, 15), kOpaque | 0x00FF00);
    EXPECT_EQ(s.pixel(0, 16), kWhiteP);
    int red = 0;
    for (int y = 0; y < 7; ++y)
        for (int x = 20; x < 24; ++x)
            red += s.pixel(x, y) == kRed;
    EXPECT_EQ(red, 14) << "halftone draws every other pixel of the 28 red ones";
    EXPECT_EQ(s.pixel(40, 1), kOpaque | 0x00FFFF) << "DP_INVERTED inverts the colours";
}

TEST_F(RendererIcons, MiniFlagReachesTheLookup) {
    Surface s(16, 16);
    Encoder e;
    e.pointer(0, 0, 77, draw::dp::kMini, 10, 12);
    paint(s, e);
    EXPECT_TRUE(lastQuery.mini);
    EXPECT_EQ(lastQuery.width, 10);
    EXPECT_EQ(lastQuery.height, 12);
}

// ---- hostile batches ------------------------------------------------------------------------

TEST_F(RendererPixels, AbsurdButWellFormedRecordsAreHarmless) {
    Surface s(64, 64);
    Encoder e;
    e.setLineWidth(1000);
    e.move(-2000000000, 2000000000);
    e.line(2000000000, -2000000000);
    e.boxAt(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, draw::dro::kOutlineFill, INT32_MAX, 7);
    e.fullArc(32, 32, INT32_MAX, 1, draw::dro::kFill);
    e.fillRect(Rect{50, 50, 10, 10}, 0); // inside out: empty
    std::vector<draw::Point> pts(8000, draw::Point{INT32_MAX, INT32_MIN});
    pts[1] = {0, 0};
    e.polygon(pts);
    std::string text(60000, 'W');
    e.textBox(Rect{-5, -5, 3, 70}, text, draw::dt::kWordBreak | draw::dt::kCenter, 0, 0,
              draw::textopt::kMultiLine);
    e.textBox(Rect{0, 0, 64, 64}, std::string(100, '\0') + "\r\n\x7F~", draw::dt::kMnemonic, 0, 0,
              draw::textopt::kMultiLine);
    e.setFont(144, 3);
    e.text(INT32_MAX, INT32_MIN, "x");
    e.border3D(Rect{0, 0, 64, 64}, draw::border::kRaised | draw::border::kSunken, 1000);
    RenderResult r = paint(s, e);
    EXPECT_EQ(r.unknown + r.rejected, 0u);
    EXPECT_GT(r.badValues, 0u);
}

TEST_F(RendererPixels, MutatedBatchesRenderWithoutHarm) {
    Encoder e;
    auto golden = draw_golden::encodeSample();
    std::vector<uint8_t> base(golden);
    draw::Point pts[] = {{1, 2}, {30, 4}, {5, 60}};
    e.setColor(draw::clr::kRed);
    e.polyLine(pts);
    e.polygon(pts);
    e.boxAt(1, 1, 40, 30, draw::dro::kOutlineFill, 6, 6);
    e.fullArc(20, 20, 10, 5, draw::dro::kOutline);
    e.textBox(Rect{0, 0, 60, 40}, "~File and more words",
              draw::dt::kWordBreak | draw::dt::kMnemonic, draw::clr::kBlack, draw::clr::kWhite,
              draw::textopt::kMultiLine);
    e.text(3, 3, "abc");
    e.pointer(2, 2, 77, draw::dp::kHalftoned, 12, 12);
    e.border3D(Rect{0, 0, 20, 20}, draw::border::kSunken);
    e.invertRect(Rect{0, 0, 8, 8});
    base.insert(base.end(), e.bytes().begin(), e.bytes().end());
    Image icon(8, 8);
    icon.invert.assign(64, 1);
    images[77] = icon;

    std::mt19937 rng(7);
    Surface s(64, 64);
    for (int iter = 0; iter < 1500; ++iter) {
        std::vector<uint8_t> b = base;
        for (int k = 0, n = 1 + int(rng() % 8); k < n && !b.empty(); ++k) {
            size_t at = rng() % b.size();
            switch (rng() % 4) {
            case 0:
                b[at] = uint8_t(rng());
                break;
            case 1:
                b[at] ^= uint8_t(0x80u >> (rng() % 8));
                break;
            case 2:
                b.erase(b.begin() + long(at));
                break;
            case 3:
                b.resize(at);
                break;
            }
        }
        DrawState st;
        Rect whole{0, 0, 64, 64};
        RenderResult r = renderer.render(s, b, lookup, {&whole, 1}, st);
        ASSERT_LE((r.records + r.unknown + r.rejected) * 4, b.size()) << "iteration " << iter;
    }
}

TEST_F(RendererPixels, SurfaceResizeKeepsTheLowerLeftCorner) {
    Surface s(10, 10);
    Encoder e;
    e.setPel(0, 0);
    e.setPel(9, 9);
    paint(s, e);
    s.resize(20, 30, 0x0000FF);
    EXPECT_EQ(s.pixel(0, 0), kBlack);
    EXPECT_EQ(s.pixel(9, 9), kBlack);
    EXPECT_EQ(s.pixel(15, 25), kBlue);
    EXPECT_EQ(s.pixel(0, 0, Origin::Device), kBlue);
    s.resize(5, 5);
    EXPECT_EQ(s.pixel(0, 0), kBlack);
    EXPECT_EQ(s.pixel(100, 100), 0u) << "outside the surface";
    EXPECT_EQ(Surface(100000, -3).width(), kMaxSurfaceSize);
}

} // namespace
