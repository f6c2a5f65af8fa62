// Inspection of sub-allocation pools (DosSubSetMem and friends), for the runtime and its tests.
#pragma once

#include <os2def.h>

#include <optional>

namespace os2::suballoc {

struct PoolInfo {
    ULONG size = 0;        // bytes of the pool, header included
    ULONG capacity = 0;    // bytes blocks can take when all are free
    ULONG freeBytes = 0;   // bytes on the free list
    ULONG freeBlocks = 0;  // entries on the free list
    ULONG largestFree = 0; // the largest block an allocation could get now
    ULONG recoveries = 0;  // times a process found the lock's owner dead and repaired the pool
    bool sound = false;    // the free list is ordered, in bounds, coalesced and adds up
};

// Reads a pool's bookkeeping under its lock; nullopt when this process has no pool at `base`.
std::optional<PoolInfo> inspect(PVOID base);

namespace testing {
// Crash-recovery tests: after `writes` more bookkeeping writes in this process, the next one
// kills the process with SIGKILL first, in the middle of the operation with the lock held.
void killBeforeWrite(unsigned writes);
// The same, but only the calling thread ends there; the process lives on.
void endThreadBeforeWrite(unsigned writes);
// Whether the pool's lock is biased to the calling thread just now.
bool biasedToCaller(PVOID base);
} // namespace testing

} // namespace os2::suballoc
