// Painting: presentation spaces for WM_PAINT and WinGetPS. What a window draws is encoded as a
// batch of drawing ops and handed to the server, which renders it, when the space is released
// (or earlier, when the batch grows large). A space from WinBeginPaint draws only inside the
// window's update region, which the server hands out and clips to; WinGetPS draws anywhere.
#include "pm.h"
#include "windows_table.h"

#include "core/batch.h"
#include "core/link.h"
#include "core/process.h"
#include "draw.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace draw = os2wire::draw;

namespace {

// Measured in encoded bytes, 262,144 in all. note() tests it after an op has been added, so a
// batch can pass it by the length of its last op.
constexpr size_t kFlushAt = 256 * 1024;

// What the client itself knows of a space: the ops not yet sent, and the few attributes it must
// answer for or resolve without asking the server.
struct PaintSpace {
    HWND hwnd = NULLHANDLE;
    draw::Encoder batch;
    bool begun = false;   // the server has had this space's first batch
    bool clipped = false; // WinBeginPaint's: clipped to the update region
    // Switched only by GpiCreateLogColorTable; colorOf reads it when an op is encoded, so a change
    // affects later ops and leaves those already in the batch as they are.
    bool rgbMode = false;
    // Mirrors the current position that the encoded move and line ops produce, so a query needs no
    // round trip. A call that moves the position has to update both.
    POINTL position{0, 0};
    // Kept as the program gave it, not as a draw::Color, so that GpiQueryColor returns the same
    // value and WinDrawText can put it in place of CLR_DEFAULT.
    LONG color = CLR_DEFAULT;
};

struct Spaces {
    // Guards the map and the counter only. The contents of a PaintSpace are used without it, which
    // relies on each space staying with one thread.
    std::mutex lock;
    std::map<HPS, std::unique_ptr<PaintSpace>> byHandle;
    // Counts up and is not wound back on release, so the handle of an ended space finds nothing
    // instead of a newer space.
    HPS next = 0x00B00001;
};

// Allocated once and never deleted, so a thread still painting while the process exits does not
// meet a destroyed mutex or map.
Spaces &spaces() {
    static Spaces *s = new Spaces;
    return *s;
}

// Only the thread that created a window paints into it, as in PM.
bool paintsHere(HWND hwnd) {
    os2::pm::LocalWindow w;
    if (os2::pm::localWindow(hwnd, &w) && w.tid == os2::process::threadId())
        return true;
    // Tells two failures apart: a window that exists but is another thread's or process's gives
    // the wrong-thread error, while a handle that names no window gives PMERR_INVALID_HWND.
    os2::pm::setError(WinIsWindow(NULLHANDLE, hwnd) ? PMERR_CALL_FROM_WRONG_THREAD
                                                    : PMERR_INVALID_HWND);
    return false;
}

// Sends nothing: the space is known only here until its first flush. Callers check paintsHere
// first, since the owner is not tested again.
HPS open(HWND hwnd, bool clipped) {
    std::lock_guard<std::mutex> guard(spaces().lock);
    HPS h = spaces().next++;
    auto ps = std::make_unique<PaintSpace>();
    ps->hwnd = hwnd;
    ps->clipped = clipped;
    spaces().byHandle[h] = std::move(ps);
    return h;
}

// The space of a handle; only the thread that painted uses it, so the pointer stays valid.
PaintSpace *space(HPS hps) {
    std::lock_guard<std::mutex> guard(spaces().lock);
    auto it = spaces().byHandle.find(hps);
    if (it == spaces().byHandle.end()) {
        os2::pm::setError(0x207F); // PMERR_INVALID_HPS
        return nullptr;
    }
    return it->second.get();
}

// False, with the server's reason as the error, when the server did not take the batch (the
// window is gone, or its process holds its limit of surface memory).
bool flush(PaintSpace &ps) {
    // An empty batch is skipped only after the first one. A space that drew nothing therefore
    // still sends one request when it is released, with kPaintBegin and no ops.
    if (ps.batch.empty() && ps.begun)
        return true;
    // kPaintBegin marks the first batch alone, kPaintUpdate every batch of a clipped space. A
    // WinBeginPaint space flushed twice sends both flags, then kPaintUpdate only.
    os2wire::Paint p{static_cast<uint32_t>(ps.hwnd), (ps.begun ? 0u : os2wire::kPaintBegin) |
                                                         (ps.clipped ? os2wire::kPaintUpdate : 0u)};
    os2wire::Part parts[2] = {{&p, sizeof p}, {ps.batch.data(), ps.batch.size()}};
    os2::link::Answer a;
    bool ok = os2::link::call(os2wire::kOpPaint, parts, 2, &a) && a.reply.rc == 0;
    // A call that fails without a server reason leaves rc at 0, which would be no error at all, so
    // PMERR_INVALID_HWND stands in.
    if (!ok)
        os2::pm::setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HWND);
    // Done on failure too: refused ops are dropped rather than sent again in front of the next
    // ones.
    ps.begun = true;
    ps.batch.clear();
    return ok;
}

// Every drawing call passes its encoder result through here. The op is encoded while the argument
// is evaluated, so the size tested below already includes it. The result is the encoder's word on
// that one op; a failed flush shows in the thread's error.
bool note(PaintSpace &ps, bool ok) {
    if (ps.batch.size() >= kFlushAt)
        flush(ps);
    return ok;
}

// Negative values are the special CLR_ constants and stay indices even in RGB mode. With rgbMode
// on, 0x00FF0000 is taken as an RGB value and -1 as an index; with it off, both are indices.
draw::Color colorOf(const PaintSpace &ps, LONG c) {
    return ps.rgbMode && c >= 0 ? draw::rgbColor(static_cast<uint32_t>(c)) : draw::indexColor(c);
}

// The fields are filled by position: left, bottom, right, top, with y growing upwards.
// WinDrawBorder builds its strips in the same order.
draw::Rect rectOf(const RECTL &r) {
    return draw::Rect{r.xLeft, r.yBottom, r.xRight, r.yTop};
}

} // namespace

namespace os2::pm {

bool textAdvances(const unsigned char *chars, size_t count, LONG *widths) {
    // Settles both ends without a request: 0 characters succeed and leave widths alone, 257 fail.
    if (count == 0 || count > 256)
        return count == 0;
    os2::link::Answer a;
    // The answer must match the question exactly before anything is copied: 256 characters need a
    // count of 256 and 1024 extra bytes. On failure widths is untouched.
    if (!os2::link::call(os2wire::kOpTextAdvances, chars, count, &a) || a.reply.rc != 0 ||
        a.reply.value[0] != count || a.extraSize != count * sizeof(int32_t))
        return false;
    for (size_t i = 0; i < count; ++i) {
        int32_t w;
        // Copied bytewise because the extra data need not be aligned for an int32_t; the wire's
        // width is 32 bits whatever LONG is.
        std::memcpy(&w, a.extra + i * sizeof w, sizeof w);
        widths[i] = w;
    }
    return true;
}

} // namespace os2::pm

using namespace os2::pm;

extern "C" {

// The caller's own HPS is ignored and a new space is made each time. It is opened only after the
// server has answered, so a failure leaves nothing to end.
HPS APIENTRY WinBeginPaint(HWND hwnd, HPS, PRECTL prclPaint) {
    if (!paintsHere(hwnd))
        return NULLHANDLE;
    // The window is valid again from here: what it draws now is what it shows, within the
    // bounds of what was invalid.
    os2wire::WinRef ref{static_cast<uint32_t>(hwnd), 0};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpBeginPaint, &ref, sizeof ref, &a) || a.reply.rc != 0) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HWND);
        return NULLHANDLE;
    }
    // The four values arrive in RECTL's order: left, bottom, right, top. The caller's rectangle is
    // written only on success.
    if (prclPaint != nullptr)
        *prclPaint =
            RECTL{static_cast<LONG>(a.reply.value[0]), static_cast<LONG>(a.reply.value[1]),
                  static_cast<LONG>(a.reply.value[2]), static_cast<LONG>(a.reply.value[3])};
    return open(hwnd, true);
}

// Ends spaces of both kinds; the clipped flag kept in the space is what tells flush which one it
// has.
BOOL APIENTRY WinEndPaint(HPS hps) {
    // Declared outside the locked block so that the space outlives its map entry. The flush waits
    // for the server, and holding the lock that long would stall every other painting thread. Once
    // erased, the handle is unknown, so a second call returns FALSE.
    std::unique_ptr<PaintSpace> ps;
    {
        std::lock_guard<std::mutex> guard(spaces().lock);
        auto it = spaces().byHandle.find(hps);
        if (it == spaces().byHandle.end())
            return FALSE;
        ps = std::move(it->second);
        spaces().byHandle.erase(it);
    }
    return flush(*ps) ? TRUE : FALSE;
}

HPS APIENTRY WinGetPS(HWND hwnd) {
    return paintsHere(hwnd) ? open(hwnd, false) : NULLHANDLE;
}

BOOL APIENTRY WinReleasePS(HPS hps) {
    return WinEndPaint(hps);
}

BOOL APIENTRY WinInvalidateRect(HWND hwnd, PRECTL prcl, BOOL fIncludeChildren) {
    os2wire::Invalidate v{static_cast<uint32_t>(hwnd), 0, 0, 0, 0, fIncludeChildren ? 1u : 0u};
    if (prcl != nullptr) {
        v.xLeft = prcl->xLeft;
        v.yBottom = prcl->yBottom;
        v.xRight = prcl->xRight;
        v.yTop = prcl->yTop;
    }
    // A window of this process is known to exist: nothing to wait for. One of this thread's
    // gets its paint only through the thread's next look at its queue, which sends what is held
    // first, so that invalidation waits with the process's other held frames; another thread's
    // may be waiting for its paint now.
    os2::pm::LocalWindow local;
    // A window already being destroyed takes the waiting path below, as do other processes'
    // windows: there the server has to say whether the window still exists.
    if (os2::pm::localWindow(hwnd, &local) && !local.destroying) {
        bool sent = local.tid == os2::process::threadId()
                        ? os2::batch::hold(os2wire::kOpInvalidate, &v, sizeof v)
                        : os2::link::post(os2wire::kOpInvalidate, os2wire::kNoAnswer, &v, sizeof v);
        if (sent)
            return TRUE;
        setErrorFromServer(PMERR_INVALID_HWND);
        return FALSE;
    }
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpInvalidate, &v, sizeof v, &a) || a.reply.rc != 0) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HWND);
        return FALSE;
    }
    return TRUE;
}

BOOL APIENTRY WinValidateRect(HWND hwnd, PRECTL, BOOL) {
    os2wire::Invalidate v{static_cast<uint32_t>(hwnd), 0, 0, 0, 0, 0};
    os2::link::Answer a;
    return os2::link::call(os2wire::kOpValidate, &v, sizeof v, &a) && a.reply.rc == 0;
}

BOOL APIENTRY WinUpdateWindow(HWND hwnd) {
    // Paints now what is invalid, as PM does, by sending WM_PAINT to the window itself.
    if (!WinIsWindow(NULLHANDLE, hwnd))
        return FALSE;
    // The send returns once the window procedure has handled the message, so the painting code has
    // run by the time the caller continues.
    WinSendMsg(hwnd, WM_PAINT, 0, 0);
    return TRUE;
}

BOOL APIENTRY WinFillRect(HPS hps, PRECTL prcl, LONG lColor) {
    PaintSpace *ps = space(hps);
    if (ps == nullptr || prcl == nullptr)
        return FALSE;
    return note(*ps, ps->batch.fillRect(rectOf(*prcl), colorOf(*ps, lColor)));
}

LONG APIENTRY WinDrawText(HPS hps, LONG cchText, PCH lpchText, PRECTL prcl, LONG clrFore,
                          LONG clrBack, ULONG flCmd) {
    PaintSpace *ps = space(hps);
    if (ps == nullptr || prcl == nullptr || lpchText == nullptr)
        return 0;
    // A negative count means the text ends at its NUL: -1 with "Save" gives 4. Zero stays zero and
    // is an empty text.
    size_t len = cchText < 0 ? std::strlen(lpchText) : static_cast<size_t>(cchText);
    // Measuring needs an answer now, so it goes straight to the server and adds nothing to the
    // batch; ops waiting there stay queued. The rectangle is rewritten only when the server
    // answered.
    if (flCmd & DT_QUERYEXTENT) {
        os2wire::TextQuery q{prcl->xLeft, prcl->yBottom, prcl->xRight,
                             prcl->yTop,  flCmd,         static_cast<uint32_t>(len)};
        os2wire::Part parts[2] = {{&q, sizeof q}, {lpchText, len}};
        os2::link::Answer a;
        if (!os2::link::call(os2wire::kOpTextQuery, parts, 2, &a) || a.reply.rc != 0)
            return 0;
        prcl->xLeft = static_cast<LONG>(a.reply.value[0]);
        prcl->yBottom = static_cast<LONG>(a.reply.value[1]);
        prcl->xRight = static_cast<LONG>(a.reply.value[2]);
        prcl->yTop = static_cast<LONG>(a.reply.value[3]);
        return static_cast<LONG>(a.reply.value[4]);
    }
    // Only the foreground falls back to the space's color. Before any GpiSetColor that is
    // CLR_DEFAULT itself, which goes out as an index because it is negative.
    LONG fore = clrFore == CLR_DEFAULT ? ps->color : clrFore;
    note(*ps, ps->batch.textBox(rectOf(*prcl), std::string_view(lpchText, len), flCmd,
                                colorOf(*ps, fore), colorOf(*ps, clrBack)));
    return static_cast<LONG>(len);
}

BOOL APIENTRY WinDrawBorder(HPS hps, PRECTL prcl, LONG cx, LONG cy, LONG clrFore, LONG clrBack,
                            ULONG flCmd) {
    PaintSpace *ps = space(hps);
    if (ps == nullptr || prcl == nullptr)
        return FALSE;
    draw::Rect r = rectOf(*prcl);
    // A 3D border takes its thickness from cx alone, at least 1, so 0 still draws a line. When
    // both styles are set, DB_RAISED wins.
    if (flCmd & (DB_RAISED | DB_DEPRESSED)) {
        uint32_t style = (flCmd & DB_RAISED) ? draw::border::kRaised : draw::border::kSunken;
        if (flCmd & DB_INTERIOR)
            style |= draw::border::kFill;
        return note(*ps, ps->batch.border3D(r, style, std::max<LONG>(1, cx)));
    }
    LONG w = std::max<LONG>(0, cx), h = std::max<LONG>(0, cy);
    draw::Color fore = colorOf(*ps, clrFore);
    // Bottom, top, left and right strips; the corners are filled twice in the same color. For a
    // rectangle 0,0 to 100,50 with cx and cy 2, the top strip runs from 0,48 to 100,50 and the
    // right one from 98,0 to 100,50.
    bool ok = ps->batch.fillRect(draw::Rect{r.xLeft, r.yBottom, r.xRight, r.yBottom + h}, fore) &&
              ps->batch.fillRect(draw::Rect{r.xLeft, r.yTop - h, r.xRight, r.yTop}, fore) &&
              ps->batch.fillRect(draw::Rect{r.xLeft, r.yBottom, r.xLeft + w, r.yTop}, fore) &&
              ps->batch.fillRect(draw::Rect{r.xRight - w, r.yBottom, r.xRight, r.yTop}, fore);
    // The interior lies inside the strips, 2,2 to 98,48 in that example. The fill stands before ok
    // in the condition so that it is encoded even when a strip failed, while that failure still
    // reaches the result.
    if (flCmd & DB_INTERIOR)
        ok = ps->batch.fillRect(draw::Rect{r.xLeft + w, r.yBottom + h, r.xRight - w, r.yTop - h},
                                colorOf(*ps, clrBack)) &&
             ok;
    // Noted once, after all the strips, so an early flush cannot fall in the middle of a border.
    return note(*ps, ok);
}

BOOL APIENTRY WinDrawPointer(HPS hps, LONG x, LONG y, HPOINTER hptr, ULONG fs) {
    PaintSpace *ps = space(hps);
    if (ps == nullptr || hptr == NULLHANDLE)
        return FALSE;
    // Only the handle's number travels. An icon just loaded may still be held in os2::batch, but
    // held requests go out before the next one, so the server has the image when this op arrives.
    return note(*ps, ps->batch.pointer(x, y, static_cast<uint32_t>(hptr), fs));
}

BOOL APIENTRY WinInvertRect(HPS hps, PRECTL prcl) {
    PaintSpace *ps = space(hps);
    if (ps == nullptr || prcl == nullptr)
        return FALSE;
    return note(*ps, ps->batch.invertRect(rectOf(*prcl)));
}

BOOL APIENTRY GpiSetColor(HPS hps, LONG lColor) {
    PaintSpace *ps = space(hps);
    if (ps == nullptr)
        return FALSE;
    // The raw value is kept here and the resolved one goes to the server; the two must change
    // together, or queries and WinDrawText would disagree with the lines drawn.
    ps->color = lColor;
    return note(*ps, ps->batch.setColor(draw::ColorTarget::Foreground, colorOf(*ps, lColor)));
}

BOOL APIENTRY GpiSetBackColor(HPS hps, LONG lColor) {
    PaintSpace *ps = space(hps);
    if (ps == nullptr)
        return FALSE;
    // Not kept on this side, as nothing here reads the background color back.
    return note(*ps, ps->batch.setColor(draw::ColorTarget::Background, colorOf(*ps, lColor)));
}

LONG APIENTRY GpiQueryColor(HPS hps) {
    PaintSpace *ps = space(hps);
    // An unknown handle also gives CLR_DEFAULT, the same as a space whose color was never set;
    // only the thread's error distinguishes them.
    return ps ? ps->color : CLR_DEFAULT;
}

BOOL APIENTRY GpiSetLineType(HPS hps, LONG lLineType) {
    PaintSpace *ps = space(hps);
    // The null test must come first: it keeps the encoder call in note's argument from being
    // evaluated without a space.
    return ps != nullptr && note(*ps, ps->batch.setLineType(lLineType));
}

BOOL APIENTRY GpiSetLineWidth(HPS hps, LONG lLineWidth) {
    PaintSpace *ps = space(hps);
    return ps != nullptr && note(*ps, ps->batch.setLineWidth(lLineWidth));
}

BOOL APIENTRY GpiMove(HPS hps, PPOINTL pptlPoint) {
    PaintSpace *ps = space(hps);
    if (ps == nullptr || pptlPoint == nullptr)
        return FALSE;
    ps->position = *pptlPoint;
    return note(*ps, ps->batch.move(pptlPoint->x, pptlPoint->y));
}

LONG APIENTRY GpiLine(HPS hps, PPOINTL pptlEndPoint) {
    PaintSpace *ps = space(hps);
    if (ps == nullptr || pptlEndPoint == nullptr)
        return GPI_ERROR;
    ps->position = *pptlEndPoint;
    // Only the end point is sent; the line starts at the position left by the ops before it, so
    // the order within the batch matters.
    return note(*ps, ps->batch.line(pptlEndPoint->x, pptlEndPoint->y)) ? GPI_OK : GPI_ERROR;
}

LONG APIENTRY GpiPolyLine(HPS hps, LONG lCount, PPOINTL aptlPoints) {
    PaintSpace *ps = space(hps);
    if (ps == nullptr || aptlPoints == nullptr || lCount <= 0)
        return GPI_ERROR;
    std::vector<draw::Point> points(static_cast<size_t>(lCount));
    for (LONG i = 0; i < lCount; ++i)
        points[static_cast<size_t>(i)] = draw::Point{aptlPoints[i].x, aptlPoints[i].y};
    // The line ends at its last point, index 2 of three. The check above has ruled out a count of
    // 0, which would read before the array.
    ps->position = aptlPoints[lCount - 1];
    return note(*ps, ps->batch.polyLine(points)) ? GPI_OK : GPI_ERROR;
}

LONG APIENTRY GpiBox(HPS hps, LONG lControl, PPOINTL pptlPoint, LONG lHRound, LONG lVRound) {
    PaintSpace *ps = space(hps);
    if (ps == nullptr || pptlPoint == nullptr || lControl < DRO_OUTLINE ||
        lControl > DRO_OUTLINEFILL)
        return GPI_ERROR;
    // The box spans from the current position to this corner and leaves that position where it
    // was.
    return note(*ps, ps->batch.box(pptlPoint->x, pptlPoint->y, static_cast<uint32_t>(lControl),
                                   lHRound, lVRound))
               ? GPI_OK
               : GPI_ERROR;
}

LONG APIENTRY GpiSetPel(HPS hps, PPOINTL pptlPoint) {
    PaintSpace *ps = space(hps);
    if (ps == nullptr || pptlPoint == nullptr)
        return GPI_ERROR;
    return note(*ps, ps->batch.setPel(pptlPoint->x, pptlPoint->y)) ? GPI_OK : GPI_ERROR;
}

LONG APIENTRY GpiCharStringAt(HPS hps, PPOINTL pptlPoint, LONG lCount, PCH pchString) {
    PaintSpace *ps = space(hps);
    // Unlike WinDrawText, a negative count is refused rather than taken as NUL-terminated; 0 is
    // accepted as an empty string.
    if (ps == nullptr || pptlPoint == nullptr || pchString == nullptr || lCount < 0)
        return GPI_ERROR;
    return note(*ps, ps->batch.text(pptlPoint->x, pptlPoint->y,
                                    std::string_view(pchString, static_cast<size_t>(lCount))))
               ? GPI_OK
               : GPI_ERROR;
}

BOOL APIENTRY GpiErase(HPS hps) {
    PaintSpace *ps = space(hps);
    if (ps == nullptr)
        return FALSE;
    // Zeroed first, so if the window cannot be queried the fill covers an empty rectangle rather
    // than stray values.
    RECTL all{};
    WinQueryWindowRect(ps->hwnd, &all);
    // Goes past colorOf on purpose: CLR_BACKGROUND is 0, which in RGB mode would be read as black.
    return note(*ps, ps->batch.fillRect(rectOf(all), draw::indexColor(CLR_BACKGROUND)));
}

BOOL APIENTRY GpiQueryCurrentPosition(HPS hps, PPOINTL pptlPoint) {
    PaintSpace *ps = space(hps);
    if (ps == nullptr || pptlPoint == nullptr)
        return FALSE;
    *pptlPoint = ps->position;
    return TRUE;
}

BOOL APIENTRY GpiCreateLogColorTable(HPS hps, ULONG flOptions, LONG lFormat, LONG, LONG, PLONG) {
    PaintSpace *ps = space(hps);
    if (ps == nullptr)
        return FALSE;
    // Going back to indices takes LCOL_RESET together with LCOLF_DEFAULT; any other combination
    // leaves the mode as it is. The server is not told, since colors are resolved before they are
    // encoded.
    if (lFormat == LCOLF_RGB)
        ps->rgbMode = true;
    else if ((flOptions & LCOL_RESET) && lFormat == LCOLF_DEFAULT)
        ps->rgbMode = false;
    return TRUE;
}

} // extern "C"
