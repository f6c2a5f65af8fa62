#include "postrings.h"

#include "sealedmemory.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <sys/mman.h>
#include <unistd.h>

namespace os2server {

PostRings::~PostRings() {
    std::vector<uint32_t> ids;
    for (const auto &[id, ring] : rings_)
        ids.push_back(id);
    for (uint32_t id : ids)
        forget(id);
}

PostRings::Ring *PostRings::open(uint32_t senderPid, Connection &receiver, uint32_t receiverPid,
                                 uint32_t receiverTid, uint32_t capacity, bool *created) {
    *created = false;
    if (auto it = byPair_.find({senderPid, &receiver}); it != byPair_.end())
        return &rings_.at(it->second);
    Receiver &rec = receivers_[&receiver];
    if (rec.rings.size() >= kRingsPerReceiver)
        return nullptr;
    Ring ring;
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

void PostRings::windowGone(const Connection &receiver) {
    auto it = receivers_.find(&receiver);
    if (it == receivers_.end())
        return;
    for (uint32_t id : it->second.rings)
        os2wire::ringWord(rings_.at(id).header()->epoch).fetch_add(1);
}

void PostRings::attention(const Connection &receiver) {
    auto it = receivers_.find(&receiver);
    if (it == receivers_.end())
        return;
    for (uint32_t id : it->second.rings)
        os2wire::ringWord(rings_.at(id).header()->attention).store(1);
}

size_t PostRings::queued(const Connection &receiver) const {
    auto it = receivers_.find(&receiver);
    if (it == receivers_.end())
        return 0;
    size_t count = 0;
    for (uint32_t id : it->second.rings) {
        const Ring &ring = rings_.at(id);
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
    std::vector<uint32_t> ids = it->second.rings;
    for (uint32_t id : ids)
        forget(id);
    receivers_.erase(it);
}

void PostRings::dropped(uint32_t id) {
    if (rings_.count(id) != 0)
        forget(id);
}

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
