// Drawing-op batches: what a guest's presentation space sends the server to paint a window.
//
// A batch is a plain sequence of records, each {uint16 op; uint16 size; payload[size]}, with the
// payload padded by the encoder to a multiple of 4 bytes. Coordinates are PM's: window pixels with
// the origin at the window's lower-left corner and y pointing up. Rectangles are RECTLs, so xRight
// and yTop are exclusive; the points of GpiBox, GpiLine and GpiSetPel are inclusive, as in PM.
// Texts are code-page-850 bytes with an explicit length, never NUL-terminated.
//
// The guest (i386) encodes, the host (x86-64) decodes: only fixed-width fields, no 64-bit members,
// every record's size asserted. The decoder trusts nothing: it checks each record against the
// bytes that are there, skips unknown ops, rejects short records and clamps absurd values, so a
// hostile batch can cost the renderer nothing but the time to read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace os2wire::draw {

// ---- values shared with PM ------------------------------------------------------------------

// Colour indices of the default logical colour table (GpiSetColor without an RGB table).
namespace clr {
constexpr int32_t kTrue = -6;    // all bits one: white on the screen
constexpr int32_t kFalse = -5;   // all bits zero: black
constexpr int32_t kDefault = -3; // CLR_NEUTRAL as foreground, CLR_BACKGROUND as background
constexpr int32_t kWhite = -2;
constexpr int32_t kBlack = -1;
constexpr int32_t kBackground = 0;
constexpr int32_t kBlue = 1;
constexpr int32_t kRed = 2;
constexpr int32_t kPink = 3;
constexpr int32_t kGreen = 4;
constexpr int32_t kCyan = 5;
constexpr int32_t kYellow = 6;
constexpr int32_t kNeutral = 7;
constexpr int32_t kDarkGray = 8;
constexpr int32_t kDarkBlue = 9;
constexpr int32_t kDarkRed = 10;
constexpr int32_t kDarkPink = 11;
constexpr int32_t kDarkGreen = 12;
constexpr int32_t kDarkCyan = 13;
constexpr int32_t kBrown = 14;
constexpr int32_t kPaleGray = 15;
} // namespace clr

// System colours (SYSCLR_*): negative indices WinFillRect, WinDrawText and WinDrawBorder accept.
namespace sysclr {
constexpr int32_t kShadowHiliteBgnd = -50;
constexpr int32_t kShadowHiliteFgnd = -49;
constexpr int32_t kShadowText = -48;
constexpr int32_t kEntryField = -47;
constexpr int32_t kMenuDisabledText = -46;
constexpr int32_t kMenuHilite = -45;
constexpr int32_t kMenuHiliteBgnd = -44;
constexpr int32_t kPageBackground = -43;
constexpr int32_t kFieldBackground = -42;
constexpr int32_t kButtonLight = -41;
constexpr int32_t kButtonMiddle = -40;
constexpr int32_t kButtonDark = -39;
constexpr int32_t kButtonDefault = -38;
constexpr int32_t kTitleBottom = -37;
constexpr int32_t kShadow = -36;
constexpr int32_t kIconText = -35;
constexpr int32_t kDialogBackground = -34;
constexpr int32_t kHiliteForeground = -33;
constexpr int32_t kHiliteBackground = -32;
constexpr int32_t kInactiveTitleTextBgnd = -31;
constexpr int32_t kActiveTitleTextBgnd = -30;
constexpr int32_t kInactiveTitleText = -29;
constexpr int32_t kActiveTitleText = -28;
constexpr int32_t kOutputText = -27;
constexpr int32_t kWindowStaticText = -26;
constexpr int32_t kScrollbar = -25;
constexpr int32_t kBackground = -24;
constexpr int32_t kActiveTitle = -23;
constexpr int32_t kInactiveTitle = -22;
constexpr int32_t kMenu = -21;
constexpr int32_t kWindow = -20;
constexpr int32_t kWindowFrame = -19;
constexpr int32_t kMenuText = -18;
constexpr int32_t kWindowText = -17;
constexpr int32_t kTitleText = -16;
constexpr int32_t kActiveBorder = -15;
constexpr int32_t kInactiveBorder = -14;
constexpr int32_t kAppWorkspace = -13;
constexpr int32_t kHelpBackground = -12;
constexpr int32_t kHelpText = -11;
constexpr int32_t kHelpHilite = -10;
constexpr int32_t kFirst = -50;
constexpr int32_t kLast = -10;
} // namespace sysclr

// WinDrawText flags (DT_*).
namespace dt {
constexpr uint32_t kLeft = 0x0000;
constexpr uint32_t kQueryExtent = 0x0002;
constexpr uint32_t kUnderscore = 0x0010;
constexpr uint32_t kStrikeout = 0x0020;
constexpr uint32_t kTextAttrs = 0x0040;
constexpr uint32_t kExternalLeading = 0x0080;
constexpr uint32_t kCenter = 0x0100;
constexpr uint32_t kRight = 0x0200;
constexpr uint32_t kTop = 0x0000;
constexpr uint32_t kVCenter = 0x0400;
constexpr uint32_t kBottom = 0x0800;
constexpr uint32_t kHalftone = 0x1000;
constexpr uint32_t kMnemonic = 0x2000;
constexpr uint32_t kWordBreak = 0x4000;
constexpr uint32_t kEraseRect = 0x8000;
} // namespace dt

// WinDrawPointer flags (DP_*).
namespace dp {
constexpr uint32_t kNormal = 0x0000;
constexpr uint32_t kHalftoned = 0x0001;
constexpr uint32_t kInverted = 0x0002;
constexpr uint32_t kMini = 0x0004; // the mini (half-size) form of an icon
} // namespace dp

// GpiBox / GpiFullArc / polygon control (DRO_*).
namespace dro {
constexpr uint32_t kOutline = 1;
constexpr uint32_t kFill = 2;
constexpr uint32_t kOutlineFill = 3;
} // namespace dro

// GpiSetLineType values (LINETYPE_*).
namespace linetype {
constexpr int32_t kDefault = 0;
constexpr int32_t kDot = 1;
constexpr int32_t kShortDash = 2;
constexpr int32_t kDashDot = 3;
constexpr int32_t kDoubleDot = 4;
constexpr int32_t kLongDash = 5;
constexpr int32_t kDashDoubleDot = 6;
constexpr int32_t kSolid = 7;
constexpr int32_t kInvisible = 8;
constexpr int32_t kAlternate = 9;
} // namespace linetype

// ---- records --------------------------------------------------------------------------------

enum class Op : uint16_t {
    SetColor = 1,     // SetColorRec: foreground or background colour of the presentation space
    SetLineType = 2,  // Int32Rec: LINETYPE_*
    SetLineWidth = 3, // Int32Rec: cosmetic width in pixels (1..kMaxLineWidth)
    SetFont = 4,      // SetFontRec
    Move = 10,        // PointRec: GpiMove
    Line = 11,        // PointRec: GpiLine from the current position, which moves there
    PolyLine = 12,    // PointsRec + count Points: GpiPolyLine from the current position
    Box = 13,         // BoxRec: GpiBox from the current position (which stays) to the corner
    FillRect = 14,    // FillRectRec: WinFillRect
    Polygon = 15,     // PolygonRec + count Points: a closed polygon (alternate fill)
    FullArc = 16,     // FullArcRec: an ellipse around a centre
    SetPel = 17,      // PointRec: GpiSetPel in the foreground colour
    SetClip = 20,     // RectRec: replaces the batch's own clip rectangle (within the update area)
    ResetClip = 21,   // no payload: back to the whole update area
    Text = 30,        // TextRec + bytes: GpiCharStringAt, baseline at the point
    TextBox = 31,     // TextBoxRec + bytes: WinDrawText into a rectangle
    Pointer = 40,     // PointerRec: WinDrawPointer, lower-left corner at the point
    Border3D = 50,    // Border3DRec: raised or sunken edge as buttons and frames have it
    InvertRect = 51,  // RectRec: WinInvertRect (selection)
};

// Every record starts with this; size counts the payload bytes after it.
struct RecordHeader {
    uint16_t op;
    uint16_t size;
};
static_assert(sizeof(RecordHeader) == 4);

// Largest payload of one record (a multiple of 4 that fits the 16-bit size).
constexpr uint32_t kMaxPayload = 65532;
// Coordinates beyond this are clamped: no window is that large and Cairo's fixed point is not.
constexpr int32_t kCoordLimit = 1 << 20;
constexpr int32_t kMaxLineWidth = 64;
constexpr int32_t kMaxPointerSize = 1024;
constexpr int32_t kMaxBorderWidth = 256;
constexpr uint16_t kMaxPointSize = 144;

struct Point {
    int32_t x;
    int32_t y;
};
static_assert(sizeof(Point) == 8);

// RECTL: xRight and yTop are exclusive.
struct Rect {
    int32_t xLeft;
    int32_t yBottom;
    int32_t xRight;
    int32_t yTop;
    bool empty() const { return xRight <= xLeft || yTop <= yBottom; }
    bool operator==(const Rect &) const = default;
};
static_assert(sizeof(Rect) == 16);

enum class ColorMode : uint32_t {
    Index = 0, // value is a CLR_* or SYSCLR_* index
    Rgb = 1,   // value is 0x00RRGGBB
};

struct Color {
    int32_t value;
    uint32_t mode; // ColorMode
};
static_assert(sizeof(Color) == 8);

constexpr Color indexColor(int32_t index) {
    return Color{index, uint32_t(ColorMode::Index)};
}
constexpr Color rgbColor(uint32_t rgb) {
    return Color{int32_t(rgb & 0x00FFFFFFu), uint32_t(ColorMode::Rgb)};
}

enum class ColorTarget : uint32_t { Foreground = 0, Background = 1 };

struct SetColorRec {
    uint32_t target; // ColorTarget
    Color color;
};
static_assert(sizeof(SetColorRec) == 12);

struct Int32Rec {
    int32_t value;
};
static_assert(sizeof(Int32Rec) == 4);

namespace fontattr {
constexpr uint16_t kBold = 0x0001;
constexpr uint16_t kItalic = 0x0002;
} // namespace fontattr

struct SetFontRec {
    uint16_t pointSize; // 0: the system font (8.Helv)
    uint16_t attrs;     // fontattr::*
};
static_assert(sizeof(SetFontRec) == 4);

struct PointRec {
    Point pt;
};
static_assert(sizeof(PointRec) == 8);

// Followed by count Points.
struct PointsRec {
    uint32_t count;
};
static_assert(sizeof(PointsRec) == 4);

struct BoxRec {
    Point corner;
    uint32_t control; // DRO_*
    int32_t xRound;   // full width and height of the corner ellipse; 0 for square corners
    int32_t yRound;
};
static_assert(sizeof(BoxRec) == 20);

struct FillRectRec {
    Rect rect;
    Color color;
};
static_assert(sizeof(FillRectRec) == 24);

// Followed by count Points.
struct PolygonRec {
    uint32_t control; // DRO_*
    uint32_t count;
};
static_assert(sizeof(PolygonRec) == 8);

struct FullArcRec {
    Point centre;
    int32_t xRadius;
    int32_t yRadius;
    uint32_t control; // DRO_*
};
static_assert(sizeof(FullArcRec) == 20);

struct RectRec {
    Rect rect;
};
static_assert(sizeof(RectRec) == 16);

// Followed by length bytes of CP850 text.
struct TextRec {
    Point pt;
    uint32_t length;
};
static_assert(sizeof(TextRec) == 12);

// TextBox options beyond WinDrawText (which draws one line and lets the caller loop).
namespace textopt {
constexpr uint32_t kMultiLine =
    0x0001; // every line: breaks at CR/LF, and at words with DT_WORDBREAK
constexpr uint32_t kEraseExtent =
    0x0002; // fill each line's extent (plus 1 pixel) with the back colour
} // namespace textopt

// Followed by length bytes of CP850 text.
struct TextBoxRec {
    Rect rect;
    Color fore;
    Color back;
    uint32_t flags;   // DT_*
    uint32_t options; // textopt::*
    uint32_t length;
};
static_assert(sizeof(TextBoxRec) == 44);

struct PointerRec {
    Point pt;       // lower-left corner of the image
    uint32_t hptr;  // resolved by the server
    uint32_t flags; // DP_*
    int32_t cx;     // size to scale to; 0 = the image's own size
    int32_t cy;
};
static_assert(sizeof(PointerRec) == 24);

namespace border {
constexpr uint32_t kRaised = 0x0001; // light top and left, dark bottom and right
constexpr uint32_t kSunken = 0x0002; // the other way round
constexpr uint32_t kFill = 0x0004;   // fill the interior with the interior colour
} // namespace border

struct Border3DRec {
    Rect rect;      // outer edge; the border lies inside it
    uint32_t style; // border::*
    int32_t width;  // thickness in pixels
    Color light;
    Color dark;
    Color interior;
};
static_assert(sizeof(Border3DRec) == 48);

// ---- encoder --------------------------------------------------------------------------------

// Appends records to a byte buffer. A record that cannot be encoded (a text longer than a record
// holds, too many points) is not appended: the call returns false and failed() stays true, so the
// runtime can report the error instead of losing it.
class Encoder {
  public:
    const std::vector<uint8_t> &bytes() const { return buf_; }
    const uint8_t *data() const { return buf_.data(); }
    size_t size() const { return buf_.size(); }
    bool empty() const { return buf_.empty(); }
    bool failed() const { return failed_; }
    void clear() {
        buf_.clear();
        failed_ = false;
    }

    bool setColor(ColorTarget target, Color color) {
        SetColorRec r{uint32_t(target), color};
        return put(Op::SetColor, r);
    }
    bool setColor(int32_t index) { return setColor(ColorTarget::Foreground, indexColor(index)); }
    bool setBackColor(int32_t index) {
        return setColor(ColorTarget::Background, indexColor(index));
    }
    bool setRgb(uint32_t rgb) { return setColor(ColorTarget::Foreground, rgbColor(rgb)); }
    bool setLineType(int32_t type) { return put(Op::SetLineType, Int32Rec{type}); }
    bool setLineWidth(int32_t width) { return put(Op::SetLineWidth, Int32Rec{width}); }
    bool setFont(uint16_t pointSize, uint16_t attrs = 0) {
        return put(Op::SetFont, SetFontRec{pointSize, attrs});
    }

    bool move(int32_t x, int32_t y) { return put(Op::Move, PointRec{{x, y}}); }
    bool line(int32_t x, int32_t y) { return put(Op::Line, PointRec{{x, y}}); }
    bool setPel(int32_t x, int32_t y) { return put(Op::SetPel, PointRec{{x, y}}); }
    bool polyLine(std::span<const Point> points) {
        PointsRec r{uint32_t(points.size())};
        return putPoints(Op::PolyLine, &r, sizeof r, points);
    }
    bool polygon(std::span<const Point> points, uint32_t control = dro::kOutlineFill) {
        PolygonRec r{control, uint32_t(points.size())};
        return putPoints(Op::Polygon, &r, sizeof r, points);
    }
    bool box(int32_t x, int32_t y, uint32_t control, int32_t xRound = 0, int32_t yRound = 0) {
        return put(Op::Box, BoxRec{{x, y}, control, xRound, yRound});
    }
    // Shorthand: move to one corner, box to the other (both inclusive).
    bool boxAt(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t control, int32_t xRound = 0,
               int32_t yRound = 0) {
        return move(x1, y1) && box(x2, y2, control, xRound, yRound);
    }
    bool fillRect(const Rect &rect, Color color) {
        return put(Op::FillRect, FillRectRec{rect, color});
    }
    bool fillRect(const Rect &rect, int32_t index) { return fillRect(rect, indexColor(index)); }
    bool fullArc(int32_t cx, int32_t cy, int32_t xRadius, int32_t yRadius, uint32_t control) {
        return put(Op::FullArc, FullArcRec{{cx, cy}, xRadius, yRadius, control});
    }
    bool setClip(const Rect &rect) { return put(Op::SetClip, RectRec{rect}); }
    bool resetClip() { return putRaw(Op::ResetClip, nullptr, 0, nullptr, 0); }
    bool invertRect(const Rect &rect) { return put(Op::InvertRect, RectRec{rect}); }

    bool text(int32_t x, int32_t y, std::string_view cp850) {
        TextRec r{{x, y}, uint32_t(cp850.size())};
        return putRaw(Op::Text, &r, sizeof r, cp850.data(), cp850.size());
    }
    bool textBox(const Rect &rect, std::string_view cp850, uint32_t flags, Color fore, Color back,
                 uint32_t options = 0) {
        TextBoxRec r{rect, fore, back, flags, options, uint32_t(cp850.size())};
        return putRaw(Op::TextBox, &r, sizeof r, cp850.data(), cp850.size());
    }
    bool textBox(const Rect &rect, std::string_view cp850, uint32_t flags, int32_t fore,
                 int32_t back, uint32_t options = 0) {
        return textBox(rect, cp850, flags, indexColor(fore), indexColor(back), options);
    }
    bool pointer(int32_t x, int32_t y, uint32_t hptr, uint32_t flags = dp::kNormal, int32_t cx = 0,
                 int32_t cy = 0) {
        return put(Op::Pointer, PointerRec{{x, y}, hptr, flags, cx, cy});
    }
    bool border3D(const Rect &rect, uint32_t style, int32_t width = 1,
                  Color light = indexColor(sysclr::kButtonLight),
                  Color dark = indexColor(sysclr::kButtonDark),
                  Color interior = indexColor(sysclr::kButtonMiddle)) {
        return put(Op::Border3D, Border3DRec{rect, style, width, light, dark, interior});
    }

    // Appends an already encoded record stream (e.g. a look helper's output).
    void append(const Encoder &other) {
        buf_.insert(buf_.end(), other.buf_.begin(), other.buf_.end());
        failed_ = failed_ || other.failed_;
    }

  private:
    template <class T> bool put(Op op, const T &rec) {
        return putRaw(op, &rec, sizeof rec, nullptr, 0);
    }
    bool putPoints(Op op, const void *fixed, size_t fixedSize, std::span<const Point> points) {
        if (points.size() > (kMaxPayload - fixedSize) / sizeof(Point))
            return fail();
        return putRaw(op, fixed, fixedSize, points.data(), points.size() * sizeof(Point));
    }
    bool putRaw(Op op, const void *fixed, size_t fixedSize, const void *tail, size_t tailSize) {
        if (tailSize > kMaxPayload - fixedSize)
            return fail();
        size_t payload = (fixedSize + tailSize + 3) & ~size_t(3);
        RecordHeader h{uint16_t(op), uint16_t(payload)};
        size_t at = buf_.size();
        buf_.resize(at + sizeof h + payload, 0);
        std::memcpy(buf_.data() + at, &h, sizeof h);
        if (fixedSize)
            std::memcpy(buf_.data() + at + sizeof h, fixed, fixedSize);
        if (tailSize)
            std::memcpy(buf_.data() + at + sizeof h + fixedSize, tail, tailSize);
        return true;
    }
    bool fail() {
        failed_ = true;
        return false;
    }

    std::vector<uint8_t> buf_;
    bool failed_ = false;
};

// ---- decoder --------------------------------------------------------------------------------

constexpr int32_t clampCoord(int32_t v) {
    return v < -kCoordLimit ? -kCoordLimit : v > kCoordLimit ? kCoordLimit : v;
}
constexpr int32_t clampRange(int32_t v, int32_t lo, int32_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}
inline void sanitize(Point &p) {
    p.x = clampCoord(p.x);
    p.y = clampCoord(p.y);
}
inline void sanitize(Rect &r) {
    r.xLeft = clampCoord(r.xLeft);
    r.yBottom = clampCoord(r.yBottom);
    r.xRight = clampCoord(r.xRight);
    r.yTop = clampCoord(r.yTop);
}
inline void sanitize(SetColorRec &) {}
inline void sanitize(Int32Rec &) {}
inline void sanitize(SetFontRec &r) {
    if (r.pointSize > kMaxPointSize)
        r.pointSize = kMaxPointSize;
}
inline void sanitize(PointRec &r) {
    sanitize(r.pt);
}
inline void sanitize(PointsRec &) {}
inline void sanitize(BoxRec &r) {
    sanitize(r.corner);
    r.xRound = clampRange(r.xRound, 0, 2 * kCoordLimit);
    r.yRound = clampRange(r.yRound, 0, 2 * kCoordLimit);
}
inline void sanitize(FillRectRec &r) {
    sanitize(r.rect);
}
inline void sanitize(PolygonRec &) {}
inline void sanitize(FullArcRec &r) {
    sanitize(r.centre);
    r.xRadius = clampRange(r.xRadius, 0, kCoordLimit);
    r.yRadius = clampRange(r.yRadius, 0, kCoordLimit);
}
inline void sanitize(RectRec &r) {
    sanitize(r.rect);
}
inline void sanitize(TextRec &r) {
    sanitize(r.pt);
}
inline void sanitize(TextBoxRec &r) {
    sanitize(r.rect);
}
inline void sanitize(PointerRec &r) {
    sanitize(r.pt);
    r.cx = clampRange(r.cx, 0, kMaxPointerSize);
    r.cy = clampRange(r.cy, 0, kMaxPointerSize);
}
inline void sanitize(Border3DRec &r) {
    sanitize(r.rect);
    r.width = clampRange(r.width, 0, kMaxBorderWidth);
}

// Size of an op's fixed part; -1 for an op this decoder does not know.
constexpr int fixedSize(Op op) {
    switch (op) {
    case Op::SetColor:
        return sizeof(SetColorRec);
    case Op::SetLineType:
    case Op::SetLineWidth:
        return sizeof(Int32Rec);
    case Op::SetFont:
        return sizeof(SetFontRec);
    case Op::Move:
    case Op::Line:
    case Op::SetPel:
        return sizeof(PointRec);
    case Op::PolyLine:
        return sizeof(PointsRec);
    case Op::Box:
        return sizeof(BoxRec);
    case Op::FillRect:
        return sizeof(FillRectRec);
    case Op::Polygon:
        return sizeof(PolygonRec);
    case Op::FullArc:
        return sizeof(FullArcRec);
    case Op::SetClip:
    case Op::InvertRect:
        return sizeof(RectRec);
    case Op::ResetClip:
        return 0;
    case Op::Text:
        return sizeof(TextRec);
    case Op::TextBox:
        return sizeof(TextBoxRec);
    case Op::Pointer:
        return sizeof(PointerRec);
    case Op::Border3D:
        return sizeof(Border3DRec);
    }
    return -1;
}

enum class DecodeStatus : uint8_t {
    Ok,        // every byte belonged to a record
    Truncated, // the last record's header or payload ran past the end; the rest was ignored
};

// Walks a batch record by record. next() yields only known ops whose payload holds their fixed
// part and whatever that part announces (text length, point count); everything else is counted
// and stepped over. A record's size never leads the walk outside the buffer.
class Decoder {
  public:
    Decoder(const void *data, size_t size)
        : p_(static_cast<const uint8_t *>(data)), end_(p_ + (data ? size : 0)) {
        if (!data)
            p_ = end_ = nullptr;
    }
    explicit Decoder(std::span<const uint8_t> bytes) : Decoder(bytes.data(), bytes.size()) {}

    bool next() {
        while (p_ != end_) {
            if (size_t(end_ - p_) < sizeof(RecordHeader))
                return truncate();
            RecordHeader h;
            std::memcpy(&h, p_, sizeof h);
            if (size_t(end_ - p_) - sizeof h < h.size)
                return truncate();
            const uint8_t *payload = p_ + sizeof h;
            p_ = payload + h.size;
            Op op = Op(h.op);
            int fixed = fixedSize(op);
            if (fixed < 0) {
                ++unknown_;
                continue;
            }
            if (h.size < uint32_t(fixed) || !tailFits(op, payload, h.size, uint32_t(fixed))) {
                ++rejected_;
                continue;
            }
            op_ = op;
            payload_ = payload;
            fixed_ = uint32_t(fixed);
            ++records_;
            return true;
        }
        return false;
    }

    Op op() const { return op_; }

    // The current record's fixed part, with coordinates and sizes clamped. T must be the op's
    // record type (the size was checked by next()).
    template <class T> T get() const {
        T r{};
        std::memcpy(&r, payload_, sizeof(T) <= fixed_ ? sizeof(T) : fixed_);
        sanitize(r);
        return r;
    }
    // Text ops: the CP850 bytes.
    std::string_view text() const {
        return std::string_view(reinterpret_cast<const char *>(payload_) + fixed_, tail_);
    }
    // PolyLine and Polygon: the points, clamped.
    uint32_t pointCount() const { return uint32_t(tail_ / sizeof(Point)); }
    Point point(uint32_t i) const {
        Point pt{0, 0};
        if (i < pointCount())
            std::memcpy(&pt, payload_ + fixed_ + i * sizeof(Point), sizeof pt);
        sanitize(pt);
        return pt;
    }

    DecodeStatus status() const { return status_; }
    uint32_t records() const { return records_; }   // yielded so far
    uint32_t unknown() const { return unknown_; }   // skipped: op not known
    uint32_t rejected() const { return rejected_; } // skipped: known op, malformed payload

  private:
    bool tailFits(Op op, const uint8_t *payload, uint32_t size, uint32_t fixed) {
        uint32_t room = size - fixed;
        uint32_t count = 0;
        switch (op) {
        case Op::Text:
        case Op::TextBox:
            // length is the last field of both text records
            std::memcpy(&count, payload + fixed - 4, 4);
            if (count > room)
                return false;
            tail_ = count;
            return true;
        case Op::PolyLine:
        case Op::Polygon:
            std::memcpy(&count, payload + fixed - 4, 4);
            if (count > room / sizeof(Point))
                return false;
            tail_ = count * uint32_t(sizeof(Point));
            return true;
        default:
            tail_ = 0;
            return true;
        }
    }
    bool truncate() {
        status_ = DecodeStatus::Truncated;
        p_ = end_;
        return false;
    }

    const uint8_t *p_;
    const uint8_t *end_;
    Op op_ = Op::ResetClip;
    const uint8_t *payload_ = nullptr;
    uint32_t fixed_ = 0;
    uint32_t tail_ = 0;
    DecodeStatus status_ = DecodeStatus::Ok;
    uint32_t records_ = 0;
    uint32_t unknown_ = 0;
    uint32_t rejected_ = 0;
};

// ---- the OS/2 2.x look ----------------------------------------------------------------------
//
// What the system's controls draw, as record sequences, so the frame, the buttons, the container
// and the desktop look alike whoever draws them. Each takes the rectangle of the window (or part)
// it paints, in that window's coordinates.
namespace look {

constexpr int32_t kTitleBarHeight = 20; // SV_CYTITLEBAR at 1024x768
constexpr int32_t kSizeBorder = 4;      // SV_CXSIZEBORDER
constexpr int32_t kDlgBorder = 3;       // SV_CXDLGFRAME
constexpr int32_t kIconSize = 40;       // SV_CXICON at 1024x768
constexpr int32_t kMiniIconSize = 20;

// A frame's border: the window-frame outline, then a raised pale-gray sizing band.
inline void frameBorder(Encoder &e, const Rect &r, int32_t width = kSizeBorder,
                        bool active = true) {
    if (r.empty() || width <= 0)
        return;
    int32_t band = active ? sysclr::kActiveBorder : sysclr::kInactiveBorder;
    e.move(r.xLeft, r.yBottom);
    e.setColor(sysclr::kWindowFrame);
    e.box(r.xRight - 1, r.yTop - 1, dro::kOutline);
    Rect in{r.xLeft + 1, r.yBottom + 1, r.xRight - 1, r.yTop - 1};
    if (width >= 3) {
        // band, bevelled outside and in
        e.fillRect(Rect{in.xLeft, in.yBottom, in.xRight, in.yBottom + width - 1}, band);
        e.fillRect(Rect{in.xLeft, in.yTop - width + 1, in.xRight, in.yTop}, band);
        e.fillRect(Rect{in.xLeft, in.yBottom, in.xLeft + width - 1, in.yTop}, band);
        e.fillRect(Rect{in.xRight - width + 1, in.yBottom, in.xRight, in.yTop}, band);
        e.border3D(in, border::kRaised, 1);
        Rect inner{in.xLeft + width - 2, in.yBottom + width - 2, in.xRight - width + 2,
                   in.yTop - width + 2};
        e.border3D(inner, border::kSunken, 1);
    } else if (width == 2) {
        e.border3D(in, border::kRaised, 1);
    }
}

// The title bar: dark blue with white text when active, pale gray with dark text when not.
inline void titleBar(Encoder &e, const Rect &r, std::string_view title, bool active) {
    if (r.empty())
        return;
    int32_t bg = active ? sysclr::kActiveTitle : sysclr::kInactiveTitle;
    int32_t fg = active ? sysclr::kActiveTitleText : sysclr::kInactiveTitleText;
    e.fillRect(r, bg);
    e.border3D(r, border::kRaised, 1,
               indexColor(active ? sysclr::kActiveTitle : sysclr::kButtonLight),
               indexColor(sysclr::kTitleBottom));
    Rect text{r.xLeft + 4, r.yBottom + 1, r.xRight - 4, r.yTop - 1};
    e.textBox(text, title, dt::kCenter | dt::kVCenter, fg, bg);
}

// A small raised button face, pressed in when asked.
inline void buttonFace(Encoder &e, const Rect &r, bool pressed) {
    e.move(r.xLeft, r.yBottom);
    e.setColor(sysclr::kButtonDefault);
    e.box(r.xRight - 1, r.yTop - 1, dro::kOutline);
    Rect in{r.xLeft + 1, r.yBottom + 1, r.xRight - 1, r.yTop - 1};
    e.border3D(in, (pressed ? border::kSunken : border::kRaised) | border::kFill, 1);
}

enum class TitleButton : uint8_t { Minimize, Maximize, Restore, Hide };

// One of the min/max buttons: a raised square with its glyph (a small square to minimize, a
// large one to maximize, both to restore; a hide button shows a bar).
inline void titleBarButton(Encoder &e, const Rect &r, TitleButton kind, bool pressed = false) {
    if (r.empty())
        return;
    buttonFace(e, r, pressed);
    int32_t w = r.xRight - r.xLeft, h = r.yTop - r.yBottom;
    int32_t cx = r.xLeft + w / 2 + (pressed ? 1 : 0), cy = r.yBottom + h / 2 - (pressed ? 1 : 0);
    int32_t s = (w < h ? w : h);
    e.setColor(clr::kBlack);
    switch (kind) {
    case TitleButton::Minimize: {
        int32_t k = s / 8 > 1 ? s / 8 : 1;
        e.boxAt(cx - k, cy - k, cx + k, cy + k, dro::kOutlineFill);
        break;
    }
    case TitleButton::Maximize: {
        int32_t k = s / 4;
        e.boxAt(cx - k, cy - k, cx + k, cy + k, dro::kOutline);
        e.boxAt(cx - k, cy + k - 1, cx + k, cy + k, dro::kFill);
        break;
    }
    case TitleButton::Restore: {
        int32_t k = s / 5;
        e.boxAt(cx - k + 2, cy - k + 2, cx + k + 2, cy + k + 2, dro::kOutline);
        e.fillRect(Rect{cx - k - 1, cy - k - 1, cx + k + 1, cy + k + 1}, sysclr::kButtonMiddle);
        e.boxAt(cx - k - 1, cy - k - 1, cx + k - 1, cy + k - 1, dro::kOutline);
        e.boxAt(cx - k - 1, cy + k - 2, cx + k - 1, cy + k - 1, dro::kFill);
        break;
    }
    case TitleButton::Hide: {
        int32_t k = s / 4;
        e.boxAt(cx - k, cy - 1, cx + k, cy, dro::kFill);
        break;
    }
    }
}

// The min/max pair side by side in r (each half of it).
inline void minMaxButtons(Encoder &e, const Rect &r, bool maximized, int pressed = -1) {
    int32_t mid = r.xLeft + (r.xRight - r.xLeft) / 2;
    titleBarButton(e, Rect{r.xLeft, r.yBottom, mid, r.yTop}, TitleButton::Minimize, pressed == 0);
    titleBarButton(e, Rect{mid, r.yBottom, r.xRight, r.yTop},
                   maximized ? TitleButton::Restore : TitleButton::Maximize, pressed == 1);
}

// The system-menu button: the window's mini icon, or the classic bar when it has none.
inline void sysMenuButton(Encoder &e, const Rect &r, uint32_t hptrIcon, bool pressed = false) {
    if (r.empty())
        return;
    buttonFace(e, r, pressed);
    int32_t w = r.xRight - r.xLeft, h = r.yTop - r.yBottom;
    int32_t s = (w < h ? w : h) - 4;
    if (hptrIcon && s > 0) {
        e.pointer(r.xLeft + (w - s) / 2, r.yBottom + (h - s) / 2, hptrIcon, dp::kMini, s, s);
    } else {
        int32_t cx = r.xLeft + w / 2, cy = r.yBottom + h / 2;
        int32_t k = s / 3;
        e.fillRect(Rect{cx - k - 1, cy - 2, cx + k + 2, cy + 1}, sysclr::kButtonLight);
        e.move(cx - k - 1, cy - 2);
        e.setColor(clr::kBlack);
        e.box(cx + k + 1, cy, dro::kOutline);
    }
}

// A push button: face, bevel, black outline (two pixels for the default button), centred text.
inline void pushButton(Encoder &e, const Rect &r, std::string_view text, bool pressed = false,
                       bool isDefault = false, bool enabled = true) {
    if (r.empty())
        return;
    e.setColor(sysclr::kButtonDefault);
    e.move(r.xLeft, r.yBottom);
    e.box(r.xRight - 1, r.yTop - 1, dro::kOutline, 4, 4);
    Rect in{r.xLeft + 1, r.yBottom + 1, r.xRight - 1, r.yTop - 1};
    if (isDefault) {
        e.move(in.xLeft, in.yBottom);
        e.box(in.xRight - 1, in.yTop - 1, dro::kOutline);
        in = Rect{in.xLeft + 1, in.yBottom + 1, in.xRight - 1, in.yTop - 1};
    }
    e.border3D(in, (pressed ? border::kSunken : border::kRaised) | border::kFill, 2);
    Rect t{in.xLeft + 2, in.yBottom + 2, in.xRight - 2, in.yTop - 2};
    if (pressed)
        t = Rect{t.xLeft + 1, t.yBottom - 1, t.xRight + 1, t.yTop - 1};
    e.textBox(t, text, dt::kCenter | dt::kVCenter | dt::kMnemonic | (enabled ? 0 : dt::kHalftone),
              sysclr::kMenuText, sysclr::kButtonMiddle);
}

inline void desktopBackground(Encoder &e, const Rect &r) {
    e.fillRect(r, sysclr::kBackground);
}

// An etched horizontal line (the container title's separator), y is its upper pixel row.
inline void separator(Encoder &e, int32_t x0, int32_t x1, int32_t y) {
    e.fillRect(Rect{x0, y, x1, y + 1}, sysclr::kButtonDark);
    e.fillRect(Rect{x0, y - 1, x1, y}, sysclr::kButtonLight);
}

// Source emphasis (the object a menu or a drag is about): a dotted rounded outline.
inline void sourceEmphasis(Encoder &e, const Rect &r) {
    e.setLineType(linetype::kDot);
    e.setColor(clr::kBlack);
    e.move(r.xLeft, r.yBottom);
    e.box(r.xRight - 1, r.yTop - 1, dro::kOutline, 8, 8);
    e.setLineType(linetype::kDefault);
}

// The cursored record: a dotted rectangle.
inline void cursorEmphasis(Encoder &e, const Rect &r) {
    e.setLineType(linetype::kAlternate);
    e.setColor(clr::kBlack);
    e.move(r.xLeft, r.yBottom);
    e.box(r.xRight - 1, r.yTop - 1, dro::kOutline);
    e.setLineType(linetype::kDefault);
}

// A record of an icon view: the icon centred above its title, lines centred in titleWidth.
// (x, y) is the lower-left of the record's rectangle, whose width is titleWidth; textHeight is
// the height of the title's lines (the caller knows the font's line height). Selection lights
// the title's lines; source emphasis rings the whole record.
inline void iconRecord(Encoder &e, int32_t x, int32_t y, int32_t titleWidth, int32_t textHeight,
                       uint32_t hptr, std::string_view title, bool selected = false,
                       bool source = false, int32_t iconSize = kIconSize,
                       int32_t textColor = sysclr::kIconText) {
    int32_t iconX = x + (titleWidth - iconSize) / 2;
    int32_t iconY = y + textHeight + 2;
    if (hptr)
        e.pointer(iconX, iconY, hptr, dp::kNormal, iconSize, iconSize);
    Rect text{x, y, x + titleWidth, y + textHeight};
    if (selected)
        e.textBox(text, title, dt::kCenter | dt::kTop | dt::kWordBreak,
                  indexColor(sysclr::kHiliteForeground), indexColor(sysclr::kHiliteBackground),
                  textopt::kMultiLine | textopt::kEraseExtent);
    else
        e.textBox(text, title, dt::kCenter | dt::kTop | dt::kWordBreak, textColor, sysclr::kWindow,
                  textopt::kMultiLine);
    if (source)
        sourceEmphasis(e, Rect{x - 2, y - 2, x + titleWidth + 2, iconY + iconSize + 2});
}

} // namespace look

} // namespace os2wire::draw
