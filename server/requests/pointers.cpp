// The pointer requests: pointers and icons made from their files' bytes, the system pointers,
// their sizes and hot spots, and the handles a process reserves to name its own.
#include "os2values.h"
#include "server.h"

namespace os2server {

bool Server::pointerFromData(const Request &rq, const os2wire::PointerData &d) {
    if (d.size != rq.tail.size())
        return false;
    const uint32_t pid = rq.conn.pid;
    std::string error;
    std::string source = fieldString(d.source, sizeof d.source);
    // A reserved handle was counted when it was reserved.
    if (d.hptr == 0 && pointers_->heldBy(pid) >= limits_.pointers) {
        log("pointer refused (" + source + "): pid " + std::to_string(pid) +
            " holds its limit of " + std::to_string(limits_.pointers) + " pointer handles");
        rq.replyRc(pmError(PMERR_HEAP_OUT_OF_MEMORY));
        return true;
    }
    if (d.hptr != 0) {
        // The process named the handle and does not wait: a refusal goes to the log only.
        if (!pointers_->createAt(pid, d.hptr, rq.tail, source, &error))
            log("not an icon (" + source + ") for handle " + std::to_string(d.hptr) + " of pid " +
                std::to_string(pid) + ": " + error);
        return true;
    }
    bool exhausted = false;
    auto hptr = pointers_->create(pid, rq.tail, source, &error, &exhausted);
    os2wire::Reply r{};
    if (!hptr && exhausted) {
        log("no pointer for pid " + std::to_string(pid) + ": " + error);
        r.rc = pmError(PMERR_HEAP_OUT_OF_MEMORY);
    } else if (!hptr) {
        // Not an icon: the caller gets no handle, and the log says why.
        log("not an icon (" + source + "): " + error);
        r.rc = pmError(PMERR_INVALID_RESOURCE_FORMAT);
    } else {
        r.value[0] = *hptr;
    }
    rq.reply(r);
    return true;
}

bool Server::pointerReserve(const Request &rq, const os2wire::WinRef &ref) {
    // One batch, unless the process asks for several at once (WinRef{count, kSeveralBatches}), as
    // one filling a folder does: every batch it got goes back as a (first, count) pair after the
    // answer, the first also in the answer itself.
    const uint32_t most = ref.value == os2wire::kSeveralBatches ? Pointers::kReservedPerProcess
                                                                : Pointers::kReserveBatch;
    std::vector<uint32_t> ranges;
    for (uint32_t wanted = std::min(ref.hwnd, most); wanted > 0;) {
        size_t held = pointers_->heldBy(rq.conn.pid);
        uint32_t room =
            held < limits_.pointers ? static_cast<uint32_t>(limits_.pointers - held) : 0;
        auto [first, count] = room == 0 ? std::pair<uint32_t, uint32_t>{0, 0}
                                        : pointers_->reserve(rq.conn.pid, std::min(wanted, room));
        if (count == 0)
            break;
        ranges.push_back(first);
        ranges.push_back(count);
        wanted -= std::min(wanted, count);
    }
    os2wire::Reply r{};
    if (!ranges.empty()) {
        r.value[0] = ranges[0];
        r.value[1] = ranges[1];
    }
    rq.reply(r, ranges.data(), ranges.size() * sizeof(uint32_t));
    return true;
}

bool Server::pointerSystem(const Request &rq, const os2wire::WinRef &ref) {
    auto hptr = pointers_->system(ref.hwnd);
    if (!hptr)
        return rq.refuse(pmError(PMERR_PARAMETER_OUT_OF_RANGE));
    rq.replyValue(*hptr);
    return true;
}

bool Server::pointerDestroy(const Request &rq, const os2wire::WinRef &ref) {
    bool destroyed = pointers_->destroy(rq.conn.pid, ref.hwnd);
    rq.replyRc(destroyed ? 0 : pmError(PMERR_INVALID_HPTR));
    return true;
}

bool Server::pointerInfo(const Request &rq, const os2wire::WinRef &ref) {
    const Pointer *p = pointers_->find(ref.hwnd);
    if (p == nullptr)
        return rq.refuse(pmError(PMERR_INVALID_HPTR));
    os2wire::Reply r{};
    r.value[0] = static_cast<uint32_t>(p->width);
    r.value[1] = static_cast<uint32_t>(p->height);
    r.value[2] = static_cast<uint32_t>(p->hotspotX);
    r.value[3] = static_cast<uint32_t>(p->hotspotY);
    rq.reply(r);
    return true;
}

} // namespace os2server
