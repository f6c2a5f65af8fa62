// The container control (WC_CONTAINER) window: messages, notifications, input, painting and the
// listing for the control tool. The records and their layout are the model's (container_model.h).
//
// Decisions:
// - Window word 0 (QWL_USER) stays the application's, as with every PM control; the control's
//   own pointer is the word at offset 4.
// - Every structure an application passes by pointer is copied in (and results copied out)
//   with the kernel's checked copy, so a wild pointer, or one from another process, is refused
//   with PMERR_INVALID_PARAMETERS instead of ending the process.
// - Text is measured a character at a time, as WinDrawText(DT_QUERYEXTENT) measures each alone:
//   the characters of a text not seen before are asked for in one request and cached, so a
//   record costs no round trip to the server once its characters have been seen. Each wrapped
//   line is drawn with its own WinDrawText call, centred in the record's text box.
// - A double click (WM_BUTTON1DBLCLK) and Enter send CN_ENTER; button 1 selects and moves the
//   cursor; the system's WM_BEGINDRAG (button 2) starts CN_INITDRAG; WM_CONTEXTMENU sends
//   CN_CONTEXTMENU with the record under the pointer (or the cursored one from the keyboard).
// - While something is dragged over, the record under the pointer (or the whole container over
//   empty space) shows target emphasis whenever the owner's answer is DOR_DROP.
// - The views other than the icon view, direct editing and the details view's columns are not
//   drawn by this control; their messages fail with PMERR_INVALID_PARAMETERS.
#include "controls/container.h"
#include "controls/container_model.h"

#include "core/fault.h"
#include "pm/pm.h"

#include <os2.h>

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using os2::cnr::Direction;
using os2::cnr::EmphasisChange;
using os2::cnr::kErrorRecord;
using os2::cnr::Model;

namespace {

constexpr LONG kInstanceWord = 4;
constexpr ULONG kWindowWords = 8;

// The part of DRAGINFO the container reads: where the pointer is, in desktop coordinates.
struct DropPoint {
    ULONG cbDraginfo;
    USHORT cbDragitem;
    USHORT usOperation;
    HWND hwndSource;
    SHORT xDrop;
    SHORT yDrop;
};
#ifdef PMDRAG_INCLUDED
static_assert(offsetof(DRAGINFO, xDrop) == offsetof(DropPoint, xDrop), "DRAGINFO layout");
static_assert(offsetof(DRAGINFO, yDrop) == offsetof(DropPoint, yDrop), "DRAGINFO layout");
#endif

// The calling thread's stack as its thread library knows it, read once per thread; empty when it
// cannot be had.
struct StackRange {
    uintptr_t base = 0, top = 0;
};
StackRange threadStack() {
    thread_local StackRange range = [] {
        StackRange r;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0)
            return r;
        void *base = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &base, &size) == 0) {
            r.base = reinterpret_cast<uintptr_t>(base);
            r.top = r.base + size;
        }
        pthread_attr_destroy(&attr);
        return r;
    }();
    return range;
}

// Between the frame of this call and the top of the thread's stack every byte is mapped and
// writable: a structure the caller keeps on its stack (as RECORDINSERT mostly is) needs no check.
// A thread running on a stack of its own making is not vouched for.
__attribute__((noinline)) bool onLiveStack(const void *p, size_t n) {
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const auto a = reinterpret_cast<uintptr_t>(p);
    const StackRange stack = threadStack();
    return here >= stack.base && here < stack.top && a >= here && a < stack.top &&
           n <= stack.top - a;
}

// Copies between application memory and ours without faulting: false when a byte is unreadable
// (or, storing, unwritable).
bool fetch(void *dst, const void *src, size_t n) {
    if (src == nullptr)
        return false;
    if (onLiveStack(src, n)) {
        std::memcpy(dst, src, n);
        return true;
    }
    iovec local{dst, n};
    iovec remote{const_cast<void *>(src), n};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

bool store(void *dst, const void *src, size_t n) {
    if (dst == nullptr)
        return false;
    if (onLiveStack(dst, n)) {
        std::memcpy(dst, src, n);
        return true;
    }
    iovec local{const_cast<void *>(src), n};
    iovec remote{dst, n};
    return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

bool readable(const void *p, size_t n) {
    unsigned char probe[64];
    const auto *q = static_cast<const unsigned char *>(p);
    while (n > 0) {
        size_t step = std::min(n, sizeof probe);
        if (!fetch(probe, q, step))
            return false;
        q += step;
        n -= step;
    }
    return true;
}

// The control's font, measured through the window's presentation space.
class WindowMetrics : public os2::cnr::TextMetrics {
  public:
    explicit WindowMetrics(HWND hwnd) : hwnd_(hwnd) { advances_.fill(-1); }
    ~WindowMetrics() override { release(); }

    LONG lineHeight() const override {
        if (lineHeight_ <= 0) {
            RECTL r = query("Mg", 2);
            LONG h = r.yTop - r.yBottom;
            lineHeight_ = h > 0 && h < 200 ? h : kFallbackLine;
        }
        return lineHeight_;
    }
    LONG width(const char *text, size_t length) const override {
        learn(text, length);
        LONG w = 0;
        for (size_t i = 0; i < length; ++i)
            w += advances_[static_cast<unsigned char>(text[i])];
        return w;
    }
    void release() const {
        if (hps_ != NULLHANDLE)
            WinReleasePS(hps_);
        hps_ = NULLHANDLE;
    }

  private:
    static constexpr LONG kFallbackLine = 12;
    static constexpr LONG kFallbackAdvance = 6;

    // The characters of a text not measured yet are measured together, in one request.
    void learn(const char *text, size_t length) const {
        std::array<unsigned char, 256> unknown;
        std::array<bool, 256> asked{};
        size_t count = 0;
        for (size_t i = 0; i < length; ++i) {
            auto c = static_cast<unsigned char>(text[i]);
            if (advances_[c] < 0 && !asked[c]) {
                asked[c] = true;
                unknown[count++] = c;
            }
        }
        if (count == 0)
            return;
        std::array<LONG, 256> widths{};
        if (!os2::pm::textAdvances(unknown.data(), count, widths.data()))
            widths.fill(0);
        for (size_t i = 0; i < count; ++i) {
            const unsigned char c = unknown[i];
            const LONG w = widths[i];
            advances_[c] = static_cast<int16_t>(w > 0 && w < 200 ? w
                                                : c < 0x20       ? 0
                                                                 : kFallbackAdvance);
        }
    }
    RECTL query(const char *s, LONG n) const {
        RECTL r{0, 0, 4096, 256};
        if (hps_ == NULLHANDLE)
            hps_ = WinGetPS(hwnd_);
        if (hps_ == NULLHANDLE || WinDrawText(hps_, n, const_cast<PCH>(s), &r, 0, 0,
                                              DT_QUERYEXTENT | DT_LEFT | DT_TOP) <= 0)
            return RECTL{0, 0, 0, 0};
        return r;
    }

    HWND hwnd_;
    mutable HPS hps_ = NULLHANDLE;
    mutable LONG lineHeight_ = 0;
    mutable std::array<int16_t, 256> advances_;
};

class WindowSink : public os2::cnr::InvalidateSink {
  public:
    explicit WindowSink(HWND hwnd) : hwnd_(hwnd) {}
    void invalidate(const RECTL &rcl) override {
        RECTL r = rcl;
        WinInvalidateRect(hwnd_, &r, FALSE);
    }

  private:
    HWND hwnd_;
};

struct Instance {
    Instance(HWND hwnd, ULONG style, SIZEL icon)
        : hwnd(hwnd), metrics(hwnd), sink(hwnd), model(style, metrics, sink, icon, readable) {}
    HWND hwnd;
    WindowMetrics metrics;
    WindowSink sink;
    Model model;
    std::recursive_mutex lock;
    bool dragOver = false;
    // The container's own scroll bars, shown while its records do not all fit. Their positions
    // are pels of the workspace divided by `scale`, so that a tall workspace fits in a SHORT.
    struct Bar {
        HWND hwnd = NULLHANDLE;
        bool shown = false;
        RECTL at{};
        LONG scale = 1;
        std::array<SHORT, 5> sent{-1, -1, -1, -1, -1}; // pos, first, last, visible, total
    };
    Bar vbar, hbar;
    LONG reserveRight = 0, reserveBottom = 0;
    // The background: a presentation parameter at creation may give it (the desktop's colour).
    bool rgbBackground = false;
    LONG background = SYSCLR_WINDOW;
};

// PP_BACKGROUNDCOLOR (RGB) or PP_BACKGROUNDCOLORINDEX from the creation's presentation
// parameters; the list is the caller's memory, so it is read with the same care as any record.
void backgroundFrom(PVOID pp, Instance &in) {
    PRESPARAMS head{};
    if (pp == nullptr || !fetch(&head, pp, sizeof(ULONG)) || head.cb > 4096)
        return;
    std::vector<unsigned char> all(head.cb + sizeof(ULONG));
    if (!fetch(all.data(), pp, all.size()))
        return;
    size_t at = sizeof(ULONG);
    while (at + 2 * sizeof(ULONG) <= all.size()) {
        ULONG id, cb;
        std::memcpy(&id, all.data() + at, sizeof id);
        std::memcpy(&cb, all.data() + at + sizeof id, sizeof cb);
        at += 2 * sizeof(ULONG);
        if (cb > all.size() - at)
            return;
        if ((id == PP_BACKGROUNDCOLOR || id == PP_BACKGROUNDCOLORINDEX) && cb >= sizeof(LONG)) {
            std::memcpy(&in.background, all.data() + at, sizeof(LONG));
            in.rgbBackground = id == PP_BACKGROUNDCOLOR;
        }
        at += cb;
    }
}

// Every container of the process, for the control tool's listing from any thread.
struct Registry {
    std::mutex lock;
    std::map<HWND, std::shared_ptr<Instance>> byWindow;
};

Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

// The instance is held for the whole of a message, so that an owner destroying the container
// while it handles a notification leaves nothing dangling behind.
std::shared_ptr<Instance> instanceOf(HWND hwnd) {
    if (WinQueryWindowPtr(hwnd, kInstanceWord) == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(registry().lock);
    auto it = registry().byWindow.find(hwnd);
    return it == registry().byWindow.end() ? nullptr : it->second;
}

MRESULT failWith(ERRORID e, MRESULT result) {
    os2::pm::setError(e);
    return result;
}

MRESULT mrBool(bool b) {
    return MRFROMLONG(b ? TRUE : FALSE);
}

// Messages whose failure the platform's fault injection can force, with the value they fail with.
struct FaultPoint {
    ULONG msg;
    const char *name;
    ULONG failure;
    ERRORID natural;
};
const FaultPoint kFaultPoints[] = {
    {CM_ALLOCRECORD, "CM_ALLOCRECORD", 0, PMERR_HEAP_OUT_OF_MEMORY},
    {CM_INSERTRECORD, "CM_INSERTRECORD", 0, PMERR_INVALID_PARAMETERS},
    {CM_SETCNRINFO, "CM_SETCNRINFO", FALSE, PMERR_INVALID_PARAMETERS},
    {CM_SETRECORDEMPHASIS, "CM_SETRECORDEMPHASIS", FALSE, PMERR_INVALID_PARAMETERS},
    {CM_REMOVERECORD, "CM_REMOVERECORD", static_cast<ULONG>(-1), PMERR_INVALID_PARAMETERS},
    {CM_FREERECORD, "CM_FREERECORD", FALSE, PMERR_INVALID_PARAMETERS},
    {CM_QUERYRECORDRECT, "CM_QUERYRECORDRECT", FALSE, PMERR_INVALID_PARAMETERS},
    {CM_QUERYCNRINFO, "CM_QUERYCNRINFO", 0, PMERR_INVALID_PARAMETERS},
    {CM_INVALIDATERECORD, "CM_INVALIDATERECORD", FALSE, PMERR_INVALID_PARAMETERS},
    {CM_ARRANGE, "CM_ARRANGE", FALSE, PMERR_INVALID_PARAMETERS},
};

bool injectedFailure(ULONG msg, MRESULT *result) {
    if (!os2::fault::armed())
        return false;
    for (const FaultPoint &f : kFaultPoints) {
        uint32_t code = 0;
        if (f.msg == msg && os2::fault::hit(f.name, &code)) {
            *result = failWith(code ? code : f.natural, MRFROMLONG(f.failure));
            return true;
        }
    }
    return false;
}

// ---- notifications ---------------------------------------------------------------------------

MRESULT notify(HWND hwnd, USHORT code, MPARAM mp2) {
    HWND owner = WinQueryWindow(hwnd, QW_OWNER);
    if (owner == NULLHANDLE)
        return 0;
    USHORT id = WinQueryWindowUShort(hwnd, QWS_ID);
    return WinSendMsg(owner, WM_CONTROL, MPFROM2SHORT(id, code), mp2);
}

void notifyEmphasis(HWND hwnd, const std::vector<EmphasisChange> &changes) {
    for (const EmphasisChange &c : changes) {
        NOTIFYRECORDEMPHASIS n{hwnd, c.record, c.mask};
        notify(hwnd, CN_EMPHASIS, MPFROMP(&n));
    }
}

void notifyEnter(HWND hwnd, PRECORDCORE record, bool key) {
    NOTIFYRECORDENTER n{hwnd, key ? ULONG(TRUE) : ULONG(FALSE), record};
    notify(hwnd, CN_ENTER, MPFROMP(&n));
}

POINTL pointFrom(MPARAM mp) {
    return POINTL{static_cast<SHORT>(SHORT1FROMMP(mp)), static_cast<SHORT>(SHORT2FROMMP(mp))};
}

// ---- painting --------------------------------------------------------------------------------

void fill(HPS hps, LONG l, LONG b, LONG r, LONG t, LONG colour) {
    RECTL rc{l, b, r, t};
    WinFillRect(hps, &rc, colour);
}

// A 1-pel outline of dashes `on` long with gaps `off` long; `rounded` leaves the corner pels out,
// which is how the source emphasis of a record looks.
void dashedOutline(HPS hps, const RECTL &r, LONG on, LONG off, LONG colour, bool rounded) {
    LONG cut = rounded ? 1 : 0;
    auto horizontal = [&](LONG y) {
        for (LONG x = r.xLeft + cut; x < r.xRight - cut; x += on + off)
            fill(hps, x, y, std::min(x + on, r.xRight - cut), y + 1, colour);
    };
    auto vertical = [&](LONG x) {
        for (LONG y = r.yBottom + cut; y < r.yTop - cut; y += on + off)
            fill(hps, x, y, x + 1, std::min(y + on, r.yTop - cut), colour);
    };
    horizontal(r.yBottom);
    horizontal(r.yTop - 1);
    vertical(r.xLeft);
    vertical(r.xRight - 1);
}

void solidOutline(HPS hps, const RECTL &r, LONG width, LONG colour) {
    fill(hps, r.xLeft, r.yBottom, r.xRight, r.yBottom + width, colour);
    fill(hps, r.xLeft, r.yTop - width, r.xRight, r.yTop, colour);
    fill(hps, r.xLeft, r.yBottom, r.xLeft + width, r.yTop, colour);
    fill(hps, r.xRight - width, r.yBottom, r.xRight, r.yTop, colour);
}

RECTL unionOf(const RECTL &a, const RECTL &b) {
    if (b.xLeft >= b.xRight || b.yBottom >= b.yTop)
        return a;
    return {std::min(a.xLeft, b.xLeft), std::min(a.yBottom, b.yBottom),
            std::max(a.xRight, b.xRight), std::max(a.yTop, b.yTop)};
}

void syncScrollBars(Instance &in);

void paint(Instance &in) {
    std::unique_lock<std::recursive_mutex> lk(in.lock);
    Model &m = in.model;
    syncScrollBars(in);
    m.beginPaint();
    RECTL update{};
    HPS hps = WinBeginPaint(in.hwnd, NULLHANDLE, &update);
    if (hps == NULLHANDLE)
        return;
    if (in.rgbBackground) {
        GpiCreateLogColorTable(hps, 0, LCOLF_RGB, 0, 0, nullptr);
        WinFillRect(hps, &update, in.background);
        GpiCreateLogColorTable(hps, LCOL_RESET, LCOLF_DEFAULT, 0, 0, nullptr);
    } else {
        WinFillRect(hps, &update, in.background);
    }

    std::vector<os2::cnr::RecordView> views;
    m.records(update, &views);
    for (const os2::cnr::RecordView &v : views) {
        if (v.attr & CRA_INUSE) {
            // In-use emphasis: a hatch of every other line behind the icon.
            for (LONG y = v.icon.yBottom; y < v.icon.yTop; y += 2)
                fill(hps, v.icon.xLeft - 2, y, v.icon.xRight + 2, y + 1, SYSCLR_HILITEBACKGROUND);
        }
        if (v.hptrIcon != NULLHANDLE)
            WinDrawPointer(hps, v.icon.xLeft, v.icon.yBottom, v.hptrIcon,
                           (v.attr & CRA_DISABLED) ? DP_HALFTONED : DP_NORMAL);
        bool selected = (v.attr & CRA_SELECTED) != 0;
        LONG fore = selected ? SYSCLR_HILITEFOREGROUND : SYSCLR_WINDOWTEXT;
        LONG back = selected ? SYSCLR_HILITEBACKGROUND : SYSCLR_WINDOW;
        bool hasText = !v.lines->empty();
        if (hasText) {
            if (selected)
                WinFillRect(hps, const_cast<PRECTL>(&v.text), back);
            for (size_t i = 0; i < v.lines->size(); ++i) {
                const os2::cnr::TextLine &l = (*v.lines)[i];
                RECTL lr = m.textLine(v.text, i);
                WinDrawText(hps, static_cast<LONG>(l.length),
                            const_cast<PCH>(v.label->data() + l.offset), &lr, fore, back,
                            DT_CENTER | DT_TOP | DT_WORDBREAK);
            }
        } else if (selected) {
            solidOutline(
                hps,
                RECTL{v.icon.xLeft - 1, v.icon.yBottom - 1, v.icon.xRight + 1, v.icon.yTop + 1}, 1,
                SYSCLR_HILITEBACKGROUND);
        }
        RECTL whole = unionOf(v.icon, v.text);
        if ((v.attr & CRA_CURSORED) && m.focused()) {
            RECTL c = hasText ? v.text : whole;
            dashedOutline(hps, RECTL{c.xLeft - 1, c.yBottom - 1, c.xRight + 1, c.yTop + 1}, 1, 1,
                          SYSCLR_WINDOWTEXT, false);
        }
        if (v.attr & CRA_TARGET)
            solidOutline(
                hps, RECTL{whole.xLeft - 2, whole.yBottom - 2, whole.xRight + 2, whole.yTop + 2}, 1,
                SYSCLR_WINDOWTEXT);
        if (v.attr & CRA_SOURCE)
            dashedOutline(
                hps, RECTL{whole.xLeft - 3, whole.yBottom - 3, whole.xRight + 3, whole.yTop + 3}, 2,
                2, SYSCLR_WINDOWTEXT, true);
    }
    os2::cnr::TitleView t = m.title();
    if (t.shown) {
        // Drawn over the records: one scrolled up under the title is covered by it.
        if (in.rgbBackground) {
            GpiCreateLogColorTable(hps, 0, LCOLF_RGB, 0, 0, nullptr);
            WinFillRect(hps, &t.area, in.background);
            GpiCreateLogColorTable(hps, LCOL_RESET, LCOLF_DEFAULT, 0, 0, nullptr);
        } else {
            WinFillRect(hps, &t.area, in.background);
        }
        ULONG align = t.align == CA_TITLELEFT    ? DT_LEFT
                      : t.align == CA_TITLERIGHT ? DT_RIGHT
                                                 : DT_CENTER;
        for (size_t i = 0; i < t.lines->size(); ++i) {
            const os2::cnr::TextLine &l = (*t.lines)[i];
            RECTL lr = m.titleLine(t, i);
            WinDrawText(hps, static_cast<LONG>(l.length),
                        const_cast<PCH>(t.text->data() + l.offset), &lr, SYSCLR_WINDOWTEXT,
                        SYSCLR_WINDOW, align | DT_TOP);
        }
        if (t.separator)
            fill(hps, t.area.xLeft, t.area.yBottom + 1, t.area.xRight, t.area.yBottom + 2,
                 SYSCLR_WINDOWFRAME);
    }

    RECTL work = m.workArea();
    if (m.containerTarget())
        solidOutline(hps, work, 2, SYSCLR_WINDOWTEXT);
    if (m.containerSource())
        dashedOutline(hps, RECTL{work.xLeft + 1, work.yBottom + 1, work.xRight - 1, work.yTop - 1},
                      2, 2, SYSCLR_WINDOWTEXT, true);
    WinEndPaint(hps);
    in.metrics.release();
}

// ---- scrolling -------------------------------------------------------------------------------

// The ids of the container's scroll bars among its children.
constexpr USHORT kVertScrollId = 0x7FF9, kHorzScrollId = 0x7FFA;

void createScrollBars(Instance &in) {
    auto make = [&](ULONG style, USHORT id) {
        return WinCreateWindow(in.hwnd, WC_SCROLLBAR, "", style, 0, 0, 0, 0, in.hwnd, HWND_TOP, id,
                               nullptr, nullptr);
    };
    in.vbar.hwnd = make(SBS_VERT, kVertScrollId);
    in.hbar.hwnd = make(SBS_HORZ, kHorzScrollId);
}

void placeBar(Instance::Bar &bar, bool show, const RECTL &at) {
    if (bar.hwnd == NULLHANDLE)
        return;
    bool moved = at.xLeft != bar.at.xLeft || at.yBottom != bar.at.yBottom ||
                 at.xRight != bar.at.xRight || at.yTop != bar.at.yTop;
    if (show == bar.shown && (!show || !moved))
        return;
    ULONG fl = show ? SWP_MOVE | SWP_SIZE | SWP_SHOW : SWP_HIDE;
    WinSetWindowPos(bar.hwnd, HWND_TOP, at.xLeft, at.yBottom, at.xRight - at.xLeft,
                    at.yTop - at.yBottom, fl);
    bar.shown = show;
    bar.at = at;
}

// Range, position and slider size in pels of the workspace.
void setBar(Instance::Bar &bar, LONG pos, LONG range, LONG visible, LONG total) {
    if (bar.hwnd == NULLHANDLE)
        return;
    bar.scale = total / 30000 + 1;
    std::array<SHORT, 5> v{
        static_cast<SHORT>(pos / bar.scale), 0, static_cast<SHORT>(range / bar.scale),
        static_cast<SHORT>(visible / bar.scale), static_cast<SHORT>(total / bar.scale)};
    if (v == bar.sent)
        return;
    bar.sent = v;
    WinSendMsg(bar.hwnd, SBM_SETSCROLLBAR, MPFROMSHORT(v[0]), MPFROM2SHORT(v[1], v[2]));
    WinSendMsg(bar.hwnd, SBM_SETTHUMBSIZE, MPFROM2SHORT(v[3], v[4]), 0);
}

// Shows the scroll bars the records need, keeps the view inside the workspace, and sets the
// sliders. A bar takes room from the view, which can make the other one needed; three passes
// settle it.
void syncScrollBars(Instance &in) {
    Model &m = in.model;
    // Without its bars (they could not be made) the container still keeps the view inside the
    // workspace; it only leaves them no room.
    LONG cxBar = in.vbar.hwnd ? WinQuerySysValue(HWND_DESKTOP, SV_CXVSCROLL) : 0;
    LONG cyBar = in.hbar.hwnd ? WinQuerySysValue(HWND_DESKTOP, SV_CYHSCROLL) : 0;
    bool needV = false, needH = false;
    for (int pass = 0; pass < 3; ++pass) {
        RECTL ext = m.extent(), view = m.workArea();
        bool v = ext.yTop - ext.yBottom > view.yTop - view.yBottom;
        bool h = ext.xRight - ext.xLeft > view.xRight - view.xLeft;
        // Once a bar was needed it stays for this round, so the passes cannot swing.
        needV = needV || v;
        needH = needH || h;
        LONG right = needV ? cxBar : 0, bottom = needH ? cyBar : 0;
        if (right == in.reserveRight && bottom == in.reserveBottom)
            break;
        in.reserveRight = right;
        in.reserveBottom = bottom;
        m.setScrollReserve(right, bottom);
    }
    RECTL ext = m.extent(), wa = m.workArea();
    POINTL o = m.origin();
    RECTL view{wa.xLeft + o.x, wa.yBottom + o.y, wa.xRight + o.x, wa.yTop + o.y};
    if (view.yTop > ext.yTop)
        o.y -= view.yTop - ext.yTop;
    else if (view.yBottom < ext.yBottom)
        o.y += std::min(ext.yBottom - view.yBottom, ext.yTop - view.yTop);
    if (view.xLeft < ext.xLeft)
        o.x += ext.xLeft - view.xLeft;
    else if (view.xRight > ext.xRight)
        o.x -= std::min(view.xRight - ext.xRight, view.xLeft - ext.xLeft);
    m.setOrigin(o);
    view = RECTL{wa.xLeft + o.x, wa.yBottom + o.y, wa.xRight + o.x, wa.yTop + o.y};
    LONG viewW = view.xRight - view.xLeft, viewH = view.yTop - view.yBottom;
    LONG extW = ext.xRight - ext.xLeft, extH = ext.yTop - ext.yBottom;
    SIZEL size = m.size();
    placeBar(in.vbar, in.reserveRight > 0,
             RECTL{size.cx - in.reserveRight, in.reserveBottom, size.cx, wa.yTop});
    placeBar(in.hbar, in.reserveBottom > 0,
             RECTL{0, 0, size.cx - in.reserveRight, in.reserveBottom});
    setBar(in.vbar, ext.yTop - view.yTop, std::max<LONG>(extH - viewH, 0), viewH, extH);
    setBar(in.hbar, view.xLeft - ext.xLeft, std::max<LONG>(extW - viewW, 0), viewW, extW);
}

// Moves the view `right` and `down` pels over the workspace, no further than its edges.
void scrollBy(Instance &in, LONG right, LONG down) {
    if (right == 0 && down == 0)
        return;
    POINTL o = in.model.origin();
    in.model.setOrigin(POINTL{o.x + right, o.y - down});
    syncScrollBars(in);
}

// Scrolls the least that shows a record whole (its top first when it is taller than the view).
void scrollIntoView(Instance &in, PRECORDCORE record) {
    syncScrollBars(in);
    RECTL r, wa = in.model.workArea();
    if (record == nullptr || !in.model.recordBounds(record, &r))
        return;
    LONG down = 0, right = 0;
    if (r.yTop > wa.yTop)
        down = wa.yTop - r.yTop;
    else if (r.yBottom < wa.yBottom)
        down = std::min(wa.yBottom - r.yBottom, wa.yTop - r.yTop);
    if (r.xLeft < wa.xLeft)
        right = r.xLeft - wa.xLeft;
    else if (r.xRight > wa.xRight)
        right = std::min(r.xRight - wa.xRight, r.xLeft - wa.xLeft);
    scrollBy(in, right, down);
}

// WM_VSCROLL and WM_HSCROLL from the container's bars, or from the wheel of the mouse.
MRESULT scrollMessage(Instance &in, ULONG msg, MPARAM mp2) {
    std::lock_guard<std::recursive_mutex> lk(in.lock);
    syncScrollBars(in);
    bool isVertical = msg == WM_VSCROLL;
    Instance::Bar &bar = isVertical ? in.vbar : in.hbar;
    RECTL wa = in.model.workArea(), ext = in.model.extent();
    POINTL o = in.model.origin();
    LONG page = isVertical ? wa.yTop - wa.yBottom : wa.xRight - wa.xLeft;
    LONG line = std::min(in.model.lineStep(), std::max<LONG>(page, 1));
    LONG now = isVertical ? ext.yTop - (wa.yTop + o.y) : (wa.xLeft + o.x) - ext.xLeft;
    LONG by = 0;
    switch (SHORT2FROMMP(mp2)) {
    case SB_LINEUP:
        by = -line;
        break;
    case SB_LINEDOWN:
        by = line;
        break;
    case SB_PAGEUP:
        by = -page;
        break;
    case SB_PAGEDOWN:
        by = page;
        break;
    case SB_SLIDERTRACK:
    case SB_SLIDERPOSITION:
        by = static_cast<SHORT>(SHORT1FROMMP(mp2)) * bar.scale - now;
        break;
    default:
        return 0;
    }
    if (isVertical)
        scrollBy(in, 0, by);
    else
        scrollBy(in, by, 0);
    return 0;
}

// ---- messages --------------------------------------------------------------------------------

MRESULT create(HWND hwnd, MPARAM mp2) {
    CREATESTRUCT cs{};
    ULONG style = WinQueryWindowULong(hwnd, QWL_STYLE);
    bool haveCreate = fetch(&cs, mp2, sizeof cs);
    if (haveCreate)
        style = cs.flStyle;
    SIZEL icon{WinQuerySysValue(HWND_DESKTOP, SV_CXICON),
               WinQuerySysValue(HWND_DESKTOP, SV_CYICON)};
    auto in = std::make_shared<Instance>(hwnd, style, icon);
    if (haveCreate) {
        in->model.resize(cs.cx, cs.cy);
        backgroundFrom(cs.pPresParams, *in);
    }
    if (!WinSetWindowPtr(hwnd, kInstanceWord, in.get()))
        return MRFROMLONG(TRUE); // no window words: the creation fails
    createScrollBars(*in);
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().byWindow[hwnd] = std::move(in);
    return 0;
}

void destroy(HWND hwnd) {
    std::shared_ptr<Instance> in;
    {
        std::lock_guard<std::mutex> guard(registry().lock);
        auto it = registry().byWindow.find(hwnd);
        if (it == registry().byWindow.end())
            return;
        in = std::move(it->second);
        registry().byWindow.erase(it);
    }
    WinSetWindowPtr(hwnd, kInstanceWord, nullptr);
    std::lock_guard<std::recursive_mutex> lk(in->lock);
    in->metrics.release();
}

// A list of record pointers from the application (CM_REMOVERECORD and friends).
bool fetchList(MPARAM mp, ULONG count, std::vector<PRECORDCORE> *out) {
    out->resize(count);
    return count == 0 || fetch(out->data(), mp, count * sizeof(PRECORDCORE));
}

MRESULT containerMessage(Instance &in, ULONG msg, MPARAM mp1, MPARAM mp2) {
    MRESULT injected;
    if (injectedFailure(msg, &injected))
        return injected;
    Model &m = in.model;
    std::unique_lock<std::recursive_mutex> lk(in.lock);
    auto modelFailed = [&](MRESULT r) { return failWith(m.error(), r); };
    switch (msg) {
    case CM_ALLOCRECORD: {
        PRECORDCORE r = m.allocRecords(LONGFROMMP(mp1), SHORT1FROMMP(mp2));
        return r != nullptr ? MRFROMP(r) : modelFailed(0);
    }
    case CM_FREERECORD: {
        std::vector<PRECORDCORE> list;
        if (!fetchList(mp1, SHORT1FROMMP(mp2), &list))
            return failWith(PMERR_INVALID_PARAMETERS, mrBool(false));
        return m.freeRecords(list.data(), SHORT1FROMMP(mp2)) ? mrBool(true) : modelFailed(0);
    }
    case CM_INSERTRECORD: {
        RECORDINSERT ri;
        if (!fetch(&ri, mp2, sizeof ri))
            return failWith(PMERR_INVALID_PARAMETERS, 0);
        ULONG n = m.insertRecords(static_cast<PRECORDCORE>(PVOIDFROMMP(mp1)), ri);
        return n != 0 ? MRFROMLONG(n) : modelFailed(0);
    }
    case CM_REMOVERECORD: {
        std::vector<PRECORDCORE> list;
        ULONG count = SHORT1FROMMP(mp2);
        if (!fetchList(mp1, count, &list))
            return failWith(PMERR_INVALID_PARAMETERS, MRFROMLONG(-1));
        LONG left = m.removeRecords(list.data(), count, SHORT2FROMMP(mp2));
        return left >= 0 ? MRFROMLONG(left) : modelFailed(MRFROMLONG(-1));
    }
    case CM_SETCNRINFO: {
        CNRINFO info;
        if (!fetch(&info, mp1, sizeof info))
            return failWith(PMERR_INVALID_PARAMETERS, 0);
        return m.setCnrInfo(info, LONGFROMMP(mp2)) ? mrBool(true) : modelFailed(0);
    }
    case CM_QUERYCNRINFO: {
        CNRINFO info{};
        ULONG cb = std::min<ULONG>(SHORT1FROMMP(mp2), sizeof info);
        ULONG n = m.queryCnrInfo(&info, cb);
        if (n == 0)
            return modelFailed(0);
        if (!store(PVOIDFROMMP(mp1), &info, n))
            return failWith(PMERR_INVALID_PARAMETERS, 0);
        return MRFROMLONG(n);
    }
    case CM_SETRECORDEMPHASIS: {
        std::vector<EmphasisChange> changes;
        if (!m.setEmphasis(static_cast<PRECORDCORE>(PVOIDFROMMP(mp1)), SHORT1FROMMP(mp2) != 0,
                           SHORT2FROMMP(mp2), &changes))
            return modelFailed(0);
        lk.unlock();
        notifyEmphasis(in.hwnd, changes);
        return mrBool(true);
    }
    case CM_QUERYRECORDEMPHASIS: {
        PRECORDCORE r =
            m.queryEmphasis(static_cast<PRECORDCORE>(PVOIDFROMMP(mp1)), SHORT1FROMMP(mp2));
        return r == kErrorRecord ? modelFailed(MRFROMP(r)) : MRFROMP(r);
    }
    case CM_QUERYRECORD: {
        PRECORDCORE r = m.queryRecord(static_cast<PRECORDCORE>(PVOIDFROMMP(mp1)), SHORT1FROMMP(mp2),
                                      SHORT2FROMMP(mp2));
        return r == kErrorRecord ? modelFailed(MRFROMP(r)) : MRFROMP(r);
    }
    case CM_QUERYRECORDRECT: {
        QUERYRECORDRECT q;
        RECTL r;
        if (!fetch(&q, mp2, sizeof q))
            return failWith(PMERR_INVALID_PARAMETERS, 0);
        if (!m.queryRecordRect(q, &r))
            return modelFailed(0);
        if (!store(PVOIDFROMMP(mp1), &r, sizeof r))
            return failWith(PMERR_INVALID_PARAMETERS, 0);
        return mrBool(true);
    }
    case CM_QUERYRECORDFROMRECT: {
        QUERYRECFROMRECT q;
        if (!fetch(&q, mp2, sizeof q))
            return failWith(PMERR_INVALID_PARAMETERS, MRFROMP(kErrorRecord));
        PRECORDCORE r = m.queryRecordFromRect(static_cast<PRECORDCORE>(PVOIDFROMMP(mp1)), q);
        return r == kErrorRecord ? modelFailed(MRFROMP(r)) : MRFROMP(r);
    }
    case CM_QUERYVIEWPORTRECT: {
        RECTL r;
        if (!m.queryViewport(&r, SHORT1FROMMP(mp2)))
            return modelFailed(0);
        if (!store(PVOIDFROMMP(mp1), &r, sizeof r))
            return failWith(PMERR_INVALID_PARAMETERS, 0);
        return mrBool(true);
    }
    case CM_INVALIDATERECORD: {
        std::vector<PRECORDCORE> list;
        ULONG count = SHORT1FROMMP(mp2);
        if (!fetchList(mp1, count, &list))
            return failWith(PMERR_INVALID_PARAMETERS, 0);
        return m.invalidateRecords(list.data(), count, SHORT2FROMMP(mp2)) ? mrBool(true)
                                                                          : modelFailed(0);
    }
    case CM_ERASERECORD:
        return m.eraseRecord(static_cast<PRECORDCORE>(PVOIDFROMMP(mp1))) ? mrBool(true)
                                                                         : modelFailed(0);
    case CM_ARRANGE:
        return mrBool(m.arrange());
    case CM_SORTRECORD:
        return m.sortRecords(reinterpret_cast<PFNCNRCOMPARE>(mp1), PVOIDFROMMP(mp2))
                   ? mrBool(true)
                   : modelFailed(0);
    case CM_FILTER:
        return m.filterRecords(reinterpret_cast<PFNCNRFILTER>(mp1), PVOIDFROMMP(mp2))
                   ? mrBool(true)
                   : modelFailed(0);
    case CM_SEARCHSTRING: {
        SEARCHSTRING s;
        if (!fetch(&s, mp1, sizeof s))
            return failWith(PMERR_INVALID_PARAMETERS, MRFROMP(kErrorRecord));
        PRECORDCORE r = m.searchString(s, static_cast<PRECORDCORE>(PVOIDFROMMP(mp2)));
        return r == kErrorRecord ? modelFailed(MRFROMP(r)) : MRFROMP(r);
    }
    case CM_SCROLLWINDOW: {
        // Scrolling moves the view over the workspace: down and right for positive amounts.
        CNRINFO info{};
        m.queryCnrInfo(&info, sizeof info);
        LONG amount = LONGFROMMP(mp2);
        if (SHORT1FROMMP(mp1) == CMA_VERTICAL)
            info.ptlOrigin.y -= amount;
        else if (SHORT1FROMMP(mp1) == CMA_HORIZONTAL)
            info.ptlOrigin.x += amount;
        else
            return failWith(PMERR_INVALID_PARAMETERS, 0);
        return m.setCnrInfo(info, CMA_PTLORIGIN) ? mrBool(true) : modelFailed(0);
    }
    case CM_PAINTBACKGROUND:
        return mrBool(false); // the container paints its own background
    default:
        return failWith(PMERR_INVALID_PARAMETERS, 0);
    }
}

// DM_DRAGOVER, DM_DRAGLEAVE, DM_DROP, DM_DROPHELP: the owner hears of them with the record under
// the pointer.
MRESULT dragMessage(Instance &in, ULONG msg, MPARAM mp1) {
    CNRDRAGINFO cdi{static_cast<PDRAGINFO>(PVOIDFROMMP(mp1)), nullptr};
    DropPoint dp{};
    if (fetch(&dp, mp1, sizeof dp)) {
        POINTL p{dp.xDrop, dp.yDrop};
        WinMapWindowPoints(HWND_DESKTOP, in.hwnd, &p, 1);
        std::lock_guard<std::recursive_mutex> lk(in.lock);
        cdi.pRecord = in.model.hitTest(p).record;
    }
    USHORT code = msg == DM_DRAGOVER    ? CN_DRAGOVER
                  : msg == DM_DRAGLEAVE ? CN_DRAGLEAVE
                  : msg == DM_DROP      ? CN_DROP
                                        : CN_DROPHELP;
    if (msg == DM_DROP) {
        // The target emphasis goes before the owner handles the drop, which may take a while.
        std::lock_guard<std::recursive_mutex> lk(in.lock);
        in.model.setDragTarget(false, nullptr);
    }
    MRESULT reply = notify(in.hwnd, code, MPFROMP(&cdi));
    std::lock_guard<std::recursive_mutex> lk(in.lock);
    if (msg == DM_DRAGOVER)
        in.model.setDragTarget(SHORT1FROMMR(reply) == DOR_DROP, cdi.pRecord);
    else
        in.model.setDragTarget(false, nullptr);
    return reply;
}

MRESULT keyMessage(Instance &in, MPARAM mp1, MPARAM mp2) {
    USHORT fs = SHORT1FROMMP(mp1);
    if ((fs & KC_KEYUP) || !(fs & KC_VIRTUALKEY))
        return WinDefWindowProc(in.hwnd, WM_CHAR, mp1, mp2);
    Model &m = in.model;
    std::unique_lock<std::recursive_mutex> lk(in.lock);
    std::vector<EmphasisChange> changes;
    bool single = (m.style() & (CCS_EXTENDSEL | CCS_MULTIPLESEL)) == 0;
    bool extended = (m.style() & CCS_EXTENDSEL) != 0;
    Direction d;
    switch (SHORT2FROMMP(mp2)) {
    case VK_LEFT:
        d = Direction::left;
        break;
    case VK_RIGHT:
        d = Direction::right;
        break;
    case VK_UP:
        d = Direction::up;
        break;
    case VK_DOWN:
        d = Direction::down;
        break;
    case VK_HOME:
        d = Direction::first;
        break;
    case VK_END:
        d = Direction::last;
        break;
    case VK_PAGEUP:
    case VK_PAGEDOWN: {
        syncScrollBars(in);
        RECTL wa = m.workArea();
        PRECORDCORE target =
            m.pageNeighbour(m.cursored(), SHORT2FROMMP(mp2) == VK_PAGEDOWN, wa.yTop - wa.yBottom);
        if (target != nullptr)
            m.moveCursor(target, single || (extended && !(fs & KC_CTRL)), &changes);
        scrollIntoView(in, m.cursored());
        lk.unlock();
        notifyEmphasis(in.hwnd, changes);
        return MRFROMLONG(TRUE);
    }
    case VK_ENTER:
    case VK_NEWLINE: {
        PRECORDCORE r = m.cursored();
        lk.unlock();
        notifyEnter(in.hwnd, r, true);
        return MRFROMLONG(TRUE);
    }
    case VK_F10:
        // Shift+F10 asks for the pop-up menu of the cursored record, as button 2 does with the
        // mouse.
        lk.unlock();
        if (!(fs & KC_SHIFT))
            return WinDefWindowProc(in.hwnd, WM_CHAR, mp1, mp2);
        WinSendMsg(in.hwnd, WM_CONTEXTMENU, 0, MPFROM2SHORT(0, FALSE));
        return MRFROMLONG(TRUE);
    case VK_SPACE:
        if (!single && m.cursored() != nullptr)
            m.select(m.cursored(), true, true, &changes);
        lk.unlock();
        notifyEmphasis(in.hwnd, changes);
        return MRFROMLONG(TRUE);
    default:
        lk.unlock();
        return WinDefWindowProc(in.hwnd, WM_CHAR, mp1, mp2);
    }
    PRECORDCORE target = m.neighbour(m.cursored(), d);
    if (target != nullptr)
        m.moveCursor(target, single || (extended && !(fs & KC_CTRL)), &changes);
    scrollIntoView(in, m.cursored());
    lk.unlock();
    notifyEmphasis(in.hwnd, changes);
    return MRFROMLONG(TRUE);
}

MRESULT EXPENTRY containerProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg == WM_CREATE)
        return create(hwnd, mp2);
    std::shared_ptr<Instance> in = instanceOf(hwnd);
    if (in == nullptr)
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    if (msg >= CM_ALLOCDETAILFIELDINFO && msg <= CM_QUERYRECORDINFO)
        return containerMessage(*in, msg, mp1, mp2);
    switch (msg) {
    case WM_DESTROY:
        destroy(hwnd);
        return 0;
    case WM_SIZE: {
        std::lock_guard<std::recursive_mutex> lk(in->lock);
        in->model.resize(static_cast<SHORT>(SHORT1FROMMP(mp2)),
                         static_cast<SHORT>(SHORT2FROMMP(mp2)));
        syncScrollBars(*in);
        return 0;
    }
    case WM_VSCROLL:
    case WM_HSCROLL:
        return scrollMessage(*in, msg, mp2);
    case WM_PAINT:
        paint(*in);
        return 0;
    case WM_BUTTON1DOWN: {
        WinSetFocus(HWND_DESKTOP, hwnd);
        USHORT fs = SHORT2FROMMP(mp2);
        std::vector<EmphasisChange> changes;
        {
            std::lock_guard<std::recursive_mutex> lk(in->lock);
            PRECORDCORE r = in->model.hitTest(pointFrom(mp1)).record;
            bool ctrl = (fs & KC_CTRL) != 0;
            in->model.select(r, ctrl, ctrl || (fs & KC_SHIFT) != 0, &changes);
        }
        notifyEmphasis(hwnd, changes);
        return MRFROMLONG(TRUE);
    }
    case WM_BUTTON1DBLCLK: {
        PRECORDCORE r;
        {
            std::lock_guard<std::recursive_mutex> lk(in->lock);
            r = in->model.hitTest(pointFrom(mp1)).record;
        }
        notifyEnter(hwnd, r, false);
        return MRFROMLONG(TRUE);
    }
    case WM_BEGINDRAG: {
        POINTL p = pointFrom(mp1);
        CNRDRAGINIT init{hwnd, nullptr, 0, 0, 0, 0};
        {
            std::lock_guard<std::recursive_mutex> lk(in->lock);
            init.pRecord = in->model.hitTest(p).record;
            if (init.pRecord != nullptr) {
                POINTL off = in->model.iconOffset(init.pRecord, p);
                init.cx = off.x;
                init.cy = off.y;
            }
        }
        POINTL screen = p;
        WinMapWindowPoints(hwnd, HWND_DESKTOP, &screen, 1);
        init.x = screen.x;
        init.y = screen.y;
        notify(hwnd, CN_INITDRAG, MPFROMP(&init));
        return MRFROMLONG(TRUE);
    }
    case DM_DRAGOVER:
    case DM_DRAGLEAVE:
    case DM_DROP:
    case DM_DROPHELP:
        return dragMessage(*in, msg, mp1);
    case WM_CHAR:
        return keyMessage(*in, mp1, mp2);
    case WM_SETFOCUS: {
        bool gained = SHORT1FROMMP(mp2) != 0;
        std::vector<EmphasisChange> changes;
        {
            std::lock_guard<std::recursive_mutex> lk(in->lock);
            in->model.setFocus(gained, &changes);
        }
        notifyEmphasis(hwnd, changes);
        notify(hwnd, gained ? CN_SETFOCUS : CN_KILLFOCUS, MPFROMHWND(hwnd));
        return 0;
    }
    case WM_CONTEXTMENU: {
        PRECORDCORE r;
        {
            std::lock_guard<std::recursive_mutex> lk(in->lock);
            r = SHORT2FROMMP(mp2) ? in->model.hitTest(pointFrom(mp1)).record : in->model.cursored();
        }
        notify(hwnd, CN_CONTEXTMENU, MPFROMP(r));
        return MRFROMLONG(TRUE);
    }
    case WM_HELP: {
        PRECORDCORE r;
        {
            std::lock_guard<std::recursive_mutex> lk(in->lock);
            r = in->model.cursored();
        }
        notify(hwnd, CN_HELP, MPFROMP(r));
        return 0;
    }
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

} // namespace

// Called by the PM core at the first WinInitialize of the process.
void os2_register_container_class() {
    WinRegisterClass(os2::pm::currentHab(), WC_CONTAINER, containerProc,
                     CS_SIZEREDRAW | CS_CLIPSIBLINGS, kWindowWords);
}

// The records of a container of this process as JSON text, for the control tool.
bool os2_container_describe(HWND hwnd, std::string *json) {
    std::shared_ptr<Instance> in;
    {
        std::lock_guard<std::mutex> guard(registry().lock);
        auto it = registry().byWindow.find(hwnd);
        if (it == registry().byWindow.end())
            return false;
        in = it->second;
    }
    std::lock_guard<std::recursive_mutex> lk(in->lock);
    *json = in->model.describe();
    return true;
}
