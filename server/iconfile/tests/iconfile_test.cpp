/*
 * Tests the icon reader, writer and form chooser of os2::icon on three kinds of input: shipped
 * icon files from the test data directory, files made by writeOs2, and files built or damaged byte
 * by byte. The helpers at the top supply pictures, writer forms and little-endian patching, and a
 * typical test paints a picture, writes it, parses the bytes and compares the Image that comes
 * back. Other tests overwrite fields at computed header offsets, so those offsets depend on the
 * layout the writer produces. Tests that need the shipped icons skip themselves when the directory
 * is absent, while the rest run without it.
 */
#include "iconfile/iconfile.h"
#include "iconfile/png.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using namespace os2::icon;

namespace {

const fs::path kTestdata = OS2_TESTDATA_DIR;

// A file that cannot be opened gives an empty vector and no error, so callers rely on a later
// parse check to notice it. Binary mode keeps line-end translation from altering the bytes on
// platforms that do it.
std::vector<std::uint8_t> readFile(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the test body running. It looks for os2-icons alone, also on behalf of the tests
// that read win-icons.
#define REQUIRE_TESTDATA()                                                                         \
    if (!fs::is_directory(kTestdata / "os2-icons"))                                                \
    GTEST_SKIP() << "no real icons at " << kTestdata << " (../shared/testdata is absent)"

constexpr std::uint32_t kClear = 0;

// A picture with every kind of pixel: transparent, inverting, and colours from `colours`.
Image pattern(int w, int h, const std::vector<std::uint32_t> &colours) {
    Image img(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The modulus is the number of colours plus two, which reserves 0 for clear and 1 for
            // inverting. With one colour it is 3, so along the top row x=0 gives 0 (clear), x=1
            // gives 7 % 3 = 1 (inverting) and x=2 gives 14 % 3 = 2, which is colours[0].
            const int k = (x * 7 + y * 3) % (int(colours.size()) + 2);
            if (k == 0)
                img.at(x, y) = kClear;
            else if (k == 1)
                img.invert[std::size_t(y) * w + x] = 1;
            else
                img.at(x, y) = 0xFF000000u | colours[std::size_t(k - 2)];
        }
    }
    // The hotspot is the centre as OS/2 counts it, with y from the bottom, turned into a row from
    // the top. For 32x32 that is (16, 15), and for 13x7 it is (6, 3).
    img.hotspotX = w / 2;
    img.hotspotY = h - 1 - h / 2;
    return img;
}

// Builds up to n different 0xRRGGBB colours in ascending order. The multipliers are odd, so the
// channels repeat after 256 steps and the result holds at most 256 colours however large n is.
// Pure black is not among them, because red is 0 only when i is a multiple of 256, and blue is
// then 5.
std::vector<std::uint32_t> rainbow(int n) {
    std::vector<std::uint32_t> c;
    for (int i = 0; i < n; ++i)
        c.push_back(std::uint32_t((i * 37) & 0xFF) << 16 | std::uint32_t((i * 91) & 0xFF) << 8 |
                    std::uint32_t((i * 13 + 5) & 0xFF));
    // std::unique drops only neighbouring repeats, so the sort has to come first.
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    return c;
}

// A refusal by the writer is recorded as a test failure here, and the caller gets an empty vector,
// which the parser then refuses as well. Tests that expect a refusal must therefore call writeOs2
// directly.
std::vector<std::uint8_t> write(std::vector<WriteForm> forms, WriteOptions opt = {}) {
    auto r = writeOs2(forms, opt);
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error());
    return r ? *r : std::vector<std::uint8_t>{};
}

// The kind stays at WriteForm's default, which the round-trip test expects to read back as
// ColorIcon. A display size of 0 by 0 marks a form that is not tied to one display.
WriteForm colourForm(Image img, int bits, int dw = 0, int dh = 0) {
    WriteForm f;
    f.image = std::move(img);
    f.bitCount = bits;
    f.displayWidth = dw;
    f.displayHeight = dh;
    return f;
}

// Stores v with its lowest byte first, as OS/2 and Windows headers do, so 0x00FF0000 becomes 00 00
// FF 00. It does not check bounds: the vector must already hold four bytes from `at`.
void put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = std::uint8_t(v >> (8 * i));
}
// Keeps only the low 16 bits of v, and needs two bytes from `at` to exist.
void put16(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}

} // namespace

// ---- the icons OS/2 programs shipped -----------------------------------------------------------

TEST(RealOs2Icons, EveryFileAndFormDecodes) {
    REQUIRE_TESTDATA();
    int files = 0;
    for (const auto &e : fs::directory_iterator(kTestdata / "os2-icons")) {
        // The trace adds the file name to a failure message, since every file runs through the
        // same assertions.
        SCOPED_TRACE(e.path().filename().string());
        auto f = IconFile::load(e.path().string());
        ASSERT_TRUE(f.ok()) << f.error();
        ++files;
        for (const Form &form : f->forms()) {
            EXPECT_EQ(form.info.kind, Kind::ColorIcon);
            EXPECT_EQ(form.info.encoding, Encoding::Os2V1);
            EXPECT_TRUE(form.info.width == 16 || form.info.width == 20 || form.info.width == 32 ||
                        form.info.width == 40);
            EXPECT_EQ(form.info.width, form.info.height);
            EXPECT_TRUE(form.info.bitCount == 4 || form.info.bitCount == 8 ||
                        form.info.bitCount == 24);
            // The hotspot of each form is its centre (OS/2 counts y from the bottom).
            EXPECT_EQ(form.image.hotspotX, form.info.width / 2);
            EXPECT_EQ(form.image.hotspotY, form.info.height - 1 - form.info.height / 2);
            // None of them uses inverting pixels; alpha is all or nothing.
            EXPECT_EQ(std::count(form.image.invert.begin(), form.image.invert.end(), 1), 0);
            for (std::uint32_t px : form.image.argb)
                ASSERT_TRUE((px >> 24) == 0xFF || px == 0);
        }
    }
    // The count is tied to the contents of the test data directory, so adding or removing an icon
    // there means changing it. It also keeps an empty directory from passing.
    EXPECT_EQ(files, 33);
}

TEST(RealOs2Icons, PixelsSeenOnScreen) {
    REQUIRE_TESTDATA();
    struct Case {
        const char *file;
        int size;
        int x, y;
        std::uint32_t argb;
    };
    // Checked by rendering the files over a checkerboard: the tree's corners are clear, its
    // trunk olive and crown green; the skull frame is opaque pale grey; the floppy's label white.
    const Case cases[] = {
        {"tree.ico", 40, 0, 0, kClear},         {"tree.ico", 40, 39, 39, kClear},
        {"tree.ico", 40, 20, 36, 0xFF626202},   {"tree.ico", 40, 20, 8, 0xFF03FA02},
        {"skull0.ico", 32, 0, 0, 0xFFCCCCCC},   {"skull0.ico", 32, 16, 16, 0xFFCCCCCC},
        {"stick1.ico", 32, 0, 0, kClear},       {"floppy.ico", 40, 0, 0, kClear},
        {"floppy.ico", 40, 20, 30, 0xFFFFFFFF}, {"databar.ico", 40, 0, 0, 0xFFF6FAF6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.size));
        auto f = IconFile::load((kTestdata / "os2-icons" / c.file).string());
        ASSERT_TRUE(f.ok()) << f.error();
        // Forms are picked by width, and the first of that width wins if a file holds the same
        // size at several depths. The expected colours belong to that first form.
        auto it = std::find_if(f->forms().begin(), f->forms().end(),
                               [&](const Form &fm) { return fm.info.width == c.size; });
        ASSERT_NE(it, f->forms().end());
        EXPECT_EQ(it->image.at(c.x, c.y), c.argb);
    }
}

TEST(RealOs2Icons, FileStructure) {
    REQUIRE_TESTDATA();
    auto stick = IconFile::load((kTestdata / "os2-icons/stick1.ico").string());
    ASSERT_TRUE(stick.ok());
    // A file with one form and no array header reports Os2Single. The app.ico file below starts
    // with an array, and its forms must keep their file order because they are checked by index.
    EXPECT_EQ(stick->format(), FileFormat::Os2Single);
    auto app = IconFile::load((kTestdata / "os2-icons/app.ico").string());
    ASSERT_TRUE(app.ok());
    EXPECT_EQ(app->format(), FileFormat::Os2Array);
    ASSERT_EQ(app->forms().size(), 4u);
    EXPECT_EQ(app->forms()[0].info.width, 32);
    EXPECT_EQ(app->forms()[3].info.width, 40);
    EXPECT_EQ(app->forms()[3].info.bitCount, 8);
}

// ---- Windows icons ---------------------------------------------------------------------------

TEST(WindowsIcon, EveryEntryDecodesIncludingPng) {
    REQUIRE_TESTDATA();
    auto f = IconFile::load((kTestdata / "win-icons/idle.ico").string());
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(f->format(), FileFormat::Windows);
    ASSERT_EQ(f->forms().size(), 4u);
    const int sizes[] = {16, 32, 48, 256};
    for (std::size_t i = 0; i < 4; ++i) {
        const Form &fm = f->forms()[i];
        EXPECT_EQ(fm.info.width, sizes[i]);
        EXPECT_EQ(fm.info.height, sizes[i]);
        EXPECT_EQ(fm.info.bitCount, 32);
        EXPECT_EQ(fm.info.encoding, i == 3 ? Encoding::WinPng : Encoding::WinBmp);
        if (i > 0) { // the 16-pixel entry fills its corners
            EXPECT_EQ(fm.image.at(0, 0), kClear) << i;
        }
        // Every entry has clear and opaque pixels, and soft edges in between.
        bool opaque = false, partial = false;
        // Both flags gather over the whole picture, because a single pixel cannot show that an
        // entry has full and soft alpha. Partial means an alpha strictly between 0 and 255, which
        // is lost if a reader reduces alpha to on or off.
        for (std::uint32_t px : fm.image.argb) {
            opaque = opaque || (px >> 24) == 0xFF;
            partial = partial || ((px >> 24) != 0 && (px >> 24) != 0xFF);
        }
        EXPECT_TRUE(opaque && partial) << i;
    }
    EXPECT_EQ(f->forms()[3].image.at(128, 128), 0xFFF2F2F2u);
    EXPECT_EQ(f->forms()[3].image.at(200, 200), 0xFFFFCD3Bu); // the yellow of the logo
    EXPECT_EQ(f->forms()[1].image.at(16, 16), 0xFFFFFFFFu);
}

// Builds a complete file by hand: a 6-byte directory, one 16-byte entry, then the bitmap at offset
// 22. It covers the case where a pixel is masked out but its colour is not black, which has to
// come back as inverting instead of clear.
TEST(WindowsIcon, PaletteBmpWithAndMask) {
    // A 2x2 4-bit entry: palette {black, red}, AND mask clears the top-right pixel.
    std::vector<std::uint8_t> b(6 + 16);
    put16(b, 2, 1);
    put16(b, 4, 1);
    b[6] = 2;
    b[7] = 2;
    // The parts are a 40-byte header, 16 palette entries of 4 bytes, two colour rows and two mask
    // rows. Two pixels need only one byte a row, but rows are padded to 4 bytes.
    std::vector<std::uint8_t> bmp(40 + 16 * 4 + 4 * 2 + 4 * 2);
    put32(bmp, 0, 40);
    put32(bmp, 4, 2);
    // The height in an icon's bitmap header counts the colour rows and the mask rows together, so
    // 2 pixels high is stored as 4.
    put32(bmp, 8, 4);
    put16(bmp, 12, 1);
    put16(bmp, 14, 4);
    put32(bmp, 40 + 4, 0x00FF0000); // index 1: red
    // Rows are stored bottom first and the high four bits are the left pixel, so 0x10 is index 1
    // (red) followed by index 0 (black). The mask starts 8 bytes further on, and its bit 0x40 is
    // the second pixel from the left.
    const std::size_t xorAt = 40 + 64;
    bmp[xorAt] = 0x10;         // bottom row: red, black
    bmp[xorAt + 4] = 0x11;     // top row: red, red
    bmp[xorAt + 8 + 4] = 0x40; // AND, top row: second pixel masked
    put32(b, 6 + 8, std::uint32_t(bmp.size()));
    // The image offset counts from the start of the file: 6 bytes of directory plus 16 of entry
    // make 22.
    put32(b, 6 + 12, 22);
    b.insert(b.end(), bmp.begin(), bmp.end());
    auto f = IconFile::parse(b);
    ASSERT_TRUE(f.ok()) << f.error();
    const Image &img = f->forms()[0].image;
    EXPECT_EQ(img.at(0, 0), 0xFFFF0000u);
    EXPECT_EQ(img.at(1, 0), 0u);
    EXPECT_TRUE(img.inverts(1, 0)); // masked, non-black: changes the screen
    EXPECT_EQ(img.at(0, 1), 0xFFFF0000u);
    EXPECT_EQ(img.at(1, 1), 0xFF000000u);
}

// ---- our own writer, read back ----------------------------------------------------------------

struct RoundTrip {
    // Generation of the headers to write, which the reader must report back.
    Encoding encoding;
    int bits;
    // Selects a bitmap array of three forms, or a single bare form when false, since a file
    // without an array holds just one.
    bool array;
};

class WriterRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Every picture must fit its depth without loss, or the exact comparison at the end would fail.
// That is why 4 bits uses the standard palette itself, and 8 bits uses 254 colours, which leaves
// room in 256 entries.
TEST_P(WriterRoundTrip, PixelsComeBackEqual) {
    const RoundTrip rt = GetParam();
    std::vector<std::uint32_t> colours;
    if (rt.bits == 1)
        colours = {0x102030, 0xE0F0A0};
    else if (rt.bits == 4)
        colours.assign(std::begin(kVgaPalette), std::end(kVgaPalette));
    else if (rt.bits == 8)
        colours = rainbow(254);
    else
        colours = rainbow(600);
    std::vector<WriteForm> forms;
    forms.push_back(colourForm(pattern(32, 32, colours), rt.bits));
    if (rt.array) {
        // The second form carries a display size, to show that it survives the trip. The 13x7 form
        // has sides that are neither equal nor multiples of 8, so its rows need padding: 13 pixels
        // at one bit take 2 bytes, stored as 4.
        forms.push_back(colourForm(pattern(40, 40, colours), rt.bits, 1024, 768));
        forms.push_back(colourForm(pattern(13, 7, colours), rt.bits));
    }
    auto bytes = write(forms, {rt.encoding, rt.array});
    auto f = IconFile::parse(bytes);
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(f->format(), rt.array ? FileFormat::Os2Array : FileFormat::Os2Single);
    ASSERT_EQ(f->forms().size(), forms.size());
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const Form &got = f->forms()[i];
        EXPECT_EQ(got.info.encoding, rt.encoding);
        EXPECT_EQ(got.info.kind, Kind::ColorIcon);
        EXPECT_EQ(got.info.bitCount, rt.bits);
        EXPECT_EQ(got.info.displayWidth, forms[i].displayWidth);
        EXPECT_EQ(got.info.displayHeight, forms[i].displayHeight);
        // Compares the whole Image. This works for clear and inverting pixels because pattern
        // gives neither of them a colour.
        EXPECT_EQ(got.image, forms[i].image) << "form " << i;
    }
}

// Eight runs write arrays, covering both generations at each of the four depths. The last two
// write single files, one for each generation.
INSTANTIATE_TEST_SUITE_P(
    GenerationsAndDepths, WriterRoundTrip,
    ::testing::Values(RoundTrip{Encoding::Os2V1, 1, true}, RoundTrip{Encoding::Os2V1, 4, true},
                      RoundTrip{Encoding::Os2V1, 8, true}, RoundTrip{Encoding::Os2V1, 24, true},
                      RoundTrip{Encoding::Os2V2, 1, true}, RoundTrip{Encoding::Os2V2, 4, true},
                      RoundTrip{Encoding::Os2V2, 8, true}, RoundTrip{Encoding::Os2V2, 24, true},
                      RoundTrip{Encoding::Os2V1, 4, false}, RoundTrip{Encoding::Os2V2, 8, false}));

// The first form's headers are 14 for the array, 14 + 12 + 6 for the mask and 14 + 12 + 48 for the
// colour bitmap, 120 in all. At 256 colours the palette grows from 48 to 768 bytes, giving 840. A
// mask is twice the picture's height: 32 pixels take 4 bytes by 64 rows, and 40 take 5 bytes,
// padded to 8, by 80 rows.
TEST(Writer, TwoFormClassIconLayoutIs3968Bytes) {
    // 32x32 in 16 colours and 40x40 in 256: headers 120 + 840, masks 256 + 640, colour
    // bitmaps 512 + 1600.
    std::vector<WriteForm> forms{colourForm(pattern(32, 32, {0xFF0000}), 4),
                                 colourForm(pattern(40, 40, rainbow(200)), 8, 1024, 768)};
    auto bytes = write(forms);
    EXPECT_EQ(bytes.size(), 3968u);
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[1], 'A');
}

TEST(Writer, MonoFormsAndPointers) {
    Image img(8, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            img.at(x, y) = x < 2 ? kClear : (x < 5 ? 0xFF000000u : 0xFFFFFFFFu);
    // Index 7 is the last pixel of the top row. Its colour is set to 0 as well, because an
    // inverting pixel reads back without a colour and the images are compared whole.
    img.invert[7] = 1;
    img.at(7, 0) = 0;
    img.hotspotX = 1;
    img.hotspotY = 2;
    WriteForm mono{img, 1, Kind::MonoPointer, 0, 0, false};
    // The last field is true only here, and it makes the form's hotspot read back as the centre.
    // The hotspot (1, 2) set above is replaced by 8 / 2 = 4 and 8 - 1 - 4 = 3.
    WriteForm icon{img, 1, Kind::MonoIcon, 0, 0, true};
    WriteForm cp{img, 4, Kind::ColorPointer, 0, 0, false};
    auto bytes = write({mono, icon, cp});
    auto f = IconFile::parse(bytes);
    ASSERT_TRUE(f.ok()) << f.error();
    ASSERT_EQ(f->forms().size(), 3u);
    EXPECT_EQ(f->forms()[0].info.kind, Kind::MonoPointer);
    EXPECT_EQ(f->forms()[1].info.kind, Kind::MonoIcon);
    EXPECT_EQ(f->forms()[2].info.kind, Kind::ColorPointer);
    EXPECT_EQ(f->forms()[0].image, img);
    EXPECT_EQ(f->forms()[2].image, img);
    EXPECT_EQ(f->forms()[1].image.hotspotX, 4); // centred
    EXPECT_EQ(f->forms()[1].image.hotspotY, 3);
}

TEST(Writer, RicherPicturesAreMappedToTheNearestPaletteColour) {
    const auto colours = rainbow(700);
    Image img = pattern(40, 40, colours);
    for (int bits : {1, 4, 8}) {
        SCOPED_TRACE(bits);
        auto f = IconFile::parse(write({colourForm(img, bits)}));
        ASSERT_TRUE(f.ok()) << f.error();
        const Image &got = f->forms()[0].image;
        std::vector<std::uint32_t> seen;
        for (std::size_t i = 0; i < img.argb.size(); ++i) {
            // Masks survive exactly; colours collapse onto at most 2^bits.
            EXPECT_EQ(got.invert[i], img.invert[i]);
            // Zero means no colour, whether the pixel is clear or inverting. Opaque black is
            // 0xFF000000, so a colour mapped to black still differs from a masked pixel.
            EXPECT_EQ(got.argb[i] == 0, img.argb[i] == 0);
            if (got.argb[i])
                seen.push_back(got.argb[i]);
        }
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        EXPECT_LE(seen.size(), std::size_t(1) << bits);
        if (bits == 4) {
            // The palette entries have no alpha, so it is masked off before the lookup. At 4 bits
            // the writer may use only the standard colours, not ones picked from the picture.
            for (std::uint32_t c : seen) {
                EXPECT_NE(std::find(std::begin(kVgaPalette), std::end(kVgaPalette), c & 0xFFFFFF),
                          std::end(kVgaPalette));
            }
        }
    }
}

// Covers no forms, an empty picture, a side over 512, a depth that does not exist, two forms
// without an array to hold them, and a Windows encoding. It calls writeOs2 itself because the
// write helper would report each refusal as a failure.
TEST(Writer, RefusesWhatItCannotWrite) {
    EXPECT_FALSE(writeOs2({}).ok());
    EXPECT_FALSE(writeOs2(std::vector{colourForm(Image(0, 0), 4)}).ok());
    EXPECT_FALSE(writeOs2(std::vector{colourForm(Image(600, 4), 4)}).ok());
    EXPECT_FALSE(writeOs2(std::vector{colourForm(Image(4, 4), 3)}).ok());
    EXPECT_FALSE(writeOs2(std::vector{colourForm(Image(4, 4), 4), colourForm(Image(4, 4), 4)},
                          {Encoding::Os2V1, false})
                     .ok());
    EXPECT_FALSE(writeOs2(std::vector{colourForm(Image(4, 4), 4)}, {Encoding::WinBmp, true}).ok());
}

TEST(Reader, RunLengthCodedColourBitmaps) {
    // A single 2.x CI, 8 bits, 6x2, with its colour bitmap replaced by RLE8 data.
    Image img(6, 2);
    for (auto &px : img.argb)
        px = 0xFF000000u;
    // The all-black picture leaves every pixel opaque in the mask, so only the colour bits matter
    // once they are replaced.
    auto bytes = write({colourForm(img, 8)}, {Encoding::Os2V2, false});
    // Colour header: after the mask's (14 + 64) and its two RGB2 entries.
    const std::size_t colourHeader = 14 + 64 + 8;
    // Reads just the low two bytes of the offset, which is enough while the headers and the mask
    // stay below 64 KB. The offset must be fetched before the bits are cut off there.
    const std::uint32_t colourBits = bytes[colourHeader + 10] | bytes[colourHeader + 11] << 8;
    const std::size_t palette = colourHeader + 14 + 64;
    put32(bytes, palette + 4 * 1, 0x00FF0000); // index 1 red
    put32(bytes, palette + 4 * 2, 0x000000FF); // index 2 blue
    // A pair with a nonzero first byte repeats the second byte that many times, while a first byte
    // of 0 starts an escape. Escape 0 3 copies three literal bytes and pads them to an even count.
    // Pixels that the data never sets keep index 0, which is why the top row ends in three black
    // ones.
    const std::vector<std::uint8_t> rle = {
        4, 1, 2, 2, 0, 0,       // bottom row: 4 red, 2 blue, end of row
        0, 3, 2, 1, 2, 0, 0, 2, // top row: literal blue red blue (padded), then move 2 right
        0, 0, 0, 1};            // and end of the bitmap (the row's last pixel keeps index 0)
    // The colour bits are the last thing in a single file, so cutting at their offset and
    // appending leaves every other offset valid.
    bytes.resize(colourBits);
    bytes.insert(bytes.end(), rle.begin(), rle.end());
    put32(bytes, colourHeader + 14 + 16, 1); // ulCompression: RLE8
    // The stored size has to follow the new data, 18 bytes here, because the length of compressed
    // bits cannot be worked out from width and height.
    put32(bytes, colourHeader + 14 + 20, std::uint32_t(rle.size()));
    auto f = IconFile::parse(bytes);
    ASSERT_TRUE(f.ok()) << f.error();
    const Image &got = f->forms()[0].image;
    const std::uint32_t R = 0xFFFF0000u, B = 0xFF0000FFu, K = 0xFF000000u;
    const std::uint32_t top[6] = {B, R, B, K, K, K}, bottom[6] = {R, R, R, R, B, B};
    for (int x = 0; x < 6; ++x) {
        EXPECT_EQ(got.at(x, 0), top[x]) << x;
        EXPECT_EQ(got.at(x, 1), bottom[x]) << x;
    }
}

TEST(Reader, RunLengthCodedFourBitBitmaps) {
    Image img(6, 2);
    for (auto &px : img.argb)
        px = 0xFF000000u;
    auto bytes = write({colourForm(img, 4)}, {Encoding::Os2V2, false});
    const std::size_t colourHeader = 14 + 64 + 8;
    const std::uint32_t colourBits = bytes[colourHeader + 10] | bytes[colourHeader + 11] << 8;
    // The 4-bit palette is the standard one: 12 is red, 9 blue.
    const std::vector<std::uint8_t> rle = {
        5, 0xC9, 0,    0,          // bottom row: red blue red blue red, end of row
        0, 3,    0x9C, 0x90, 0, 1, // top row: literal blue red blue, end of the bitmap
    };
    bytes.resize(colourBits);
    bytes.insert(bytes.end(), rle.begin(), rle.end());
    put32(bytes, colourHeader + 14 + 16, 2); // ulCompression: RLE4
    put32(bytes, colourHeader + 14 + 20, std::uint32_t(rle.size()));
    auto f = IconFile::parse(bytes);
    ASSERT_TRUE(f.ok()) << f.error();
    const Image &got = f->forms()[0].image;
    const std::uint32_t R = 0xFFFF0000u, B = 0xFF0000FFu, K = 0xFF000000u;
    const std::uint32_t top[6] = {B, R, B, K, K, K}, bottom[6] = {R, B, R, B, R, K};
    for (int x = 0; x < 6; ++x) {
        EXPECT_EQ(got.at(x, 0), top[x]) << x;
        EXPECT_EQ(got.at(x, 1), bottom[x]) << x;
    }
    // Run-length data that ends before its end mark is refused.
    bytes.resize(bytes.size() - 2);
    put32(bytes, colourHeader + 14 + 20, std::uint32_t(rle.size() - 2));
    EXPECT_FALSE(IconFile::parse(bytes).ok());
}

// ---- the device form for a display --------------------------------------------------------------

TEST(ChooseForm, VaskelorFormsOnEachDisplay) {
    // The program icon's forms, in its file order.
    const std::vector<FormInfo> forms = {
        {Kind::ColorIcon, Encoding::Os2V1, 32, 32, 4, 0, 0, 0},
        {Kind::ColorIcon, Encoding::Os2V1, 16, 16, 1, 0, 0, 0},
        {Kind::ColorIcon, Encoding::Os2V1, 20, 20, 1, 0, 0, 0},
        {Kind::ColorIcon, Encoding::Os2V1, 32, 32, 1, 0, 0, 0},
        {Kind::ColorIcon, Encoding::Os2V1, 40, 40, 8, 1024, 768, 0},
    };
    // An empty size leaves the choice to the display, and a given size takes its place. `want` is
    // an index into `forms`, so reordering that list changes the expected values.
    struct Case {
        Display display;
        std::optional<int> size;
        std::size_t want;
    };
    // A 1024x768 display wants 40 and has a form made for it, index 4. At 800x600 the wanted size
    // is 32, where the 4-bit form at index 0 beats the 1-bit one at index 3, but a display of 2
    // colours can show only the latter. Asking for 20 on the large display gives index 2 although
    // a 40 form matches that display.
    const Case cases[] = {
        {{1024, 768, 256}, {}, 4}, {{1024, 768, 1u << 24}, {}, 4},
        {{800, 600, 256}, {}, 0},  {{640, 480, 16}, {}, 0},
        {{640, 480, 2}, {}, 3},    {{1280, 1024, 256}, {}, 4}, // larger: closest is 40
        {{1024, 768, 256}, 20, 2}, {{800, 600, 256}, 16, 1},
        {{1024, 768, 256}, 32, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(chooseForm(forms, c.display, c.size), c.want)
            << c.display.width << "x" << c.display.height << "x" << c.display.colors << " size "
            << c.size.value_or(0);
}

// A depth fits when 2^bits does not exceed the display's colours: 16 colours allow 4 bits and 256
// allow 8. The forms are out of depth order, so taking the first or last one that fits would fail.
// The 40-pixel form is passed over at 800x600, although made for it, because that display uses
// 32-pixel icons.
TEST(ChooseForm, DeepestDepthTheDisplayShows) {
    const std::vector<FormInfo> forms = {
        {Kind::ColorIcon, Encoding::Os2V1, 32, 32, 24, 0, 0, 0},
        {Kind::ColorIcon, Encoding::Os2V1, 32, 32, 4, 0, 0, 0},
        {Kind::ColorIcon, Encoding::Os2V1, 32, 32, 8, 0, 0, 0},
        {Kind::ColorIcon, Encoding::Os2V1, 40, 40, 8, 800, 600, 0}, // made for another display
    };
    EXPECT_EQ(chooseForm(forms, {800, 600, 16}), 1u);
    EXPECT_EQ(chooseForm(forms, {800, 600, 256}), 2u);
    EXPECT_EQ(chooseForm(forms, {800, 600, 1u << 24}), 0u);
    EXPECT_EQ(chooseForm(forms, {640, 480, 2}), 1u); // nothing fits: the shallowest
    // No form of 40 for this display or for any: the one made for another display is closest.
    EXPECT_EQ(chooseForm(forms, {1024, 768, 256}), 3u);
}

// Reading only the form a display shows gives that form exactly as reading the whole file does.
TEST(ChooseForm, ReadingTheChosenFormAloneGivesTheSamePixels) {
    REQUIRE_TESTDATA();
    const Display displays[] = {
        {1024, 768, 256}, {800, 600, 256}, {640, 480, 16}, {1280, 1024, 1 << 24}};
    int files = 0;
    for (const char *dir : {"os2-icons", "win-icons"}) {
        if (!fs::is_directory(kTestdata / dir))
            continue;
        for (const auto &e : fs::directory_iterator(kTestdata / dir)) {
            SCOPED_TRACE(e.path().filename().string());
            const auto bytes = readFile(e.path());
            auto whole = IconFile::parse(bytes);
            // A file the reader refuses is passed over here, and the count after the loops guards
            // against too many being skipped.
            if (!whole)
                continue;
            ++files;
            // The guest's check accepts exactly the OS/2 files among those that parse, so a
            // Windows icon is readable here but must fail it.
            EXPECT_EQ(checkOs2(bytes).ok(), whole->format() != FileFormat::Windows);
            for (const Display &d : displays) {
                auto alone = IconFile::readChosen(bytes, d);
                ASSERT_TRUE(alone.ok()) << alone.error();
                const Form &expected = whole->chosen(d);
                // The offset is compared as well as the picture, since two forms of a file could
                // look alike and hide a wrong choice.
                EXPECT_EQ(alone->info.offset, expected.info.offset);
                EXPECT_EQ(alone->info.bitCount, expected.info.bitCount);
                EXPECT_TRUE(alone->image == expected.image);
            }
        }
    }
    // The OS/2 directory holds 33 files, so passing needs at least one icon from win-icons too.
    EXPECT_GT(files, 33);
}

// A form taken out of its file reads as the same picture, from every generation of header and
// from run-length coded bits, and takes no more room than its own headers and bits.
TEST(ExtractForm, EachFormAloneIsTheSamePicture) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    if (fs::is_directory(kTestdata / "os2-icons")) {
        for (const auto &e : fs::directory_iterator(kTestdata / "os2-icons"))
            files.emplace_back(e.path().filename().string(), readFile(e.path()));
    }
    Image img = pattern(20, 20, rainbow(14));
    files.emplace_back(
        "written 2.x array",
        write({colourForm(img, 4, 640, 480), colourForm(img, 8, 1024, 768), colourForm(img, 24)},
              {Encoding::Os2V2, true}));
    WriteForm mono;
    mono.image = pattern(16, 16, {0x000000, 0xFFFFFF});
    mono.kind = Kind::MonoPointer;
    mono.bitCount = 1;
    files.emplace_back("written mono pointer", write({mono}, {Encoding::Os2V1, false}));
    int forms = 0;
    for (const auto &[name, bytes] : files) {
        SCOPED_TRACE(name);
        auto whole = IconFile::parse(bytes);
        ASSERT_TRUE(whole.ok()) << whole.error();
        for (const Form &form : whole->forms()) {
            auto alone = extractForm(bytes, form.info);
            ASSERT_TRUE(alone.ok()) << alone.error();
            // Its bits begin where its first header's offset says, after every header.
            auto parts = extractFormParts(bytes, form.info);
            ASSERT_TRUE(parts.ok()) << parts.error();
            EXPECT_EQ(parts->file, *alone);
            ASSERT_GE(alone->size(), 14u);
            // Bytes 10 to 13 of the first file header hold the offset of its bits, lowest byte
            // first. After extraction this must be an offset in the new file, not in the one the
            // form came from.
            const std::uint32_t offBits =
                std::uint32_t((*alone)[10]) | std::uint32_t((*alone)[11]) << 8 |
                std::uint32_t((*alone)[12]) << 16 | std::uint32_t((*alone)[13]) << 24;
            EXPECT_EQ(parts->bitsAt, offBits);
            auto again = IconFile::parse(*alone);
            ASSERT_TRUE(again.ok()) << again.error();
            ASSERT_EQ(again->forms().size(), 1u);
            // The comparison is with the form as parsed from the full file, not with the picture
            // that was painted, because writing at 4 bits may already have changed its colours.
            EXPECT_TRUE(again->forms()[0].image == form.image);
            EXPECT_EQ(again->forms()[0].info.bitCount, form.info.bitCount);
            EXPECT_EQ(form.info.hotspotX, form.image.hotspotX);
            EXPECT_EQ(form.info.hotspotY, form.image.hotspotY);
            // A file with one form has nothing to leave out, so only files with several must get
            // smaller.
            if (whole->forms().size() > 1) {
                EXPECT_LT(alone->size(), bytes.size());
            }
            ++forms;
        }
    }
    EXPECT_GE(forms, 4);
    // A Windows entry is not taken apart.
    FormInfo windows;
    windows.encoding = Encoding::WinPng;
    EXPECT_FALSE(extractForm(files.back().second, windows).ok());
}

// Follows a real file through both entry points: chosen returns the form itself and choose returns
// its index. The 1024x768 display wants 40, but a file with a single form yields that one whatever
// the display.
TEST(ChooseForm, RealIconsOnEachDisplay) {
    REQUIRE_TESTDATA();
    auto app = IconFile::load((kTestdata / "os2-icons/app.ico").string());
    ASSERT_TRUE(app.ok());
    EXPECT_EQ(app->chosen({1024, 768, 256}).info.width, 40);
    EXPECT_EQ(app->chosen({800, 600, 256}).info.width, 32);
    EXPECT_EQ(app->chosen({640, 480, 16}).info.width, 32);
    auto skull = IconFile::load((kTestdata / "os2-icons/skull0.ico").string());
    ASSERT_TRUE(skull.ok());
    EXPECT_EQ(skull->choose({1024, 768, 256}), 0u); // its only form
    EXPECT_EQ(systemIconSize({1024, 768, 256}), 40);
    EXPECT_EQ(systemIconSize({800, 600, 256}), 32);
    EXPECT_EQ(systemIconSize({640, 480, 16}), 32);
}

// ---- what is not an icon ------------------------------------------------------------------------

namespace {

// A valid single CI and a valid bitmap array of two, for damaging.
std::vector<std::uint8_t> singleIcon() {
    // The damage below relies on this layout: mask file header at 0, its 12-byte bitmap header at
    // 14, two 3-byte colours at 26, colour file header at 32 and its bitmap header at 46. Within a
    // bitmap header, width is at 4, height at 6, planes at 8 and bit count at 10.
    return write({colourForm(pattern(8, 8, {0xFF0000, 0x00FF00}), 4)}, {Encoding::Os2V1, false});
}
std::vector<std::uint8_t> arrayIcon() {
    return write({colourForm(pattern(8, 8, {0xFF0000}), 4), colourForm(pattern(8, 8, {0xFF}), 4)});
}

// Makes a PNG that claims w by h while its data still holds one pixel. With 1 by 1 the claim is
// true and the file is valid.
std::vector<std::uint8_t> pngWithSize(std::uint32_t w, std::uint32_t h) {
    Image img(1, 1);
    img.at(0, 0) = 0xFFFFFFFF;
    auto png = *encodePng(img);
    // IHDR data starts at 16; its CRC covers type and data (12..29).
    for (int i = 0; i < 4; ++i) {
        // PNG stores numbers with the highest byte first, so put32 would write them the wrong way
        // round.
        png[16 + i] = std::uint8_t(w >> (24 - 8 * i));
        png[20 + i] = std::uint8_t(h >> (24 - 8 * i));
    }
    // The checksum is renewed so that a bad size is not masked by a checksum error. It covers 17
    // bytes: 4 of chunk type and 13 of header data.
    const std::uint32_t crc = std::uint32_t(crc32(0, png.data() + 12, 17));
    for (int i = 0; i < 4; ++i)
        png[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
    return png;
}

// GCC 12 at -O3 reports bogus -Warray-bounds and -Wstringop-overread accesses past the 22-byte
// header in the inlined std::vector::insert below (false positives of the kind gathered under GCC
// bug 56456).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
// Wraps the bytes in a directory with one entry. The entry starts at 6, so its size field is at 6
// + 8 = 14 and its offset field at 6 + 12 = 18, and the data follows at 22. An empty vector makes
// an entry of no bytes.
std::vector<std::uint8_t> windowsIconOf(const std::vector<std::uint8_t> &entry) {
    std::vector<std::uint8_t> b(22);
    put16(b, 2, 1);
    put16(b, 4, 1);
    put32(b, 14, std::uint32_t(entry.size()));
    put32(b, 18, 22);
    b.insert(b.end(), entry.begin(), entry.end());
    return b;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace

TEST(Corrupt, RefusedWithAReason) {
    struct Case {
        const char *name;
        std::vector<std::uint8_t> bytes;
        // A part of the expected error text, not all of it, so a message may be reworded around
        // these words.
        const char *reason;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, "empty"});
    cases.push_back({"one byte", {'B'}, "too short"});
    {
        auto b = singleIcon();
        b.resize(b.size() - 1);
        cases.push_back({"last byte cut", b, "past the end"});
    }
    {
        auto b = singleIcon();
        b.resize(20);
        cases.push_back({"cut in the header", b, "cut off"});
    }
    {
        auto b = singleIcon();
        put32(b, 10, 0x7FFFFFF0);
        cases.push_back({"mask bits beyond the file", b, "past the end"});
    }
    {
        auto b = singleIcon();
        // Both fields change together, because a mask is twice as high as its picture. A height of
        // 1200 for a width of 600 keeps the form consistent, so that only the size limit can
        // refuse it.
        put16(b, 14 + 4, 600);
        put16(b, 14 + 6, 1200);
        cases.push_back({"huge dimensions", b, "larger than 512"});
    }
    {
        auto b = singleIcon();
        put16(b, 14 + 6, 15);
        cases.push_back({"odd mask height", b, "double-height"});
    }
    {
        auto b = singleIcon();
        // The sum walks past the mask's file header, bitmap header and colours, then the second
        // file header, to the colour bitmap's width at 50. It becomes 9 while the mask still says
        // 8.
        put16(b, 14 + 12 + 6 + 14 + 4, 9);
        cases.push_back({"colour size differs from mask", b, "mask is for"});
    }
    {
        auto b = singleIcon();
        put16(b, 14 + 8, 2);
        cases.push_back({"two planes", b, "planes"});
    }
    {
        auto b = singleIcon();
        put16(b, 14 + 12 + 6 + 14 + 10, 3);
        cases.push_back({"three bits a pixel", b, "bit count"});
    }
    {
        auto b = singleIcon();
        put32(b, 14, 13);
        cases.push_back({"header size of neither generation", b, "unknown size"});
    }
    {
        auto b = singleIcon();
        b[0] = 'B';
        b[1] = 'M';
        cases.push_back({"plain bitmap", b, "plain bitmap"});
    }
    {
        auto b = singleIcon();
        b[0] = 'Z';
        cases.push_back({"unknown tag", b, "unknown type tag"});
    }
    {
        const auto valid = arrayIcon();
        // Bytes 6 to 9 of an array header hold the offset of the next one. Each array header is 14
        // bytes long with its form right behind it, so next + 14 + 10 is where the second form
        // says its mask bits begin.
        const std::uint32_t next = valid[6] | valid[7] << 8 | valid[8] << 16 | valid[9] << 24;
        auto cyc = arrayIcon();
        put32(cyc, next + 6, std::uint32_t(next)); // second points to itself
        cases.push_back({"offNext loop", cyc, "loops"});
        auto wild = arrayIcon();
        put32(wild, next + 6, 0x10000);
        cases.push_back({"offNext beyond the file", wild, "cut off"});
        auto notBa = arrayIcon();
        // Offset 20 lies inside the first form, which starts at 14, so the bytes found there are
        // not an array header.
        put32(notBa, 6, 20);
        cases.push_back({"offNext into a form", notBa, "no BA tag"});
        // The second form is not the one a display would show; its damage still counts.
        auto second = arrayIcon();
        put32(second, next + 14 + 10, 0x7FFFFFF0);
        cases.push_back({"the other form's bits beyond the file", second, "past the end"});
    }
    {
        auto b = windowsIconOf({});
        put16(b, 4, 0);
        cases.push_back({"Windows directory without images", b, "no images"});
        cases.push_back({"Windows entry of no bytes", windowsIconOf({}), "outside the file"});
    }
    {
        auto b = windowsIconOf(pngWithSize(1, 1));
        put32(b, 18, 0x100000);
        cases.push_back({"Windows entry outside the file", b, "outside the file"});
    }
    // At four bytes a pixel this claim would need 40 GB. The next case is one pixel over the limit
    // of 512, to pin the boundary.
    cases.push_back({"PNG bomb", windowsIconOf(pngWithSize(100000, 100000)), "PNG"});
    cases.push_back({"PNG slightly too large", windowsIconOf(pngWithSize(513, 1)), "PNG"});
    {
        auto png = pngWithSize(1, 1);
        // The file ends with a 4-byte checksum for IDAT and a 12-byte IEND chunk, so 20 from the
        // end falls in the compressed data.
        png[png.size() - 20] ^= 0xFF; // inside IDAT
        cases.push_back({"PNG with damaged data", windowsIconOf(png), "PNG"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto f = IconFile::parse(c.bytes);
        ASSERT_FALSE(f.ok());
        EXPECT_NE(f.error().find(c.reason), std::string::npos) << f.error();
        auto chosen = IconFile::readChosen(c.bytes, Display{});
        ASSERT_FALSE(chosen.ok());
        // The two readers must give the same reason, so reading one form has to check the whole
        // file first, including forms the display would not use.
        EXPECT_EQ(chosen.error(), f.error());
        EXPECT_FALSE(checkOs2(c.bytes).ok())
            << "the guest's check passes no file the reader refuses";
    }
    // The one-entry PNG that these were made from is fine.
    auto ok = IconFile::parse(windowsIconOf(pngWithSize(1, 1)));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->forms()[0].image.at(0, 0), 0xFFFFFFFFu);
}

// Each length from 0 to one byte short of the full file must fail in all three entry points. This
// holds only for a file whose last byte belongs to a form, so a replacement with unused bytes at
// its end would not do.
TEST(Corrupt, EveryTruncationOfARealIconIsRefused) {
    REQUIRE_TESTDATA();
    const auto bytes = readFile(kTestdata / "os2-icons/viewhlps.ico");
    ASSERT_TRUE(IconFile::parse(bytes).ok());
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        ASSERT_FALSE(IconFile::parse(std::span(bytes.data(), n)).ok()) << n;
        ASSERT_FALSE(IconFile::readChosen(std::span(bytes.data(), n), Display{}).ok()) << n;
        ASSERT_FALSE(checkOs2(std::span(bytes.data(), n)).ok()) << n;
    }
}

// A file that cannot be opened must come back as an error value with its own message, distinct
// from the one for an empty file.
TEST(Corrupt, MissingFile) {
    auto f = IconFile::load("/nonexistent/icon.ico");
    ASSERT_FALSE(f.ok());
    EXPECT_NE(f.error().find("cannot open"), std::string::npos);
}
