/*
 * Manages shared-memory rings, each carrying posts from one sender process to one receiver
 * connection. open() creates a ring, and the receiver's inbox with its first one; after takeOver()
 * the server itself drains the ring through carry(). rings_, byPair_ and each receiver's list of
 * ids describe the same rings, so removal goes through forget(), which updates all three. The ring
 * headers are shared with other processes, so the code bounds the counters it reads there by its
 * own copy of the capacity.
 */
#include "postrings.h"

#include "sealedmemory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/mman.h>
#include <unistd.h>

namespace os2server {

PostRings::~PostRings() {
    // The ids are copied first because forget() erases from rings_. Inboxes go last, as they
    // belong to receivers and not to single rings.
    std::vector<uint32_t> ids;
    for (const auto &[id, ring] : rings_)
        ids.push_back(id);
    for (uint32_t id : ids)
        forget(id);
    for (auto &[conn, rec] : receivers_)
        release(rec);
}

void PostRings::release(Receiver &rec) {
    if (rec.inbox != nullptr)
        ::munmap(rec.inbox, os2wire::kPostInboxBytes);
    if (rec.inboxFd >= 0)
        ::close(rec.inboxFd);
    // Resetting both fields makes a second release a no-op.
    rec.inbox = nullptr;
    rec.inboxFd = -1;
}

// Gives -1 for an unknown receiver and for one whose inbox was not created. The descriptor still
// belongs to the receiver's record, which closes it.
int PostRings::inboxFd(const Connection &receiver) const {
    auto it = receivers_.find(&receiver);
    return it == receivers_.end() ? -1 : it->second.inboxFd;
}

PostRings::Ring *PostRings::open(uint32_t senderPid, Connection &receiver, uint32_t receiverPid,
                                 uint32_t receiverTid, uint32_t capacity, bool *created) {
    *created = false;
    // A pair has at most one ring, so a repeated request gets the existing one, whatever capacity
    // it asks for, and created stays false.
    if (auto it = byPair_.find({senderPid, &receiver}); it != byPair_.end())
        return &rings_.at(it->second);
    Receiver &rec = receivers_[&receiver];
    if (rec.rings.size() >= kRingsPerReceiver)
        return nullptr;
    // One inbox serves all rings of the receiver. If a later step fails it is kept, and the next
    // open() uses it.
    if (rec.inbox == nullptr) {
        rec.inboxFd =
            sealedMemory("os2-postinbox", os2wire::kPostInboxBytes, kSizeSeals, &rec.inbox);
        if (rec.inboxFd < 0) {
            rec.inbox = nullptr;
            return nullptr;
        }
        static_cast<os2wire::PostInbox *>(rec.inbox)->magic = os2wire::kPostInboxMagic;
    }
    Ring ring;
    // The slot count must be a power of two, because carry() masks positions with slots - 1. The
    // capacity is held to the slot count so that queued posts cannot overlap.
    ring.slots = os2wire::postRingSlotsFor(capacity);
    ring.capacity = std::min(capacity, ring.slots);
    ring.bytes = os2wire::postRingBytes(ring.slots);
    // Sealed at its size: a sender that truncated the object would fault its receiver.
    ring.fd = sealedMemory("os2-postring", ring.bytes, kSizeSeals, &ring.map);
    if (ring.fd < 0)
        return nullptr;
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ring.wakeFds) != 0) {
        ::munmap(ring.map, ring.bytes);
        ::close(ring.fd);
        return nullptr;
    }
    ring.id = nextId_++;
    ring.senderPid = senderPid;
    ring.receiver = &receiver;
    os2wire::PostRingHeader *head = ring.header();
    head->magic = os2wire::kPostRingMagic;
    head->slots = ring.slots;
    head->capacity = ring.capacity;
    head->senderPid = senderPid;
    head->receiverPid = receiverPid;
    head->receiverTid = receiverTid;
    uint32_t id = ring.id;
    // Registered only after every step that can fail, so the error paths above have just the
    // mapping and descriptor to give back.
    rings_.emplace(id, ring);
    byPair_[{senderPid, &receiver}] = id;
    rec.rings.push_back(id);
    *created = true;
    return &rings_.at(id);
}

PostRings::Ring *PostRings::find(uint32_t id) {
    auto it = rings_.find(id);
    return it == rings_.end() ? nullptr : &it->second;
}

// Each ring has its own epoch word, so every ring of the receiver is bumped, carried ones
// included.
void PostRings::windowGone(const Connection &receiver) {
    auto it = receivers_.find(&receiver);
    if (it == receivers_.end())
        return;
    for (uint32_t id : it->second.rings)
        os2wire::ringWord(rings_.at(id).header()->epoch).fetch_add(1);
}

void PostRings::attention(const Connection &receiver) {
    auto it = receivers_.find(&receiver);
    if (it == receivers_.end() || it->second.inbox == nullptr)
        return;
    os2wire::ringWord(static_cast<os2wire::PostInbox *>(it->second.inbox)->attention).fetch_add(1);
}

// Happens once per ring and is not undone. A repeat must not reset carriedFrom, or carry() would
// deliver posts it had already taken.
void PostRings::takeOver(Ring &ring) {
    if (ring.carried)
        return;
    ring.carried = true;
    // Nothing was taken from it: the receiver never had it mapped.
    ring.carriedFrom = 0;
    // Closed before its tail is read (both sequentially consistent): a sender that publishes
    // after that read sees the ring closed and asks again, which carries what it published.
    os2wire::ringWord(ring.header()->closed).store(1);
}

// Succeeds with no posts for a ring that is not carried. False means the tail claims more than the
// capacity; posts is then empty, and neither carriedFrom nor the shared head has moved.
bool PostRings::carry(Ring &ring, std::vector<os2wire::PostSlot> *posts) {
    posts->clear();
    if (!ring.carried)
        return true;
    os2wire::PostRingHeader *head = ring.header();
    uint32_t tail = os2wire::ringWord(head->tail).load();
    // Positions run freely and wrap as unsigned: from 0xFFFFFFFE to 3 is 5 posts. With 8 slots,
    // positions 6 to 8 are read from slots 6, 7 and 0.
    uint32_t count = tail - ring.carriedFrom;
    if (count > ring.capacity)
        return false;
    const auto *slots = reinterpret_cast<const os2wire::PostSlot *>(
        static_cast<const uint8_t *>(ring.map) + os2wire::kPostRingSlotsAt);
    posts->resize(count);
    for (uint32_t i = 0; i < count; ++i)
        std::memcpy(&(*posts)[i], &slots[(ring.carriedFrom + i) & (ring.slots - 1)],
                    sizeof(os2wire::PostSlot));
    // The head moves only after the copy, since the sender may reuse those slots once it sees the
    // new value.
    ring.carriedFrom = tail;
    // The sender reads the head when the ring looks full: what the server took is room again.
    os2wire::ringWord(head->head).store(tail);
    return true;
}

size_t PostRings::queued(const Connection &receiver) const {
    auto it = receivers_.find(&receiver);
    if (it == receivers_.end())
        return 0;
    size_t count = 0;
    for (uint32_t id : it->second.rings) {
        const Ring &ring = rings_.at(id);
        // What a sender publishes into a ring the server carries counts once the server takes
        // it: a sender that never asked again would otherwise fill the queue for everyone.
        if (ring.carried)
            continue;
        // A tail of 10 and a head of 7 count as 3. A claim of 5000 in a ring of capacity 64 counts
        // as 64.
        uint32_t waiting = os2wire::ringWord(ring.header()->tail).load() -
                           os2wire::ringWord(ring.header()->head).load();
        count += std::min(waiting, ring.capacity); // a sender's words are only its own claim
    }
    return count;
}

void PostRings::receiverGone(const Connection &receiver) {
    auto it = receivers_.find(&receiver);
    if (it == receivers_.end())
        return;
    // A copy, because forget() removes each id from the receiver's own list during the loop.
    std::vector<uint32_t> ids = it->second.rings;
    for (uint32_t id : ids)
        forget(id);
    release(it->second);
    receivers_.erase(it);
}

void PostRings::dropped(uint32_t id) {
    if (rings_.count(id) != 0)
        forget(id);
}

// The pointers lead into rings_, so they must not be used after their ring is forgotten.
std::vector<PostRings::Ring *> PostRings::carriedFrom(uint32_t senderPid) {
    std::vector<Ring *> carried;
    for (auto &[id, ring] : rings_)
        if (ring.senderPid == senderPid && ring.carried)
            carried.push_back(&ring);
    return carried;
}

// Returns which receivers had which ring, collected before the rings go. By then the ids are only
// names: find() gives null for them.
std::vector<std::pair<Connection *, uint32_t>> PostRings::senderEnded(uint32_t pid) {
    std::vector<std::pair<Connection *, uint32_t>> told;
    for (const auto &[id, ring] : rings_)
        if (ring.senderPid == pid)
            told.emplace_back(ring.receiver, id);
    for (const auto &[conn, id] : told)
        forget(id);
    return told;
}

void PostRings::forget(uint32_t id) {
    auto it = rings_.find(id);
    if (it == rings_.end())
        return;
    // A reference into rings_, so the map entry is erased last. The closed word lies in the
    // mapping and has to be set before munmap.
    Ring &ring = it->second;
    // Whoever still holds it learns that posts are refused from now on.
    os2wire::ringWord(ring.header()->closed).store(1);
    ::munmap(ring.map, ring.bytes);
    ::close(ring.fd);
    ::close(ring.wakeFds[0]);
    ::close(ring.wakeFds[1]);
    byPair_.erase({ring.senderPid, ring.receiver});
    if (auto rec = receivers_.find(ring.receiver); rec != receivers_.end())
        std::erase(rec->second.rings, id);
    rings_.erase(it);
}

} // namespace os2server
