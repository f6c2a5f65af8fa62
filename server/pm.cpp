#include "pm.h"

#include "os2values.h"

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

constexpr int32_t kDragThreshold = 4; // pixels of movement that begin a drag

uint32_t packPoint(int32_t x, int32_t y) {
    return (static_cast<uint32_t>(static_cast<uint16_t>(x))) |
           (static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16);
}

// A thread that takes input and does not come back for its next message holds everyone's input;
// past this, the system queue passes the next event on without it.
constexpr auto kInputPatience = std::chrono::seconds(3);
constexpr size_t kMaxSystemInput = 4096; // events waiting for their turn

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
    publishedUpTo_ = nextHwnd_;
    touched_ = {kDesktop, kObject};
    publishChanges();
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
    if (it == windows_.end() || it->second.destroying)
        return nullptr;
    touched_.push_back(it->first);
    return &it->second;
}

const Window *WindowManager::find(uint32_t hwnd) const {
    auto it = windows_.find(resolve(hwnd));
    return it == windows_.end() || it->second.destroying ? nullptr : &it->second;
}

void WindowManager::publishChanges() {
    StatePage &page = server_.statePage();
    os2wire::statepage::State now{focus_, active_, capture_, pointerX_, pointerY_};
    if (!statePublished_ || std::memcmp(&now, &published_, sizeof now) != 0) {
        page.setState(now);
        published_ = now;
        statePublished_ = true;
    }
    // Handles are handed out in order, so the windows made since last time are a range.
    for (; publishedUpTo_ != nextHwnd_; ++publishedUpTo_)
        touched_.push_back(publishedUpTo_);
    if (touched_.empty())
        return;
    std::vector<uint32_t> touched;
    touched.swap(touched_);
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    // A window whose slot another one holds stays out (its readers ask the server) and is
    // tried again when it next changes.
    for (uint32_t hwnd : touched) {
        auto it = windows_.find(hwnd);
        if (it == windows_.end() || it->second.destroying) {
            page.forgetWindow(hwnd);
            continue;
        }
        const Window &w = it->second;
        page.setWindow(os2wire::statepage::WindowState{w.hwnd, w.pid, w.tid, w.parent, w.owner,
                                                       w.id, w.style, w.x, w.y, w.cx, w.cy,
                                                       static_cast<uint32_t>(w.children.size())});
    }
    // What a teardown of many windows needed is not kept.
    if (touched_.capacity() > 4096)
        touched_.shrink_to_fit();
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
            if (remove)
                timerTaken(t, now);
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
        if (q.stack.size() == 1 && postsWaiting(q) == 0 && q.input.empty() &&
            systemInput_.empty()) {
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
        server_.replyText(*s.sender, s.senderSeq, text,
                          delivered && result ? 0 : pmError(PMERR_INVALID_HWND));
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

void WindowManager::stampPost(os2wire::Qmsg &m, uint64_t stampNs) const {
    uint64_t baseNs = clockBaseMs() * 1000000u;
    if (stampNs < baseNs)
        return;
    uint64_t offset = stampNs - baseNs;
    m.time = static_cast<uint32_t>(offset / 1000000u);
    m.reserved = os2wire::kQmsgStamped | static_cast<uint32_t>(offset % 1000000u);
}

void WindowManager::post(Queue &q, const os2wire::Qmsg &posted, bool isInput) {
    if (isInput && routing_)
        inputHolders_.insert(&q);
    os2wire::Qmsg m = posted;
    if (!isInput)
        stampPost(m, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count()));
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
    bool waiting = !q.stack.empty() && q.stack.back().kind != StackEntry::Delivery &&
                   q.stack.back().kind != StackEntry::DirectRun;
    pump(q);
    // A thread that waits for a direct answer it has not told of yet learns that a send waits.
    if (!waiting && !q.incoming.empty())
        server_.sendTo(*q.conn, os2wire::kOpSendsHeld, 0, nullptr, 0);
    // A thread busy with the posts of its rings asks for these before it takes more of those.
    if (!q.incoming.empty() || !q.posts.empty())
        rings_.attention(*q.conn);
}

uint32_t WindowManager::capacityOf(const Queue &q) const {
    uint32_t limit = server_.limits().queuedPosts;
    return q.capacity == 0 ? limit : std::min(q.capacity, limit);
}

size_t WindowManager::postsWaiting(const Queue &q) const {
    return q.posts.size() + rings_.queued(*q.conn);
}

uint64_t WindowManager::clockBaseMs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(start_.time_since_epoch()).count());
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
        if (auto p = windows_.find(parent); p != windows_.end()) {
            std::erase_if(p->second.children, isGone);
            touched_.push_back(parent);
        }
    for (Connection *thread : threads) {
        auto q = queues_.find(thread);
        if (q == queues_.end())
            continue;
        Queue &queue = *q->second;
        rings_.windowGone(*thread); // its senders look at the windows they know of again
        std::erase_if(queue.posts, [&](const os2wire::Qmsg &m) { return isGone(m.hwnd); });
        std::erase_if(queue.input, [&](const os2wire::Qmsg &m) { return isGone(m.hwnd); });
        dropTimers(queue, [&](const TimerState &t) { return isGone(t.hwnd); });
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
    touched_.insert(touched_.end(), order.begin(), order.end());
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

void WindowManager::connectionClosed(Connection &conn) {
    pairs_.threadGone(conn);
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
    dropTimers(*q, [](const TimerState &) { return true; });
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
    // Its receivers take what its rings still hold, then let them go; the server takes what
    // those it carries hold.
    for (PostRings::Ring *ring : rings_.carriedFrom(pid))
        carryPosts(*ring);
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
    std::optional<std::chrono::steady_clock::time_point> next = timers_.earliest();
    if (!inputHolders_.empty() && (!next || inputHeldSince_ + kInputPatience < *next))
        next = inputHeldSince_ + kInputPatience;
    return next;
}

void WindowManager::startTimer(Queue &q, uint32_t hwnd, uint32_t id,
                               std::chrono::milliseconds period) {
    stopTimer(q, hwnd, id);
    TimerState t{hwnd, id, period, Clock::now() + period, false, nextTimerKey_++};
    timers_.set(t.key, t.due);
    timerQueues_[t.key] = &q;
    q.timers.push_back(t);
}

bool WindowManager::stopTimer(Queue &q, uint32_t hwnd, uint32_t id) {
    size_t before = q.timers.size();
    dropTimers(q, [&](const TimerState &t) { return t.hwnd == hwnd && t.id == id; });
    return before != q.timers.size();
}

void WindowManager::dropTimers(Queue &q, const std::function<bool(const TimerState &)> &which) {
    std::erase_if(q.timers, [&](const TimerState &t) {
        if (!which(t))
            return false;
        timers_.cancel(t.key);
        timerQueues_.erase(t.key);
        return true;
    });
}

void WindowManager::timerTaken(TimerState &t, Clock::time_point now) {
    t.pending = false;
    if (t.due <= now)
        t.due = now + t.period;
    timers_.set(t.key, t.due);
}

void WindowManager::fireTimers() {
    auto now = std::chrono::steady_clock::now();
    if (!inputHolders_.empty() && now >= inputHeldSince_ + kInputPatience) {
        server_.log("input passed on past " + std::to_string(inputHolders_.size()) +
                    " thread(s) that did not come back for their next message");
        inputHolders_.clear();
        routeInput();
    }
    // Only the timers that are due come out of the heap; each queue they belong to is looked
    // through once, however many of its timers fell due together.
    std::unordered_map<Queue *, std::unordered_set<Deadlines::Key>> due;
    std::vector<Queue *> order;
    while (auto key = timers_.takeDue(now)) {
        auto it = timerQueues_.find(*key);
        if (it == timerQueues_.end())
            continue;
        auto [slot, fresh] = due.try_emplace(it->second);
        if (fresh)
            order.push_back(it->second);
        slot->second.insert(*key);
    }
    for (Queue *q : order) {
        const auto &keys = due[q];
        for (TimerState &t : q->timers) {
            if (!t.pending && keys.count(t.key) != 0) {
                // One tick waits at most; ticks that fall due meanwhile are not added up.
                t.pending = true;
                t.due = now + t.period;
            }
        }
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

} // namespace os2server
