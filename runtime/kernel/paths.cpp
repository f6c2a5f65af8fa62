/*
 * Translates between guest names such as C:\DIR\NAME and host paths, using a map of drive letters
 * to host directories read from OS2_DRIVES. A guest name is split into components, completed with
 * the drive's current directory where needed, and matched step by step against the host's
 * directories, ignoring the case of ASCII letters. The process's working directory serves the
 * current drive; directories of other drives are remembered as text below their roots. This sits
 * in one State behind a mutex: public functions lock it and call the helpers ending in Locked,
 * which must not lock again.
 */
#include "kernel/paths.h"

#include "cp850.h"

#include <bseerr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace os2::paths {
namespace {

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The views point into the caller's string, which must outlive them. Empty pieces are dropped, so
// /a//b/ gives a and b.
std::vector<std::string_view> splitHost(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > pos)
            parts.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

// Lexical normalisation of an absolute host path: no ".", no "..", no repeated or trailing '/'.
std::string normaliseHost(std::string_view path) {
    std::vector<std::string_view> kept;
    for (std::string_view part : splitHost(path)) {
        if (part == ".")
            continue;
        // At the root there is nothing to remove and the .. is dropped: /../a/./b/.. becomes /a.
        // Symbolic links are not followed here, so .. just undoes the name before it.
        if (part == "..") {
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string out;
    for (std::string_view part : kept) {
        out += '/';
        out += part;
    }
    return out.empty() ? std::string("/") : out;
}

std::string joinHost(const std::string &dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/')
        out += '/';
    out += name;
    return out;
}

// Length of the root's match as a prefix of `path`, counted in characters; -1 when it is none.
long prefixLength(const std::string &root, std::string_view path) {
    if (root == "/")
        return 1;
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0)
        return -1;
    // The match must end at a component boundary: /home/u is a prefix of /home/u/x, with length 7,
    // but not of /home/user.
    if (path.size() > root.size() && path[root.size()] != '/')
        return -1;
    return static_cast<long>(root.size());
}

// The part of `path` below `root`, without a leading '/'.
std::string_view belowRoot(const std::string &root, std::string_view path) {
    std::string_view rest = root == "/" ? path : path.substr(root.size());
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    return rest;
}

std::optional<std::string> readHostCwd() {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr)
        return std::nullopt;
    return std::string(buf);
}

bool validComponentChar(unsigned char c) {
    if (c < 0x20)
        return false;
    switch (c) {
    case '<':
    case '>':
    case '|':
    case '"':
    case ':':
    case '*':
    case '?':
        return false;
    default:
        return true;
    }
}

// Finds the guest name `name` in `dir`: the host name it spells when that exists, else the first
// host name whose guest spelling matches it case-insensitively. The host name, or nullopt.
std::optional<std::string> findEntry(const std::string &dir, std::string_view name) {
    std::string spelled = guestNameToHost(name);
    std::string exact = joinHost(dir, spelled);
    struct stat st;
    // lstat rather than stat, so that a symbolic link whose target is gone still counts as an
    // existing name.
    if (lstat(exact.c_str(), &st) == 0)
        return spelled;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return std::nullopt;
    std::vector<std::string> matches;
    while (dirent *e = readdir(d)) {
        std::string_view entry(e->d_name);
        if (entry != "." && entry != ".." && sameName(hostNameToGuest(entry), name))
            matches.emplace_back(entry);
    }
    closedir(d);
    if (matches.empty())
        return std::nullopt;
    // readdir gives names in no fixed order; taking the smallest makes the choice stable when
    // several host names match. For the guest name readme, with Readme and README on the host,
    // README wins because E sorts before e.
    return *std::min_element(matches.begin(), matches.end());
}

// Everything a process keeps about drives; one instance, guarded by its mutex.
struct State {
    std::mutex lock;
    DriveMap map = DriveMap::fromEnvironment();
    // Indexed by drive number, with A as 1, hence the extra slot. An entry is consulted only while
    // its drive is not the current one, and an empty one means the root.
    std::array<std::string, kDriveCount + 1> dirs; // host path below the root, per drive
    int chosen = 0;                                // drive picked by setCurrentDrive ...
    std::string chosenCwd;                         // ... while the working directory is this
    // The working directory as getcwd() last told it, while no directory change happened since:
    // every name resolved in between reuses it.
    std::optional<std::string> cwd;
    uint64_t cwdGeneration = 0;
};

// Counts the changes of the working directory: DosSetCurrentDir and DosSetDefaultDisk here, and the
// C library's chdir and fchdir, which this library stands in for (as OS/2's C library builds them
// on DosSetCurrentDir).
std::atomic<uint64_t> gCwdChanges{1};

State &state() {
    static State instance;
    return instance;
}

// The counter is read before getcwd, so a change that lands in between leaves the cached value
// marked with the older count and the next call reads it again. The count starts at 1, which lets
// generation 0 stand for nothing cached.
const std::optional<std::string> &hostCwd(State &s) {
    const uint64_t now = gCwdChanges.load(std::memory_order_acquire);
    if (!s.cwd || s.cwdGeneration != now) {
        s.cwd = readHostCwd(); // a failure is not kept: the next question asks again
        s.cwdGeneration = s.cwd ? now : 0;
    }
    return s.cwd;
}

int changeDir(const std::string &host) {
    long rc = syscall(SYS_chdir, host.c_str());
    gCwdChanges.fetch_add(1, std::memory_order_acq_rel);
    return rc == 0 ? 0 : -1;
}

// Several drives may cover one directory. With C: at / and D: at /home/u, the directory
// /home/u/docs would count as D:, yet after C: was picked while in it the answer stays C:. Once
// the working directory is another one, the pick no longer counts and the longest root decides.
int currentDriveLocked(State &s, const std::optional<std::string> &cwd) {
    if (!cwd)
        return 0;
    if (s.chosen != 0 && *cwd == s.chosenCwd && s.map.root(s.chosen) != nullptr &&
        prefixLength(*s.map.root(s.chosen), *cwd) >= 0)
        return s.chosen;
    return s.map.driveOf(*cwd);
}

// The host directory below the root that a drive's current directory is.
std::optional<std::string> currentRelLocked(State &s, int drive) {
    const std::string *root = s.map.root(drive);
    if (root == nullptr)
        return std::nullopt;
    const auto &cwd = hostCwd(s);
    // When the working directory is unknown the current drive is 0, which no drive with a root
    // equals, so cwd is dereferenced only when it has a value.
    if (currentDriveLocked(s, cwd) == drive)
        return std::string(belowRoot(*root, *cwd));
    return s.dirs[drive];
}

APIRET errnoToRc(int err) {
    switch (err) {
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    default:
        return ERROR_PATH_NOT_FOUND;
    }
}

// One component of a name being resolved: its guest spelling and, once known, its host name.
struct Component {
    std::string guest;
    std::string host;
    bool known = false; // the host name exists (it came from the working directory)
};

HostPath resolveLocked(State &s, std::string_view guestPath, Last last) {
    HostPath out;
    std::string_view rest = guestPath;
    int drive = 0;
    if (rest.size() >= 2 && rest[1] == ':') {
        if (!isLetter(rest[0])) {
            out.rc = ERROR_INVALID_DRIVE;
            return out;
        }
        drive = upper(rest[0]) - 'A' + 1;
        rest.remove_prefix(2);
    } else {
        drive = currentDriveLocked(s, hostCwd(s));
    }
    // Drives count from A as 1, so C: gives 3. A name without a letter uses the current drive;
    // that is 0 when no drive covers the working directory, and the name then fails with
    // ERROR_INVALID_DRIVE.
    const std::string *root = drive ? s.map.root(drive) : nullptr;
    if (root == nullptr) {
        out.rc = ERROR_INVALID_DRIVE;
        return out;
    }

    std::vector<Component> parts;
    if (rest.empty() || (rest.front() != '\\' && rest.front() != '/')) {
        // The current directory's components are host names already; only the working
        // directory's are sure to exist, another drive's may have gone since it was set.
        const bool exists = currentDriveLocked(s, hostCwd(s)) == drive;
        const std::string rel = currentRelLocked(s, drive).value_or(std::string());
        for (std::string_view p : splitHost(rel))
            parts.push_back({hostNameToGuest(p), std::string(p), exists});
    }
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t end = rest.find_first_of("\\/", pos);
        if (end == std::string_view::npos)
            end = rest.size();
        std::string_view part = rest.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part.size() > kMaxComponent) {
            out.rc = ERROR_FILENAME_EXCED_RANGE;
            return out;
        }
        // Works on the collected names, before anything is looked up on the host, and stops at the
        // root: C:\..\X is C:\X.
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        if (!std::all_of(part.begin(), part.end(), [](char c) {
                return validComponentChar(static_cast<unsigned char>(c));
            })) {
            out.rc = ERROR_INVALID_NAME;
            return out;
        }
        parts.push_back({std::string(part), {}, false});
    }

    std::string host = *root;
    bool found = true;
    for (size_t i = 0; i < parts.size(); ++i) {
        Component &part = parts[i];
        if (part.known) {
            host = joinHost(host, part.host);
            continue;
        }
        // Once one component is missing nothing below it can exist, so the rest is not looked up
        // and is converted as spelled. Last::AsSpelled also skips the lookup of a final component
        // named by the caller, so its case stays as written and found ends up false.
        const bool probe = found && !(last == Last::AsSpelled && i + 1 == parts.size());
        std::string hostPart;
        if (probe) {
            if (auto entry = findEntry(host, part.guest)) {
                hostPart = *entry;
                part.guest = hostNameToGuest(hostPart); // the host's spelling, as the guest sees it
            } else {
                found = false;
            }
        } else {
            found = false;
        }
        if (!probe || !found)
            hostPart = guestNameToHost(part.guest);
        host = joinHost(host, hostPart);
    }
    std::string guest(1, static_cast<char>('A' + drive - 1));
    guest += ":\\";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            guest += '\\';
        guest += parts[i].guest;
    }
    if (guest.size() > kMaxPath) {
        out.rc = ERROR_FILENAME_EXCED_RANGE;
        return out;
    }
    out.drive = drive;
    out.host = std::move(host);
    out.guest = std::move(guest);
    out.found = found;
    return out;
}

} // namespace

DriveMap DriveMap::parse(std::string_view setting, std::vector<std::string> *problems) {
    DriveMap map;
    auto trim = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
            v.remove_suffix(1);
        return v;
    };
    size_t pos = 0;
    while (pos <= setting.size()) {
        size_t end = setting.find(';', pos);
        if (end == std::string_view::npos)
            end = setting.size();
        std::string_view item = trim(setting.substr(pos, end - pos));
        pos = end + 1;
        if (item.empty())
            continue;
        // C:=/ has the four characters that a valid entry needs at least. A bad entry is reported
        // through problems, when given, and skipped; the others still count.
        if (item.size() < 4 || !isLetter(item[0]) || item[1] != ':' || item[2] != '=' ||
            trim(item.substr(3)).empty() || trim(item.substr(3)).front() != '/') {
            if (problems)
                problems->push_back("ignoring malformed entry '" + std::string(item) +
                                    "' (expected X:=/absolute/path)");
            continue;
        }
        std::string root = normaliseHost(trim(item.substr(3)));
        // realpath makes the root comparable with what getcwd reports, which has symbolic links
        // resolved. A root that cannot be resolved keeps its normalised text.
        if (char *real = realpath(root.c_str(), nullptr)) {
            root = real;
            std::free(real);
        }
        int index = upper(item[0]) - 'A';
        if (map.roots_[index] && problems)
            problems->push_back(std::string("drive ") + upper(item[0]) +
                                ": given twice; the last wins");
        map.roots_[index] = root;
    }
    return map;
}

DriveMap DriveMap::fromEnvironment() {
    const char *setting = std::getenv("OS2_DRIVES");
    if (setting == nullptr || *setting == '\0')
        setting = "C:=/";
    std::vector<std::string> problems;
    DriveMap map = parse(setting, &problems);
    for (const std::string &p : problems)
        std::fprintf(stderr, "OS2_DRIVES: %s\n", p.c_str());
    return map;
}

const std::string *DriveMap::root(int drive) const {
    if (drive < 1 || drive > kDriveCount || !roots_[drive - 1])
        return nullptr;
    return &*roots_[drive - 1];
}

// Bit 0 is drive A, so drives C and D alone give binary 1100.
ULONG DriveMap::bitmap() const {
    ULONG bits = 0;
    for (int i = 0; i < kDriveCount; ++i)
        if (roots_[i])
            bits |= 1UL << i;
    return bits;
}

// The longest root wins: with C: at / and D: at /home/u, the path /home/u/docs matches with
// lengths 1 and 7 and goes to D:. Among equal roots the lowest letter wins, unless preferred is
// one of the tied drives. The result is 0 when no root covers the path.
int DriveMap::driveOf(std::string_view hostPath, int preferred) const {
    int best = 0;
    long bestLength = -1;
    for (int i = 0; i < kDriveCount; ++i) {
        if (!roots_[i])
            continue;
        long length = prefixLength(*roots_[i], hostPath);
        if (length > bestLength || (length == bestLength && length >= 0 && i + 1 == preferred)) {
            best = i + 1;
            bestLength = length;
        }
    }
    return bestLength >= 0 ? best : 0;
}

DriveMap driveMap() {
    State &s = state();
    std::lock_guard guard(s.lock);
    return s.map;
}

// The remembered directories lie below the old roots, so they are dropped along with the map. The
// process's working directory itself is not changed.
void reload() {
    State &s = state();
    std::lock_guard guard(s.lock);
    s.map = DriveMap::fromEnvironment();
    for (std::string &d : s.dirs)
        d.clear();
    s.chosen = 0;
    s.chosenCwd.clear();
    s.cwd.reset();
}

} // namespace os2::paths

// The working directory changed behind the drive calls' backs: the next name resolved reads it
// again.
extern "C" int chdir(const char *path) noexcept {
    // The system call is made directly, because a call to chdir would come back to this function.
    // The counter goes up after it: raised before, another thread could cache the old directory
    // under the new count. A failed call raises it too, which costs no more than another getcwd.
    long rc = syscall(SYS_chdir, path);
    os2::paths::gCwdChanges.fetch_add(1, std::memory_order_acq_rel);
    return rc == 0 ? 0 : -1;
}

extern "C" int fchdir(int fd) noexcept {
    long rc = syscall(SYS_fchdir, fd);
    os2::paths::gCwdChanges.fetch_add(1, std::memory_order_acq_rel);
    return rc == 0 ? 0 : -1;
}

namespace os2::paths {

int currentDrive() {
    State &s = state();
    std::lock_guard guard(s.lock);
    return currentDriveLocked(s, hostCwd(s));
}

std::optional<std::string> currentDirOf(int drive) {
    State &s = state();
    std::lock_guard guard(s.lock);
    auto rel = currentRelLocked(s, drive);
    if (!rel)
        return std::nullopt;
    // The result has no drive letter and no leading backslash; at the drive's root it is empty.
    std::string guest = hostNameToGuest(*rel);
    std::replace(guest.begin(), guest.end(), '/', '\\');
    return guest;
}

APIRET setCurrentDrive(int drive) {
    State &s = state();
    std::lock_guard guard(s.lock);
    const std::string *root = s.map.root(drive);
    if (root == nullptr)
        return ERROR_INVALID_DRIVE;
    auto cwd = hostCwd(s);
    int current = currentDriveLocked(s, cwd);
    if (current == drive)
        return NO_ERROR;
    // The process has only one working directory, so the place on the drive being left is saved
    // before moving. Leaving C:, rooted at /, while in /src/app stores src/app, and a later switch
    // back returns there.
    if (current != 0)
        s.dirs[current] = std::string(belowRoot(*s.map.root(current), *cwd));
    // A remembered directory that has gone since falls back to the root, as a fresh drive would.
    std::string target = s.dirs[drive].empty() ? *root : joinHost(*root, s.dirs[drive]);
    if (changeDir(target) != 0) {
        s.dirs[drive].clear();
        if (changeDir(*root) != 0)
            return ERROR_NOT_READY;
    }
    s.chosen = drive;
    // Read back instead of copied from target: getcwd reports the path with symbolic links
    // resolved, and currentDriveLocked compares this text with a later getcwd result.
    s.chosenCwd = hostCwd(s).value_or("");
    return NO_ERROR;
}

APIRET setCurrentDir(std::string_view guestDir) {
    State &s = state();
    std::lock_guard guard(s.lock);
    HostPath path = resolveLocked(s, guestDir, Last::Looked);
    if (!path)
        return path.rc;
    struct stat st;
    if (stat(path.host.c_str(), &st) != 0)
        return errnoToRc(errno);
    if (!S_ISDIR(st.st_mode))
        return ERROR_PATH_NOT_FOUND;
    const std::string &root = *s.map.root(path.drive);
    auto cwd = hostCwd(s);
    int current = currentDriveLocked(s, cwd);
    // Only a change on the current drive moves the process. For another drive the directory is
    // just recorded, so the search permission that chdir would have tested is checked with access
    // below.
    if (path.drive == current) {
        if (changeDir(path.host) != 0)
            return errnoToRc(errno);
        s.chosen = current;
        s.chosenCwd = hostCwd(s).value_or("");
        return NO_ERROR;
    }
    if (access(path.host.c_str(), X_OK) != 0)
        return errnoToRc(errno);
    s.dirs[path.drive] = std::string(belowRoot(root, path.host));
    return NO_ERROR;
}

HostPath guestToHost(std::string_view guestPath, Last last) {
    State &s = state();
    std::lock_guard guard(s.lock);
    return resolveLocked(s, guestPath, last);
}

std::optional<std::string> hostToGuest(std::string_view hostPath) {
    State &s = state();
    std::lock_guard guard(s.lock);
    const auto &cwd = hostCwd(s);
    std::string absolute;
    if (!hostPath.empty() && hostPath.front() == '/') {
        absolute = std::string(hostPath);
    } else {
        if (!cwd)
            return std::nullopt;
        absolute = joinHost(*cwd, hostPath);
    }
    std::string path = normaliseHost(absolute);
    int preferred = currentDriveLocked(s, cwd);
    int drive = s.map.driveOf(path, preferred);
    // No drive covers the path as written, but it may lead through a symbolic link into one, so it
    // is resolved and tried once more. realpath fails for a name that does not exist, and then
    // there is no guest name.
    if (drive == 0) {
        char *real = realpath(path.c_str(), nullptr);
        if (real == nullptr)
            return std::nullopt;
        path = real;
        std::free(real);
        drive = s.map.driveOf(path, preferred);
        if (drive == 0)
            return std::nullopt;
    }
    std::string_view rest = belowRoot(*s.map.root(drive), path);
    // A backslash inside a host name would read as a separator in the guest path and name
    // something else, so such a path has no guest spelling.
    if (rest.find('\\') != std::string_view::npos)
        return std::nullopt;
    std::string guest(1, static_cast<char>('A' + drive - 1));
    guest += ":\\";
    guest += hostNameToGuest(rest);
    std::replace(guest.begin() + 3, guest.end(), '/', '\\');
    return guest;
}

std::string hostNameToGuest(std::string_view host) {
    return os2wire::cp850::fromUtf8(host, kUnspellable);
}

std::string guestNameToHost(std::string_view guest) {
    return os2wire::cp850::toUtf8(guest);
}

uint64_t workingDirChanges() {
    return gCwdChanges.load(std::memory_order_acquire);
}

SplitName splitLast(std::string_view guestPath) {
    size_t cut = guestPath.find_last_of("\\/");
    if (cut != std::string_view::npos)
        return {guestPath.substr(0, cut + 1), guestPath.substr(cut + 1)};
    if (guestPath.size() >= 2 && guestPath[1] == ':')
        return {guestPath.substr(0, 2), guestPath.substr(2)};
    return {std::string_view(), guestPath};
}

// Bytes are compared unsigned, so characters above 127 sort after the ASCII ones. When one name is
// the beginning of the other, the shorter comes first.
int compareNames(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = static_cast<unsigned char>(upper(a[i]));
        unsigned char cb = static_cast<unsigned char>(upper(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && compareNames(a, b) == 0;
}

} // namespace os2::paths
