// Pieces the readers share.
#pragma once

#include "bytes.h"
#include "iconfile/iconfile.h"

#include <string>
#include <vector>

namespace os2::icon::detail {

// Beyond this many pixels in one file we stop: a flood of forms is no icon either.
inline constexpr std::size_t kMaxTotalPixels = std::size_t(1) << 22;

enum class Compression : std::uint8_t { None, Rle8, Rle4 };

// One raw bitmap: per pixel, top row first, the palette index (bit counts up to 8) or the
// 0x00RRGGBB / 0xAARRGGBB value (24 and 32 bits).
struct RawBitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> values;
    std::uint32_t at(int x, int y) const { return values[std::size_t(y) * width + x]; }
};

// Reads a bottom-up bitmap of width x height at offset; an error when it does not fit. With
// decode false an uncompressed bitmap is only checked to lie inside the bytes (values stays
// empty); run-length data is always walked, since only that shows whether it is sound.
Result<RawBitmap> readBitmap(const Bytes &bytes, std::size_t offset, int width, int height,
                             int bitCount, Compression compression = Compression::None,
                             std::size_t compressedSize = 0, bool decode = true);

std::string hex(std::size_t value);

// Every form checked; their pixels decoded when decode is set, else their images stay empty.
Result<std::vector<Form>> parseOs2(const Bytes &bytes, FileFormat &format, bool decode = true);
// The one form at offset (as FormInfo::offset names it), decoded.
Result<Form> readOs2Form(const Bytes &bytes, const FormInfo &info);
Result<ExtractedForm> extractOs2Form(const Bytes &bytes, const FormInfo &info);
Result<std::vector<Form>> parseWindows(const Bytes &bytes);

inline constexpr std::uint32_t kOpaque = 0xFF000000u;

} // namespace os2::icon::detail
