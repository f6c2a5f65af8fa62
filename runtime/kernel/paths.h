// Drive letters and guest (OS/2) path names on top of the host file system.
//
// The session maps drive letters to host directories through OS2_DRIVES, e.g.
// "C:=/;D:=/tmp/icons" (letters in either case, entries separated by ';'; unset or empty means
// "C:=/"). Malformed entries are reported on stderr and ignored. Roots are made absolute and,
// where they exist, symlink-free, so that they compare with what getcwd() reports.
//
// Decisions, in the way OS/2 behaves where it has a rule:
// - The current drive is the one whose root is the longest prefix of the host working directory,
//   compared component by component ("/tmp/ic" is no prefix of "/tmp/icons"). When roots overlap
//   and this process chose a drive with DosSetDefaultDisk, that choice holds as long as the
//   working directory is still the one it left there, so switching to C: is never undone by the
//   prefix rule.
// - Each drive has its own current directory, as in OS/2: the current drive's is the host working
//   directory; another drive's is what was last set for it, or its root.
// - Guest names accept '\' and '/' alike, ignore repeated separators, treat "." as nothing and ".."
//   as the parent, never above the drive root ("D:\.." is "D:\").
// - Each component that does not exist under its exact name is looked up case-insensitively
//   (ASCII letters); when several host names differ only in case, the first in byte order wins
//   ("ICONS" before "Icons" before "icons"). A component that is not found at all is kept as
//   written (in UTF-8), and so is everything after it, so that a caller can create it.
// - Limits as OS/2 has them: a component of more than 255 characters, or a full name
//   ("D:\A\B") of more than 259, is ERROR_FILENAME_EXCED_RANGE; wildcards and the characters
//   < > | " : and controls inside a component are ERROR_INVALID_NAME; an unmapped drive letter is
//   ERROR_INVALID_DRIVE.
#pragma once

#include <os2def.h>

#include <array>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os2::paths {

inline constexpr std::size_t kMaxComponent = 255;
inline constexpr std::size_t kMaxPath = 259;
inline constexpr int kDriveCount = 26;

// Drive numbers count from 1 = A, as the kernel calls do.
class DriveMap {
  public:
    // Parses an OS2_DRIVES value; problems (one line each) go to *problems when given.
    static DriveMap parse(std::string_view setting, std::vector<std::string> *problems = nullptr);
    static DriveMap fromEnvironment();

    // The host directory of a drive, or null when the drive is not mapped.
    const std::string *root(int drive) const;
    // Bit 0 = A, as DosQueryCurrentDisk reports the logical drives.
    ULONG bitmap() const;
    // The drive with the longest root that is a prefix of an absolute, normalised host path;
    // ties go to `preferred`, then to the lowest letter. 0 when none maps it.
    int driveOf(std::string_view hostPath, int preferred = 0) const;

  private:
    std::array<std::optional<std::string>, kDriveCount> roots_;
};

// The process's map, read from OS2_DRIVES at first use.
DriveMap driveMap();
// Reads OS2_DRIVES again and forgets every drive's remembered directory (for tests).
void reload();

// 1 = A; 0 when the host working directory lies under no drive.
int currentDrive();
// The current directory of a drive: its rest below the root with backslashes and no leading one
// ("" at the root). nullopt when the drive is not mapped (or, for the current drive, the working
// directory cannot be read).
std::optional<std::string> currentDirOf(int drive);
// DosSetDefaultDisk and DosSetCurrentDir, with OS/2 return codes.
APIRET setCurrentDrive(int drive);
APIRET setCurrentDir(std::string_view guestDir);

struct HostPath {
    APIRET rc = 0;
    int drive = 0;      // 1 = A
    std::string host;   // absolute host path
    std::string guest;  // full guest name, "D:\A\B" ("D:\" for a root), in the host's spelling
    bool found = false; // every component exists on the host
    explicit operator bool() const { return rc == 0; }
};

// Whether the last component is looked up like the others, or left as spelled for a caller that
// opens the exact name first and asks again only when that fails (found is then false).
enum class Last { Looked, AsSpelled };
// Absolute ("D:\A\B"), drive-relative ("D:A"), root-relative ("\A") and relative ("A\B", "") names.
HostPath guestToHost(std::string_view guestPath, Last last = Last::Looked);
// Counts the working directory's changes, made here or through chdir: a name resolved against the
// working directory may be opened relative to it while the count stays what it was before.
uint64_t workingDirChanges();

// "D:\A\B" for a host path under a mapped drive (a relative one is taken against the working
// directory); nullopt when no drive maps it or a component holds a backslash.
std::optional<std::string> hostToGuest(std::string_view hostPath);

// Splits a guest name before its last component: "D:\A\*.ico" gives "D:\A\" and "*.ico",
// "D:x" gives "D:" and "x", "x" gives "" and "x".
struct SplitName {
    std::string_view directory;
    std::string_view name;
};
SplitName splitLast(std::string_view guestPath);

// Host names are UTF-8, guest names code page 850. A host character the code page lacks (or a
// byte that is no UTF-8) reads as kUnspellable; such a guest name still finds its host file,
// through the directory search that matches guest spellings. Two host names that read alike
// are told apart as case variants are: the first in byte order wins.
inline constexpr char kUnspellable = '_';
std::string hostNameToGuest(std::string_view host);
std::string guestNameToHost(std::string_view guest);

// Case-insensitive comparison of ASCII letters, as OS/2 compares names (upper-case folding).
int compareNames(std::string_view a, std::string_view b);
bool sameName(std::string_view a, std::string_view b);

} // namespace os2::paths
