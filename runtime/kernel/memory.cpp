// Private and shared memory objects. Shared objects are placed by the server in the arena that
// every guest process reserves, so an object has one address everywhere. Their pages are backed on
// first touch; commit state is not tracked (an object reads as committed throughout).
//
// The server counts the references each process holds to a shared object, so that it can tell who
// holds what and reclaim a dead process's share. A process that already holds a named object and
// opens it again with no more access than it has needs nothing new from the server, though: the
// kernel of the process keeps such references itself (`localRefs`), as a C library's dlopen does
// for a library already loaded, and DosFreeMem gives those back first. A process that opens a
// named object it does not hold yet takes it from the server's directory without a round trip,
// as a C library's shm_open finds a file, and records the take where the server reads it
// (kernel/shmtakes, wire/shmdirectory.h); giving that take back asks nothing either, unless the
// server has counted it meanwhile. So the server still knows every holding process, answers
// ERROR_FILE_NOT_FOUND once no process holds a name (before the last free returns), and reclaims
// a process's share, local references and takes included, when it ends.
#include "memory.h"

#include "core/fault.h"
#include "core/link.h"
#include "core/process.h"
#include "shmtakes.h"

#include <os2.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace os2::memory {
namespace {

struct Mapping {
    uint32_t size = 0;
    uint32_t access = 0;
    bool shared = false;
    std::string name;       // a named shared object's upper-cased name, as the server keeps it
    uint32_t localRefs = 0; // references taken here without the server's count
    bool taken = false;     // one reference is this process's take in the server's directory
    uint32_t counted = 0;   // references the server answered for (for named objects: all it counts)
    uint32_t releasing = 0; // frees of server-counted references waiting for its answer
    uint64_t generation = 0; // which mapping of the object this is
    bool backed = false;     // mapped from the descriptor backing every named object
};

class Objects {
  public:
    std::mutex lock;
    std::map<uint32_t, Mapping> byBase;
    std::map<uint32_t, uint32_t> gifts; // unclaimed given references, by base
    uint64_t mappings = 0;              // generations handed out
    // Where a named object this process held was: the range stays mapped to the named objects'
    // backing, inaccessible. Each address maps to its own offset of the backing whatever object
    // the server places there, so an open there again is a change of protection, not a new
    // mapping; and nothing in it is reachable meanwhile, nor kept from the system (the server
    // punches an object's pages out of the backing when it goes).
    std::map<uint32_t, uint32_t> parked; // size, by base

    // The named shared object this process holds and may reference again without the server,
    // or byBase.end().
    std::map<uint32_t, Mapping>::iterator heldNamed(const std::string &name) {
        for (auto it = byBase.begin(); it != byBase.end(); ++it)
            if (it->second.shared && it->second.releasing == 0 && it->second.name == name)
                return it;
        return byBase.end();
    }

    // The object containing address, or byBase.end().
    std::map<uint32_t, Mapping>::iterator containing(uint32_t address) {
        auto it = byBase.upper_bound(address);
        if (it == byBase.begin())
            return byBase.end();
        --it;
        if (address - it->first < it->second.size)
            return it;
        return byBase.end();
    }
};

Objects &objects() {
    static Objects *o = new Objects; // shared with threads that may outlive static destructors
    return *o;
}

int protectionOf(uint32_t access) {
    int prot = 0;
    if (access & PAG_READ)
        prot |= PROT_READ;
    if (access & PAG_WRITE)
        prot |= PROT_READ | PROT_WRITE;
    if (access & PAG_EXECUTE)
        prot |= PROT_READ | PROT_EXEC;
    return prot;
}

void *addressOf(uint32_t base) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(base));
}
uint32_t baseOf(const void *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// A mapping is about to cover [base, base + size): no parked range there is one any more.
void forgetParked(uint32_t base, uint32_t size) {
    auto &parked = objects().parked;
    auto it = parked.upper_bound(base);
    if (it != parked.begin() && std::prev(it)->first + std::prev(it)->second > base)
        --it;
    while (it != parked.end() && it->first < base + size)
        it = parked.erase(it);
}

// A named object mapped at its address from the backing `fd`.
bool mapBacked(uint32_t base, uint32_t size, int prot, int fd) {
    auto &parked = objects().parked;
    if (auto it = parked.find(base); it != parked.end() && it->second == size) {
        parked.erase(it);
        if (::mprotect(addressOf(base), size, prot) == 0)
            return true;
    }
    forgetParked(base, size);
    return ::mmap(addressOf(base), size, prot, MAP_SHARED | MAP_FIXED, fd,
                  os2wire::shmdir::offsetOf(base)) == addressOf(base);
}

// This process's last reference to the object at base is gone: nothing may reach it from here.
void unmapObject(uint32_t base, const Mapping &m) {
    if (m.backed && ::mprotect(addressOf(base), m.size, PROT_NONE) == 0) {
        forgetParked(base, m.size);
        objects().parked[base] = m.size;
        return;
    }
    forgetParked(base, m.size);
    os2::process::unreserve(base, m.size);
}

// An answer that brings this process one more reference the server counts.
APIRET sharedFromAnswer(const os2::link::Answer &a, PPVOID ppb, const std::string &name = {}) {
    if (a.reply.rc != NO_ERROR) {
        if (a.fd >= 0)
            ::close(a.fd);
        return a.reply.rc;
    }
    bool ok = a.fd >= 0 && mapShared(a.reply.value[0], a.reply.value[1],
                                     a.reply.value[2] ? a.reply.value[2] : PAG_READ | PAG_WRITE,
                                     a.fd, a.reply.value[4]);
    if (a.fd >= 0)
        ::close(a.fd);
    if (!ok) {
        // Keep the server's count right: we could not take what it gave us.
        os2wire::ShmAddress req{a.reply.value[0], 0};
        os2::link::Answer ignored;
        os2::link::call(os2wire::kOpShmFree, &req, sizeof req, &ignored);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    {
        std::lock_guard<std::mutex> guard(objects().lock);
        if (auto it = objects().byBase.find(a.reply.value[0]); it != objects().byBase.end()) {
            ++it->second.counted;
            it->second.backed = a.reply.value[3] == 1;
            if (!name.empty())
                it->second.name = name;
        }
    }
    *ppb = addressOf(a.reply.value[0]);
    return NO_ERROR;
}

// The object at `address` mapped as the server has it for this process (given to it and not
// mapped yet, or mapped no more); false when the server says this process holds nothing there.
bool mapFromServer(uint32_t address) {
    os2wire::ShmAddress req{address, 0};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpShmQuery, &req, sizeof req, &a) || a.reply.rc != NO_ERROR) {
        if (a.fd >= 0)
            ::close(a.fd);
        return false;
    }
    if (a.fd >= 0) {
        mapShared(a.reply.value[0], (a.reply.value[1] + 4095) & ~4095u, a.reply.value[2], a.fd,
                  a.reply.value[4]);
        ::close(a.fd);
    }
    return true;
}

// The server's spelling of a shared object's name: upper case, backslashes, under \SHAREMEM\;
// empty for a name it would refuse, which then goes to the server for its error.
std::string canonicalName(PCSZ name) {
    static constexpr char kPrefix[] = "\\SHAREMEM\\";
    std::string upper;
    for (const char *c = name; *c != '\0'; ++c) {
        char ch = *c == '/' ? '\\' : *c;
        upper += ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
    if (upper.size() <= sizeof kPrefix - 1 || upper.size() >= 260 ||
        upper.compare(0, sizeof kPrefix - 1, kPrefix) != 0)
        return {};
    for (unsigned char c : upper)
        if (c < 0x20 || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|')
            return {};
    return upper;
}

constexpr ULONG kAccessFlags = PAG_READ | PAG_WRITE | PAG_EXECUTE;

bool copyName(PCSZ name, char (&field)[260]) {
    size_t len = std::strlen(name);
    if (len >= sizeof field)
        return false;
    std::memcpy(field, name, len + 1);
    return true;
}

// Another reference to a named object this process holds with at least `flag`'s access.
bool referenceHeld(const std::string &name, ULONG flag, PPVOID ppb) {
    auto held = objects().heldNamed(name);
    if (held == objects().byBase.end() || (flag & ~held->second.access) != 0)
        return false;
    ++held->second.localRefs;
    *ppb = addressOf(held->first);
    return true;
}

// A free the server must hear of, for a reference of this process's that it counts.
void tellFree(uint32_t base) {
    os2wire::ShmAddress req{base, 0};
    os2::link::Answer ignored;
    os2::link::call(os2wire::kOpShmFree, &req, sizeof req, &ignored);
}

// The named object taken from the server's directory and mapped, without a round trip; nothing
// when the server is to answer (not in the directory, going, or in this process's table already).
std::optional<APIRET> openTaken(const std::string &name, ULONG flag, PPVOID ppb) {
    namespace sd = os2wire::shmdir;
    sd::Found found{};
    uint32_t base = 0;
    {
        std::lock_guard<std::mutex> guard(objects().lock);
        if (referenceHeld(name, flag, ppb)) // opened by another thread meanwhile
            return NO_ERROR;
        if (!os2::shmtakes::find(name, &found))
            return std::nullopt;
        base = sd::baseOf(found.place);
        if (objects().byBase.count(base) != 0 || !os2::process::inArena(base, found.mappedSize))
            return std::nullopt;
        if (!os2::shmtakes::take(found, flag))
            return std::nullopt;
        if (mapBacked(base, found.mappedSize, protectionOf(flag), os2::shmtakes::backing())) {
            Mapping &m = objects().byBase[base];
            m.size = found.mappedSize;
            m.access = flag;
            m.shared = true;
            m.name = name;
            m.taken = true;
            m.backed = true;
            m.generation = ++objects().mappings;
            *ppb = addressOf(base);
            return NO_ERROR;
        }
        os2::process::unreserve(base, found.mappedSize);
        if (os2::shmtakes::giveBack(base))
            return ERROR_NOT_ENOUGH_MEMORY;
    }
    tellFree(base); // the server had counted the take meanwhile
    return ERROR_NOT_ENOUGH_MEMORY;
}

} // namespace

bool mapShared(uint32_t base, uint32_t size, uint32_t access, int fd, uint32_t offset) {
    if (!os2::process::arenaReserved() || !os2::process::inArena(base, size))
        return false;
    void *got =
        ::mmap(addressOf(base), size, protectionOf(access) ? protectionOf(access) : PROT_READ,
               MAP_SHARED | MAP_FIXED, fd, offset);
    if (got != addressOf(base))
        return false;
    std::lock_guard<std::mutex> guard(objects().lock);
    forgetParked(base, size);
    // Mapped again while held (a second open, a gift): the references taken here and the
    // server's count stay.
    Mapping &m = objects().byBase[base];
    if (!m.shared) {
        m = Mapping{};
        m.shared = true;
    }
    m.size = size;
    m.access = access;
    m.releasing = 0;
    m.generation = ++objects().mappings;
    return true;
}

void giftReceived(uint32_t base) {
    std::lock_guard<std::mutex> guard(objects().lock);
    ++objects().gifts[base];
    if (auto it = objects().byBase.find(base); it != objects().byBase.end())
        ++it->second.counted;
}

bool claimGift(uint32_t base) {
    std::lock_guard<std::mutex> guard(objects().lock);
    auto it = objects().gifts.find(base);
    if (it == objects().gifts.end())
        return false;
    if (--it->second == 0)
        objects().gifts.erase(it);
    return true;
}

} // namespace os2::memory

using namespace os2::memory;

extern "C" {

APIRET APIENTRY DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag) {
    OS2_FAULT_RC("DosAllocMem", ERROR_NOT_ENOUGH_MEMORY);
    if (ppb == nullptr || cb == 0 || (flag & fPERM) == 0)
        return ERROR_INVALID_PARAMETER;
    uint32_t size = (cb + 4095) & ~4095u;
    if (size < cb)
        return ERROR_NOT_ENOUGH_MEMORY;
    void *p = ::mmap(nullptr, size, protectionOf(flag), MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return ERROR_NOT_ENOUGH_MEMORY;
    std::lock_guard<std::mutex> guard(objects().lock);
    Mapping m;
    m.size = size;
    m.access = flag & fPERM;
    objects().byBase[baseOf(p)] = m;
    *ppb = p;
    return NO_ERROR;
}

APIRET APIENTRY DosAllocSharedMem(PPVOID ppb, PCSZ pszName, ULONG cb, ULONG flag) {
    OS2_FAULT_RC("DosAllocSharedMem", ERROR_NOT_ENOUGH_MEMORY);
    if (ppb == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (!os2::process::arenaReserved())
        return ERROR_NOT_ENOUGH_MEMORY;
    os2wire::ShmAlloc req{};
    req.size = cb;
    req.flags = flag;
    if (pszName != nullptr && !copyName(pszName, req.name))
        return ERROR_FILENAME_EXCED_RANGE;
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpShmAlloc, &req, sizeof req, &a))
        return ERROR_NOT_ENOUGH_MEMORY;
    a.reply.value[2] = flag & fPERM;
    return sharedFromAnswer(a, ppb, pszName != nullptr ? canonicalName(pszName) : std::string());
}

APIRET APIENTRY DosGetNamedSharedMem(PPVOID ppb, PCSZ pszName, ULONG flag) {
    OS2_FAULT_RC("DosGetNamedSharedMem", ERROR_FILE_NOT_FOUND);
    if (ppb == nullptr || pszName == nullptr)
        return ERROR_INVALID_PARAMETER;
    os2wire::ShmGetNamed req{};
    req.flags = flag;
    if (!copyName(pszName, req.name))
        return ERROR_FILENAME_EXCED_RANGE;
    std::string name = canonicalName(pszName);
    if (!name.empty() && flag != 0 && (flag & ~kAccessFlags) == 0) {
        {
            std::lock_guard<std::mutex> guard(objects().lock);
            if (referenceHeld(name, flag, ppb))
                return NO_ERROR;
        }
        if (os2::shmtakes::ready())
            if (auto rc = openTaken(name, flag, ppb))
                return *rc;
    }
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpShmGetNamed, &req, sizeof req, &a))
        return ERROR_FILE_NOT_FOUND; // no session: no shared objects exist
    return sharedFromAnswer(a, ppb, name);
}

APIRET APIENTRY DosGetSharedMem(PVOID pb, ULONG flag) {
    OS2_FAULT_RC("DosGetSharedMem", ERROR_INVALID_ADDRESS);
    os2wire::ShmAddress req{baseOf(pb), flag};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpShmGet, &req, sizeof req, &a))
        return ERROR_INVALID_ADDRESS;
    PVOID ignored;
    return sharedFromAnswer(a, &ignored);
}

APIRET APIENTRY DosGiveSharedMem(PVOID pb, PID pid, ULONG flag) {
    OS2_FAULT_RC("DosGiveSharedMem", ERROR_ACCESS_DENIED);
    os2wire::ShmGive req{baseOf(pb), pid, flag};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpShmGive, &req, sizeof req, &a))
        return ERROR_INVALID_ADDRESS;
    // A give to this process itself never goes through a mapping frame: count it here.
    if (a.reply.rc == NO_ERROR && pid == static_cast<PID>(::getpid()))
        giftReceived(req.base);
    return a.reply.rc;
}

APIRET APIENTRY DosFreeMem(PVOID pb) {
    OS2_FAULT_RC("DosFreeMem", ERROR_INVALID_ADDRESS);
    uint32_t base = baseOf(pb);
    Mapping mapping{};
    bool unmapped = false; // nothing reaches the object through this address any more
    {
        std::lock_guard<std::mutex> guard(objects().lock);
        auto it = objects().byBase.find(base);
        if (it == objects().byBase.end())
            return ERROR_INVALID_ADDRESS;
        Mapping &m = it->second;
        if (!m.shared) {
            ::munmap(pb, m.size);
            objects().byBase.erase(it);
            return NO_ERROR;
        }
        if (m.localRefs > 0) {
            --m.localRefs;
            return NO_ERROR;
        }
        // A named object's last reference here is unmapped before anyone may hear it is gone,
        // so that its address never shows another object that the server places there later.
        if (m.taken) {
            m.taken = false;
            unmapped = m.counted == 0;
            if (unmapped)
                unmapObject(base, m);
            if (os2::shmtakes::giveBack(base)) {
                if (unmapped) {
                    objects().byBase.erase(it);
                    objects().gifts.erase(base);
                }
                return NO_ERROR;
            }
            ++m.counted; // the server counted the take: it hears of this free as of any other
        }
        if (!m.name.empty() && m.counted == 1 && !unmapped) {
            unmapObject(base, m);
            unmapped = true;
        }
        if (m.counted > 0)
            --m.counted;
        // Opens on other threads meanwhile go to the server, which orders them with this free.
        ++m.releasing;
        mapping = m;
    }
    os2wire::ShmAddress req{base, 0};
    os2::link::Answer a;
    bool answered = os2::link::call(os2wire::kOpShmFree, &req, sizeof req, &a);
    bool remap = false;
    {
        std::lock_guard<std::mutex> guard(objects().lock);
        auto it = objects().byBase.find(base);
        // Mapped afresh meanwhile (an open on another thread): that mapping is not this one to
        // drop.
        bool same = it != objects().byBase.end() && it->second.generation == mapping.generation;
        if (same)
            --it->second.releasing;
        if (!answered)
            return ERROR_INVALID_ADDRESS;
        if (a.reply.rc != NO_ERROR)
            return a.reply.rc;
        if (a.reply.value[0] == 0 && same) {
            objects().byBase.erase(it);
            objects().gifts.erase(base);
            if (!unmapped)
                unmapObject(base, mapping);
        } else if (a.reply.value[0] != 0 && same && unmapped) {
            // The server counts a reference more than this process knew of: still held.
            it->second.counted = a.reply.value[0];
            remap = true;
        }
    }
    if (remap)
        mapFromServer(base);
    return NO_ERROR;
}

APIRET APIENTRY DosSetMem(PVOID pb, ULONG cb, ULONG flag) {
    OS2_FAULT_RC("DosSetMem", ERROR_INVALID_ADDRESS);
    uint32_t address = baseOf(pb);
    std::lock_guard<std::mutex> guard(objects().lock);
    auto it = objects().containing(address);
    if (it == objects().byBase.end())
        return ERROR_INVALID_ADDRESS;
    if (cb == 0 || address - it->first + cb > it->second.size || cb > it->second.size)
        return ERROR_INVALID_PARAMETER;
    if ((flag & (PAG_COMMIT | PAG_DECOMMIT)) == (PAG_COMMIT | PAG_DECOMMIT))
        return ERROR_INVALID_PARAMETER;
    return NO_ERROR;
}

APIRET APIENTRY DosQueryMem(PVOID pb, PULONG pcb, PULONG pFlag) {
    OS2_FAULT_RC("DosQueryMem", ERROR_INVALID_ADDRESS);
    if (pcb == nullptr || pFlag == nullptr)
        return ERROR_INVALID_PARAMETER;
    uint32_t address = baseOf(pb);
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::lock_guard<std::mutex> guard(objects().lock);
            auto it = objects().containing(address);
            if (it != objects().byBase.end()) {
                uint32_t rest = it->second.size - (address - it->first);
                if (*pcb == 0 || *pcb > rest)
                    *pcb = rest;
                *pFlag = PAG_COMMIT | it->second.access | (it->second.shared ? PAG_SHARED : 0) |
                         (address == it->first ? PAG_BASE : 0);
                return NO_ERROR;
            }
        }
        // An object given to us and not yet mapped: the server has it.
        if (attempt == 0 && os2::process::inArena(address)) {
            if (!mapFromServer(address))
                return ERROR_INVALID_ADDRESS;
            continue;
        }
        break;
    }
    if (os2::process::inArena(address))
        return ERROR_INVALID_ADDRESS;
    // Memory the C library or the loader made: committed if the page is mapped at all.
    uintptr_t page = address & ~uintptr_t{4095};
    unsigned char state;
    if (::mincore(reinterpret_cast<void *>(page), 4096, &state) != 0)
        return ERROR_INVALID_ADDRESS;
    uint32_t rest = 4096 - (address & 4095u);
    if (*pcb == 0 || *pcb > rest)
        *pcb = rest;
    // A mapped page need not be readable (a guard page, say): the kernel tries it for us.
    unsigned char probe = 0;
    iovec local{&probe, 1};
    iovec remote{reinterpret_cast<void *>(static_cast<uintptr_t>(address)), 1};
    bool readable = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == 1 ||
                    errno == ENOSYS || errno == EPERM;
    *pFlag = PAG_COMMIT | (readable ? PAG_READ | PAG_WRITE : 0);
    return NO_ERROR;
}

} // extern "C"
