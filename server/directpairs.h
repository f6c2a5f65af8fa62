// The socket pairs the server makes between a sending thread and a receiving PM thread when the
// receiver has no socket the sender can name (a session folder too deep for a socket address, or
// no listening socket). The server knows both ends are threads of the session, so it tells the
// receiver who is at the other end; from then on the two speak as over a direct socket and the
// server keeps only the count, which bounds what one receiver can be made to hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

namespace os2server {

struct Connection;

class DirectPairs {
  public:
    struct Made {
        uint32_t id = 0;
        int senderEnd = -1;
        int receiverEnd = -1;
    };
    enum class Refusal { kNone, kQuota, kSystem };

    // A new pair from the sending thread to the receiving one, replacing one that sender had to
    // it (a sender asks again only once it has let its end go). Both ends are the caller's to
    // hand over and close. Nothing when the receiver holds its share of pairs already or the
    // system has no descriptors to spare.
    bool make(const Connection &sender, const Connection &receiver, Made *made, Refusal *why);
    // The pair could not be handed over: it never was.
    void unmake(uint32_t id);
    // The thread's queue or connection went: the pairs it held at either end are forgotten.
    void threadGone(const Connection &conn);

    size_t open() const { return byEnds_.size(); }
    uint64_t made() const { return made_; }
    uint64_t refused() const { return refused_; }

    // At most this many sending threads have a pair to one receiving thread; the rest send
    // through the server, as rings have at most this many sending processes.
    static constexpr size_t kPairsPerReceiver = 64;

  private:
    // (sender, receiver) → the pair's id.
    std::map<std::pair<const Connection *, const Connection *>, uint32_t> byEnds_;
    std::map<const Connection *, size_t> perReceiver_;
    uint32_t nextId_ = 1;
    uint64_t made_ = 0;
    uint64_t refused_ = 0;
};

} // namespace os2server
