// Cost of a sub-allocation pair on a serialised shared pool against malloc + free, and of the
// block query (Os2SubQueryBlock) that checks an address another process sent.
//
// Each run times `pairs` iterations of the three loops back to back; the medians over the runs
// are printed in nanoseconds per pair (or query), with their ratios.
#include <bseerr.h>
#include <bsememf.h>
#include <os2plat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/mman.h>

namespace {

constexpr ULONG kPoolSize = 0xC000;
constexpr ULONG kBlock = 40; // a 36-byte drag item behind its 4-byte size prefix

// Keeps the compiler from dropping an allocation whose result is never read.
inline void escape(void *p) {
    asm volatile("" : : "g"(p) : "memory");
}

template <class Body> double nanosPerPair(long pairs, Body body) {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < pairs; ++i)
        body();
    std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / static_cast<double>(pairs);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    long pairs = argc > 2 ? std::atol(argv[2]) : 200000;
    if (runs < 1 || pairs < 1) {
        std::fprintf(stderr, "usage: suballoc_bench [runs >= 1] [pairs >= 1]\n");
        return 2;
    }
    void *pool =
        mmap(nullptr, kPoolSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (pool == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    APIRET rc = DosSubSetMem(pool, DOSSUB_INIT | DOSSUB_SPARSE_OBJ | DOSSUB_SERIALIZE, kPoolSize);
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "DosSubSetMem failed! rc:%lu\n", rc);
        return 1;
    }
    // A few blocks held throughout, so the free list is not trivially empty.
    PVOID held[4];
    for (PVOID &h : held)
        DosSubAllocMem(pool, &h, 100);

    bool failed = false;
    std::vector<double> sub, libc, query;
    for (int run = 0; run < runs; ++run) {
        sub.push_back(nanosPerPair(pairs, [&] {
            PVOID p = nullptr;
            if (DosSubAllocMem(pool, &p, kBlock) != NO_ERROR ||
                DosSubFreeMem(pool, p, kBlock) != NO_ERROR)
                failed = true;
            escape(p);
        }));
        libc.push_back(nanosPerPair(pairs, [&] {
            void *p = std::malloc(kBlock);
            escape(p);
            std::free(p);
        }));
        query.push_back(nanosPerPair(pairs, [&] {
            PVOID block = nullptr;
            ULONG cb = 0;
            if (Os2SubQueryBlock(pool, static_cast<char *>(held[2]) + 50, &block, &cb) !=
                    NO_ERROR ||
                block != held[2])
                failed = true;
            escape(block);
        }));
    }
    if (failed) {
        std::fprintf(stderr, "a sub-allocation call failed during the run\n");
        return 1;
    }
    double s = median(sub), m = median(libc), q = median(query);
    std::printf("runs %d, pairs per run %ld, block %lu bytes\n", runs, pairs, kBlock);
    std::printf("DosSubAllocMem+DosSubFreeMem (DOSSUB_SERIALIZE): %8.1f ns/pair (median)\n", s);
    std::printf("malloc+free:                                      %8.1f ns/pair (median)\n", m);
    std::printf("Os2SubQueryBlock (DOSSUB_SERIALIZE):              %8.1f ns/query (median)\n", q);
    std::printf("ratio sub-allocator / malloc:                     %8.2f\n", s / m);
    std::printf("ratio query / sub-allocation pair:                %8.2f\n", q / s);
    for (PVOID h : held)
        DosSubFreeMem(pool, h, 100);
    DosSubUnsetMem(pool);
    munmap(pool, kPoolSize);
    return 0;
}
