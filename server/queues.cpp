/*
 * Keeps each queue in two maps that share ownership of it: one finds it by normalised name, the
 * other by a handle tied to one process. Create and open give out handles, and the calls that take
 * a pid refuse a handle held by another process. A write puts the element in its reading place, so
 * a plain read takes the front. When the owner closes, the name goes and owner becomes 0, while
 * the emptied queue lives on until the last handle to it is closed.
 */
#include "queues.h"

#include "os2values.h"
#include "shm.h"

#include <vector>

namespace os2server {
namespace {

constexpr size_t kMaxElements = 65535; // what one OS/2 queue holds at most

} // namespace

uint32_t Queues::create(uint32_t pid, const std::string &name, uint32_t priority,
                        uint32_t *handle) {
    std::string upper;
    if (!normaliseName(name, "\\QUEUES\\", &upper))
        return ERROR_QUE_INVALID_NAME;
    // The low two bits pick the order, and 3 is none. Bit 2 is accepted but not kept, so 6 gives
    // order 2, while 8 or more is refused.
    uint32_t order = priority & 0x3;
    if (order == 3 || (priority & ~0x7u) != 0)
        return ERROR_INVALID_PARAMETER;
    if (byName_.count(upper) != 0)
        return ERROR_QUE_DUPLICATE;
    auto queue = std::make_shared<Queue>();
    queue->name = upper;
    queue->owner = pid;
    queue->order = order;
    byName_[upper] = queue;
    *handle = nextHandle_++;
    handles_[*handle] = HandleEntry{pid, queue};
    return NO_ERROR;
}

// Walks the names because the owner's close removes the name: a closed queue that writers still
// hold is not counted.
size_t Queues::ownedBy(uint32_t pid) const {
    size_t n = 0;
    for (const auto &[name, queue] : byName_)
        n += queue->owner == pid;
    return n;
}

uint32_t Queues::open(uint32_t pid, const std::string &name, uint32_t *handle, uint32_t *owner) {
    std::string upper;
    if (!normaliseName(name, "\\QUEUES\\", &upper))
        return ERROR_QUE_INVALID_NAME;
    auto it = byName_.find(upper);
    if (it == byName_.end())
        return ERROR_QUE_NAME_NOT_EXIST;
    // A process that opens the same queue again gets the handle it has, as OS/2 does.
    for (const auto &[h, entry] : handles_) {
        // Compares the queue objects, not names: a handle left from a closed queue does not match
        // a newer queue of the same name.
        if (entry.pid == pid && entry.queue == it->second) {
            *handle = h;
            *owner = it->second->owner;
            return NO_ERROR;
        }
    }
    *handle = nextHandle_++;
    handles_[*handle] = HandleEntry{pid, it->second};
    *owner = it->second->owner;
    return NO_ERROR;
}

uint32_t Queues::write(uint32_t pid, uint32_t handle, const QueueElement &element) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.pid != pid || it->second.queue->owner == 0)
        return ERROR_QUE_INVALID_HANDLE;
    Queue &q = *it->second.queue;
    if (element.priority > 15)
        return ERROR_QUE_INVALID_PRIORITY;
    if (q.elements.size() >= kMaxElements)
        return ERROR_QUE_NO_MEMORY;
    QueueElement e = element;
    e.id = q.nextElement++;
    // Zero is skipped on wrap-around because read takes an id of 0 to mean the front element.
    if (q.nextElement == 0)
        q.nextElement = 1;
    e.pid = pid;
    if (q.order == 1) {
        q.elements.push_front(e);
    } else if (q.order == 2) {
        // Higher priority first; equal priorities keep their arrival order.
        auto pos = q.elements.begin();
        // With 9, 5, 5 and 2 waiting, a new 5 passes the 9 and both 5s and goes in before the 2.
        while (pos != q.elements.end() && pos->priority >= e.priority)
            ++pos;
        q.elements.insert(pos, e);
    } else {
        q.elements.push_back(e);
    }
    return NO_ERROR;
}

uint32_t Queues::read(uint32_t pid, uint32_t handle, uint32_t elementId, bool peek,
                      QueueElement *out) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.pid != pid)
        return ERROR_QUE_INVALID_HANDLE;
    Queue &q = *it->second.queue;
    if (q.owner != pid)
        return ERROR_QUE_PROC_NOT_OWNED;
    if (q.elements.empty())
        return ERROR_QUE_EMPTY;
    auto pos = q.elements.begin();
    if (elementId != 0) {
        while (pos != q.elements.end() && pos->id != elementId)
            ++pos;
        if (pos == q.elements.end())
            return ERROR_QUE_ELEMENT_NOT_EXIST;
    }
    *out = *pos;
    // A peeked element keeps its place and its id, so a later read can take it by that id.
    if (!peek)
        q.elements.erase(pos);
    return NO_ERROR;
}

uint32_t Queues::count(uint32_t pid, uint32_t handle, uint32_t *entries) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.pid != pid)
        return ERROR_QUE_INVALID_HANDLE;
    *entries = static_cast<uint32_t>(it->second.queue->elements.size());
    return NO_ERROR;
}

uint32_t Queues::purge(uint32_t pid, uint32_t handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.pid != pid)
        return ERROR_QUE_INVALID_HANDLE;
    if (it->second.queue->owner != pid)
        return ERROR_QUE_PROC_NOT_OWNED;
    it->second.queue->elements.clear();
    return NO_ERROR;
}

uint32_t Queues::close(uint32_t pid, uint32_t handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.pid != pid)
        return ERROR_QUE_INVALID_HANDLE;
    // Keeps the queue alive past both erases; without it the owner's close could free the queue
    // before its owner and elements are reset.
    std::shared_ptr<Queue> queue = it->second.queue;
    handles_.erase(it);
    if (queue->owner == pid) {
        // The owner's close ends the queue: writers' handles go stale.
        byName_.erase(queue->name);
        queue->owner = 0;
        queue->elements.clear();
    }
    return NO_ERROR;
}

// Does not check whose handle it is. The pointer is borrowed, and a later close may free the
// queue.
Queue *Queues::queueOf(uint32_t handle) {
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second.queue.get();
}

uint32_t Queues::ownerOf(uint32_t handle) {
    Queue *q = queueOf(handle);
    return q ? q->owner : 0;
}

void Queues::processEnded(uint32_t pid) {
    // The handles are collected first because close erases from handles_, which would break a loop
    // over it. Going through close also ends the queues the process owned.
    std::vector<uint32_t> mine;
    for (const auto &[h, entry] : handles_)
        if (entry.pid == pid)
            mine.push_back(h);
    for (uint32_t h : mine)
        close(pid, h);
}

} // namespace os2server
