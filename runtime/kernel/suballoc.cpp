// Sub-allocation pools: DosSubSetMem, DosSubAllocMem, DosSubFreeMem, DosSubUnsetMem.
//
// All bookkeeping lives inside the pool, so every process that maps the memory at the same
// address shares it: a header at the base (magic word, size, flags, free list head, the lock and
// an undo log, laid out in wire/subpool.h so that the server can count blocks), the block map (a
// bit per 8-byte grain where a block handed out begins) and, in each free block, its successor and
// size. Offsets rather than pointers keep the header meaningful whatever the address.
//
// - The block map lets Os2SubQueryBlock name the block an address lies in, so that an address
//   that came from another process is used only inside a block that is really handed out. It
//   covers the memory object the pool lies in (at most 8 times the pool's first size): 1/64 of
//   that, taken from the pool's front.
// - DosSubFreeMem gives back a block handed out, or the front of one (the rest stays a block);
//   a range that starts inside a block or runs into the next one is ERROR_INVALID_PARAMETER.
//
// - Sizes are rounded up to multiples of 8, as OS/2 does; blocks are 8-byte aligned and kept
//   first-fit, taken from the high end of the free block they come from, and coalesced with
//   both neighbours on free, so a full-size allocation succeeds again once everything is freed.
// - Attaching (no DOSSUB_INIT) may start before the initialising process has set the pool up:
//   the initialiser writes the magic word last, with release ordering, and an attacher waits for
//   it (acquire) for up to 3 s before giving up with ERROR_TIMEOUT. Re-initialising clears the
//   magic word first, so nobody attaches to a half-written header.
// - DOSSUB_SERIALIZE (given at set-up by any attached process) makes every operation take the
//   pool's lock (OwnerLock below: a futex word holding the owner's thread id). An operation that
//   changes more than one word of the free list records each such write first in the header's
//   undo log; one that changes a single list word orders its writes so that the pool is whole
//   before and after that word, whatever else it wrote. When a thread dies holding the lock, the
//   next one to find it dead takes the lock over, rolls the log back, counts the free bytes
//   again, clears block starts left inside free space, verifies the free list and carries on, or
//   reports ERROR_DOSSUB_CORRUPTED if the list is broken beyond that.
// - DOSSUB_SPARSE_OBJ is accepted; the memory objects of this platform are always backed, so there
//   is nothing to commit. The pool's memory must be mapped readable and writable.
// - DOSSUB_GROW with a larger size adds the new tail to the free list (a smaller one is
//   ERROR_DOSSUB_SHRINK); DOSSUB_GROW together with DOSSUB_INIT is ERROR_DOSSUB_BADFLAG.
// - DOSSUB_GROW past what the block map covers is ERROR_DOSSUB_BADSIZE.
// - Errors: a null or misaligned base, or one this process has not set up, is
//   ERROR_INVALID_PARAMETER; a size of 0 is ERROR_DOSSUB_BADSIZE; a block that does not fit is
//   ERROR_DOSSUB_NOMEM; freeing memory that is (partly) free already or not inside the pool is
//   ERROR_DOSSUB_OVERLAP; a misaligned block address is ERROR_INVALID_PARAMETER.
#include "kernel/suballoc.h"

#include "core/fault.h"
#include "subpool.h"

#include <bseerr.h>
#include <bsememf.h>
#include <os2plat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace os2::suballoc {
namespace {

using os2wire::subpool::kGrain;
using os2wire::subpool::kLogSlots;
using os2wire::subpool::kMagic;
using PoolHeader = os2wire::subpool::Header;
using UndoSlot = os2wire::subpool::UndoSlot;

constexpr ULONG kKnownFlags = DOSSUB_INIT | DOSSUB_GROW | DOSSUB_SPARSE_OBJ | DOSSUB_SERIALIZE;
constexpr auto kAttachWait = std::chrono::seconds(3);
// The block map covers the memory object the pool lies in, so that it can grow, but never more
// than this many times the pool's first size: a small pool in a large mapping stays small.
constexpr uint64_t kMaxCoverageFactor = 8;

struct FreeBlock {
    uint32_t next; // offset of the next free block, 0 at the end
    uint32_t size;
};

uint32_t roundUp(ULONG cb) {
    return static_cast<uint32_t>((cb + kGrain - 1) & ~(kGrain - 1));
}

unsigned g_killCountdown = 0;  // 0: off; n: the n-th bookkeeping write from now kills
bool g_killThreadOnly = false; // ... only the thread that makes it

// One operation's view of a pool: typed access to the header and blocks, logged writes.
class Pool {
  public:
    explicit Pool(PVOID base)
        : base_(static_cast<unsigned char *>(base)), hooks_(g_killCountdown != 0) {}

    PoolHeader &header() const { return *reinterpret_cast<PoolHeader *>(base_); }
    unsigned char *base() const { return base_; }
    FreeBlock &block(uint32_t offset) const {
        return *reinterpret_cast<FreeBlock *>(base_ + offset);
    }

    // Records the old value, then writes; the log survives the writer's death.
    void set(uint32_t &field, uint32_t value) const {
        if (hooks_) [[unlikely]]
            countDownToKill();
        if (logged_ < kLogSlots) {
            header().log[logged_].offset =
                static_cast<uint32_t>(reinterpret_cast<unsigned char *>(&field) - base_);
            header().log[logged_].old = field;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            __atomic_store_n(&header().logCount, ++logged_, __ATOMIC_RELEASE);
        }
        __atomic_store_n(&field, value, __ATOMIC_RELEASE);
    }
    // Writes without a record: for what a rollback can do without. That is memory that nothing
    // reaches before the operation links it in (a block being freed, a new tail), the free-byte
    // count and block starts inside free space, which a repair works out again from the list, and
    // the one list word of an operation that changes only one: written or not, the list is whole.
    void write(uint32_t &field, uint32_t value) const {
        if (hooks_) [[unlikely]]
            countDownToKill();
        __atomic_store_n(&field, value, __ATOMIC_RELEASE);
    }
    void commit() const {
        if (logged_ == 0)
            return;
        logged_ = 0;
        __atomic_store_n(&header().logCount, 0u, __ATOMIC_RELEASE);
    }

    // Undoes a dead owner's half-done operation; true when the pool is sound afterwards.
    bool repair() const {
        uint32_t count = std::min<uint32_t>(header().logCount, kLogSlots);
        for (uint32_t i = count; i-- > 0;) {
            const UndoSlot &slot = header().log[i];
            if (slot.offset % 4 == 0 &&
                slot.offset + 4 <= std::max<uint32_t>(header().size, sizeof(PoolHeader)))
                *reinterpret_cast<uint32_t *>(base_ + slot.offset) = slot.old;
        }
        logged_ = 0;
        __atomic_store_n(&header().logCount, 0u, __ATOMIC_RELEASE);
        uint64_t total = 0;
        if (!freeTotal(&total))
            return false;
        header().freeBytes = static_cast<uint32_t>(total);
        // A block start inside free space is one an allocation marked before it took the block
        // off the list, or one a free had not yet cleared after putting the block back.
        for (uint32_t offset = header().freeHead; offset != 0; offset = block(offset).next)
            clearStarts(offset, offset + block(offset).size);
        return verify();
    }

    bool validBlock(uint32_t offset) const {
        return offset >= header().dataStart && offset % kGrain == 0 && offset < header().size &&
               header().size - offset >= sizeof(FreeBlock);
    }
    // The free list lies in address order, so a walk that takes no step back ends: another
    // process that maps the pool may have written a loop into it.
    static bool stepsOn(uint32_t from, uint32_t to) { return to == 0 || to > from; }

    // The block map: a bit for each grain, set where a block handed out begins.
    uint32_t &mapWord(uint32_t offset) const {
        uint32_t grain = offset / kGrain;
        return reinterpret_cast<uint32_t *>(base_ + header().mapOffset)[grain / 32];
    }
    void markStart(uint32_t offset, bool start, bool logged = false) const {
        uint32_t &word = mapWord(offset);
        uint32_t bit = 1u << (offset / kGrain % 32);
        uint32_t value = start ? (word | bit) : (word & ~bit);
        if (logged)
            set(word, value);
        else
            write(word, value);
    }
    // Clears every block start in [from, to), a word at a time.
    void clearStarts(uint32_t from, uint32_t to) const {
        uint32_t *map = reinterpret_cast<uint32_t *>(base_ + header().mapOffset);
        for (uint32_t grain = from / kGrain, last = to / kGrain; grain < last;) {
            uint32_t shift = grain % 32;
            uint32_t count = std::min(32 - shift, last - grain);
            uint32_t mask = (count == 32 ? ~0u : ((1u << count) - 1)) << shift;
            map[grain / 32] &= ~mask;
            grain += count;
        }
    }
    // Whether a block starts at `offset`, and the next start after it below `to` (or `to`): one
    // read of the map when the next start lies in the same word.
    uint32_t startAndNext(uint32_t offset, uint32_t to, bool *starts) const {
        uint32_t shift = offset / kGrain % 32;
        uint32_t word = mapWord(offset);
        *starts = (word >> shift) & 1u;
        uint32_t above = shift == 31 ? 0 : word >> (shift + 1);
        if (above != 0)
            return std::min(to,
                            offset + (1 + static_cast<uint32_t>(__builtin_ctz(above))) * kGrain);
        return nextStart(offset + (32 - shift) * kGrain, to);
    }
    // The first block start in [from, to), or `to` when there is none.
    uint32_t nextStart(uint32_t from, uint32_t to) const {
        for (uint32_t offset = from; offset < to;) {
            uint32_t shift = offset / kGrain % 32;
            uint32_t word = mapWord(offset) >> shift;
            if (word != 0)
                return std::min(to, offset + static_cast<uint32_t>(__builtin_ctz(word)) * kGrain);
            offset += (32 - shift) * kGrain;
        }
        return to;
    }
    // The last block start in [floor, offset], or 0 when there is none.
    uint32_t previousStart(uint32_t offset, uint32_t floor) const {
        const uint32_t *map = reinterpret_cast<const uint32_t *>(base_ + header().mapOffset);
        int64_t grain = offset / kGrain;
        const int64_t lowest = floor / kGrain;
        while (grain >= lowest) {
            uint32_t shift = static_cast<uint32_t>(grain % 32);
            uint32_t word = map[grain / 32] & (shift == 31 ? ~0u : ((2u << shift) - 1));
            if (word != 0) {
                int64_t found = grain / 32 * 32 + 31 - __builtin_clz(word);
                return found >= lowest ? static_cast<uint32_t>(found) * kGrain : 0;
            }
            grain = grain / 32 * 32 - 1;
        }
        return 0;
    }

    // Walks the free list, checking every invariant; fills *info when given.
    bool verify(PoolInfo *info = nullptr) const {
        const PoolHeader &h = header();
        uint32_t offset = h.freeHead;
        uint32_t previousEnd = 0;
        uint64_t total = 0;
        uint32_t blocks = 0;
        uint32_t largest = 0;
        bool sound = h.size >= h.dataStart && h.size % kGrain == 0 && h.coverage >= h.size &&
                     h.mapOffset + os2wire::subpool::mapBytes(h.coverage) <= h.dataStart;
        while (sound && offset != 0) {
            if (!validBlock(offset) || offset <= previousEnd) {
                sound = false;
                break;
            }
            const FreeBlock &b = block(offset);
            if (b.size < kGrain || b.size % kGrain != 0 || b.size > h.size - offset) {
                sound = false;
                break;
            }
            total += b.size;
            largest = std::max(largest, b.size);
            ++blocks;
            previousEnd = offset + b.size;
            offset = b.next;
        }
        sound = sound && total == h.freeBytes;
        if (info) {
            info->size = h.size;
            info->capacity = h.size - h.dataStart;
            info->freeBytes = h.freeBytes;
            info->freeBlocks = blocks;
            info->largestFree = largest;
            info->recoveries = h.recoveries;
            info->sound = sound;
        }
        return sound;
    }

  private:
    // The bytes on a free list that is in bounds and ordered; false when it is not.
    bool freeTotal(uint64_t *total) const {
        *total = 0;
        uint32_t previousEnd = 0;
        for (uint32_t offset = header().freeHead; offset != 0;) {
            if (!validBlock(offset) || offset <= previousEnd)
                return false;
            const FreeBlock &b = block(offset);
            if (b.size > header().size - offset)
                return false;
            *total += b.size;
            previousEnd = offset + b.size;
            offset = b.next;
        }
        return true;
    }
    [[gnu::noinline]] static void countDownToKill() {
        if (g_killCountdown != 0 && --g_killCountdown == 0) {
            if (g_killThreadOnly)
                ::syscall(SYS_exit, 0); // this thread alone, no unwinding: as if it were killed
            raise(SIGKILL);
        }
    }

    unsigned char *base_;
    // Records this operation has made: only the lock's holder writes the log, and it is empty
    // when an operation starts (a dead owner's is rolled back before).
    mutable uint32_t logged_ = 0;
    bool hooks_; // a test's kill is armed: read once, so that writes test a register
};

// The calling thread as a lock owner: its id and its start time (clock ticks since boot, from
// /proc), which tell a live owner from a later thread that was given the same id. Read once per
// thread; a forked child is a new thread, so fork forgets it.
struct Self {
    uint32_t tid = 0;
    uint64_t start = 0;
};
// Initial-exec: the library is loaded with the program, and a lock taken on every call should not
// go through __tls_get_addr.
__attribute__((tls_model("initial-exec"))) thread_local Self t_self;

// The pool whose lock was last biased to this thread, as the thread found it then: its base, the
// thread's id and the process's attachment epoch (see Attachments). While the epoch holds and the
// lock's bias still names this thread, the pool is set up here, serialised and the thread's to
// enter: a call then needs no lookup and no start-time comparison. The bias names a live thread
// only when granted to it, so the id alone tells; the entry is written only in a process without
// fault injection (whose setting never changes once read), so such calls skip the fault check
// too. Epoch 0 is never current, so a thread's zeroed entry matches nothing.
struct RememberedPool {
    const void *base = nullptr;
    uint32_t tid = 0;
    uint32_t epoch = 0;
};
__attribute__((tls_model("initial-exec"))) thread_local RememberedPool t_remembered;

// A thread's scheduling state letter and start time, from /proc/<tid>/stat (a thread's own
// directory is there even when /proc does not list it); nullopt when the file cannot be read.
struct ThreadStat {
    char state = '?';
    uint64_t start = 0;
};
std::optional<ThreadStat> threadStat(uint32_t tid, int *error) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%u/stat", tid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return std::nullopt;
    }
    char text[1024];
    ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) {
        *error = got < 0 ? errno : ESRCH;
        return std::nullopt;
    }
    text[got] = '\0';
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const char *p = std::strrchr(text, ')');
    ThreadStat stat;
    if (p == nullptr || std::sscanf(p + 1, " %c", &stat.state) != 1) {
        *error = EINVAL;
        return std::nullopt;
    }
    // Field 22 is the start time; the state was field 3.
    ++p;
    for (int field = 3; field < 22 && p != nullptr; ++field)
        p = std::strchr(p + 1, ' ');
    if (p == nullptr ||
        std::sscanf(p + 1, "%llu", reinterpret_cast<unsigned long long *>(&stat.start)) != 1) {
        *error = EINVAL;
        return std::nullopt;
    }
    return stat;
}

// Whether this process asked the kernel for global expedited memory barriers, which a biased
// lock's owner needs (see OwnerLock): 0 not yet, 1 done, -1 refused.
std::atomic<int> g_barriersRegistered{0};

void forgetSelfInChild() {
    t_self.tid = 0;
    t_remembered = RememberedPool{}; // the parent's bias is not the child's
    g_barriersRegistered.store(0, std::memory_order_relaxed); // a new process
}

bool barriersRegistered() {
    int state = g_barriersRegistered.load(std::memory_order_relaxed);
    if (state == 0) {
        state =
            ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED, 0, 0) == 0 ? 1 : -1;
        g_barriersRegistered.store(state, std::memory_order_relaxed);
    }
    return state == 1;
}

// A full memory barrier on every CPU that runs a thread of a registered process.
void barrierEverywhere() {
    if (::syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0, 0) != 0)
        ::syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0);
}

[[gnu::noinline]] const Self &learnSelf() {
    {
        static std::once_flag registered;
        std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forgetSelfInChild); });
        Self me;
        me.tid = static_cast<uint32_t>(::syscall(SYS_gettid));
        int error = 0;
        if (auto stat = threadStat(me.tid, &error))
            me.start = stat->start;
        t_self = me;
    }
    return t_self;
}

inline const Self &self() {
    return t_self.tid != 0 ? t_self : learnSelf();
}

long futex(uint32_t *word, int op, uint32_t value, const void *timeout) {
    // Not FUTEX_PRIVATE_FLAG: the word lies in memory other processes map too.
    return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// The pool's lock, in the header's lock field, shared by every process that maps the pool.
//
// `word` is 0 when the lock is free, otherwise the owner's thread id, with kWaiters set once a
// thread may be asleep on it (the three states of a futex mutex: free, taken, taken with
// waiters). Taking it is one compare-and-swap with acquire ordering; giving it back is one
// exchange with release ordering, and a FUTEX_WAKE only when kWaiters was set. A waiter sets
// kWaiters before it sleeps and FUTEX_WAIT sleeps only while the word still holds that value, so
// a release between the two cannot be missed; a thread that slept takes the lock with kWaiters
// set, since others may still be asleep behind it.
//
// Nothing is registered with the kernel per operation, so a thread that dies holding the lock
// leaves its id there. Waiters therefore sleep with a timeout and, each time it runs out with the
// word unchanged, ask whether the owner is still alive: the thread with that id must exist, not
// be a zombie, and have the start time the owner recorded after taking the lock (so a thread
// that was later given the same id does not count). A dead owner's lock is taken over by one
// compare-and-swap, and the taker repairs the pool, as a robust mutex's EOWNERDEAD would.
//
// Even uncontended, those two atomic read-modify-writes cost more than a whole malloc + free, so
// a pool that one thread uses on its own for a while is biased to it, as HotSpot biased its
// object locks: `bias` names the thread, which then enters with plain stores and loads only
// (`busy` = 1, then `bias` read back still naming it; `busy` = 0 to leave). Anyone else takes
// the word as above and then, before touching the pool, revokes the bias: it marks `bias`
// kRevoking, issues membarrier(MEMBARRIER_CMD_GLOBAL_EXPEDITED) (the heavy side of an asymmetric
// Dekker handshake, as in userspace RCU: the biased thread's `busy` store is visible everywhere
// afterwards, or that thread reads kRevoking after its store and backs off), waits for `busy` to
// be 0 (or the biased thread to be dead, which repairs the pool as above) and clears `bias`. Only
// a thread holding the word grants a bias, to itself, after kBiasAfter takings in a row with
// nobody waiting, and only when its process has registered for those barriers; the start time
// beside the id keeps a later thread given the same id from using a dead one's bias.
// A thread's start time in the lock: two 32-bit words, the widest the i386 guests store atomically.
// A reader may meet one word of a start time and the other of the next; the word naming the
// owner, read before and after, tells it whether the time is the present owner's.
struct SplitTime {
    uint32_t low;
    uint32_t high;

    uint64_t load() const {
        return __atomic_load_n(&low, __ATOMIC_RELAXED) |
               uint64_t{__atomic_load_n(&high, __ATOMIC_RELAXED)} << 32;
    }
    void store(uint64_t time) {
        __atomic_store_n(&low, static_cast<uint32_t>(time), __ATOMIC_RELAXED);
        __atomic_store_n(&high, static_cast<uint32_t>(time >> 32), __ATOMIC_RELAXED);
    }
};
static_assert(sizeof(SplitTime) == 8);

struct OwnerLock {
    uint32_t word;
    uint32_t ownerTid; // the owner that `start` describes, 0 while none is recorded
    SplitTime start;   // the owner's start time
    uint32_t bias;     // the thread the lock is biased to, 0 for none; kRevoking while taken away
    uint32_t busy;     // 1 while the biased thread is inside an operation
    SplitTime biasStart;
    uint32_t streakTid; // who took the word last, and how many times in a row
    uint32_t streak;
};
static_assert(sizeof(OwnerLock) <= sizeof(PoolHeader::lock));
static_assert(offsetof(PoolHeader, lock) % alignof(OwnerLock) == 0);

constexpr uint32_t kWaiters = 0x80000000u;
constexpr uint32_t kTidMask = 0x3FFFFFFFu; // Linux thread ids stay below 2^22
constexpr auto kFirstLivenessWait = std::chrono::milliseconds(2);
constexpr auto kLongestLivenessWait = std::chrono::milliseconds(64);
constexpr int kSpins = 100;
constexpr uint32_t kRevoking = 0x80000000u;
constexpr uint32_t kBiasAfter = 1000;

OwnerLock &ownerLockOf(PoolHeader &h) {
    return *reinterpret_cast<OwnerLock *>(h.lock);
}

void publishOwner(OwnerLock &lock, const Self &me) {
    lock.start.store(me.start);
    // Without a start time (no /proc) the owner is judged by its thread's existence alone.
    __atomic_store_n(&lock.ownerTid, me.start != 0 ? me.tid : 0u, __ATOMIC_RELEASE);
}

// Whether thread `tid` may still be running (and, when `knownStart`, is the one that started at
// `start`). When in doubt, alive: taking a live owner's lock would corrupt the pool, waiting
// longer only costs time.
bool threadAlive(uint32_t tid, bool knownStart, uint64_t start) {
    int error = 0;
    auto stat = threadStat(tid, &error);
    if (!stat) {
        if (error != ENOENT && error != ESRCH)
            return true;
        // No such thread; but without /proc every thread would look gone.
        return ::access("/proc/self/stat", F_OK) != 0;
    }
    if (stat->state == 'Z' || stat->state == 'X')
        return false;
    return !knownStart || stat->start == start;
}

// Whether the owner that `seen` (a value of the lock word) names may still be running.
bool ownerAlive(OwnerLock &lock, uint32_t seen) {
    const uint32_t tid = seen & kTidMask;
    const uint32_t recorded = __atomic_load_n(&lock.ownerTid, __ATOMIC_ACQUIRE);
    const uint64_t start = lock.start.load();
    // Read again: if the lock changed hands meanwhile, the record may be another owner's.
    if (__atomic_load_n(&lock.word, __ATOMIC_ACQUIRE) != seen)
        return true;
    // An owner that has not recorded itself yet (or died before it could) left no start time:
    // the thread's existence is all there is to go by.
    return threadAlive(tid, recorded == tid, start);
}

enum class Taken { Not, Plainly, FromTheDead, Biased };

[[gnu::noinline]] Taken takeContended(OwnerLock &lock, const Self &me) {
    uint32_t expected = 0;
    // A short critical section ends soon: a moment's spin usually beats a sleep.
    for (int spin = 0; spin < kSpins; ++spin) {
        __builtin_ia32_pause();
        expected = 0;
        if (__atomic_load_n(&lock.word, __ATOMIC_RELAXED) == 0 &&
            __atomic_compare_exchange_n(&lock.word, &expected, me.tid, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            publishOwner(lock, me);
            return Taken::Plainly;
        }
    }
    auto wait = std::chrono::nanoseconds(kFirstLivenessWait);
    for (;;) {
        uint32_t seen = __atomic_load_n(&lock.word, __ATOMIC_RELAXED);
        if (seen == 0) {
            expected = 0;
            if (__atomic_compare_exchange_n(&lock.word, &expected, me.tid | kWaiters, false,
                                            __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
                publishOwner(lock, me);
                return Taken::Plainly;
            }
            continue;
        }
        if ((seen & kWaiters) == 0) {
            if (!__atomic_compare_exchange_n(&lock.word, &seen, seen | kWaiters, false,
                                             __ATOMIC_RELAXED, __ATOMIC_RELAXED))
                continue;
            seen |= kWaiters;
        }
        // The kernel's old timespec: two longs on either ABI, whatever time_t the C library uses.
        struct {
            long sec;
            long nsec;
        } timeout{static_cast<long>(wait.count() / 1000000000),
                  static_cast<long>(wait.count() % 1000000000)};
        if (futex(&lock.word, FUTEX_WAIT, seen, &timeout) == 0 || errno != ETIMEDOUT)
            continue; // woken, or the word had changed already, or a signal
        if (__atomic_load_n(&lock.word, __ATOMIC_RELAXED) == seen && !ownerAlive(lock, seen)) {
            // Until the winner records itself, whoever looks goes by the thread's existence.
            __atomic_store_n(&lock.ownerTid, 0u, __ATOMIC_RELAXED);
            if (__atomic_compare_exchange_n(&lock.word, &seen, me.tid | kWaiters, false,
                                            __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
                // The dead owner's last writes are seen: its death went through the kernel, which
                // /proc told us about; the fence keeps our reads of the pool after that.
                __atomic_thread_fence(__ATOMIC_SEQ_CST);
                publishOwner(lock, me);
                return Taken::FromTheDead;
            }
        }
        wait = std::min<std::chrono::nanoseconds>(wait * 2, kLongestLivenessWait);
    }
}

// The biased owner's side of the handshake with a revoker: say it is inside, then look whether
// the bias is still its own; if not, it leaves again and takes the lock as anyone does.
[[gnu::always_inline]] inline bool enterBias(OwnerLock &lock, uint32_t tid) {
    __atomic_store_n(&lock.busy, 1u, __ATOMIC_RELAXED);
    // No fence here: a revoker's membarrier stands in for it whenever one is needed.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (__atomic_load_n(&lock.bias, __ATOMIC_RELAXED) == tid) [[likely]]
        return true;
    __atomic_store_n(&lock.busy, 0u, __ATOMIC_RELEASE);
    return false;
}

[[gnu::always_inline]] inline void leaveBiased(OwnerLock &lock) {
    __atomic_store_n(&lock.busy, 0u, __ATOMIC_RELEASE);
}

inline Taken takeLock(OwnerLock &lock) {
    const Self &me = self();
    if (__atomic_load_n(&lock.bias, __ATOMIC_RELAXED) == me.tid &&
        lock.biasStart.load() == me.start && enterBias(lock, me.tid))
        return Taken::Biased;
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(&lock.word, &expected, me.tid, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) [[likely]] {
        publishOwner(lock, me);
        return Taken::Plainly;
    }
    return takeContended(lock, me);
}

// With the word held: takes a bias away from the thread that has it. True when that thread had
// died inside an operation, which then needs repairing.
[[gnu::noinline]] bool revokeBias(OwnerLock &lock, uint32_t biased) {
    const uint64_t start = lock.biasStart.load();
    __atomic_store_n(&lock.bias, biased | kRevoking, __ATOMIC_RELAXED);
    barrierEverywhere();
    bool died = false;
    for (unsigned round = 1; __atomic_load_n(&lock.busy, __ATOMIC_ACQUIRE) != 0; ++round) {
        // Inside an operation: it ends soon, unless the thread was stopped or died there.
        if (round % 256 == 0 && !threadAlive(biased, true, start)) {
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            died = true;
            __atomic_store_n(&lock.busy, 0u, __ATOMIC_RELAXED);
            break;
        }
        sched_yield();
    }
    __atomic_store_n(&lock.bias, 0u, __ATOMIC_RELEASE);
    return died;
}

// With the word held, before the operation: no biased thread may be inside the pool.
inline bool settleBias(OwnerLock &lock) {
    uint32_t biased = __atomic_load_n(&lock.bias, __ATOMIC_ACQUIRE);
    return biased != 0 && revokeBias(lock, biased & kTidMask);
}

// With the word held, after the operation: a thread that keeps taking the lock alone gets it
// biased to itself; true when it was just now.
inline bool countTaking(OwnerLock &lock, const Self &me) {
    if ((__atomic_load_n(&lock.word, __ATOMIC_RELAXED) & kWaiters) != 0 ||
        lock.streakTid != me.tid) {
        lock.streakTid = me.tid;
        lock.streak = 0;
        return false;
    }
    if (++lock.streak < kBiasAfter)
        return false;
    lock.streak = 0;
    // A biased thread is told from a later one with its id by its start time alone.
    if (me.start == 0 || !barriersRegistered())
        return false;
    lock.biasStart.store(me.start);
    __atomic_store_n(&lock.busy, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&lock.bias, me.tid, __ATOMIC_RELEASE);
    return true;
}

// Remembers a pool biased to the calling thread, found so while `epoch` was current.
void rememberBiased(const void *base, uint32_t epoch) {
    if (epoch != 0 && !os2::fault::armed())
        t_remembered = RememberedPool{base, self().tid, epoch};
}

inline void releaseLock(OwnerLock &lock) {
    // A record is only ever its present owner's: one who has not recorded itself yet is judged
    // by its thread's existence alone, never by a predecessor's start time.
    __atomic_store_n(&lock.ownerTid, 0u, __ATOMIC_RELAXED);
    if (__atomic_exchange_n(&lock.word, 0u, __ATOMIC_RELEASE) & kWaiters)
        futex(&lock.word, FUTEX_WAKE, 1, nullptr);
}

// Holds the pool's lock for one operation when the pool is serialised, repairing it if the last
// holder died. Given the attachment epoch its caller looked the pool up in, it remembers the pool
// for the calling thread when the lock is, or becomes, biased to it.
class PoolLock {
  public:
    [[gnu::always_inline]] PoolLock(const Pool &pool, bool serialize, uint32_t epoch = 0)
        : pool_(pool), lock_(ownerLockOf(pool.header())), epoch_(epoch) {
        if (!serialize)
            return;
        taken_ = takeLock(lock_);
        if (taken_ != Taken::Biased) [[unlikely]]
            settle();
        else if (epoch_ != 0)
            rememberBiased(pool_.base(), epoch_);
    }
    [[gnu::always_inline]] ~PoolLock() {
        if (taken_ == Taken::Biased) [[likely]]
            leaveBiased(lock_);
        else if (taken_ != Taken::Not)
            giveBack();
    }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;

    APIRET status() const { return status_; }

  private:
    // With the word taken: no biased thread may be inside, and a dead owner's half-done
    // operation is undone.
    [[gnu::noinline]] void settle() {
        bool ownerDied = taken_ == Taken::FromTheDead;
        ownerDied = settleBias(lock_) || ownerDied;
        if (ownerDied) {
            bool sound = pool_.repair();
            ++pool_.header().recoveries;
            if (!sound)
                status_ = ERROR_DOSSUB_CORRUPTED;
        }
    }
    [[gnu::noinline]] void giveBack() {
        if (countTaking(lock_, self()))
            rememberBiased(pool_.base(), epoch_);
        releaseLock(lock_);
    }

    const Pool &pool_;
    OwnerLock &lock_;
    uint32_t epoch_;
    Taken taken_ = Taken::Not;
    APIRET status_ = NO_ERROR;
};

// Which pools this process has set up, and with which flags. Every call looks here, so lookups
// take no lock: entries are published with release stores (flags first, then the base) and read
// with acquire loads; set-up and unset, which are rare, take a mutex among themselves. Chunks are
// only ever appended, so a reader never meets freed memory.
//
// The epoch counts the changes: a thread that read it before looking a pool up and finds it
// unchanged later knows that the pool is still set up with the flags it found.
class Attachments {
  public:
    struct Found {
        ULONG flags;
        uint32_t epoch; // current before the lookup
    };

    constexpr Attachments() = default;
    uint32_t epoch() const { return epoch_.load(std::memory_order_acquire); }
    std::optional<Found> find(PVOID base) const {
        uint32_t before = epoch();
        auto flags = flagsOf(base);
        if (!flags)
            return std::nullopt;
        return Found{*flags, before};
    }
    std::optional<ULONG> flagsOf(PVOID base) const {
        if (base == nullptr)
            return std::nullopt;
        for (const Chunk *c = &first_; c != nullptr; c = c->next.load(std::memory_order_acquire)) {
            const uint32_t used = c->used.load(std::memory_order_acquire);
            for (uint32_t i = 0; i < used; ++i)
                if (c->entries[i].base.load(std::memory_order_acquire) == base)
                    return c->entries[i].flags.load(std::memory_order_relaxed);
        }
        return std::nullopt;
    }
    void set(PVOID base, ULONG flags) {
        std::lock_guard guard(writers_);
        place(base, flags);
        advance();
    }
    bool remove(PVOID base) {
        std::lock_guard guard(writers_);
        if (base == nullptr)
            return false;
        for (Chunk *c = &first_; c != nullptr; c = c->next.load(std::memory_order_relaxed)) {
            const uint32_t used = c->used.load(std::memory_order_relaxed);
            for (uint32_t i = 0; i < used; ++i) {
                if (c->entries[i].base.load(std::memory_order_relaxed) == base) {
                    c->entries[i].base.store(nullptr, std::memory_order_release);
                    advance();
                    return true;
                }
            }
        }
        return false;
    }

  private:
    // After the change itself: whoever reads the new epoch finds the change.
    void advance() {
        uint32_t next = epoch_.load(std::memory_order_relaxed) + 1;
        epoch_.store(next != 0 ? next : 1, std::memory_order_release);
    }
    void place(PVOID base, ULONG flags) {
        Entry *vacant = nullptr;
        Chunk *last = &first_;
        for (Chunk *c = &first_; c != nullptr; c = c->next.load(std::memory_order_relaxed)) {
            last = c;
            const uint32_t used = c->used.load(std::memory_order_relaxed);
            for (uint32_t i = 0; i < used; ++i) {
                Entry &e = c->entries[i];
                PVOID at = e.base.load(std::memory_order_relaxed);
                if (at == base) {
                    e.flags.store(flags, std::memory_order_relaxed);
                    return;
                }
                if (at == nullptr && vacant == nullptr)
                    vacant = &e;
            }
        }
        if (vacant == nullptr) {
            uint32_t used = last->used.load(std::memory_order_relaxed);
            if (used == kPerChunk) {
                auto *grown = new Chunk; // never freed: a reader may be walking to it
                last->next.store(grown, std::memory_order_release);
                last = grown;
                used = 0;
            }
            vacant = &last->entries[used];
            vacant->flags.store(flags, std::memory_order_relaxed);
            vacant->base.store(base, std::memory_order_release);
            last->used.store(used + 1, std::memory_order_release);
            return;
        }
        vacant->flags.store(flags, std::memory_order_relaxed);
        vacant->base.store(base, std::memory_order_release);
    }

    static constexpr uint32_t kPerChunk = 32;
    struct Entry {
        std::atomic<PVOID> base{nullptr};
        std::atomic<ULONG> flags{0};
    };
    struct Chunk {
        Entry entries[kPerChunk];
        std::atomic<uint32_t> used{0};
        std::atomic<Chunk *> next{nullptr};
    };
    std::mutex writers_;
    std::atomic<uint32_t> epoch_{1};
    Chunk first_;
};

// Built before any code runs and never destroyed, so threads that outlive static destructors
// still find it.
constinit Attachments g_attachments;

Attachments &attachments() {
    return g_attachments;
}

// Enters the pool at `base` when the calling thread remembers it biased to itself and the bias
// still is (the biased entry of takeLock, without the lookups); null when it must go the long way.
[[gnu::always_inline]] inline OwnerLock *enterRemembered(PVOID base) {
    const RememberedPool &remembered = t_remembered;
    if (remembered.base != base || remembered.epoch != attachments().epoch()) [[unlikely]]
        return nullptr;
    OwnerLock &lock = ownerLockOf(*static_cast<PoolHeader *>(base));
    if (__atomic_load_n(&lock.bias, __ATOMIC_RELAXED) != remembered.tid ||
        !enterBias(lock, remembered.tid)) [[unlikely]]
        return nullptr;
    return &lock;
}

// How many bytes from `base` on, up to `limit`, are mapped readable and writable in this process
// as private memory or as one shared object, so that a pool never spills into a neighbouring
// shared object.
uint64_t mappedRun(PVOID base, uint64_t limit) {
    FILE *maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr)
        return 0;
    const uint64_t start = reinterpret_cast<uintptr_t>(base);
    uint64_t want = start;
    const uint64_t end = start + limit;
    bool started = false;
    bool firstShared = false;
    unsigned long long firstInode = 0;
    unsigned firstMajor = 0, firstMinor = 0;
    char line[512];
    while (want < end && std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long long from = 0, to = 0, offset = 0, inode = 0;
        unsigned major = 0, minor = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%llx-%llx %4s %llx %x:%x %llu", &from, &to, perms, &offset, &major,
                        &minor, &inode) != 7)
            continue;
        if (from <= want && want < to) {
            if (perms[0] != 'r' || perms[1] != 'w')
                break;
            bool shared = perms[3] == 's';
            if (!started) {
                started = true;
                firstShared = shared;
                firstInode = inode, firstMajor = major, firstMinor = minor;
            } else if (shared != firstShared ||
                       (shared &&
                        (inode != firstInode || major != firstMajor || minor != firstMinor))) {
                break;
            }
            want = to;
        }
    }
    std::fclose(maps);
    return std::min(want, end) - start;
}

bool mappedWritable(PVOID base, ULONG cb) {
    return mappedRun(base, cb) >= cb;
}

bool serialised(const Pool &pool, ULONG attachedFlags) {
    return ((pool.header().flags | attachedFlags) & DOSSUB_SERIALIZE) != 0;
}

bool published(const Pool &pool) {
    return __atomic_load_n(&pool.header().magic, __ATOMIC_ACQUIRE) == kMagic &&
           pool.header().headerSize == sizeof(PoolHeader);
}

// Where blocks begin in a pool whose map covers `coverage` bytes.
uint32_t dataStartFor(uint32_t coverage) {
    return roundUp(sizeof(PoolHeader) + os2wire::subpool::mapBytes(coverage));
}

APIRET initialise(const Pool &pool, ULONG flags, uint32_t size, uint32_t coverage) {
    PoolHeader &h = pool.header();
    __atomic_store_n(&h.magic, 0u, __ATOMIC_RELEASE);
    h.headerSize = sizeof(PoolHeader);
    h.size = size;
    h.flags = flags & ~DOSSUB_INIT;
    h.coverage = coverage;
    h.mapOffset = sizeof(PoolHeader);
    h.dataStart = dataStartFor(coverage);
    h.reserved = 0;
    h.freeHead = h.dataStart;
    h.freeBytes = size - h.dataStart;
    h.recoveries = 0;
    h.logCount = 0;
    std::memset(h.log, 0, sizeof h.log);
    std::memset(pool.base() + h.mapOffset, 0, os2wire::subpool::mapBytes(coverage));
    FreeBlock &first = pool.block(h.dataStart);
    first.next = 0;
    first.size = size - h.dataStart;

    std::memset(h.lock, 0, sizeof h.lock);
    __atomic_store_n(&h.magic, kMagic, __ATOMIC_RELEASE);
    return NO_ERROR;
}

APIRET grow(const Pool &pool, ULONG attachedFlags, uint32_t size) {
    PoolLock lock(pool, serialised(pool, attachedFlags));
    if (lock.status() != NO_ERROR)
        return lock.status();
    PoolHeader &h = pool.header();
    if (size < h.size)
        return ERROR_DOSSUB_SHRINK;
    if (size == h.size)
        return NO_ERROR;
    // Blocks there would have no place in the map.
    if (size > h.coverage)
        return ERROR_DOSSUB_BADSIZE;
    uint32_t oldSize = h.size;
    uint32_t added = size - oldSize;
    // Find the last free block; it absorbs the new tail when it ends where the pool did.
    uint32_t last = 0;
    for (uint32_t offset = h.freeHead; offset != 0; offset = pool.block(offset).next) {
        if (!pool.validBlock(offset) || !Pool::stepsOn(offset, pool.block(offset).next))
            return ERROR_DOSSUB_CORRUPTED;
        last = offset;
    }
    if (last != 0 && last + pool.block(last).size == oldSize) {
        pool.set(pool.block(last).size, pool.block(last).size + added);
    } else {
        FreeBlock &tail = pool.block(oldSize);
        pool.write(tail.next, 0);
        pool.write(tail.size, added);
        pool.set(last != 0 ? pool.block(last).next : h.freeHead, oldSize);
    }
    pool.write(h.freeBytes, h.freeBytes + added);
    pool.set(h.size, size);
    pool.commit();
    return NO_ERROR;
}

APIRET attach(const Pool &pool) {
    // The initialising process may not have got this far yet; it publishes the magic word last.
    auto deadline = std::chrono::steady_clock::now() + kAttachWait;
    auto pause = std::chrono::microseconds(100);
    while (!published(pool)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return ERROR_TIMEOUT;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
    return NO_ERROR;
}

// The operations proper, with the pool's lock held (or not needed) and the arguments checked.

APIRET allocationRequest(PPVOID ppb, ULONG cb) {
    if (ppb == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (cb == 0 || cb > 0xFFFFFFFFul - kGrain)
        return ERROR_DOSSUB_BADSIZE;
    return NO_ERROR;
}

[[gnu::always_inline]] inline APIRET allocate(const Pool &pool, PPVOID ppb, uint32_t need) {
    PoolHeader &h = pool.header();
    uint32_t *link = &h.freeHead;
    uint32_t offset = h.freeHead;
    while (offset != 0) {
        if (!pool.validBlock(offset))
            return ERROR_DOSSUB_CORRUPTED;
        if (pool.block(offset).size >= need)
            break;
        link = &pool.block(offset).next;
        const uint32_t next = pool.block(offset).next;
        if (!Pool::stepsOn(offset, next))
            return ERROR_DOSSUB_CORRUPTED;
        offset = next;
    }
    if (offset == 0)
        return ERROR_DOSSUB_NOMEM;
    FreeBlock &b = pool.block(offset);
    if (b.size > h.size - offset)
        return ERROR_DOSSUB_CORRUPTED;
    uint32_t result = b.size == need ? offset : offset + b.size - need;
    // One list word changes, so no record is needed: the start is marked first, and a kill
    // before the list changes leaves it inside free space, where the repair clears it.
    pool.markStart(result, true);
    if (b.size == need)
        pool.write(*link, b.next);
    else
        pool.write(b.size, b.size - need);
    pool.write(h.freeBytes, h.freeBytes - need);
    *ppb = pool.base() + result;
    return NO_ERROR;
}

// What can be told of a block to free without looking into the pool.
APIRET freeRequest(PVOID pbBase, PVOID pb, ULONG cb) {
    if (cb == 0 || cb > 0xFFFFFFFFul - kGrain)
        return ERROR_DOSSUB_BADSIZE;
    uintptr_t address = reinterpret_cast<uintptr_t>(pb);
    uintptr_t base = reinterpret_cast<uintptr_t>(pbBase);
    if (address < base + sizeof(PoolHeader))
        return ERROR_DOSSUB_OVERLAP;
    if ((address - base) % kGrain != 0)
        return ERROR_INVALID_PARAMETER;
    return NO_ERROR;
}

// A range going back to the free list, between its free neighbours.
struct Freeing {
    uint32_t offset;
    uint32_t need;
    uint32_t previous; // the free block before it, 0 for none
    uint32_t next;     // the free block after it, 0 for none
    bool remainder;    // the range is the front of a block; the rest stays handed out

    bool joinsPrevious(const Pool &pool) const {
        return previous != 0 && previous + pool.block(previous).size == offset;
    }
    bool joinsNext() const { return next != 0 && offset + need == next; }
};

// Links a freed range into the list, merging it with its neighbours. Most frees change one list
// word and need no record (`logged` false). Merging with both neighbours changes two, and a new
// start for a remainder is not one a repair could tell from the list: those are logged, so that
// a kill before the commit undoes them all.
template <bool logged>
[[gnu::always_inline]] inline APIRET linkFreed(const Pool &pool, const Freeing &f) {
    PoolHeader &h = pool.header();
    auto change = [&](uint32_t &field, uint32_t value) {
        if constexpr (logged)
            pool.set(field, value);
        else
            pool.write(field, value);
    };
    pool.write(h.freeBytes, h.freeBytes + f.need);
    if (f.remainder)
        pool.markStart(f.offset + f.need, true, true);
    const bool joinPrevious = f.joinsPrevious(pool);
    if (joinPrevious && f.joinsNext()) {
        FreeBlock &p = pool.block(f.previous);
        const FreeBlock &n = pool.block(f.next);
        change(p.size, p.size + f.need + n.size);
        change(p.next, n.next);
    } else if (joinPrevious) {
        FreeBlock &p = pool.block(f.previous);
        change(p.size, p.size + f.need);
    } else {
        FreeBlock &mine = pool.block(f.offset);
        // The block going back is reached from the list only by the link below.
        if (f.joinsNext()) {
            const FreeBlock &n = pool.block(f.next);
            pool.write(mine.size, f.need + n.size);
            pool.write(mine.next, n.next);
        } else {
            pool.write(mine.size, f.need);
            pool.write(mine.next, f.next);
        }
        change(f.previous ? pool.block(f.previous).next : h.freeHead, f.offset);
    }
    pool.commit();
    // Last: until here the block's start is what a rollback needs; now it lies in free space.
    pool.markStart(f.offset, false);
    return NO_ERROR;
}

[[gnu::always_inline]] inline APIRET release(const Pool &pool, PVOID pb, uint32_t need) {
    PoolHeader &h = pool.header();
    uintptr_t address = reinterpret_cast<uintptr_t>(pb);
    uintptr_t base = reinterpret_cast<uintptr_t>(pool.base());
    if (address - base < h.dataStart || address - base > h.size || need > h.size - (address - base))
        return ERROR_DOSSUB_OVERLAP;
    uint32_t offset = static_cast<uint32_t>(address - base);

    uint32_t previous = 0;
    uint32_t next = h.freeHead;
    while (next != 0 && next < offset) {
        if (!pool.validBlock(next))
            return ERROR_DOSSUB_CORRUPTED;
        previous = next;
        next = pool.block(next).next;
        if (!Pool::stepsOn(previous, next))
            return ERROR_DOSSUB_CORRUPTED;
    }
    if (next != 0 && !pool.validBlock(next))
        return ERROR_DOSSUB_CORRUPTED;
    if ((previous && previous + pool.block(previous).size > offset) ||
        (next && offset + need > next))
        return ERROR_DOSSUB_OVERLAP;
    // Only a block handed out goes back, or the front of one: never the middle of a block, nor
    // a range that runs into the next, whose owner still uses it.
    // One scan of the map answers both, and whether what follows the range starts a block.
    uint32_t limit = next != 0 ? next : h.size;
    uint32_t end = offset + need;
    bool starts = false;
    uint32_t following = pool.startAndNext(offset, limit, &starts);
    if (!starts || following < end)
        return ERROR_INVALID_PARAMETER;
    // What is left of a block freed only in front stays a block of its own.
    const Freeing freeing{offset, need, previous, next, following != end};
    if (freeing.remainder || (freeing.joinsPrevious(pool) && freeing.joinsNext())) [[unlikely]]
        return linkFreed<true>(pool, freeing);
    return linkFreed<false>(pool, freeing);
}

[[gnu::always_inline]] inline APIRET queryBlock(const Pool &pool, PVOID pb, PPVOID ppBlock,
                                                PULONG pcbBlock) {
    const PoolHeader &h = pool.header();
    uintptr_t address = reinterpret_cast<uintptr_t>(pb);
    uintptr_t base = reinterpret_cast<uintptr_t>(pool.base());
    if (address < base + h.dataStart || address - base >= h.size)
        return ERROR_INVALID_ADDRESS;
    uint32_t offset = static_cast<uint32_t>(address - base);
    // The free space around the address bounds the block it can lie in.
    uint32_t freeBelowEnd = h.dataStart;
    uint32_t limit = h.size;
    for (uint32_t at = h.freeHead; at != 0; at = pool.block(at).next) {
        if (!pool.validBlock(at) || !Pool::stepsOn(at, pool.block(at).next))
            return ERROR_DOSSUB_CORRUPTED;
        const FreeBlock &b = pool.block(at);
        if (at > offset) {
            limit = at;
            break;
        }
        if (offset < at + b.size)
            return ERROR_INVALID_ADDRESS; // free space
        freeBelowEnd = at + b.size;
    }
    uint32_t start = pool.previousStart(offset & ~(kGrain - 1), freeBelowEnd);
    if (start == 0)
        return ERROR_INVALID_ADDRESS;
    uint32_t end = pool.nextStart(start + kGrain, limit);
    *ppBlock = pool.base() + start;
    *pcbBlock = end - start;
    return NO_ERROR;
}

} // namespace

std::optional<PoolInfo> inspect(PVOID base) {
    auto flags = attachments().flagsOf(base);
    if (!flags)
        return std::nullopt;
    Pool pool(base);
    PoolLock lock(pool, serialised(pool, *flags));
    PoolInfo info;
    pool.verify(&info);
    if (lock.status() != NO_ERROR)
        info.sound = false;
    return info;
}

void testing::killBeforeWrite(unsigned writes) {
    g_killThreadOnly = false;
    g_killCountdown = writes + 1;
}

bool testing::biasedToCaller(PVOID base) {
    const OwnerLock &lock = ownerLockOf(*static_cast<PoolHeader *>(base));
    return __atomic_load_n(&lock.bias, __ATOMIC_ACQUIRE) == self().tid;
}

void testing::endThreadBeforeWrite(unsigned writes) {
    g_killThreadOnly = true;
    g_killCountdown = writes + 1;
}

} // namespace os2::suballoc

using namespace os2::suballoc;

namespace {

// The way in of a thread that does not remember the pool biased to itself: the fault check, the
// pool looked up among this process's, the arguments checked (`check` gives their error), the lock
// taken when the pool is serialised (and the pool repaired if its last holder died), and then
// `operation` on the pool. Out of line, so that the remembered entries stay short.
template <typename Check, typename Operation>
[[gnu::noinline]] APIRET underLock(const char *call, APIRET natural, PVOID pbBase, Check check,
                                   Operation operation) {
    OS2_FAULT_RC(call, natural);
    auto attached = attachments().find(pbBase);
    if (!attached)
        return ERROR_INVALID_PARAMETER;
    if (APIRET rc = check(); rc != NO_ERROR)
        return rc;
    Pool pool(pbBase);
    PoolLock lock(pool, serialised(pool, attached->flags), attached->epoch);
    if (lock.status() != NO_ERROR)
        return lock.status();
    return operation(pool);
}

[[gnu::noinline]] APIRET allocateTheLongWay(PVOID pbBase, PPVOID ppb, ULONG cb) {
    return underLock(
        "DosSubAllocMem", ERROR_DOSSUB_NOMEM, pbBase, [&] { return allocationRequest(ppb, cb); },
        [&](const Pool &pool) { return allocate(pool, ppb, roundUp(cb)); });
}

[[gnu::noinline]] APIRET releaseTheLongWay(PVOID pbBase, PVOID pb, ULONG cb) {
    return underLock(
        "DosSubFreeMem", ERROR_DOSSUB_OVERLAP, pbBase, [&] { return freeRequest(pbBase, pb, cb); },
        [&](const Pool &pool) { return release(pool, pb, roundUp(cb)); });
}

[[gnu::noinline]] APIRET queryTheLongWay(PVOID pbBase, PVOID pb, PPVOID ppBlock, PULONG pcbBlock) {
    return underLock(
        "Os2SubQueryBlock", ERROR_INVALID_ADDRESS, pbBase,
        [&] {
            return ppBlock != nullptr && pcbBlock != nullptr ? NO_ERROR : ERROR_INVALID_PARAMETER;
        },
        [&](const Pool &pool) { return queryBlock(pool, pb, ppBlock, pcbBlock); });
}

} // namespace

extern "C" {

APIRET APIENTRY DosSubSetMem(PVOID pbBase, ULONG flag, ULONG cb) {
    OS2_FAULT_RC("DosSubSetMem", ERROR_INVALID_PARAMETER);
    if (pbBase == nullptr || reinterpret_cast<uintptr_t>(pbBase) % kGrain != 0)
        return ERROR_INVALID_PARAMETER;
    if ((flag & ~kKnownFlags) != 0 || ((flag & DOSSUB_INIT) && (flag & DOSSUB_GROW)))
        return ERROR_DOSSUB_BADFLAG;
    uint32_t size = static_cast<uint32_t>(cb & ~ULONG(kGrain - 1));
    Pool pool(pbBase);

    if (flag & DOSSUB_INIT) {
        if (size < dataStartFor(size) + kGrain)
            return ERROR_DOSSUB_BADSIZE;
        // The map covers the memory the pool may later grow into.
        uint64_t run = mappedRun(
            pbBase, std::min<uint64_t>(uint64_t{size} * kMaxCoverageFactor, 0xFFFFFFF8ull));
        if (run < size)
            return ERROR_INVALID_PARAMETER;
        uint32_t coverage = static_cast<uint32_t>(run & ~uint64_t{kGrain - 1});
        if (size < dataStartFor(coverage) + kGrain)
            coverage = size;
        APIRET rc = initialise(pool, flag, size, coverage);
        if (rc == NO_ERROR)
            attachments().set(pbBase, flag);
        return rc;
    }

    if (!mappedWritable(pbBase, sizeof(PoolHeader)))
        return ERROR_INVALID_PARAMETER;
    if (flag & DOSSUB_GROW) {
        if (!published(pool))
            return ERROR_INVALID_PARAMETER;
        if (!mappedWritable(pbBase, size))
            return ERROR_INVALID_PARAMETER;
        ULONG attached = attachments().flagsOf(pbBase).value_or(flag);
        APIRET rc = grow(pool, attached | flag, size);
        if (rc == NO_ERROR)
            attachments().set(pbBase, attached | (flag & ~DOSSUB_GROW));
        return rc;
    }

    APIRET rc = attach(pool);
    if (rc != NO_ERROR)
        return rc;
    if (!mappedWritable(pbBase, pool.header().size))
        return ERROR_INVALID_PARAMETER;
    attachments().set(pbBase, flag);
    return NO_ERROR;
}

APIRET APIENTRY DosSubAllocMem(PVOID pbBase, PPVOID ppb, ULONG cb) {
    OwnerLock *biased = enterRemembered(pbBase);
    if (biased == nullptr) [[unlikely]]
        return allocateTheLongWay(pbBase, ppb, cb);
    APIRET rc = allocationRequest(ppb, cb);
    if (rc == NO_ERROR)
        rc = allocate(Pool(pbBase), ppb, roundUp(cb));
    leaveBiased(*biased);
    return rc;
}

APIRET APIENTRY DosSubFreeMem(PVOID pbBase, PVOID pb, ULONG cb) {
    OwnerLock *biased = enterRemembered(pbBase);
    if (biased == nullptr) [[unlikely]]
        return releaseTheLongWay(pbBase, pb, cb);
    APIRET rc = freeRequest(pbBase, pb, cb);
    if (rc == NO_ERROR)
        rc = release(Pool(pbBase), pb, roundUp(cb));
    leaveBiased(*biased);
    return rc;
}

APIRET APIENTRY DosSubUnsetMem(PVOID pbBase) {
    OS2_FAULT_RC("DosSubUnsetMem", ERROR_INVALID_PARAMETER);
    return attachments().remove(pbBase) ? NO_ERROR : ERROR_INVALID_PARAMETER;
}

} // extern "C"

extern "C" APIRET APIENTRY Os2SubQueryBlock(PVOID pbBase, PVOID pb, PPVOID ppBlock,
                                            PULONG pcbBlock) {
    if (ppBlock != nullptr && pcbBlock != nullptr) [[likely]] {
        if (OwnerLock *biased = enterRemembered(pbBase)) [[likely]] {
            APIRET rc = queryBlock(Pool(pbBase), pb, ppBlock, pcbBlock);
            leaveBiased(*biased);
            return rc;
        }
    }
    return queryTheLongWay(pbBase, pb, ppBlock, pcbBlock);
}
