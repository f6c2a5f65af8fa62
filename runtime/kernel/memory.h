// The process's view of memory objects: private objects and its mappings of shared ones.
#pragma once

#include <cstdint>

namespace os2::memory {

// Maps a shared object the server handed over (at its arena address, from `offset` in the fd);
// the fd stays the caller's.
bool mapShared(uint32_t base, uint32_t size, uint32_t access, int fd, uint32_t offset = 0);

// A reference to a shared object that reached this process by DosGiveSharedMem (one the server
// counts). The ones nobody in it has claimed yet: the drag code claims one per drag message, and
// gives back one that came with a message its window left to default processing.
void giftReceived(uint32_t base);
bool claimGift(uint32_t base); // false when none is waiting

} // namespace os2::memory
