// The layout of a sub-allocation pool (DosSubSetMem) in shared memory, which the guest runtime
// writes and the server reads to say how many blocks each pool has handed out.
//
// The header sits at the pool's base, followed by the block map: one bit for every 8-byte grain
// the pool may ever cover, set where a block that was handed out and not taken back begins.
// Blocks themselves start at `dataStart`. Offsets rather than pointers keep it meaningful at any
// address; only fixed-width fields, so that both builds agree. The lock is the guests' own
// (a futex word holding its owner's thread id, the owner's start time, a bias) and the server never
// touches it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os2wire::subpool {

constexpr uint32_t kMagic = 0x4C535334; // "4SSL": the pool with a block map and an owner lock
constexpr uint32_t kGrain = 8;
constexpr int kLogSlots = 8;

struct UndoSlot {
    uint32_t offset;
    uint32_t old;
};

struct Header {
    uint32_t magic;
    uint32_t headerSize; // sizeof(Header)
    uint32_t size;       // bytes of the pool, header included
    uint32_t flags;
    uint32_t freeHead; // offset of the first free block, 0 when none
    uint32_t freeBytes;
    uint32_t recoveries;
    uint32_t logCount;
    UndoSlot log[kLogSlots];
    uint32_t coverage;  // bytes from the base that the block map covers; the pool grows this far
    uint32_t mapOffset; // offset of the block map
    uint32_t dataStart; // first offset a block can have
    uint32_t reserved;
    unsigned char lock[48];
};
static_assert(sizeof(Header) == 160);
static_assert(offsetof(Header, log) == 32);
static_assert(offsetof(Header, lock) == 112);

// Bytes of block map for a pool that may cover `coverage` bytes, a multiple of the grain.
constexpr uint32_t mapBytes(uint32_t coverage) {
    uint32_t bits = (coverage + kGrain - 1) / kGrain;
    uint32_t bytes = (bits + 7) / 8;
    return (bytes + kGrain - 1) & ~(kGrain - 1);
}

// Blocks handed out and not taken back, counted from the map of a pool `bytes` long; 0 for memory
// that holds no pool.
inline uint32_t countBlocks(const unsigned char *base, size_t bytes) {
    if (bytes < sizeof(Header))
        return 0;
    const auto *h = reinterpret_cast<const Header *>(base);
    if (h->magic != kMagic || h->headerSize != sizeof(Header) || h->size > bytes ||
        h->mapOffset < sizeof(Header) || h->coverage < h->size ||
        h->mapOffset + mapBytes(h->coverage) > h->dataStart || h->dataStart > h->size)
        return 0;
    uint32_t count = 0;
    const unsigned char *map = base + h->mapOffset;
    for (uint32_t i = 0; i < (h->size / kGrain + 7) / 8; ++i)
        count += static_cast<uint32_t>(__builtin_popcount(map[i]));
    return count;
}

} // namespace os2wire::subpool
