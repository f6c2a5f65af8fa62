// Frames that wait for no answer, held back and sent to the server together, as an X client
// buffers its requests: one system call, and one wake-up of the server, for many of them.
//
// What is held leaves before anything else the process says to anyone: every frame any of its
// threads sends to the server or to another thread, every post through a ring, and the end of a
// thread's connection send it first, on that thread's connection. So whoever hears from this
// process of something a held frame made (an icon's handle) finds it made. Only frames whose
// meaning does not depend on which of the process's connections carries them may be held.
#pragma once

#include "wire.h"

#include <cstddef>
#include <cstdint>

namespace os2::batch {

// Holds a frame (sent with seq kNoAnswer) for the server, its payload made of the parts in turn;
// false when there is no server, and then nothing is held.
bool hold(uint16_t op, const os2wire::Part *parts, int nparts);
inline bool hold(uint16_t op, const void *payload, size_t size) {
    os2wire::Part part{payload, size};
    return hold(op, &part, 1);
}

// Sends what the process holds, on the calling thread's connection; one load when nothing is.
void flush();

} // namespace os2::batch
