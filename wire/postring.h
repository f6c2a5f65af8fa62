// Posted messages that go straight from a sending process to a receiving thread: one ring per
// (sending process, receiving thread) in a shared object the server creates and maps into both.
// The sender appends without a system call while the receiver is awake and wakes it, only when the
// receiver has said it sleeps, through the socket pair that comes with the ring: each end its own
// open file, so neither end can make the other wait (a send never waits; a full socket means the
// receiver has wakes enough), and a sender shares nothing with another sender.
// Only the sending process and the server can write a ring besides its receiver, so a hostile
// sender spoils no one else's: the receiver keeps its own head, bounds every index it reads, and
// copies each message out before it looks at it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace os2wire {

constexpr uint32_t kPostRingMagic = 0x474e5250u; // "PRNG"

// Flags of a slot.
constexpr uint32_t kSlotAfterGive = 1; // shared objects were given to the receiver before it

// `stampLow`/`stampHigh`: CLOCK_MONOTONIC in ns when it was posted, which orders the posts of
// several senders as one queue would, and gives QMSG.time.
struct PostSlot {
    uint32_t hwnd;
    uint32_t msg;
    uint32_t mp1;
    uint32_t mp2;
    uint32_t flags;
    uint32_t reserved;
    uint32_t stampLow;
    uint32_t stampHigh;
};
static_assert(sizeof(PostSlot) == 32);

// The shared object's head; the slots follow at kPostRingSlotsAt. Fields are written by one side
// each, as noted, and read through atomic references. Tail, head and the rest lie on cache lines
// of their own: the receiver writes its head back once for all it took in one look, and the
// sender reads it only when the ring seems full, so neither pulls the other's line on each post.
struct PostRingHeader {
    uint32_t magic;       // server
    uint32_t slots;       // server: a power of two
    uint32_t capacity;    // server: the receiving queue's size, posts waiting at most
    uint32_t senderPid;   // server
    uint32_t receiverPid; // server
    uint32_t receiverTid; // server
    uint32_t reserved0[10];
    uint32_t tail; // sender: posts published so far
    uint32_t reserved1[15];
    uint32_t head; // receiver: posts taken so far
    uint32_t reserved2[15];
    uint32_t sleeping; // receiver: 1 while it waits to be woken; the sender clears it
    uint32_t epoch;    // server: bumped when a window of the receiving thread is destroyed
    uint32_t closed;   // server: posts are refused (the queue is gone, or the server took
                       // the ring's posts over); a sender that sees it after publishing asks
                       // the server to take what it published
    uint32_t sendHint; // sender: it has sent a message straight to the receiver's socket
    uint32_t reserved3[12];
};
static_assert(sizeof(PostRingHeader) == 256);
static_assert(offsetof(PostRingHeader, tail) == 64);
static_assert(offsetof(PostRingHeader, head) == 128);
static_assert(offsetof(PostRingHeader, sleeping) == 192);

// What the server tells one receiving thread, on a page of its own that no sender maps: a sender
// can write every word of its ring, so nothing the receiver must not miss may live there.
struct PostInbox {
    uint32_t magic;     // server: kPostInboxMagic
    uint32_t attention; // server: bumped whenever it holds a sent or posted message for the thread
    uint32_t reserved[14];
};
static_assert(sizeof(PostInbox) == 64);
constexpr uint32_t kPostInboxMagic = 0x58424e49u; // "INBX"
constexpr size_t kPostInboxBytes = 4096;

constexpr size_t kPostRingSlotsAt = sizeof(PostRingHeader);
constexpr uint32_t kPostRingMaxSlots = 1u << 16;

constexpr size_t postRingBytes(uint32_t slots) {
    size_t bytes = kPostRingSlotsAt + size_t{slots} * sizeof(PostSlot);
    return (bytes + 4095) & ~size_t{4095};
}

// The smallest power of two that holds `capacity` posts.
constexpr uint32_t postRingSlotsFor(uint32_t capacity) {
    uint32_t slots = 16;
    while (slots < capacity && slots < kPostRingMaxSlots)
        slots <<= 1;
    return slots;
}

inline std::atomic_ref<uint32_t> ringWord(uint32_t &word) {
    return std::atomic_ref<uint32_t>(word);
}

// The two halves of the wake handshake. Each side stores its word and then loads the other's,
// both sequentially consistent, so at least one of them sees the other's store: either the
// sender sees the receiver asleep and wakes it, or the receiver sees the post and stays up. A
// release store alone would let the processor's store buffer hold the tail back past the load of
// `sleeping` (x86 orders a store before a later load only with a fence), and both would miss.
//
// The sender's half: publishes `tail`; true when the receiver said it sleeps (the sender has
// taken the word back, so of several senders only one wakes it).
inline bool publishTail(PostRingHeader &h, uint32_t tail) {
    ringWord(h.tail).store(tail, std::memory_order_seq_cst);
    return ringWord(h.sleeping).load(std::memory_order_seq_cst) != 0 &&
           ringWord(h.sleeping).exchange(0, std::memory_order_seq_cst) != 0;
}

// The receiver's half: says it sleeps; true when nothing was published past `head` meanwhile.
inline bool announceSleep(PostRingHeader &h, uint32_t head) {
    ringWord(h.sleeping).store(1, std::memory_order_seq_cst);
    return ringWord(h.tail).load(std::memory_order_seq_cst) == head;
}

// Qmsg.reserved of a posted message the server hands a thread: kQmsgStamped with the nanoseconds
// past QMSG.time's millisecond, so that the thread merges the server's posts with its rings' by
// when they were posted (a ring's stamps count the same clock, and QMSG.time the milliseconds
// from the server's clock base). Input, timers and paint carry no stamp.
constexpr uint32_t kQmsgStamped = 0x80000000u;
constexpr uint32_t kQmsgStampNs = 0x000fffffu;

// Why a receiver dropped a ring (PostRingRef.reason of kOpPostRingBad).
constexpr uint32_t kRingBadIndex = 1;  // more posts published than the ring holds
constexpr uint32_t kRingBadWindow = 2; // a post for a window of another thread
// It could not map the ring (or its inbox page) it was handed: the server takes over the posts
// made into it, in order, closes it, and carries that sender's posts to the thread from then on.
constexpr uint32_t kRingUnmapped = 3;

// kOpPostRingOpen: the window to post to. The reply carries the ring and the sender's wake socket,
// value[0] the ring's id, [1] its slots, [2] the queue's capacity, [3] the receiver's pid, [4]
// its tid.
struct PostRingOpen {
    uint32_t hwnd;
    uint32_t reserved;
};
static_assert(sizeof(PostRingOpen) == 8);

// kOpPostRingNew (server → receiving thread), with the ring's memory, the receiver's wake socket
// and the thread's inbox page (the same page with every ring).
struct PostRingNew {
    uint32_t ring;
    uint32_t senderPid;
    uint32_t slots;
    uint32_t capacity;
};
static_assert(sizeof(PostRingNew) == 16);

// kOpPostRingGone (server → receiver: the sender ended; take what is left and unmap) and
// kOpPostRingBad (receiver → server, seq kNoAnswer: the ring was dropped, for the reason given).
struct PostRingRef {
    uint32_t ring;
    uint32_t reason;
};
static_assert(sizeof(PostRingRef) == 8);

// kOpWinGetMsgBatch: as kOpWinGetMsg, and the reply may carry every posted message that matches
// (value[1] of them, Qmsg each), up to `max`; with `postsOnly` it answers at once with posts only,
// after handing the thread the messages sent to it.
struct GetMsgBatch {
    uint32_t hwndFilter;
    uint32_t first;
    uint32_t last;
    uint32_t remove;
    uint32_t wait;
    uint32_t postsOnly;
    uint32_t max;
    uint32_t reserved;
};
static_assert(sizeof(GetMsgBatch) == 32);

// kOpWinGetMsgCancel (seq kNoAnswer): the thread's wait of that request ends with nothing, unless
// a message is already there; woken by a ring, it goes to take what the ring holds.
struct GetMsgCancel {
    uint32_t seq;
    uint32_t reserved;
};
static_assert(sizeof(GetMsgCancel) == 8);

// kOpMsgQueueSetup (seq kNoAnswer), after the queue's creation: it holds `cmsg` posts at most
// (WinCreateMsgQueue's; 0 for the default), and with `takesRings` its thread takes posts from
// rings. Senders to a thread that never said so post through the server.
struct MsgQueueSetup {
    uint32_t cmsg;
    uint32_t takesRings;
};
static_assert(sizeof(MsgQueueSetup) == 8);

} // namespace os2wire
