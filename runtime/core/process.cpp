/*
 * Reserves one fixed address range before main runs, and hands out small thread ids and a cached
 * process id. The reservation is inaccessible memory; inArena tests ranges against its bounds, and
 * unreserve lays inaccessible pages back over a piece of it. A thread claims its id at its first
 * question and keeps it thread-local until releaseThreadId or the thread's exit returns it to the
 * locked set. The cached pid also serves to recognise the main thread, and a forked child starts
 * with it cleared.
 */
#include "process.h"

#include "wire.h"

#include <atomic>
#include <cstdio>
#include <pthread.h>
#include <mutex>
#include <set>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace os2::process {
namespace {

bool gArenaReserved = false;

// Reserve the arena before main runs, so no allocation of ours or the C library lands in it.
__attribute__((constructor(101))) void reserveArena() {
    void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(os2wire::kArenaBase));
    void *got = ::mmap(want, os2wire::kArenaSize, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    gArenaReserved = got == want;
    // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint and may map
    // elsewhere; such a mapping is undone.
    if (got != MAP_FAILED && got != want)
        ::munmap(got, os2wire::kArenaSize);
}

class ThreadIds {
  public:
    uint32_t claim(bool mainThread) {
        std::lock_guard<std::mutex> guard(lock_);
        if (mainThread) {
            used_.insert(1);
            return 1;
        }
        // Searches upwards from 2, so with 2 and 4 in use the next thread gets 3.
        uint32_t id = 2;
        while (used_.count(id) != 0)
            ++id;
        used_.insert(id);
        return id;
    }
    void release(uint32_t id) {
        std::lock_guard<std::mutex> guard(lock_);
        used_.erase(id);
    }

  private:
    std::mutex lock_;
    std::set<uint32_t> used_;
};

ThreadIds &threadIds() {
    static ThreadIds *ids = new ThreadIds; // outlives every thread's exit, the main one's too
    return *ids;
}

struct ThreadIdSlot {
    uint32_t id = 0;
    ~ThreadIdSlot() {
        if (id != 0 && id != 1)
            threadIds().release(id);
    }
};

thread_local ThreadIdSlot tThreadId;

std::atomic<uint32_t> gPid{0};

void forgetPid() {
    gPid.store(0, std::memory_order_relaxed);
}

// The child of a fork has another id; it reads its own at its first question.
__attribute__((constructor(102))) void watchForks() {
    ::pthread_atfork(nullptr, nullptr, forgetPid);
}

} // namespace

bool arenaReserved() {
    return gArenaReserved;
}

bool inArena(uint32_t address, uint32_t size) {
    // The size is checked first so that the last subtraction cannot wrap; adding address and size
    // could overflow 32 bits.
    return address >= os2wire::kArenaBase && size <= os2wire::kArenaSize &&
           address - os2wire::kArenaBase <= os2wire::kArenaSize - size;
}

void unreserve(uint32_t base, uint32_t size) {
    ::mmap(reinterpret_cast<void *>(static_cast<uintptr_t>(base)), size, PROT_NONE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

uint32_t threadId() {
    if (tThreadId.id == 0) {
        // On Linux the main thread's kernel id equals the process id.
        bool mainThread = static_cast<uint32_t>(::syscall(SYS_gettid)) == pid();
        tThreadId.id = threadIds().claim(mainThread);
    }
    return tThreadId.id;
}

void releaseThreadId() {
    if (tThreadId.id > 1)
        threadIds().release(tThreadId.id);
    // Cleared so that the slot's destructor does not release an id another thread may have claimed
    // since.
    tThreadId.id = 0;
}

uint32_t pid() {
    uint32_t id = gPid.load(std::memory_order_relaxed);
    if (id == 0) {
        id = static_cast<uint32_t>(::getpid());
        gPid.store(id, std::memory_order_relaxed);
    }
    return id;
}

std::string executableHostPath() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    return std::string(path, static_cast<size_t>(n));
}

} // namespace os2::process
