#include "detail.h"

#include <cstdio>

namespace os2::icon::detail {

std::string hex(std::size_t value) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%zx", value);
    return buf;
}

namespace {

Result<RawBitmap> readUncompressed(const Bytes &bytes, std::size_t offset, int width, int height,
                                   int bitCount, bool decode) {
    const std::size_t stride = rowStride(std::size_t(width), unsigned(bitCount));
    const auto data = bytes.slice(offset, stride * std::size_t(height));
    if (!data)
        return Error{"bitmap of " + std::to_string(width) + "x" + std::to_string(height) + "x" +
                     std::to_string(bitCount) + " at " + hex(offset) + " runs past the end"};
    if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24 && bitCount != 32)
        return Error{"unsupported bit count " + std::to_string(bitCount)};
    if (!decode)
        return RawBitmap{width, height, {}};
    RawBitmap bm{width, height, std::vector<std::uint32_t>(std::size_t(width) * height)};
    // One loop per depth: icons are decoded by the thousand when a folder opens.
    for (int y = 0; y < height; ++y) {
        const std::uint8_t *row = data->data() + std::size_t(height - 1 - y) * stride;
        std::uint32_t *out = bm.values.data() + std::size_t(y) * width;
        switch (bitCount) {
        case 1:
            for (int x = 0; x < width; ++x)
                out[x] = (row[unsigned(x) >> 3] >> (7 - (unsigned(x) & 7))) & 1u;
            break;
        case 4:
            for (int x = 0; x < width; ++x)
                out[x] = (row[unsigned(x) >> 1] >> ((x & 1) ? 0 : 4)) & 0xFu;
            break;
        case 8:
            for (int x = 0; x < width; ++x)
                out[x] = row[x];
            break;
        case 24:
            for (int x = 0; x < width; ++x, row += 3)
                out[x] = std::uint32_t(row[2]) << 16 | std::uint32_t(row[1]) << 8 | row[0];
            break;
        default:
            for (int x = 0; x < width; ++x, row += 4)
                out[x] = std::uint32_t(row[3]) << 24 | std::uint32_t(row[2]) << 16 |
                         std::uint32_t(row[1]) << 8 | row[0];
            break;
        }
    }
    return bm;
}

// Run-length coding of 4- and 8-bit bitmaps: pairs (count, value), escape 0 followed by 0 (end of
// row), 1 (end of bitmap), 2 (move by dx, dy) or n >= 3 (n literal pixels, padded to a word).
Result<RawBitmap> readRle(const Bytes &bytes, std::size_t offset, int width, int height,
                          int bitCount, std::size_t size) {
    const auto data = bytes.slice(offset, size);
    if (!data || size == 0)
        return Error{"compressed bitmap at " + hex(offset) + " runs past the end"};
    RawBitmap bm{width, height, std::vector<std::uint32_t>(std::size_t(width) * height)};
    const bool four = bitCount == 4;
    std::size_t p = 0;
    int x = 0, row = 0; // row counts from the bottom
    auto put = [&](std::uint32_t v) {
        if (x < width && row < height)
            bm.values[std::size_t(height - 1 - row) * width + x] = v;
        ++x;
    };
    auto need = [&](std::size_t n) { return n <= data->size() - p; };
    while (row < height) {
        if (!need(2))
            return Error{"compressed bitmap at " + hex(offset) + " ends without an end mark"};
        const unsigned count = (*data)[p], value = (*data)[p + 1];
        p += 2;
        if (count > 0) {
            for (unsigned i = 0; i < count && x <= width; ++i)
                put(four ? (i % 2 ? value & 0xFu : value >> 4) : value);
            continue;
        }
        if (value == 0) {
            x = 0;
            ++row;
        } else if (value == 1) {
            break;
        } else if (value == 2) {
            if (!need(2))
                return Error{"compressed bitmap at " + hex(offset) + " ends inside a move"};
            x += (*data)[p];
            row += (*data)[p + 1];
            p += 2;
        } else {
            const std::size_t n = value;
            const std::size_t literalBytes = four ? (n + 1) / 2 : n;
            const std::size_t padded = (literalBytes + 1) & ~std::size_t(1);
            if (!need(padded))
                return Error{"compressed bitmap at " + hex(offset) + " ends inside a literal run"};
            for (std::size_t i = 0; i < n && x <= width; ++i) {
                const unsigned b = (*data)[p + (four ? i / 2 : i)];
                put(four ? (i % 2 ? b & 0xFu : b >> 4) : b);
            }
            p += padded;
        }
        if (x > width + 255) // a flood of moves past the row's end: no sane encoder does this
            return Error{"compressed bitmap at " + hex(offset) + " moves past its rows"};
    }
    return bm;
}

} // namespace

Result<RawBitmap> readBitmap(const Bytes &bytes, std::size_t offset, int width, int height,
                             int bitCount, Compression compression, std::size_t compressedSize,
                             bool decode) {
    if (width <= 0 || height <= 0 || width > kMaxDimension * 2 || height > kMaxDimension * 2)
        return Error{"bitmap dimensions " + std::to_string(width) + "x" + std::to_string(height) +
                     " out of range"};
    if (compression == Compression::None)
        return readUncompressed(bytes, offset, width, height, bitCount, decode);
    if ((compression == Compression::Rle8 && bitCount != 8) ||
        (compression == Compression::Rle4 && bitCount != 4))
        return Error{"run-length coding does not fit a bit count of " + std::to_string(bitCount)};
    return readRle(bytes, offset, width, height, bitCount, compressedSize);
}

} // namespace os2::icon::detail
