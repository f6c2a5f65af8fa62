// The sub-allocator: bookkeeping, errors, and pools shared between processes.
#include "kernel/suballoc.h"
#include "subpool.h"

#include <bseerr.h>
#include <bsememf.h>
#include <os2plat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr ULONG kPoolSize = 0xC000;
constexpr ULONG kShared = DOSSUB_INIT | DOSSUB_SPARSE_OBJ | DOSSUB_SERIALIZE; // 0x0D
constexpr ULONG kAttach = DOSSUB_SPARSE_OBJ | DOSSUB_SERIALIZE;               // 0x0C

// Anonymous shared memory: a forked child sees it at the same address.
class SharedRegion {
  public:
    explicit SharedRegion(size_t size) : size_(size) {
        base_ = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    }
    ~SharedRegion() {
        DosSubUnsetMem(base_);
        munmap(base_, size_);
    }
    SharedRegion(const SharedRegion &) = delete;
    SharedRegion &operator=(const SharedRegion &) = delete;
    PVOID base() const { return base_; }
    unsigned char *bytes() const { return static_cast<unsigned char *>(base_); }

  private:
    PVOID base_;
    size_t size_;
};

// Runs `body` in a child process; its result becomes the child's exit code.
pid_t spawn(const std::function<int()> &body) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

// The child's exit code, or 128 + the signal that ended it.
int reap(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

os2::suballoc::PoolInfo info(PVOID base) {
    auto i = os2::suballoc::inspect(base);
    EXPECT_TRUE(i.has_value());
    return i.value_or(os2::suballoc::PoolInfo{});
}

class SubAllocTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(region_.base(), MAP_FAILED);
        ASSERT_EQ(DosSubSetMem(region_.base(), kShared, kPoolSize), 0u);
        capacity_ = info(base()).capacity;
        // The header, and the block map's bit for each 8 bytes.
        ASSERT_GT(capacity_, kPoolSize - kPoolSize / 64 - 256);
    }
    PVOID base() const { return region_.base(); }
    PVOID alloc(ULONG cb) {
        PVOID p = nullptr;
        EXPECT_EQ(DosSubAllocMem(base(), &p, cb), 0u) << cb;
        return p;
    }
    // n allocations of 40 bytes, each freed at once, as a thread that keeps using a pool does.
    bool pairs(int n) const {
        for (int i = 0; i < n; ++i) {
            PVOID p = nullptr;
            if (DosSubAllocMem(base(), &p, 40) != NO_ERROR ||
                DosSubFreeMem(base(), p, 40) != NO_ERROR)
                return false;
        }
        return true;
    }

    SharedRegion region_{kPoolSize};
    ULONG capacity_ = 0;
};

TEST_F(SubAllocTest, AllocatesRoundedAlignedBlocksAndCoalescesOnFree) {
    auto *lo = static_cast<unsigned char *>(base());
    std::vector<std::pair<PVOID, ULONG>> blocks;
    ULONG used = 0;
    for (ULONG cb : {1u, 8u, 9u, 36u, 984u, 4u}) {
        PVOID p = alloc(cb);
        ASSERT_NE(p, nullptr);
        auto *b = static_cast<unsigned char *>(p);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        EXPECT_GE(b, lo);
        EXPECT_LE(b + cb, lo + kPoolSize);
        std::memset(p, 0xA5, cb);
        used += (cb + 7) & ~7u;
        EXPECT_EQ(info(base()).freeBytes, capacity_ - used) << cb;
        blocks.emplace_back(p, cb);
    }
    for (size_t i = 0; i < blocks.size(); ++i)
        for (size_t j = i + 1; j < blocks.size(); ++j) {
            auto *a = static_cast<unsigned char *>(blocks[i].first);
            auto *b = static_cast<unsigned char *>(blocks[j].first);
            EXPECT_TRUE(a + blocks[i].second <= b || b + blocks[j].second <= a);
        }
    // Free out of order: middle, ends, then the rest; the list must end as one block again.
    for (size_t i : {2u, 0u, 5u, 1u, 4u, 3u}) {
        ASSERT_EQ(DosSubFreeMem(base(), blocks[i].first, blocks[i].second), 0u);
        EXPECT_TRUE(info(base()).sound);
    }
    auto after = info(base());
    EXPECT_EQ(after.freeBytes, capacity_);
    EXPECT_EQ(after.freeBlocks, 1u);
    PVOID all = alloc(capacity_);
    ASSERT_NE(all, nullptr);
    PVOID more = nullptr;
    EXPECT_EQ(DosSubAllocMem(base(), &more, 1), ERROR_DOSSUB_NOMEM);
    EXPECT_EQ(DosSubFreeMem(base(), all, capacity_), 0u);
}

TEST_F(SubAllocTest, FragmentsAndMergesBackToOneBlock) {
    std::vector<PVOID> blocks;
    PVOID p = nullptr;
    while (DosSubAllocMem(base(), &p, 8) == NO_ERROR)
        blocks.push_back(p);
    ASSERT_EQ(blocks.size(), capacity_ / 8);
    EXPECT_EQ(info(base()).freeBytes, 0u);
    for (size_t i = 0; i < blocks.size(); i += 2)
        ASSERT_EQ(DosSubFreeMem(base(), blocks[i], 8), 0u);
    auto half = info(base());
    EXPECT_TRUE(half.sound);
    EXPECT_EQ(half.freeBlocks, (blocks.size() + 1) / 2);
    EXPECT_EQ(half.largestFree, 8u);
    EXPECT_EQ(DosSubAllocMem(base(), &p, 9), ERROR_DOSSUB_NOMEM);
    for (size_t i = 1; i < blocks.size(); i += 2)
        ASSERT_EQ(DosSubFreeMem(base(), blocks[i], 8), 0u);
    auto whole = info(base());
    EXPECT_TRUE(whole.sound);
    EXPECT_EQ(whole.freeBlocks, 1u);
    EXPECT_EQ(whole.freeBytes, capacity_);
}

// The pool knows the blocks it handed out: an address inside one names it; the header, the map,
// free space and a block given back name none. Only a block or its front goes back.
TEST_F(SubAllocTest, KnowsTheBlocksItHandedOut) {
    auto *bytes = static_cast<unsigned char *>(base());
    // Blocks come from the high end: a ends where the pool does, b lies right below it.
    auto *a = static_cast<unsigned char *>(alloc(36)); // 40 with the rounding
    auto *b = static_cast<unsigned char *>(alloc(984));
    auto *c = static_cast<unsigned char *>(alloc(8));
    auto *gone = static_cast<unsigned char *>(alloc(16));
    ASSERT_EQ(DosSubFreeMem(base(), gone, 16), 0u);
    ASSERT_EQ(a + 40, bytes + kPoolSize);
    ASSERT_EQ(b + 984, a);
    struct Case {
        const char *what;
        unsigned char *address;
        unsigned char *block; // null: no block
        ULONG cb;
    };
    for (const Case &k :
         {Case{"a's start", a, a, 40}, Case{"a's last byte", a + 39, a, 40},
          Case{"inside b", b + 500, b, 984}, Case{"c", c, c, 8},
          Case{"the header", bytes, nullptr, 0}, Case{"the map", bytes + 200, nullptr, 0},
          Case{"a freed block", gone, nullptr, 0},
          Case{"free space", bytes + capacity_ / 2, nullptr, 0},
          Case{"the pool's last byte", bytes + kPoolSize - 1, a, 40},
          Case{"past the end", bytes + kPoolSize, nullptr, 0}}) {
        SCOPED_TRACE(k.what);
        PVOID block = nullptr;
        ULONG cb = 0;
        APIRET rc = Os2SubQueryBlock(base(), k.address, &block, &cb);
        if (k.block == nullptr) {
            EXPECT_EQ(rc, ERROR_INVALID_ADDRESS);
        } else {
            ASSERT_EQ(rc, 0u);
            EXPECT_EQ(block, k.block);
            EXPECT_EQ(cb, k.cb);
        }
    }
    PVOID block = nullptr;
    ULONG cb = 0;
    EXPECT_EQ(Os2SubQueryBlock(bytes + 8, a, &block, &cb), ERROR_INVALID_PARAMETER); // no pool

    // Neither the middle of a block nor a range into the next goes back; the front of one does,
    // and what is left stays a block.
    EXPECT_EQ(DosSubFreeMem(base(), b + 8, 8), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSubFreeMem(base(), b, 992), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSubFreeMem(base(), b, 496), 0u);
    EXPECT_EQ(Os2SubQueryBlock(base(), b + 8, &block, &cb), ERROR_INVALID_ADDRESS);
    ASSERT_EQ(Os2SubQueryBlock(base(), b + 600, &block, &cb), 0u);
    EXPECT_EQ(block, b + 496);
    EXPECT_EQ(cb, 488u);
    EXPECT_EQ(DosSubFreeMem(base(), b + 496, 488), 0u);
    EXPECT_EQ(DosSubFreeMem(base(), a, 40), 0u);
    EXPECT_EQ(DosSubFreeMem(base(), c, 8), 0u);
    auto whole = info(base());
    EXPECT_TRUE(whole.sound);
    EXPECT_EQ(whole.freeBytes, capacity_);
}

TEST_F(SubAllocTest, RejectsBadCallsWithOs2Codes) {
    auto *bytes = static_cast<unsigned char *>(base());
    PVOID a = alloc(32);
    PVOID b = alloc(32);
    PVOID c = alloc(32);
    ASSERT_EQ(DosSubFreeMem(base(), b, 32), 0u);

    EXPECT_EQ(DosSubFreeMem(base(), b, 32), ERROR_DOSSUB_OVERLAP);                         // twice
    EXPECT_EQ(DosSubFreeMem(base(), static_cast<char *>(b) + 8, 8), ERROR_DOSSUB_OVERLAP); // inside
    EXPECT_EQ(DosSubFreeMem(base(), a, 40), ERROR_DOSSUB_OVERLAP); // runs into free space
    EXPECT_EQ(DosSubFreeMem(base(), nullptr, 8), ERROR_DOSSUB_OVERLAP);
    EXPECT_EQ(DosSubFreeMem(base(), bytes, 8), ERROR_DOSSUB_OVERLAP); // the header
    EXPECT_EQ(DosSubFreeMem(base(), bytes + kPoolSize, 8), ERROR_DOSSUB_OVERLAP);
    EXPECT_EQ(DosSubFreeMem(base(), bytes + kPoolSize - 8, 16), ERROR_DOSSUB_OVERLAP);
    EXPECT_EQ(DosSubFreeMem(base(), static_cast<char *>(a) + 4, 8), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSubFreeMem(base(), a, 0), ERROR_DOSSUB_BADSIZE);
    EXPECT_TRUE(info(base()).sound);

    PVOID p = nullptr;
    EXPECT_EQ(DosSubAllocMem(base(), &p, 0), ERROR_DOSSUB_BADSIZE);
    EXPECT_EQ(DosSubAllocMem(base(), &p, 0xFFFFFFFF), ERROR_DOSSUB_BADSIZE);
    EXPECT_EQ(DosSubAllocMem(base(), &p, capacity_), ERROR_DOSSUB_NOMEM);
    EXPECT_EQ(DosSubAllocMem(base(), nullptr, 8), ERROR_INVALID_PARAMETER);

    EXPECT_EQ(DosSubSetMem(nullptr, kShared, kPoolSize), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSubSetMem(bytes + 4, kShared, kPoolSize - 8), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSubSetMem(base(), 0x10 | kShared, kPoolSize), ERROR_DOSSUB_BADFLAG);
    EXPECT_EQ(DosSubSetMem(base(), DOSSUB_INIT | DOSSUB_GROW, kPoolSize), ERROR_DOSSUB_BADFLAG);
    EXPECT_EQ(DosSubSetMem(base(), DOSSUB_GROW, kPoolSize - 8), ERROR_DOSSUB_SHRINK);
    EXPECT_EQ(DosSubSetMem(base(), DOSSUB_GROW, kPoolSize * 2),
              ERROR_INVALID_PARAMETER); // unmapped

    // A pool this process has not set up, and memory that is not there, are refused cleanly.
    SharedRegion other(4096);
    EXPECT_EQ(DosSubAllocMem(other.base(), &p, 8), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSubFreeMem(other.base(), other.bytes() + 512, 8), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSubUnsetMem(other.base()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSubSetMem(other.base(), DOSSUB_INIT, 64), ERROR_DOSSUB_BADSIZE);
    void *gone = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    munmap(gone, 4096);
    EXPECT_EQ(DosSubSetMem(gone, DOSSUB_INIT, 4096), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSubSetMem(gone, 0, 4096), ERROR_INVALID_PARAMETER);

    EXPECT_EQ(DosSubFreeMem(base(), a, 32), 0u);
    EXPECT_EQ(DosSubFreeMem(base(), c, 32), 0u);
    EXPECT_EQ(info(base()).freeBlocks, 1u);
    EXPECT_EQ(DosSubUnsetMem(base()), 0u);
    EXPECT_EQ(DosSubUnsetMem(base()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSubAllocMem(base(), &p, 8), ERROR_INVALID_PARAMETER);
}

// Another process that maps the pool may write anything into it: a free list that turns back on
// itself is reported as a broken pool by every call that walks the list, none loops on it.
TEST_F(SubAllocTest, AFreeListThatLoopsIsReportedNotWalkedForever) {
    PVOID above = alloc(32); // from the free block's high end: the list's one block lies below
    auto &header = *static_cast<os2wire::subpool::Header *>(base());
    const uint32_t first = header.freeHead;
    ASSERT_LT(static_cast<unsigned char *>(above) - static_cast<unsigned char *>(base()),
              static_cast<std::ptrdiff_t>(kPoolSize));
    struct Link {
        uint32_t next;
        uint32_t size;
    };
    const struct {
        const char *what;
        uint32_t next; // where the first free block's successor is made to point
    } loops[] = {{"to itself", first}, {"back before itself", first - 8}};
    for (const auto &loop : loops) {
        SCOPED_TRACE(loop.what);
        reinterpret_cast<Link *>(static_cast<unsigned char *>(base()) + first)->next = loop.next;
        PVOID p = nullptr;
        ULONG cb = 0;
        EXPECT_EQ(DosSubAllocMem(base(), &p, capacity_), ERROR_DOSSUB_CORRUPTED);
        EXPECT_EQ(DosSubFreeMem(base(), above, 32), ERROR_DOSSUB_CORRUPTED);
        EXPECT_EQ(Os2SubQueryBlock(base(), above, &p, &cb), ERROR_DOSSUB_CORRUPTED);
        EXPECT_EQ(DosSubSetMem(base(), DOSSUB_GROW | DOSSUB_SERIALIZE, kPoolSize),
                  NO_ERROR); // the same size: nothing to walk
        EXPECT_FALSE(info(base()).sound);
    }
}

TEST(SubAllocGrowTest, GrowingAddsTheNewTail) {
    SharedRegion region(2 * kPoolSize);
    ASSERT_EQ(DosSubSetMem(region.base(), DOSSUB_INIT, kPoolSize), 0u);
    ULONG capacity = info(region.base()).capacity;
    PVOID all = nullptr, more = nullptr;
    ASSERT_EQ(DosSubAllocMem(region.base(), &all, capacity), 0u);
    EXPECT_EQ(DosSubAllocMem(region.base(), &more, 8), ERROR_DOSSUB_NOMEM);
    ASSERT_EQ(DosSubSetMem(region.base(), DOSSUB_GROW, kPoolSize + 4096), 0u);
    ASSERT_EQ(DosSubAllocMem(region.base(), &more, 4096), 0u);
    EXPECT_EQ(static_cast<unsigned char *>(more), region.bytes() + kPoolSize);
    ASSERT_EQ(DosSubFreeMem(region.base(), more, 4096), 0u);
    // The free tail at the end absorbs a second growth: one block, not two.
    ASSERT_EQ(DosSubSetMem(region.base(), DOSSUB_GROW, 2 * kPoolSize), 0u);
    auto grown = info(region.base());
    EXPECT_EQ(grown.freeBlocks, 1u);
    EXPECT_EQ(grown.freeBytes, kPoolSize);
    ASSERT_EQ(DosSubFreeMem(region.base(), all, capacity), 0u);
    grown = info(region.base());
    EXPECT_EQ(grown.freeBlocks, 1u);
    EXPECT_EQ(grown.freeBytes, grown.capacity);
    EXPECT_EQ(grown.size, 2 * kPoolSize);
    EXPECT_EQ(DosSubSetMem(region.base(), DOSSUB_GROW, kPoolSize), ERROR_DOSSUB_SHRINK);
}

TEST_F(SubAllocTest, SecondProcessAttachesToTheSamePool) {
    auto *held = static_cast<unsigned char *>(alloc(100));
    PVOID kept = alloc(36);
    std::memset(held, 0x5A, 100);
    ULONG freeBefore = info(base()).freeBytes;

    pid_t child = spawn([&]() -> int {
        // Forget what fork() copied, so the attach below is what gives access.
        if (DosSubUnsetMem(base()) != NO_ERROR)
            return 10;
        PVOID p = nullptr;
        if (DosSubAllocMem(base(), &p, 8) != ERROR_INVALID_PARAMETER)
            return 11;
        if (DosSubSetMem(base(), kAttach, kPoolSize) != NO_ERROR)
            return 12;
        for (int i = 0; i < 100; ++i)
            if (held[i] != 0x5A)
                return 13;
        if (DosSubFreeMem(base(), held, 100) != NO_ERROR)
            return 14;
        return DosSubUnsetMem(base()) == NO_ERROR ? 0 : 15;
    });
    ASSERT_EQ(reap(child), 0);
    EXPECT_EQ(info(base()).freeBytes, freeBefore + 104);
    EXPECT_EQ(DosSubFreeMem(base(), held, 100), ERROR_DOSSUB_OVERLAP); // the child freed it
    EXPECT_EQ(DosSubFreeMem(base(), kept, 36), 0u);
    EXPECT_EQ(info(base()).freeBytes, capacity_);
}

TEST(SubAllocAttachTest, AttachStartedBeforeTheInitialiserWaitsForIt) {
    SharedRegion region(kPoolSize);
    pid_t child = spawn([&]() -> int {
        if (DosSubSetMem(region.base(), kAttach, kPoolSize) != NO_ERROR)
            return 20;
        PVOID p = nullptr;
        if (DosSubAllocMem(region.base(), &p, 64) != NO_ERROR)
            return 21;
        std::memset(p, 1, 64);
        return 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(DosSubSetMem(region.base(), kShared, kPoolSize), 0u);
    ASSERT_EQ(reap(child), 0);
    auto after = info(region.base());
    EXPECT_TRUE(after.sound);
    EXPECT_EQ(after.freeBytes, after.capacity - 64);
}

TEST(SubAllocAttachTest, AttachWithoutInitialiserGivesUp) {
    SharedRegion region(kPoolSize);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DosSubSetMem(region.base(), kAttach, kPoolSize), ERROR_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(2));
    EXPECT_LT(waited, std::chrono::seconds(10));
    PVOID p = nullptr;
    EXPECT_EQ(DosSubAllocMem(region.base(), &p, 8), ERROR_INVALID_PARAMETER);
}

// Allocates and frees random blocks, checking that no block is touched by anyone else.
int hammer(PVOID base, unsigned char tag, unsigned seed, int rounds) {
    std::mt19937 rng(seed);
    struct Block {
        unsigned char *p;
        ULONG cb;
    };
    std::vector<Block> live;
    auto release = [&](size_t i) {
        Block b = live[i];
        for (ULONG k = 0; k < b.cb; ++k)
            if (b.p[k] != tag)
                return false;
        live.erase(live.begin() + static_cast<long>(i));
        return DosSubFreeMem(base, b.p, b.cb) == NO_ERROR;
    };
    for (int round = 0; round < rounds; ++round) {
        if (live.size() < 24 && (live.empty() || rng() % 3 != 0)) {
            ULONG cb = 1 + rng() % 700;
            PVOID p = nullptr;
            APIRET rc = DosSubAllocMem(base, &p, cb);
            if (rc == ERROR_DOSSUB_NOMEM)
                continue;
            if (rc != NO_ERROR)
                return 30;
            std::memset(p, tag, cb);
            live.push_back({static_cast<unsigned char *>(p), cb});
        } else if (!release(rng() % live.size())) {
            return 31;
        }
    }
    while (!live.empty())
        if (!release(live.size() - 1))
            return 32;
    return 0;
}

TEST_F(SubAllocTest, TwoProcessesHammeringStaySound) {
    constexpr int kRounds = 20000;
    // All three start together, so that their operations really interleave.
    SharedRegion gate(4096);
    auto *ready = static_cast<int *>(gate.base());
    auto run = [&](unsigned char tag, unsigned seed) {
        __atomic_add_fetch(ready, 1, __ATOMIC_SEQ_CST);
        while (__atomic_load_n(ready, __ATOMIC_SEQ_CST) < 3)
            ;
        return hammer(base(), tag, seed, kRounds);
    };
    pid_t first =
        spawn([&] { return DosSubSetMem(base(), kAttach, kPoolSize) ? 40 : run(0x11, 1); });
    pid_t second =
        spawn([&] { return DosSubSetMem(base(), kAttach, kPoolSize) ? 40 : run(0x22, 2); });
    int mine = run(0x33, 3);
    EXPECT_EQ(reap(first), 0);
    EXPECT_EQ(reap(second), 0);
    EXPECT_EQ(mine, 0);
    auto after = info(base());
    EXPECT_TRUE(after.sound);
    EXPECT_EQ(after.freeBlocks, 1u);
    EXPECT_EQ(after.freeBytes, capacity_);
    EXPECT_EQ(after.recoveries, 0u);
}

// A process killed in the middle of an operation, lock held, leaves the pool as before it.
TEST_F(SubAllocTest, ProcessKilledHoldingTheLockDoesNotWedgeTheOther) {
    struct Row {
        bool freeing;
        unsigned writes; // bookkeeping writes done before the kill
    };
    const Row rows[] = {{false, 0}, {false, 1}, {true, 0}, {true, 1}, {true, 2}, {true, 3}};
    PVOID left = alloc(48);
    unsigned recoveries = 0;
    for (const Row &row : rows) {
        PVOID victim = alloc(48); // between `left` and the free rest: a free without merging
        PVOID right = alloc(48);
        ULONG freeBefore = info(base()).freeBytes;
        pid_t child = spawn([&]() -> int {
            os2::suballoc::testing::killBeforeWrite(row.writes);
            PVOID p = nullptr;
            if (row.freeing)
                DosSubFreeMem(base(), victim, 48);
            else
                DosSubAllocMem(base(), &p, 200);
            return 50; // not reached: the kill comes first
        });
        ASSERT_EQ(reap(child), 128 + SIGKILL) << row.freeing << " " << row.writes;
        alarm(20); // a wedged lock ends the test binary instead of hanging it
        PVOID p = nullptr;
        ASSERT_EQ(DosSubAllocMem(base(), &p, 8), 0u) << row.freeing << " " << row.writes;
        alarm(0);
        auto after = info(base());
        EXPECT_TRUE(after.sound);
        EXPECT_EQ(after.recoveries, ++recoveries);
        EXPECT_EQ(after.freeBytes, freeBefore - 8) << row.freeing << " " << row.writes;
        ASSERT_EQ(DosSubFreeMem(base(), p, 8), 0u);
        ASSERT_EQ(DosSubFreeMem(base(), victim, 48), 0u); // still allocated: the free was undone
        ASSERT_EQ(DosSubFreeMem(base(), right, 48), 0u);
    }
    ASSERT_EQ(DosSubFreeMem(base(), left, 48), 0u);
    auto whole = info(base());
    EXPECT_EQ(whole.freeBlocks, 1u);
    EXPECT_EQ(whole.freeBytes, capacity_);
}

// A process killed while growing the pool leaves it as it was: the new tail is not on the list
// and the free-byte count, changed before the size, is right again after the repair.
TEST(SubAllocGrowTest, ProcessKilledWhileGrowingLeavesThePoolAsItWas) {
    struct Row {
        bool tailFree; // the last free block ends at the pool's end and absorbs the growth
        unsigned writes;
    };
    const Row rows[] = {{true, 0}, {true, 1}, {true, 2}, {false, 0}, {false, 2}, {false, 4}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.tailFree << " " << row.writes);
        SharedRegion region(2 * kPoolSize);
        ASSERT_EQ(DosSubSetMem(region.base(), kShared, kPoolSize), 0u);
        ULONG capacity = info(region.base()).capacity;
        // Blocks come from the high end: taking the top one leaves the free block short of it.
        PVOID top = nullptr;
        ASSERT_EQ(DosSubAllocMem(region.base(), &top, row.tailFree ? 8 : capacity), 0u);
        if (row.tailFree) {
            ASSERT_EQ(DosSubFreeMem(region.base(), top, 8), 0u);
        }
        auto before = info(region.base());
        pid_t child = spawn([&] {
            os2::suballoc::testing::killBeforeWrite(row.writes);
            DosSubSetMem(region.base(), DOSSUB_GROW, kPoolSize + 4096);
            return 50;
        });
        ASSERT_EQ(reap(child), 128 + SIGKILL);
        alarm(20);
        PVOID p = nullptr;
        APIRET rc = DosSubAllocMem(region.base(), &p, 8);
        alarm(0);
        auto after = info(region.base());
        EXPECT_TRUE(after.sound);
        EXPECT_EQ(after.recoveries, before.recoveries + 1);
        EXPECT_EQ(after.size, kPoolSize);
        if (row.tailFree) {
            ASSERT_EQ(rc, 0u);
            EXPECT_EQ(after.freeBytes, before.freeBytes - 8);
            ASSERT_EQ(DosSubFreeMem(region.base(), p, 8), 0u);
        } else {
            EXPECT_EQ(rc, ERROR_DOSSUB_NOMEM); // the tail did not stay behind
            EXPECT_EQ(after.freeBytes, 0u);
        }
        ASSERT_EQ(DosSubSetMem(region.base(), DOSSUB_GROW, kPoolSize + 4096), 0u);
        EXPECT_EQ(info(region.base()).freeBytes, before.freeBytes + 4096);
        EXPECT_TRUE(info(region.base()).sound);
    }
}

// Three processes of three threads each: every thread's blocks stay its own, and afterwards the
// free list and the block map both say that everything came back.
TEST_F(SubAllocTest, ThreadsOfSeveralProcessesContendWithoutLosingBlocks) {
    constexpr int kThreads = 3;
    constexpr int kRounds = 6000;
    SharedRegion gate(4096);
    auto *ready = static_cast<int *>(gate.base());
    auto runThreads = [&](unsigned char firstTag) {
        std::vector<std::thread> threads;
        std::vector<int> results(kThreads, -1);
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                __atomic_add_fetch(ready, 1, __ATOMIC_SEQ_CST);
                while (__atomic_load_n(ready, __ATOMIC_SEQ_CST) < 3 * kThreads)
                    std::this_thread::yield();
                results[t] = hammer(base(), static_cast<unsigned char>(firstTag + t),
                                    firstTag * 7u + t, kRounds);
            });
        for (std::thread &t : threads)
            t.join();
        for (int r : results)
            if (r != 0)
                return r;
        return 0;
    };
    pid_t first =
        spawn([&] { return DosSubSetMem(base(), kAttach, kPoolSize) ? 40 : runThreads(0x10); });
    pid_t second =
        spawn([&] { return DosSubSetMem(base(), kAttach, kPoolSize) ? 40 : runThreads(0x20); });
    EXPECT_EQ(runThreads(0x30), 0);
    EXPECT_EQ(reap(first), 0);
    EXPECT_EQ(reap(second), 0);
    auto after = info(base());
    EXPECT_TRUE(after.sound);
    EXPECT_EQ(after.freeBlocks, 1u);
    EXPECT_EQ(after.freeBytes, capacity_);
    EXPECT_EQ(after.recoveries, 0u);
    EXPECT_EQ(os2wire::subpool::countBlocks(region_.bytes(), kPoolSize), 0u);
}

// A thread that keeps using a pool alone enters it without looking it up; that shortcut ends
// when another thread of the process unsets the pool, and a forked child does not inherit it.
// (It starts a thread, so it comes before the test that ends one abruptly: AddressSanitizer
// trips over the state such a thread leaves in the stack that the next thread is given.)
TEST_F(SubAllocTest, BiasedThreadNoticesUnsetAndForkedChildTakesTheBiasAway) {
    ASSERT_TRUE(pairs(2000));
    ASSERT_TRUE(os2::suballoc::testing::biasedToCaller(base()));
    // The child's one call takes the lock's word and revokes the parent's bias; had it used the
    // bias it inherited, the bias would still be the parent's.
    pid_t child = spawn([&] { return pairs(1) ? 0 : 1; });
    ASSERT_EQ(reap(child), 0);
    EXPECT_FALSE(os2::suballoc::testing::biasedToCaller(base()));

    ASSERT_TRUE(pairs(2000));
    ASSERT_TRUE(os2::suballoc::testing::biasedToCaller(base()));
    std::thread other([&] { EXPECT_EQ(DosSubUnsetMem(base()), 0u); });
    other.join();
    PVOID p = nullptr;
    EXPECT_EQ(DosSubAllocMem(base(), &p, 40), ERROR_INVALID_PARAMETER);
    PVOID block = nullptr;
    ULONG cb = 0;
    EXPECT_EQ(Os2SubQueryBlock(base(), region_.bytes() + kPoolSize - 8, &block, &cb),
              ERROR_INVALID_PARAMETER);
    ASSERT_EQ(DosSubSetMem(base(), kAttach, kPoolSize), 0u);
    ASSERT_TRUE(pairs(10));
    EXPECT_EQ(info(base()).freeBytes, capacity_);
}

// The lock's owner is dead but not reaped yet (a zombie, which still has its process id), or only
// the owning thread ended while its process lives on: either way the next one to lock takes the
// lock over, undoes the half-done operation, and the blocks handed out are still known.
TEST_F(SubAllocTest, DeadOwnerIsFoundWhetherZombieOrAThreadAlone) {
    PVOID kept = alloc(64);
    for (bool threadOnly : {false, true}) {
        ULONG freeBefore = info(base()).freeBytes;
        unsigned recoveriesBefore = info(base()).recoveries;
        pid_t child = -1;
        if (threadOnly) {
            std::thread owner([&] {
                os2::suballoc::testing::endThreadBeforeWrite(1);
                PVOID p = nullptr;
                DosSubAllocMem(base(), &p, 100);
                ADD_FAILURE() << "the thread outlived its end";
            });
            owner.join();
        } else {
            child = spawn([&] {
                os2::suballoc::testing::killBeforeWrite(1);
                PVOID p = nullptr;
                DosSubAllocMem(base(), &p, 100);
                return 50;
            });
            siginfo_t ended{};
            ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
        }
        alarm(20); // a wedged lock ends the test binary instead of hanging it
        PVOID p = nullptr;
        ASSERT_EQ(DosSubAllocMem(base(), &p, 8), 0u) << threadOnly;
        alarm(0);
        auto after = info(base());
        EXPECT_TRUE(after.sound);
        EXPECT_EQ(after.recoveries, recoveriesBefore + 1) << threadOnly;
        EXPECT_EQ(after.freeBytes, freeBefore - 8) << threadOnly;
        PVOID block = nullptr;
        ULONG cb = 0;
        EXPECT_EQ(Os2SubQueryBlock(base(), static_cast<char *>(kept) + 10, &block, &cb), 0u);
        EXPECT_EQ(block, kept);
        EXPECT_EQ(cb, 64u);
        EXPECT_EQ(os2wire::subpool::countBlocks(region_.bytes(), kPoolSize), 2u) << threadOnly;
        ASSERT_EQ(DosSubFreeMem(base(), p, 8), 0u);
        if (child > 0) {
            EXPECT_EQ(reap(child), 128 + SIGKILL);
        }
    }
    ASSERT_EQ(DosSubFreeMem(base(), kept, 64), 0u);
    EXPECT_EQ(info(base()).freeBytes, capacity_);
}

// A pool one thread keeps using alone is biased to it; the next process to use it takes the bias
// away, also from a biased thread that was killed inside an operation (and not reaped yet).
TEST_F(SubAllocTest, BiasedOwnerLosesTheLockToOthersAlsoWhenKilledInside) {
    PVOID kept = alloc(64);
    ASSERT_TRUE(pairs(2000));
    ASSERT_TRUE(os2::suballoc::testing::biasedToCaller(base()));
    // Another process takes the bias away; this thread's operations are still exclusive of its.
    pid_t other = spawn([&] { return pairs(500) ? 0 : 1; });
    ASSERT_TRUE(pairs(500));
    EXPECT_EQ(reap(other), 0);
    EXPECT_TRUE(info(base()).sound);
    EXPECT_EQ(info(base()).freeBytes, capacity_ - 64);

    for (unsigned writes : {0u, 1u}) {
        ULONG freeBefore = info(base()).freeBytes;
        unsigned recoveriesBefore = info(base()).recoveries;
        pid_t child = spawn([&] {
            if (!pairs(2000) || !os2::suballoc::testing::biasedToCaller(base()))
                return 1;
            os2::suballoc::testing::killBeforeWrite(writes);
            PVOID p = nullptr;
            DosSubAllocMem(base(), &p, 100);
            return 50;
        });
        siginfo_t ended{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
        ASSERT_EQ(ended.si_code, CLD_KILLED) << "the child was not biased: " << ended.si_status;
        alarm(20);
        PVOID p = nullptr;
        ASSERT_EQ(DosSubAllocMem(base(), &p, 8), 0u);
        alarm(0);
        auto after = info(base());
        EXPECT_TRUE(after.sound);
        EXPECT_EQ(after.recoveries, recoveriesBefore + 1) << writes;
        EXPECT_EQ(after.freeBytes, freeBefore - 8) << writes;
        EXPECT_EQ(os2wire::subpool::countBlocks(region_.bytes(), kPoolSize), 2u) << writes;
        ASSERT_EQ(DosSubFreeMem(base(), p, 8), 0u);
        EXPECT_EQ(reap(child), 128 + SIGKILL);
    }
    ASSERT_EQ(DosSubFreeMem(base(), kept, 64), 0u);
    EXPECT_EQ(info(base()).freeBytes, capacity_);
}

// What the pool says of itself, in offsets from its base: for every 8 bytes the block
// Os2SubQueryBlock names there ({0, 0} in free space), and the free list's totals.
struct PoolPicture {
    std::vector<std::pair<ULONG, ULONG>> blocks;
    ULONG freeBytes = 0;
    ULONG freeBlocks = 0;
    bool operator==(const PoolPicture &) const = default;
    size_t starts() const {
        size_t count = 0;
        for (size_t i = 0; i < blocks.size(); ++i)
            count += blocks[i].second != 0 && blocks[i].first == i * 8;
        return count;
    }
};

PoolPicture picture(PVOID base, ULONG size) {
    PoolPicture p;
    auto *bytes = static_cast<unsigned char *>(base);
    for (ULONG at = 0; at < size; at += 8) {
        PVOID block = nullptr;
        ULONG cb = 0;
        if (Os2SubQueryBlock(base, bytes + at, &block, &cb) == NO_ERROR)
            p.blocks.emplace_back(static_cast<ULONG>(static_cast<unsigned char *>(block) - bytes),
                                  cb);
        else
            p.blocks.emplace_back(0, 0);
    }
    auto i = info(base);
    p.freeBytes = i.freeBytes;
    p.freeBlocks = i.freeBlocks;
    return p;
}

// Most operations change a single word of the free list and keep no undo record; the rest log
// theirs. Killed before any of its writes, each leaves a pool that the next taker repairs to the
// state before the operation or the one after it, with a block map that names exactly the blocks
// handed out.
TEST(SubAllocCrashTest, KillAtEveryWriteLeavesThePoolBeforeOrAfterTheOperation) {
    using Blocks = std::vector<PVOID>;
    auto take = [](PVOID base, ULONG cb) {
        PVOID p = nullptr;
        EXPECT_EQ(DosSubAllocMem(base, &p, cb), 0u) << cb;
        return p;
    };
    auto give = [](PVOID base, PVOID p, ULONG cb) { EXPECT_EQ(DosSubFreeMem(base, p, cb), 0u); };
    ULONG capacity = 0;
    {
        SharedRegion region(kPoolSize);
        ASSERT_EQ(DosSubSetMem(region.base(), kShared, kPoolSize), 0u);
        capacity = info(region.base()).capacity;
    }
    struct Scenario {
        const char *what;
        std::function<Blocks(PVOID)> build; // blocks come from the high end, downwards
        std::function<void(PVOID, const Blocks &)> operation;
    };
    const Scenario scenarios[] = {
        {"an allocation split off a free block", [](PVOID) { return Blocks{}; },
         [](PVOID base, const Blocks &) {
             PVOID p = nullptr;
             DosSubAllocMem(base, &p, 200);
         }},
        {"an allocation of a whole free block", [&](PVOID base) { return Blocks{take(base, 48)}; },
         [&](PVOID base, const Blocks &) {
             PVOID p = nullptr;
             DosSubAllocMem(base, &p, capacity - 48);
         }},
        {"a free merged with the block before",
         [&](PVOID base) {
             return Blocks{take(base, 48), take(base, 48)};
         },
         [](PVOID base, const Blocks &b) { DosSubFreeMem(base, b[1], 48); }},
        {"a free merged with the block after",
         [&](PVOID base) {
             Blocks b{take(base, 48), take(base, 48), take(base, 48)};
             give(base, b[0], 48);
             return b;
         },
         [](PVOID base, const Blocks &b) { DosSubFreeMem(base, b[1], 48); }},
        {"a free between two blocks handed out",
         [&](PVOID base) {
             return Blocks{take(base, 48), take(base, 48), take(base, 48)};
         },
         [](PVOID base, const Blocks &b) { DosSubFreeMem(base, b[1], 48); }},
        {"a free merged with both neighbours (logged)",
         [&](PVOID base) {
             Blocks b{take(base, 48), take(base, 48)};
             give(base, b[0], 48);
             return b;
         },
         [](PVOID base, const Blocks &b) { DosSubFreeMem(base, b[1], 48); }},
        {"a free of a block's front (logged)",
         [&](PVOID base) {
             return Blocks{take(base, 96), take(base, 48)};
         },
         [](PVOID base, const Blocks &b) { DosSubFreeMem(base, b[0], 48); }},
    };
    for (const Scenario &s : scenarios) {
        SCOPED_TRACE(s.what);
        PoolPicture before, after;
        {
            SharedRegion region(kPoolSize);
            ASSERT_EQ(DosSubSetMem(region.base(), kShared, kPoolSize), 0u);
            Blocks blocks = s.build(region.base());
            before = picture(region.base(), kPoolSize);
            s.operation(region.base(), blocks);
            after = picture(region.base(), kPoolSize);
            ASSERT_NE(before, after);
        }
        for (unsigned writes = 0;; ++writes) {
            ASSERT_LT(writes, 16u) << "the operation never ended";
            SharedRegion region(kPoolSize);
            ASSERT_EQ(DosSubSetMem(region.base(), kShared, kPoolSize), 0u);
            Blocks blocks = s.build(region.base());
            pid_t child = spawn([&] {
                os2::suballoc::testing::killBeforeWrite(writes);
                s.operation(region.base(), blocks);
                return 0;
            });
            int ended = reap(child);
            if (ended == 0) {
                EXPECT_GT(writes, 1u); // it was killed at least once, after a write
                EXPECT_EQ(picture(region.base(), kPoolSize), after);
                break;
            }
            ASSERT_EQ(ended, 128 + SIGKILL) << writes;
            alarm(20); // a wedged lock ends the test binary instead of hanging it
            auto repaired = info(region.base());
            alarm(0);
            EXPECT_TRUE(repaired.sound) << writes;
            EXPECT_EQ(repaired.recoveries, 1u) << writes;
            PoolPicture now = picture(region.base(), kPoolSize);
            EXPECT_TRUE(now == before || now == after) << writes;
            EXPECT_EQ(os2wire::subpool::countBlocks(region.bytes(), kPoolSize), now.starts())
                << writes;
        }
    }
}

} // namespace
