// The window requests: making, destroying, moving and asking about windows, and the control
// tool's listing of them.
#include "os2values.h"
#include "pm.h"
#include "server.h"

#include "os2render/cp850.h"

#include <algorithm>
#include <cstring>

namespace os2server {

// Keeps the tree of windows and answers questions about it. Each window sits in windows_ under its
// handle and is listed in its parent's children, front to back, so the two must change together.
// Handlers check the handle first, then in several cases that the caller owns the window, and
// reply before they redraw or activate anything. Destroying takes two requests: winDestroy only
// lists the windows to go, and winDestroyDone removes them from the tree. The query handlers
// change nothing.
bool WindowManager::winCreate(const Request &rq, const os2wire::WinCreate &c) {
    Queue &q = queueOf(rq.conn);
    if (q.hmq == 0)
        return rq.refuse(pmError(PMERR_NO_MSG_QUEUE));
    uint32_t parent = resolve(c.parent);
    Window *p = window(parent);
    if (p == nullptr || (c.owner != 0 && window(c.owner) == nullptr))
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    if (!windowAllowed(rq.conn.pid)) {
        server_.log("window refused: pid " + std::to_string(rq.conn.pid) + " holds its limit of " +
                    std::to_string(server_.limits().windows) + " windows");
        rq.replyRc(pmError(PMERR_HEAP_OUT_OF_MEMORY));
        return true;
    }
    Window w;
    w.hwnd = nextHwnd_++;
    w.pid = rq.conn.pid;
    w.tid = rq.conn.tid;
    w.thread = &rq.conn;
    w.parent = parent;
    w.owner = resolve(c.owner);
    w.id = c.id;
    w.style = c.style;
    w.classStyle = c.classStyle;
    w.x = clampPosition(c.x);
    w.y = clampPosition(c.y);
    w.cx = clampExtent(c.cx);
    w.cy = clampExtent(c.cy);
    w.className = std::string(c.className, strnlen(c.className, sizeof c.className));
    w.text = rq.text();
    placeAmongSiblings(*p, w.hwnd, c.behind);
    // The handle is kept apart because w is moved into windows_ below. The journal entry is also
    // written before that move, while w still has its class name.
    uint32_t hwnd = w.hwnd;
    server_.journal().add("window_created", {{"hwnd", hwnd},
                                             {"pid", w.pid},
                                             {"tid", w.tid},
                                             {"class", w.className},
                                             {"id", w.id},
                                             {"parent", w.parent}});
    windows_[hwnd] = std::move(w);
    ++windowsOf_[rq.conn.pid];
    rq.replyValue(hwnd);
    // This comes after the window is in windows_, so that it can be found there. One made without
    // WS_VISIBLE puts nothing new on the screen and needs no redraw.
    if (c.style & WS_VISIBLE)
        invalidateTree(hwnd);
    return true;
}

// Plans the destruction without carrying it out: the answer holds the number of windows and their
// handles, and windows_ stays as it was. Each window leaves when its thread reports it through
// winDestroyDone. The desktop and the object window are roots of the tree and cannot be destroyed.
bool WindowManager::winDestroy(const Request &rq, const os2wire::WinRef &ref) {
    os2wire::Reply r{};
    Window *w = window(ref.hwnd);
    if (w == nullptr || w->hwnd == kDesktop || w->hwnd == kObject)
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    // Only the thread that made a window destroys it (its children go with it, whoever made
    // them), so no other process can take a window from under its owner.
    if (w->thread != &rq.conn) {
        refused(rq.conn, "destroy", *w);
        rq.replyRc(pmError(PMERR_CALL_FROM_WRONG_THREAD));
        return true;
    }
    // Parent first, then its children, depth first: the order WM_DESTROY arrives in.
    std::vector<uint32_t> order;
    // A stack takes the place of recursion, so a deep tree cannot exhaust the call stack. Children
    // are pushed last to first, so the first is popped next. If A has children B and C, and B has
    // child D, the order is A, B, D, C.
    std::vector<uint32_t> todo{w->hwnd};
    while (!todo.empty()) {
        uint32_t cur = todo.back();
        todo.pop_back();
        order.push_back(cur);
        Window *cw = window(cur);
        if (cw == nullptr)
            continue;
        for (auto it = cw->children.rbegin(); it != cw->children.rend(); ++it)
            todo.push_back(*it);
    }
    // More windows than one answer holds: refused with a reason rather than left unanswered.
    if (sizeof(os2wire::Header) + sizeof r + order.size() * sizeof(uint32_t) > os2wire::kMaxFrame) {
        server_.log("destroying " + std::to_string(order.size()) +
                    " windows at once is more than one answer holds (pid " +
                    std::to_string(rq.conn.pid) + ")");
        rq.replyRc(pmError(PMERR_INVALID_PARAMETERS));
        return true;
    }
    r.value[0] = static_cast<uint32_t>(order.size());
    rq.reply(r, order.data(), order.size() * sizeof(uint32_t));
    return true;
}

// Finishes what winDestroy listed, one window at a time. A handle with no window is answered with
// 0 as well, so a second report of the same window is not an error.
bool WindowManager::winDestroyDone(const Request &rq, const os2wire::WinRef &ref) {
    Window *w = window(ref.hwnd);
    if (w != nullptr && w->thread != &rq.conn) {
        refused(rq.conn, "forget", *w);
        rq.replyRc(pmError(PMERR_CALL_FROM_WRONG_THREAD));
        return true;
    }
    if (w != nullptr && w->hwnd != kDesktop && w->hwnd != kObject)
        forgetWindows({w->hwnd});
    rq.replyRc(0);
    return true;
}

bool WindowManager::winSetPos(const Request &rq, const os2wire::WinSetPos &s) {
    os2wire::Reply r{};
    Window *w = window(s.hwnd);
    if (w == nullptr || w->hwnd == kDesktop)
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    // The reply carries the position, size and style from before the change, so they must be
    // stored before the flags below are applied.
    r.value[0] = static_cast<uint32_t>(w->x);
    r.value[1] = static_cast<uint32_t>(w->y);
    r.value[2] = static_cast<uint32_t>(w->cx);
    r.value[3] = static_cast<uint32_t>(w->cy);
    r.value[4] = w->style;
    bool changed = false;
    // The comparison uses the clamped values, the ones really stored. Moving a window to where it
    // already is leaves changed false and causes no redraw.
    if (s.flags & SWP_MOVE) {
        int32_t x = clampPosition(s.x), y = clampPosition(s.y);
        changed = changed || w->x != x || w->y != y;
        w->x = x;
        w->y = y;
    }
    if (s.flags & SWP_SIZE) {
        int32_t cx = clampExtent(s.cx), cy = clampExtent(s.cy);
        changed = changed || w->cx != cx || w->cy != cy;
        w->cx = cx;
        w->cy = cy;
    }
    if (s.flags & SWP_SHOW) {
        changed = changed || (w->style & WS_VISIBLE) == 0;
        w->style |= WS_VISIBLE;
    }
    // Hiding is applied after showing, so a request with both flags leaves the window hidden.
    if (s.flags & SWP_HIDE) {
        changed = changed || (w->style & WS_VISIBLE) != 0;
        w->style &= ~WS_VISIBLE;
    }
    if (s.flags & SWP_ZORDER) {
        if (Window *p = window(w->parent)) {
            // The handle is taken out before it is placed again, or it would stand in the list
            // twice. Any restacking counts as a change, even one that ends in the same place.
            std::erase(p->children, w->hwnd);
            placeAmongSiblings(*p, w->hwnd, s.behind);
            changed = true;
        }
    }
    // What the steps after the reply need is gathered here, with the new style and order already
    // in force; w is not used after this.
    uint32_t activateTop = (s.flags & SWP_ACTIVATE) ? activationTarget(w->hwnd) : 0;
    uint32_t hwnd = w->hwnd;
    bool hidActive = (s.flags & SWP_HIDE) && hwnd == active_;
    uint32_t owner = w->owner;
    rq.reply(r);
    if (changed)
        invalidateTree(hwnd);
    // A requested activation comes first. Only when there is no target does hiding the active
    // window pass activation to a successor, so a hidden window does not stay active.
    if (activateTop != 0)
        activate(activateTop);
    else if (hidActive)
        activateSuccessor(hwnd, owner);
    return true;
}

bool WindowManager::winSetText(const Request &rq, const os2wire::WinRef &ref) {
    Window *w = window(ref.hwnd);
    if (w == nullptr)
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    // The window hears of its new text in WM_SETWINDOWPARAMS, whose text only a thread of
    // its own process can pass it; another process asks the window with a message instead.
    if (w->pid != rq.conn.pid) {
        refused(rq.conn, "retitle", *w);
        rq.replyRc(pmError(PMERR_CALL_FROM_WRONG_THREAD));
        return true;
    }
    w->text = rq.text();
    rq.replyRc(0);
    invalidateTree(w->hwnd);
    return true;
}

bool WindowManager::enable(const Request &rq, const os2wire::WinRef &ref) {
    os2wire::Reply r{};
    Window *w = window(ref.hwnd);
    if (w == nullptr)
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    // The answer is the state before this call: 1 for enabled, 0 for disabled. It must be read
    // before the style bit changes.
    r.value[0] = (w->style & WS_DISABLED) ? 0 : 1;
    if (ref.value)
        w->style &= ~WS_DISABLED;
    else
        w->style |= WS_DISABLED;
    rq.reply(r);
    return true;
}

bool WindowManager::winQuery(const Request &rq, const os2wire::WinRef &ref) {
    const Window *w = find(ref.hwnd);
    if (w == nullptr)
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    os2wire::WinInfo info{};
    info.hwnd = w->hwnd;
    info.pid = w->pid;
    info.tid = w->tid;
    info.parent = w->parent;
    info.owner = w->owner;
    info.id = w->id;
    info.style = w->style;
    info.x = w->x;
    info.y = w->y;
    info.cx = w->cx;
    info.cy = w->cy;
    screenOrigin(*w, &info.screenX, &info.screenY);
    info.classStyle = w->classStyle;
    // At most size minus one bytes are copied into a record that started as zeros, so the name
    // always ends in a zero and a longer one is cut.
    std::strncpy(info.className, w->className.c_str(), sizeof info.className - 1);
    // The record and the text go out as one block: WinInfo first, then the text with its ending
    // zero, which is how the reader finds its end.
    std::vector<uint8_t> extra(sizeof info + w->text.size() + 1);
    std::memcpy(extra.data(), &info, sizeof info);
    std::memcpy(extra.data() + sizeof info, w->text.c_str(), w->text.size() + 1);
    rq.reply(os2wire::Reply{}, extra.data(), extra.size());
    return true;
}

bool WindowManager::winRelative(const Request &rq, const os2wire::WinRelative &rel) {
    const Window *w = find(rel.hwnd);
    if (w == nullptr)
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    // Its place among its siblings, looked at where it is.
    static const std::vector<uint32_t> kNone;
    // A window whose parent is not found gets an empty sibling list. The search then ends at
    // end(), and QW_NEXT and QW_PREV answer 0.
    const Window *p = find(w->parent);
    const std::vector<uint32_t> &siblings = p != nullptr ? p->children : kNone;
    auto pos = std::find(siblings.begin(), siblings.end(), w->hwnd);
    uint32_t found = 0;
    switch (rel.relation) {
    // Siblings run front to back, so next means one further behind. Among 5, 8, 9, window 8 has 9
    // as next and 5 as previous; 9 has no next and answers 0.
    case QW_NEXT:
        if (pos != siblings.end() && pos + 1 != siblings.end())
            found = *(pos + 1);
        break;
    case QW_PREV:
        if (pos != siblings.end() && pos != siblings.begin())
            found = *(pos - 1);
        break;
    case QW_TOP:
        found = w->children.empty() ? 0 : w->children.front();
        break;
    case QW_BOTTOM:
        found = w->children.empty() ? 0 : w->children.back();
        break;
    case QW_OWNER:
    case QW_FRAMEOWNER:
        found = w->owner;
        break;
    case QW_PARENT:
        found = w->parent;
        break;
    // An unknown relation is an error and not a 0, because 0 already means that there is no such
    // window.
    default:
        rq.replyRc(pmError(PMERR_INVALID_FLAG));
        return true;
    }
    rq.replyValue(found);
    return true;
}

// Here the relation field carries the id looked for. Only direct children are searched, front to
// back, so of two with the same id the front one is found. No match is answered with the value 0,
// not an error.
bool WindowManager::winFromId(const Request &rq, const os2wire::WinRelative &rel) {
    const Window *w = find(rel.hwnd);
    if (w == nullptr)
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    auto child = std::find_if(w->children.begin(), w->children.end(), [&](uint32_t c) {
        const Window *cw = find(c);
        return cw != nullptr && cw->id == rel.relation;
    });
    rq.replyValue(child != w->children.end() ? *child : 0);
    return true;
}

bool WindowManager::winFromPoint(const Request &rq, const os2wire::WinFromPoint &fp) {
    rq.replyValue(windowAt(resolve(fp.hwnd), fp.x, fp.y, fp.children != 0));
    return true;
}

bool WindowManager::mapPoints(const Request &rq, const os2wire::MapPoints &mp) {
    // The count is limited before it is multiplied, so the size cannot overflow. Each point is two
    // 32-bit numbers: a count of 3 needs exactly 24 bytes.
    if (mp.count > 4096 || rq.tail.size() != mp.count * 2 * sizeof(int32_t))
        return false;
    const Window *from = find(mp.from == 0 ? HWND_DESKTOP : mp.from);
    const Window *to = find(mp.to == 0 ? HWND_DESKTOP : mp.to);
    if (from == nullptr || to == nullptr)
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    int32_t fx, fy, tx, ty;
    screenOrigin(*from, &fx, &fy);
    screenOrigin(*to, &tx, &ty);
    std::vector<int32_t> points(mp.count * 2);
    // Copied out because the tail is plain bytes with no promised alignment. With no points the
    // copy is skipped, since an empty vector's data pointer may be null.
    if (!points.empty())
        std::memcpy(points.data(), rq.tail.data(), points.size() * sizeof(int32_t));
    // Points far out stop at the edge of the coordinate range rather than wrap around.
    const int64_t dx = int64_t{fx} - tx, dy = int64_t{fy} - ty;
    // Adding the difference of the two origins turns one window's coordinates into the other's.
    // From an origin of (100, 50) to one of (30, 20) it is (70, 30), so point (5, 5) becomes (75,
    // 35).
    for (size_t i = 0; i < points.size(); i += 2) {
        points[i] = saturate(points[i] + dx);
        points[i + 1] = saturate(points[i + 1] + dy);
    }
    rq.reply(os2wire::Reply{}, points.data(), points.size() * sizeof(int32_t));
    return true;
}

bool WindowManager::ctlWindows(const Request &rq, const NoRecord &) {
    nlohmann::json out = nlohmann::json::array();
    // Depth first from the desktop, front to back, then the object windows; each window's
    // origin and visibility come down from its parent, so the list costs what it holds.
    struct Pending {
        uint32_t hwnd;
        int64_t ox, oy;
        bool visible;
    };
    // The last entry is popped first, so the desktop's whole tree is done before the object
    // windows. Those start as not visible, and so everything below them is reported that way.
    std::vector<Pending> todo{{kObject, 0, 0, false}, {kDesktop, 0, 0, true}};
    while (!todo.empty()) {
        Pending cur = todo.back();
        todo.pop_back();
        auto it = windows_.find(cur.hwnd);
        if (it == windows_.end())
            continue;
        const Window &w = it->second;
        int64_t x = cur.ox, y = cur.oy;
        // A window is visible only if all above it are. The desktop's own style is tested too, so
        // without WS_VISIBLE there nothing counts as visible.
        bool visible = cur.visible && (w.style & WS_VISIBLE) != 0 && !w.destroying;
        // The two roots are not listed themselves and add no offset; only their descendants are
        // reported.
        if (cur.hwnd != kDesktop && cur.hwnd != kObject) {
            x += w.x;
            y += w.y;
            // Sums stay in 64 bits on the way down and are narrowed only for the report, so a
            // child's origin is not built on a parent's cut-off one.
            out.push_back(describe(w, saturate(x), saturate(y), visible));
        }
        for (auto c = w.children.rbegin(); c != w.children.rend(); ++c)
            todo.push_back(Pending{*c, x, y, visible});
    }
    nlohmann::json switchList = nlohmann::json::array();
    // Titles are stored in code page 850, while JSON text has to be UTF-8, so they are converted
    // here.
    for (const SwitchItem &i : switchList_)
        switchList.push_back({{"hwnd", i.hwnd},
                              {"pid", i.pid},
                              {"title", os2render::cp850ToUtf8(i.title)},
                              {"restore", (i.flags & os2wire::kSwitchRestore) != 0}});
    nlohmann::json state = {{"focus", focus_},
                            {"switchlist", switchList},
                            {"active", active_},
                            {"capture", capture_},
                            {"pointer", {pointerX_, pointerY_}},
                            {"windows", out},
                            {"screen", {screenWidth_, screenHeight_}},
                            {"drag",
                             {{"active", dragState_.active != 0},
                              {"image", dragState_.image},
                              {"allowed", dragState_.allowed != 0}}}};
    rq.replyJson(state);
    return true;
}

} // namespace os2server
