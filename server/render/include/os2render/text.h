// Text with Pango: the system font, its metrics, and WinDrawText's alignment and line breaking.
//
// Widths come from one advance per CP850 character (kerning and ligatures are off, metrics are
// hinted to whole pixels), so a string's width is the sum of its characters' advances: what the
// server answers for a query is exactly what the renderer then draws, and a client holding the
// advance table can lay out text by itself.
#pragma once

#include "draw.h"

#include <array>
#include <cairo.h>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace os2render {

using os2wire::draw::Point;
using os2wire::draw::Rect;

// The one font setting. OS/2's system font is 8.Helv (13-pixel lines at 1024x768); DejaVu Sans,
// which every Debian system has, is the nearest proportional sans of that kind at this size.
struct FontSpec {
    std::string family = "DejaVu Sans";
    double pixelSize = 10.0; // em size in pixels of the 8-point system font; others scale by points
    bool antialias = true;
};

// A font as a presentation space selects it: pointSize 0 is the system font.
struct FontRequest {
    uint16_t pointSize = 0;
    uint16_t attrs = 0; // os2wire::draw::fontattr
    auto operator<=>(const FontRequest &) const = default;
};

struct FontMetrics {
    int ascender = 0;        // pixels above the baseline
    int descender = 0;       // pixels below it
    int lineHeight = 0;      // ascender + descender
    int externalLeading = 0; // extra space between lines the font asks for
    int averageCharWidth = 0;
    int maxCharWidth = 0;
};

// One line of a WinDrawText layout, as byte offsets into the caller's text.
struct TextLine {
    size_t start = 0; // first byte of the line
    size_t end = 0;   // one past the last byte drawn (trailing break spaces are not drawn)
    size_t next = 0;  // where the following line starts
    int x = 0;        // left edge after alignment (PM coordinates)
    int baseline = 0; // PM y of the baseline
    int width = 0;
};

struct TextLayout {
    std::vector<TextLine> lines;
    Rect extent{};       // box around the drawn lines (what DT_QUERYEXTENT answers)
    size_t consumed = 0; // bytes the call used up: WinDrawText's return value
};

class TextEngine {
  public:
    explicit TextEngine(FontSpec font = {});
    ~TextEngine();
    TextEngine(const TextEngine &) = delete;
    TextEngine &operator=(const TextEngine &) = delete;

    const FontSpec &font() const { return spec_; }
    // The family fontconfig actually chose for the setting (it falls back when it is missing).
    std::string resolvedFamily();

    const FontMetrics &metrics(FontRequest font = {});
    // Advance in pixels of each CP850 byte; 0 for control characters, which are not drawn.
    const std::array<int, 256> &advances(FontRequest font = {});
    int width(std::string_view cp850, FontRequest font = {});

    // WinDrawText's layout in a rectangle (PM coordinates): one line, or every line with
    // textopt::kMultiLine. Honours DT_LEFT/CENTER/RIGHT, DT_TOP/VCENTER/BOTTOM, DT_WORDBREAK,
    // DT_MNEMONIC and DT_EXTERNALLEADING; draws nothing.
    TextLayout layout(const Rect &rect, std::string_view cp850, uint32_t flags, uint32_t options,
                      FontRequest font = {});

    // Drawing onto a Cairo context whose user space is the device (top-down) space of a surface
    // surfaceHeight pixels high. Colours are 0x00RRGGBB.
    void drawText(cairo_t *cr, int surfaceHeight, const Rect &rect, std::string_view cp850,
                  uint32_t flags, uint32_t options, uint32_t fore, uint32_t back,
                  FontRequest font = {});
    // GpiCharStringAt: the baseline starts at the point; returns the width drawn.
    int drawAt(cairo_t *cr, int surfaceHeight, Point baseline, std::string_view cp850,
               uint32_t fore, FontRequest font = {});

  private:
    struct Font;
    Font &font(FontRequest request);
    void drawLine(cairo_t *cr, int surfaceHeight, Font &f, std::string_view cp850,
                  const TextLine &line, uint32_t flags, uint32_t fore);

    FontSpec spec_;
    struct Pango;
    std::unique_ptr<Pango> pango_;
    std::map<FontRequest, std::unique_ptr<Font>> fonts_;
};

} // namespace os2render
