// Fault injection on the file-system and sub-allocation calls: the chosen call of each fails with
// the code OS2_FAULTS names (or its natural code), the next one does the real work.
#include "core/fault.h"
#include "kernel/suballoc.h"

#include <bseerr.h>
#include <bsefile.h>
#include <bsememf.h>
#include <os2plat.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Set before main(), so it is in place when the fault table is first read.
const bool g_faultsSet = [] {
    setenv("OS2_FAULTS",
           "DosFindFirst@1=99;DosFindNext@1;DosFindClose@1=6;DosQueryCurrentDisk@1=15;"
           "DosQueryCurrentDir@1=21;DosSetDefaultDisk@1=15;DosSetCurrentDir@1=5;"
           "DosQueryPathInfo@1=2;DosSubSetMem@1=8;DosSubAllocMem@2=311;DosSubFreeMem@1;"
           "DosSubUnsetMem@1=87;Os2SubQueryBlock@3000=487",
           1);
    setenv("OS2_DRIVES", "C:=/", 1);
    return true;
}();

TEST(FileFaultTest, FirstCallOfEachFailsWithTheInjectedCode) {
    ASSERT_TRUE(g_faultsSet);
    ASSERT_TRUE(os2::fault::enabled());

    ULONG drive = 0, map = 0;
    EXPECT_EQ(DosQueryCurrentDisk(&drive, &map), 15u);
    EXPECT_EQ(drive, 0u); // nothing written by the failed call
    EXPECT_EQ(DosQueryCurrentDisk(&drive, &map), 0u);
    EXPECT_EQ(drive, 3u);

    char dir[260];
    ULONG cb = sizeof dir;
    EXPECT_EQ(DosQueryCurrentDir(0, reinterpret_cast<PBYTE>(dir), &cb), 21u);
    EXPECT_EQ(DosQueryCurrentDir(0, reinterpret_cast<PBYTE>(dir), &cb), 0u);

    EXPECT_EQ(DosSetDefaultDisk(3), 15u);
    EXPECT_EQ(DosSetDefaultDisk(3), 0u);
    EXPECT_EQ(DosSetCurrentDir("."), 5u);
    EXPECT_EQ(DosSetCurrentDir("."), 0u);

    FILESTATUS3 st;
    EXPECT_EQ(DosQueryPathInfo("C:\\", FIL_STANDARD, &st, sizeof st), 2u);
    EXPECT_EQ(DosQueryPathInfo("C:\\", FIL_STANDARD, &st, sizeof st), 0u);

    HDIR hdir = HDIR_CREATE;
    FILEFINDBUF3 ffb;
    ULONG count = 1;
    EXPECT_EQ(DosFindFirst("C:\\*", &hdir, FILE_DIRECTORY, &ffb, sizeof ffb, &count, FIL_STANDARD),
              99u);
    EXPECT_EQ(hdir, HDIR_CREATE);
    ASSERT_EQ(DosFindFirst("C:\\*", &hdir, FILE_DIRECTORY, &ffb, sizeof ffb, &count, FIL_STANDARD),
              0u);
    EXPECT_EQ(DosFindNext(hdir, &ffb, sizeof ffb, &count), ERROR_NO_MORE_FILES); // natural code
    EXPECT_EQ(DosFindNext(hdir, &ffb, sizeof ffb, &count), 0u);
    EXPECT_EQ(DosFindClose(hdir), 6u);
    EXPECT_EQ(DosFindClose(hdir), 0u);
}

TEST(SubAllocFaultTest, FailuresLeaveThePoolUntouched) {
    alignas(8) static unsigned char pool[4096];
    EXPECT_EQ(DosSubSetMem(pool, DOSSUB_INIT | DOSSUB_SERIALIZE, sizeof pool), 8u);
    EXPECT_FALSE(os2::suballoc::inspect(pool).has_value());
    ASSERT_EQ(DosSubSetMem(pool, DOSSUB_INIT | DOSSUB_SERIALIZE, sizeof pool), 0u);
    ULONG capacity = os2::suballoc::inspect(pool)->capacity;

    PVOID a = nullptr, b = nullptr;
    ASSERT_EQ(DosSubAllocMem(pool, &a, 40), 0u);
    EXPECT_EQ(DosSubAllocMem(pool, &b, 40), ERROR_DOSSUB_NOMEM); // the second call is chosen
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(os2::suballoc::inspect(pool)->freeBytes, capacity - 40);
    ASSERT_EQ(DosSubAllocMem(pool, &b, 40), 0u);

    EXPECT_EQ(DosSubFreeMem(pool, a, 40), ERROR_DOSSUB_OVERLAP); // natural code
    EXPECT_EQ(os2::suballoc::inspect(pool)->freeBytes, capacity - 80);
    EXPECT_EQ(DosSubFreeMem(pool, a, 40), 0u);
    EXPECT_EQ(DosSubFreeMem(pool, b, 40), 0u);

    EXPECT_EQ(DosSubUnsetMem(pool), 87u);
    EXPECT_TRUE(os2::suballoc::inspect(pool).has_value());
    EXPECT_EQ(DosSubUnsetMem(pool), 0u);
}

// A pool that one thread keeps using is biased to it, which lets its calls skip most checks; not
// the injected faults.
TEST(SubAllocFaultTest, ABiasedPoolStillFailsOnDemand) {
    alignas(8) static unsigned char pool[4096];
    ASSERT_EQ(DosSubSetMem(pool, DOSSUB_INIT | DOSSUB_SERIALIZE, sizeof pool), 0u);
    PVOID a = nullptr;
    ASSERT_EQ(DosSubAllocMem(pool, &a, 40), 0u);
    PVOID block = nullptr;
    ULONG cb = 0;
    for (int call = 1; call < 3000; ++call)
        ASSERT_EQ(Os2SubQueryBlock(pool, a, &block, &cb), 0u) << call;
    EXPECT_EQ(Os2SubQueryBlock(pool, a, &block, &cb), 487u);
    EXPECT_EQ(Os2SubQueryBlock(pool, a, &block, &cb), 0u);
    EXPECT_EQ(DosSubFreeMem(pool, a, 40), 0u);
    EXPECT_EQ(DosSubUnsetMem(pool), 0u);
}

} // namespace
