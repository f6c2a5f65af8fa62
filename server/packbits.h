// PackBits, as TIFF has it: a count byte n, then n + 1 bytes as they are (n < 128) or one byte
// that repeats 257 - n times (n > 128). Icon bitmaps are mostly runs (the transparent surround,
// the empty half of the mask), and the server keeps every icon's bits packed so.
//
// Packing looks at eight bytes at a time where it can: a folder of ten thousand icons is packed as
// it arrives, and a byte at a time the scans took most of the server's time in such a fill.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace os2server::packbits {

namespace detail {

inline uint64_t load8(const uint8_t *p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The end of the run of *p that begins at p, at most `limit`.
inline const uint8_t *runEnd(const uint8_t *p, const uint8_t *limit) {
    const uint8_t *run = p + 1;
    if constexpr (std::endian::native == std::endian::little) {
        const uint64_t same = 0x0101010101010101ull * *p;
        for (; limit - run >= 8; run += 8)
            if (const uint64_t differ = load8(run) ^ same; differ != 0)
                return run + std::countr_zero(differ) / 8;
    }
    while (run < limit && *run == *p)
        ++run;
    return run;
}

// The first place from p, before `limit`, where three equal bytes begin (the last two may lie
// past `limit` but not past `end`); `limit` when there is none.
inline const uint8_t *tripleAt(const uint8_t *p, const uint8_t *limit, const uint8_t *end) {
    const uint8_t *at = p;
    if constexpr (std::endian::native == std::endian::little) {
        // Byte k of `differ` is 0 where bytes k, k + 1 and k + 2 are equal, for k up to 5; the
        // lowest byte the zero test flags is the first zero one.
        constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
        constexpr uint64_t kFirstSix = 0x0000808080808080ull;
        for (; at < limit && end - at >= 8; at += 6) {
            const uint64_t w = load8(at);
            const uint64_t differ = (w ^ (w >> 8)) | (w ^ (w >> 16));
            if (const uint64_t zero = (differ - kOnes) & ~differ & kHighs & kFirstSix; zero != 0)
                return std::min(at + std::countr_zero(zero) / 8, limit);
        }
        at = std::min(at, limit);
    }
    while (at < limit && !(end - at > 2 && at[0] == at[1] && at[0] == at[2]))
        ++at;
    return at;
}

} // namespace detail

inline std::vector<uint8_t> pack(std::span<const uint8_t> in) {
    // At worst one count byte for every 128 literal ones.
    std::vector<uint8_t> out(in.size() + in.size() / 128 + 1);
    uint8_t *o = out.data();
    const uint8_t *p = in.data(), *end = p + in.size();
    while (p < end) {
        const uint8_t *limit = p + std::min<ptrdiff_t>(end - p, 128);
        const uint8_t *run = detail::runEnd(p, limit);
        if (run - p >= 3) {
            *o++ = static_cast<uint8_t>(257 - (run - p));
            *o++ = *p;
            p = run;
            continue;
        }
        // Literals up to the next run of three or more, or 128 of them.
        const uint8_t *lit = detail::tripleAt(p, limit, end);
        *o++ = static_cast<uint8_t>(lit - p - 1);
        std::memcpy(o, p, static_cast<size_t>(lit - p));
        o += lit - p;
        p = lit;
    }
    out.resize(static_cast<size_t>(o - out.data()));
    out.shrink_to_fit();
    return out;
}

inline void unpack(std::span<const uint8_t> in, std::vector<uint8_t> *out) {
    size_t i = 0;
    while (i < in.size()) {
        const uint8_t n = in[i++];
        if (n < 128) {
            const size_t count = std::min<size_t>(n + 1u, in.size() - i);
            out->insert(out->end(), in.begin() + static_cast<ptrdiff_t>(i),
                        in.begin() + static_cast<ptrdiff_t>(i + count));
            i += count;
        } else if (n > 128 && i < in.size()) {
            out->insert(out->end(), 257u - n, in[i++]);
        }
    }
}

} // namespace os2server::packbits
