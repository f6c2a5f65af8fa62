// make_corrupt_icons OUTDIR GOOD.ico: writes damaged variants of a good single-form OS/2 icon,
// one per way a file can lie, for the tests that check they are refused.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes &b, std::size_t at, std::uint32_t v) {
    if (at + 2 <= b.size()) {
        b[at] = std::uint8_t(v);
        b[at + 1] = std::uint8_t(v >> 8);
    }
}
void put32(Bytes &b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

bool save(const std::string &dir, const char *name, const Bytes &b) {
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    return bool(out);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_corrupt_icons OUTDIR GOOD.ico\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const Bytes good{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The good icon is a bitmap array of one 1.x CI: BA header (14), mask header at 14.
    if (good.size() < 100 || good[0] != 'B' || good[1] != 'A' || good[14] != 'C') {
        std::fprintf(stderr, "make_corrupt_icons: %s is not the expected 1.x CI array\n", argv[2]);
        return 1;
    }
    const std::string dir = argv[1];
    const std::size_t mask = 14, maskInfo = mask + 14, colour = maskInfo + 12 + 6;
    bool ok = true;
    ok &= save(dir, "zero-length.ico", {});
    ok &= save(dir, "truncated-header.ico", Bytes(good.begin(), good.begin() + 30));
    ok &= save(dir, "truncated-bits.ico", Bytes(good.begin(), good.end() - 7));
    Bytes b = good;
    put32(b, mask + 10, std::uint32_t(good.size() - 8)); // mask bits run past the end
    ok &= save(dir, "wrong-offset.ico", b);
    b = good;
    put16(b, colour + 14 + 4, 17); // colour bitmap wider than its mask
    ok &= save(dir, "wrong-size.ico", b);
    b = good;
    put16(b, maskInfo + 4, 4000);
    put16(b, maskInfo + 6, 8000);
    put16(b, colour + 14 + 4, 4000);
    put16(b, colour + 14 + 6, 4000);
    ok &= save(dir, "huge-dimensions.ico", b);
    {
        // Two entries, the second a copy of the first whose offNext points at itself.
        Bytes two = good;
        Bytes second = good;
        put32(two, 6, std::uint32_t(good.size()));
        put32(second, 6, std::uint32_t(good.size()));
        two.insert(two.end(), second.begin(), second.end());
        ok &= save(dir, "offnext-loop.ico", two);
    }
    b = good;
    put16(b, colour + 14 + 10, 3);
    ok &= save(dir, "bad-bitcount.ico", b);
    b = good;
    b[0] = 'X';
    ok &= save(dir, "bad-tag.ico", b);
    if (!ok) {
        std::fprintf(stderr, "make_corrupt_icons: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
