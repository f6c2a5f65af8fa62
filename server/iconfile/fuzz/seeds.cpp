#include "seeds.h"

#include "iconfile/iconfile.h"
#include "iconfile/png.h"

namespace os2::icon::fuzz {

namespace {

Image picture(int w, int h, int colours) {
    Image img(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int k = (x * 5 + y * 3) % (colours + 2);
            if (k == 1)
                img.invert[std::size_t(y) * w + x] = 1;
            else if (k > 1)
                img.at(x, y) = 0xFF000000u | std::uint32_t(k * 0x3B1F27) % 0xFFFFFF;
        }
    }
    return img;
}

void put16(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}
void put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// A Windows icon with one BMP entry of the given depth (palette depths get a grey ramp).
std::vector<std::uint8_t> windowsBmp(int size, int bits) {
    const std::size_t entries = bits <= 8 ? std::size_t(1) << bits : 0;
    const std::size_t xorStride = (std::size_t(size) * bits + 31) / 32 * 4;
    const std::size_t andStride = (std::size_t(size) + 31) / 32 * 4;
    std::vector<std::uint8_t> bmp(40 + entries * 4 + (xorStride + andStride) * size);
    put32(bmp, 0, 40);
    put32(bmp, 4, std::uint32_t(size));
    put32(bmp, 8, std::uint32_t(size * 2));
    put16(bmp, 12, 1);
    put16(bmp, 14, std::uint32_t(bits));
    for (std::size_t i = 0; i < entries; ++i)
        put32(bmp, 40 + i * 4, std::uint32_t(i * 255 / (entries - 1)) * 0x010101u);
    for (std::size_t i = 40 + entries * 4; i < bmp.size(); ++i)
        bmp[i] = std::uint8_t(i * 29);
    std::vector<std::uint8_t> b(22);
    put16(b, 2, 1);
    put16(b, 4, 1);
    b[6] = std::uint8_t(size);
    b[7] = std::uint8_t(size);
    put32(b, 14, std::uint32_t(bmp.size()));
    put32(b, 18, 22);
    b.insert(b.end(), bmp.begin(), bmp.end());
    return b;
}

} // namespace

std::vector<Seed> generatedSeeds() {
    std::vector<Seed> seeds;
    for (Encoding enc : {Encoding::Os2V1, Encoding::Os2V2}) {
        const std::string gen = enc == Encoding::Os2V1 ? "v1" : "v2";
        for (int bits : {1, 4, 8, 24}) {
            WriteForm a{picture(16, 16, 300), bits, Kind::ColorIcon, 0, 0, true};
            WriteForm b{picture(20, 12, 5), bits, Kind::ColorPointer, 1024, 768, true};
            if (auto bytes = writeOs2(std::vector{a, b}, {enc, true}))
                seeds.emplace_back("gen-" + gen + "-ba-" + std::to_string(bits) + ".ico", *bytes);
            if (auto bytes = writeOs2(std::vector{a}, {enc, false}))
                seeds.emplace_back("gen-" + gen + "-ci-" + std::to_string(bits) + ".ico", *bytes);
        }
        WriteForm ic{picture(16, 16, 2), 1, Kind::MonoIcon, 0, 0, true};
        WriteForm pt{picture(32, 32, 2), 1, Kind::MonoPointer, 640, 480, false};
        if (auto bytes = writeOs2(std::vector{ic, pt}, {enc, true}))
            seeds.emplace_back("gen-" + gen + "-mono.ico", *bytes);
    }
    for (int bits : {1, 4, 8, 24, 32})
        seeds.emplace_back("gen-win-" + std::to_string(bits) + ".ico", windowsBmp(16, bits));
    if (auto png = encodePng(picture(16, 16, 40))) {
        std::vector<std::uint8_t> b(22);
        put16(b, 2, 1);
        put16(b, 4, 1);
        put32(b, 14, std::uint32_t(png->size()));
        put32(b, 18, 22);
        b.insert(b.end(), png->begin(), png->end());
        seeds.emplace_back("gen-win-png.ico", b);
    }
    return seeds;
}

} // namespace os2::icon::fuzz
