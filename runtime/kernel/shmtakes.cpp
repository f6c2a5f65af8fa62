#include "shmtakes.h"

#include "core/fault.h"
#include "core/link.h"
#include "core/process.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace os2::shmtakes {
namespace sd = os2wire::shmdir;
namespace {

enum Status : int { kUnknown, kFetching, kReady, kNone };

std::atomic<int> gStatus{kUnknown};
const sd::Directory *gDirectory = nullptr;
sd::Takes *gTakes = nullptr;
int gBacking = -1;
uint32_t gPid = 0; // whose takes: a forked child has none of its own, and may not touch these

bool mine() {
    return gStatus.load(std::memory_order_acquire) == kReady && gPid == os2::process::pid();
}

bool fetch() {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("ShmDirectory", &code))
        return false;
    os2::link::Answer dir;
    if (!os2::link::call(os2wire::kOpShmDirectory, nullptr, 0, &dir))
        return false;
    if (dir.reply.rc != 0 || dir.fd < 0 || dir.fd2 < 0) {
        if (dir.fd >= 0)
            ::close(dir.fd);
        if (dir.fd2 >= 0)
            ::close(dir.fd2);
        return false;
    }
    void *directory = os2::link::mapSent(dir.fd, sizeof(sd::Directory), PROT_READ);
    ::close(dir.fd);
    struct stat st {};
    bool backingFits =
        ::fstat(dir.fd2, &st) == 0 && static_cast<uint64_t>(st.st_size) >= os2wire::kArenaSize;
    void *takes = nullptr;
    if (directory != nullptr && backingFits) {
        os2::link::Answer t;
        if (os2::link::call(os2wire::kOpShmTakes, nullptr, 0, &t) && t.reply.rc == 0 && t.fd >= 0)
            takes = os2::link::mapSent(t.fd, sizeof(sd::Takes), PROT_READ | PROT_WRITE);
        if (t.fd >= 0)
            ::close(t.fd);
        if (t.fd2 >= 0)
            ::close(t.fd2);
    }
    const auto *d = static_cast<const sd::Directory *>(directory);
    const auto *k = static_cast<sd::Takes *>(takes);
    bool fits = d != nullptr && k != nullptr &&
                __atomic_load_n(&d->header.magic, __ATOMIC_ACQUIRE) == sd::kMagic &&
                __atomic_load_n(&d->header.places, __ATOMIC_RELAXED) == sd::kPlaces &&
                __atomic_load_n(&d->header.indexSlots, __ATOMIC_RELAXED) == sd::kIndexSlots &&
                __atomic_load_n(&k->magic, __ATOMIC_ACQUIRE) == sd::kTakesMagic &&
                __atomic_load_n(&k->places, __ATOMIC_RELAXED) == sd::kPlaces;
    if (!fits) {
        if (directory != nullptr)
            ::munmap(directory, sizeof(sd::Directory));
        if (takes != nullptr)
            ::munmap(takes, sizeof(sd::Takes));
        ::close(dir.fd2);
        return false;
    }
    // Not inherited by a child the process forks: its takes are not the child's to write.
    ::madvise(takes, sizeof(sd::Takes), MADV_DONTFORK);
    gDirectory = d;
    gTakes = static_cast<sd::Takes *>(takes);
    gBacking = dir.fd2;
    gPid = os2::process::pid();
    return true;
}

} // namespace

bool ready() {
    int status = gStatus.load(std::memory_order_acquire);
    if (status == kReady)
        return gPid == os2::process::pid();
    if (status != kUnknown)
        return false;
    if (!gStatus.compare_exchange_strong(status, kFetching, std::memory_order_acq_rel))
        return false;
    bool ok = fetch();
    gStatus.store(ok ? kReady : kNone, std::memory_order_release);
    return ok;
}

int backing() {
    return mine() ? gBacking : -1;
}

bool find(const std::string &name, sd::Found *out) {
    return mine() && sd::find(*gDirectory, name.data(), name.size(), out) &&
           out->place < sd::kPlaces && out->mappedSize != 0 &&
           out->mappedSize <= os2wire::kArenaSize;
}

bool take(const sd::Found &found, uint32_t access) {
    if (!mine())
        return false;
    sd::Take &t = gTakes->takes[found.place];
    uint32_t expected = 0;
    if (__atomic_load_n(&t.state, __ATOMIC_RELAXED) != 0)
        return false; // a take of this process's is there already: the server sorts it out
    __atomic_store_n(&t.generation, found.generation, __ATOMIC_RELAXED);
    const uint32_t mine = sd::kTaken | (access & sd::kAccessMask) << sd::kAccessShift;
    // The full fence of the compare-and-swap orders the take before the check below, against
    // the server's clearing of the generation before it reads the takes.
    if (!__atomic_compare_exchange_n(&t.state, &expected, mine, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_RELAXED))
        return false;
    const sd::Record &r = gDirectory->records[found.place];
    if (__atomic_load_n(&r.generation, __ATOMIC_SEQ_CST) == found.generation)
        return true;
    // Going: withdrawn, unless the server saw the take first and counts it; then it is ours.
    expected = mine;
    return !__atomic_compare_exchange_n(&t.state, &expected, 0, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED);
}

bool giveBack(uint32_t base) {
    if (!mine())
        return true; // a forked child's copy of its parent's take: nothing of the child's
    sd::Take &t = gTakes->takes[sd::placeOf(base)];
    uint32_t state = __atomic_load_n(&t.state, __ATOMIC_RELAXED);
    for (;;) {
        if ((state & sd::kCounted) != 0) {
            // Only this process writes its take once the server counted it.
            __atomic_store_n(&t.state, 0u, __ATOMIC_RELEASE);
            return false;
        }
        if (__atomic_compare_exchange_n(&t.state, &state, 0, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED))
            return true;
    }
}

} // namespace os2::shmtakes
