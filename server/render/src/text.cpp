#include "os2render/text.h"

#include "cairo_util.h"
#include "os2render/cp850.h"

#include <algorithm>
#include <pango/pangocairo.h>

namespace os2render {
namespace dt = os2wire::draw::dt;
namespace textopt = os2wire::draw::textopt;
namespace fontattr = os2wire::draw::fontattr;

struct TextEngine::Pango {
    PangoFontMap *map = nullptr;
    PangoContext *context = nullptr;
    cairo_font_options_t *options = nullptr;

    ~Pango() {
        if (context)
            g_object_unref(context);
        if (map)
            g_object_unref(map);
        if (options)
            cairo_font_options_destroy(options);
    }
};

struct TextEngine::Font {
    PangoFontDescription *desc = nullptr;
    PangoAttrList *attrs = nullptr; // kerning and ligatures off
    FontMetrics metrics;
    std::array<int, 256> advances{};
    int baselineOffset = 0; // Pango's baseline from the top of a layout, in pixels

    ~Font() {
        if (attrs)
            pango_attr_list_unref(attrs);
        if (desc)
            pango_font_description_free(desc);
    }
};

namespace {

struct LayoutDeleter {
    void operator()(PangoLayout *l) const { g_object_unref(l); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;

bool isControl(uint8_t c) {
    return c < 0x20 || c == 0x7F;
}
bool isBreakSpace(uint8_t c) {
    return c == ' ' || c == '\t';
}

// Floor division, so centring rounds the same way on both sides of zero.
int floorDiv(int a, int b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Widths of a line's bytes in order: the mnemonic marker '~' takes no room ("~~" shows one).
class CellWidths {
  public:
    CellWidths(std::string_view text, size_t end, const std::array<int, 256> &adv, bool mnemonic)
        : text_(text), end_(end), adv_(adv), mnemonic_(mnemonic) {}
    int at(size_t i) {
        uint8_t c = uint8_t(text_[i]);
        if (escaped_) {
            escaped_ = false;
            return 0;
        }
        if (mnemonic_ && c == '~') {
            if (i + 1 < end_ && text_[i + 1] == '~') {
                escaped_ = true;
                return adv_['~'];
            }
            return 0;
        }
        return adv_[c];
    }

  private:
    std::string_view text_;
    size_t end_;
    const std::array<int, 256> &adv_;
    bool mnemonic_;
    bool escaped_ = false;
};

// What Pango is given for text[start, end): UTF-8 without markers and control characters, plus
// the byte range of the mnemonic character in that UTF-8.
struct Run {
    std::string utf8;
    int mnemonicStart = -1;
    int mnemonicEnd = -1;
};

Run makeRun(std::string_view text, size_t start, size_t end, bool mnemonic) {
    Run run;
    bool underlineNext = false;
    for (size_t i = start; i < end; ++i) {
        uint8_t c = uint8_t(text[i]);
        if (mnemonic && c == '~') {
            if (i + 1 < end && text[i + 1] == '~') {
                ++i;
            } else {
                underlineNext = true;
                continue;
            }
        }
        if (c == '\t')
            c = ' ';
        if (isControl(c))
            continue;
        int before = int(run.utf8.size());
        run.utf8 += cp850ToUtf8(std::string_view(reinterpret_cast<const char *>(&c), 1));
        if (underlineNext && run.mnemonicStart < 0) {
            run.mnemonicStart = before;
            run.mnemonicEnd = int(run.utf8.size());
        }
        underlineNext = false;
    }
    return run;
}

} // namespace

TextEngine::TextEngine(FontSpec font) : spec_(std::move(font)), pango_(std::make_unique<Pango>()) {
    if (!(spec_.pixelSize > 1.0 && spec_.pixelSize < 200.0))
        spec_.pixelSize = FontSpec{}.pixelSize;
    pango_->map = pango_cairo_font_map_new();
    pango_->context = pango_font_map_create_context(pango_->map);
    pango_->options = cairo_font_options_create();
    cairo_font_options_set_antialias(pango_->options,
                                     spec_.antialias ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
    cairo_font_options_set_hint_style(pango_->options, CAIRO_HINT_STYLE_FULL);
    cairo_font_options_set_hint_metrics(pango_->options, CAIRO_HINT_METRICS_ON);
    cairo_font_options_set_subpixel_order(pango_->options, CAIRO_SUBPIXEL_ORDER_DEFAULT);
    pango_cairo_context_set_font_options(pango_->context, pango_->options);
    pango_cairo_context_set_resolution(pango_->context, 96.0);
    pango_context_set_round_glyph_positions(pango_->context, TRUE);
}

TextEngine::~TextEngine() = default;

TextEngine::Font &TextEngine::font(FontRequest request) {
    auto it = fonts_.find(request);
    if (it != fonts_.end())
        return *it->second;
    auto f = std::make_unique<Font>();
    f->desc = pango_font_description_new();
    pango_font_description_set_family(f->desc, spec_.family.c_str());
    double px = spec_.pixelSize;
    if (request.pointSize)
        px = spec_.pixelSize * request.pointSize / 8.0;
    pango_font_description_set_absolute_size(f->desc, px * PANGO_SCALE);
    pango_font_description_set_weight(
        f->desc, (request.attrs & fontattr::kBold) ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(
        f->desc, (request.attrs & fontattr::kItalic) ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    f->attrs = pango_attr_list_new();
    pango_attr_list_insert(f->attrs, pango_attr_font_features_new("kern 0, liga 0, clig 0"));

    LayoutPtr layout(pango_layout_new(pango_->context));
    pango_layout_set_font_description(layout.get(), f->desc);
    pango_layout_set_attributes(layout.get(), f->attrs);
    pango_layout_set_text(layout.get(), "Xg", -1);
    PangoRectangle logical;
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    int baseline = pango_layout_get_baseline(layout.get());
    f->baselineOffset = PANGO_PIXELS(baseline);
    f->metrics.ascender = PANGO_PIXELS_CEIL(baseline);
    f->metrics.descender = PANGO_PIXELS_CEIL(logical.height - baseline);
    f->metrics.lineHeight = f->metrics.ascender + f->metrics.descender;

    PangoFontMetrics *pm = pango_context_get_metrics(pango_->context, f->desc, nullptr);
    int height = pango_font_metrics_get_height(pm);
    f->metrics.externalLeading = std::max(0, PANGO_PIXELS_CEIL(height) - f->metrics.lineHeight);
    f->metrics.averageCharWidth = PANGO_PIXELS(pango_font_metrics_get_approximate_char_width(pm));
    pango_font_metrics_unref(pm);

    int widest = 0;
    for (int b = 0; b < 256; ++b) {
        uint8_t c = uint8_t(b == '\t' ? ' ' : b);
        if (isControl(c)) {
            f->advances[size_t(b)] = 0;
            continue;
        }
        std::string utf8 = cp850ToUtf8(std::string_view(reinterpret_cast<const char *>(&c), 1));
        pango_layout_set_text(layout.get(), utf8.c_str(), int(utf8.size()));
        pango_layout_get_extents(layout.get(), nullptr, &logical);
        f->advances[size_t(b)] = PANGO_PIXELS(logical.width);
        widest = std::max(widest, f->advances[size_t(b)]);
    }
    f->metrics.maxCharWidth = widest;
    return *fonts_.emplace(request, std::move(f)).first->second;
}

std::string TextEngine::resolvedFamily() {
    Font &f = font({});
    PangoFont *pf = pango_font_map_load_font(pango_->map, pango_->context, f.desc);
    if (!pf)
        return {};
    PangoFontDescription *d = pango_font_describe(pf);
    std::string family =
        pango_font_description_get_family(d) ? pango_font_description_get_family(d) : "";
    pango_font_description_free(d);
    g_object_unref(pf);
    return family;
}

const FontMetrics &TextEngine::metrics(FontRequest request) {
    return font(request).metrics;
}

const std::array<int, 256> &TextEngine::advances(FontRequest request) {
    return font(request).advances;
}

int TextEngine::width(std::string_view cp850, FontRequest request) {
    const auto &adv = font(request).advances;
    int w = 0;
    for (char c : cp850)
        w += adv[uint8_t(c)];
    return w;
}

TextLayout TextEngine::layout(const Rect &rect, std::string_view text, uint32_t flags,
                              uint32_t options, FontRequest request) {
    Font &f = font(request);
    const auto &adv = f.advances;
    const bool mnemonic = flags & dt::kMnemonic;
    const bool wordBreak = flags & dt::kWordBreak;
    const int maxWidth = rect.xRight - rect.xLeft;
    const int lead = (flags & dt::kExternalLeading) ? f.metrics.externalLeading : 0;
    const int step = f.metrics.lineHeight + lead;

    TextLayout out;
    size_t pos = 0;
    size_t lineEnd = 0;
    bool haveLineEnd = false; // word-broken lines share their paragraph's end
    do {
        if (!haveLineEnd || pos > lineEnd) {
            lineEnd = pos;
            while (lineEnd < text.size() && text[lineEnd] != '\r' && text[lineEnd] != '\n')
                ++lineEnd;
            haveLineEnd = true;
        }
        size_t next = lineEnd;
        if (next < text.size())
            next +=
                (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n') ? 2 : 1;

        // Scan only as far as the line reaches, so a long text costs its length, not more.
        CellWidths cells(text, lineEnd, adv, mnemonic);
        TextLine line{pos, lineEnd, next, 0, 0, 0};
        int w = 0;
        bool broke = false;
        size_t breakEnd = pos, resume = pos; // the last break opportunity
        int breakWidth = 0;
        bool haveBreak = false;
        for (size_t i = pos; i < lineEnd; ++i) {
            uint8_t c = uint8_t(text[i]);
            int cw = cells.at(i);
            if (wordBreak && isBreakSpace(c)) {
                if (i == pos || !isBreakSpace(uint8_t(text[i - 1]))) {
                    breakEnd = i;
                    breakWidth = w;
                }
                resume = i + 1;
                haveBreak = true;
            } else if (wordBreak && w + cw > maxWidth) {
                if (haveBreak) {
                    line.end = breakEnd;
                    line.next = resume;
                    line.width = breakWidth;
                } else if (i == pos) {
                    line.end = line.next = pos + 1; // at least one character
                    line.width = cw;
                } else {
                    line.end = line.next = i;
                    line.width = w;
                }
                broke = true;
                break;
            }
            w += cw;
        }
        if (!broke)
            line.width = w;
        out.lines.push_back(line);
        pos = line.next;
    } while ((options & textopt::kMultiLine) && pos < text.size());
    out.consumed = pos;

    // Vertical placement of the block, then each line's baseline and left edge.
    const int n = int(out.lines.size());
    const int blockHeight = n * step;
    const int height = rect.yTop - rect.yBottom;
    int top = rect.yTop;
    if (flags & dt::kBottom)
        top = rect.yBottom + blockHeight;
    else if (flags & dt::kVCenter)
        top = rect.yTop - floorDiv(height - blockHeight, 2);
    int minX = 0, maxX = 0;
    for (int k = 0; k < n; ++k) {
        TextLine &line = out.lines[size_t(k)];
        line.baseline = top - k * step - lead - f.metrics.ascender;
        if (flags & dt::kRight)
            line.x = rect.xRight - line.width;
        else if (flags & dt::kCenter)
            line.x = rect.xLeft + floorDiv(maxWidth - line.width, 2);
        else
            line.x = rect.xLeft;
        minX = k == 0 ? line.x : std::min(minX, line.x);
        maxX = k == 0 ? line.x + line.width : std::max(maxX, line.x + line.width);
    }
    out.extent = Rect{minX, top - blockHeight, maxX, top};
    return out;
}

void TextEngine::drawLine(cairo_t *cr, int surfaceHeight, Font &f, std::string_view text,
                          const TextLine &line, uint32_t flags, uint32_t fore) {
    Run run = makeRun(text, line.start, line.end, flags & dt::kMnemonic);
    if (run.utf8.empty())
        return;
    LayoutPtr layout(pango_layout_new(pango_->context));
    pango_layout_set_font_description(layout.get(), f.desc);
    PangoAttrList *attrs = pango_attr_list_copy(f.attrs);
    if (flags & dt::kUnderscore)
        pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (flags & dt::kStrikeout)
        pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
    if (run.mnemonicStart >= 0) {
        PangoAttribute *u = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
        u->start_index = guint(run.mnemonicStart);
        u->end_index = guint(run.mnemonicEnd);
        pango_attr_list_insert(attrs, u);
    }
    pango_layout_set_attributes(layout.get(), attrs);
    pango_attr_list_unref(attrs);
    pango_layout_set_text(layout.get(), run.utf8.c_str(), int(run.utf8.size()));
    setRgb(cr, fore);
    cairo_move_to(cr, line.x, surfaceHeight - line.baseline - f.baselineOffset);
    pango_cairo_show_layout(cr, layout.get());
}

void TextEngine::drawText(cairo_t *cr, int surfaceHeight, const Rect &rect, std::string_view text,
                          uint32_t flags, uint32_t options, uint32_t fore, uint32_t back,
                          FontRequest request) {
    if ((flags & dt::kQueryExtent) || rect.empty())
        return;
    Font &f = font(request);
    TextLayout lay = layout(rect, text, flags, options, request);
    cairo_save(cr);
    addDeviceRect(cr, surfaceHeight, rect);
    cairo_clip(cr);
    if (flags & dt::kEraseRect) {
        setRgb(cr, back);
        addDeviceRect(cr, surfaceHeight, rect);
        cairo_fill(cr);
    }
    if (options & textopt::kEraseExtent) {
        setRgb(cr, back);
        for (const TextLine &line : lay.lines) {
            if (line.width <= 0)
                continue;
            addDeviceRect(cr, surfaceHeight,
                          Rect{line.x - 1, line.baseline - f.metrics.descender,
                               line.x + line.width + 1, line.baseline + f.metrics.ascender});
        }
        cairo_fill(cr);
    }
    const bool halftone = flags & dt::kHalftone;
    if (halftone)
        cairo_push_group(cr);
    for (const TextLine &line : lay.lines) {
        if (line.baseline - f.metrics.descender >= rect.yTop ||
            line.baseline + f.metrics.ascender <= rect.yBottom)
            continue; // wholly clipped away
        drawLine(cr, surfaceHeight, f, text, line, flags, fore);
    }
    if (halftone) {
        cairo_pop_group_to_source(cr);
        maskHalftone(cr);
    }
    cairo_restore(cr);
}

int TextEngine::drawAt(cairo_t *cr, int surfaceHeight, Point baseline, std::string_view text,
                       uint32_t fore, FontRequest request) {
    Font &f = font(request);
    TextLine line{0, text.size(), text.size(), baseline.x, baseline.y, 0};
    line.width = width(text, request);
    drawLine(cr, surfaceHeight, f, text, line, 0, fore);
    return line.width;
}

} // namespace os2render
