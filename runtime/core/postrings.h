// Both ends of the rings that carry posted messages straight from a process to a receiving
// thread (wire/postring.h). A receiving thread holds the rings the server handed it, takes their
// posts in each sender's order and trusts nothing in them; a sending process holds one ring per
// receiving thread it posts to, shared by its threads.
#pragma once

#include "postring.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace os2::postrings {

// --- the receiving thread ---

// The server made a ring to this thread (from the frame that brought it, with its descriptors,
// which this takes over). One it cannot map goes back to the server, which carries its posts.
void ringArrived(const os2wire::PostRingNew &ring, int memoryFd, int wakeFd, int inboxFd);
// Its sender ended: what it holds is still taken, then the ring goes.
void ringGone(uint32_t ring);
bool any();
// Whether a ring holds posts not yet taken.
bool queued();

// What the rings' other writers flagged since the last look; each flag is cleared by looking.
enum Signal : unsigned {
    kSignalAttention = 1, // the server holds messages for this thread
    kSignalSend = 2,      // a sender sent a message straight to this thread's socket
};
unsigned signals();

// A post taken from a ring, checked: its window is none of another thread's.
struct Taken {
    os2wire::PostSlot slot;
    uint32_t senderPid;
};
// Tells whether a window belongs to another thread of this process (a post for it is forged).
using ForeignWindow = bool (*)(uint32_t hwnd);
// Receives the posts taken, in the order the thread hands them out, a pass's worth at a time.
using TakenSink = void (*)(const Taken *taken, size_t count);
// Takes up to `max` posts, each ring's in its order and the rings' merged by their stamps, and
// hands them to `sink` as it goes. A ring that says more than it can hold, or carries a post for
// another thread's window, is dropped and the server told. Before a post made after a give it
// handles the server's frames, which may run sent messages (and this again) meanwhile.
size_t take(size_t max, ForeignWindow foreign, TakenSink sink);
// Spins for a moment for a post, true when one came; a receiver that is about to sleep pays a
// few microseconds rather than a wake-up.
bool spinFor(unsigned microseconds);
// Before waiting: tells the senders to wake this thread. False (and nothing told) when a post
// came meanwhile.
bool prepareSleep();
// After the wait: senders need not wake it any more.
void woke();
// Still waiting after a message ran meanwhile: tells the senders again if that one's own wait
// took it back. False when a post is there.
bool rearm();
int wakeFd();
// The thread's queue went: every ring goes.
void closeAll();

// --- the sending process ---

enum class Sent {
    Posted,
    Full,    // the receiving queue holds its capacity of posts
    Refused, // the receiving queue is gone
    Recheck, // a window of that thread was destroyed since `epoch`: *epoch is the new one
    NoRing,  // no ring to that thread: post through the server
};
// Posts to a window of that thread. `gives` (shared objects given to that process and not yet
// known to have reached it) are mapped there before it can take the post. Without `epoch` the
// window was seen there just now, whatever was destroyed since.
Sent post(uint32_t pid, uint32_t tid, const os2wire::PostSlot &slot, uint32_t *epoch,
          uint32_t gives);
// Before a message is sent straight to a window of that thread: the receiver, busy with its
// rings' posts, then looks at its socket first.
void hintSend(uint32_t pid, uint32_t tid, uint32_t hwnd);

} // namespace os2::postrings
