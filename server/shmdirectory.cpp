/*
 * Keeps the server's half of named shared memory that guests look up for themselves: it writes a
 * sealed directory of records with a hash index over them, and reads one takes table per process
 * to learn who holds what. An object's base address gives its place, which numbers both its record
 * and its entry in each takes table. An object goes through clear() and publish(), later
 * withdraw() and a look at takers(), then restore() or remove(). Index and records change under
 * the directory's sequence lock, while takes are matched by place and generation with atomic
 * loads.
 */
#include "shmdirectory.h"

#include "sealedmemory.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace os2server {
namespace sd = os2wire::shmdir;

namespace {

// Other processes may read these words while the server writes them, so each access is atomic.
// Relaxed order is enough because a later release store or the sequence lock does the ordering.
void storeWord(uint32_t *word, uint32_t value) {
    __atomic_store_n(word, value, __ATOMIC_RELAXED);
}
uint32_t loadWord(const uint32_t *word) {
    return __atomic_load_n(word, __ATOMIC_RELAXED);
}

} // namespace

ShmDirectory::ShmDirectory() {
    // The backing alone is of no use to guests, and unsealed it would let one shrink it under
    // everybody else's mappings: it is made only with the rest.
    void *dir = nullptr;
    int dirFd = sealedMemory("os2-shm-directory", sizeof(sd::Directory),
                             kSizeSeals | F_SEAL_FUTURE_WRITE, &dir);
    if (dirFd < 0)
        return;
    int backing = sealedMemory("os2-named-shm", os2wire::kArenaSize, kSizeSeals, nullptr);
    if (backing < 0) {
        ::munmap(dir, sizeof(sd::Directory));
        ::close(dirFd);
        return;
    }
    // Set only once both descriptors exist, so a non-null dir_ stands for all of them and the
    // destructor can close them together.
    dir_ = static_cast<sd::Directory *>(dir);
    dirFd_ = dirFd;
    backingFd_ = backing;
    storeWord(&dir_->header.places, sd::kPlaces);
    storeWord(&dir_->header.indexSlots, sd::kIndexSlots);
    // Stored last and with release order: a reader that loads the magic with acquire order and
    // finds it set also sees the two sizes above.
    __atomic_store_n(&dir_->header.magic, sd::kMagic, __ATOMIC_RELEASE);
}

ShmDirectory::~ShmDirectory() {
    for (auto &[pid, t] : takes_) {
        ::munmap(t.takes, sizeof(sd::Takes));
        ::close(t.fd);
    }
    if (dir_ != nullptr) {
        ::munmap(dir_, sizeof(sd::Directory));
        ::close(dirFd_);
        ::close(backingFd_);
    }
}

// The descriptor still belongs to this object, and a second call for the same pid returns the same
// one. It stays open until forgetTakes() or the destructor closes it.
int ShmDirectory::takesFd(uint32_t pid) {
    if (dir_ == nullptr)
        return -1;
    if (auto it = takes_.find(pid); it != takes_.end())
        return it->second.fd;
    void *mem = nullptr;
    // Sealed without F_SEAL_FUTURE_WRITE, unlike the directory, because the process records its
    // takes by writing to this memory.
    int fd = sealedMemory("os2-shm-takes", sizeof(sd::Takes), kSizeSeals, &mem);
    if (fd < 0)
        return -1;
    auto *t = static_cast<sd::Takes *>(mem);
    storeWord(&t->places, sd::kPlaces);
    storeWord(&t->pid, pid);
    __atomic_store_n(&t->magic, sd::kTakesMagic, __ATOMIC_RELEASE);
    takes_[pid] = TakesMapping{fd, t};
    return fd;
}

void ShmDirectory::forgetTakes(uint32_t pid) {
    auto it = takes_.find(pid);
    if (it == takes_.end())
        return;
    ::munmap(it->second.takes, sizeof(sd::Takes));
    ::close(it->second.fd);
    takes_.erase(it);
}

void ShmDirectory::clear(uint32_t base, uint32_t mappedSize) {
    // Punching a hole frees the pages and makes the range read as zeros; the kernel accepts that
    // flag only together with the keep-size one.
    if (backingFd_ >= 0)
        ::fallocate(backingFd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, sd::offsetOf(base),
                    mappedSize);
}

void ShmDirectory::publish(uint32_t base, uint32_t generation, uint32_t size, uint32_t mappedSize,
                           uint32_t flags, const std::string &name) {
    // A name that is empty or has kNameBytes or more bytes is left out of the directory, and the
    // caller is not told.
    if (dir_ == nullptr || name.empty() || name.size() >= sd::kNameBytes)
        return;
    const uint32_t place = sd::placeOf(base);
    sd::Record r{};
    r.generation = generation;
    r.size = size;
    r.mappedSize = mappedSize;
    r.flags = flags;
    r.hash = sd::hashName(name.data(), name.size());
    r.length = static_cast<uint32_t>(name.size());
    std::memcpy(r.name, name.data(), name.size());
    // Held until the method returns, so that readers checking the sequence take the record and its
    // index entry as one change.
    os2wire::seqlock::Writing writing(&dir_->header.seq);
    os2wire::seqlock::storeWords(&dir_->records[place], r);
    // If the low bits of the hash give 5 and slots 5 and 6 are taken, place 9 goes into slot 7 as
    // 10; the added one leaves 0 to mean an empty slot. Masking works as a modulo only while
    // kIndexSlots is a power of two.
    for (uint32_t probe = 0; probe < sd::kIndexSlots; ++probe) {
        uint32_t slot = (r.hash + probe) & (sd::kIndexSlots - 1);
        if (loadWord(&dir_->index[slot]) == 0) {
            storeWord(&dir_->index[slot], place + 1);
            return;
        }
    }
}

void ShmDirectory::withdraw(uint32_t base) {
    if (dir_ == nullptr)
        return;
    // Only the generation changes: the name, the sizes and the index entry stay, so restore() has
    // just this one word to put back.
    __atomic_store_n(&dir_->records[sd::placeOf(base)].generation, 0u, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void ShmDirectory::restore(uint32_t base, uint32_t generation) {
    if (dir_ != nullptr)
        __atomic_store_n(&dir_->records[sd::placeOf(base)].generation, generation,
                         __ATOMIC_RELEASE);
}

void ShmDirectory::remove(uint32_t base) {
    if (dir_ == nullptr)
        return;
    const uint32_t place = sd::placeOf(base);
    // The record's own hash tells where the search for its index entry starts, so it must be read
    // before the record is wiped below.
    const uint32_t hash = loadWord(&dir_->records[place].hash);
    os2wire::seqlock::Writing writing(&dir_->header.seq);
    for (uint32_t probe = 0; probe < sd::kIndexSlots; ++probe) {
        uint32_t slot = (hash + probe) & (sd::kIndexSlots - 1);
        uint32_t entry = loadWord(&dir_->index[slot]);
        if (entry == 0)
            break;
        if (entry == place + 1) {
            unlinkIndex(slot);
            break;
        }
    }
    os2wire::seqlock::storeWords(&dir_->records[place], sd::Record{});
}

// Linear probing without tombstones: the entries after the freed slot that may move up into it
// (their home is not between it and them) do, so every lookup still reaches its entry.
void ShmDirectory::unlinkIndex(uint32_t slot) {
    constexpr uint32_t mask = sd::kIndexSlots - 1;
    uint32_t hole = slot;
    for (uint32_t j = (slot + 1) & mask; j != slot; j = (j + 1) & mask) {
        uint32_t entry = loadWord(&dir_->index[j]);
        if (entry == 0)
            break;
        uint32_t home = loadWord(&dir_->records[entry - 1].hash) & mask;
        // Compares how far the entry sits from its home with how far it sits from the hole, both
        // modulo the table size. With the hole at 5, an entry at 6 with home 6 gives 0 against 1
        // and stays; one at 7 with home 5 gives 2 against 2, moves to 5, and 7 becomes the hole.
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            storeWord(&dir_->index[hole], entry);
            hole = j;
        }
    }
    storeWord(&dir_->index[hole], 0);
}

const sd::Take *ShmDirectory::takeAt(uint32_t pid, uint32_t base) const {
    auto it = takes_.find(pid);
    if (it == takes_.end() || base < os2wire::kArenaBase || sd::placeOf(base) >= sd::kPlaces)
        return nullptr;
    return &it->second.takes->takes[sd::placeOf(base)];
}

std::vector<uint32_t> ShmDirectory::takers(uint32_t base, uint32_t generation) const {
    std::vector<uint32_t> pids;
    for (const auto &[pid, t] : takes_) {
        const sd::Take *take = takeAt(pid, base);
        // Each pid here comes from takes_, so a null can only mean that the base is out of range,
        // which holds for the remaining processes too.
        if (take == nullptr)
            break;
        uint32_t state = __atomic_load_n(&take->state, __ATOMIC_SEQ_CST);
        // A later object at the same base uses the same place, so the taken bit counts only
        // together with a matching generation.
        if ((state & sd::kTaken) != 0 &&
            __atomic_load_n(&take->generation, __ATOMIC_RELAXED) == generation)
            pids.push_back(pid);
    }
    return pids;
}

bool ShmDirectory::uncounted(uint32_t pid, uint32_t base, uint32_t generation) const {
    const sd::Take *take = takeAt(pid, base);
    if (take == nullptr)
        return false;
    uint32_t state = __atomic_load_n(&take->state, __ATOMIC_ACQUIRE);
    return (state & (sd::kTaken | sd::kCounted)) == sd::kTaken &&
           __atomic_load_n(&take->generation, __ATOMIC_RELAXED) == generation;
}

uint32_t ShmDirectory::takenAccess(uint32_t pid, uint32_t base, uint32_t generation) const {
    const sd::Take *take = takeAt(pid, base);
    if (take == nullptr)
        return 0;
    uint32_t state = __atomic_load_n(&take->state, __ATOMIC_ACQUIRE);
    if ((state & sd::kTaken) == 0 ||
        __atomic_load_n(&take->generation, __ATOMIC_RELAXED) != generation)
        return 0;
    return (state >> sd::kAccessShift) & sd::kAccessMask;
}

std::optional<uint32_t> ShmDirectory::count(uint32_t pid, uint32_t base, uint32_t generation) {
    // takeAt() gives a const view because its other callers only read; the mapping itself is
    // writable, and here the server sets its own bit in it.
    auto *take = const_cast<sd::Take *>(takeAt(pid, base));
    if (take == nullptr)
        return std::nullopt;
    // The taker changes its state only between its own calls; a process that keeps changing it
    // faster than this loop runs is no honest taker, and is counted as holding what it names.
    uint32_t state = __atomic_load_n(&take->state, __ATOMIC_SEQ_CST);
    for (int tries = 0; tries < 1024; ++tries) {
        if ((state & sd::kTaken) == 0 ||
            __atomic_load_n(&take->generation, __ATOMIC_RELAXED) != generation)
            return std::nullopt;
        // The exchange succeeds only if the state is still the one just tested, so the counted bit
        // cannot land on a take given back in between. On failure it loads the current state into
        // `state`, and the next round tests that.
        if (__atomic_compare_exchange_n(&take->state, &state, state | sd::kCounted, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            break;
    }
    return (state >> sd::kAccessShift) & sd::kAccessMask;
}

} // namespace os2server
