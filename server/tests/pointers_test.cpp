// The pointer handle space: handles go back when released, the system pointers' handles are
// never handed out, and a full space refuses; the images kept, and how their bits are packed.
#include "packbits.h"
#include "pointers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

using os2server::Pointers;

namespace {

std::vector<uint8_t> smallIcon() {
    os2::icon::Image picture(4, 4);
    os2::icon::WriteForm form;
    form.image = picture;
    auto bytes = os2::icon::writeOs2(std::vector<os2::icon::WriteForm>{form});
    return bytes ? *bytes : std::vector<uint8_t>{};
}

namespace fs = std::filesystem;
const fs::path kTestdata = OS2_TESTDATA_DIR;
const os2::icon::Display kScreen{1024, 768, 256};

std::vector<uint8_t> readFile(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::vector<uint8_t>> realOs2Icons() {
    std::vector<std::vector<uint8_t>> files;
    if (fs::is_directory(kTestdata / "os2-icons"))
        for (const auto &e : fs::directory_iterator(kTestdata / "os2-icons"))
            files.push_back(readFile(e.path()));
    return files;
}

os2::icon::Image expectedImage(const std::vector<uint8_t> &file) {
    auto form = os2::icon::IconFile::readChosen(file, kScreen);
    EXPECT_TRUE(form.ok());
    return form ? form->image : os2::icon::Image{};
}

} // namespace

TEST(PointerHandles, ExhaustedSpaceRefusesAndReleasedHandlesComeBack) {
    Pointers pointers(os2::icon::Display{1024, 768, 256});
    const auto icon = smallIcon();
    ASSERT_FALSE(icon.empty());
    std::string error;
    auto single = pointers.create(1, icon, "single", &error);
    ASSERT_TRUE(single) << error;

    // Every process takes its share until nothing is left.
    std::set<uint32_t> firsts;
    uint32_t pid = 100;
    for (;; ++pid) {
        bool any = false;
        for (uint32_t batch = 0; batch < Pointers::kReservedPerProcess / Pointers::kReserveBatch;
             ++batch) {
            auto [first, count] = pointers.reserve(pid, 256);
            if (count == 0)
                break;
            any = true;
            ASSERT_EQ(count, 256u);
            ASSERT_GE(first, Pointers::kFirstHandle);
            ASSERT_LE(first + count, Pointers::kSystemBase) << "below the system pointers";
            ASSERT_TRUE(firsts.insert(first).second) << "no batch handed out twice";
        }
        if (!any)
            break;
    }
    // One block went to the single pointer; the rest to reservations.
    EXPECT_EQ(firsts.size(), size_t(Pointers::kBlocks - 1));

    // A single pointer still fits in the singles block; once that is used up, creation refuses
    // with the reason, and the system pointers are untouched.
    bool exhausted = false;
    size_t created = 1;
    while (pointers.create(1, icon, "more", &error, &exhausted))
        ++created;
    EXPECT_TRUE(exhausted) << error;
    EXPECT_EQ(created, size_t(Pointers::kReserveBatch));
    auto arrow = pointers.system(1);
    ASSERT_TRUE(arrow);
    EXPECT_EQ(*arrow, Pointers::kSystemBase + 1);
    EXPECT_EQ(pointers.find(*arrow)->owner, 0u);

    // A process ends: its blocks serve the next one, and a destroyed pointer's handle is reused.
    pointers.processEnded(100);
    auto [again, count] = pointers.reserve(pid + 1, 256);
    EXPECT_EQ(count, 256u);
    EXPECT_TRUE(firsts.count(again));
    ASSERT_TRUE(pointers.destroy(1, *single));
    exhausted = false;
    auto reused = pointers.create(2, icon, "reused", &error, &exhausted);
    ASSERT_TRUE(reused) << error;
    EXPECT_EQ(*reused, *single);
}

TEST(PointerHandles, ABatchComesBackOnlyWhenAllItsHandlesAreReleased) {
    Pointers pointers(os2::icon::Display{1024, 768, 256});
    const auto icon = smallIcon();
    std::string error;
    auto [first, count] = pointers.reserve(7, 256);
    ASSERT_EQ(count, 256u);
    ASSERT_TRUE(pointers.createAt(7, first, icon, "kept", &error)) << error;
    const std::vector<uint8_t> junk = {'n', 'o'};
    EXPECT_FALSE(pointers.createAt(7, first + 1, junk, "junk", &error));
    EXPECT_FALSE(pointers.createAt(7, first + 1, icon, "dead", &error)) << "a dead handle stays";
    // Everything else is taken.
    for (uint32_t pid = 1000;; ++pid)
        if (pointers.reserve(pid, 256).second == 0 && pointers.reserve(pid + 1, 256).second == 0)
            break;
    // The picture goes, but the rest of the batch is still reserved: nothing comes back.
    ASSERT_TRUE(pointers.destroy(7, first));
    EXPECT_EQ(pointers.reserve(1, 256).second, 0u);
    pointers.processEnded(7);
    auto [again, n] = pointers.reserve(1, 256);
    EXPECT_EQ(n, 256u);
    EXPECT_EQ(again, first);
    EXPECT_EQ(pointers.find(first), nullptr);
}

// An icon keeps its device form only, is decoded when first painted, and once the bounded cache
// has let it go paints the same pixels again; what its handle says needs no decoding.
TEST(PointerImages, DecodedWhenPaintedAndAgainAfterTheCacheLetItGo) {
    const auto files = realOs2Icons();
    if (files.empty())
        GTEST_SKIP() << "no real icons at " << kTestdata;
    const uint64_t oneImage = 40 * 40 * 5;
    Pointers pointers(kScreen, 3 * oneImage);
    auto [first, count] = pointers.reserve(7, 256);
    ASSERT_GE(count, files.size());
    std::string error;
    for (size_t i = 0; i < files.size(); ++i) {
        ASSERT_TRUE(pointers.createAt(7, first + uint32_t(i), files[i], "icon", &error)) << error;
        const auto *p = pointers.find(first + uint32_t(i));
        ASSERT_NE(p, nullptr);
        const auto expected = expectedImage(files[i]);
        EXPECT_EQ(p->width, expected.width);
        EXPECT_EQ(p->hotspotX, expected.hotspotX);
        EXPECT_EQ(p->hotspotY, expected.hotspotY);
        EXPECT_LT(p->keptBytes(), files[i].size());
    }
    EXPECT_EQ(pointers.decodedCount(), 0u) << "nothing is decoded before a paint needs it";

    auto firstImage = pointers.image(first);
    ASSERT_NE(firstImage, nullptr);
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE("icon " + std::to_string(i) + ", pass " + std::to_string(pass));
            auto image = pointers.image(first + uint32_t(i));
            ASSERT_NE(image, nullptr);
            EXPECT_TRUE(*image == expectedImage(files[i]));
            EXPECT_LE(pointers.decodedBytes(), 3 * oneImage);
        }
    }
    // An image a paint still holds outlives its place in the cache.
    EXPECT_TRUE(*firstImage == expectedImage(files[0]));
    EXPECT_LE(pointers.decodedCount(), 3u);
    // The quota counts what was made and what is still reserved.
    EXPECT_EQ(pointers.heldBy(7), size_t(count));
    ASSERT_TRUE(pointers.destroy(7, first + 1));
    EXPECT_EQ(pointers.image(first + 1), nullptr);
    EXPECT_EQ(pointers.heldBy(7), size_t(count) - 1);
    pointers.processEnded(7);
    EXPECT_EQ(pointers.heldBy(7), 0u);
}

// A damaged file is refused when it is handed over, with the reader's reason, not when a paint
// first decodes it; a Windows icon, which is not taken apart, is decoded at once and kept.
TEST(PointerImages, DamagedFilesAreRefusedWhenLoaded) {
    const auto files = realOs2Icons();
    if (files.empty())
        GTEST_SKIP() << "no real icons at " << kTestdata;
    Pointers pointers(kScreen);
    auto [first, count] = pointers.reserve(7, 256);
    ASSERT_GT(count, 2u);
    std::string error;
    std::vector<uint8_t> cut(files[0].begin(), files[0].end() - 1);
    EXPECT_FALSE(pointers.createAt(7, first, cut, "cut", &error));
    EXPECT_NE(error.find("past the end"), std::string::npos) << error;
    EXPECT_EQ(pointers.find(first), nullptr);
    error.clear();
    EXPECT_FALSE(pointers.create(7, cut, "cut", &error));
    EXPECT_FALSE(error.empty());
    std::vector<uint8_t> badDepth = files[0];
    // The first form's mask claims 3 bits per pixel (its 1.x header after a bitmap array's).
    const size_t form = badDepth[0] == 'B' && badDepth[1] == 'A' ? 14 : 0;
    badDepth[form + 14 + 10] = 3;
    EXPECT_FALSE(pointers.create(7, badDepth, "depth", &error));

    const auto windows = readFile(kTestdata / "win-icons" / "idle.ico");
    if (!windows.empty()) {
        auto h = pointers.create(7, windows, "windows", &error);
        ASSERT_TRUE(h) << error;
        auto image = pointers.image(*h);
        ASSERT_NE(image, nullptr);
        EXPECT_TRUE(*image == expectedImage(windows));
    }
}

namespace {

// PackBits a byte at a time, as the server first packed: what the packer must give, byte for byte.
std::vector<uint8_t> packedByteByByte(const std::vector<uint8_t> &in) {
    std::vector<uint8_t> out;
    size_t p = 0;
    while (p < in.size()) {
        size_t run = p + 1;
        while (run < in.size() && run - p < 128 && in[run] == in[p])
            ++run;
        if (run - p >= 3) {
            out.push_back(static_cast<uint8_t>(257 - (run - p)));
            out.push_back(in[p]);
            p = run;
            continue;
        }
        size_t lit = p;
        while (lit < in.size() && lit - p < 128 &&
               !(lit + 2 < in.size() && in[lit] == in[lit + 1] && in[lit] == in[lit + 2]))
            ++lit;
        out.push_back(static_cast<uint8_t>(lit - p - 1));
        out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(p),
                   in.begin() + static_cast<ptrdiff_t>(lit));
        p = lit;
    }
    return out;
}

} // namespace

// Runs and literals of every length around the eight-byte steps and the 128-byte limits, at every
// offset, and random bytes from alphabets small enough to make runs and triples anywhere.
TEST(PackBits, PacksAsAByteAtATimeAndUnpacksToTheSameBytes) {
    std::vector<std::vector<uint8_t>> inputs = {{}, {7}, {7, 7}, {7, 7, 7}, {1, 2, 2, 2, 1}};
    for (size_t lead : {0, 1, 5, 6, 7, 8, 9})
        for (size_t length : {2, 3, 7, 8, 9, 127, 128, 129, 130, 255, 256, 257, 300}) {
            std::vector<uint8_t> run(lead, 0);
            for (size_t i = 0; i < lead; ++i)
                run[i] = static_cast<uint8_t>(i * 37 + 1);
            run.insert(run.end(), length, 0xAA);
            inputs.push_back(run);
            std::vector<uint8_t> literal = run;
            for (size_t i = 0; i < literal.size(); ++i)
                literal[i] = static_cast<uint8_t>(i * 37 + i / 7);
            inputs.push_back(literal);
        }
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
    for (unsigned alphabet : {1u, 2u, 3u, 256u})
        for (int n = 0; n < 200; ++n) {
            std::vector<uint8_t> bytes(next() % 600);
            for (uint8_t &b : bytes)
                b = static_cast<uint8_t>(next() % alphabet);
            inputs.push_back(bytes);
        }
    for (const auto &in : inputs) {
        const std::vector<uint8_t> packed = os2server::packbits::pack(in);
        ASSERT_EQ(packed, packedByteByByte(in)) << "input of " << in.size() << " bytes";
        std::vector<uint8_t> back;
        os2server::packbits::unpack(packed, &back);
        ASSERT_EQ(back, in);
    }
}
