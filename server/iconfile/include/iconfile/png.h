// PNG in and out of memory through libpng, with the same distrust as the icon readers.
#pragma once

#include "iconfile/iconfile.h"

#include <cstdint>
#include <span>
#include <vector>

namespace os2::icon {

bool looksLikePng(std::span<const std::uint8_t> bytes);

// Decodes any PNG colour type to straight ARGB; refuses images larger than maxDimension on
// either side before allocating anything for them.
Result<Image> decodePng(std::span<const std::uint8_t> bytes, int maxDimension = kMaxDimension);

// Writes RGBA; pixels that invert the screen are drawn as invertColor so they stay visible.
Result<std::vector<std::uint8_t>> encodePng(const Image &image,
                                            std::uint32_t invertColor = 0xFFFF00FFu);

} // namespace os2::icon
