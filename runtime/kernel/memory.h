// The process's view of memory objects: private objects and its mappings of shared ones.
#pragma once

#include <cstdint>

namespace os2::memory {

// Maps a shared object the server handed over (at its arena address); the fd stays the caller's.
bool mapShared(uint32_t base, uint32_t size, uint32_t access, int fd);

} // namespace os2::memory
