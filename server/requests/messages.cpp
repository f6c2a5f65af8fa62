// The message requests: message queues, sent and posted messages and their retrieval, the marks
// of direct sends, and the control tool's posts, quits, descriptions and waits for idleness.
#include "os2values.h"
#include "pm.h"
#include "request_fields.h"
#include "server.h"

#include <algorithm>

namespace os2server {
namespace {

// Deeper than any real chain of sends; a thread announcing more is not believed.
constexpr size_t kMaxNesting = 4096;

} // namespace

bool WindowManager::msgQueueCreate(const Request &rq, const NoRecord &) {
    os2wire::Reply r{};
    Queue &q = queueOf(rq.conn);
    if (q.hmq != 0)
        return rq.refuse(pmError(PMERR_MSG_QUEUE_ALREADY_EXISTS));
    q.hmq = nextHmq_++;
    r.value[0] = q.hmq;
    r.value[1] = static_cast<uint32_t>(screenWidth_);
    r.value[2] = static_cast<uint32_t>(screenHeight_);
    r.value[3] = static_cast<uint32_t>(clockBaseMs());
    r.value[4] = capacityOf(q);
    rq.reply(r);
    return true;
}

bool WindowManager::msgQueueDestroy(const Request &rq, const NoRecord &) {
    auto it = queues_.find(&rq.conn);
    if (it == queues_.end() || it->second->hmq == 0)
        return rq.refuse(pmError(PMERR_NO_MSG_QUEUE));
    std::vector<uint32_t> mine;
    for (const auto &[hwnd, w] : windows_)
        if (w.thread == &rq.conn)
            mine.push_back(hwnd);
    forgetWindows(mine);
    it->second->hmq = 0;
    rings_.receiverGone(rq.conn);
    pairs_.threadGone(rq.conn);
    it->second->posts.clear();
    it->second->input.clear();
    releaseInput(it->second.get());
    dropTimers(*it->second, [](const TimerState &) { return true; });
    rq.replyRc(0);
    return true;
}

bool WindowManager::winSend(const Request &rq, const os2wire::WinMessage &m) {
    ++sendsCarried_;
    os2wire::Reply r{};
    Queue &sender = queueOf(rq.conn);
    StackEntry wait{StackEntry::WaitSend};
    wait.seq = rq.seq;
    Queue *target = queueForWindow(m.hwnd);
    if (target == nullptr) {
        // A window that is gone, or one nobody serves: the send returns 0.
        r.value[0] = 0;
        r.value[1] = 0;
        rq.reply(r);
        return true;
    }
    SendRecord s;
    s.id = nextSend_++;
    s.sender = &rq.conn;
    s.senderSeq = rq.seq;
    s.senderPid = rq.conn.pid;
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

bool WindowManager::sendResult(const Request &rq, const os2wire::SendResult &res) {
    Queue &q = queueOf(rq.conn);
    // A delivery that reached the thread while it ran a direct send it had not announced
    // yet sits below that send's entry here, though the thread ran it on top: find it.
    auto entry = std::find_if(q.stack.rbegin(), q.stack.rend(), [&](const StackEntry &e) {
        return e.kind == StackEntry::Delivery && e.sendId == res.sendId;
    });
    if (entry == q.stack.rend()) {
        server_.log("out-of-order send result from pid " + std::to_string(rq.conn.pid));
        return true;
    }
    q.stack.erase(std::next(entry).base());
    finishSend(res.sendId, res.result, 1, std::string(rq.bytes()));
    pump(q);
    return true;
}

bool WindowManager::directBegin(const Request &rq, const os2wire::DirectMark &mark) {
    auto kind = directKind(mark);
    if (!kind)
        return false;
    Queue &q = queueOf(rq.conn);
    if (q.stack.size() >= kMaxNesting) {
        server_.log("direct sends nested too deep from pid " + std::to_string(rq.conn.pid));
        return true;
    }
    q.stack.push_back(StackEntry{*kind});
    pump(q);
    return true;
}

bool WindowManager::directEnd(const Request &rq, const os2wire::DirectMark &mark) {
    auto kind = directKind(mark);
    if (!kind)
        return false;
    Queue &q = queueOf(rq.conn);
    auto entry = std::find_if(q.stack.rbegin(), q.stack.rend(),
                              [&](const StackEntry &e) { return e.kind == *kind; });
    if (entry == q.stack.rend()) {
        server_.log("direct-send end without a begin from pid " + std::to_string(rq.conn.pid));
        return true;
    }
    q.stack.erase(std::next(entry).base());
    pump(q);
    return true;
}

std::optional<WindowManager::StackEntry::Kind>
WindowManager::directKind(const os2wire::DirectMark &mark) {
    if (mark.kind == os2wire::kDirectRunning)
        return StackEntry::DirectRun;
    if (mark.kind == os2wire::kDirectWaiting)
        return StackEntry::DirectWait;
    return std::nullopt;
}

bool WindowManager::winPost(const Request &rq, const os2wire::WinMessage &m) {
    Queue *target = m.hwnd == 0 ? &queueOf(rq.conn) : queueForWindow(m.hwnd);
    if (target == nullptr || target->hmq == 0)
        return rq.refuse(pmError(m.hwnd == 0 ? PMERR_NO_MSG_QUEUE : PMERR_INVALID_HWND));
    // A full queue refuses the post, as PM's does: WinPostMsg returns FALSE.
    if (postsWaiting(*target) >= capacityOf(*target))
        return rq.refuse(pmError(PMERR_HEAP_OUT_OF_MEMORY));
    rq.replyValue(1);
    post(*target, makeMsg(resolve(m.hwnd), m.msg, m.mp1, m.mp2), false);
    return true;
}

bool WindowManager::winGetMsg(const Request &rq, const os2wire::GetMsg &g) {
    getMsg(rq, {g.hwndFilter, g.first, g.last, g.remove, g.wait, 0, 1, 0});
    return true;
}

void WindowManager::getMsg(const Request &rq, const os2wire::GetMsgBatch &g) {
    // Answers stay well inside one frame.
    constexpr uint32_t kMaxBatch = 4096;
    Queue &q = queueOf(rq.conn);
    if (q.hmq == 0) {
        rq.refuse(pmError(PMERR_NO_MSG_QUEUE));
        return;
    }
    StackEntry wait{StackEntry::WaitMsg};
    wait.seq = rq.seq;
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

bool WindowManager::ctlPost(const Request &rq, const NoRecord &) {
    auto j = nlohmann::json::parse(rq.bytes(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return rq.replyJson(nlohmann::json{{"error", "bad post request"}});
    uint32_t hwnd = fields::number(j, "hwnd", 0u);
    Queue *q = queueForWindow(hwnd);
    if (q == nullptr)
        return rq.replyJson(nlohmann::json{{"error", "no such window"}});
    if (postsWaiting(*q) >= capacityOf(*q))
        return rq.replyJson(nlohmann::json{{"error", "the window's queue is full"}});
    post(*q,
         makeMsg(hwnd, fields::number(j, "msg", 0u), fields::number(j, "mp1", 0u),
                 fields::number(j, "mp2", 0u)),
         false);
    return rq.replyJson(nlohmann::json{{"ok", true}});
}

bool WindowManager::ctlQuit(const Request &rq, const NoRecord &) {
    // A session's shutdown, as OS/2's: every message queue of the program gets WM_QUIT, so
    // its WinGetMsg returns FALSE and the program's own ending runs.
    auto j = nlohmann::json::parse(rq.bytes(), nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("pid"))
        return rq.replyJson(nlohmann::json{{"error", "bad quit request"}});
    uint32_t pid = fields::number(j, "pid", 0u);
    if (fields::flag(j, "forced", false)) {
        server_.journal().add("process_stopped", {{"pid", pid}, {"forced", true}});
        return rq.replyJson(nlohmann::json{{"ok", true}});
    }
    unsigned count = 0;
    for (auto &[conn, q] : queues_)
        if (q->pid == pid && q->hmq != 0) {
            post(*q, makeMsg(0, WM_QUIT, 0, 0), false);
            ++count;
        }
    server_.journal().add("quit_posted", {{"pid", pid}, {"queues", count}});
    return rq.replyJson(nlohmann::json{{"queues", count}});
}

bool WindowManager::ctlIdle(const Request &rq, const NoRecord &) {
    auto j = nlohmann::json::parse(rq.bytes(), nullptr, false);
    Queue *q = queueForWindow(fields::number(j, "hwnd", 0u));
    if (q == nullptr)
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    q->idleWaiters.emplace_back(&rq.conn, rq.seq);
    pump(*q);
    return true;
}

// The window describes itself in answer to a message only it understands; its answer goes to
// the control tool as it comes.
bool WindowManager::ctlDescribe(const Request &rq, const NoRecord &) {
    auto j = nlohmann::json::parse(rq.bytes(), nullptr, false);
    uint32_t hwnd = fields::number(j, "hwnd", 0u);
    Queue *target = queueForWindow(hwnd);
    if (target == nullptr)
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    SendRecord s;
    s.id = nextSend_++;
    s.sender = &rq.conn;
    s.senderSeq = rq.seq;
    s.senderPid = rq.conn.pid;
    s.message = os2wire::WinMessage{hwnd, os2wire::kMsgDescribe, 0, 0};
    s.forControl = true;
    sends_[s.id] = s;
    target->incoming.push_back(s.id);
    arrived(*target);
    return true;
}

} // namespace os2server
