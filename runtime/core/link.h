// The guest's connections to the system server: one lifetime connection per process and one
// connection per thread that uses the server. Requests are synchronous; while a thread waits for
// its reply the server may deliver other frames first (objects to map, messages sent to the
// thread's windows), which are handled on the waiting thread, as OS/2 does.
#pragma once

#include "wire.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace os2::link {

// An answer from the server; `extra` points into the thread's receive buffer and stays valid
// until the thread's next request.
struct Answer {
    os2wire::Reply reply{};
    const uint8_t *extra = nullptr;
    size_t extraSize = 0;
    int fd = -1;  // a descriptor that came with the reply; the caller closes it
    int fd2 = -1; // a second one
};

// Memory the server sent as a descriptor, mapped shared and whole with `prot`: null when the
// descriptor is smaller than `size` or cannot be mapped. The caller keeps or closes the descriptor.
void *mapSent(int fd, size_t size, int prot);

// True when this process could reach its session's server (connecting on first use).
bool available();

// Sends a request on the calling thread's connection and waits for its reply. False when there is
// no server or it went away.
bool call(uint16_t op, const void *payload, size_t size, Answer *answer);
bool call(uint16_t op, const os2wire::Part *parts, int nparts, Answer *answer);
// As call, for a WinGetMsg that also waits on `wakeFd` (the rings' eventfd; -1 for none): when it
// is woken, or a new ring arrives, the server is told to end the wait, and its answer is returned
// (a message it had meanwhile, or none).
bool callWakeable(uint16_t op, const void *payload, size_t size, Answer *answer, int wakeFd);

// Handles the frames the server has sent to this thread so far (objects to map, sends, rings)
// without waiting for more.
void absorbFrames();
// Handles what waits for this thread now, without waiting: the server's frames (a new ring,
// objects to map, a send it carries) and the direct sends; true if a direct send ran.
bool serveSends();

// Frames that are not replies (PM deliveries) are handed to this handler, installed once by the
// window manager. It runs on the waiting thread; it returns false for a frame it does not know.
using DeliveryHandler = bool (*)(const os2wire::Header &header, const uint8_t *payload);
void setDeliveryHandler(DeliveryHandler handler);
// Whether the calling thread holds posted messages of its own (taken, or posted to itself) that
// a WinGetMsg waiting at the server would overlook; installed once by the window manager.
void setHeldPostsCheck(bool (*check)());

// Sends a frame without waiting for any reply (answers to deliveries).
bool post(uint16_t op, uint32_t seq, const void *payload, size_t size);

// The calling thread's connection is closed (thread end, or WinTerminate).
void closeThread();

// Direct sends: a PM thread listens for messages sent straight from other threads, so a send
// crosses two socket hops instead of four through the server: on its socket in the session
// folder, or on the socket pairs the server makes to it for senders that cannot name that
// socket. The thread handles them in the waits where PM handles sent messages (WinGetMsg,
// WinPeekMsg, WinSendMsg), before its other frames; the server hears of one only once the
// thread talks to it meanwhile.
void openDirect();  // from the thread's message queue's creation
void closeDirect(); // to its destruction; senders waiting on the thread get 0

// Runs a directly sent message on the calling thread; false when the window is not one of its
// own, and then nothing ran.
using DirectHandler = bool (*)(const os2wire::WinMessage &message, uint32_t senderPid,
                               uint32_t *result);
void setDirectHandler(DirectHandler handler);

// Shared objects given to a process reach it with the server's next frame to it, so sends to
// it go through the server while any are pending: the count of gives not yet known to have
// arrived (0: none), and the note that a server-carried send after `count` gives reached it.
uint32_t givesPending(uint32_t pid);
void givesReached(uint32_t pid, uint32_t count);

enum class DirectOutcome {
    Delivered,   // the receiver's window procedure ran; *result is its answer
    NotThere,    // the receiver has no such window: nothing ran
    Unreachable, // no direct path to that thread (it takes no sends): nothing ran
    Busy,        // that thread takes no more connections or pairs for now: nothing ran
    Lost,        // the receiver ended, or destroyed its queue, before answering
};
// `sent` runs once the message is on its way, before the wait for the answer.
DirectOutcome sendDirect(uint32_t pid, uint32_t tid, const os2wire::WinMessage &message,
                         uint32_t *result, const std::function<void()> &sent = {});

} // namespace os2::link
