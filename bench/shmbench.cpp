// Opening and freeing a named shared object, against the host's own shm_open + mmap + munmap +
// close of an object of the same size, measured in the same run, interleaved.
//
//   shmbench          an object this process holds already (as the shared layer reopens its heap)
//                     and, when `shmbench hold` runs in the session, one only that process holds
//                     (each open is then a first reference, taken from the server's directory,
//                     and each free gives that take back). Prints
//                     "HELD_US ANCHOR_US OTHERS_US" (OTHERS_US is - without a holder): medians
//                     over 9 runs of 2000 pairs.
//   shmbench hold     holds \SHAREMEM\BENCH\HELD.MEM until the measuring process is done with it.
#include <os2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int kPairs = 2000;
constexpr const char *kOwnName = "\\SHAREMEM\\BENCH\\OPEN.MEM";
constexpr const char *kHeldName = "\\SHAREMEM\\BENCH\\HELD.MEM";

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

bool openAndFree(const char *name) {
    PVOID p = nullptr;
    return DosGetNamedSharedMem(&p, name, PAG_READ | PAG_WRITE) == NO_ERROR &&
           DosFreeMem(p) == NO_ERROR;
}

// The holder's object: its first word is set once the measuring process is done.
int hold() {
    PVOID p = nullptr;
    if (DosAllocSharedMem(&p, kHeldName, 4096, PAG_COMMIT | PAG_READ | PAG_WRITE) != NO_ERROR)
        return 1;
    auto *done = static_cast<volatile ULONG *>(p);
    while (*done == 0)
        DosSleep(20);
    DosFreeMem(p);
    return 0;
}

// Whether the holder is there, waiting a few seconds for it to start.
bool holderThere() {
    for (int i = 0; i < 500; ++i) {
        if (openAndFree(kHeldName))
            return true;
        DosSleep(10);
    }
    return false;
}

void releaseHolder() {
    PVOID p = nullptr;
    if (DosGetNamedSharedMem(&p, kHeldName, PAG_READ | PAG_WRITE) == NO_ERROR) {
        *static_cast<volatile ULONG *>(p) = 1;
        DosFreeMem(p);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "hold") == 0)
        return hold();
    bool others = argc > 1 && std::strcmp(argv[1], "others") == 0 && holderThere();
    PVOID owner = nullptr;
    if (DosAllocSharedMem(&owner, kOwnName, 4096, PAG_COMMIT | PAG_READ | PAG_WRITE))
        return 1;
    char name[64];
    std::snprintf(name, sizeof name, "/os2bench-%d", static_cast<int>(getpid()));
    int created = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (created < 0 || ftruncate(created, 4096) != 0)
        return 1;
    std::vector<double> held, anchor, other;
    for (int r = 0; r < 9; ++r) {
        held.push_back(microsPerPair([] { return openAndFree(kOwnName); }));
        anchor.push_back(microsPerPair([&] {
            int fd = shm_open(name, O_RDWR, 0);
            if (fd < 0)
                return false;
            void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            bool ok = p != MAP_FAILED && munmap(p, 4096) == 0;
            return close(fd) == 0 && ok;
        }));
        if (others)
            other.push_back(microsPerPair([] { return openAndFree(kHeldName); }));
    }
    if (others)
        releaseHolder();
    close(created);
    shm_unlink(name);
    DosFreeMem(owner);
    auto failed = [](const std::vector<double> &v) {
        return !v.empty() && *std::min_element(v.begin(), v.end()) < 0;
    };
    if (failed(held) || failed(anchor) || failed(other))
        return 1;
    if (others)
        std::printf("%.2f %.2f %.2f\n", median(held), median(anchor), median(other));
    else
        std::printf("%.2f %.2f -\n", median(held), median(anchor));
    return 0;
}
