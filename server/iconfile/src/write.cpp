// Writes OS/2 icon files in the layout OS/2's own icon editor uses: all headers first (for a
// bitmap array, one BA header per form, each followed by the mask's and, for colour forms, the
// colour bitmap's header and palette), then the bits, form by form, mask before colour.
#include "detail.h"

#include <algorithm>
#include <map>

namespace os2::icon {

// The palette of OS/2's 16-colour devices and of the icons made for them.
const std::uint32_t kVgaPalette[16] = {
    0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0x808080,
    0xCCCCCC, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF,
};

namespace {

using detail::rowStride;

class Out {
  public:
    void u8(std::uint8_t v) { b_.push_back(v); }
    void u16(std::uint32_t v) {
        u8(std::uint8_t(v));
        u8(std::uint8_t(v >> 8));
    }
    void u32(std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    void tag(const char *t) {
        u8(std::uint8_t(t[0]));
        u8(std::uint8_t(t[1]));
    }
    void patch32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b_[at + i] = std::uint8_t(v >> (8 * i));
    }
    std::size_t size() const { return b_.size(); }
    std::vector<std::uint8_t> take() { return std::move(b_); }

  private:
    std::vector<std::uint8_t> b_;
};

int luminance(std::uint32_t rgb) {
    return (int((rgb >> 16) & 0xFF) * 299 + int((rgb >> 8) & 0xFF) * 587 + int(rgb & 0xFF) * 114) /
           1000;
}

int distance(std::uint32_t a, std::uint32_t b) {
    const int dr = int((a >> 16) & 0xFF) - int((b >> 16) & 0xFF);
    const int dg = int((a >> 8) & 0xFF) - int((b >> 8) & 0xFF);
    const int db = int(a & 0xFF) - int(b & 0xFF);
    return 3 * dr * dr + 4 * dg * dg + 2 * db * db;
}

bool opaque(const Image &img, std::size_t i) {
    return !(i < img.invert.size() && img.invert[i]) && (img.argb[i] >> 24) >= 0x80;
}

// The palette for a picture at this depth, and each pixel's index in it.
struct Indexed {
    std::vector<std::uint32_t> palette;
    std::vector<std::uint32_t> index;
};

Indexed indexPixels(const Image &img, int bits) {
    Indexed r;
    std::map<std::uint32_t, std::size_t> counts;
    for (std::size_t i = 0; i < img.argb.size(); ++i)
        if (opaque(img, i))
            ++counts[img.argb[i] & 0xFFFFFFu];
    const std::size_t size = std::size_t(1) << bits;
    if (bits == 4) {
        r.palette.assign(std::begin(kVgaPalette), std::end(kVgaPalette));
    } else if (counts.size() <= size) {
        for (const auto &[c, n] : counts)
            r.palette.push_back(c);
    } else if (bits == 1) {
        // Two colours from a richer picture: its darkest and its lightest.
        auto [lo, hi] = std::minmax_element(counts.begin(), counts.end(), [](auto &a, auto &b) {
            return luminance(a.first) < luminance(b.first);
        });
        r.palette = {lo->first, hi->first};
    } else {
        std::vector<std::pair<std::size_t, std::uint32_t>> byCount;
        for (const auto &[c, n] : counts)
            byCount.emplace_back(n, c);
        std::stable_sort(byCount.begin(), byCount.end(),
                         [](auto &a, auto &b) { return a.first > b.first; });
        for (std::size_t i = 0; i < size; ++i)
            r.palette.push_back(byCount[i].second);
        std::sort(r.palette.begin(), r.palette.end());
    }
    // The background of masked pixels is black; keep it at index 0 where the picture allows.
    if (bits != 4) {
        auto black = std::find(r.palette.begin(), r.palette.end(), 0u);
        if (black != r.palette.end())
            std::rotate(r.palette.begin(), black, black + 1);
        else if (r.palette.size() < size)
            r.palette.insert(r.palette.begin(), 0u);
    }
    while (r.palette.size() < size)
        r.palette.push_back(r.palette.size() == 1 ? 0xFFFFFFu : 0u);

    std::map<std::uint32_t, std::uint32_t> cache;
    r.index.resize(img.argb.size());
    for (std::size_t i = 0; i < img.argb.size(); ++i) {
        if (!opaque(img, i))
            continue;
        const std::uint32_t c = img.argb[i] & 0xFFFFFFu;
        auto it = cache.find(c);
        if (it == cache.end()) {
            std::uint32_t best = 0;
            for (std::uint32_t k = 1; k < r.palette.size(); ++k)
                if (distance(c, r.palette[k]) < distance(c, r.palette[best]))
                    best = k;
            it = cache.emplace(c, best).first;
        }
        r.index[i] = it->second;
    }
    return r;
}

struct Planned {
    const WriteForm *form;
    bool colour;
    int bits;
    Indexed indexed;
    std::size_t maskOffBitsAt = 0;
    std::size_t colourOffBitsAt = 0;
};

void infoHeader(Out &o, Encoding enc, int w, int h, int bits, std::size_t entries,
                std::size_t imageSize) {
    if (enc == Encoding::Os2V1) {
        o.u32(12);
        o.u16(std::uint32_t(w));
        o.u16(std::uint32_t(h));
        o.u16(1);
        o.u16(std::uint32_t(bits));
        return;
    }
    o.u32(64);
    o.u32(std::uint32_t(w));
    o.u32(std::uint32_t(h));
    o.u16(1);
    o.u16(std::uint32_t(bits));
    o.u32(0);                        // ulCompression: none
    o.u32(std::uint32_t(imageSize)); // cbImage
    o.u32(0);                        // cxResolution
    o.u32(0);                        // cyResolution
    o.u32(std::uint32_t(entries));   // cclrUsed
    o.u32(0);                        // cclrImportant
    for (int i = 0; i < 4; ++i)
        o.u16(0); // usUnits, usReserved, usRecording, usRendering
    for (int i = 0; i < 4; ++i)
        o.u32(0); // cSize1, cSize2, ulColorEncoding, ulIdentifier
}

void paletteOut(Out &o, Encoding enc, const std::vector<std::uint32_t> &pal) {
    for (std::uint32_t c : pal) {
        o.u8(std::uint8_t(c));
        o.u8(std::uint8_t(c >> 8));
        o.u8(std::uint8_t(c >> 16));
        if (enc == Encoding::Os2V2)
            o.u8(0);
    }
}

void bitsOut(Out &o, int w, int h, int bits, const std::vector<std::uint32_t> &values) {
    const std::size_t stride = rowStride(std::size_t(w), unsigned(bits));
    for (int r = 0; r < h; ++r) {
        const int y = h - 1 - r;
        std::vector<std::uint8_t> row(stride);
        for (int x = 0; x < w; ++x) {
            const std::uint32_t v = values[std::size_t(y) * w + x];
            switch (bits) {
            case 1:
                row[x / 8] |= std::uint8_t((v & 1) << (7 - x % 8));
                break;
            case 4:
                row[x / 2] |= std::uint8_t((v & 0xF) << (x % 2 ? 0 : 4));
                break;
            case 8:
                row[x] = std::uint8_t(v);
                break;
            default:
                row[x * 3] = std::uint8_t(v);
                row[x * 3 + 1] = std::uint8_t(v >> 8);
                row[x * 3 + 2] = std::uint8_t(v >> 16);
            }
        }
        for (std::uint8_t b : row)
            o.u8(b);
    }
}

} // namespace

Result<std::vector<std::uint8_t>> writeOs2(std::span<const WriteForm> forms,
                                           const WriteOptions &options) {
    const Encoding enc = options.encoding;
    if (enc != Encoding::Os2V1 && enc != Encoding::Os2V2)
        return Error{"OS/2 icons are written with OS/2 headers only"};
    if (forms.empty())
        return Error{"an icon needs at least one form"};
    if (!options.array && forms.size() != 1)
        return Error{"a single icon holds exactly one form; use a bitmap array for more"};
    if (forms.size() > std::size_t(kMaxForms))
        return Error{"too many forms"};
    std::vector<Planned> plan;
    for (const WriteForm &f : forms) {
        const Image &img = f.image;
        if (img.width <= 0 || img.height <= 0 || img.width > kMaxDimension ||
            img.height > kMaxDimension || img.argb.size() != std::size_t(img.width) * img.height)
            return Error{"form of " + std::to_string(img.width) + "x" + std::to_string(img.height) +
                         " pixels cannot be written"};
        if (f.kind != Kind::MonoIcon && f.kind != Kind::ColorIcon && f.kind != Kind::MonoPointer &&
            f.kind != Kind::ColorPointer)
            return Error{"only OS/2 icon and pointer forms can be written"};
        const bool colour = f.kind == Kind::ColorIcon || f.kind == Kind::ColorPointer;
        if (colour && f.bitCount != 1 && f.bitCount != 4 && f.bitCount != 8 && f.bitCount != 24)
            return Error{"bit count " + std::to_string(f.bitCount) +
                         " is not one of 1, 4, 8 and 24"};
        if (f.displayWidth < 0 || f.displayHeight < 0 || f.displayWidth > 0xFFFF ||
            f.displayHeight > 0xFFFF)
            return Error{"display size out of range"};
        Planned p{&f, colour, colour ? f.bitCount : 1, {}};
        if (colour && p.bits <= 8)
            p.indexed = indexPixels(img, p.bits);
        plan.push_back(std::move(p));
    }

    const std::size_t cbFix = enc == Encoding::Os2V1 ? 12 : 64;
    Out o;
    std::vector<std::size_t> nextAt;
    for (Planned &p : plan) {
        const WriteForm &f = *p.form;
        const int w = f.image.width, h = f.image.height;
        if (options.array) {
            if (!nextAt.empty())
                o.patch32(nextAt.back(), std::uint32_t(o.size()));
            o.tag("BA");
            o.u32(std::uint32_t(14 + 14 + cbFix));
            nextAt.push_back(o.size());
            o.u32(0);
            o.u16(std::uint32_t(f.displayWidth));
            o.u16(std::uint32_t(f.displayHeight));
        }
        const char *tag = f.kind == Kind::MonoIcon      ? "IC"
                          : f.kind == Kind::ColorIcon   ? "CI"
                          : f.kind == Kind::MonoPointer ? "PT"
                                                        : "CP";
        // OS/2 counts the hotspot from the bottom-left corner.
        const int hx = f.centreHotspot ? w / 2 : std::clamp(f.image.hotspotX, 0, w - 1);
        const int hy = f.centreHotspot ? h / 2 : h - 1 - std::clamp(f.image.hotspotY, 0, h - 1);
        o.tag(tag);
        o.u32(std::uint32_t(14 + cbFix));
        o.u16(std::uint32_t(hx));
        o.u16(std::uint32_t(hy));
        p.maskOffBitsAt = o.size();
        o.u32(0);
        infoHeader(o, enc, w, h * 2, 1, 2, rowStride(std::size_t(w), 1) * std::size_t(h) * 2);
        paletteOut(o, enc, {0x000000u, 0xFFFFFFu});
        if (p.colour) {
            o.tag(tag);
            o.u32(std::uint32_t(14 + cbFix));
            o.u16(std::uint32_t(hx));
            o.u16(std::uint32_t(hy));
            p.colourOffBitsAt = o.size();
            o.u32(0);
            infoHeader(o, enc, w, h, p.bits, p.indexed.palette.size(),
                       rowStride(std::size_t(w), unsigned(p.bits)) * std::size_t(h));
            paletteOut(o, enc, p.indexed.palette);
        }
    }
    for (Planned &p : plan) {
        const Image &img = p.form->image;
        const int w = img.width, h = img.height;
        const bool mono = !p.colour;
        std::vector<std::uint32_t> andBits(img.argb.size()), xorBits(img.argb.size());
        for (std::size_t i = 0; i < img.argb.size(); ++i) {
            if (i < img.invert.size() && img.invert[i]) {
                andBits[i] = 1;
                xorBits[i] = 1;
            } else if (!opaque(img, i)) {
                andBits[i] = 1;
            } else if (mono) {
                xorBits[i] = luminance(img.argb[i] & 0xFFFFFFu) >= 128;
            }
        }
        // Storage is bottom-up: the XOR rows (the lower half) come first.
        o.patch32(p.maskOffBitsAt, std::uint32_t(o.size()));
        bitsOut(o, w, h, 1, xorBits);
        bitsOut(o, w, h, 1, andBits);
        if (p.colour) {
            o.patch32(p.colourOffBitsAt, std::uint32_t(o.size()));
            if (p.bits == 24) {
                std::vector<std::uint32_t> rgb(img.argb.size());
                for (std::size_t i = 0; i < rgb.size(); ++i)
                    rgb[i] = opaque(img, i) ? img.argb[i] & 0xFFFFFFu : 0u;
                bitsOut(o, w, h, 24, rgb);
            } else {
                bitsOut(o, w, h, p.bits, p.indexed.index);
            }
        }
    }
    return o.take();
}

} // namespace os2::icon
