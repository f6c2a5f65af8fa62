// Kernel file-system calls: current disk and directories, directory searches, path information.
//
// How host entries look to a search:
// - FILE_DIRECTORY for directories (symlinks are followed); FILE_SYSTEM for entries that are
//   neither directories nor regular files (devices, pipes, sockets); FILE_ARCHIVED for regular
//   files, which is how OS/2 shows files written since their last backup; FILE_READONLY when the
//   mode has no write bit at all; FILE_HIDDEN when the name begins with '.'.
// - Entries that cannot be examined (gone meanwhile, dangling links) and host names no OS/2 name
//   can spell (holding \ < > | " : * ? or control characters) are left out: no call could open
//   them.
// - Names come sorted case-insensitively (upper-case folding, as HPFS orders them), names that
//   differ only in case in byte order; below a drive root "." and ".." come first, for directory
//   searches, as HPFS reports them.
// - A search reads the directory once, in DosFindFirst; DosFindNext hands out that snapshot.
// - Entries follow each other at 4-byte-aligned offsets, each as long as its name needs.
// - Times are local time; before 1980 they read as 1980-01-01 00:00:00, the earliest FDATE.
// - FIL_QUERYEASIZE reports the size the file's user.* extended attributes would take as an
//   OS/2 EA list (4 for none).
// - A DosFindFirst that fails leaves no search open on the handle it was given; a DosFindNext
//   whose buffer cannot hold the next entry keeps its place.
#include "kernel/files.h"

#include "core/fault.h"
#include "core/process.h"
#include "kernel/paths.h"

#include <bseerr.h>
#include <bsefile.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifndef ERROR_NO_MORE_SEARCH_HANDLES
#define ERROR_NO_MORE_SEARCH_HANDLES 113
#endif

namespace os2::files {
namespace {

constexpr ULONG kSpecialAttributes = FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY;
constexpr ULONG kKnownAttributes = FILE_READONLY | kSpecialAttributes | FILE_ARCHIVED;
constexpr HDIR kMaxHandles = 4096;

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

struct Stamp {
    FDATE date{};
    FTIME time{};
};

Stamp stampOf(long long seconds) {
    Stamp s;
    s.date.day = 1;
    s.date.month = 1;
    if (seconds > INT_MAX)
        seconds = INT_MAX;
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    if (seconds < 0 || localtime_r(&t, &tm) == nullptr || tm.tm_year < 80)
        return s;
    s.date.year = static_cast<USHORT>(std::min(tm.tm_year - 80, 127));
    s.date.month = static_cast<USHORT>(tm.tm_mon + 1);
    s.date.day = static_cast<USHORT>(tm.tm_mday);
    s.time.hours = static_cast<USHORT>(tm.tm_hour);
    s.time.minutes = static_cast<USHORT>(tm.tm_min);
    s.time.twosecs = static_cast<USHORT>(std::min(tm.tm_sec, 59) / 2);
    return s;
}

ULONG clampUlong(unsigned long long v) {
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFul : ULONG(v);
}

// The bytes no OS/2 name may hold: control characters and \ < > | " : * ?
constexpr std::array<bool, 256> kUnspellableBytes = [] {
    std::array<bool, 256> refused{};
    for (int c = 0; c < 0x20; ++c)
        refused[c] = true;
    for (char c : std::string_view("\\<>|\":*?"))
        refused[static_cast<unsigned char>(c)] = true;
    return refused;
}();

bool spellable(std::string_view name) {
    for (char ch : name)
        if (kUnspellableBytes[static_cast<unsigned char>(ch)])
            return false;
    return true;
}

bool ascii(std::string_view name) {
    for (char ch : name)
        if (static_cast<unsigned char>(ch) >= 0x80)
            return false;
    return true;
}

// One entry of a search snapshot, in the form a find buffer carries it.
struct Entry {
    std::string name;
    std::string hostName; // kept only while the entry waits to be examined
    Stamp created, accessed, written;
    ULONG cbFile = 0;
    ULONG cbFileAlloc = 0;
    ULONG attributes = 0;
    ULONG cbList = 4;
};

// Size of the user.* extended attributes as an OS/2 list: a 4-byte length, then per attribute
// an 8-byte header, the NUL-terminated name and the value, each padded to 4 bytes.
ULONG eaListSize(const std::string &path) {
    ssize_t size = listxattr(path.c_str(), nullptr, 0);
    if (size <= 0)
        return 4;
    std::string names(static_cast<size_t>(size), '\0');
    size = listxattr(path.c_str(), names.data(), names.size());
    if (size <= 0)
        return 4;
    unsigned long long total = 4;
    for (size_t pos = 0; pos < static_cast<size_t>(size);) {
        std::string name(names.c_str() + pos);
        pos += name.size() + 1;
        if (name.rfind("user.", 0) != 0)
            continue;
        ssize_t value = getxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (value < 0)
            continue;
        total += (8 + (name.size() - 5) + 1 + static_cast<size_t>(value) + 3) & ~size_t(3);
    }
    return clampUlong(total);
}

// The attributes the directory's own listing gives of an entry, or false when only its status
// can tell (a link, or a file system that does not say).
bool typeAttributes(const dirent *d, ULONG *attributes) {
    switch (d->d_type) {
    case DT_DIR:
        *attributes = FILE_DIRECTORY;
        break;
    case DT_REG:
        *attributes = FILE_ARCHIVED;
        break;
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK:
        *attributes = FILE_SYSTEM;
        break;
    default:
        return false;
    }
    if (d->d_name[0] == '.')
        *attributes |= FILE_HIDDEN;
    return true;
}

bool examine(int dirFd, const std::string &hostDir, const char *name, ULONG level, Entry *e) {
    struct statx st;
    if (statx(dirFd, name, AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return false;
    e->name = name;
    bool dir = S_ISDIR(st.stx_mode);
    e->attributes = dir ? FILE_DIRECTORY : S_ISREG(st.stx_mode) ? FILE_ARCHIVED : FILE_SYSTEM;
    if ((st.stx_mode & 0222) == 0)
        e->attributes |= FILE_READONLY;
    if (name[0] == '.' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
        e->attributes |= FILE_HIDDEN;
    if (!dir) {
        e->cbFile = clampUlong(st.stx_size);
        e->cbFileAlloc = clampUlong(st.stx_blocks * 512ull);
    }
    long long born = (st.stx_mask & STATX_BTIME) ? st.stx_btime.tv_sec : st.stx_mtime.tv_sec;
    e->created = stampOf(born);
    e->accessed = stampOf(st.stx_atime.tv_sec);
    e->written = stampOf(st.stx_mtime.tv_sec);
    if (level == FIL_QUERYEASIZE)
        e->cbList = eaListSize(hostDir + "/" + name);
    return true;
}

APIRET errnoToRc(int err) {
    switch (err) {
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    default:
        return ERROR_PATH_NOT_FOUND;
    }
}

// A search's entries. Those of a large listing are examined (their status read) by a thread of
// their own, ahead of the caller taking them in turn, so that a program listing a folder of
// thousands does not wait for every file's status before it sees the first: each entry is
// examined once, by whichever of the two comes to it first.
struct Snapshot {
    enum : uint8_t { kWaiting, kTaken, kExamined, kGone };
    std::vector<Entry> entries;
    std::unique_ptr<std::atomic<uint8_t>[]> state; // null: every entry examined already
    int dirFd = -1;
    std::string hostDir;
    uint32_t pid = 0;
    std::atomic<bool> abandoned{false};

    ~Snapshot() {
        if (dirFd >= 0)
            close(dirFd);
    }

    // Examines entry i if nobody has; false when it is gone since the listing.
    bool ready(size_t i) {
        if (!state)
            return true;
        std::atomic<uint8_t> &s = state[i];
        uint8_t now = s.load(std::memory_order_acquire);
        if (now == kWaiting && s.compare_exchange_strong(now, kTaken, std::memory_order_acq_rel))
            now = examineOne(i);
        // Taken by the thread ahead, which is at it now; a forked child has no such thread.
        while (now == kTaken) {
            if (os2::process::pid() != pid) {
                now = examineOne(i);
                break;
            }
            sched_yield();
            now = s.load(std::memory_order_acquire);
        }
        return now == kExamined;
    }

    void examineAhead() {
        for (size_t i = 0; i < entries.size() && !abandoned.load(std::memory_order_relaxed); ++i) {
            uint8_t expected = kWaiting;
            if (state[i].compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel))
                examineOne(i);
        }
    }

  private:
    uint8_t examineOne(size_t i) {
        Entry &e = entries[i];
        Entry status;
        const bool ok = examine(dirFd, hostDir, e.hostName.c_str(), FIL_STANDARD, &status);
        if (ok) {
            e.created = status.created;
            e.accessed = status.accessed;
            e.written = status.written;
            e.cbFile = status.cbFile;
            e.cbFileAlloc = status.cbFileAlloc;
            e.attributes = status.attributes;
        }
        const uint8_t result = ok ? kExamined : kGone;
        state[i].store(result, std::memory_order_release);
        return result;
    }
};

// The order a listing is handed out in: case-insensitively by name (upper-case folding, as
// compareNames has it), names that differ only in case in byte order. The entries are sorted by
// their places, so a listing of thousands moves no entry until its place is known.
std::vector<uint32_t> sortedOrder(const std::vector<Entry> &entries) {
    // The first eight folded bytes as one number that orders as they do: most names differ
    // there, and their comparison is then one of two numbers; only names that share them are
    // folded further, as they are compared.
    struct Place {
        uint64_t head;
        uint32_t index;
    };
    std::vector<Place> order(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string &name = entries[i].name;
        uint64_t head = 0;
        for (size_t k = 0; k < name.size() && k < 8; ++k)
            head |= uint64_t(static_cast<unsigned char>(upper(name[k]))) << (56 - 8 * k);
        order[i] = Place{head, static_cast<uint32_t>(i)};
    }
    // Past the shared head, as unsigned bytes and a prefix first, as compareNames does.
    auto compareAfterHead = [](const std::string &a, const std::string &b) {
        const size_t n = std::min(a.size(), b.size());
        for (size_t k = 8; k < n; ++k) {
            const auto ca = static_cast<unsigned char>(upper(a[k]));
            const auto cb = static_cast<unsigned char>(upper(b[k]));
            if (ca != cb)
                return ca < cb ? -1 : 1;
        }
        return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    };
    std::sort(order.begin(), order.end(), [&](const Place &a, const Place &b) {
        if (a.head != b.head)
            return a.head < b.head;
        const std::string &na = entries[a.index].name, &nb = entries[b.index].name;
        if (int c = compareAfterHead(na, nb); c != 0)
            return c < 0;
        if (int c = na.compare(nb); c != 0)
            return c < 0;
        return a.index < b.index;
    });
    std::vector<uint32_t> indices(order.size());
    for (size_t i = 0; i < order.size(); ++i)
        indices[i] = order[i].index;
    return indices;
}

// Listings larger than this are examined ahead of their reader.
constexpr size_t kExamineAheadFrom = 128;

APIRET collect(const std::string &hostDir, bool atRoot, std::string_view pattern, ULONG filter,
               ULONG level, Snapshot *out) {
    int fd = open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errnoToRc(errno);
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        APIRET rc = errnoToRc(errno);
        close(fd);
        return rc;
    }
    // Without attributes that must be there, what the listing says of an entry's type decides
    // whether it is selected; its status is read later, when it is handed out.
    const bool later = level == FIL_STANDARD && (filter >> 8) == 0;
    // An entry left to be examined later is one that keeps its host name.
    std::vector<Entry> found;
    // A directory's size on the host grows with its entries: room for them from the start, so a
    // listing of thousands is not moved as it grows.
    if (struct stat st{}; fstat(fd, &st) == 0 && st.st_size > 0)
        found.reserve(std::min<size_t>(static_cast<size_t>(st.st_size) / 32, 1u << 16));
    while (dirent *d = readdir(dir)) {
        std::string_view hostName(d->d_name);
        if (hostName == "." || hostName == "..")
            continue;
        // Patterns match, and callers get, the name as the guest spells it in its code page; a
        // name of ASCII alone is spelled the same in both.
        std::string name =
            ascii(hostName) ? std::string(hostName) : paths::hostNameToGuest(hostName);
        if (name.size() > paths::kMaxComponent || !spellable(name) || !matchPattern(pattern, name))
            continue;
        Entry e;
        ULONG attributes = 0;
        if (later && typeAttributes(d, &attributes)) {
            if (!attributesSelected(attributes, filter))
                continue;
            e.attributes = attributes;
            e.hostName = d->d_name;
            e.name = std::move(name);
            found.push_back(std::move(e));
        } else if (examine(fd, hostDir, d->d_name, level, &e) &&
                   attributesSelected(e.attributes, filter)) {
            e.name = std::move(name);
            found.push_back(std::move(e));
        }
    }
    const std::vector<uint32_t> order = sortedOrder(found);
    std::vector<Entry> &entries = out->entries;
    entries.reserve(found.size() + 2);
    if (!atRoot) {
        for (const char *special : {".", ".."}) {
            Entry e;
            if (matchPattern(pattern, special) && examine(fd, hostDir, special, level, &e) &&
                attributesSelected(e.attributes, filter)) {
                entries.push_back(std::move(e));
            }
        }
    }
    for (uint32_t i : order)
        entries.push_back(std::move(found[i]));
    out->hostDir = hostDir;
    out->pid = os2::process::pid();
    auto waitsToBeExamined = [](const Entry &e) { return !e.hostName.empty(); };
    size_t waiting =
        static_cast<size_t>(std::count_if(entries.begin(), entries.end(), waitsToBeExamined));
    if (waiting > 0) {
        out->state = std::make_unique<std::atomic<uint8_t>[]>(entries.size());
        for (size_t i = 0; i < entries.size(); ++i)
            out->state[i].store(waitsToBeExamined(entries[i]) ? Snapshot::kWaiting
                                                              : Snapshot::kExamined);
    }
    closedir(dir);
    if (waiting > 0)
        out->dirFd = open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (waiting > 0 && out->dirFd < 0) {
        // Without the folder nothing can be examined later: what is gone now is dropped.
        out->state.reset();
        std::vector<Entry> kept;
        for (Entry &e : entries)
            if (!waitsToBeExamined(e))
                kept.push_back(std::move(e));
        entries.swap(kept);
    }
    return NO_ERROR;
}

// Starts the thread that examines a large snapshot ahead of its reader; a small one, or one no
// thread can be had for, is examined as it is read.
void examineAhead(const std::shared_ptr<Snapshot> &snapshot) {
    if (!snapshot->state || snapshot->entries.size() < kExamineAheadFrom)
        return;
    try {
        std::thread([snapshot] { snapshot->examineAhead(); }).detach();
    } catch (const std::system_error &) {
    }
}

struct Search {
    std::shared_ptr<Snapshot> snapshot = std::make_shared<Snapshot>();
    size_t next = 0;
    ULONG level = FIL_STANDARD;

    Search() = default;
    Search(Search &&) = default;
    Search &operator=(Search &&other) {
        abandon();
        snapshot = std::move(other.snapshot);
        next = other.next;
        level = other.level;
        return *this;
    }
    // A search that ends (closed, or started over) stops the thread examining ahead for it.
    ~Search() { abandon(); }

  private:
    void abandon() {
        if (snapshot)
            snapshot->abandoned.store(true, std::memory_order_relaxed);
    }
};

// Writes as many entries as fit and are asked for, chained by oNextEntryOffset.
APIRET fill(Search &search, PVOID buffer, ULONG cbBuffer, PULONG pcFound) {
    const ULONG header = search.level == FIL_QUERYEASIZE ? offsetof(FILEFINDBUF4, achName)
                                                         : offsetof(FILEFINDBUF3, achName);
    auto *base = static_cast<unsigned char *>(buffer);
    ULONG wanted = *pcFound;
    ULONG count = 0;
    ULONG offset = 0;
    ULONG previous = 0;
    Snapshot &snap = *search.snapshot;
    while (count < wanted && search.next < snap.entries.size()) {
        if (!snap.ready(search.next)) {
            ++search.next; // gone since the listing
            continue;
        }
        const Entry &e = snap.entries[search.next];
        ULONG need = header + static_cast<ULONG>(e.name.size()) + 1;
        if (offset > cbBuffer || need > cbBuffer - offset)
            break;
        if (search.level == FIL_QUERYEASIZE) {
            FILEFINDBUF4 r{};
            r.fdateCreation = e.created.date;
            r.ftimeCreation = e.created.time;
            r.fdateLastAccess = e.accessed.date;
            r.ftimeLastAccess = e.accessed.time;
            r.fdateLastWrite = e.written.date;
            r.ftimeLastWrite = e.written.time;
            r.cbFile = e.cbFile;
            r.cbFileAlloc = e.cbFileAlloc;
            r.attrFile = e.attributes;
            r.cbList = e.cbList;
            r.cchName = static_cast<UCHAR>(e.name.size());
            std::memcpy(r.achName, e.name.c_str(), e.name.size() + 1);
            std::memcpy(base + offset, &r, need);
        } else {
            FILEFINDBUF3 r{};
            r.fdateCreation = e.created.date;
            r.ftimeCreation = e.created.time;
            r.fdateLastAccess = e.accessed.date;
            r.ftimeLastAccess = e.accessed.time;
            r.fdateLastWrite = e.written.date;
            r.ftimeLastWrite = e.written.time;
            r.cbFile = e.cbFile;
            r.cbFileAlloc = e.cbFileAlloc;
            r.attrFile = e.attributes;
            r.cchName = static_cast<UCHAR>(e.name.size());
            std::memcpy(r.achName, e.name.c_str(), e.name.size() + 1);
            std::memcpy(base + offset, &r, need);
        }
        if (count > 0) {
            ULONG link = offset - previous;
            std::memcpy(base + previous, &link, sizeof link);
        }
        previous = offset;
        offset = (offset + need + 3) & ~ULONG(3);
        ++count;
        ++search.next;
    }
    if (count == 0)
        return search.next >= snap.entries.size() ? ERROR_NO_MORE_FILES : ERROR_BUFFER_OVERFLOW;
    *pcFound = count;
    return NO_ERROR;
}

// The process's open searches; OS/2 keeps search handles per process.
class SearchTable {
  public:
    std::mutex lock;
    std::map<HDIR, Search> open;

    HDIR freeHandle() const {
        for (HDIR h = 2; h < kMaxHandles; ++h)
            if (open.find(h) == open.end())
                return h;
        return 0;
    }
};

SearchTable &searches() {
    static SearchTable table;
    return table;
}

bool validNamePattern(std::string_view name) {
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || std::strchr("<>|\":", c) != nullptr)
            return false;
    }
    return true;
}

} // namespace

bool matchPattern(std::string_view pattern, std::string_view name) {
    // A trailing '.' limits the dots the name may have; the dot itself then matches the end.
    size_t dotLimit = SIZE_MAX;
    if (!pattern.empty() && pattern.back() == '.' && pattern != "." && pattern != "..") {
        dotLimit = static_cast<size_t>(std::count(pattern.begin(), pattern.end() - 1, '.'));
        if (static_cast<size_t>(std::count(name.begin(), name.end(), '.')) > dotLimit)
            return false;
    }
    const size_t np = pattern.size();
    const size_t nn = name.size();
    // "*" and a tail without wildcards ("*.ico", the common search): the name ends in the tail.
    // Every character of such a tail stands for itself, its dots too, as the table below has it.
    if (np > 1 && pattern[0] == '*' && pattern.back() != '.' &&
        pattern.find_first_of("*?", 1) == std::string_view::npos) {
        const std::string_view tail = pattern.substr(1);
        return nn >= tail.size() && std::equal(tail.begin(), tail.end(), name.end() - tail.size(),
                                               [](char a, char b) { return upper(a) == upper(b); });
    }
    // reach[i][j]: pattern[i..] matches name[j..]; filled from the ends backwards.
    thread_local std::vector<char> reach;
    reach.assign((np + 1) * (nn + 1), 0);
    auto at = [&](size_t i, size_t j) -> char & { return reach[i * (nn + 1) + j]; };
    at(np, nn) = 1;
    for (size_t i = np; i-- > 0;) {
        bool onlyStars = true;
        for (size_t k = i + 1; k < np && onlyStars; ++k)
            onlyStars = pattern[k] == '*';
        for (size_t j = nn + 1; j-- > 0;) {
            char p = pattern[i];
            bool end = j == nn;
            char value = 0;
            switch (p) {
            case '*':
                value = at(i + 1, j) || (!end && at(i, j + 1));
                break;
            case '?':
                value = (!end && name[j] != '.') ? at(i + 1, j + 1) : at(i + 1, j);
                break;
            case '.':
                value = end ? onlyStars : (name[j] == '.' && at(i + 1, j + 1));
                break;
            default:
                value = !end && upper(p) == upper(name[j]) && at(i + 1, j + 1);
                break;
            }
            at(i, j) = value;
        }
    }
    return at(0, 0) != 0;
}

bool attributesSelected(ULONG attributes, ULONG filter) {
    ULONG must = (filter >> 8) & kKnownAttributes;
    ULONG may = (filter & kKnownAttributes) | must;
    if ((attributes & must) != must)
        return false;
    return (attributes & kSpecialAttributes & ~may) == 0;
}

} // namespace os2::files

using namespace os2;

extern "C" {

APIRET APIENTRY DosQueryCurrentDisk(PULONG pdisknum, PULONG plogical) {
    OS2_FAULT_RC("DosQueryCurrentDisk", ERROR_INVALID_DRIVE);
    if (pdisknum == nullptr || plogical == nullptr)
        return ERROR_INVALID_PARAMETER;
    int drive = paths::currentDrive();
    if (drive == 0)
        return ERROR_INVALID_DRIVE;
    *pdisknum = static_cast<ULONG>(drive);
    *plogical = paths::driveMap().bitmap();
    return NO_ERROR;
}

APIRET APIENTRY DosSetDefaultDisk(ULONG disknum) {
    OS2_FAULT_RC("DosSetDefaultDisk", ERROR_INVALID_DRIVE);
    if (disknum < 1 || disknum > static_cast<ULONG>(paths::kDriveCount))
        return ERROR_INVALID_DRIVE;
    return paths::setCurrentDrive(static_cast<int>(disknum));
}

APIRET APIENTRY DosQueryCurrentDir(ULONG disknum, PBYTE pBuf, PULONG pcbBuf) {
    OS2_FAULT_RC("DosQueryCurrentDir", ERROR_INVALID_DRIVE);
    if (pcbBuf == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (disknum > static_cast<ULONG>(paths::kDriveCount))
        return ERROR_INVALID_DRIVE;
    int drive = disknum == 0 ? paths::currentDrive() : static_cast<int>(disknum);
    auto dir = drive == 0 ? std::nullopt : paths::currentDirOf(drive);
    if (!dir)
        return ERROR_INVALID_DRIVE;
    ULONG need = static_cast<ULONG>(dir->size()) + 1;
    if (*pcbBuf < need) {
        *pcbBuf = need;
        return ERROR_BUFFER_OVERFLOW;
    }
    if (pBuf == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::memcpy(pBuf, dir->c_str(), need);
    return NO_ERROR;
}

APIRET APIENTRY DosSetCurrentDir(PCSZ pszDir) {
    OS2_FAULT_RC("DosSetCurrentDir", ERROR_PATH_NOT_FOUND);
    if (pszDir == nullptr)
        return ERROR_INVALID_PARAMETER;
    return paths::setCurrentDir(pszDir);
}

APIRET APIENTRY DosFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf,
                             ULONG cbBuf, PULONG pcFileNames, ULONG ulInfoLevel) {
    OS2_FAULT_RC("DosFindFirst", ERROR_NO_MORE_FILES);
    if (pszFileSpec == nullptr || phdir == nullptr || pfindbuf == nullptr ||
        pcFileNames == nullptr || *pcFileNames == 0)
        return ERROR_INVALID_PARAMETER;
    if (ulInfoLevel != FIL_STANDARD && ulInfoLevel != FIL_QUERYEASIZE)
        return ERROR_INVALID_LEVEL;
    if ((flAttribute & ~(files::kKnownAttributes | (files::kKnownAttributes << 8))) != 0)
        return ERROR_INVALID_PARAMETER;

    auto &table = files::searches();
    HDIR requested = *phdir;
    {
        // The handle given is released first, so a failing search leaves nothing open on it.
        std::lock_guard guard(table.lock);
        if (requested != HDIR_CREATE) {
            auto it = table.open.find(requested);
            if (it != table.open.end())
                table.open.erase(it);
            else if (requested != HDIR_SYSTEM)
                return ERROR_INVALID_HANDLE;
        }
    }

    std::string_view pattern(pszFileSpec);
    if (pattern.size() > paths::kMaxPath)
        return ERROR_FILENAME_EXCED_RANGE;
    auto split = paths::splitLast(pattern);
    if (split.name.size() > paths::kMaxComponent)
        return ERROR_FILENAME_EXCED_RANGE;
    if (!files::validNamePattern(split.name))
        return ERROR_INVALID_NAME;
    paths::HostPath dir = paths::guestToHost(split.directory);
    if (!dir)
        return dir.rc == ERROR_INVALID_NAME ? ERROR_PATH_NOT_FOUND : dir.rc;
    bool atRoot = dir.guest.size() == 3; // "D:\"

    files::Search search;
    search.level = ulInfoLevel;
    APIRET rc = files::collect(dir.host, atRoot, split.name, flAttribute, ulInfoLevel,
                               search.snapshot.get());
    if (rc != NO_ERROR)
        return rc;
    if (search.snapshot->entries.empty())
        return ERROR_NO_MORE_FILES;
    files::examineAhead(search.snapshot);
    ULONG count = *pcFileNames;
    rc = files::fill(search, pfindbuf, cbBuf, &count);
    if (rc != NO_ERROR)
        return rc;

    std::lock_guard guard(table.lock);
    HDIR handle = requested;
    if (handle == HDIR_CREATE) {
        handle = table.freeHandle();
        if (handle == 0)
            return ERROR_NO_MORE_SEARCH_HANDLES;
    }
    table.open[handle] = std::move(search);
    *phdir = handle;
    *pcFileNames = count;
    return NO_ERROR;
}

APIRET APIENTRY DosFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames) {
    OS2_FAULT_RC("DosFindNext", ERROR_NO_MORE_FILES);
    if (pfindbuf == nullptr || pcFilenames == nullptr || *pcFilenames == 0)
        return ERROR_INVALID_PARAMETER;
    auto &table = files::searches();
    std::lock_guard guard(table.lock);
    auto it = table.open.find(hDir);
    if (it == table.open.end())
        return ERROR_INVALID_HANDLE;
    APIRET rc = files::fill(it->second, pfindbuf, cbfindbuf, pcFilenames);
    if (rc == ERROR_NO_MORE_FILES)
        *pcFilenames = 0;
    return rc;
}

APIRET APIENTRY DosFindClose(HDIR hDir) {
    OS2_FAULT_RC("DosFindClose", ERROR_INVALID_HANDLE);
    auto &table = files::searches();
    std::lock_guard guard(table.lock);
    return table.open.erase(hDir) ? NO_ERROR : ERROR_INVALID_HANDLE;
}

APIRET APIENTRY DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf,
                                 ULONG cbInfoBuf) {
    OS2_FAULT_RC("DosQueryPathInfo", ERROR_FILE_NOT_FOUND);
    if (pszPathName == nullptr || pInfoBuf == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (ulInfoLevel != FIL_STANDARD && ulInfoLevel != FIL_QUERYFULLNAME)
        return ERROR_INVALID_LEVEL;
    if (std::strlen(pszPathName) > paths::kMaxPath)
        return ERROR_FILENAME_EXCED_RANGE;
    paths::HostPath path = paths::guestToHost(pszPathName);
    if (!path)
        return path.rc;
    if (ulInfoLevel == FIL_QUERYFULLNAME) {
        if (cbInfoBuf < path.guest.size() + 1)
            return ERROR_BUFFER_OVERFLOW;
        std::memcpy(pInfoBuf, path.guest.c_str(), path.guest.size() + 1);
        return NO_ERROR;
    }
    if (cbInfoBuf < sizeof(FILESTATUS3))
        return ERROR_BUFFER_OVERFLOW;
    const std::string_view host = path.host;
    const size_t cut = host.find_last_of('/');
    const bool hostRoot = host == "/"; // examined as "." inside itself
    const std::string parent(cut == 0 ? std::string_view("/") : host.substr(0, cut));
    const std::string name(hostRoot ? std::string_view(".") : host.substr(cut + 1));
    files::Entry e;
    int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return ERROR_PATH_NOT_FOUND;
    bool ok = files::examine(fd, parent, name.c_str(), FIL_STANDARD, &e);
    int err = errno;
    close(fd);
    if (!ok)
        return err == ENOENT ? ERROR_FILE_NOT_FOUND : files::errnoToRc(err);
    FILESTATUS3 st{};
    st.fdateCreation = e.created.date;
    st.ftimeCreation = e.created.time;
    st.fdateLastAccess = e.accessed.date;
    st.ftimeLastAccess = e.accessed.time;
    st.fdateLastWrite = e.written.date;
    st.ftimeLastWrite = e.written.time;
    st.cbFile = e.cbFile;
    st.cbFileAlloc = e.cbFileAlloc;
    st.attrFile = e.attributes;
    std::memcpy(pInfoBuf, &st, sizeof st);
    return NO_ERROR;
}

} // extern "C"
