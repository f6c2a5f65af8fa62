// Windows .ico and .cur files: an ICONDIR of 16-byte entries, each pointing at either a PNG or
// a headerless BMP (BITMAPINFOHEADER, RGBQUAD palette, XOR bitmap, 1-bit AND mask, both of
// double height in the header and bottom-up).
#include "detail.h"
#include "iconfile/png.h"

namespace os2::icon::detail {

namespace {

Result<Form> readBmpEntry(const Bytes &file, std::size_t at, std::size_t size, Form form,
                          std::size_t &budget) {
    const auto slice = file.slice(at, size);
    if (!slice)
        return Error{"icon entry at " + hex(at) + " runs past the end"};
    const Bytes b(*slice);
    const auto biSize = b.u32(0);
    if (!biSize || *biSize < 40 || *biSize > 124 || !b.has(0, *biSize))
        return Error{"icon entry at " + hex(at) + " has no usable bitmap header"};
    const std::int32_t w = std::int32_t(*b.u32(4)), h2 = std::int32_t(*b.u32(8));
    const unsigned planes = *b.u16(12), bitCount = *b.u16(14);
    const std::uint32_t compression = *b.u32(16), colorsUsed = *b.u32(32);
    if (w <= 0 || h2 <= 0 || h2 % 2 != 0)
        return Error{"icon entry at " + hex(at) + " has dimensions " + std::to_string(w) + "x" +
                     std::to_string(h2) + ", not a double-height bitmap"};
    const int h = h2 / 2;
    if (w > kMaxDimension || h > kMaxDimension)
        return Error{"icon entry at " + hex(at) + " is larger than " +
                     std::to_string(kMaxDimension) + " pixels"};
    if (planes != 1 || compression != 0)
        return Error{"icon entry at " + hex(at) +
                     " uses planes or compression this reader does "
                     "not decode"};
    if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24 && bitCount != 32)
        return Error{"icon entry at " + hex(at) + " has an unsupported bit count " +
                     std::to_string(bitCount)};
    if (std::size_t(w) * h > budget)
        return Error{"the forms of this file are too large together"};
    budget -= std::size_t(w) * h;
    std::size_t entries = 0;
    if (bitCount <= 8) {
        entries = std::size_t(1) << bitCount;
        if (colorsUsed != 0 && colorsUsed < entries)
            entries = colorsUsed;
    }
    const std::size_t palOff = *biSize;
    if (!b.has(palOff, entries * 4))
        return Error{"icon entry at " + hex(at) + " has a cut-off palette"};
    std::vector<std::uint32_t> pal(entries);
    for (std::size_t i = 0; i < entries; ++i)
        pal[i] = *b.u32(palOff + i * 4) & 0xFFFFFFu;
    const std::size_t xorOff = palOff + entries * 4;
    auto xorBm = readBitmap(b, xorOff, w, h, int(bitCount));
    if (!xorBm)
        return Error{"icon entry at " + hex(at) + ": " + xorBm.error()};
    const std::size_t andOff = xorOff + rowStride(std::size_t(w), bitCount) * std::size_t(h);
    auto andBm = readBitmap(b, andOff, w, h, 1);

    bool alpha = false;
    if (bitCount == 32)
        for (std::uint32_t v : xorBm->values)
            alpha = alpha || (v >> 24) != 0;
    // Entries with an alpha channel sometimes leave the AND mask out; the alpha says it all.
    if (!andBm && !alpha)
        return Error{"icon entry at " + hex(at) + ": AND mask " + andBm.error()};

    form.info.width = w;
    form.info.height = h;
    form.info.bitCount = int(bitCount);
    form.info.encoding = Encoding::WinBmp;
    Image &img = form.image;
    img = Image(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::uint32_t v = xorBm->at(x, y);
            std::uint32_t rgb = bitCount >= 24 ? (v & 0xFFFFFFu) : (v < pal.size() ? pal[v] : 0);
            if (alpha) {
                img.at(x, y) = (v >> 24) == 0 ? 0u : (v & 0xFF000000u) | rgb;
                continue;
            }
            const bool andBit = andBm->at(x, y) != 0;
            if (!andBit) {
                img.at(x, y) = kOpaque | rgb;
            } else {
                // A masked pixel with a non-black XOR colour changes the screen; we show it as
                // an inverting pixel, which is what a white one does and close for the rest.
                img.invert[std::size_t(y) * w + x] = rgb != 0;
            }
        }
    }
    return form;
}

} // namespace

Result<std::vector<Form>> parseWindows(const Bytes &b) {
    const auto reserved = b.u16(0), type = b.u16(2), count = b.u16(4);
    if (!count || *reserved != 0 || (*type != 1 && *type != 2))
        return Error{"not a Windows icon directory"};
    if (*count == 0)
        return Error{"Windows icon directory lists no images"};
    if (*count > kMaxForms)
        return Error{"Windows icon directory lists " + std::to_string(*count) + " images"};
    std::vector<Form> forms;
    std::size_t budget = kMaxTotalPixels;
    for (unsigned i = 0; i < *count; ++i) {
        const std::size_t e = 6 + std::size_t(i) * 16;
        if (!b.has(e, 16))
            return Error{"Windows icon directory is cut off at entry " + std::to_string(i)};
        Form form;
        form.info.kind = *type == 1 ? Kind::WindowsIcon : Kind::WindowsCursor;
        const std::size_t size = *b.u32(e + 8), offset = *b.u32(e + 12);
        form.info.offset = offset;
        const auto data = b.slice(offset, size);
        if (!data || size == 0)
            return Error{"Windows icon entry " + std::to_string(i) + " points outside the file"};
        if (looksLikePng(*data)) {
            auto png = decodePng(*data);
            if (!png)
                return Error{"Windows icon entry " + std::to_string(i) + ": " + png.error()};
            const std::size_t px = std::size_t(png->width) * png->height;
            if (px > budget)
                return Error{"the forms of this file are too large together"};
            budget -= px;
            form.image = std::move(*png);
            form.info.width = form.image.width;
            form.info.height = form.image.height;
            form.info.bitCount = 32;
            form.info.encoding = Encoding::WinPng;
        } else {
            auto f = readBmpEntry(b, offset, size, std::move(form), budget);
            if (!f)
                return Error{f.error()};
            form = std::move(*f);
        }
        Image &img = form.image;
        if (*type == 2) {
            img.hotspotX = std::min<int>(*b.u16(e + 4), img.width - 1);
            img.hotspotY = std::min<int>(*b.u16(e + 6), img.height - 1);
        } else {
            img.hotspotX = img.width / 2;
            img.hotspotY = img.height / 2;
        }
        forms.push_back(std::move(form));
    }
    return forms;
}

} // namespace os2::icon::detail
