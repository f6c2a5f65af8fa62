#pragma once
// Memory the server shares with guests as a memfd whose size (and, where asked, whose further
// writable mappings) the seals fix, so a guest holding its descriptor cannot change it under us.

#include <fcntl.h>

#include <cstddef>

namespace os2server {

#ifndef F_SEAL_FUTURE_WRITE
constexpr int F_SEAL_FUTURE_WRITE = 0x0010; // Linux 5.1: no new writable mapping, no write()
#endif

// Seals that fix the size and the seals themselves.
constexpr int kSizeSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// A memfd of `size` bytes, mapped writable into *mapping before `seals` are added (a mapping made
// first outlives F_SEAL_FUTURE_WRITE); no mapping when `mapping` is null. -1 on any failure,
// with nothing left open or mapped.
int sealedMemory(const char *name, size_t size, int seals, void **mapping);

} // namespace os2server
