// The rings that carry posted messages from a sending process straight to a receiving thread
// (wire/postring.h). The server makes each one, hands it to both ends, and keeps it mapped to
// tell the sender what only it may say: that the receiving queue is gone, that a window of that
// thread was destroyed, that messages wait at the server. It forgets a ring with either end, so
// nothing of a process outlives it here.
#pragma once

#include "postring.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace os2server {

struct Connection;

class PostRings {
  public:
    struct Ring {
        uint32_t id = 0;
        uint32_t senderPid = 0;
        Connection *receiver = nullptr;
        int fd = -1;
        // The ends of its own socket pair, which wakes the receiving thread: [0] the receiver's,
        // [1] the sender's. Two open files, so neither end can change how the other waits, and
        // a sender shares nothing with another sender.
        int wakeFds[2] = {-1, -1};
        void *map = nullptr;
        size_t bytes = 0;
        uint32_t slots = 0;
        uint32_t capacity = 0;
        // The receiver could not map it: the server takes its posts, from `carriedFrom` on.
        bool carried = false;
        uint32_t carriedFrom = 0;
        os2wire::PostRingHeader *header() const {
            return static_cast<os2wire::PostRingHeader *>(map);
        }
    };

    PostRings() = default;
    ~PostRings();
    PostRings(const PostRings &) = delete;
    PostRings &operator=(const PostRings &) = delete;

    // The ring from that process to the receiving thread; *created when it was made now. Null
    // when the receiver holds its share of rings already or the system refused the memory.
    Ring *open(uint32_t senderPid, Connection &receiver, uint32_t receiverPid, uint32_t receiverTid,
               uint32_t capacity, bool *created);
    Ring *find(uint32_t id);
    // The receiving thread's inbox page (made with its first ring), to be handed with each ring.
    int inboxFd(const Connection &receiver) const;

    // The receiver could not map the ring: it is closed to its sender, and the server takes the
    // posts made into it from now on (carry).
    void takeOver(Ring &ring);
    // The posts published into a ring taken over since the last look, each copied out, in order;
    // false (and nothing) when the ring says more than it can hold.
    bool carry(Ring &ring, std::vector<os2wire::PostSlot> *posts);

    // A window of that thread was destroyed: senders check their cached windows again.
    void windowGone(const Connection &receiver);
    // Messages wait at the server for that thread: it asks for them before taking more posts.
    // Said on the thread's inbox page, which no sender can write.
    void attention(const Connection &receiver);
    // The posts the rings to that thread hold, not yet taken (as far as they tell).
    size_t queued(const Connection &receiver) const;
    // The receiving queue is gone: its senders are refused from now on, and its rings forgotten.
    void receiverGone(const Connection &receiver);
    // The receiver dropped one ring (it was spoilt): its sender is refused from now on.
    void dropped(uint32_t id);
    // The rings from that process whose posts the server carries.
    std::vector<Ring *> carriedFrom(uint32_t senderPid);
    // The sending process ended: its rings are forgotten here; each (receiver, ring) returned
    // is to be told, so that it takes what is left and unmaps the ring.
    std::vector<std::pair<Connection *, uint32_t>> senderEnded(uint32_t pid);

    // At most this many sending processes have a ring to one thread; the rest post through the
    // server.
    static constexpr size_t kRingsPerReceiver = 64;

  private:
    void forget(uint32_t id);

    std::map<uint32_t, Ring> rings_;
    std::map<std::pair<uint32_t, const Connection *>, uint32_t> byPair_;
    struct Receiver {
        std::vector<uint32_t> rings;
        int inboxFd = -1;
        void *inbox = nullptr; // PostInbox
    };
    void release(Receiver &rec);
    std::map<const Connection *, Receiver> receivers_;
    uint32_t nextId_ = 1;
};

} // namespace os2server
