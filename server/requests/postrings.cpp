// The requests of the rings that carry posts straight to a thread: opening one, the receiver's
// word that it dropped one, gives that must reach the receiver first, the queue's setup, and the
// batched and ended waits of a thread that also takes posts from rings.
#include "os2values.h"
#include "pm.h"
#include "server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace os2server {

bool WindowManager::postRingOpen(const Request &rq, const os2wire::PostRingOpen &o) {
    Window *w = window(o.hwnd);
    Queue *target = queueForWindow(o.hwnd);
    if (w == nullptr || target == nullptr || target->hmq == 0 || w->pid == 0)
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    bool created = false;
    PostRings::Ring *ring = nullptr;
    if (target->takesRings)
        ring = rings_.open(rq.conn.pid, *target->conn, target->pid, target->tid,
                           capacityOf(*target), &created);
    // A ring its receiver could not map: what the sender published since the server last looked
    // goes to the queue before anything the sender posts through the server from now on.
    if (ring != nullptr && ring->carried) {
        carryPosts(*ring);
        ring = nullptr;
    }
    // No ring: the sender posts through the server.
    if (ring == nullptr)
        return rq.refuse(pmError(PMERR_HEAP_OUT_OF_MEMORY));
    if (created) {
        os2wire::PostRingNew n{ring->id, rq.conn.pid, ring->slots, ring->capacity};
        os2wire::Part part{&n, sizeof n};
        int toReceiver[3] = {ring->fd, ring->wakeFds[0], rings_.inboxFd(*target->conn)};
        server_.sendTo(*target->conn, os2wire::kOpPostRingNew, 0, &part, 1, toReceiver, 3);
    }
    int fds[2] = {ring->fd, ring->wakeFds[1]};
    os2wire::Reply r{};
    r.value[0] = ring->id;
    r.value[1] = ring->slots;
    r.value[2] = ring->capacity;
    r.value[3] = target->pid;
    r.value[4] = target->tid;
    rq.reply(r, nullptr, 0, fds, 2);
    return true;
}

bool WindowManager::postRingBad(const Request &rq, const os2wire::PostRingRef &ref) {
    PostRings::Ring *ring = rings_.find(ref.ring);
    if (ring == nullptr || ring->receiver != &rq.conn)
        return true;
    if (ref.reason == os2wire::kRingUnmapped) {
        server_.log("post ring from pid " + std::to_string(ring->senderPid) + " to pid " +
                    std::to_string(rq.conn.pid) + " thread " + std::to_string(rq.conn.tid) +
                    " could not be mapped by its receiver: the server carries its posts");
        rings_.takeOver(*ring);
        carryPosts(*ring);
        return true;
    }
    const char *why = ref.reason == os2wire::kRingBadIndex    ? "index out of bounds"
                      : ref.reason == os2wire::kRingBadWindow ? "post for another thread"
                                                              : "spoilt";
    server_.log("post ring from pid " + std::to_string(ring->senderPid) + " to pid " +
                std::to_string(rq.conn.pid) + " thread " + std::to_string(rq.conn.tid) +
                " dropped: " + why);
    server_.journal().add(
        "post_ring_dropped",
        {{"sender", ring->senderPid}, {"pid", rq.conn.pid}, {"tid", rq.conn.tid}, {"reason", why}});
    rings_.dropped(ref.ring);
    return true;
}

void WindowManager::carryPosts(PostRings::Ring &ring) {
    std::vector<os2wire::PostSlot> posts;
    auto it = queues_.find(ring.receiver);
    if (!rings_.carry(ring, &posts) || it == queues_.end()) {
        if (it != queues_.end()) {
            server_.log("post ring from pid " + std::to_string(ring.senderPid) +
                        " dropped: index out of bounds");
            server_.journal().add("post_ring_dropped", {{"sender", ring.senderPid},
                                                        {"pid", ring.receiver->pid},
                                                        {"tid", ring.receiver->tid},
                                                        {"reason", "index out of bounds"}});
        }
        rings_.dropped(ring.id);
        return;
    }
    Queue &q = *it->second;
    if (posts.empty())
        return;
    const auto nowNs =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
    for (const os2wire::PostSlot &slot : posts) {
        // As the receiver would: nothing for a window of another queue, nor one gone since.
        if (slot.hwnd != 0 && queueForWindow(slot.hwnd) != &q)
            continue;
        os2wire::Qmsg m = makeMsg(slot.hwnd, slot.msg, slot.mp1, slot.mp2);
        // Stamped when it was posted (the ring's stamp is on the server's clock too), never later
        // than now.
        uint64_t stamp = (uint64_t{slot.stampHigh} << 32) | slot.stampLow;
        stampPost(m, std::min(stamp, nowNs));
        q.posts.push_back(m);
    }
    arrived(q);
}

bool WindowManager::postGiven(const Request &rq, const os2wire::PostRingRef &ref) {
    PostRings::Ring *ring = rings_.find(ref.ring);
    if (ring == nullptr || ring->senderPid != rq.conn.pid)
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    // Sent now on the thread's own connection, they are there before it reads the ring on.
    server_.flushMaps(*ring->receiver);
    rq.replyRc(0);
    return true;
}

bool WindowManager::msgQueueSetup(const Request &rq, const os2wire::MsgQueueSetup &setup) {
    Queue &q = queueOf(rq.conn);
    q.capacity = setup.cmsg;
    q.takesRings = setup.takesRings != 0;
    return true;
}

bool WindowManager::winGetMsgBatch(const Request &rq, const os2wire::GetMsgBatch &g) {
    getMsg(rq, g);
    return true;
}

bool WindowManager::winGetMsgCancel(const Request &rq, const os2wire::GetMsgCancel &c) {
    auto it = queues_.find(&rq.conn);
    if (it == queues_.end())
        return true;
    Queue &q = *it->second;
    for (StackEntry &e : q.stack)
        if (e.kind == StackEntry::WaitMsg && e.seq == c.seq)
            e.cancelled = true;
    pump(q);
    return true;
}

} // namespace os2server
