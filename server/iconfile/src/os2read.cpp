// OS/2 icon and pointer files.
//
// A form is a BITMAPFILEHEADER (type tag, size, hotspot, offset of the bits) followed by a
// bitmap info header: 12 bytes in the 1.x generation (cbFix, USHORT cx, cy, planes, bit count,
// then RGB triples) or cbFix 16..64 bytes of BITMAPINFOHEADER2 (ULONG cx, cy, then optional
// compression, image size, resolution, colours used, ...; RGB2 quads). The first bitmap is the
// 1-bit mask of double height; colour forms (CI, CP) follow it with a second header for the
// colour bitmap, and both headers precede all bits. A bitmap array chains forms with 'BA'
// headers whose offNext is the file offset of the next one (0 ends the chain) and whose
// cxDisplay/cyDisplay name the display a form was made for.
//
// The mask is stored bottom-up like every OS/2 bitmap: its first cy rows are the XOR mask
// (the lower half of the picture), the next cy rows the AND mask. Checked against the icons
// OS/2 programs shipped: their XOR halves are all zero and their AND halves are 1 exactly
// around the pictures. A pixel is then
//     AND 0, XOR 0   black (mono) or the colour bitmap's pixel (colour)
//     AND 0, XOR 1   white (mono) or the colour bitmap's pixel (colour)
//     AND 1, XOR 0   transparent: the screen shows
//     AND 1, XOR 1   the screen inverted
#include "detail.h"

#include <algorithm>
#include <set>

namespace os2::icon::detail {

namespace {

constexpr std::uint16_t tag(char a, char b) {
    return std::uint16_t(a | b << 8);
}

struct InfoHeader {
    std::uint32_t cbFix = 0;
    std::uint32_t cx = 0;
    std::uint32_t cy = 0;
    std::uint16_t planes = 0;
    std::uint16_t bitCount = 0;
    std::uint32_t compression = 0;
    std::uint32_t imageSize = 0;
    std::uint32_t colorsUsed = 0;
    std::size_t paletteOffset = 0;
    std::size_t paletteEntries = 0;
    std::size_t entrySize = 0;
    std::size_t end = 0; // first byte after the palette
};

Result<InfoHeader> readInfo(const Bytes &b, std::size_t at, const char *what) {
    InfoHeader h;
    const auto cbFix = b.u32(at);
    if (!cbFix)
        return Error{std::string(what) + " header at " + hex(at) + " is cut off"};
    h.cbFix = *cbFix;
    if (h.cbFix == 12) {
        if (!b.has(at, 12))
            return Error{std::string(what) + " header at " + hex(at) + " is cut off"};
        h.cx = *b.u16(at + 4);
        h.cy = *b.u16(at + 6);
        h.planes = *b.u16(at + 8);
        h.bitCount = *b.u16(at + 10);
        h.entrySize = 3;
    } else if (h.cbFix >= 16 && h.cbFix <= 64 && h.cbFix % 2 == 0) {
        if (!b.has(at, h.cbFix))
            return Error{std::string(what) + " header at " + hex(at) + " is cut off"};
        h.cx = *b.u32(at + 4);
        h.cy = *b.u32(at + 8);
        h.planes = *b.u16(at + 12);
        h.bitCount = *b.u16(at + 14);
        if (h.cbFix >= 20)
            h.compression = *b.u32(at + 16);
        if (h.cbFix >= 24)
            h.imageSize = *b.u32(at + 20);
        if (h.cbFix >= 36)
            h.colorsUsed = *b.u32(at + 32);
        h.entrySize = 4;
    } else {
        return Error{std::string(what) + " header at " + hex(at) + " has an unknown size " +
                     std::to_string(h.cbFix)};
    }
    if (h.planes != 1)
        return Error{std::string(what) + " bitmap at " + hex(at) + " has " +
                     std::to_string(h.planes) + " planes"};
    switch (h.bitCount) {
    case 1:
    case 4:
    case 8:
        h.paletteEntries = std::size_t(1) << h.bitCount;
        if (h.colorsUsed != 0 && h.colorsUsed < h.paletteEntries)
            h.paletteEntries = h.colorsUsed;
        break;
    case 24:
        // A 2.x true-colour bitmap may still carry a palette as a hint for other devices.
        h.paletteEntries = h.colorsUsed <= 256 ? h.colorsUsed : 0;
        if (h.colorsUsed > 256)
            return Error{std::string(what) + " bitmap at " + hex(at) + " claims " +
                         std::to_string(h.colorsUsed) + " palette entries"};
        break;
    default:
        return Error{std::string(what) + " bitmap at " + hex(at) +
                     " has an unsupported bit count " + std::to_string(h.bitCount)};
    }
    h.paletteOffset = at + h.cbFix;
    h.end = h.paletteOffset + h.paletteEntries * h.entrySize;
    if (!b.has(h.paletteOffset, h.paletteEntries * h.entrySize))
        return Error{std::string(what) + " palette at " + hex(h.paletteOffset) + " is cut off"};
    return h;
}

Result<Compression> compressionOf(const InfoHeader &h, std::size_t at) {
    switch (h.compression) {
    case 0:
        return Compression::None;
    case 1:
        return Compression::Rle8;
    case 2:
        return Compression::Rle4;
    default:
        return Error{"bitmap at " + hex(at) + " uses compression " + std::to_string(h.compression) +
                     ", which this reader does not decode"};
    }
}

std::vector<std::uint32_t> palette(const Bytes &b, const InfoHeader &h) {
    std::vector<std::uint32_t> p(h.paletteEntries);
    for (std::size_t i = 0; i < p.size(); ++i) {
        const std::size_t o = h.paletteOffset + i * h.entrySize;
        p[i] = std::uint32_t(*b.u8(o + 2)) << 16 | std::uint32_t(*b.u8(o + 1)) << 8 | *b.u8(o);
    }
    return p;
}

Result<RawBitmap> bits(const Bytes &b, const InfoHeader &h, std::size_t offBits, int w, int hgt,
                       std::size_t at, bool decode) {
    auto comp = compressionOf(h, at);
    if (!comp)
        return Error{comp.error()};
    std::size_t size = h.imageSize;
    if (size == 0 && offBits < b.size())
        size = b.size() - offBits;
    return readBitmap(b, offBits, w, hgt, h.bitCount, *comp, size, decode);
}

Result<Form> readForm(const Bytes &b, std::size_t at, int cxDisplay, int cyDisplay,
                      std::size_t &pixelBudget, bool decode) {
    const auto type = b.u16(at);
    if (!type || !b.has(at, 14))
        return Error{"form header at " + hex(at) + " is cut off"};
    Form form;
    form.info.offset = at;
    form.info.displayWidth = cxDisplay;
    form.info.displayHeight = cyDisplay;
    switch (*type) {
    case tag('I', 'C'):
        form.info.kind = Kind::MonoIcon;
        break;
    case tag('C', 'I'):
        form.info.kind = Kind::ColorIcon;
        break;
    case tag('P', 'T'):
        form.info.kind = Kind::MonoPointer;
        break;
    case tag('C', 'P'):
        form.info.kind = Kind::ColorPointer;
        break;
    case tag('B', 'M'):
        return Error{"form at " + hex(at) + " is a plain bitmap, not an icon or pointer"};
    default:
        return Error{"form at " + hex(at) + " has an unknown type tag " + hex(*type)};
    }
    const int hotX = *b.u16(at + 6), hotY = *b.u16(at + 8);
    const std::size_t maskBits = *b.u32(at + 10);

    auto mask = readInfo(b, at + 14, "mask");
    if (!mask)
        return Error{mask.error()};
    if (mask->bitCount != 1)
        return Error{"mask at " + hex(at) + " has " + std::to_string(mask->bitCount) +
                     " bits per pixel, not 1"};
    if (mask->cy % 2 != 0 || mask->cx == 0 || mask->cy == 0)
        return Error{"mask at " + hex(at) + " is " + std::to_string(mask->cx) + "x" +
                     std::to_string(mask->cy) + ", not a double-height bitmap"};
    if (mask->cx > std::uint32_t(kMaxDimension) || mask->cy / 2 > std::uint32_t(kMaxDimension))
        return Error{"form at " + hex(at) + " is " + std::to_string(mask->cx) + "x" +
                     std::to_string(mask->cy / 2) + ", larger than " +
                     std::to_string(kMaxDimension) + " pixels"};
    const int w = int(mask->cx), h = int(mask->cy / 2);
    const std::size_t pixels = std::size_t(w) * h;
    if (pixels > pixelBudget)
        return Error{"the forms of this file are too large together"};
    pixelBudget -= pixels;
    form.info.width = w;
    form.info.height = h;
    // OS/2 counts the hotspot from the bottom-left corner.
    form.info.hotspotX = std::clamp(hotX, 0, w - 1);
    form.info.hotspotY = std::clamp(h - 1 - hotY, 0, h - 1);
    form.info.encoding = mask->cbFix == 12 ? Encoding::Os2V1 : Encoding::Os2V2;

    auto maskBm = bits(b, *mask, maskBits, w, h * 2, at, decode);
    if (!maskBm)
        return Error{maskBm.error()};
    const bool colour = form.info.kind == Kind::ColorIcon || form.info.kind == Kind::ColorPointer;
    RawBitmap colourBm;
    std::vector<std::uint32_t> colourPalette;
    form.info.bitCount = 1;
    if (colour) {
        const std::size_t second = mask->end;
        if (!b.has(second, 14))
            return Error{"colour header at " + hex(second) + " is cut off"};
        const std::size_t colourBits = *b.u32(second + 10);
        auto info = readInfo(b, second + 14, "colour");
        if (!info)
            return Error{info.error()};
        if (info->cx != mask->cx || info->cy != mask->cy / 2)
            return Error{"colour bitmap at " + hex(second) + " is " + std::to_string(info->cx) +
                         "x" + std::to_string(info->cy) + " but its mask is for " +
                         std::to_string(w) + "x" + std::to_string(h)};
        auto cb = bits(b, *info, colourBits, w, h, second, decode);
        if (!cb)
            return Error{cb.error()};
        colourBm = std::move(*cb);
        if (decode)
            colourPalette = palette(b, *info);
        form.info.bitCount = info->bitCount;
    }
    if (!decode)
        return form;

    Image &img = form.image;
    img = Image(w, h);
    img.hotspotX = form.info.hotspotX;
    img.hotspotY = form.info.hotspotY;
    // Storage is bottom-up, so in top-first order the AND half comes first.
    const std::uint32_t *andRows = maskBm->values.data();
    const std::uint32_t *xorRows = andRows + pixels;
    const std::uint32_t *colourRows = colour ? colourBm.values.data() : nullptr;
    const std::uint32_t *pal = colourPalette.data();
    const std::size_t palSize = colourPalette.size();
    const bool trueColour = form.info.bitCount == 24;
    for (std::size_t i = 0; i < pixels; ++i) {
        const bool xr = xorRows[i] != 0;
        std::uint32_t px = 0;
        if (andRows[i] != 0) {
            img.invert[i] = xr;
        } else if (!colour) {
            px = kOpaque | (xr ? 0xFFFFFFu : 0u);
        } else if (trueColour) {
            px = kOpaque | colourRows[i];
        } else {
            const std::uint32_t c = colourRows[i];
            // An index past a short palette shows black rather than failing the icon.
            px = kOpaque | (c < palSize ? pal[c] : 0u);
        }
        img.argb[i] = px;
    }
    return form;
}

} // namespace

Result<std::vector<Form>> parseOs2(const Bytes &b, FileFormat &format, bool decode) {
    const auto type = b.u16(0);
    if (!type)
        return Error{b.size() == 0 ? "empty file" : "file too short for an icon"};
    std::vector<Form> forms;
    std::size_t budget = kMaxTotalPixels;
    if (*type != tag('B', 'A')) {
        format = FileFormat::Os2Single;
        auto f = readForm(b, 0, 0, 0, budget, decode);
        if (!f)
            return Error{f.error()};
        forms.push_back(std::move(*f));
        return forms;
    }
    format = FileFormat::Os2Array;
    std::set<std::size_t> seen;
    std::size_t at = 0;
    for (;;) {
        if (!b.has(at, 14))
            return Error{"bitmap array header at " + hex(at) + " is cut off"};
        if (*b.u16(at) != tag('B', 'A'))
            return Error{"bitmap array entry at " + hex(at) + " has no BA tag"};
        if (!seen.insert(at).second)
            return Error{"bitmap array chain loops back to " + hex(at)};
        if (forms.size() >= std::size_t(kMaxForms))
            return Error{"bitmap array has more than " + std::to_string(kMaxForms) + " forms"};
        const std::size_t next = *b.u32(at + 6);
        auto f = readForm(b, at + 14, *b.u16(at + 10), *b.u16(at + 12), budget, decode);
        if (!f)
            return Error{f.error()};
        forms.push_back(std::move(*f));
        if (next == 0)
            break;
        at = next;
    }
    return forms;
}

Result<Form> readOs2Form(const Bytes &b, const FormInfo &info) {
    std::size_t budget = kMaxTotalPixels;
    return readForm(b, info.offset, info.displayWidth, info.displayHeight, budget, true);
}

namespace {

// Where one bitmap's bits lie and how many bytes they take: the exact rows when uncompressed,
// else the size the header states or, without one, the rest of the file (as the reader takes it).
std::pair<std::size_t, std::size_t> bitsSpan(const Bytes &b, const InfoHeader &h,
                                             std::size_t offBits, int w, int rows) {
    std::size_t size = h.compression == 0
                           ? rowStride(std::size_t(w), h.bitCount) * std::size_t(rows)
                       : h.imageSize != 0   ? h.imageSize
                       : offBits < b.size() ? b.size() - offBits
                                            : 0;
    if (offBits > b.size() || size > b.size() - offBits)
        size = offBits < b.size() ? b.size() - offBits : 0;
    return std::pair{offBits, size};
}

void putU32(std::vector<std::uint8_t> &out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = std::uint8_t(v >> (8 * i));
}

} // namespace

Result<ExtractedForm> extractOs2Form(const Bytes &b, const FormInfo &info) {
    const std::size_t at = info.offset;
    if (!b.has(at, 14))
        return Error{"form header at " + hex(at) + " is cut off"};
    auto mask = readInfo(b, at + 14, "mask");
    if (!mask)
        return Error{mask.error()};
    const int w = int(mask->cx), h = int(mask->cy / 2);
    const bool colour = info.kind == Kind::ColorIcon || info.kind == Kind::ColorPointer;
    std::size_t headersEnd = mask->end, second = 0;
    std::optional<InfoHeader> colourInfo;
    if (colour) {
        second = mask->end;
        if (!b.has(second, 14))
            return Error{"colour header at " + hex(second) + " is cut off"};
        auto c = readInfo(b, second + 14, "colour");
        if (!c)
            return Error{c.error()};
        colourInfo = *c;
        headersEnd = c->end;
    }
    // The form's headers and palettes as they stand, then its bits, the offsets pointed anew.
    std::vector<std::uint8_t> out(b.data() + at, b.data() + headersEnd);
    auto append = [&](std::size_t headerAt, const InfoHeader &ih, int rows) {
        const std::size_t offBits = *b.u32(headerAt + 10);
        auto [from, size] = bitsSpan(b, ih, offBits, w, rows);
        putU32(out, headerAt - at + 10, std::uint32_t(out.size()));
        out.insert(out.end(), b.data() + from, b.data() + from + size);
    };
    const std::size_t bitsAt = out.size();
    append(at, *mask, h * 2);
    if (colourInfo)
        append(second, *colourInfo, h);
    return ExtractedForm{std::move(out), bitsAt};
}

} // namespace os2::icon::detail

namespace os2::icon {

Result<ExtractedForm> extractFormParts(std::span<const std::uint8_t> bytes, const FormInfo &form) {
    if (form.encoding == Encoding::WinBmp || form.encoding == Encoding::WinPng)
        return Error{"only the forms of OS/2 files are taken apart"};
    return detail::extractOs2Form(detail::Bytes(bytes), form);
}

Result<std::vector<std::uint8_t>> extractForm(std::span<const std::uint8_t> bytes,
                                              const FormInfo &form) {
    auto parts = extractFormParts(bytes, form);
    if (!parts)
        return Error{parts.error()};
    return std::move(parts->file);
}

Result<std::vector<FormInfo>> checkOs2(std::span<const std::uint8_t> bytes) {
    const detail::Bytes b(bytes);
    if (b.size() < 6)
        return Error{b.size() == 0 ? "empty file" : "file too short for an icon"};
    if (*b.u16(0) == 0 && (*b.u16(2) == 1 || *b.u16(2) == 2))
        return Error{"a Windows icon file, not an OS/2 one"};
    FileFormat format;
    auto forms = detail::parseOs2(b, format, false);
    if (!forms)
        return Error{forms.error()};
    std::vector<FormInfo> infos;
    infos.reserve(forms->size());
    for (const Form &f : *forms)
        infos.push_back(f.info);
    return infos;
}

} // namespace os2::icon
