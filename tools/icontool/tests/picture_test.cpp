#include "picture.h"

#include "iconfile/png.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace os2::icon;
using namespace os2::icon::tool;

TEST(TextPicture, BuiltinAndCustomCodes) {
    auto img = parseTextPicture("# a comment\n"
                                "os2icon-picture 4x3\n"
                                "hotspot 1 2\n"
                                "color x 123456\n"
                                "color K transparent\n"
                                "pixels\n"
                                "WRx~\n"
                                ".LK\n" // short row: the last pixel is clear
                                "  Yb\n");
    ASSERT_TRUE(img.ok()) << img.error();
    EXPECT_EQ(img->width, 4);
    EXPECT_EQ(img->height, 3);
    EXPECT_EQ(img->hotspotX, 1);
    EXPECT_EQ(img->hotspotY, 2);
    EXPECT_EQ(img->at(0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(img->at(1, 0), 0xFFFF0000u);
    EXPECT_EQ(img->at(2, 0), 0xFF123456u);
    EXPECT_TRUE(img->inverts(3, 0));
    EXPECT_EQ(img->at(3, 0), 0u);
    EXPECT_EQ(img->at(0, 1), 0u);
    EXPECT_EQ(img->at(1, 1), 0xFFCCCCCCu);
    EXPECT_EQ(img->at(2, 1), 0u); // K redefined as transparent
    EXPECT_EQ(img->at(3, 1), 0u);
    EXPECT_EQ(img->at(0, 2), 0u);
    EXPECT_EQ(img->at(2, 2), 0xFFFFFF00u);
    EXPECT_EQ(img->at(3, 2), 0xFF000080u);
}

TEST(TextPicture, TwoCharactersAPixel) {
    auto img = parseTextPicture("os2icon-picture 2x1 cpp=2\n"
                                "color a1 FF8000\n"
                                "color .. transparent\n"
                                "pixels\n"
                                "a1..\n");
    ASSERT_TRUE(img.ok()) << img.error();
    EXPECT_EQ(img->at(0, 0), 0xFFFF8000u);
    EXPECT_EQ(img->at(1, 0), 0u);
}

TEST(TextPicture, FormatParsesBackEqual) {
    Image img(30, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 30; ++x)
            img.at(x, y) = 0xFF000000u | std::uint32_t(x * 8) << 16 | std::uint32_t(y * 40);
    img.at(0, 0) = 0;
    img.at(1, 0) = 0;
    img.invert[1] = 1;
    img.at(2, 0) = 0xFFFFFFFFu;
    img.hotspotX = 3;
    img.hotspotY = 4;
    for (int colours : {1, 2}) { // one and two characters a pixel
        if (colours == 2)
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 30; ++x)
                    img.at(x, y) = 0xFF000000u | std::uint32_t(x * 3 + y * 200);
        img.at(1, 0) = 0; // the inverting pixel
        const std::string text = formatTextPicture(img);
        auto back = parseTextPicture(text);
        ASSERT_TRUE(back.ok()) << back.error() << "\n" << text;
        EXPECT_EQ(*back, img) << text;
    }
}

TEST(TextPicture, ErrorsSayWhere) {
    struct Case {
        const char *text;
        const char *reason;
    };
    const Case cases[] = {
        {"", "empty picture"},
        {"picture 2x2\n", "starts with"},
        {"os2icon-picture 0x2\n", "is not WxH"},
        {"os2icon-picture 600x2\n", "is not WxH"},
        {"os2icon-picture 2x2 cpp=3\n", "unknown option"},
        {"os2icon-picture 2x1\npixels\nWWW\n", "line 3: row is wider"},
        {"os2icon-picture 2x2\npixels\nWW\n", "1 pixel rows, not 2"},
        {"os2icon-picture 2x1\npixels\nWW\nWW\n", "more pixel rows"},
        {"os2icon-picture 2x1\npixels\nWq\n", "unknown code \"q\""},
        {"os2icon-picture 2x1\ncolor q 12345\npixels\nWq\n", "not RRGGBB"},
        {"os2icon-picture 2x1\ncolor q GGGGGG\n", "not RRGGBB"},
        {"os2icon-picture 2x1\nhotspot 2 0\n", "hotspot"},
        {"os2icon-picture 2x1\nfrobnicate\n", "unknown line"},
    };
    for (const Case &c : cases) {
        auto img = parseTextPicture(c.text);
        ASSERT_FALSE(img.ok()) << c.text;
        EXPECT_NE(img.error().find(c.reason), std::string::npos) << c.text << " -> " << img.error();
    }
}

TEST(FormSpec, Parses) {
    auto f = parseFormSpec("art/sun-40.png:40x40x8@1024x768");
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(f->picture, "art/sun-40.png");
    EXPECT_EQ(f->width, 40);
    EXPECT_EQ(f->height, 40);
    EXPECT_EQ(f->bitCount, 8);
    EXPECT_EQ(f->displayWidth, 1024);
    EXPECT_EQ(f->displayHeight, 768);
    EXPECT_FALSE(f->pointer);

    auto p = parseFormSpec("/a:b/c.txt:16x16x1,mono,ptr,hot=3x4");
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->picture, "/a:b/c.txt");
    EXPECT_TRUE(p->mono);
    EXPECT_TRUE(p->pointer);
    EXPECT_TRUE(p->hotspotGiven);
    EXPECT_EQ(p->hotspotX, 3);
    EXPECT_EQ(p->hotspotY, 4);
    EXPECT_EQ(p->displayWidth, 0);
}

TEST(FormSpec, Refuses) {
    for (const char *bad :
         {"sun.txt", ":32x32x4", "sun.txt:32x32", "sun.txt:32x32x3", "sun.txt:0x32x4",
          "sun.txt:32x32x4@1024", "sun.txt:32x32x4,big", "sun.txt:32x32x4,hot=40x1",
          "sun.txt:32x32x4,mono", "sun.txt:1000x32x4"}) {
        auto f = parseFormSpec(bad);
        EXPECT_FALSE(f.ok()) << bad;
    }
}

TEST(LoadForm, PngAndTextPicturesAndSizeCheck) {
    const auto dir = std::filesystem::temp_directory_path() / "os2icon-picture-test";
    std::filesystem::create_directories(dir);
    Image img(3, 2);
    img.at(0, 0) = 0xFF00FF00u;
    img.at(2, 1) = 0x80FF0000u; // half transparent stays as it is in the picture
    auto png = encodePng(img);
    ASSERT_TRUE(png.ok());
    ASSERT_TRUE(writeFile((dir / "p.png").string(), *png).ok());
    auto formSpec = parseFormSpec((dir / "p.png").string() + ":3x2x24@640x480,ptr,hot=2x1");
    ASSERT_TRUE(formSpec.ok()) << formSpec.error();
    auto form = loadForm(*formSpec);
    ASSERT_TRUE(form.ok()) << form.error();
    EXPECT_EQ(form->image.at(0, 0), 0xFF00FF00u);
    EXPECT_EQ(form->kind, Kind::ColorPointer);
    EXPECT_EQ(form->displayWidth, 640);
    EXPECT_FALSE(form->centreHotspot);
    EXPECT_EQ(form->image.hotspotX, 2);

    auto wrong = parseFormSpec((dir / "p.png").string() + ":4x2x24");
    ASSERT_TRUE(wrong.ok());
    auto refused = loadForm(*wrong);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("is 3x2, not 4x2"), std::string::npos) << refused.error();

    auto missing = readPicture((dir / "absent.txt").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("cannot open"), std::string::npos);
    std::filesystem::remove_all(dir);
}
