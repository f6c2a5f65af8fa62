#include "directpairs.h"

#include <sys/socket.h>

namespace os2server {

bool DirectPairs::make(const Connection &sender, const Connection &receiver, Made *made,
                       Refusal *why) {
    *why = Refusal::kNone;
    auto key = std::make_pair(&sender, &receiver);
    auto existing = byEnds_.find(key);
    if (existing == byEnds_.end() && perReceiver_[&receiver] >= kPairsPerReceiver) {
        ++refused_;
        *why = Refusal::kQuota;
        return false;
    }
    int ends[2];
    // Non-blocking at both ends, as a direct socket is: a receiver that has stopped reading
    // never holds a sender up in a send, nor the other way round.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        ++refused_;
        *why = Refusal::kSystem;
        return false;
    }
    if (existing == byEnds_.end()) {
        existing = byEnds_.emplace(key, 0).first;
        ++perReceiver_[&receiver];
    }
    existing->second = nextId_++;
    if (nextId_ == 0)
        nextId_ = 1;
    ++made_;
    made->id = existing->second;
    made->senderEnd = ends[0];
    made->receiverEnd = ends[1];
    return true;
}

void DirectPairs::unmake(uint32_t id) {
    for (auto it = byEnds_.begin(); it != byEnds_.end(); ++it) {
        if (it->second != id)
            continue;
        if (auto count = perReceiver_.find(it->first.second);
            count != perReceiver_.end() && --count->second == 0)
            perReceiver_.erase(count);
        byEnds_.erase(it);
        return;
    }
}

void DirectPairs::threadGone(const Connection &conn) {
    for (auto it = byEnds_.begin(); it != byEnds_.end();) {
        if (it->first.first != &conn && it->first.second != &conn) {
            ++it;
            continue;
        }
        if (auto count = perReceiver_.find(it->first.second);
            count != perReceiver_.end() && --count->second == 0)
            perReceiver_.erase(count);
        it = byEnds_.erase(it);
    }
    perReceiver_.erase(&conn);
}

} // namespace os2server
