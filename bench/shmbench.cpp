// Opening and freeing a named shared object, as the shared layer does at start and end, against
// the host's own shm_open + mmap + munmap + close of an object of the same size, measured in
// the same run, interleaved. Prints "OURS_US ANCHOR_US" (medians over 9 runs of 2000 pairs).
#include <os2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int kPairs = 2000;

template <class Body> double microsPerPair(Body body) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPairs; ++i)
        if (!body())
            return -1;
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / kPairs;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    PVOID owner = nullptr;
    if (DosAllocSharedMem(&owner, "\\SHAREMEM\\BENCH\\OPEN.MEM", 4096, PAG_COMMIT | PAG_READ | PAG_WRITE))
        return 1;
    char name[64];
    std::snprintf(name, sizeof name, "/os2bench-%d", static_cast<int>(getpid()));
    int created = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (created < 0 || ftruncate(created, 4096) != 0)
        return 1;
    std::vector<double> ours, anchor;
    for (int r = 0; r < 9; ++r) {
        ours.push_back(microsPerPair([] {
            PVOID p = nullptr;
            return DosGetNamedSharedMem(&p, "\\SHAREMEM\\BENCH\\OPEN.MEM", PAG_READ | PAG_WRITE) ==
                       NO_ERROR &&
                   DosFreeMem(p) == NO_ERROR;
        }));
        anchor.push_back(microsPerPair([&] {
            int fd = shm_open(name, O_RDWR, 0);
            if (fd < 0)
                return false;
            void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            bool ok = p != MAP_FAILED && munmap(p, 4096) == 0;
            return close(fd) == 0 && ok;
        }));
    }
    close(created);
    shm_unlink(name);
    DosFreeMem(owner);
    if (*std::min_element(ours.begin(), ours.end()) < 0 ||
        *std::min_element(anchor.begin(), anchor.end()) < 0)
        return 1;
    std::printf("%.2f %.2f\n", median(ours), median(anchor));
    return 0;
}
