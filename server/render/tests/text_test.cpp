// Text: metrics, WinDrawText's layout rules, and where the glyphs land.
#include "fixture.h"

using namespace os2test;
using draw::Encoder;
namespace dt = draw::dt;

namespace {

using TextLayoutRules = RenderFixture;

TEST_F(TextLayoutRules, SystemFontHasOs2SystemFontProportions) {
    TextEngine &t = sharedText();
    const FontMetrics &m = t.metrics();
    EXPECT_GE(m.lineHeight, 12);
    EXPECT_LE(m.lineHeight, 15);
    EXPECT_EQ(m.lineHeight, m.ascender + m.descender);
    EXPECT_GT(t.width("W"), t.width("i")) << "proportional";
    EXPECT_EQ(t.width("Hello"),
              t.advances()['H'] + t.advances()['e'] + 2 * t.advances()['l'] + t.advances()['o']);
    EXPECT_EQ(t.advances()['\x01'], 0) << "control characters take no room";
    EXPECT_GT(t.advances()[0xFF], 0) << "the non-breaking space does";
    EXPECT_GT(t.metrics(FontRequest{16, 0}).lineHeight, m.lineHeight);
}

TEST_F(TextLayoutRules, WordBreakDrawsOneLineAndCountsWhatItUsed) {
    TextEngine &t = sharedText();
    std::string text = "aaa bbb ccc";
    int fits = t.width("aaa bbb") + 2; // "aaa bbb c" does not fit
    Rect r{0, 0, fits, 40};
    TextLayout one = t.layout(r, text, dt::kWordBreak, 0);
    ASSERT_EQ(one.lines.size(), 1u);
    EXPECT_EQ(one.lines[0].end, 7u) << "the space at the break is not drawn";
    EXPECT_EQ(one.consumed, 8u) << "but it is used up";
    EXPECT_EQ(one.lines[0].width, t.width("aaa bbb"));

    TextLayout all = t.layout(r, text, dt::kWordBreak, draw::textopt::kMultiLine);
    ASSERT_EQ(all.lines.size(), 2u);
    EXPECT_EQ(all.consumed, text.size());
    EXPECT_EQ(all.lines[1].baseline, all.lines[0].baseline - t.metrics().lineHeight);

    TextLayout noBreak = t.layout(Rect{0, 0, 5, 20}, text, 0, 0);
    EXPECT_EQ(noBreak.lines[0].end, text.size()) << "without DT_WORDBREAK the line is clipped";

    TextLayout word = t.layout(Rect{0, 0, t.width("abc") + 1, 20}, "abcdefgh", dt::kWordBreak, 0);
    EXPECT_EQ(word.consumed, 3u) << "a word longer than the line breaks where it must";
    TextLayout narrow =
        t.layout(Rect{0, 0, 0, 20}, "abc", dt::kWordBreak, draw::textopt::kMultiLine);
    EXPECT_EQ(narrow.lines.size(), 3u) << "at least one character per line, always progressing";

    TextLayout crlf = t.layout(Rect{0, 0, 200, 20}, "ab\r\ncd", 0, 0);
    EXPECT_EQ(crlf.lines[0].end, 2u);
    EXPECT_EQ(crlf.consumed, 4u);
    TextLayout nbsp = t.layout(Rect{0, 0, t.width("aaa") + 2, 20},
                               "aaa\xFF"
                               "bbb",
                               dt::kWordBreak, 0);
    EXPECT_EQ(nbsp.consumed, 3u) << "no break at 0xFF: the word is cut as one";
}

TEST_F(TextLayoutRules, AlignmentAndExtent) {
    TextEngine &t = sharedText();
    const FontMetrics &m = t.metrics();
    Rect r{10, 20, 110, 60};
    int w = t.width("Hi there");
    struct Case {
        uint32_t flags;
        int x, baseline;
    };
    const Case cases[] = {
        {dt::kLeft | dt::kTop, 10, 60 - m.ascender},
        {dt::kRight | dt::kBottom, 110 - w, 20 + m.descender},
        {dt::kCenter | dt::kVCenter, 10 + (100 - w) / 2, 60 - (40 - m.lineHeight) / 2 - m.ascender},
    };
    for (const Case &c : cases) {
        TextLayout l = t.layout(r, "Hi there", c.flags | dt::kQueryExtent, 0);
        EXPECT_EQ(l.lines[0].x, c.x) << c.flags;
        EXPECT_EQ(l.lines[0].baseline, c.baseline) << c.flags;
        EXPECT_EQ(l.extent,
                  (Rect{c.x, c.baseline - m.descender, c.x + w, c.baseline + m.ascender}));
    }
    TextLayout lead = t.layout(r, "x", dt::kTop | dt::kExternalLeading, 0);
    EXPECT_EQ(lead.lines[0].baseline, 60 - m.externalLeading - m.ascender);
}

TEST_F(TextLayoutRules, MnemonicMarkerTakesNoRoom) {
    TextEngine &t = sharedText();
    Rect r{0, 0, 200, 20};
    EXPECT_EQ(t.layout(r, "~OK", dt::kMnemonic, 0).lines[0].width, t.width("OK"));
    EXPECT_EQ(t.layout(r, "a~~b", dt::kMnemonic, 0).lines[0].width, t.width("a~b"));
    EXPECT_EQ(t.layout(r, "~OK", 0, 0).lines[0].width, t.width("~OK"));
}

TEST_F(TextLayoutRules, GlyphsLandInsideTheirRectangleCentredWhenAsked) {
    TextEngine &t = sharedText();
    const FontMetrics &m = t.metrics();
    Rect r{10, 10, 150, 50};
    struct Case {
        uint32_t flags;
    };
    for (uint32_t flags :
         {dt::kCenter | dt::kVCenter, dt::kLeft | dt::kTop, dt::kRight | dt::kBottom}) {
        Surface s(160, 64);
        Encoder e;
        e.textBox(r, "Hello", flags, draw::clr::kBlack, draw::clr::kWhite);
        EXPECT_TRUE(paint(s, e).clean());
        Rect box = ink(s, kWhite);
        ASSERT_FALSE(box.empty()) << flags;
        EXPECT_GE(box.xLeft, r.xLeft);
        EXPECT_LE(box.xRight, r.xRight);
        EXPECT_GE(box.yBottom, r.yBottom);
        EXPECT_LE(box.yTop, r.yTop);
        TextLayout l = t.layout(r, "Hello", flags, 0);
        const TextLine &line = l.lines[0];
        // "Hello" has no descender: the ink sits on the baseline, within the line's advance.
        EXPECT_NEAR(box.yBottom, line.baseline, 1) << flags;
        EXPECT_LE(box.yTop, line.baseline + m.ascender);
        EXPECT_GE(box.xLeft, line.x);
        EXPECT_LE(box.xRight, line.x + line.width + 1);
        EXPECT_GE(box.xRight, line.x + line.width - t.advances()['o']);
        if (flags & dt::kCenter) {
            int left = box.xLeft - r.xLeft, right = r.xRight - box.xRight;
            EXPECT_LE(std::abs(left - right), 3) << "centred";
        }
    }
}

TEST_F(TextLayoutRules, TextIsClippedToItsRectangleAndEraseFillsIt) {
    Surface s(100, 40);
    Encoder e;
    e.textBox(Rect{10, 10, 30, 30}, "WWWWWWWWWWWWWWWW", dt::kLeft | dt::kVCenter | dt::kEraseRect,
              draw::clr::kBlack, draw::clr::kYellow);
    paint(s, e);
    Rect box = ink(s, kWhite);
    EXPECT_EQ(box, (Rect{10, 10, 30, 30})) << "the erased rectangle is the ink; nothing outside";
    EXPECT_EQ(s.pixel(10, 10), kOpaque | 0xFFFF00);
}

TEST_F(TextLayoutRules, QueryExtentDrawsNothingAndHalftoneDrawsLess) {
    Surface s(100, 30);
    Encoder e;
    e.textBox(Rect{0, 0, 100, 30}, "Hello", dt::kQueryExtent | dt::kEraseRect, 0, 0);
    paint(s, e);
    EXPECT_TRUE(ink(s, kWhite).empty());

    auto darkPixels = [&](uint32_t flags) {
        Surface t(100, 30);
        Encoder g;
        g.textBox(Rect{0, 0, 100, 30}, "MMMM", flags, draw::clr::kBlack, draw::clr::kWhite);
        paint(t, g);
        int n = 0;
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 100; ++x)
                n += (t.pixel(x, y) & 0xFF) < 0x80;
        return n;
    };
    int full = darkPixels(dt::kCenter | dt::kVCenter);
    int half = darkPixels(dt::kCenter | dt::kVCenter | dt::kHalftone);
    EXPECT_GT(full, 20);
    EXPECT_NEAR(half, full / 2, full / 5);
}

TEST_F(TextLayoutRules, CharStringAtMovesTheCurrentPosition) {
    Surface s(120, 30);
    Rect whole{0, 0, 120, 30};
    DrawState st;
    Encoder e;
    e.text(5, 8, "Vaskelor");
    renderer.render(s, e.bytes(), lookup, {&whole, 1}, st);
    EXPECT_EQ(st.position.x, 5 + sharedText().width("Vaskelor"));
    EXPECT_EQ(st.position.y, 8);
    Rect box = ink(s, kWhite);
    EXPECT_NEAR(box.yBottom, 8, 1) << "baseline at the point";
    EXPECT_GE(box.xLeft, 5);
}

} // namespace
