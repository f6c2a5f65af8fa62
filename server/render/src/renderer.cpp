#include "os2render/renderer.h"

#include "cairo_util.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace os2render {
namespace draw = os2wire::draw;
using draw::Op;
using draw::Point;

namespace {

// One batch's drawing: Cairo context, clip bookkeeping and the GPI primitives.
class Painter {
  public:
    Painter(Surface &surface, TextEngine &text, const Palette &palette, DrawState &state,
            RenderResult &result, std::span<const Rect> update)
        : surface_(surface), text_(text), palette_(palette), st_(state), result_(result),
          h_(surface.height()), cr_(cairo_create(surface.cairo())) {
        region_.reset(cairo_region_create());
        DeviceRect bounds = surface.bounds();
        for (const Rect &r : update) {
            DeviceRect d = intersect(deviceRect(h_, r), bounds);
            if (d.empty())
                continue;
            cairo_rectangle_int_t ri{d.x, d.y, d.width, d.height};
            cairo_region_union_rectangle(region_.get(), &ri);
        }
        visible_ = !cairo_region_is_empty(region_.get());
        cairo_set_antialias(cr_.get(), CAIRO_ANTIALIAS_NONE);
        applyClip();
    }

    ~Painter() {
        cr_.reset();
        cairo_surface_flush(surface_.cairo());
        if (drew_) {
            int n = cairo_region_num_rectangles(region_.get());
            for (int i = 0; i < n; ++i) {
                cairo_rectangle_int_t r;
                cairo_region_get_rectangle(region_.get(), i, &r);
                surface_.addDamage({r.x, r.y, r.width, r.height});
            }
        }
    }

    void run(draw::Decoder &d);

  private:
    cairo_t *cr() { return cr_.get(); }
    double cx(int32_t x) const { return x + 0.5; }      // centre of PM pixel column x
    double cy(int32_t y) const { return h_ - y - 0.5; } // centre of PM pixel row y

    uint32_t colour(Color c, ColorTarget role) {
        bool valid = true;
        uint32_t rgb = palette_.resolve(c, role, &valid);
        if (!valid)
            ++result_.badValues;
        return rgb;
    }
    uint32_t fore() { return colour(st_.fore, ColorTarget::Foreground); }
    uint32_t back() { return colour(st_.back, ColorTarget::Background); }

    void applyClip() {
        cairo_reset_clip(cr());
        int n = cairo_region_num_rectangles(region_.get());
        for (int i = 0; i < n; ++i) {
            cairo_rectangle_int_t r;
            cairo_region_get_rectangle(region_.get(), i, &r);
            cairo_rectangle(cr(), r.x, r.y, r.width, r.height);
        }
        cairo_clip(cr());
        if (st_.clip) {
            if (st_.clip->empty()) {
                visibleClip_ = false;
                return;
            }
            addDeviceRect(cr(), h_, *st_.clip);
            cairo_clip(cr());
        }
        visibleClip_ = true;
    }
    bool canDraw() {
        if (!visible_ || !visibleClip_)
            return false;
        drew_ = true;
        return true;
    }

    // Fills whole pixels from (x0,y0) to (x1,y1) inclusive, any corner order.
    void fillPixels(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        int32_t l = std::min(x0, x1), r = std::max(x0, x1);
        int32_t b = std::min(y0, y1), t = std::max(y0, y1);
        cairo_rectangle(cr(), l, h_ - 1.0 - t, double(r) - l + 1, double(t) - b + 1);
        cairo_fill(cr());
    }

    // Dashes of the PM line types, in pixels.
    bool setDash() {
        static const double dot[] = {1, 1};
        static const double shortDash[] = {3, 2};
        static const double dashDot[] = {5, 2, 1, 2};
        static const double doubleDot[] = {1, 1, 1, 3};
        static const double longDash[] = {7, 3};
        static const double dashDoubleDot[] = {5, 2, 1, 1, 1, 2};
        switch (st_.lineType) {
        case draw::linetype::kDot:
        case draw::linetype::kAlternate:
            cairo_set_dash(cr(), dot, 2, 0);
            break;
        case draw::linetype::kShortDash:
            cairo_set_dash(cr(), shortDash, 2, 0);
            break;
        case draw::linetype::kDashDot:
            cairo_set_dash(cr(), dashDot, 4, 0);
            break;
        case draw::linetype::kDoubleDot:
            cairo_set_dash(cr(), doubleDot, 4, 0);
            break;
        case draw::linetype::kLongDash:
            cairo_set_dash(cr(), longDash, 2, 0);
            break;
        case draw::linetype::kDashDoubleDot:
            cairo_set_dash(cr(), dashDoubleDot, 6, 0);
            break;
        case draw::linetype::kInvisible:
            return false;
        case draw::linetype::kDefault:
        case draw::linetype::kSolid:
            cairo_set_dash(cr(), nullptr, 0, 0);
            break;
        default:
            ++result_.badValues;
            cairo_set_dash(cr(), nullptr, 0, 0);
            break;
        }
        return true;
    }

    // A cosmetic line through pixel centres whose end pixels are both drawn: the ends are pushed
    // out by half a pixel and cut square.
    void strokePath(const std::vector<Point> &pts, bool closed) {
        if (pts.empty() || !setDash())
            return;
        setRgb(cr(), fore());
        bool allSame = std::all_of(pts.begin(), pts.end(), [&](const Point &p) {
            return p.x == pts[0].x && p.y == pts[0].y;
        });
        if (allSame) {
            int w = st_.lineWidth;
            fillPixels(pts[0].x - (w - 1) / 2, pts[0].y - (w - 1) / 2, pts[0].x + w / 2,
                       pts[0].y + w / 2);
            return;
        }
        cairo_new_path(cr());
        auto extended = [&](const Point &from, const Point &to, double &x, double &y) {
            double dx = double(to.x) - from.x, dy = -(double(to.y) - from.y);
            double len = std::hypot(dx, dy);
            x = cx(to.x) + (len > 0 ? 0.5 * dx / len : 0);
            y = cy(to.y) + (len > 0 ? 0.5 * dy / len : 0);
        };
        size_t n = pts.size();
        if (closed) {
            cairo_move_to(cr(), cx(pts[0].x), cy(pts[0].y));
            for (size_t i = 1; i < n; ++i)
                cairo_line_to(cr(), cx(pts[i].x), cy(pts[i].y));
            cairo_close_path(cr());
        } else {
            double x, y;
            size_t first = 1;
            while (first < n && pts[first].x == pts[0].x && pts[first].y == pts[0].y)
                ++first;
            extended(pts[first < n ? first : 0], pts[0], x, y);
            cairo_move_to(cr(), x, y);
            for (size_t i = 1; i + 1 < n; ++i)
                cairo_line_to(cr(), cx(pts[i].x), cy(pts[i].y));
            size_t last = n - 2;
            while (last > 0 && pts[last].x == pts[n - 1].x && pts[last].y == pts[n - 1].y)
                --last;
            extended(pts[last], pts[n - 1], x, y);
            cairo_line_to(cr(), x, y);
        }
        cairo_set_line_width(cr(), st_.lineWidth);
        cairo_set_line_cap(cr(), CAIRO_LINE_CAP_BUTT);
        cairo_set_line_join(cr(), CAIRO_LINE_JOIN_MITER);
        cairo_stroke(cr());
    }

    void box(const draw::BoxRec &r) {
        Point a = st_.position, b = r.corner;
        int32_t l = std::min(a.x, b.x), rt = std::max(a.x, b.x);
        int32_t bt = std::min(a.y, b.y), t = std::max(a.y, b.y);
        uint32_t control = r.control;
        if (control < draw::dro::kOutline || control > draw::dro::kOutlineFill) {
            ++result_.badValues;
            control = draw::dro::kOutline;
        }
        double rx = std::min(r.xRound / 2.0, (double(rt) - l) / 2.0);
        double ry = std::min(r.yRound / 2.0, (double(t) - bt) / 2.0);
        setRgb(cr(), fore());
        if (rx < 1 || ry < 1) {
            if (control & draw::dro::kFill) {
                fillPixels(l, bt, rt, t);
                return;
            }
            if (rt == l || t == bt) {
                strokePath({{l, bt}, {rt, t}}, false);
                return;
            }
            strokePath({{l, bt}, {rt, bt}, {rt, t}, {l, t}}, true);
            return;
        }
        auto roundedPath = [&](double grow) {
            double x0 = cx(l) - grow, x1 = cx(rt) + grow;
            double y0 = cy(t) - grow, y1 = cy(bt) + grow;
            double rxx = rx + grow, ryy = ry + grow;
            cairo_new_path(cr());
            auto corner = [&](double ccx, double ccy, double a0, double a1) {
                cairo_save(cr());
                cairo_translate(cr(), ccx, ccy);
                cairo_scale(cr(), rxx, ryy);
                cairo_arc(cr(), 0, 0, 1, a0, a1);
                cairo_restore(cr());
            };
            corner(x1 - rxx, y0 + ryy, -M_PI / 2, 0);
            corner(x1 - rxx, y1 - ryy, 0, M_PI / 2);
            corner(x0 + rxx, y1 - ryy, M_PI / 2, M_PI);
            corner(x0 + rxx, y0 + ryy, M_PI, 3 * M_PI / 2);
            cairo_close_path(cr());
        };
        if (control & draw::dro::kFill) {
            roundedPath(0.5);
            cairo_fill(cr());
        }
        if ((control & draw::dro::kOutline) && setDash()) {
            roundedPath(0);
            cairo_set_line_width(cr(), st_.lineWidth);
            cairo_stroke(cr());
        }
    }

    void fullArc(const draw::FullArcRec &r) {
        uint32_t control = r.control;
        if (control < draw::dro::kOutline || control > draw::dro::kOutlineFill) {
            ++result_.badValues;
            control = draw::dro::kOutline;
        }
        setRgb(cr(), fore());
        if (r.xRadius == 0 || r.yRadius == 0) {
            strokePath({{r.centre.x - r.xRadius, r.centre.y - r.yRadius},
                        {r.centre.x + r.xRadius, r.centre.y + r.yRadius}},
                       false);
            return;
        }
        auto ellipse = [&](double grow) {
            cairo_new_path(cr());
            cairo_save(cr());
            cairo_translate(cr(), cx(r.centre.x), cy(r.centre.y));
            cairo_scale(cr(), r.xRadius + grow, r.yRadius + grow);
            cairo_arc(cr(), 0, 0, 1, 0, 2 * M_PI);
            cairo_restore(cr());
        };
        if (control & draw::dro::kFill) {
            ellipse(0.5);
            cairo_fill(cr());
        }
        if ((control & draw::dro::kOutline) && setDash()) {
            ellipse(0);
            cairo_set_line_width(cr(), st_.lineWidth);
            cairo_stroke(cr());
        }
    }

    void polygon(draw::Decoder &d, uint32_t control) {
        uint32_t n = d.pointCount();
        if (control < draw::dro::kOutline || control > draw::dro::kOutlineFill) {
            ++result_.badValues;
            control = draw::dro::kOutline;
        }
        if (n == 0)
            return;
        std::vector<Point> pts(n);
        for (uint32_t i = 0; i < n; ++i)
            pts[i] = d.point(i);
        if (control & draw::dro::kFill) {
            setRgb(cr(), fore());
            cairo_new_path(cr());
            cairo_move_to(cr(), cx(pts[0].x), cy(pts[0].y));
            for (uint32_t i = 1; i < n; ++i)
                cairo_line_to(cr(), cx(pts[i].x), cy(pts[i].y));
            cairo_close_path(cr());
            cairo_set_fill_rule(cr(), CAIRO_FILL_RULE_EVEN_ODD);
            cairo_fill(cr());
        }
        // The boundary belongs to the area, as in PM; an outline is drawn for a fill too.
        strokePath(pts, true);
    }

    void border3D(const draw::Border3DRec &r) {
        if (r.rect.empty())
            return;
        int w = std::min(
            {r.width, (r.rect.xRight - r.rect.xLeft) / 2, (r.rect.yTop - r.rect.yBottom) / 2});
        bool raised = r.style & draw::border::kRaised;
        bool sunken = r.style & draw::border::kSunken;
        if (raised == sunken) {
            ++result_.badValues;
            raised = true;
        }
        uint32_t light = colour(r.light, ColorTarget::Foreground);
        uint32_t dark = colour(r.dark, ColorTarget::Foreground);
        uint32_t topLeft = raised ? light : dark, bottomRight = raised ? dark : light;
        if (r.style & draw::border::kFill) {
            setRgb(cr(), colour(r.interior, ColorTarget::Background));
            Rect in{r.rect.xLeft + w, r.rect.yBottom + w, r.rect.xRight - w, r.rect.yTop - w};
            addDeviceRect(cr(), h_, in);
            cairo_fill(cr());
        }
        int32_t x0 = r.rect.xLeft, x1 = r.rect.xRight - 1, y0 = r.rect.yBottom,
                y1 = r.rect.yTop - 1;
        for (int i = 0; i < w; ++i) {
            // The top and left edges own the top-left corner, the others the bottom-right;
            // each diagonal corner is shared along its 45-degree line.
            setRgb(cr(), topLeft);
            fillPixels(x0 + i, y1 - i, x1 - i - 1, y1 - i); // top
            fillPixels(x0 + i, y0 + i + 1, x0 + i, y1 - i); // left
            setRgb(cr(), bottomRight);
            fillPixels(x0 + i, y0 + i, x1 - i, y0 + i); // bottom
            fillPixels(x1 - i, y0 + i, x1 - i, y1 - i); // right
        }
    }

    void invertRect(const Rect &r) {
        if (r.empty())
            return;
        cairo_save(cr());
        cairo_set_operator(cr(), CAIRO_OPERATOR_DIFFERENCE);
        cairo_set_source_rgb(cr(), 1, 1, 1);
        addDeviceRect(cr(), h_, r);
        cairo_fill(cr());
        cairo_restore(cr());
    }

    void pointer(const draw::PointerRec &r, const PointerLookup &lookup) {
        PointerQuery q{(r.flags & draw::dp::kMini) != 0, r.cx, r.cy};
        std::optional<ImageView> view;
        if (lookup)
            view = lookup(r.hptr, q);
        if (!view || !view->valid()) {
            ++result_.missingPointers;
            return;
        }
        if (r.flags & ~(draw::dp::kHalftoned | draw::dp::kInverted | draw::dp::kMini))
            ++result_.badValues;
        // The mini form is half the icon's size, as PM's mini icons are.
        int w = r.cx > 0 ? r.cx : q.mini ? std::max(1, view->width / 2) : view->width;
        int hh = r.cy > 0 ? r.cy : q.mini ? std::max(1, view->height / 2) : view->height;
        drawImage(cr(), *view, r.pt.x, double(h_) - r.pt.y - hh, w, hh,
                  r.flags & draw::dp::kHalftoned, r.flags & draw::dp::kInverted);
    }

    Surface &surface_;
    TextEngine &text_;
    const Palette &palette_;
    DrawState &st_;
    RenderResult &result_;
    int h_;
    CairoPtr cr_;
    RegionPtr region_;
    bool visible_ = false;
    bool visibleClip_ = true;
    bool drew_ = false;

  public:
    const PointerLookup *lookup = nullptr;
};

void Painter::run(draw::Decoder &d) {
    while (d.next()) {
        switch (d.op()) {
        case Op::SetColor: {
            auto r = d.get<draw::SetColorRec>();
            if (r.target == uint32_t(ColorTarget::Background))
                st_.back = r.color;
            else if (r.target == uint32_t(ColorTarget::Foreground))
                st_.fore = r.color;
            else
                ++result_.badValues;
            break;
        }
        case Op::SetLineType:
            st_.lineType = d.get<draw::Int32Rec>().value;
            break;
        case Op::SetLineWidth: {
            int32_t w = d.get<draw::Int32Rec>().value;
            if (w < 1 || w > draw::kMaxLineWidth)
                ++result_.badValues;
            st_.lineWidth = std::clamp(w, 1, draw::kMaxLineWidth);
            break;
        }
        case Op::SetFont: {
            auto r = d.get<draw::SetFontRec>();
            st_.font = FontRequest{r.pointSize, r.attrs};
            break;
        }
        case Op::Move:
            st_.position = d.get<draw::PointRec>().pt;
            break;
        case Op::Line: {
            Point to = d.get<draw::PointRec>().pt;
            if (canDraw())
                strokePath({st_.position, to}, false);
            st_.position = to;
            break;
        }
        case Op::PolyLine: {
            std::vector<Point> pts{st_.position};
            for (uint32_t i = 0; i < d.pointCount(); ++i)
                pts.push_back(d.point(i));
            if (canDraw() && pts.size() > 1)
                strokePath(pts, false);
            st_.position = pts.back();
            break;
        }
        case Op::Box: {
            auto r = d.get<draw::BoxRec>();
            if (canDraw())
                box(r);
            break;
        }
        case Op::FillRect: {
            auto r = d.get<draw::FillRectRec>();
            if (canDraw() && !r.rect.empty()) {
                setRgb(cr(), colour(r.color, ColorTarget::Foreground));
                addDeviceRect(cr(), h_, r.rect);
                cairo_fill(cr());
            }
            break;
        }
        case Op::Polygon: {
            auto r = d.get<draw::PolygonRec>();
            if (canDraw())
                polygon(d, r.control);
            break;
        }
        case Op::FullArc: {
            auto r = d.get<draw::FullArcRec>();
            if (canDraw())
                fullArc(r);
            break;
        }
        case Op::SetPel: {
            Point p = d.get<draw::PointRec>().pt;
            if (canDraw()) {
                setRgb(cr(), fore());
                fillPixels(p.x, p.y, p.x, p.y);
            }
            break;
        }
        case Op::SetClip:
            st_.clip = d.get<draw::RectRec>().rect;
            applyClip();
            break;
        case Op::ResetClip:
            st_.clip.reset();
            applyClip();
            break;
        case Op::Text: {
            auto r = d.get<draw::TextRec>();
            int w = text_.width(d.text(), st_.font);
            if (canDraw())
                text_.drawAt(cr(), h_, r.pt, d.text(), fore(), st_.font);
            st_.position = Point{draw::clampCoord(r.pt.x + w), r.pt.y};
            break;
        }
        case Op::TextBox: {
            auto r = d.get<draw::TextBoxRec>();
            if (!canDraw())
                break;
            bool attrs = r.flags & draw::dt::kTextAttrs;
            uint32_t f = attrs ? fore() : colour(r.fore, ColorTarget::Foreground);
            uint32_t b = attrs ? back() : colour(r.back, ColorTarget::Background);
            text_.drawText(cr(), h_, r.rect, d.text(), r.flags, r.options, f, b, st_.font);
            break;
        }
        case Op::Pointer: {
            auto r = d.get<draw::PointerRec>();
            if (canDraw())
                pointer(r, *lookup);
            break;
        }
        case Op::Border3D: {
            auto r = d.get<draw::Border3DRec>();
            if (canDraw())
                border3D(r);
            break;
        }
        case Op::InvertRect: {
            auto r = d.get<draw::RectRec>();
            if (canDraw())
                invertRect(r.rect);
            break;
        }
        }
        cairo_new_path(cr());
    }
}

} // namespace

RenderResult Renderer::render(Surface &surface, std::span<const uint8_t> batch,
                              const PointerLookup &lookup, std::span<const Rect> update,
                              DrawState &state) {
    RenderResult result;
    draw::Decoder d(batch);
    {
        Painter painter(surface, text_, palette_, state, result, update);
        painter.lookup = &lookup;
        painter.run(d);
    }
    result.records = d.records();
    result.unknown = d.unknown();
    result.rejected = d.rejected();
    result.truncated = d.status() == draw::DecodeStatus::Truncated;
    return result;
}

RenderResult Renderer::render(Surface &surface, std::span<const uint8_t> batch,
                              const PointerLookup &lookup) {
    DrawState state;
    Rect whole{0, 0, surface.width(), surface.height()};
    return render(surface, batch, lookup, std::span<const Rect>(&whole, 1), state);
}

} // namespace os2render
