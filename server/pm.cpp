#include "pm.h"

#include "draw.h"
#include "frame.h"

#include "os2render/cp850.h"
#include "request_fields.h"
#include "server.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace os2server {
namespace {

// PM values the server needs; they are OS/2's.
constexpr uint32_t HWND_DESKTOP = 1, HWND_OBJECT = 2, HWND_TOP = 3, HWND_BOTTOM = 4;
constexpr uint32_t WS_VISIBLE = 0x80000000u, WS_DISABLED = 0x40000000u;
constexpr uint32_t SWP_SIZE = 0x1, SWP_MOVE = 0x2, SWP_ZORDER = 0x4, SWP_SHOW = 0x8,
                   SWP_HIDE = 0x10, SWP_ACTIVATE = 0x80;
constexpr uint32_t QW_NEXT = 0, QW_PREV = 1, QW_TOP = 2, QW_BOTTOM = 3, QW_OWNER = 4, QW_PARENT = 5,
                   QW_FRAMEOWNER = 8;
constexpr uint32_t WM_PAINT = 0x23, WM_TIMER = 0x24, WM_MOUSEMOVE = 0x70, WM_BUTTON1DOWN = 0x71,
                   WM_CHAR = 0x7A, WM_BEGINDRAG = 0x420, WM_BUTTON2MOTIONSTART = 0x414,
                   WM_VSCROLL = 0x31, WM_HSCROLL = 0x32;
constexpr uint32_t KC_SHIFT = 0x8, KC_CTRL = 0x10, KC_ALT = 0x20;
constexpr uint32_t PMERR_INVALID_HWND = 0x1001, PMERR_NO_MSG_QUEUE = 0x1036,
                   PMERR_MSG_QUEUE_ALREADY_EXISTS = 0x1052, PMERR_INVALID_PARAMETERS = 0x1208,
                   PMERR_INVALID_FLAG = 0x1019, PMERR_CALL_FROM_WRONG_THREAD = 0x1009,
                   PMERR_HEAP_OUT_OF_MEMORY = 0x1011;
constexpr uint32_t kErrorSeverity = 0x00080000u; // SEVERITY_ERROR in the high word
constexpr int32_t kDragThreshold = 4;            // pixels of movement that begin a drag

uint32_t pmError(uint32_t code) {
    return kErrorSeverity | code;
}

uint32_t packPoint(int32_t x, int32_t y) {
    return (static_cast<uint32_t>(static_cast<uint16_t>(x))) |
           (static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16);
}

// Deeper than any real chain of sends; a thread announcing more is not believed.
constexpr size_t kMaxNesting = 4096;
// A thread that takes input and does not come back for its next message holds everyone's input;
// past this, the system queue passes the next event on without it.
constexpr auto kInputPatience = std::chrono::seconds(3);
constexpr size_t kMaxSystemInput = 4096; // events waiting for their turn

// A guest's window positions and sizes are kept within the range drawing works in, and sums
// along a chain of parents are made wide, so no chain, however deep, overflows a coordinate.
int32_t clampPosition(int32_t v) {
    return os2wire::draw::clampCoord(v);
}

int32_t clampExtent(int32_t v) {
    return std::clamp(v, 0, os2wire::draw::kCoordLimit);
}

int32_t saturate(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

std::string tailString(const os2wire::Header &h, const uint8_t *payload, size_t offset) {
    if (h.size <= offset)
        return {};
    const char *text = reinterpret_cast<const char *>(payload + offset);
    return std::string(text, strnlen(text, h.size - offset));
}

} // namespace

WindowManager::WindowManager(Server &server, int screenWidth, int screenHeight)
    : server_(server), screenWidth_(screenWidth), screenHeight_(screenHeight) {
    Window desktop;
    desktop.hwnd = kDesktop;
    desktop.style = WS_VISIBLE;
    desktop.cx = screenWidth;
    desktop.cy = screenHeight;
    desktop.className = "#32766";
    windows_[kDesktop] = desktop;
    Window object;
    object.hwnd = kObject;
    object.className = "#32767";
    windows_[kObject] = object;
    pointerX_ = screenWidth / 2;
    pointerY_ = screenHeight / 2;
}

uint32_t WindowManager::resolve(uint32_t hwnd) const {
    if (hwnd == HWND_DESKTOP)
        return kDesktop;
    if (hwnd == HWND_OBJECT)
        return kObject;
    return hwnd;
}

Window *WindowManager::window(uint32_t hwnd) {
    auto it = windows_.find(resolve(hwnd));
    return it == windows_.end() || it->second.destroying ? nullptr : &it->second;
}

WindowManager::Queue &WindowManager::queueOf(Connection &conn) {
    auto &q = queues_[&conn];
    if (!q) {
        q = std::make_unique<Queue>();
        q->conn = &conn;
        q->pid = conn.pid;
        q->tid = conn.tid;
    }
    return *q;
}

WindowManager::Queue *WindowManager::queueForWindow(uint32_t hwnd) {
    Window *w = window(hwnd);
    if (w == nullptr || w->thread == nullptr)
        return nullptr;
    auto it = queues_.find(w->thread);
    return it == queues_.end() ? nullptr : it->second.get();
}

// Walks up a chain of parents end in time: a window's parent exists before it does and never
// changes, so no chain has a cycle. Walks down go by hand, never by recursion, so no depth a
// guest builds reaches the server's stack.
bool WindowManager::isDescendant(uint32_t hwnd, uint32_t ancestor) const {
    for (;;) {
        if (hwnd == ancestor)
            return true;
        auto it = windows_.find(hwnd);
        if (it == windows_.end() || it->second.parent == 0)
            return false;
        hwnd = it->second.parent;
    }
}

void WindowManager::screenOrigin(const Window &w, int32_t *x, int32_t *y) const {
    int64_t sx = 0, sy = 0;
    const Window *cur = &w;
    while (cur != nullptr && cur->hwnd != kDesktop) {
        sx += cur->x;
        sy += cur->y;
        auto it = windows_.find(cur->parent);
        cur = it == windows_.end() ? nullptr : &it->second;
    }
    *x = saturate(sx);
    *y = saturate(sy);
}

bool WindowManager::visibleOnScreen(const Window &w) const {
    const Window *cur = &w;
    while (cur != nullptr) {
        if ((cur->style & WS_VISIBLE) == 0 || cur->destroying)
            return false;
        if (cur->hwnd == kDesktop)
            return true;
        auto it = windows_.find(cur->parent);
        cur = it == windows_.end() ? nullptr : &it->second;
    }
    return false;
}

uint32_t WindowManager::windowAt(uint32_t parent, int32_t px, int32_t py, bool children) const {
    int64_t x = px, y = py;
    uint32_t found = 0;
    for (;;) {
        auto it = windows_.find(parent);
        if (it == windows_.end())
            return found;
        uint32_t hit = 0;
        for (uint32_t child : it->second.children) {
            auto c = windows_.find(child);
            if (c == windows_.end() || c->second.destroying || (c->second.style & WS_VISIBLE) == 0)
                continue;
            const Window &w = c->second;
            if (x >= w.x && x < int64_t{w.x} + w.cx && y >= w.y && y < int64_t{w.y} + w.cy) {
                hit = w.hwnd;
                x -= w.x;
                y -= w.y;
                break;
            }
        }
        if (hit == 0)
            return found;
        found = hit;
        if (!children)
            return found;
        parent = hit;
    }
}

uint32_t WindowManager::topLevelOf(uint32_t hwnd) const {
    for (;;) {
        auto it = windows_.find(hwnd);
        if (it == windows_.end())
            return 0;
        if (it->second.parent == kDesktop || it->second.parent == kObject)
            return hwnd;
        hwnd = it->second.parent;
    }
}

void WindowManager::reply(Connection &conn, uint32_t seq, const os2wire::Reply &r,
                          const void *extra, size_t size) {
    server_.reply(conn, seq, r, extra, size);
}

void WindowManager::replyRc(Connection &conn, uint32_t seq, uint32_t rc) {
    os2wire::Reply r{};
    r.rc = rc;
    reply(conn, seq, r);
}

os2wire::Qmsg WindowManager::makeMsg(uint32_t hwnd, uint32_t msg, uint32_t mp1,
                                     uint32_t mp2) const {
    os2wire::Qmsg m{};
    m.hwnd = hwnd;
    m.msg = msg;
    m.mp1 = mp1;
    m.mp2 = mp2;
    m.time = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start_)
                                       .count());
    m.x = pointerX_;
    m.y = pointerY_;
    return m;
}

bool WindowManager::matches(const os2wire::GetMsg &f, uint32_t hwnd, uint32_t msg) const {
    if (f.hwndFilter != 0 && !isDescendant(hwnd, resolve(f.hwndFilter)))
        return false;
    if (f.first == 0 && f.last == 0)
        return true;
    if (f.first <= f.last)
        return msg >= f.first && msg <= f.last;
    return msg >= f.first || msg <= f.last; // a wrapped range excludes the middle, as in PM
}

bool WindowManager::takePost(Queue &q, const os2wire::GetMsg &f, os2wire::Qmsg *out) {
    for (auto it = q.posts.begin(); it != q.posts.end(); ++it) {
        if (matches(f, it->hwnd, it->msg)) {
            *out = *it;
            if (f.remove != 0)
                q.posts.erase(it);
            return true;
        }
    }
    return false;
}

bool WindowManager::takeMessage(Queue &q, const os2wire::GetMsg &f, os2wire::Qmsg *out) {
    bool remove = f.remove != 0;
    for (auto *list : {&q.posts, &q.input}) {
        for (auto it = list->begin(); it != list->end(); ++it) {
            if (matches(f, it->hwnd, it->msg)) {
                *out = *it;
                if (remove)
                    list->erase(it);
                return true;
            }
        }
    }
    auto now = std::chrono::steady_clock::now();
    for (TimerState &t : q.timers) {
        if ((t.pending || t.due <= now) && matches(f, t.hwnd, WM_TIMER)) {
            *out = makeMsg(t.hwnd, WM_TIMER, t.id, 0);
            if (remove) {
                t.pending = false;
                if (t.due <= now)
                    t.due = now + t.period;
            }
            return true;
        }
    }
    for (uint32_t hwnd : q.invalid) {
        if (matches(f, hwnd, WM_PAINT)) {
            *out = makeMsg(hwnd, WM_PAINT, 0, 0);
            return true; // stays invalid until the window validates itself
        }
    }
    return false;
}

void WindowManager::pump(Queue &q) {
    for (int guard = 0; guard < 1000; ++guard) {
        if (q.stack.empty() || q.stack.back().kind == StackEntry::Delivery ||
            q.stack.back().kind == StackEntry::DirectRun)
            return;
        StackEntry &top = q.stack.back();
        // Sent messages come first, whatever the thread waits for.
        while (!q.incoming.empty()) {
            uint32_t id = q.incoming.front();
            q.incoming.pop_front();
            auto s = sends_.find(id);
            if (s == sends_.end())
                continue;
            Window *w = window(s->second.message.hwnd);
            if (w == nullptr || w->thread != q.conn) {
                finishSend(id, 0, 0);
                continue;
            }
            os2wire::DeliverSend d{id,
                                   s->second.message.hwnd,
                                   s->second.message.msg,
                                   s->second.message.mp1,
                                   s->second.message.mp2,
                                   s->second.senderPid};
            os2wire::Part part{&d, sizeof d};
            StackEntry e{StackEntry::Delivery};
            e.sendId = id;
            q.stack.push_back(e);
            server_.sendTo(*q.conn, os2wire::kOpDeliverSend, 0, &part, 1);
            return;
        }
        if (top.kind == StackEntry::DirectWait)
            return; // the thread itself learns when its direct send is answered
        if (top.kind == StackEntry::WaitSend) {
            if (!top.resultReady)
                return;
            os2wire::Reply r{};
            r.value[0] = top.result;
            r.value[1] = top.delivered;
            uint32_t seq = top.seq;
            q.stack.pop_back();
            reply(*q.conn, seq, r);
            continue;
        }
        os2wire::Qmsg m{};
        bool fromPosts = takePost(q, top.filter, &m);
        if (fromPosts || (!top.postsOnly && takeMessage(q, top.filter, &m))) {
            answerWait(q, m, fromPosts);
            continue;
        }
        // WinPeekMsg, or a thread that went to its rings: nothing there.
        if (top.filter.wait == 0 || top.postsOnly || top.cancelled) {
            os2wire::Reply r{};
            uint32_t seq = top.seq;
            q.stack.pop_back();
            reply(*q.conn, seq, r);
            continue;
        }
        // The thread waits and nothing is queued for it: it has caught up.
        if (q.stack.size() == 1 && q.posts.empty() && q.input.empty() && systemInput_.empty() &&
            rings_.queued(*q.conn) == 0) {
            auto waiters = std::move(q.idleWaiters);
            q.idleWaiters.clear();
            for (auto &[conn, seq] : waiters) {
                os2wire::Reply r{};
                std::string text = "{\"idle\":true}";
                reply(*conn, seq, r, text.data(), text.size());
            }
        }
        return;
    }
}

void WindowManager::finishSend(uint32_t sendId, uint32_t result, uint32_t delivered,
                               const std::string &text) {
    auto it = sends_.find(sendId);
    if (it == sends_.end())
        return;
    SendRecord s = it->second;
    sends_.erase(it);
    if (s.sender == nullptr)
        return;
    if (s.forControl) {
        // A window's description may be as large as its frame: it goes in pieces if need be.
        server_.replyText(*s.sender, s.senderSeq, text, delivered && result ? 0 : 0x00081001u);
        return;
    }
    auto q = queues_.find(s.sender);
    if (q == queues_.end())
        return;
    completeSendWait(*q->second, sendId, result, delivered);
}

void WindowManager::completeSendWait(Queue &q, uint32_t sendId, uint32_t result,
                                     uint32_t delivered) {
    for (StackEntry &e : q.stack) {
        if (e.kind == StackEntry::WaitSend && e.sendId == sendId) {
            e.resultReady = true;
            e.result = result;
            e.delivered = delivered;
        }
    }
    pump(q);
}

void WindowManager::post(Queue &q, const os2wire::Qmsg &m, bool isInput) {
    if (isInput && routing_)
        inputHolders_.insert(&q);
    auto &list = isInput ? q.input : q.posts;
    // Pointer moves coalesce, as PM keeps only the latest one queued.
    if (isInput && m.msg == WM_MOUSEMOVE && !list.empty() && list.back().msg == WM_MOUSEMOVE &&
        list.back().hwnd == m.hwnd) {
        list.back() = m;
    } else {
        list.push_back(m);
    }
    if (isInput)
        pump(q);
    else
        arrived(q);
}

void WindowManager::arrived(Queue &q) {
    pump(q);
    // A thread busy with the posts of its rings asks for these before it takes more of those.
    if (!q.incoming.empty() || !q.posts.empty())
        rings_.attention(*q.conn);
}

uint64_t WindowManager::clockBaseMs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(start_.time_since_epoch()).count());
}

uint32_t WindowManager::capacityOf(const Queue &q) const {
    uint32_t limit = server_.limits().queuedPosts;
    return q.capacity == 0 ? limit : std::min(q.capacity, limit);
}

void WindowManager::answerWait(Queue &q, const os2wire::Qmsg &first, bool fromPosts) {
    StackEntry top = q.stack.back();
    q.stack.pop_back();
    std::vector<os2wire::Qmsg> batch{first};
    // Posts go together; input never does, since each event is routed after the one before.
    if (fromPosts && top.filter.remove != 0) {
        for (auto it = q.posts.begin(); it != q.posts.end() && batch.size() < top.batchMax;) {
            if (matches(top.filter, it->hwnd, it->msg)) {
                batch.push_back(*it);
                it = q.posts.erase(it);
            } else {
                ++it;
            }
        }
    }
    os2wire::Reply r{};
    r.value[0] = 1;
    r.value[1] = static_cast<uint32_t>(batch.size());
    reply(*q.conn, top.seq, r, batch.data(), batch.size() * sizeof(os2wire::Qmsg));
}

void WindowManager::getMsgRequest(Connection &conn, const os2wire::Header &h,
                                  const os2wire::GetMsgBatch &g) {
    // Answers stay well inside one frame.
    constexpr uint32_t kMaxBatch = 4096;
    Queue &q = queueOf(conn);
    if (q.hmq == 0) {
        replyRc(conn, h.seq, pmError(PMERR_NO_MSG_QUEUE));
        return;
    }
    StackEntry wait{StackEntry::WaitMsg};
    wait.seq = h.seq;
    wait.filter = os2wire::GetMsg{g.hwndFilter, g.first, g.last, g.remove, g.wait};
    wait.batchMax = std::clamp<uint32_t>(g.max, 1, kMaxBatch);
    wait.postsOnly = g.postsOnly != 0;
    bool caughtUp = q.input.empty();
    q.stack.push_back(wait);
    pump(q);
    // Asking for posts only, the thread is not back for its input.
    if (!wait.postsOnly)
        inputTaken(q, caughtUp);
}

bool WindowManager::postRingRequest(Connection &conn, const os2wire::Header &h,
                                    const uint8_t *payload) {
    os2wire::Reply r{};
    switch (h.op) {
    case os2wire::kOpPostRingOpen: {
        os2wire::PostRingOpen o;
        if (!os2wire::readHead(h, payload, &o))
            break;
        Window *w = window(o.hwnd);
        Queue *target = queueForWindow(o.hwnd);
        if (w == nullptr || target == nullptr || target->hmq == 0 || w->pid == 0) {
            replyRc(conn, h.seq, pmError(PMERR_INVALID_HWND));
            return true;
        }
        bool created = false;
        PostRings::Ring *ring = nullptr;
        if (target->takesRings)
            ring = rings_.open(conn.pid, *target->conn, target->pid, target->tid,
                               capacityOf(*target), &created);
        if (ring == nullptr) {
            // The sender posts through the server instead.
            replyRc(conn, h.seq, pmError(PMERR_HEAP_OUT_OF_MEMORY));
            return true;
        }
        int fds[2] = {ring->fd, rings_.wakeFd(*target->conn)};
        if (created) {
            os2wire::PostRingNew n{ring->id, conn.pid, ring->slots, ring->capacity};
            os2wire::Part part{&n, sizeof n};
            server_.sendTo(*target->conn, os2wire::kOpPostRingNew, 0, &part, 1, fds, 2);
        }
        r.value[0] = ring->id;
        r.value[1] = ring->slots;
        r.value[2] = ring->capacity;
        r.value[3] = target->pid;
        r.value[4] = target->tid;
        server_.reply(conn, h.seq, r, nullptr, 0, fds, 2);
        return true;
    }
    case os2wire::kOpPostGiven: {
        os2wire::PostRingRef ref;
        if (!os2wire::readHead(h, payload, &ref))
            break;
        PostRings::Ring *ring = rings_.find(ref.ring);
        if (ring == nullptr || ring->senderPid != conn.pid) {
            replyRc(conn, h.seq, pmError(PMERR_INVALID_HWND));
            return true;
        }
        // Sent now on the thread's own connection, they are there before it reads the ring on.
        server_.flushMaps(*ring->receiver);
        replyRc(conn, h.seq, 0);
        return true;
    }
    case os2wire::kOpPostRingBad: {
        os2wire::PostRingRef ref;
        if (!os2wire::readHead(h, payload, &ref))
            break;
        PostRings::Ring *ring = rings_.find(ref.ring);
        if (ring == nullptr || ring->receiver != &conn)
            return true;
        const char *why = ref.reason == os2wire::kRingBadIndex    ? "index out of bounds"
                          : ref.reason == os2wire::kRingBadWindow ? "post for another thread"
                                                                  : "spoilt";
        server_.log("post ring from pid " + std::to_string(ring->senderPid) + " to pid " +
                    std::to_string(conn.pid) + " thread " + std::to_string(conn.tid) +
                    " dropped: " + why);
        server_.journal().add(
            "post_ring_dropped",
            {{"sender", ring->senderPid}, {"pid", conn.pid}, {"tid", conn.tid}, {"reason", why}});
        rings_.dropped(ref.ring);
        return true;
    }
    case os2wire::kOpMsgQueueSetup: {
        os2wire::MsgQueueSetup setup;
        if (!os2wire::readHead(h, payload, &setup))
            break;
        Queue &q = queueOf(conn);
        q.capacity = setup.cmsg;
        q.takesRings = setup.takesRings != 0;
        return true;
    }
    case os2wire::kOpWinGetMsgBatch: {
        os2wire::GetMsgBatch g;
        if (!os2wire::readHead(h, payload, &g))
            break;
        getMsgRequest(conn, h, g);
        return true;
    }
    case os2wire::kOpWinGetMsgCancel: {
        os2wire::GetMsgCancel c;
        if (!os2wire::readHead(h, payload, &c))
            break;
        auto it = queues_.find(&conn);
        if (it == queues_.end())
            return true;
        Queue &q = *it->second;
        for (StackEntry &e : q.stack)
            if (e.kind == StackEntry::WaitMsg && e.seq == c.seq)
                e.cancelled = true;
        pump(q);
        return true;
    }
    default:
        return false;
    }
    if (h.seq != os2wire::kNoAnswer)
        replyRc(conn, h.seq, pmError(PMERR_INVALID_PARAMETERS));
    return true;
}

void WindowManager::placeAmongSiblings(Window &parent, uint32_t hwnd, uint32_t behind) {
    auto &list = parent.children;
    if (behind == HWND_BOTTOM) {
        list.push_back(hwnd);
    } else if (behind == HWND_TOP || behind == 0) {
        list.insert(list.begin(), hwnd);
    } else {
        auto pos = std::find(list.begin(), list.end(), behind);
        list.insert(pos == list.end() ? pos : pos + 1, hwnd);
    }
}

void WindowManager::invalidateTree(uint32_t hwnd) {
    std::vector<uint32_t> todo{hwnd};
    while (!todo.empty()) {
        uint32_t cur = todo.back();
        todo.pop_back();
        Window *w = window(cur);
        if (w == nullptr)
            continue;
        invalidateWindow(*w, nullptr);
        todo.insert(todo.end(), w->children.begin(), w->children.end());
    }
}

namespace {

bool emptyRect(const UpdateRect &r) {
    return r.xLeft >= r.xRight || r.yBottom >= r.yTop;
}

bool containsRect(const UpdateRect &outer, const UpdateRect &inner) {
    return inner.xLeft >= outer.xLeft && inner.xRight <= outer.xRight &&
           inner.yBottom >= outer.yBottom && inner.yTop <= outer.yTop;
}

// More rectangles than this are merged into their bounds: a few keep small repaints small, and
// a long list would cost the renderer more than it saves.
constexpr size_t kMaxUpdateRects = 8;

} // namespace

void WindowManager::invalidateChildren(Window &w, const UpdateRect *rect) {
    if (rect == nullptr) {
        for (uint32_t c : w.children)
            invalidateTree(c);
        return;
    }
    // Down the tree by hand, each child with the rectangle in its own coordinates; rectangles
    // and positions are within the drawing range, so the differences fit.
    std::vector<std::pair<uint32_t, UpdateRect>> todo;
    for (uint32_t c : w.children)
        todo.emplace_back(c, *rect);
    while (!todo.empty()) {
        auto [c, parentRect] = todo.back();
        todo.pop_back();
        Window *child = window(c);
        if (child == nullptr)
            continue;
        UpdateRect r{parentRect.xLeft - child->x, parentRect.yBottom - child->y,
                     parentRect.xRight - child->x, parentRect.yTop - child->y};
        if (r.xRight <= 0 || r.yTop <= 0 || r.xLeft >= child->cx || r.yBottom >= child->cy)
            continue;
        // What lies beyond the child is clipped away for its children too; clipping here keeps
        // the rectangle within the child however deep the tree goes.
        r = UpdateRect{std::max(r.xLeft, 0), std::max(r.yBottom, 0), std::min(r.xRight, child->cx),
                       std::min(r.yTop, child->cy)};
        invalidateWindow(*child, &r);
        for (uint32_t grandchild : child->children)
            todo.emplace_back(grandchild, r);
    }
}

void WindowManager::invalidateWindow(Window &w, const UpdateRect *rect) {
    UpdateRect whole{0, 0, w.cx, w.cy};
    if (!w.updateWhole) {
        UpdateRect r = rect ? UpdateRect{std::max(rect->xLeft, 0), std::max(rect->yBottom, 0),
                                         std::min(rect->xRight, w.cx), std::min(rect->yTop, w.cy)}
                            : whole;
        if (emptyRect(r))
            return;
        if (containsRect(r, whole)) {
            w.updateWhole = true;
            w.update.clear();
        } else if (std::none_of(w.update.begin(), w.update.end(),
                                [&](const UpdateRect &u) { return containsRect(u, r); })) {
            std::erase_if(w.update, [&](const UpdateRect &u) { return containsRect(r, u); });
            w.update.push_back(r);
            if (w.update.size() > kMaxUpdateRects) {
                UpdateRect b = w.update.front();
                for (const UpdateRect &u : w.update)
                    b = UpdateRect{std::min(b.xLeft, u.xLeft), std::min(b.yBottom, u.yBottom),
                                   std::max(b.xRight, u.xRight), std::max(b.yTop, u.yTop)};
                w.update.assign(1, b);
            }
        }
    }
    if (Queue *q = queueForWindow(w.hwnd)) {
        q->invalid.insert(w.hwnd);
        pump(*q);
    }
}

std::vector<UpdateRect> WindowManager::paintRegion(uint32_t hwnd) const {
    auto it = windows_.find(hwnd);
    return it == windows_.end() ? std::vector<UpdateRect>{} : it->second.paintRegion;
}

void WindowManager::forgetWindows(const std::vector<uint32_t> &roots) {
    // Each root with everything inside it, parents before their children; a root inside
    // another one comes with that one.
    std::vector<uint32_t> order;
    std::unordered_set<uint32_t> gone;
    for (uint32_t root : roots) {
        if (gone.count(root) != 0 || windows_.count(root) == 0)
            continue;
        std::vector<uint32_t> todo{root};
        while (!todo.empty()) {
            uint32_t cur = todo.back();
            todo.pop_back();
            auto it = windows_.find(cur);
            if (it == windows_.end() || !gone.insert(cur).second)
                continue;
            order.push_back(cur);
            todo.insert(todo.end(), it->second.children.begin(), it->second.children.end());
        }
    }
    if (order.empty())
        return;
    ++forgetting_;
    auto isGone = [&gone](uint32_t hwnd) { return gone.count(hwnd) != 0; };
    std::set<uint32_t> parents;
    std::set<Connection *> threads;
    for (uint32_t hwnd : order) {
        const Window &w = windows_.at(hwnd);
        if (!isGone(w.parent))
            parents.insert(w.parent);
        if (w.thread != nullptr)
            threads.insert(w.thread);
    }
    for (uint32_t parent : parents)
        if (auto p = windows_.find(parent); p != windows_.end())
            std::erase_if(p->second.children, isGone);
    for (Connection *thread : threads) {
        auto q = queues_.find(thread);
        if (q == queues_.end())
            continue;
        Queue &queue = *q->second;
        rings_.windowGone(*thread); // its senders look at the windows they know of again
        std::erase_if(queue.posts, [&](const os2wire::Qmsg &m) { return isGone(m.hwnd); });
        std::erase_if(queue.input, [&](const os2wire::Qmsg &m) { return isGone(m.hwnd); });
        std::erase_if(queue.timers, [&](const TimerState &t) { return isGone(t.hwnd); });
        std::erase_if(queue.invalid, isGone);
    }
    if (isGone(focus_))
        focus_ = 0;
    if (isGone(active_)) {
        // PM activates the owner of the active window that went, or the next window in z-order.
        successor_ = {true, active_, windows_.at(active_).owner};
        active_ = 0;
    }
    std::erase_if(switchList_, [&](const SwitchItem &e) { return isGone(e.hwnd); });
    if (isGone(capture_))
        capture_ = 0;
    if (isGone(drag2_.hwnd))
        drag2_ = {};
    // Innermost first in the journal, the order their WM_DESTROYs finish in.
    for (auto hwnd = order.rbegin(); hwnd != order.rend(); ++hwnd) {
        auto it = windows_.find(*hwnd);
        server_.journal().add(
            "window_destroyed",
            {{"hwnd", *hwnd}, {"pid", it->second.pid}, {"class", it->second.className}});
        if (auto held = windowsOf_.find(it->second.pid);
            held != windowsOf_.end() && held->second > 0)
            --held->second;
        windows_.erase(it);
    }
    server_.windowsForgotten(order);
    // Sends waiting for them fail now; one their thread already runs is answered by it.
    std::unordered_set<uint32_t> running;
    for (auto &[c, q] : queues_)
        for (const StackEntry &e : q->stack)
            if (e.kind == StackEntry::Delivery)
                running.insert(e.sendId);
    std::vector<uint32_t> failed;
    for (auto &[id, s] : sends_)
        if (isGone(s.message.hwnd) && running.count(id) == 0)
            failed.push_back(id);
    for (uint32_t id : failed)
        finishSend(id, 0, 0);
    if (--forgetting_ == 0 && successor_.pending) {
        successor_.pending = false;
        activateSuccessor(successor_.gone, successor_.owner);
    }
}

bool WindowManager::request(Connection &conn, const os2wire::Header &h, const uint8_t *payload) {
    if (h.op >= os2wire::kOpPostRingOpen && h.op <= os2wire::kOpWinGetMsgCancel)
        return postRingRequest(conn, h, payload);
    os2wire::Reply r{};
    switch (h.op) {
    case os2wire::kOpMsgQueueCreate: {
        Queue &q = queueOf(conn);
        if (q.hmq != 0) {
            replyRc(conn, h.seq, pmError(PMERR_MSG_QUEUE_ALREADY_EXISTS));
            return true;
        }
        q.hmq = nextHmq_++;
        r.value[0] = q.hmq;
        r.value[1] = static_cast<uint32_t>(screenWidth_);
        r.value[2] = static_cast<uint32_t>(screenHeight_);
        r.value[3] = static_cast<uint32_t>(clockBaseMs()); // where QMSG.time counts from
        r.value[4] = capacityOf(q);
        reply(conn, h.seq, r);
        return true;
    }
    case os2wire::kOpMsgQueueDestroy: {
        auto it = queues_.find(&conn);
        if (it == queues_.end() || it->second->hmq == 0) {
            replyRc(conn, h.seq, pmError(PMERR_NO_MSG_QUEUE));
            return true;
        }
        std::vector<uint32_t> mine;
        for (const auto &[hwnd, w] : windows_)
            if (w.thread == &conn)
                mine.push_back(hwnd);
        forgetWindows(mine);
        it->second->hmq = 0;
        rings_.receiverGone(conn);
        it->second->posts.clear();
        it->second->input.clear();
        releaseInput(it->second.get());
        it->second->timers.clear();
        replyRc(conn, h.seq, 0);
        return true;
    }
    case os2wire::kOpWinCreate: {
        os2wire::WinCreate c;
        if (!os2wire::readHead(h, payload, &c))
            break;
        Queue &q = queueOf(conn);
        if (q.hmq == 0) {
            replyRc(conn, h.seq, pmError(PMERR_NO_MSG_QUEUE));
            return true;
        }
        uint32_t parent = resolve(c.parent);
        Window *p = window(parent);
        if (p == nullptr || (c.owner != 0 && window(c.owner) == nullptr)) {
            replyRc(conn, h.seq, pmError(PMERR_INVALID_HWND));
            return true;
        }
        if (!windowAllowed(conn.pid)) {
            server_.log("window refused: pid " + std::to_string(conn.pid) + " holds its limit of " +
                        std::to_string(server_.limits().windows) + " windows");
            replyRc(conn, h.seq, pmError(PMERR_HEAP_OUT_OF_MEMORY));
            return true;
        }
        Window w;
        w.hwnd = nextHwnd_++;
        w.pid = conn.pid;
        w.tid = conn.tid;
        w.thread = &conn;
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
        w.text = tailString(h, payload, sizeof c);
        placeAmongSiblings(*p, w.hwnd, c.behind);
        uint32_t hwnd = w.hwnd;
        server_.journal().add("window_created", {{"hwnd", hwnd},
                                                 {"pid", w.pid},
                                                 {"tid", w.tid},
                                                 {"class", w.className},
                                                 {"id", w.id},
                                                 {"parent", w.parent}});
        windows_[hwnd] = std::move(w);
        ++windowsOf_[conn.pid];
        r.value[0] = hwnd;
        reply(conn, h.seq, r);
        if (c.style & WS_VISIBLE)
            invalidateTree(hwnd);
        return true;
    }
    case os2wire::kOpWinDestroy: {
        os2wire::WinRef ref;
        if (!os2wire::readHead(h, payload, &ref))
            break;
        Window *w = window(ref.hwnd);
        if (w == nullptr || w->hwnd == kDesktop || w->hwnd == kObject) {
            replyRc(conn, h.seq, pmError(PMERR_INVALID_HWND));
            return true;
        }
        // Only the thread that made a window destroys it (its children go with it, whoever made
        // them), so no other process can take a window from under its owner.
        if (w->thread != &conn) {
            refused(conn, "destroy", *w);
            replyRc(conn, h.seq, pmError(PMERR_CALL_FROM_WRONG_THREAD));
            return true;
        }
        // Parent first, then its children, depth first: the order WM_DESTROY arrives in.
        std::vector<uint32_t> order;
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
        if (sizeof(os2wire::Header) + sizeof r + order.size() * sizeof(uint32_t) >
            os2wire::kMaxFrame) {
            server_.log("destroying " + std::to_string(order.size()) +
                        " windows at once is more than one answer holds (pid " +
                        std::to_string(conn.pid) + ")");
            replyRc(conn, h.seq, pmError(PMERR_INVALID_PARAMETERS));
            return true;
        }
        r.value[0] = static_cast<uint32_t>(order.size());
        reply(conn, h.seq, r, order.data(), order.size() * sizeof(uint32_t));
        return true;
    }
    case os2wire::kOpWinDestroyDone: {
        os2wire::WinRef ref;
        if (!os2wire::readHead(h, payload, &ref))
            break;
        Window *w = window(ref.hwnd);
        if (w != nullptr && w->thread != &conn) {
            refused(conn, "forget", *w);
            replyRc(conn, h.seq, pmError(PMERR_CALL_FROM_WRONG_THREAD));
            return true;
        }
        if (w != nullptr && w->hwnd != kDesktop && w->hwnd != kObject)
            forgetWindows({w->hwnd});
        replyRc(conn, h.seq, 0);
        return true;
    }
    case os2wire::kOpWinSetPos: {
        os2wire::WinSetPos s;
        if (!os2wire::readHead(h, payload, &s))
            break;
        Window *w = window(s.hwnd);
        if (w == nullptr || w->hwnd == kDesktop) {
            replyRc(conn, h.seq, pmError(PMERR_INVALID_HWND));
            return true;
        }
        r.value[0] = static_cast<uint32_t>(w->x);
        r.value[1] = static_cast<uint32_t>(w->y);
        r.value[2] = static_cast<uint32_t>(w->cx);
        r.value[3] = static_cast<uint32_t>(w->cy);
        r.value[4] = w->style;
        bool changed = false;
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
        if (s.flags & SWP_HIDE) {
            changed = changed || (w->style & WS_VISIBLE) != 0;
            w->style &= ~WS_VISIBLE;
        }
        if (s.flags & SWP_ZORDER) {
            if (Window *p = window(w->parent)) {
                std::erase(p->children, w->hwnd);
                placeAmongSiblings(*p, w->hwnd, s.behind);
                changed = true;
            }
        }
        uint32_t activateTop = (s.flags & SWP_ACTIVATE) ? activationTarget(w->hwnd) : 0;
        uint32_t hwnd = w->hwnd;
        bool hidActive = (s.flags & SWP_HIDE) && hwnd == active_;
        uint32_t owner = w->owner;
        reply(conn, h.seq, r);
        if (changed)
            invalidateTree(hwnd);
        if (activateTop != 0)
            activate(activateTop);
        else if (hidActive)
            activateSuccessor(hwnd, owner);
        return true;
    }
    case os2wire::kOpWinSetText: {
        os2wire::WinRef ref;
        if (!os2wire::readHead(h, payload, &ref))
            break;
        Window *w = window(ref.hwnd);
        if (w == nullptr) {
            replyRc(conn, h.seq, pmError(PMERR_INVALID_HWND));
            return true;
        }
        // The window hears of its new text in WM_SETWINDOWPARAMS, whose text only a thread of
        // its own process can pass it; another process asks the window with a message instead.
        if (w->pid != conn.pid) {
            refused(conn, "retitle", *w);
            replyRc(conn, h.seq, pmError(PMERR_CALL_FROM_WRONG_THREAD));
            return true;
        }
        w->text = tailString(h, payload, sizeof ref);
        replyRc(conn, h.seq, 0);
        invalidateTree(w->hwnd);
        return true;
    }
    case os2wire::kOpEnable: {
        os2wire::WinRef ref;
        if (!os2wire::readHead(h, payload, &ref))
            break;
        Window *w = window(ref.hwnd);
        if (w == nullptr) {
            replyRc(conn, h.seq, pmError(PMERR_INVALID_HWND));
            return true;
        }
        r.value[0] = (w->style & WS_DISABLED) ? 0 : 1;
        if (ref.value)
            w->style &= ~WS_DISABLED;
        else
            w->style |= WS_DISABLED;
        reply(conn, h.seq, r);
        return true;
    }
    case os2wire::kOpWinQuery: {
        os2wire::WinRef ref;
        if (!os2wire::readHead(h, payload, &ref))
            break;
        Window *w = window(ref.hwnd);
        if (w == nullptr) {
            replyRc(conn, h.seq, pmError(PMERR_INVALID_HWND));
            return true;
        }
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
        std::strncpy(info.className, w->className.c_str(), sizeof info.className - 1);
        std::vector<uint8_t> extra(sizeof info + w->text.size() + 1);
        std::memcpy(extra.data(), &info, sizeof info);
        std::memcpy(extra.data() + sizeof info, w->text.c_str(), w->text.size() + 1);
        reply(conn, h.seq, r, extra.data(), extra.size());
        return true;
    }
    case os2wire::kOpWinRelative:
    case os2wire::kOpWinFromId: {
        os2wire::WinRelative rel;
        if (!os2wire::readHead(h, payload, &rel))
            break;
        Window *w = window(rel.hwnd);
        if (w == nullptr) {
            replyRc(conn, h.seq, pmError(PMERR_INVALID_HWND));
            return true;
        }
        uint32_t found = 0;
        if (h.op == os2wire::kOpWinFromId) {
            for (uint32_t c : w->children)
                if (Window *cw = window(c); cw != nullptr && cw->id == rel.relation) {
                    found = c;
                    break;
                }
        } else {
            Window *p = window(w->parent);
            auto siblings = p ? p->children : std::vector<uint32_t>{};
            auto pos = std::find(siblings.begin(), siblings.end(), w->hwnd);
            switch (rel.relation) {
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
                found = w->owner;
                break;
            case QW_PARENT:
                found = w->parent;
                break;
            case QW_FRAMEOWNER:
                found = w->owner;
                break;
            default:
                replyRc(conn, h.seq, pmError(PMERR_INVALID_FLAG));
                return true;
            }
        }
        r.value[0] = found;
        reply(conn, h.seq, r);
        return true;
    }
    case os2wire::kOpWinFromPoint: {
        os2wire::WinFromPoint fp;
        if (!os2wire::readHead(h, payload, &fp))
            break;
        r.value[0] = windowAt(resolve(fp.hwnd), fp.x, fp.y, fp.children != 0);
        reply(conn, h.seq, r);
        return true;
    }
    case os2wire::kOpMapPoints: {
        os2wire::MapPoints mp;
        if (!os2wire::readHead(h, payload, &mp) || mp.count > 4096 ||
            h.size != sizeof mp + mp.count * 2 * sizeof(int32_t))
            break;
        Window *from = window(mp.from == 0 ? HWND_DESKTOP : mp.from);
        Window *to = window(mp.to == 0 ? HWND_DESKTOP : mp.to);
        if (from == nullptr || to == nullptr) {
            replyRc(conn, h.seq, pmError(PMERR_INVALID_HWND));
            return true;
        }
        int32_t fx, fy, tx, ty;
        screenOrigin(*from, &fx, &fy);
        screenOrigin(*to, &tx, &ty);
        std::vector<int32_t> points(mp.count * 2);
        if (!points.empty())
            std::memcpy(points.data(), payload + sizeof mp, points.size() * sizeof(int32_t));
        // Points far out stop at the edge of the coordinate range rather than wrap around.
        const int64_t dx = int64_t{fx} - tx, dy = int64_t{fy} - ty;
        for (size_t i = 0; i < points.size(); i += 2) {
            points[i] = saturate(points[i] + dx);
            points[i + 1] = saturate(points[i + 1] + dy);
        }
        reply(conn, h.seq, r, points.data(), points.size() * sizeof(int32_t));
        return true;
    }
    case os2wire::kOpWinSend: {
        os2wire::WinMessage m;
        if (!os2wire::readHead(h, payload, &m))
            break;
        Queue &sender = queueOf(conn);
        StackEntry wait{StackEntry::WaitSend};
        wait.seq = h.seq;
        Queue *target = queueForWindow(m.hwnd);
        if (target == nullptr) {
            // A window that is gone, or one nobody serves: the send returns 0.
            r.value[0] = 0;
            r.value[1] = 0;
            reply(conn, h.seq, r);
            return true;
        }
        SendRecord s;
        s.id = nextSend_++;
        s.sender = &conn;
        s.senderSeq = h.seq;
        s.senderPid = conn.pid;
        s.message = m;
        s.message.hwnd = resolve(m.hwnd);
        sends_[s.id] = s;
        wait.sendId = s.id;
        sender.stack.push_back(wait);
        target->incoming.push_back(s.id);
        arrived(*target);
        if (target != &sender)
            pump(sender);
        return true;
    }
    case os2wire::kOpSendResult: {
        os2wire::SendResult res;
        if (!os2wire::readHead(h, payload, &res))
            return true;
        Queue &q = queueOf(conn);
        // A delivery that reached the thread while it ran a direct send it had not announced
        // yet sits below that send's entry here, though the thread ran it on top: find it.
        auto entry = std::find_if(q.stack.rbegin(), q.stack.rend(), [&](const StackEntry &e) {
            return e.kind == StackEntry::Delivery && e.sendId == res.sendId;
        });
        if (entry == q.stack.rend()) {
            server_.log("out-of-order send result from pid " + std::to_string(conn.pid));
            return true;
        }
        q.stack.erase(std::next(entry).base());
        finishSend(
            res.sendId, res.result, 1,
            std::string(reinterpret_cast<const char *>(payload) + sizeof res, h.size - sizeof res));
        pump(q);
        return true;
    }
    case os2wire::kOpDirectBegin:
    case os2wire::kOpDirectEnd: {
        os2wire::DirectMark mark;
        if (!os2wire::readHead(h, payload, &mark) ||
            (mark.kind != os2wire::kDirectRunning && mark.kind != os2wire::kDirectWaiting)) {
            server_.log("malformed direct-send mark from pid " + std::to_string(conn.pid));
            return true;
        }
        Queue &q = queueOf(conn);
        auto kind =
            mark.kind == os2wire::kDirectRunning ? StackEntry::DirectRun : StackEntry::DirectWait;
        if (h.op == os2wire::kOpDirectBegin) {
            if (q.stack.size() >= kMaxNesting) {
                server_.log("direct sends nested too deep from pid " + std::to_string(conn.pid));
                return true;
            }
            q.stack.push_back(StackEntry{kind});
        } else {
            auto entry = std::find_if(q.stack.rbegin(), q.stack.rend(),
                                      [&](const StackEntry &e) { return e.kind == kind; });
            if (entry == q.stack.rend()) {
                server_.log("direct-send end without a begin from pid " + std::to_string(conn.pid));
                return true;
            }
            q.stack.erase(std::next(entry).base());
        }
        pump(q);
        return true;
    }
    case os2wire::kOpWinPost: {
        os2wire::WinMessage m;
        if (!os2wire::readHead(h, payload, &m))
            break;
        Queue *target = m.hwnd == 0 ? &queueOf(conn) : queueForWindow(m.hwnd);
        if (target == nullptr || target->hmq == 0) {
            replyRc(conn, h.seq, pmError(m.hwnd == 0 ? PMERR_NO_MSG_QUEUE : PMERR_INVALID_HWND));
            return true;
        }
        // A full queue refuses the post, as PM's does: WinPostMsg returns FALSE.
        if (target->posts.size() + rings_.queued(*target->conn) >= capacityOf(*target)) {
            replyRc(conn, h.seq, pmError(PMERR_HEAP_OUT_OF_MEMORY));
            return true;
        }
        r.value[0] = 1;
        reply(conn, h.seq, r);
        post(*target, makeMsg(resolve(m.hwnd), m.msg, m.mp1, m.mp2), false);
        return true;
    }
    case os2wire::kOpWinGetMsg: {
        os2wire::GetMsg g;
        if (!os2wire::readHead(h, payload, &g))
            break;
        getMsgRequest(conn, h, {g.hwndFilter, g.first, g.last, g.remove, g.wait, 0, 1, 0});
        return true;
    }
    case os2wire::kOpTimerStart: {
        os2wire::Timer t;
        if (!os2wire::readHead(h, payload, &t))
            break;
        Queue &q = queueOf(conn);
        Window *w = t.hwnd ? window(t.hwnd) : nullptr;
        if ((t.hwnd != 0 && (w == nullptr || w->thread != &conn)) || q.hmq == 0) {
            replyRc(conn, h.seq, pmError(t.hwnd ? PMERR_INVALID_HWND : PMERR_NO_MSG_QUEUE));
            return true;
        }
        bool restart = std::any_of(q.timers.begin(), q.timers.end(), [&](const TimerState &ts) {
            return t.hwnd != 0 && ts.hwnd == t.hwnd && ts.id == t.id;
        });
        if (!restart && timerCount(conn.pid) >= server_.limits().timers) {
            server_.log("timer refused: pid " + std::to_string(conn.pid) + " holds its limit of " +
                        std::to_string(server_.limits().timers) + " timers");
            replyRc(conn, h.seq, pmError(PMERR_HEAP_OUT_OF_MEMORY));
            return true;
        }
        uint32_t id = t.id;
        if (t.hwnd == 0) {
            id = 0x7fff0000u;
            for (const TimerState &ts : q.timers)
                id = std::max(id, ts.id + 1);
        }
        std::erase_if(q.timers,
                      [&](const TimerState &ts) { return ts.hwnd == t.hwnd && ts.id == id; });
        auto period = std::chrono::milliseconds(std::max<uint32_t>(t.period, 1));
        q.timers.push_back(
            TimerState{t.hwnd, id, period, std::chrono::steady_clock::now() + period, false});
        r.value[0] = id;
        reply(conn, h.seq, r);
        return true;
    }
    case os2wire::kOpTimerStop: {
        os2wire::Timer t;
        if (!os2wire::readHead(h, payload, &t))
            break;
        Queue &q = queueOf(conn);
        size_t before = q.timers.size();
        std::erase_if(q.timers,
                      [&](const TimerState &ts) { return ts.hwnd == t.hwnd && ts.id == t.id; });
        r.value[0] = before != q.timers.size();
        reply(conn, h.seq, r);
        return true;
    }
    case os2wire::kOpSetFocus: {
        os2wire::WinRef ref;
        if (!os2wire::readHead(h, payload, &ref))
            break;
        uint32_t target = resolve(ref.hwnd);
        if (target != kDesktop && target != 0 && window(target) == nullptr) {
            replyRc(conn, h.seq, pmError(PMERR_INVALID_HWND));
            return true;
        }
        r.value[0] = focus_;
        focus_ = target == kDesktop ? 0 : target;
        reply(conn, h.seq, r);
        if (focus_ != 0) {
            if (uint32_t top = activationTarget(focus_))
                activate(top);
        }
        return true;
    }
    case os2wire::kOpSetActive:
    case os2wire::kOpSetCapture: {
        os2wire::WinRef ref;
        if (!os2wire::readHead(h, payload, &ref))
            break;
        uint32_t target = resolve(ref.hwnd);
        if (target != kDesktop && target != 0 && window(target) == nullptr) {
            replyRc(conn, h.seq, pmError(PMERR_INVALID_HWND));
            return true;
        }
        if (target == kDesktop)
            target = 0;
        if (h.op == os2wire::kOpSetActive) {
            r.value[0] = active_;
            reply(conn, h.seq, r);
            activate(target ? activationTarget(target) : 0);
            return true;
        }
        r.value[0] = capture_;
        capture_ = target;
        reply(conn, h.seq, r);
        return true;
    }
    case os2wire::kOpSwitchEntry: {
        os2wire::SwitchEntry e;
        if (h.size < sizeof e || !os2wire::readHead(h, payload, &e))
            break;
        const char *text = reinterpret_cast<const char *>(payload + sizeof e);
        std::string title(
            text, strnlen(text, std::min<size_t>(h.size - sizeof e, os2wire::kMaxSwitchTitle)));
        Window *w = window(e.hwnd);
        if (w == nullptr || w->pid != conn.pid) {
            replyRc(conn, h.seq, pmError(PMERR_INVALID_HWND));
            return true;
        }
        auto at = std::find_if(switchList_.begin(), switchList_.end(),
                               [&](const SwitchItem &i) { return i.hwnd == e.hwnd; });
        if (e.what == os2wire::kSwitchRemove) {
            if (at != switchList_.end())
                switchList_.erase(at);
        } else if (e.what == os2wire::kSwitchAdd || e.what == os2wire::kSwitchChange) {
            if (at == switchList_.end())
                at = switchList_.insert(switchList_.end(), SwitchItem{e.hwnd, 0, conn.pid, ""});
            at->flags = e.flags;
            at->title = title;
        } else {
            replyRc(conn, h.seq, pmError(PMERR_INVALID_PARAMETERS));
            return true;
        }
        replyRc(conn, h.seq, 0);
        return true;
    }
    case os2wire::kOpSwitchQuery: {
        std::vector<uint8_t> out;
        for (const SwitchItem &i : switchList_) {
            os2wire::SwitchEntry e{0, i.hwnd, i.flags, i.pid};
            const auto *p = reinterpret_cast<const uint8_t *>(&e);
            out.insert(out.end(), p, p + sizeof e);
            out.insert(out.end(), i.title.begin(), i.title.end());
            out.push_back(0);
        }
        r.value[0] = static_cast<uint32_t>(switchList_.size());
        reply(conn, h.seq, r, out.data(), out.size());
        return true;
    }
    case os2wire::kOpDragState: {
        os2wire::DragState d;
        if (!os2wire::readHead(h, payload, &d))
            break;
        dragState_ = d;
        dragOwner_ = d.active ? conn.pid : 0;
        replyRc(conn, h.seq, 0);
        return true;
    }
    case os2wire::kOpQueryState:
        r.value[0] = focus_;
        r.value[1] = active_;
        r.value[2] = capture_;
        r.value[3] = static_cast<uint32_t>(pointerX_);
        r.value[4] = static_cast<uint32_t>(pointerY_);
        reply(conn, h.seq, r);
        return true;
    case os2wire::kOpSetPointerPos: {
        os2wire::WinFromPoint p;
        if (!os2wire::readHead(h, payload, &p))
            break;
        replyRc(conn, h.seq, 0);
        pointerMoved(p.x, p.y);
        return true;
    }
    case os2wire::kOpInvalidate:
    case os2wire::kOpValidate: {
        os2wire::Invalidate inv;
        if (!os2wire::readHead(h, payload, &inv))
            break;
        Window *w = window(inv.hwnd);
        bool answer = h.op != os2wire::kOpInvalidate || h.seq != os2wire::kNoAnswer;
        if (w == nullptr) {
            if (answer)
                replyRc(conn, h.seq, pmError(PMERR_INVALID_HWND));
            return true;
        }
        uint32_t hwnd = w->hwnd;
        if (answer)
            replyRc(conn, h.seq, 0);
        bool all = inv.xLeft == 0 && inv.yBottom == 0 && inv.xRight == 0 && inv.yTop == 0;
        UpdateRect rect{clampPosition(inv.xLeft), clampPosition(inv.yBottom),
                        clampPosition(inv.xRight), clampPosition(inv.yTop)};
        if (h.op == os2wire::kOpValidate) {
            if (all) {
                w->updateWhole = false;
                w->update.clear();
            } else if (!w->updateWhole) {
                std::erase_if(w->update,
                              [&](const UpdateRect &u) { return containsRect(rect, u); });
            } else if (containsRect(rect, UpdateRect{0, 0, w->cx, w->cy})) {
                w->updateWhole = false;
            }
            if (!w->updateWhole && w->update.empty())
                if (Queue *q = queueForWindow(hwnd))
                    q->invalid.erase(hwnd);
        } else if (visibleOnScreen(*w)) {
            invalidateWindow(*w, all ? nullptr : &rect);
            if (inv.includeChildren)
                invalidateChildren(*w, all ? nullptr : &rect);
        }
        return true;
    }
    case os2wire::kOpBeginPaint: {
        os2wire::WinRef ref;
        if (!os2wire::readHead(h, payload, &ref))
            break;
        Window *w = window(ref.hwnd);
        if (w == nullptr) {
            replyRc(conn, h.seq, pmError(PMERR_INVALID_HWND));
            return true;
        }
        // Nothing invalid (a WM_PAINT sent by the program itself) paints the whole window.
        if (w->updateWhole || w->update.empty())
            w->paintRegion.assign(1, UpdateRect{0, 0, w->cx, w->cy});
        else
            w->paintRegion = std::move(w->update);
        w->update.clear();
        w->updateWhole = false;
        if (Queue *q = queueForWindow(w->hwnd))
            q->invalid.erase(w->hwnd);
        UpdateRect b = w->paintRegion.front();
        for (const UpdateRect &u : w->paintRegion)
            b = UpdateRect{std::min(b.xLeft, u.xLeft), std::min(b.yBottom, u.yBottom),
                           std::max(b.xRight, u.xRight), std::max(b.yTop, u.yTop)};
        os2wire::Reply r{};
        r.value[0] = static_cast<uint32_t>(b.xLeft);
        r.value[1] = static_cast<uint32_t>(b.yBottom);
        r.value[2] = static_cast<uint32_t>(b.xRight);
        r.value[3] = static_cast<uint32_t>(b.yTop);
        reply(conn, h.seq, r);
        return true;
    }
    default:
        return false;
    }
    server_.log("malformed PM request op " + std::to_string(h.op) + " from pid " +
                std::to_string(conn.pid));
    replyRc(conn, h.seq, pmError(PMERR_INVALID_PARAMETERS));
    return true;
}

void WindowManager::connectionClosed(Connection &conn) {
    for (auto &[c, other] : queues_)
        std::erase_if(other->idleWaiters, [&conn](const auto &w) { return w.first == &conn; });
    // A control connection that asked for a description goes: its answer has nowhere to go.
    for (auto &[id, s] : sends_)
        if (s.sender == &conn)
            s.sender = nullptr;
    auto it = queues_.find(&conn);
    // Its windows go; the sends it was running or had queued return 0 to their senders.
    std::vector<uint32_t> mine;
    for (const auto &[hwnd, w] : windows_)
        if (w.thread == &conn)
            mine.push_back(hwnd);
    forgetWindows(mine);
    if (it == queues_.end())
        return;
    rings_.receiverGone(conn);
    std::unique_ptr<Queue> q = std::move(it->second);
    queues_.erase(it);
    releaseInput(q.get());
    for (const StackEntry &e : q->stack)
        if (e.kind == StackEntry::Delivery)
            finishSend(e.sendId, 0, 0);
    for (uint32_t id : q->incoming)
        finishSend(id, 0, 0);
    for (auto &[id, s] : sends_)
        if (s.sender == &conn)
            s.sender = nullptr;
}

void WindowManager::processEnded(uint32_t pid) {
    // Its receivers take what its rings still hold, then let them go.
    for (auto &[receiver, ring] : rings_.senderEnded(pid)) {
        os2wire::PostRingRef ref{ring, 0};
        os2wire::Part part{&ref, sizeof ref};
        server_.sendTo(*receiver, os2wire::kOpPostRingGone, 0, &part, 1);
    }
    if (dragOwner_ != pid)
        return;
    // The drag ends with its source: the image goes, and the window it was over drops its
    // target emphasis as it would when the pointer left it.
    constexpr uint32_t DM_DRAGLEAVE = 0x032D;
    uint32_t target = dragState_.target;
    uint32_t info = dragState_.info;
    dragState_ = {};
    dragOwner_ = 0;
    if (Window *w = window(target); w != nullptr && w->pid != pid)
        notify(target, DM_DRAGLEAVE, info, 0);
}

std::optional<std::chrono::steady_clock::time_point> WindowManager::nextDeadline() const {
    std::optional<std::chrono::steady_clock::time_point> next;
    if (!inputHolders_.empty())
        next = inputHeldSince_ + kInputPatience;
    for (const auto &[c, q] : queues_)
        for (const TimerState &t : q->timers)
            if (!t.pending && (!next || t.due < *next))
                next = t.due;
    return next;
}

void WindowManager::fireTimers() {
    auto now = std::chrono::steady_clock::now();
    if (!inputHolders_.empty() && now >= inputHeldSince_ + kInputPatience) {
        server_.log("input passed on past " + std::to_string(inputHolders_.size()) +
                    " thread(s) that did not come back for their next message");
        inputHolders_.clear();
        routeInput();
    }
    for (auto &[c, q] : queues_) {
        bool any = false;
        for (TimerState &t : q->timers) {
            if (!t.pending && t.due <= now) {
                // One tick waits at most; ticks that fall due meanwhile are not added up.
                t.pending = true;
                t.due = now + t.period;
                any = true;
            }
        }
        if (any)
            pump(*q);
    }
}

void WindowManager::mouseMessage(uint32_t msg, uint32_t target, uint32_t flags) {
    Window *w = window(target);
    Queue *q = queueForWindow(target);
    if (w == nullptr || q == nullptr)
        return;
    int32_t ox, oy;
    screenOrigin(*w, &ox, &oy);
    post(*q,
         makeMsg(target, msg,
                 packPoint(saturate(int64_t{pointerX_} - ox), saturate(int64_t{pointerY_} - oy)),
                 flags << 16),
         true);
}

bool WindowManager::queueInput(const RawInput &in) {
    // Pointer moves coalesce while they wait, as the hardware's would; a flood beyond the bound
    // loses its oldest moves first, never a button or a key.
    if (in.kind == RawInput::Move && !systemInput_.empty() &&
        systemInput_.back().kind == RawInput::Move) {
        systemInput_.back() = in;
    } else {
        if (systemInput_.size() >= kMaxSystemInput) {
            auto move = std::find_if(systemInput_.begin(), systemInput_.end(),
                                     [](const RawInput &e) { return e.kind == RawInput::Move; });
            if (move == systemInput_.end()) {
                server_.log("system input queue full: event refused");
                return false;
            }
            systemInput_.erase(move);
        }
        systemInput_.push_back(in);
    }
    routeInput();
    return true;
}

void WindowManager::routeInput() {
    if (routing_)
        return;
    while (inputHolders_.empty() && !systemInput_.empty()) {
        RawInput in = systemInput_.front();
        systemInput_.pop_front();
        routing_ = true;
        switch (in.kind) {
        case RawInput::Move:
            pointerMoved(in.x, in.y);
            break;
        case RawInput::Button:
            button(in.number, in.down);
            break;
        case RawInput::Key:
            key(in.flags, in.ch, in.vk, in.scan);
            break;
        case RawInput::Wheel:
            wheel(in.y, in.x);
            break;
        }
        routing_ = false;
        if (!inputHolders_.empty())
            inputHeldSince_ = std::chrono::steady_clock::now();
    }
    if (systemInput_.empty())
        for (auto &[conn, q] : queues_)
            if (!q->idleWaiters.empty())
                pump(*q);
}

void WindowManager::inputTaken(Queue &q, bool caughtUp) {
    if (caughtUp && inputHolders_.erase(&q) != 0)
        routeInput();
}

void WindowManager::releaseInput(Queue *q) {
    if (inputHolders_.erase(q) != 0)
        routeInput();
}

void WindowManager::pointerMoved(int32_t x, int32_t y) {
    pointerX_ = std::clamp(x, 0, screenWidth_ - 1);
    pointerY_ = std::clamp(y, 0, screenHeight_ - 1);
    uint32_t target = capture_ ? capture_ : windowAt(kDesktop, pointerX_, pointerY_, true);
    if (target == 0)
        target = kDesktop;
    // Button 2 held and moved far enough: the system starts a drag, as PM does.
    if ((buttons_ & 2) && drag2_.hwnd != 0 && !drag2_.started &&
        (std::abs(pointerX_ - drag2_.x) > kDragThreshold ||
         std::abs(pointerY_ - drag2_.y) > kDragThreshold)) {
        drag2_.started = true;
        Window *w = window(drag2_.hwnd);
        Queue *q = queueForWindow(drag2_.hwnd);
        if (w != nullptr && q != nullptr) {
            int32_t ox, oy;
            screenOrigin(*w, &ox, &oy);
            uint32_t at =
                packPoint(saturate(int64_t{drag2_.x} - ox), saturate(int64_t{drag2_.y} - oy));
            post(*q, makeMsg(drag2_.hwnd, WM_BUTTON2MOTIONSTART, at, 0), true);
            post(*q, makeMsg(drag2_.hwnd, WM_BEGINDRAG, at, 1), true);
        }
    }
    mouseMessage(WM_MOUSEMOVE, target, 0);
}

void WindowManager::notify(uint32_t hwnd, uint32_t msg, uint32_t mp1, uint32_t mp2) {
    Queue *target = queueForWindow(hwnd);
    if (target == nullptr)
        return;
    SendRecord s;
    s.id = nextSend_++;
    s.message = os2wire::WinMessage{hwnd, msg, mp1, mp2};
    sends_[s.id] = s;
    target->incoming.push_back(s.id);
    arrived(*target);
}

void WindowManager::activate(uint32_t top) {
    constexpr uint32_t WM_ACTIVATE = 0x000D;
    if (top == active_)
        return;
    uint32_t old = active_;
    active_ = top;
    // An activated frame comes to the front, here where the z-order is kept, so the news of an
    // activation the user has already moved on from cannot raise it again later.
    if (Window *w = window(top); w != nullptr && w->className == "#1" && w->parent == kDesktop) {
        if (Window *desktop = window(kDesktop);
            desktop != nullptr && !desktop->children.empty() && desktop->children.front() != top) {
            std::erase(desktop->children, top);
            desktop->children.insert(desktop->children.begin(), top);
            invalidateTree(top);
        }
    }
    if (old != 0 && window(old) != nullptr)
        notify(old, WM_ACTIVATE, 0, top);
    if (top != 0)
        notify(top, WM_ACTIVATE, 1, top);
}

// Only frames and windows on their own are activated: a window that a frame owns (a menu, a drag's
// tracking window) leaves that frame active, and a menu of no one leaves activation as it is
// (0: nothing should change).
uint32_t WindowManager::activationTarget(uint32_t hwnd) const {
    uint32_t top = topLevelOf(hwnd);
    for (int depth = 0; depth < 16 && top != 0; ++depth) {
        auto it = windows_.find(top);
        if (it == windows_.end() || it->second.parent == kObject)
            return 0; // object windows are never active
        uint32_t owner = it->second.owner;
        if (owner == 0 || owner == kDesktop || owner == kObject)
            return it->second.className == "#4" ? 0 : top; // a menu is never active
        if (it->second.className == "#1")
            return top;
        uint32_t next = topLevelOf(owner);
        if (next == 0 || next == top)
            return top;
        top = next;
    }
    return 0;
}

bool WindowManager::canActivate(uint32_t hwnd) const {
    auto it = windows_.find(hwnd);
    return it != windows_.end() && !it->second.destroying && (it->second.style & WS_VISIBLE) &&
           it->second.cx > 0 && it->second.cy > 0 && enabledChain(hwnd) &&
           (it->second.className == "#1" || it->second.owner == 0) && it->second.className != "#4";
}

void WindowManager::activateSuccessor(uint32_t gone, uint32_t owner) {
    if (active_ != 0 && active_ != gone && window(active_) != nullptr)
        return; // something else was activated meanwhile
    uint32_t next = 0;
    if (owner != 0 && owner != kDesktop) {
        uint32_t top = activationTarget(owner);
        if (top != 0 && canActivate(top))
            next = top;
    }
    if (next == 0) {
        if (Window *desktop = window(kDesktop)) {
            for (uint32_t c : desktop->children) {
                if (canActivate(c)) {
                    next = c;
                    break;
                }
            }
        }
    }
    if (next != 0)
        activate(next);
}

bool WindowManager::enabledChain(uint32_t hwnd) const {
    for (;;) {
        auto it = windows_.find(hwnd);
        if (it == windows_.end())
            return false;
        if (it->second.style & WS_DISABLED)
            return false;
        if (hwnd == kDesktop || it->second.parent == 0)
            return true;
        hwnd = it->second.parent;
    }
}

void WindowManager::button(int number, bool down) {
    if (number < 1 || number > 3)
        return;
    uint32_t bit = 1u << (number - 1);
    uint32_t target = capture_ ? capture_ : windowAt(kDesktop, pointerX_, pointerY_, true);
    // A disabled window takes no input, and nor does anything inside it.
    if (target != 0 && capture_ == 0 && !enabledChain(target))
        target = 0;
    bool doubleClick = false;
    if (down) {
        buttons_ |= bit;
        if (target != 0 && capture_ == 0) {
            uint32_t top = activationTarget(target);
            if (top != 0)
                activate(top);
        }
        auto now = std::chrono::steady_clock::now();
        doubleClick = target != 0 && lastClick_.hwnd == target && lastClick_.button == number &&
                      now - lastClick_.at < std::chrono::milliseconds(500) &&
                      std::abs(pointerX_ - lastClick_.x) <= 4 &&
                      std::abs(pointerY_ - lastClick_.y) <= 4;
        lastClick_ =
            doubleClick ? LastClick{} : LastClick{target, number, pointerX_, pointerY_, now};
        if (number == 2)
            drag2_ = DragStart{target, pointerX_, pointerY_, false};
    } else {
        buttons_ &= ~bit;
    }
    // Button 2 let go where it was pressed, without a drag: the click asks for a pop-up menu.
    bool contextMenu = !down && number == 2 && capture_ == 0 && drag2_.hwnd != 0 &&
                       drag2_.hwnd == target && !drag2_.started;
    if (!down && number == 2)
        drag2_ = {};
    if (target == 0)
        return;
    // WM_BUTTON1DOWN 0x71, UP 0x72, DBLCLK 0x73; button 2: 0x74..0x76; button 3: 0x77..0x79.
    uint32_t msg = WM_BUTTON1DOWN + static_cast<uint32_t>(number - 1) * 3 +
                   (doubleClick ? 2
                    : down      ? 0
                                : 1);
    mouseMessage(msg, target, 0);
    if (contextMenu) {
        constexpr uint32_t WM_CONTEXTMENU = 0x0424;
        mouseMessage(WM_CONTEXTMENU, target, 1); // fPointer: from the mouse
    }
}

bool WindowManager::systemKey(uint32_t flags, uint32_t vk) {
    constexpr uint32_t KC_VIRTUALKEY = 0x0002, KC_CTRL = 0x0010, KC_ALT = 0x0020, KC_KEYUP = 0x0040,
                       VK_TAB = 0x06, VK_ESC = 0x0F;
    constexpr uint32_t WM_SYSCOMMAND = 0x0021, SC_TASKMANAGER = 0x8011, CMDSRC_ACCELERATOR = 3;
    if (!(flags & KC_VIRTUALKEY) || (vk != VK_TAB && vk != VK_ESC))
        return false;
    bool alt = (flags & KC_ALT) != 0, ctrl = (flags & KC_CTRL) != 0;
    if (alt == ctrl || (ctrl && vk != VK_ESC))
        return false;
    if (flags & KC_KEYUP)
        return true; // the press did it
    if (ctrl) {
        // Ctrl+Esc: the active window's process shows the Window List.
        uint32_t target = active_ != 0 ? active_ : 0;
        if (target == 0)
            if (Window *desktop = window(kDesktop))
                for (uint32_t c : desktop->children)
                    if (canActivate(c)) {
                        target = c;
                        break;
                    }
        // As input, so the keys after it wait until the Window List has the focus.
        if (Queue *q = queueForWindow(target))
            post(*q, makeMsg(target, WM_SYSCOMMAND, SC_TASKMANAGER, CMDSRC_ACCELERATOR), true);
        return true;
    }
    // Alt+Esc sends the active frame to the back and activates the next; Alt+Tab brings the one
    // at the back forward, so repeated presses of either visit every frame.
    Window *desktop = window(kDesktop);
    if (desktop == nullptr)
        return true;
    std::vector<uint32_t> frames;
    for (uint32_t c : desktop->children) {
        auto it = windows_.find(c);
        if (it != windows_.end() && it->second.className == "#1" && canActivate(c))
            frames.push_back(c);
    }
    if (frames.size() < 2 && !(frames.size() == 1 && frames[0] != active_))
        return true;
    uint32_t next = 0;
    if (vk == VK_ESC) {
        uint32_t current = std::find(frames.begin(), frames.end(), active_) != frames.end()
                               ? active_
                               : frames.front();
        std::erase(desktop->children, current);
        auto last = std::find(desktop->children.begin(), desktop->children.end(), frames.back());
        desktop->children.insert(last == desktop->children.end() ? last : last + 1, current);
        next = frames.front() != current ? frames.front() : frames[1];
    } else {
        next = frames.back();
        std::erase(desktop->children, next);
        desktop->children.insert(desktop->children.begin(), next);
    }
    for (uint32_t f : frames)
        invalidateTree(f);
    activate(next);
    return true;
}

// OS/2 2.x mice had no wheel; a notch becomes the scroll message of a scroll bar's arrow, posted
// to the window under the pointer as input, which is what a container or a scroll bar acts on.
void WindowManager::wheel(int vertical, int horizontal) {
    uint32_t target = capture_ ? capture_ : windowAt(kDesktop, pointerX_, pointerY_, true);
    Queue *q = queueForWindow(target);
    if (target == 0 || q == nullptr || !enabledChain(target))
        return;
    constexpr uint32_t kLineUp = 1, kLineDown = 2; // SB_LINEUP / SB_LINELEFT, SB_LINEDOWN / ..RIGHT
    auto notches = [&](uint32_t msg, int count, uint32_t less, uint32_t more) {
        for (int i = 0, n = std::min(std::abs(count), 64); i < n; ++i)
            post(*q, makeMsg(target, msg, 0, (count > 0 ? less : more) << 16), true);
    };
    notches(WM_VSCROLL, vertical, kLineUp, kLineDown);
    notches(WM_HSCROLL, horizontal, kLineDown, kLineUp);
}

void WindowManager::key(uint32_t flags, uint32_t ch, uint32_t vk, uint32_t scan) {
    constexpr uint32_t KC_KEYUP = 0x0040, KC_PREVDOWN = 0x0080, KC_LONEKEY = 0x0100;
    // A key let go with no other key pressed since it went down is a lone key.
    uint32_t keyId = vk != 0 ? vk : 0x10000u | ch;
    if (flags & KC_KEYUP) {
        if (lastKeyDown_ == keyId)
            flags |= KC_LONEKEY;
        lastKeyDown_ = 0;
    } else if (!(flags & KC_PREVDOWN)) {
        lastKeyDown_ = keyId;
    }
    if (systemKey(flags, vk))
        return;
    uint32_t target = focus_ ? focus_ : active_;
    Queue *q = queueForWindow(target);
    if (target == 0 || q == nullptr || !enabledChain(target))
        return;
    uint32_t mp1 = (flags & 0xffff) | (1u << 16) | ((scan & 0xff) << 24);
    uint32_t mp2 = (ch & 0xffff) | ((vk & 0xffff) << 16);
    post(*q, makeMsg(target, WM_CHAR, mp1, mp2), true);
}

bool WindowManager::windowSize(uint32_t hwnd, int32_t *cx, int32_t *cy) const {
    auto it = windows_.find(hwnd);
    if (it == windows_.end() || it->second.destroying)
        return false;
    if (cx != nullptr)
        *cx = it->second.cx;
    if (cy != nullptr)
        *cy = it->second.cy;
    return true;
}

uint32_t WindowManager::windowProcess(uint32_t hwnd) const {
    auto it = windows_.find(hwnd);
    return it == windows_.end() ? 0 : it->second.pid;
}

bool WindowManager::ownedByThread(uint32_t hwnd, const Connection &conn) const {
    auto it = windows_.find(hwnd);
    return it != windows_.end() && it->second.thread == &conn;
}

void WindowManager::refused(const Connection &conn, const char *what, const Window &w) const {
    server_.log(std::string("refused to ") + what + " window " + std::to_string(w.hwnd) +
                " of pid " + std::to_string(w.pid) + " tid " + std::to_string(w.tid) + " for pid " +
                std::to_string(conn.pid) + " tid " + std::to_string(conn.tid));
}

bool WindowManager::windowAllowed(uint32_t pid) {
    uint32_t limit = server_.limits().windows;
    if (windowsOf_[pid] < limit)
        return true;
    // A count that missed a window's end would refuse wrongly: count afresh before refusing.
    windowsOf_.clear();
    for (const auto &[hwnd, w] : windows_)
        ++windowsOf_[w.pid];
    return windowsOf_[pid] < limit;
}

size_t WindowManager::timerCount(uint32_t pid) const {
    size_t n = 0;
    for (const auto &[c, q] : queues_)
        if (q->pid == pid)
            n += q->timers.size();
    return n;
}

std::vector<WindowManager::Visible> WindowManager::visibleWindows() const {
    std::vector<Visible> out;
    // A window to look at, with the origin and clip its parent gives it.
    struct Pending {
        uint32_t hwnd;
        int64_t ox, oy;
        int32_t cl, cb, cr, ct;
    };
    std::vector<Pending> todo;
    // Children draw over their parent, back to front, each with what is inside it on top: the
    // front child is pushed first so that the back one comes off the stack first.
    auto pushChildren = [&](uint32_t hwnd, int64_t ox, int64_t oy, int32_t cl, int32_t cb,
                            int32_t cr, int32_t ct) {
        auto it = windows_.find(hwnd);
        if (it == windows_.end())
            return;
        for (uint32_t child : it->second.children)
            todo.push_back(Pending{child, ox, oy, cl, cb, cr, ct});
    };
    pushChildren(kDesktop, 0, 0, 0, 0, screenWidth_, screenHeight_);
    while (!todo.empty()) {
        Pending p = todo.back();
        todo.pop_back();
        auto w = windows_.find(p.hwnd);
        if (w == windows_.end() || w->second.destroying || (w->second.style & WS_VISIBLE) == 0)
            continue;
        const Window &win = w->second;
        int64_t x = p.ox + win.x, y = p.oy + win.y;
        Visible v{win.hwnd,
                  saturate(x),
                  saturate(y),
                  win.cx,
                  win.cy,
                  saturate(std::max<int64_t>(p.cl, x)),
                  saturate(std::max<int64_t>(p.cb, y)),
                  saturate(std::min<int64_t>(p.cr, x + win.cx)),
                  saturate(std::min<int64_t>(p.ct, y + win.cy))};
        if (v.clipLeft >= v.clipRight || v.clipBottom >= v.clipTop || win.cx <= 0 || win.cy <= 0)
            continue;
        out.push_back(v);
        pushChildren(win.hwnd, x, y, v.clipLeft, v.clipBottom, v.clipRight, v.clipTop);
    }
    return out;
}

nlohmann::json WindowManager::describe(const Window &w, int32_t sx, int32_t sy,
                                       bool visible) const {
    return {{"hwnd", w.hwnd},
            {"pid", w.pid},
            {"tid", w.tid},
            {"class", w.className},
            {"id", w.id},
            {"parent", w.parent},
            {"owner", w.owner},
            {"style", w.style},
            {"text", os2render::cp850ToUtf8(w.text)},
            {"rect", {sx, sy, w.cx, w.cy}},
            {"visible", visible},
            {"timers", timersOf(w)}};
}

nlohmann::json WindowManager::timersOf(const Window &w) const {
    nlohmann::json ids = nlohmann::json::array();
    auto it = w.thread == nullptr ? queues_.end() : queues_.find(w.thread);
    if (it != queues_.end())
        for (const TimerState &t : it->second->timers)
            if (t.hwnd == w.hwnd)
                ids.push_back(t.id);
    return ids;
}

bool WindowManager::controlAsync(Connection &conn, uint32_t seq, uint16_t op,
                                 const std::string &request) {
    if (op == os2wire::kOpCtlIdle) {
        auto j = nlohmann::json::parse(request, nullptr, false);
        Queue *q = queueForWindow(fields::number(j, "hwnd", 0u));
        if (q == nullptr) {
            replyRc(conn, seq, 0x00081001u);
            return true;
        }
        q->idleWaiters.emplace_back(&conn, seq);
        pump(*q);
        return true;
    }
    if (op != os2wire::kOpCtlDescribe)
        return false;
    auto j = nlohmann::json::parse(request, nullptr, false);
    uint32_t hwnd = fields::number(j, "hwnd", 0u);
    Queue *target = queueForWindow(hwnd);
    if (target == nullptr) {
        replyRc(conn, seq, 0x00081001u);
        return true;
    }
    SendRecord s;
    s.id = nextSend_++;
    s.sender = &conn;
    s.senderSeq = seq;
    s.senderPid = conn.pid;
    s.message = os2wire::WinMessage{hwnd, os2wire::kMsgDescribe, 0, 0};
    s.forControl = true;
    sends_[s.id] = s;
    target->incoming.push_back(s.id);
    arrived(*target);
    return true;
}

std::optional<nlohmann::json> WindowManager::control(uint16_t op, const std::string &request) {
    if (op == os2wire::kOpCtlWindows) {
        nlohmann::json out = nlohmann::json::array();
        // Depth first from the desktop, front to back, then the object windows; each window's
        // origin and visibility come down from its parent, so the list costs what it holds.
        struct Pending {
            uint32_t hwnd;
            int64_t ox, oy;
            bool visible;
        };
        std::vector<Pending> todo{{kObject, 0, 0, false}, {kDesktop, 0, 0, true}};
        while (!todo.empty()) {
            Pending cur = todo.back();
            todo.pop_back();
            auto it = windows_.find(cur.hwnd);
            if (it == windows_.end())
                continue;
            const Window &w = it->second;
            int64_t x = cur.ox, y = cur.oy;
            bool visible = cur.visible && (w.style & WS_VISIBLE) != 0 && !w.destroying;
            if (cur.hwnd != kDesktop && cur.hwnd != kObject) {
                x += w.x;
                y += w.y;
                out.push_back(describe(w, saturate(x), saturate(y), visible));
            }
            for (auto c = w.children.rbegin(); c != w.children.rend(); ++c)
                todo.push_back(Pending{*c, x, y, visible});
        }
        nlohmann::json switchList = nlohmann::json::array();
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
        return state;
    }
    if (op == os2wire::kOpCtlInput) {
        auto j = nlohmann::json::parse(request, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("type"))
            return nlohmann::json{{"error", "bad input request"}};
        std::string type = fields::text(j, "type");
        RawInput in;
        bool queued = false;
        if (type == "move") {
            in.kind = RawInput::Move;
            in.x = fields::number(j, "x", 0);
            in.y = fields::number(j, "y", 0);
            queued = queueInput(in);
        } else if (type == "button") {
            in.kind = RawInput::Button;
            in.number = fields::number(j, "button", 1);
            in.down = fields::flag(j, "down", true);
            queued = queueInput(in);
        } else if (type == "wheel") {
            in.kind = RawInput::Wheel;
            in.y = fields::number(j, "dy", 0);
            in.x = fields::number(j, "dx", 0);
            queued = queueInput(in);
        } else if (type == "key") {
            in.kind = RawInput::Key;
            in.flags = fields::number(j, "flags", 0u);
            if (fields::flag(j, "shift", false))
                in.flags |= KC_SHIFT;
            if (fields::flag(j, "ctrl", false))
                in.flags |= KC_CTRL;
            if (fields::flag(j, "alt", false))
                in.flags |= KC_ALT;
            in.ch = fields::number(j, "char", 0u);
            in.vk = fields::number(j, "vk", 0u);
            in.scan = fields::number(j, "scan", 0u);
            queued = queueInput(in);
        } else {
            return nlohmann::json{{"error", "unknown input type " + type}};
        }
        if (!queued)
            return nlohmann::json{{"error", "the system input queue is full"}};
        return nlohmann::json{{"ok", true}};
    }
    if (op == os2wire::kOpCtlPost) {
        auto j = nlohmann::json::parse(request, nullptr, false);
        if (j.is_discarded() || !j.is_object())
            return nlohmann::json{{"error", "bad post request"}};
        uint32_t hwnd = fields::number(j, "hwnd", 0u);
        Queue *q = queueForWindow(hwnd);
        if (q == nullptr)
            return nlohmann::json{{"error", "no such window"}};
        if (q->posts.size() + rings_.queued(*q->conn) >= capacityOf(*q))
            return nlohmann::json{{"error", "the window's queue is full"}};
        post(*q,
             makeMsg(hwnd, fields::number(j, "msg", 0u), fields::number(j, "mp1", 0u),
                     fields::number(j, "mp2", 0u)),
             false);
        return nlohmann::json{{"ok", true}};
    }
    if (op == os2wire::kOpCtlQuit) {
        // A session's shutdown, as OS/2's: every message queue of the program gets WM_QUIT, so
        // its WinGetMsg returns FALSE and the program's own ending runs.
        auto j = nlohmann::json::parse(request, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("pid"))
            return nlohmann::json{{"error", "bad quit request"}};
        uint32_t pid = fields::number(j, "pid", 0u);
        if (fields::flag(j, "forced", false)) {
            server_.journal().add("process_stopped", {{"pid", pid}, {"forced", true}});
            return nlohmann::json{{"ok", true}};
        }
        constexpr uint32_t WM_QUIT = 0x2A;
        unsigned count = 0;
        for (auto &[conn, q] : queues_)
            if (q->pid == pid && q->hmq != 0) {
                post(*q, makeMsg(0, WM_QUIT, 0, 0), false);
                ++count;
            }
        server_.journal().add("quit_posted", {{"pid", pid}, {"queues", count}});
        return nlohmann::json{{"queues", count}};
    }
    return std::nullopt;
}

} // namespace os2server
