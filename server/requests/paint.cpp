// The update-region requests: WinInvalidateRect, WinValidateRect and WinBeginPaint's region.
#include "os2values.h"
#include "pm.h"
#include "server.h"

#include <algorithm>

namespace os2server {
namespace {

// The rectangle a request names, in window coordinates; null for all of the window (all zero).
const UpdateRect *namedRect(const os2wire::Invalidate &inv, UpdateRect *rect) {
    // Only four zeros stand for the whole window; 0, 0, 0, 5 is still a named rectangle. The
    // pointer returned is the caller's own storage, which must outlive its use.
    if (inv.xLeft == 0 && inv.yBottom == 0 && inv.xRight == 0 && inv.yTop == 0)
        return nullptr;
    *rect = UpdateRect{clampPosition(inv.xLeft), clampPosition(inv.yBottom),
                       clampPosition(inv.xRight), clampPosition(inv.yTop)};
    return rect;
}

} // namespace

bool WindowManager::invalidate(const Request &rq, const os2wire::Invalidate &inv) {
    Window *w = window(inv.hwnd);
    // An invalidation may be sent without waiting, and then even an error goes unanswered.
    bool answer = rq.seq != os2wire::kNoAnswer;
    if (w == nullptr) {
        if (answer)
            rq.replyRc(pmError(PMERR_INVALID_HWND));
        return true;
    }
    if (answer)
        rq.replyRc(0);
    // A window that can't be seen gets rc 0 all the same, but nothing is recorded for it.
    if (visibleOnScreen(*w)) {
        UpdateRect storage{};
        const UpdateRect *rect = namedRect(inv, &storage);
        invalidateWindow(*w, rect);
        if (inv.includeChildren)
            invalidateChildren(*w, rect);
    }
    return true;
}

bool WindowManager::validate(const Request &rq, const os2wire::Invalidate &inv) {
    Window *w = window(inv.hwnd);
    if (w == nullptr)
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    rq.replyRc(0);
    UpdateRect storage{};
    if (const UpdateRect *rect = namedRect(inv, &storage); rect == nullptr) {
        w->updateWhole = false;
        w->update.clear();
    } else if (!w->updateWhole) {
        // Drops only the pieces that lie wholly inside the rectangle: 0,0,50,50 removes
        // 10,10,20,20 but keeps all of 40,40,60,60, since pieces are not cut.
        std::erase_if(w->update, [&](const UpdateRect &u) { return containsRect(*rect, u); });
    } else if (containsRect(*rect, UpdateRect{0, 0, w->cx, w->cy})) {
        w->updateWhole = false;
    }
    // The queue's set of invalid windows must follow the window's own state, so the entry goes
    // only once nothing is left to paint.
    if (!w->updateWhole && w->update.empty())
        if (Queue *q = queueForWindow(w->hwnd))
            q->invalid.erase(w->hwnd);
    return true;
}

// Moves the update region into paintRegion and empties it before the guest paints, so an
// invalidation that comes during painting counts towards the next one.
bool WindowManager::beginPaint(const Request &rq, const os2wire::WinRef &ref) {
    Window *w = window(ref.hwnd);
    if (w == nullptr)
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    // Nothing invalid (a WM_PAINT sent by the program itself) paints the whole window.
    if (w->updateWhole || w->update.empty())
        w->paintRegion.assign(1, UpdateRect{0, 0, w->cx, w->cy});
    else
        w->paintRegion = std::move(w->update);
    // A moved-from vector has no promised content, so it is cleared explicitly.
    w->update.clear();
    w->updateWhole = false;
    if (Queue *q = queueForWindow(w->hwnd))
        q->invalid.erase(w->hwnd);
    // paintRegion has at least one piece here, so front() exists. The loop widens it to the
    // bounding box: 10,10,20,20 and 15,5,40,12 give 10,5,40,20.
    UpdateRect b = w->paintRegion.front();
    for (const UpdateRect &u : w->paintRegion)
        b = UpdateRect{std::min(b.xLeft, u.xLeft), std::min(b.yBottom, u.yBottom),
                       std::max(b.xRight, u.xRight), std::max(b.yTop, u.yTop)};
    // Only the bounding box goes back in the answer; the separate pieces stay in paintRegion.
    os2wire::Reply r{};
    r.value[0] = static_cast<uint32_t>(b.xLeft);
    r.value[1] = static_cast<uint32_t>(b.yBottom);
    r.value[2] = static_cast<uint32_t>(b.xRight);
    r.value[3] = static_cast<uint32_t>(b.yTop);
    rq.reply(r);
    return true;
}

} // namespace os2server
