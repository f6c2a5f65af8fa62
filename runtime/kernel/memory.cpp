// Private and shared memory objects. Shared objects are placed by the server in the arena that
// every guest process reserves, so an object has one address everywhere. Their pages are backed on
// first touch; commit state is not tracked (an object reads as committed throughout).
//
// The server counts the references each process holds to a shared object, so that it can tell who
// holds what and reclaim a dead process's share. A process that already holds a named object and
// opens it again with no more access than it has needs nothing new from the server, though: the
// kernel of the process keeps such references itself (`localRefs`), as a C library's dlopen does
// for a library already loaded, and DosFreeMem gives those back first. Only the first reference a
// process takes and the last it gives back go to the server, which therefore always knows every
// holding process, answers ERROR_FILE_NOT_FOUND once no process holds a name, and reclaims a
// process's share, local references included, when it ends.
#include "memory.h"

#include "core/fault.h"
#include "core/link.h"
#include "core/process.h"

#include <os2.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace os2::memory {
namespace {

struct Mapping {
    uint32_t size;
    uint32_t access;
    bool shared;
    std::string name;        // a named shared object's upper-cased name, as the server keeps it
    uint32_t localRefs = 0;  // references taken here without the server's count
    uint32_t releasing = 0;  // frees of server-counted references waiting for its answer
    uint64_t generation = 0; // which mapping of the object this is
};

class Objects {
  public:
    std::mutex lock;
    std::map<uint32_t, Mapping> byBase;
    std::map<uint32_t, uint32_t> gifts; // unclaimed given references, by base
    uint64_t mappings = 0;              // generations handed out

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

APIRET sharedFromAnswer(const os2::link::Answer &a, PPVOID ppb, const std::string &name = {}) {
    if (a.reply.rc != NO_ERROR) {
        if (a.fd >= 0)
            ::close(a.fd);
        return a.reply.rc;
    }
    bool ok =
        a.fd >= 0 && mapShared(a.reply.value[0], a.reply.value[1],
                               a.reply.value[2] ? a.reply.value[2] : PAG_READ | PAG_WRITE, a.fd);
    if (a.fd >= 0)
        ::close(a.fd);
    if (!ok) {
        // Keep the server's count right: we could not take what it gave us.
        os2wire::ShmAddress req{a.reply.value[0], 0};
        os2::link::Answer ignored;
        os2::link::call(os2wire::kOpShmFree, &req, sizeof req, &ignored);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!name.empty()) {
        std::lock_guard<std::mutex> guard(objects().lock);
        if (auto it = objects().byBase.find(a.reply.value[0]); it != objects().byBase.end())
            it->second.name = name;
    }
    *ppb = addressOf(a.reply.value[0]);
    return NO_ERROR;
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

} // namespace

bool mapShared(uint32_t base, uint32_t size, uint32_t access, int fd) {
    if (!os2::process::arenaReserved() || !os2::process::inArena(base, size))
        return false;
    void *got =
        ::mmap(addressOf(base), size, protectionOf(access) ? protectionOf(access) : PROT_READ,
               MAP_SHARED | MAP_FIXED, fd, 0);
    if (got != addressOf(base))
        return false;
    std::lock_guard<std::mutex> guard(objects().lock);
    // Mapped again while held (a second open, a gift): the references taken here stay.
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
    objects().byBase[baseOf(p)] = Mapping{size, flag & fPERM, false, {}, 0, 0, 0};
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
        std::lock_guard<std::mutex> guard(objects().lock);
        auto held = objects().heldNamed(name);
        if (held != objects().byBase.end() && (flag & ~held->second.access) == 0) {
            ++held->second.localRefs;
            *ppb = addressOf(held->first);
            return NO_ERROR;
        }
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
    {
        std::lock_guard<std::mutex> guard(objects().lock);
        auto it = objects().byBase.find(base);
        if (it == objects().byBase.end())
            return ERROR_INVALID_ADDRESS;
        if (!it->second.shared) {
            ::munmap(pb, it->second.size);
            objects().byBase.erase(it);
            return NO_ERROR;
        }
        if (it->second.localRefs > 0) {
            --it->second.localRefs;
            return NO_ERROR;
        }
        // Opens on other threads meanwhile go to the server, which orders them with this free.
        ++it->second.releasing;
        mapping = it->second;
    }
    os2wire::ShmAddress req{base, 0};
    os2::link::Answer a;
    bool answered = os2::link::call(os2wire::kOpShmFree, &req, sizeof req, &a);
    std::lock_guard<std::mutex> guard(objects().lock);
    auto it = objects().byBase.find(base);
    // Mapped afresh meanwhile (an open on another thread): that mapping is not this one to drop.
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
        os2::process::unreserve(base, mapping.size);
    }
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
            os2wire::ShmAddress req{address, 0};
            os2::link::Answer a;
            if (!os2::link::call(os2wire::kOpShmQuery, &req, sizeof req, &a) ||
                a.reply.rc != NO_ERROR) {
                if (a.fd >= 0)
                    ::close(a.fd);
                return ERROR_INVALID_ADDRESS;
            }
            if (a.fd >= 0) {
                mapShared(a.reply.value[0], (a.reply.value[1] + 4095) & ~4095u, a.reply.value[2],
                          a.fd);
                ::close(a.fd);
            }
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
