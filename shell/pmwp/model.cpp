/*
 * Gives the rest of the shell its access to per-object data, its lookups over the live objects,
 * its object paths and its log. Instance data is reached through one template that asks SOM where
 * a class keeps its pointer, and the table's own searches use the same accessors. A handle is
 * first set aside by allocate or reserve, passes to the live object in add, and is free again
 * after remove or release. Table methods take the recursive lock themselves, so they may call each
 * other and hostPath while holding it. Errors are kept per thread, and the log works without the
 * table or its lock.
 */
#include "model.h"

#include "kernel/paths.h"

#include "cp850.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace wps {
namespace {

thread_local ERRORID tError = 0;

// The instance data each class keeps is one pointer, allocated by its somInit.
template <typename T> T *partOf(WPObject *obj, somCClassDataStructure &cds) {
    // The token is null until the class has been created, so asking for the data of a class not
    // yet in use gives null instead of resolving through an empty token.
    if (obj == nullptr || cds.instanceDataToken == nullptr)
        return nullptr;
    // somDataResolve yields the address of the slot inside the object, and the slot holds the
    // pointer, hence the extra dereference.
    return *static_cast<T **>(somDataResolve(obj, cds.instanceDataToken));
}

constexpr ULONG kAbstractBase = 0x20000;
constexpr ULONG kFileSystemBase = 0x30000;

int gLogFd = -1;

} // namespace

ObjectData *objectData(WPObject *obj) {
    return partOf<ObjectData>(obj, WPObjectCClassData);
}
FileData *fileData(WPObject *obj) {
    return partOf<FileData>(obj, WPFileSystemCClassData);
}
FolderData *folderData(WPObject *obj) {
    return partOf<FolderData>(obj, WPFolderCClassData);
}
ProgramData *programData(WPObject *obj) {
    return partOf<ProgramData>(obj, WPProgramCClassData);
}
ClassData *classData(SOMClass *cls) {
    return partOf<ClassData>(cls, M_WPObjectCClassData);
}

// With no folder class object there can be no folder instance, so a null class object simply means
// no; the check also keeps a null class away from _somIsA.
bool isFolder(WPObject *obj) {
    return obj != nullptr && WPFolderClassData.classObject != nullptr &&
           _somIsA(obj, WPFolderClassData.classObject);
}

bool isFileSystem(WPObject *obj) {
    return obj != nullptr && WPFileSystemClassData.classObject != nullptr &&
           _somIsA(obj, WPFileSystemClassData.classObject);
}

// Asks about a class object, so no instance is needed. The file-system class counts as descended
// from itself.
bool isFileSystemClass(SOMClass *cls) {
    return cls != nullptr && WPFileSystemClassData.classObject != nullptr &&
           _somDescendedFrom(cls, WPFileSystemClassData.classObject);
}

bool isFolderClass(SOMClass *cls) {
    return cls != nullptr && WPFolderClassData.classObject != nullptr &&
           _somDescendedFrom(cls, WPFolderClassData.classObject);
}

void setError(ERRORID error) {
    tError = error;
}

// Reading clears the value, so a failure is reported once and does not leak into the next
// operation on the same thread.
ERRORID takeError() {
    ERRORID e = tError;
    tError = 0;
    return e;
}

Registry &Registry::instance() {
    static Registry *r = new Registry; // lives as long as the process, like the objects
    return *r;
}

// The high word must be one of the two kinds and the low word nonzero: 0x30001 passes, while
// 0x30000 and 0x40001 do not.
bool Registry::validHandle(HOBJECT handle) {
    ULONG kind = handle & 0xFFFF0000u, low = handle & 0xFFFFu;
    return (kind == kAbstractBase || kind == kFileSystemBase) && low != 0;
}

HOBJECT Registry::allocate(bool fileSystem) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ULONG base = fileSystem ? kFileSystemBase : kAbstractBase;
    ULONG &next = next_[fileSystem ? 1 : 0];
    // The counter runs from 1 to 0xFFFF and wraps to 1, so 0xFFFF tries look at each low word
    // exactly once before giving up with NULLHANDLE.
    for (ULONG tries = 0; tries < 0xFFFF; ++tries) {
        ULONG low = next;
        next = next >= 0xFFFF ? 1 : next + 1;
        HOBJECT h = base | low;
        if (byHandle_.count(h) == 0 && reserved_.count(h) == 0) {
            // The handle stays reserved until add turns it into a live entry or release gives it
            // back; without this a second call could hand it out once the counter has wrapped.
            reserved_.insert(h);
            return h;
        }
    }
    return NULLHANDLE;
}

bool Registry::reserve(HOBJECT handle) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!validHandle(handle) || byHandle_.count(handle) != 0)
        return false;
    reserved_.insert(handle);
    ULONG low = handle & 0xFFFF;
    ULONG &next = next_[(handle & 0xFFFF0000u) == kFileSystemBase ? 1 : 0];
    // Moves the counter past a handle at or above it: with the counter at 1, reserving 0x20010
    // sets it to 0x11. A lower handle leaves it alone, and so does 0xFFFF, which has no successor
    // in range; reserved_ still protects both.
    if (low >= next && low < 0xFFFF)
        next = low + 1;
    return true;
}

void Registry::release(HOBJECT handle) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    reserved_.erase(handle);
}

ULONG Registry::nextLow(bool fileSystem) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return next_[fileSystem ? 1 : 0];
}

void Registry::setNextLow(bool fileSystem, ULONG low) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A value outside 1 to 0xFFFF is ignored and the present counter kept, since low word 0 would
    // make an invalid handle.
    if (low >= 1 && low <= 0xFFFF)
        next_[fileSystem ? 1 : 0] = low;
}

// The object's data must exist and its handle be set before this call. The handle moves from
// reserved to live under one lock, so allocate never sees it as free in between.
void Registry::add(WPObject *obj) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ObjectData *d = objectData(obj);
    live_.insert(obj);
    byHandle_[d->handle] = obj;
    reserved_.erase(d->handle);
    d->live = true;
}

void Registry::remove(WPObject *obj) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // An object that is not in the table is left alone before its data is touched, so a second
    // removal does nothing.
    if (live_.erase(obj) == 0)
        return;
    ObjectData *d = objectData(obj);
    // The entry is erased only if it still points to this object, because add overwrites the entry
    // when another object takes the same handle. The handle is not reserved afterwards; to keep it
    // for a dormant object, reserve has to follow, as it refuses a handle that is still live.
    auto it = byHandle_.find(d->handle);
    if (it != byHandle_.end() && it->second == obj)
        byHandle_.erase(it);
    // Drops the object's view records too, so that fromRecord cannot return an object that has
    // left the table.
    for (auto r = records_.begin(); r != records_.end();)
        r = r->second == obj ? records_.erase(r) : std::next(r);
    d->live = false;
}

bool Registry::live(WPObject *obj) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return live_.count(obj) != 0;
}

WPObject *Registry::byHandle(HOBJECT handle) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = byHandle_.find(handle);
    return it == byHandle_.end() ? nullptr : it->second;
}

WPObject *Registry::byId(std::string_view id) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Objects without an id store an empty string, so an empty search would otherwise match the
    // first of them.
    if (id.empty())
        return nullptr;
    for (WPObject *obj : live_)
        if (sameText(objectData(obj)->objectId, id))
            return obj;
    return nullptr;
}

// Paths are not stored but built anew for each live file-system object, so a renamed or moved
// folder needs no update here; the cost is a walk over the whole table. The comparison is exact,
// including case.
WPObject *Registry::byPath(const std::string &path) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (WPObject *obj : live_)
        if (isFileSystem(obj) && hostPath(obj) == path)
            return obj;
    return nullptr;
}

// Returns a copy in handle order, abstract objects before file-system ones, so the caller can add
// or remove objects while going through it. The copy does not keep the objects alive.
std::vector<WPObject *> Registry::all() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<WPObject *> out;
    for (const auto &[h, obj] : byHandle_)
        out.push_back(obj);
    return out;
}

// The exception lets an object be given the id it already has. The answer holds only while the
// table is unchanged, so a caller that then sets the id needs the lock around both steps.
bool Registry::idFree(std::string_view id, WPObject *except) const {
    WPObject *holder = byId(id);
    return holder == nullptr || holder == except;
}

void Registry::reservePath(const std::string &hostPath) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    reservedPaths_.insert(hostPath);
}

void Registry::releasePath(const std::string &hostPath) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    reservedPaths_.erase(hostPath);
}

bool Registry::pathReserved(const std::string &hostPath) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return reservedPaths_.count(hostPath) != 0;
}

void Registry::addRecord(PRECORDCORE record, WPObject *obj) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    records_[record] = obj;
}

void Registry::removeRecord(PRECORDCORE record) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    records_.erase(record);
}

// The number is only compared with the known record addresses, never dereferenced, so an id of a
// removed record gives null.
WPObject *Registry::fromRecord(ULONG itemId) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = records_.find(reinterpret_cast<PRECORDCORE>(itemId));
    return it == records_.end() ? nullptr : it->second;
}

// Does not take the lock itself; without a hook the change goes unannounced.
void Registry::changed() {
    if (hooks_.changed)
        hooks_.changed();
}

std::string hostPath(WPObject *obj) {
    std::lock_guard<std::recursive_mutex> guard(Registry::instance().lock());
    if (!isFileSystem(obj))
        return "";
    ObjectData *d = objectData(obj);
    // Climbs from folder to folder until an object without one supplies its directory: with
    // hostDir "/home/u" and title "Desktop", a file "A.TXT" in it becomes "/home/u/Desktop/A.TXT".
    // An empty path anywhere up the chain makes the whole result empty.
    std::string dir = d->folder != nullptr ? hostPath(d->folder) : fileData(obj)->hostDir;
    if (dir.empty())
        return "";
    if (dir.back() != '/')
        dir += '/';
    // The host's own spelling wins, because converting the CP850 title back could name a different
    // file when characters were lost.
    const std::string &name = fileData(obj)->hostName;
    return dir + (name.empty() ? os2wire::cp850::toUtf8(d->title) : name);
}

std::string guestPath(WPObject *obj) {
    std::string host = hostPath(obj);
    if (host.empty())
        return "";
    return os2::paths::hostToGuest(host).value_or("");
}

// The first bracket after the opening one must be the last character: "<A>" passes, "<A>B>" does
// not, and "<>" is too short.
bool validObjectId(std::string_view id) {
    return id.size() >= 3 && id.size() <= CCHMAXSETUPVALUE && id.front() == '<' &&
           id.back() == '>' && id.find_first_of("<>", 1) == id.size() - 1;
}

bool validFileName(std::string_view name) {
    if (name.empty() || name.size() > os2::paths::kMaxComponent || name == "." || name == "..")
        return false;
    // Bytes from 0x80 up are accepted, as they are letters and signs in the code page.
    for (unsigned char c : name)
        if (c < 0x20 || std::strchr("\\/:*?\"<>|", c) != nullptr)
            return false;
    return true;
}

bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // toupper is defined only for unsigned char values and EOF, so the casts are needed for bytes
    // above 0x7F.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void setLogFile(const std::string &path) {
    // The new file is opened before the old one is closed, so if opening fails, logging goes on
    // where it went before.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600); // the session's logs are this user's alone, an older one's too
        if (gLogFd >= 0)
            ::close(gLogFd);
        gLogFd = fd;
    }
}

namespace {

// One line with its time stamp, in a single write so that threads do not mix their lines.
void writeLine(const char *text, size_t length) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    tm parts{};
    time_t seconds = tv.tv_sec;
    ::localtime_r(&seconds, &parts);
    char stamp[32];
    size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
    // The date and time take 19 characters and the milliseconds with their dot and space 5 more,
    // which fits the 32-byte buffer.
    std::snprintf(stamp + n, sizeof stamp - n, ".%03ld ", static_cast<long>(tv.tv_usec / 1000));
    std::string line = stamp;
    line.append(text, length);
    if (line.empty() || line.back() != '\n')
        line.push_back('\n');
    // Standard error serves until a log file has been set.
    int fd = gLogFd >= 0 ? gLogFd : 2;
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
}

} // namespace

void log(const char *fmt, ...) {
    char buffer[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the length the full text would have had, so a 5000-character message is
    // cut to the 2047 that are in the buffer; writeLine puts back a newline lost that way.
    writeLine(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

// Gathers characters per thread and writes them at the newline, so lines from different threads
// stay whole. Characters beyond 8192 in a line are dropped, and text without a newline stays
// pending.
int SOMLINK logCharacter(char c) {
    thread_local std::string pending;
    if (c == '\n') {
        writeLine(pending.data(), pending.size());
        pending.clear();
    } else if (pending.size() < 8192) {
        pending.push_back(c);
    }
    return 1;
}

} // namespace wps
