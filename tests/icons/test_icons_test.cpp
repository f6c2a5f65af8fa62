// The icons os2icon built from our pictures read back as those pictures; the damaged ones are
// refused.
#include "picture.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace os2::icon;
namespace fs = std::filesystem;

namespace {

struct Expect {
    const char *picture;
    int bits;
    Kind kind;
    Encoding encoding;
    int displayWidth;
    int hotX, hotY; // -1: the centre
};

struct Case {
    std::string file;
    FileFormat format;
    std::vector<Expect> forms;
};

Image picture(const char *name) {
    auto img = tool::readPicture(std::string(PICTURE_DIR) + "/" + name);
    EXPECT_TRUE(img.ok()) << (img ? "" : img.error());
    return img ? *img : Image{};
}

} // namespace

TEST(TestIcons, ReadBackAsTheirPictures) {
    constexpr auto A = FileFormat::Os2Array;
    constexpr auto CI = Kind::ColorIcon;
    std::vector<Case> cases;
    for (Encoding e : {Encoding::Os2V1, Encoding::Os2V2}) {
        const std::string g = e == Encoding::Os2V1 ? "v1" : "v2";
        cases.push_back({g + "-1.ico", A, {{"bw-16.txt", 1, CI, e, 0, -1, -1}}});
        cases.push_back({g + "-4.ico", A, {{"pattern-16.txt", 4, CI, e, 0, -1, -1}}});
        cases.push_back(
            {g + "-8.ico",
             A,
             {{"rich-40.txt", 8, CI, e, 1024, -1, -1}, {"pattern-16.txt", 8, CI, e, 0, -1, -1}}});
        cases.push_back(
            {g + "-24.ico",
             A,
             {{"rich-40.txt", 24, CI, e, 0, -1, -1}, {"pattern-16.txt", 24, CI, e, 0, -1, -1}}});
    }
    cases.push_back({"single.ico",
                     FileFormat::Os2Single,
                     {{"pattern-16.txt", 4, CI, Encoding::Os2V1, 0, -1, -1}}});
    cases.push_back({"pointer.ico",
                     A,
                     {{"bw-16.txt", 1, Kind::MonoPointer, Encoding::Os2V1, 0, 3, 2},
                      {"pattern-16.txt", 4, Kind::ColorPointer, Encoding::Os2V1, 0, 0, 15}}});
    cases.push_back(
        {"mono.ico", A, {{"bw-16.txt", 1, Kind::MonoIcon, Encoding::Os2V1, 0, -1, -1}}});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        auto f = IconFile::load(std::string(TEST_ICON_DIR) + "/" + c.file);
        ASSERT_TRUE(f.ok()) << f.error();
        EXPECT_EQ(f->format(), c.format);
        ASSERT_EQ(f->forms().size(), c.forms.size());
        for (std::size_t i = 0; i < c.forms.size(); ++i) {
            const Expect &e = c.forms[i];
            const Form &got = f->forms()[i];
            Image want = picture(e.picture);
            want.hotspotX = e.hotX >= 0 ? e.hotX : want.width / 2;
            // A centred OS/2 hotspot (w/2, h/2 from the bottom) is row h-1-h/2 from the top.
            want.hotspotY = e.hotY >= 0 ? e.hotY : want.height - 1 - want.height / 2;
            EXPECT_EQ(got.info.bitCount, e.bits);
            EXPECT_EQ(got.info.kind, e.kind);
            EXPECT_EQ(got.info.encoding, e.encoding);
            EXPECT_EQ(got.info.displayWidth, e.displayWidth);
            EXPECT_EQ(got.image, want) << "form " << i;
        }
    }
}

TEST(TestIcons, DamagedOnesAreRefused) {
    int seen = 0;
    for (const auto &entry : fs::directory_iterator(CORRUPT_ICON_DIR)) {
        SCOPED_TRACE(entry.path().filename().string());
        auto f = IconFile::load(entry.path().string());
        ASSERT_FALSE(f.ok());
        EXPECT_FALSE(f.error().empty());
        ++seen;
    }
    EXPECT_EQ(seen, 9);
}
