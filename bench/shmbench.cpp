// Opening and freeing a named shared object, as the shared layer does at start and end.
#include <os2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

int main() {
    PVOID owner = nullptr;
    if (DosAllocSharedMem(&owner, "\\SHAREMEM\\BENCH\\OPEN.MEM", 4096, PAG_COMMIT | PAG_READ | PAG_WRITE))
        return 1;
    std::vector<double> runs;
    for (int r = 0; r < 9; ++r) {
        const int n = 2000;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            PVOID p = nullptr;
            if (DosGetNamedSharedMem(&p, "\\SHAREMEM\\BENCH\\OPEN.MEM", PAG_READ | PAG_WRITE) ||
                DosFreeMem(p))
                return 1;
        }
        auto t1 = std::chrono::steady_clock::now();
        runs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / n);
    }
    std::sort(runs.begin(), runs.end());
    std::printf("  DosGetNamedSharedMem + DosFreeMem: median %.1f us per pair (9 runs)\n", runs[4]);
    DosFreeMem(owner);
    return 0;
}
