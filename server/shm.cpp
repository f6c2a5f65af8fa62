/*
 * Keeps the registry of shared objects in one ordered map from base address to object, which
 * placement, lookup by address and teardown all rely on. An allocation is checked, placed in the
 * first gap that fits, backed by memory and entered with its creator as first holder; gets and
 * gives then add counts and access per process. Named objects can share the directory's
 * descriptor, where processes may also take them without a counted hold. Releases and process ends
 * both finish in dropIfUnheld, which settles whether such a take keeps the object alive.
 */
#include "shm.h"

#include "os2values.h"
#include "sealedmemory.h"
#include "wire.h"

#include <cctype>
#include <sys/mman.h>
#include <unistd.h>

namespace os2server {
namespace {

// Values of the kernel's memory flags, as OS/2 defines them.
constexpr uint32_t PAG_READ = 0x1, PAG_WRITE = 0x2, PAG_EXECUTE = 0x4, PAG_COMMIT = 0x10;
constexpr uint32_t OBJ_TILE = 0x40, OBJ_GETTABLE = 0x100, OBJ_GIVEABLE = 0x200;
constexpr uint32_t kPage = 4096;

} // namespace

ShmObject::~ShmObject() {
    // The directory's descriptor backs other named objects too, so only a descriptor of the
    // object's own is closed.
    if (fd >= 0 && ownsFd)
        ::close(fd);
}

// Upper-cases the name and turns slashes into backslashes, so "/sharemem/foo" becomes
// "\SHAREMEM\FOO". A bare prefix, 260 bytes or more, control characters and wildcards or other
// reserved characters are refused, and *out is then left untouched.
bool normaliseName(const std::string &in, const char *prefix, std::string *out) {
    std::string upper;
    for (char c : in)
        upper += c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string p(prefix);
    if (upper.size() <= p.size() || upper.compare(0, p.size(), p) != 0 || upper.size() >= 260)
        return false;
    for (unsigned char c : upper)
        if (c < 0x20 || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|')
            return false;
    *out = upper;
    return true;
}

// First fit over objects sorted by base, counted in whole granules; 0 means no room. With one
// granule taken at the arena's start and the next object three granules in, a request for two
// granules lands at the second granule and fills the gap exactly.
uint32_t SharedMemory::placeObject(uint32_t size) {
    uint32_t span = (size + os2wire::kArenaGranule - 1) & ~(os2wire::kArenaGranule - 1);
    uint32_t candidate = os2wire::kArenaBase;
    const uint32_t end = os2wire::kArenaBase + os2wire::kArenaSize;
    for (const auto &[base, object] : objects_) {
        if (candidate + span <= base)
            break;
        uint32_t objectSpan =
            (object->mappedSize + os2wire::kArenaGranule - 1) & ~(os2wire::kArenaGranule - 1);
        candidate = std::max(candidate, base + objectSpan);
    }
    // Compares by subtraction, after ruling out a candidate past the end, so that the check itself
    // cannot wrap.
    if (candidate > end || end - candidate < span)
        return 0;
    return candidate;
}

uint32_t SharedMemory::allocate(uint32_t pid, uint32_t size, uint32_t flags,
                                const std::string &name, ShmObject **object) {
    const uint32_t known = PAG_READ | PAG_WRITE | PAG_EXECUTE | PAG_COMMIT | OBJ_TILE |
                           OBJ_GETTABLE | OBJ_GIVEABLE | 0x8 /*PAG_GUARD*/;
    // At least one of read, write or execute is required; PAG_COMMIT alone is not enough.
    if (size == 0 || (flags & ~known) != 0 || (flags & (PAG_READ | PAG_WRITE | PAG_EXECUTE)) == 0)
        return ERROR_INVALID_PARAMETER;
    std::string upper;
    if (!name.empty()) {
        if (!normaliseName(name, "\\SHAREMEM\\", &upper))
            return ERROR_INVALID_NAME;
        // A name and the gettable or giveable flags exclude each other: named objects are reached
        // by name, and an unnamed one without either flag could never be shared.
        if ((flags & (OBJ_GETTABLE | OBJ_GIVEABLE)) != 0)
            return ERROR_INVALID_PARAMETER;
        for (const auto &[base, existing] : objects_)
            if (existing->name == upper)
                return ERROR_ALREADY_EXISTS;
    } else if ((flags & (OBJ_GETTABLE | OBJ_GIVEABLE)) == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    // Checked before rounding up: a size of 0xFFFFFFFF would wrap to zero pages.
    if (size > os2wire::kArenaSize)
        return ERROR_NOT_ENOUGH_MEMORY;
    // Whole pages: 5000 bytes become 8192.
    uint32_t mapped = (size + kPage - 1) & ~(kPage - 1);
    uint32_t base = placeObject(mapped);
    if (base == 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    auto obj = std::make_unique<ShmObject>();
    if (!upper.empty() && directory_.backingFd() >= 0) {
        directory_.clear(base, mapped);
        obj->fd = directory_.backingFd();
        obj->offset = os2wire::shmdir::offsetOf(base);
        obj->ownsFd = false;
    } else {
        // Sealed at its size: every process it is given to holds the descriptor, and one that
        // shrank it would make the others' next touch of the object fault.
        int fd =
            sealedMemory(upper.empty() ? "os2-shm" : upper.c_str(), mapped, kSizeSeals, nullptr);
        if (fd < 0)
            return ERROR_NOT_ENOUGH_MEMORY;
        obj->fd = fd;
    }
    obj->base = base;
    obj->size = size;
    obj->mappedSize = mapped;
    obj->flags = flags;
    obj->name = upper;
    // Skips 0 when the counter wraps, so no object carries generation 0.
    if (++generations_ == 0)
        ++generations_;
    obj->generation = generations_;
    obj->holders[pid] = 1;
    obj->access[pid] = flags & (PAG_READ | PAG_WRITE | PAG_EXECUTE);
    if (!obj->ownsFd)
        directory_.publish(base, obj->generation, size, mapped, flags, upper);
    *object = obj.get();
    // Moving the pointer leaves the object where it is, so *object stays valid until the object is
    // dropped.
    objects_[base] = std::move(obj);
    return NO_ERROR;
}

uint32_t SharedMemory::getNamed(uint32_t pid, const std::string &name, uint32_t flags,
                                ShmObject **object) {
    std::string upper;
    if (!normaliseName(name, "\\SHAREMEM\\", &upper))
        return ERROR_INVALID_NAME;
    if ((flags & (PAG_READ | PAG_WRITE | PAG_EXECUTE)) == 0 ||
        (flags & ~(PAG_READ | PAG_WRITE | PAG_EXECUTE)) != 0)
        return ERROR_INVALID_PARAMETER;
    for (auto &[base, obj] : objects_) {
        if (obj->name == upper) {
            // Each get adds a hold that needs its own release, while access accumulates: a read
            // get followed by a write get leaves both.
            obj->holders[pid] += 1;
            obj->access[pid] |= flags;
            *object = obj.get();
            return NO_ERROR;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

uint32_t SharedMemory::getGettable(uint32_t pid, uint32_t base, uint32_t flags,
                                   ShmObject **object) {
    // Needs the exact base; an address inside the object is not found here.
    auto it = objects_.find(base);
    if (it == objects_.end())
        return ERROR_INVALID_ADDRESS;
    if ((it->second->flags & OBJ_GETTABLE) == 0)
        return ERROR_ACCESS_DENIED;
    it->second->holders[pid] += 1;
    // Other flag bits are masked off here, where getNamed and give refuse them.
    it->second->access[pid] |= flags & (PAG_READ | PAG_WRITE | PAG_EXECUTE);
    *object = it->second.get();
    return NO_ERROR;
}

uint32_t SharedMemory::give(uint32_t from, uint32_t base, uint32_t to, uint32_t flags,
                            ShmObject **object) {
    auto it = objects_.find(base);
    // Only a counted hold lets a process give the object on.
    if (it == objects_.end() || it->second->holders.count(from) == 0)
        return ERROR_INVALID_ADDRESS;
    if ((it->second->flags & OBJ_GIVEABLE) == 0)
        return ERROR_ACCESS_DENIED;
    if ((flags & (PAG_READ | PAG_WRITE | PAG_EXECUTE)) == 0 ||
        (flags & ~(PAG_READ | PAG_WRITE | PAG_EXECUTE)) != 0)
        return ERROR_INVALID_PARAMETER;
    it->second->holders[to] += 1;
    it->second->access[to] |= flags;
    *object = it->second.get();
    return NO_ERROR;
}

uint32_t SharedMemory::release(uint32_t pid, uint32_t base) {
    auto it = objects_.find(base);
    if (it == objects_.end())
        return ERROR_INVALID_ADDRESS;
    auto holder = it->second->holders.find(pid);
    if (holder == it->second->holders.end())
        return ERROR_INVALID_ADDRESS;
    // Access goes with the last hold, not before: a process that allocated an object and then got
    // it by name still has its full access after one release.
    if (--holder->second == 0) {
        it->second->holders.erase(holder);
        it->second->access.erase(pid);
    }
    dropIfUnheld(base);
    return NO_ERROR;
}

ShmObject *SharedMemory::find(uint32_t address) {
    // Steps back from the first base above the address to the only object that could contain it.
    // The bound is mappedSize, so for 5000 bytes asked, base + 8191 is found and base + 8192 is
    // not, even if the granule goes on.
    auto it = objects_.upper_bound(address);
    if (it == objects_.begin())
        return nullptr;
    --it;
    if (address >= it->first && address - it->first < it->second->mappedSize)
        return it->second.get();
    return nullptr;
}

// The generation keeps a take of an earlier object at the same base from counting for this one.
bool SharedMemory::holds(uint32_t pid, const ShmObject &object) const {
    return object.holders.count(pid) != 0 ||
           (!object.ownsFd && directory_.uncounted(pid, object.base, object.generation));
}

uint32_t SharedMemory::accessOf(uint32_t pid, const ShmObject &object) const {
    uint32_t access = 0;
    if (auto it = object.access.find(pid); it != object.access.end())
        access = it->second;
    if (!object.ownsFd)
        access |= directory_.takenAccess(pid, object.base, object.generation);
    return access;
}

std::vector<uint32_t> SharedMemory::uncountedTakers(const ShmObject &object) const {
    std::vector<uint32_t> pids;
    if (object.ownsFd)
        return pids;
    for (uint32_t pid : directory_.takers(object.base, object.generation))
        if (directory_.uncounted(pid, object.base, object.generation))
            pids.push_back(pid);
    return pids;
}

// Does nothing while a counted holder remains. Otherwise it may erase the object, after which
// pointers and references to it are invalid.
void SharedMemory::dropIfUnheld(uint32_t base) {
    auto it = objects_.find(base);
    if (it == objects_.end() || !it->second->holders.empty())
        return;
    ShmObject &obj = *it->second;
    if (!obj.ownsFd) {
        // Nobody counted holds it: a process that took it itself becomes counted (one is
        // enough), or else the name goes before anyone hears that it went.
        directory_.withdraw(base);
        for (uint32_t pid : directory_.takers(base, obj.generation)) {
            // A taker that yields no access is passed over for the next one. Once one is counted
            // the name is restored; further takers stay uncounted until this runs again.
            if (auto access = directory_.count(pid, base, obj.generation)) {
                obj.holders[pid] = 1;
                obj.access[pid] = *access;
                directory_.restore(base, obj.generation);
                return;
            }
        }
        directory_.remove(base);
        directory_.clear(base, obj.mappedSize);
    }
    objects_.erase(it);
}

void SharedMemory::processEnded(uint32_t pid) {
    // Its takes go first, so that none of them keeps an object it held.
    directory_.forgetTakes(pid);
    // Bases are collected first because dropIfUnheld erases from the map, which would invalidate
    // the loop's iterator.
    std::vector<uint32_t> bases;
    for (auto &[base, obj] : objects_) {
        obj->holders.erase(pid);
        obj->access.erase(pid);
        bases.push_back(base);
    }
    for (uint32_t base : bases)
        dropIfUnheld(base);
}

} // namespace os2server
