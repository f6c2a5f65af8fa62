// Current disk and directories, and directory searches, through the kernel calls.
#include "kernel/files.h"
#include "kernel/paths.h"

#include <bseerr.h>
#include <bsefile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using Names = std::vector<std::string>;

TEST(WildcardTest, MatchesAsOs2Does) {
    struct Row {
        const char *pattern, *name;
        bool match;
    };
    // A '?' takes one character other than a dot, or nothing when it stands before a dot or at the
    // end: "a?.ico" finds "a.ico", but "a?c" does not find "ac", as the '?' is followed by a
    // letter there. A dot in the pattern also matches the end of the name, so "abc.*" finds "abc"
    // and "*." finds names without an extension.
    const Row rows[] = {
        {"*", "anything.at.all", true},
        {"*", ".hidden", true},
        {"*.ico", "a.ico", true},
        {"*.ico", "B.ICO", true},
        {"*.ICO", "b.ico", true},
        {"*.ico", "a.icon", false},
        {"*.ico", "aico", false},
        {"*.ico", "x.y.ico", true},
        {"*.*", "noext", true},
        {"*.*", "a.b", true},
        {"*.*", ".", true},
        {"abc.*", "abc", true},
        {"abc.*", "abc.txt", true},
        {"abc.*", "abcd", false},
        {"*.", "noext", true},
        {"*.", "a.b", false},
        {"abc.", "abc", true},
        {"a.b.", "a.b", true},
        {"a.b.", "a.b.c", false},
        {"?", "a", true},
        {"?", "", true},
        {"?", "ab", false},
        {"???", "ab", true},
        {"???", "abc", true},
        {"???", "abcd", false},
        {"???", "a.b", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c", "a.c", false},
        {"a?.ico", "a.ico", true},
        {"a?.ico", "ab.ico", true},
        {"a?.ico", "abc.ico", false},
        {"ab?", "ab", true},
        {"?.txt", ".txt", true},
        {"*a*b*", "xaxxbx", true},
        {"*a*b*", "xbxxax", false},
        {"A*.C", "a.b.c", true},
        {"exact", "EXACT", true},
        {"exact", "exactly", false},
        {"", "", true},
        {"", "a", false},
        {"*?", "", true},
    };
    // EXPECT lets the loop go on, so one run shows all the rows that fail, each with its pattern
    // and name.
    for (const Row &row : rows)
        EXPECT_EQ(os2::files::matchPattern(row.pattern, row.name), row.match)
            << "'" << row.pattern << "' against '" << row.name << "'";
}

// The filter has two halves. The plain bits admit hidden, system and directory entries, which are
// left out otherwise, while read-only and archived never keep an entry out. The MUST_HAVE_ bits
// then demand an attribute.
TEST(AttributeFilterTest, FindsSpecialEntriesOnlyWhenAsked) {
    const ULONG normal = FILE_ARCHIVED;
    const ULONG readOnly = FILE_READONLY | FILE_ARCHIVED;
    const ULONG hidden = FILE_HIDDEN | FILE_ARCHIVED;
    const ULONG system = FILE_SYSTEM;
    const ULONG dir = FILE_DIRECTORY;
    const ULONG hiddenDir = FILE_DIRECTORY | FILE_HIDDEN;
    struct Row {
        ULONG attributes, filter;
        bool found;
    };
    // Each special attribute needs its own permission: a hidden directory is not found with
    // FILE_DIRECTORY alone. The MUST_HAVE_ constants include the matching plain bit, so
    // MUST_HAVE_DIRECTORY admits directories by itself.
    const Row rows[] = {
        {normal, FILE_NORMAL, true},
        {0, FILE_NORMAL, true},
        {readOnly, FILE_NORMAL, true},
        {hidden, FILE_NORMAL, false},
        {system, FILE_NORMAL, false},
        {dir, FILE_NORMAL, false},
        {dir, FILE_DIRECTORY, true},
        {hiddenDir, FILE_DIRECTORY, false},
        {hiddenDir, FILE_DIRECTORY | FILE_HIDDEN, true},
        {hidden, FILE_HIDDEN, true},
        {system, FILE_SYSTEM, true},
        {normal, FILE_DIRECTORY, true},
        {normal, MUST_HAVE_DIRECTORY | FILE_DIRECTORY, false},
        {dir, MUST_HAVE_DIRECTORY, true},
        {readOnly, MUST_HAVE_READONLY, true},
        {normal, MUST_HAVE_READONLY, false},
        {normal, MUST_HAVE_ARCHIVED, true},
        {hidden, MUST_HAVE_HIDDEN | MUST_HAVE_ARCHIVED, true},
        {hiddenDir, MUST_HAVE_HIDDEN, false}, // the directory bit is not admitted
    };
    for (const Row &row : rows)
        EXPECT_EQ(os2::files::attributesSelected(row.attributes, row.filter), row.found)
            << std::hex << "attributes " << row.attributes << " filter " << row.filter;
}

// A drive D on a fresh temporary tree, C on "/", the working directory in D:\icons.
class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X's.
        char tmpl[] = "/tmp/kfiles-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        char real[PATH_MAX];
        // The root is kept without symbolic links because getcwd reports such a path, and the
        // tests compare the two as strings.
        ASSERT_NE(realpath(tmpl, real), nullptr);
        root_ = real;
        ASSERT_NE(getcwd(real, sizeof real), nullptr);
        savedCwd_ = real;
        // Copied into a string at once, since the setenv below may invalidate the pointer getenv
        // returned.
        if (const char *old = std::getenv("OS2_DRIVES"))
            savedDrives_ = old;
        makeDir("icons");
        // The contents fix the sizes the tests look for: 5 bytes in a.ico and 3 in B.ICO. The
        // other entries are there to be left out of a search for normal icons: a hidden file, a
        // directory named like an icon, and a text file.
        makeFile("icons/a.ico", "12345");
        makeFile("icons/B.ICO", "123");
        makeFile("icons/.h.ico", "");
        makeDir("icons/dir.ico");
        makeFile("icons/c.txt", "");
        setenv("OS2_DRIVES", ("C:=/;D:=" + root_).c_str(), 1);
        // The path code takes up the changed mapping through this call, so it has to come after
        // setenv, here as in TearDown.
        os2::paths::reload();
        cd("icons");
    }
    void TearDown() override {
        // The system handle is shared by the whole process, so a search a test left open would
        // reach into the next one. The result is ignored because there may be none.
        DosFindClose(HDIR_SYSTEM);
        // Leave the tree before it is deleted.
        ASSERT_EQ(chdir(savedCwd_.c_str()), 0);
        if (savedDrives_)
            setenv("OS2_DRIVES", savedDrives_->c_str(), 1);
        else
            unsetenv("OS2_DRIVES");
        os2::paths::reload();
        // Write permission is put back first so that rm can empty a directory even if a test took
        // the permission away.
        std::string cmd = "chmod -R u+w '" + root_ + "' && rm -rf '" + root_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string host(const std::string &rel) const { return root_ + "/" + rel; }
    // An ASSERT in a helper like this ends only the helper. The failure is recorded, but the
    // calling test goes on.
    void makeDir(const std::string &rel) { ASSERT_EQ(mkdir(host(rel).c_str(), 0755), 0); }
    void makeFile(const std::string &rel, const std::string &content) {
        // The stream is a temporary, so the file is written out and closed by the end of the
        // statement and a search right after it sees the full size.
        std::ofstream(host(rel)) << content;
    }
    void cd(const std::string &rel) { ASSERT_EQ(chdir(host(rel).c_str()), 0); }

    // Runs the OS/2 search loop one entry at a time on the system handle, as programs do.
    static Names findAll(const char *pattern, ULONG attributes, APIRET *firstRc = nullptr) {
        Names names;
        HDIR hdir = HDIR_SYSTEM;
        FILEFINDBUF3 ffb;
        // In and out: the number of entries wanted, then the number returned. As each successful
        // call leaves 1 here, the next one asks for a single entry again.
        ULONG count = 1;
        APIRET rc =
            DosFindFirst(pattern, &hdir, attributes, &ffb, sizeof ffb, &count, FIL_STANDARD);
        if (firstRc)
            *firstRc = rc;
        while (rc == NO_ERROR) {
            EXPECT_EQ(count, 1u);
            EXPECT_EQ(ffb.cchName, std::strlen(ffb.achName));
            names.emplace_back(ffb.achName);
            rc = DosFindNext(hdir, &ffb, sizeof ffb, &count);
        }
        // A search that finds nothing ends here too, with the same code from DosFindFirst, and
        // gives an empty list. Any other error fails the test and names the pattern.
        EXPECT_EQ(rc, static_cast<APIRET>(ERROR_NO_MORE_FILES)) << pattern;
        return names;
    }

    // The program's start-directory recipe: drive letter, colon, backslash, directory, backslash.
    static std::string startDirectory() {
        // Zeroed, so the string is still terminated after the backslash is appended at its end.
        char path[260] = {};
        ULONG drive = 0, map = 0;
        // Drives count from 1 for A, so adding 64 gives the letter: 4 + 64 = 68, which is 'D'.
        if (DosQueryCurrentDisk(&drive, &map) == NO_ERROR)
            path[0] = static_cast<char>(drive + 64), path[1] = ':', path[2] = '\\';
        else
            std::memcpy(path, "C:\\", 4);
        // The buffer's 260 bytes less the three already taken by letter, colon and backslash.
        ULONG cb = 257;
        // The letter is turned back into a drive number, 'D' to 4. The result code is not looked
        // at: when the call fails, the path stays at the three characters before it.
        DosQueryCurrentDir(static_cast<ULONG>(path[0] - 'A' + 1), reinterpret_cast<PBYTE>(path + 3),
                           &cb);
        size_t n = std::strlen(path);
        // The directory comes back without a backslash at either end. For a drive's root it is
        // empty, and the path already ends in the one from "D:\", which must not be doubled.
        if (path[n - 1] != '\\')
            path[n] = '\\';
        return path;
    }

    std::string root_;
    std::string savedCwd_;
    // Optional, so that a variable that was not set can be told from an empty one and is unset
    // again afterwards.
    std::optional<std::string> savedDrives_;
};

TEST_F(FilesTest, IconSearchFindsOnlyNormalIconFilesInOrder) {
    struct timespec times[2] = {};
    struct tm when = {};
    // struct tm counts years from 1900 and months from 0, so this is 3 February 2001. The -1 in
    // tm_isdst leaves it to mktime to find out whether summer time applies, as the time is local.
    when.tm_year = 2001 - 1900, when.tm_mon = 1, when.tm_mday = 3;
    when.tm_hour = 4, when.tm_min = 5, when.tm_sec = 7, when.tm_isdst = -1;
    times[0].tv_sec = times[1].tv_sec = mktime(&when);
    ASSERT_EQ(utimensat(AT_FDCWD, "a.ico", times, 0), 0);

    HDIR hdir = HDIR_SYSTEM;
    FILEFINDBUF3 ffb;
    ULONG count = 1;
    ASSERT_EQ(DosFindFirst("*.ico", &hdir, FILE_NORMAL, &ffb, sizeof ffb, &count, FIL_STANDARD),
              NO_ERROR);
    // A search on the system handle leaves the caller's handle as it is, unlike HDIR_CREATE.
    EXPECT_EQ(hdir, HDIR_SYSTEM);
    EXPECT_EQ(count, 1u);
    EXPECT_STREQ(ffb.achName, "a.ico");
    // The length of the name without its NUL.
    EXPECT_EQ(ffb.cchName, 5);
    EXPECT_EQ(ffb.oNextEntryOffset, 0u);
    EXPECT_EQ(ffb.cbFile, 5u);
    EXPECT_EQ(ffb.attrFile, static_cast<ULONG>(FILE_ARCHIVED));
    // OS/2 dates count from 1980: 2001 - 1980 = 21. Months count from 1, so February is 2.
    EXPECT_EQ(ffb.fdateLastWrite.year, 21);
    EXPECT_EQ(ffb.fdateLastWrite.month, 2);
    EXPECT_EQ(ffb.fdateLastWrite.day, 3);
    EXPECT_EQ(ffb.ftimeLastWrite.hours, 4);
    EXPECT_EQ(ffb.ftimeLastWrite.minutes, 5);
    // Seconds are stored in steps of two, so 7 becomes 3 and the odd second is lost.
    EXPECT_EQ(ffb.ftimeLastWrite.twosecs, 3);
    EXPECT_EQ(ffb.fdateLastAccess.year, 21);

    // The hidden .h.ico and the directory dir.ico match the pattern but not the filter. Neither
    // the case of the pattern nor that of the directory changes the result.
    EXPECT_EQ(findAll("*.ico", FILE_NORMAL), (Names{"a.ico", "B.ICO"}));
    EXPECT_EQ(findAll("*.ICO", FILE_NORMAL), (Names{"a.ico", "B.ICO"}));
    EXPECT_EQ(findAll("D:\\ICONS\\*.ico", FILE_NORMAL), (Names{"a.ico", "B.ICO"}));
}

TEST_F(FilesTest, PatternsSelectNamesEndToEnd) {
    makeDir("w");
    for (const char *name : {"abc", "abc.txt", "a.b.c", "ab", "README", "x.ICO"})
        makeFile(std::string("w/") + name, "");
    cd("w");
    struct Row {
        const char *pattern;
        Names names;
    };
    // The names stand in the order the search has to return them, with case ignored. "a.b.c" comes
    // before "ab" because the dot sorts before letters.
    const Row rows[] = {
        {"*", {"a.b.c", "ab", "abc", "abc.txt", "README", "x.ICO"}},
        {"*.*", {"a.b.c", "ab", "abc", "abc.txt", "README", "x.ICO"}},
        {"*.", {"ab", "abc", "README"}},
        {"???", {"ab", "abc"}},
        {"ab?.txt", {"abc.txt"}},
        {"abc.*", {"abc", "abc.txt"}},
        {"*.ico", {"x.ICO"}},
        {"readme", {"README"}},
        {"nothing*", {}},
    };
    for (const Row &row : rows)
        EXPECT_EQ(findAll(row.pattern, FILE_NORMAL), row.names) << row.pattern;
}

TEST_F(FilesTest, AttributeFilterOnRealEntries) {
    makeDir("attr");
    makeFile("attr/plain", "");
    makeFile("attr/ro", "");
    // Without write permission for the owner the file is reported as read-only. This filter does
    // not exclude it; only MUST_HAVE_READONLY makes a difference.
    ASSERT_EQ(chmod(host("attr/ro").c_str(), 0444), 0);
    makeFile("attr/.hid", "");
    makeDir("attr/sub");
    // An entry that is neither a regular file nor a directory is reported with FILE_SYSTEM.
    ASSERT_EQ(mkfifo(host("attr/fifo").c_str(), 0644), 0);
    cd("attr");
    struct Row {
        ULONG filter;
        Names names;
    };
    // Plain files turn up under each filter without a MUST_HAVE_ bit, as the other bits only add
    // entries. "." and ".." count as directories and not as hidden, although a leading dot hides
    // other names.
    const Row rows[] = {
        {FILE_NORMAL, {"plain", "ro"}},
        {FILE_DIRECTORY, {".", "..", "plain", "ro", "sub"}},
        {FILE_HIDDEN, {".hid", "plain", "ro"}},
        {FILE_SYSTEM, {"fifo", "plain", "ro"}},
        {FILE_DIRECTORY | MUST_HAVE_DIRECTORY, {".", "..", "sub"}},
        {MUST_HAVE_READONLY, {"ro"}},
        {FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY,
         {".", "..", ".hid", "fifo", "plain", "ro", "sub"}},
    };
    for (const Row &row : rows)
        EXPECT_EQ(findAll("*", row.filter), row.names) << std::hex << row.filter;

    HDIR hdir = HDIR_CREATE;
    FILEFINDBUF3 ffb;
    ULONG count = 1;
    ASSERT_EQ(DosFindFirst("ro", &hdir, FILE_NORMAL, &ffb, sizeof ffb, &count, FIL_STANDARD), 0u);
    // Read-only comes in addition to the archived bit a regular file has.
    EXPECT_EQ(ffb.attrFile, static_cast<ULONG>(FILE_READONLY | FILE_ARCHIVED));
    EXPECT_EQ(DosFindClose(hdir), 0u);

    // A drive root has no "." and "..".
    EXPECT_EQ(findAll("D:\\*", FILE_DIRECTORY), (Names{"attr", "icons"}));
}

TEST_F(FilesTest, NamesSortCaseInsensitively) {
    makeDir("sort");
    // Names longer than eight that share their first eight letters are told apart after them.
    for (const char *name : {"b", "_x", "aB", "A", "Zeta", "a2", "Ab", "longname_b", "LongName_a",
                             "LONGNAME_A", "longnamez", "LongNameZ1", "longname"})
        makeFile(std::string("sort/") + name, "");
    // Names compare as if in upper case, so '_' sorts after 'Z': "_x" comes last and "longnamez"
    // stands before "LONGNAME_A". Where only the case differs, the capital goes first, so "Ab"
    // precedes "aB" and "LONGNAME_A" precedes "LongName_a".
    EXPECT_EQ(findAll("..\\SORT\\*", FILE_NORMAL),
              (Names{"A", "a2", "Ab", "aB", "b", "longname", "longnamez", "LongNameZ1",
                     "LONGNAME_A", "LongName_a", "longname_b", "Zeta", "_x"}));
}

TEST_F(FilesTest, SystemHandleRestartsAndCreatedHandlesAreIndependent) {
    HDIR sys = HDIR_SYSTEM;
    FILEFINDBUF3 ffb;
    ULONG count = 1;
    ASSERT_EQ(DosFindFirst("*.ico", &sys, FILE_NORMAL, &ffb, sizeof ffb, &count, FIL_STANDARD), 0u);
    EXPECT_STREQ(ffb.achName, "a.ico");
    // Using the system handle again drops the search for icons, although B.ICO was still to come.
    ASSERT_EQ(DosFindFirst("*.txt", &sys, FILE_NORMAL, &ffb, sizeof ffb, &count, FIL_STANDARD), 0u);
    EXPECT_STREQ(ffb.achName, "c.txt");
    EXPECT_EQ(DosFindNext(HDIR_SYSTEM, &ffb, sizeof ffb, &count), ERROR_NO_MORE_FILES);
    // A call that finds nothing more sets the count to 0, as checked further down, and 0 is not
    // accepted as a request.
    count = 1;
    ASSERT_EQ(DosFindFirst("*.ico", &sys, FILE_NORMAL, &ffb, sizeof ffb, &count, FIL_STANDARD), 0u);
    EXPECT_STREQ(ffb.achName, "a.ico");
    // A failing search on the system handle ends the earlier one too.
    EXPECT_EQ(DosFindFirst("*.none", &sys, FILE_NORMAL, &ffb, sizeof ffb, &count, FIL_STANDARD),
              ERROR_NO_MORE_FILES);
    // An exhausted search keeps its handle and answers ERROR_NO_MORE_FILES, while here no search
    // is left at all, so the handle itself is invalid.
    EXPECT_EQ(DosFindNext(HDIR_SYSTEM, &ffb, sizeof ffb, &count), ERROR_INVALID_HANDLE);

    // HDIR_CREATE asks for a new handle, which is written back into the variable. It has to be set
    // anew for each handle wanted, since an open one passed in is reused.
    HDIR one = HDIR_CREATE, two = HDIR_CREATE;
    ASSERT_EQ(DosFindFirst("*.ico", &one, FILE_NORMAL, &ffb, sizeof ffb, &count, FIL_STANDARD), 0u);
    ASSERT_EQ(DosFindFirst("*", &two, FILE_NORMAL, &ffb, sizeof ffb, &count, FIL_STANDARD), 0u);
    EXPECT_NE(one, HDIR_CREATE);
    EXPECT_NE(one, HDIR_SYSTEM);
    EXPECT_NE(one, two);
    EXPECT_STREQ(ffb.achName, "a.ico");
    // The two searches take turns to show that each keeps its own place: one has only the two
    // icons, while two goes on to c.txt.
    ASSERT_EQ(DosFindNext(one, &ffb, sizeof ffb, &count), 0u);
    EXPECT_STREQ(ffb.achName, "B.ICO");
    ASSERT_EQ(DosFindNext(two, &ffb, sizeof ffb, &count), 0u);
    EXPECT_STREQ(ffb.achName, "B.ICO");
    ASSERT_EQ(DosFindNext(two, &ffb, sizeof ffb, &count), 0u);
    EXPECT_STREQ(ffb.achName, "c.txt");
    EXPECT_EQ(DosFindNext(one, &ffb, sizeof ffb, &count), ERROR_NO_MORE_FILES);
    EXPECT_EQ(count, 0u);

    // An open handle may be handed to DosFindFirst again; it starts over.
    count = 1;
    ASSERT_EQ(DosFindFirst("*.txt", &one, FILE_NORMAL, &ffb, sizeof ffb, &count, FIL_STANDARD), 0u);
    EXPECT_STREQ(ffb.achName, "c.txt");
    EXPECT_EQ(DosFindClose(one), 0u);
    EXPECT_EQ(DosFindClose(two), 0u);
    EXPECT_EQ(DosFindClose(two), ERROR_INVALID_HANDLE);
    // Closing ends the handle for searching as well as for closing again.
    EXPECT_EQ(DosFindNext(one, &ffb, sizeof ffb, &count), ERROR_INVALID_HANDLE);
    // Neither one of the two constants nor a handle that is open.
    HDIR bogus = 77;
    EXPECT_EQ(DosFindFirst("*", &bogus, FILE_NORMAL, &ffb, sizeof ffb, &count, FIL_STANDARD),
              ERROR_INVALID_HANDLE);
}

TEST_F(FilesTest, SeveralEntriesPerCallAreChained) {
    makeDir("many");
    // Written in the order the search returns them, so the list serves both to create the files
    // and to check the result.
    const Names all{"A", "a2", "Ab", "aB", "b", "Zeta", "_x"};
    for (const std::string &name : all)
        makeFile("many/" + name, "");
    // The entries are read in place through a structure pointer, so the buffer needs the alignment
    // of their ULONG members.
    alignas(4) unsigned char buffer[4096];
    HDIR hdir = HDIR_CREATE;
    ULONG count = 100;
    ASSERT_EQ(DosFindFirst("..\\many\\*", &hdir, FILE_NORMAL, buffer, sizeof buffer, &count,
                           FIL_STANDARD),
              0u);
    ASSERT_EQ(count, all.size());
    Names got;
    ULONG offset = 0;
    for (ULONG i = 0; i < count; ++i) {
        auto *entry = reinterpret_cast<FILEFINDBUF3 *>(buffer + offset);
        got.emplace_back(entry->achName);
        EXPECT_EQ(entry->cchName, got.back().size());
        if (i + 1 < count) {
            // An entry is 29 bytes before the name, the name and its NUL, rounded up to a multiple
            // of 4 so that the next one is aligned. For "Zeta" that is 29 + 4 + 1 = 34, so the
            // next entry starts 36 bytes on.
            EXPECT_EQ(entry->oNextEntryOffset, (29 + entry->cchName + 1 + 3) & ~3u);
        } else {
            // Zero ends the chain, so a reader can follow the offsets without knowing the count.
            EXPECT_EQ(entry->oNextEntryOffset, 0u);
        }
        offset += entry->oNextEntryOffset;
    }
    EXPECT_EQ(got, all);
    EXPECT_EQ(DosFindClose(hdir), 0u);

    // A buffer that holds three entries gets three; the next call goes on from there.
    hdir = HDIR_CREATE;
    count = 100;
    ULONG three = 32 + 32 + 32; // "A", "a2", "Ab": 31, 32 and 32 bytes at 4-byte steps
    ASSERT_EQ(DosFindFirst("..\\many\\*", &hdir, FILE_NORMAL, buffer, three, &count, FIL_STANDARD),
              0u);
    EXPECT_EQ(count, 3u);
    // The buffer now has room for all four names that are left, so it is the count that limits
    // this call.
    count = 2;
    ASSERT_EQ(DosFindNext(hdir, buffer, sizeof buffer, &count), 0u);
    EXPECT_EQ(count, 2u);
    // The fourth name: the one that no longer fitted was not lost.
    EXPECT_STREQ(reinterpret_cast<FILEFINDBUF3 *>(buffer)->achName, "aB");
    EXPECT_EQ(DosFindClose(hdir), 0u);
}

TEST_F(FilesTest, ShortBufferIsAnOverflowAndKeepsThePlace) {
    unsigned char buffer[sizeof(FILEFINDBUF3)];
    HDIR hdir = HDIR_CREATE;
    ULONG count = 1;
    // "a.ico" and its NUL take 6 bytes after the fixed 29, so this buffer is one byte short.
    EXPECT_EQ(DosFindFirst("*.ico", &hdir, FILE_NORMAL, buffer, 29 + 5, &count, FIL_STANDARD),
              ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(hdir, HDIR_CREATE); // nothing was left open
    // Exactly enough. The last entry needs no padding to a multiple of 4, so 35 bytes will do.
    ASSERT_EQ(DosFindFirst("*.ico", &hdir, FILE_NORMAL, buffer, 29 + 6, &count, FIL_STANDARD), 0u);
    EXPECT_STREQ(reinterpret_cast<FILEFINDBUF3 *>(buffer)->achName, "a.ico");
    // Too short even for the fixed part. The search must not move on when this fails, which the
    // next call proves by still returning B.ICO.
    EXPECT_EQ(DosFindNext(hdir, buffer, 20, &count), ERROR_BUFFER_OVERFLOW);
    ASSERT_EQ(DosFindNext(hdir, buffer, sizeof buffer, &count), 0u);
    EXPECT_STREQ(reinterpret_cast<FILEFINDBUF3 *>(buffer)->achName, "B.ICO");
    EXPECT_EQ(DosFindClose(hdir), 0u);
}

TEST_F(FilesTest, SearchErrors) {
    FILEFINDBUF3 ffb;
    HDIR hdir = HDIR_CREATE;
    ULONG count = 1;
    // Handle and count are set anew for each search, because a call may change both and the next
    // case would then fail for another reason.
    auto find = [&](const char *pattern, ULONG attributes = FILE_NORMAL,
                    ULONG level = FIL_STANDARD) {
        hdir = HDIR_CREATE;
        count = 1;
        return DosFindFirst(pattern, &hdir, attributes, &ffb, sizeof ffb, &count, level);
    };
    EXPECT_EQ(find("nodir\\*.ico"), ERROR_PATH_NOT_FOUND);
    // A file in the place of a directory is reported like a missing directory.
    EXPECT_EQ(find("c.txt\\*"), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(find("Q:\\*"), ERROR_INVALID_DRIVE);
    EXPECT_EQ(find("*.none"), ERROR_NO_MORE_FILES);
    EXPECT_EQ(find("*", 0x40), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(find("*", FILE_NORMAL, 3), ERROR_INVALID_LEVEL);
    EXPECT_EQ(find("a<b"), ERROR_INVALID_NAME);
    // The length is judged before the path is looked up: there is no directory x here, yet the
    // answer is not ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(find(("x\\" + std::string(256, 'n')).c_str()), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(find(("D:\\" + std::string(257, 'n')).c_str()), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(DosFindFirst(nullptr, &hdir, 0, &ffb, sizeof ffb, &count, 1),
              ERROR_INVALID_PARAMETER);
    // In each of these calls one argument is unusable and the others are good, so the error can be
    // put down to that one.
    EXPECT_EQ(DosFindFirst("*", nullptr, 0, &ffb, sizeof ffb, &count, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosFindFirst("*", &hdir, 0, nullptr, sizeof ffb, &count, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosFindFirst("*", &hdir, 0, &ffb, sizeof ffb, nullptr, 1), ERROR_INVALID_PARAMETER);
    count = 0;
    EXPECT_EQ(DosFindFirst("*", &hdir, 0, &ffb, sizeof ffb, &count, 1), ERROR_INVALID_PARAMETER);
    // No search is open on the system handle here, so the arguments are evidently checked before
    // the handle.
    EXPECT_EQ(DosFindNext(HDIR_SYSTEM, nullptr, sizeof ffb, &count), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosFindNext(HDIR_SYSTEM, &ffb, sizeof ffb, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosFindClose(12345), ERROR_INVALID_HANDLE);
}

TEST_F(FilesTest, EaSizeLevel) {
    const char value[] = "hi";
    // Not every file system takes user attributes. Where this fails the test still runs and leaves
    // out only the check of B.ICO's list size.
    bool haveEa = setxattr("B.ICO", "user.comment", value, 2, 0) == 0;
    alignas(4) unsigned char buffer[1024];
    HDIR hdir = HDIR_CREATE;
    ULONG count = 2;
    ASSERT_EQ(
        DosFindFirst("*.ico", &hdir, FILE_NORMAL, buffer, sizeof buffer, &count, FIL_QUERYEASIZE),
        0u);
    ASSERT_EQ(count, 2u);
    auto *first = reinterpret_cast<FILEFINDBUF4 *>(buffer);
    EXPECT_STREQ(first->achName, "a.ico");
    // The size counts its own 4 bytes, so 4 stands for a file without extended attributes.
    EXPECT_EQ(first->cbList, 4u);
    // This level has a 4-byte cbList more than the standard one, so names start at 33: 33 + 5 + 1
    // = 39, rounded up to 40.
    EXPECT_EQ(first->oNextEntryOffset, (33 + 5 + 1 + 3) & ~3u);
    auto *second = reinterpret_cast<FILEFINDBUF4 *>(buffer + first->oNextEntryOffset);
    EXPECT_STREQ(second->achName, "B.ICO");
    EXPECT_EQ(second->cbFile, 3u);
    if (haveEa) {
        // 8 + 8 + 2 = 18 bytes, which round up to 20; the other 4 are the size field. The "user."
        // prefix belongs to the host and is not counted in the name.
        EXPECT_EQ(second->cbList, 4u + 20u); // 8-byte header, "comment" and NUL, 2 bytes value
    }
    EXPECT_EQ(DosFindClose(hdir), 0u);
}

TEST_F(FilesTest, CurrentDiskAndDirectoryOfAMappedDrive) {
    cd("");
    ULONG drive = 0, map = 0;
    ASSERT_EQ(DosQueryCurrentDisk(&drive, &map), 0u);
    EXPECT_EQ(drive, 4u);
    // Bit 0 is drive A, so C is 4 and D is 8.
    EXPECT_EQ(map, 0x0Cu); // C and D
    // Filled beforehand, so that the check for an empty string shows the call really wrote one.
    char dir[260] = "garbage";
    ULONG cb = sizeof dir;
    // Drive 0 stands for the current drive.
    ASSERT_EQ(DosQueryCurrentDir(0, reinterpret_cast<PBYTE>(dir), &cb), 0u);
    EXPECT_STREQ(dir, "");
    EXPECT_EQ(startDirectory(), "D:\\");

    makeDir("icons/Set1");
    cd("icons/Set1");
    ASSERT_EQ(DosQueryCurrentDir(4, reinterpret_cast<PBYTE>(dir), &cb), 0u);
    EXPECT_STREQ(dir, "icons\\Set1");
    EXPECT_EQ(startDirectory(), "D:\\icons\\Set1\\");

    cb = 10; // "icons\Set1" and its NUL need 11
    EXPECT_EQ(DosQueryCurrentDir(0, reinterpret_cast<PBYTE>(dir), &cb), ERROR_BUFFER_OVERFLOW);
    // On overflow the length is set to what is needed, so the same call can simply be repeated
    // with it once the buffer is known to be large enough.
    EXPECT_EQ(cb, 11u);
    ASSERT_EQ(DosQueryCurrentDir(0, reinterpret_cast<PBYTE>(dir), &cb), 0u);
    EXPECT_STREQ(dir, "icons\\Set1");
    // Drive 5 is a letter without a mapping, while 27 lies beyond Z.
    EXPECT_EQ(DosQueryCurrentDir(5, reinterpret_cast<PBYTE>(dir), &cb), ERROR_INVALID_DRIVE);
    EXPECT_EQ(DosQueryCurrentDir(27, reinterpret_cast<PBYTE>(dir), &cb), ERROR_INVALID_DRIVE);
    EXPECT_EQ(DosQueryCurrentDir(0, reinterpret_cast<PBYTE>(dir), nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryCurrentDir(0, nullptr, &cb), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryCurrentDisk(nullptr, &map), ERROR_INVALID_PARAMETER);

    // Outside every drive there is no current disk, and the program falls back to C:.
    setenv("OS2_DRIVES", ("D:=" + root_).c_str(), 1);
    os2::paths::reload();
    // With C no longer mapped and D on the temporary tree, no drive covers this directory.
    ASSERT_EQ(chdir("/usr"), 0);
    EXPECT_EQ(DosQueryCurrentDisk(&drive, &map), ERROR_INVALID_DRIVE);
    // The query for drive 3 fails as well, so nothing is added after "C:\".
    EXPECT_EQ(startDirectory(), "C:\\");
}

// The current directory is one for the whole process: a change in one thread, through the drive
// calls or the C library, holds for the names every other thread resolves next.
TEST_F(FilesTest, ADirectoryChangeInOneThreadIsSeenByAnother) {
    makeDir("icons/Set1");
    makeFile("icons/Set1/a.ico", "1");
    // A relative name is resolved against the directory that is current at the time of the call,
    // so the same name leads to another file after each move below.
    EXPECT_EQ(os2::paths::guestToHost("a.ico").host, host("icons/a.ico"));
    // Joined at once, so the move is complete before this thread looks; the test is about what is
    // shared and not about timing.
    std::thread([] { EXPECT_EQ(DosSetCurrentDir("Set1"), 0u); }).join();
    EXPECT_EQ(os2::paths::guestToHost("a.ico").host, host("icons/Set1/a.ico"));
    char dir[260];
    ULONG cb = sizeof dir;
    ASSERT_EQ(DosQueryCurrentDir(0, reinterpret_cast<PBYTE>(dir), &cb), 0u);
    EXPECT_STREQ(dir, "icons\\Set1");

    std::thread([this] { EXPECT_EQ(chdir(host("icons").c_str()), 0); }).join();
    EXPECT_EQ(os2::paths::guestToHost("a.ico").host, host("icons/a.ico"));
    // fchdir is a third way to move, one that hands over no path at all, so the new directory can
    // only be learned from the system.
    std::thread([this] {
        int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fchdir(fd), 0);
        close(fd);
    }).join();
    // The length is changed by the calls, so the full size is put back before it is used again.
    cb = sizeof dir;
    ASSERT_EQ(DosQueryCurrentDir(0, reinterpret_cast<PBYTE>(dir), &cb), 0u);
    EXPECT_STREQ(dir, "");
    // Another drive chosen in one thread is the current one of them all.
    std::thread([] { EXPECT_EQ(DosSetDefaultDisk(3), 0u); }).join();
    ULONG drive = 0, map = 0;
    ASSERT_EQ(DosQueryCurrentDisk(&drive, &map), 0u);
    EXPECT_EQ(drive, 3u);
}

TEST_F(FilesTest, EachDriveKeepsItsOwnDirectory) {
    makeDir("icons/Set1");
    char dir[260];
    ULONG cb = sizeof dir;
    // Resets the length before each query and returns a copy, as all calls share one buffer.
    auto dirOf = [&](ULONG drive) {
        cb = sizeof dir;
        EXPECT_EQ(DosQueryCurrentDir(drive, reinterpret_cast<PBYTE>(dir), &cb), 0u);
        return std::string(dir);
    };
    ULONG drive = 0, map = 0;

    // Another drive's directory is remembered without moving the process.
    EXPECT_EQ(dirOf(3), "");
    ASSERT_EQ(DosSetCurrentDir("C:\\USR"), 0u);
    // The directory was set as "USR" and reads back in the host's spelling.
    EXPECT_EQ(dirOf(3), "usr");
    // The current drive is still D, and its directory has not moved.
    EXPECT_EQ(dirOf(0), "icons");

    // The current drive's directory is the working directory; case is resolved on the way.
    ASSERT_EQ(DosSetCurrentDir("SET1"), 0u);
    EXPECT_EQ(dirOf(0), "icons\\Set1");
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), host("icons/Set1"));
    ASSERT_EQ(DosSetCurrentDir(".."), 0u);
    EXPECT_EQ(dirOf(0), "icons");

    // Switching drives goes to the remembered directory and remembers the one left.
    ASSERT_EQ(DosSetDefaultDisk(3), 0u);
    ASSERT_EQ(DosQueryCurrentDisk(&drive, &map), 0u);
    EXPECT_EQ(drive, 3u);
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Drive C is mapped to "/", so its remembered "usr" becomes the process's working directory.
    EXPECT_STREQ(cwd, "/usr");
    // D is no longer current, so this comes from what was remembered when it was left.
    EXPECT_EQ(dirOf(4), "icons");
    ASSERT_EQ(DosSetDefaultDisk(4), 0u);
    EXPECT_EQ(dirOf(0), "icons");
    EXPECT_EQ(dirOf(3), "usr");

    // Roots overlap: C: chosen explicitly stays current although D:'s root is the longer prefix.
    ASSERT_EQ(DosSetCurrentDir(("C:" + host("icons")).c_str()), 0u);
    // The working directory now lies under both roots, and its path alone would point to D. The
    // explicit choice has to be remembered apart from the path.
    ASSERT_EQ(DosSetDefaultDisk(3), 0u);
    ASSERT_EQ(DosQueryCurrentDisk(&drive, &map), 0u);
    EXPECT_EQ(drive, 3u);
    // The host path without its leading slash and with backslashes: "/tmp/x/icons" reads as
    // "tmp\x\icons" on a drive mapped to "/".
    std::string expected = host("icons").substr(1);
    std::replace(expected.begin(), expected.end(), '/', '\\');
    EXPECT_EQ(dirOf(0), expected);
    cd("icons/Set1"); // a move from outside the kernel calls: the prefix rule applies again
    ASSERT_EQ(DosQueryCurrentDisk(&drive, &map), 0u);
    EXPECT_EQ(drive, 4u);

    makeFile("icons/file", "");
    EXPECT_EQ(DosSetCurrentDir("\\missing"), ERROR_PATH_NOT_FOUND);
    // The path exists but is a file, which is no place to change to.
    EXPECT_EQ(DosSetCurrentDir("\\icons\\file"), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DosSetCurrentDir("Q:\\"), ERROR_INVALID_DRIVE);
    EXPECT_EQ(DosSetCurrentDir(nullptr), ERROR_INVALID_PARAMETER);
    // Here 0 does not mean the current drive, as it does for DosQueryCurrentDir.
    EXPECT_EQ(DosSetDefaultDisk(0), ERROR_INVALID_DRIVE);
    EXPECT_EQ(DosSetDefaultDisk(5), ERROR_INVALID_DRIVE);
    EXPECT_EQ(DosSetDefaultDisk(27), ERROR_INVALID_DRIVE);
    // None of the failed calls above has moved the directory or changed the drive.
    EXPECT_EQ(dirOf(0), "icons\\Set1");
}

TEST_F(FilesTest, PathInformation) {
    FILESTATUS3 st;
    // Found although the file is called a.ico: names are looked up without regard to case.
    ASSERT_EQ(DosQueryPathInfo("A.ICO", FIL_STANDARD, &st, sizeof st), 0u);
    EXPECT_EQ(st.cbFile, 5u);
    EXPECT_EQ(st.attrFile, static_cast<ULONG>(FILE_ARCHIVED));
    ASSERT_EQ(DosQueryPathInfo("D:\\ICONS\\dir.ico", FIL_STANDARD, &st, sizeof st), 0u);
    EXPECT_EQ(st.attrFile, static_cast<ULONG>(FILE_DIRECTORY));
    ASSERT_EQ(DosQueryPathInfo("D:\\", FIL_STANDARD, &st, sizeof st), 0u);
    EXPECT_EQ(st.attrFile, static_cast<ULONG>(FILE_DIRECTORY));
    char full[260];
    // The full name has the drive added, the ".." worked out and each part in the spelling it has
    // on disk, not the one that was passed in.
    ASSERT_EQ(DosQueryPathInfo("..\\ICONS\\b.ico", FIL_QUERYFULLNAME, full, sizeof full), 0u);
    EXPECT_STREQ(full, "D:\\icons\\B.ICO");
    // "D:\icons\B.ICO" is 14 characters and needs 15 bytes with its NUL.
    EXPECT_EQ(DosQueryPathInfo("..\\ICONS\\b.ico", FIL_QUERYFULLNAME, full, 5),
              ERROR_BUFFER_OVERFLOW);
    // A missing last part is a missing file, while a missing directory before it, as in the next
    // call, is a missing path.
    EXPECT_EQ(DosQueryPathInfo("none.ico", FIL_STANDARD, &st, sizeof st), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DosQueryPathInfo("nodir\\none.ico", FIL_STANDARD, &st, sizeof st),
              ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DosQueryPathInfo("a.ico", FIL_STANDARD, &st, 10), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(DosQueryPathInfo("a.ico", 7, &st, sizeof st), ERROR_INVALID_LEVEL);
    EXPECT_EQ(DosQueryPathInfo(nullptr, FIL_STANDARD, &st, sizeof st), ERROR_INVALID_PARAMETER);
}

// Host names are UTF-8; the guest sees and names them in code page 850, or with the stand-in for
// a character the code page lacks, and every spelling it is given finds the host file again.
TEST_F(FilesTest, NamesCrossTheBoundaryInCodePage850) {
    makeDir("cp");
    struct Row {
        const char *host;  // UTF-8
        const char *guest; // what a search returns, CP850
        const char *typed; // another spelling a program may use for it
    };
    // The first guest name is written as two literals because a hex escape takes all the hex
    // digits that follow: "\xe1e" would be read as one escape. In the last two rows each character
    // without a place in the code page becomes one '_', so two characters give "__".
    const Row rows[] = {
        {"Stra\u00dfe.ico",
         "Stra\xe1"
         "e.ico",
         "STRA\xe1"
         "E.ICO"},
        {"caf\u00e9 \u00a0x.ico", "caf\x82 \xffx.ico", "CAF\x82 \xffX.ico"},
        {"\u65e5\u672c.ico", "__.ico", "__.ICO"}, // no CP850 characters at all
        {"bad\xff.ico", "bad_.ico", "BAD_.ico"},  // no UTF-8 either
    };
    Names expected;
    for (const Row &r : rows) {
        // Each file contains its own host name, so the four can be told apart on disk.
        makeFile(std::string("cp/") + r.host, r.host);
        expected.emplace_back(r.guest);
    }
    // Sorted with the comparison of the path code, since a plain byte order would put the names in
    // a different sequence from the search.
    std::sort(expected.begin(), expected.end(), [](const std::string &a, const std::string &b) {
        return os2::paths::compareNames(a, b) < 0;
    });
    EXPECT_EQ(findAll("D:\\cp\\*.ico", FILE_NORMAL), expected);
    for (const Row &r : rows) {
        for (const char *name : {r.guest, r.typed}) {
            std::string path = std::string("D:\\cp\\") + name;
            char full[260] = {};
            ASSERT_EQ(DosQueryPathInfo(path.c_str(), FIL_QUERYFULLNAME, full, sizeof full), 0u);
            // Whichever spelling was used to ask, the answer is the one a search returns.
            EXPECT_EQ(std::string(full), std::string("D:\\cp\\") + r.guest) << r.host;
            os2::paths::HostPath hp = os2::paths::guestToHost(path);
            EXPECT_TRUE(hp.found) << name;
            // Going back to the host has to find the original bytes, also for the names whose
            // guest form has lost them to '_'.
            EXPECT_EQ(hp.host, host(std::string("cp/") + r.host)) << name;
        }
    }
    // A name that is not there yet is created under its UTF-8 spelling.
    os2::paths::HostPath fresh = os2::paths::guestToHost("D:\\cp\\new\x81.ico");
    // The host path is filled in even though nothing was found, so the caller can create the file
    // there.
    EXPECT_FALSE(fresh.found);
    EXPECT_EQ(fresh.host, host("cp/new\u00fc.ico"));
    // The current directory reads in the code page too.
    makeDir("cp/\u00c4rger");
    cd("cp/\u00c4rger");
    char dir[260] = {};
    ULONG cb = sizeof dir;
    ASSERT_EQ(DosQueryCurrentDir(4, reinterpret_cast<PBYTE>(dir), &cb), 0u);
    EXPECT_STREQ(dir, "cp\\\x8erger");
}

} // namespace

// A listing of hundreds is examined by a thread ahead of the reader: every entry still comes in
// order with its own size and attributes, the filter still leaves out what it should, and a
// search started over while that thread works finds the folder as it is then.
TEST_F(FilesTest, LargeListingsCarryEachEntrysOwnStatus) {
    makeDir("many");
    cd("many");
    Names expected;
    // The numbers have leading zeros, so the names are created in the order in which they sort and
    // the list needs no sorting.
    for (int i = 0; i < 600; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%04d.ICO", i);
        // Neighbours differ in size, 96 bytes for number 96 and none for 97, so a status attached
        // to the wrong entry shows up in the check.
        makeFile(std::string("many/") + name, std::string(static_cast<size_t>(i % 97), 'x'));
        expected.emplace_back(name);
    }
    // This directory and the hidden file after it match the pattern and must be missing from the
    // normal search. They come back only in the last check, where the filter admits both.
    makeDir("many/SUB.ICO");
    makeFile("many/.HIDDEN.ICO", "");
    ASSERT_EQ(chmod(host("many/F0007.ICO").c_str(), 0444), 0);
    // Several rounds on the same system handle, each read to its end, have to give the same list.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        HDIR hdir = HDIR_SYSTEM;
        FILEFINDBUF3 ffb;
        ULONG count = 1;
        APIRET rc =
            DosFindFirst("*.ico", &hdir, FILE_NORMAL, &ffb, sizeof ffb, &count, FIL_STANDARD);
        Names names;
        while (rc == NO_ERROR) {
            // The number after the F. atoi reads it as decimal despite the zeros and stops at the
            // dot, so "F0007.ICO" gives 7, the one file made read-only.
            const int i = std::atoi(ffb.achName + 1);
            EXPECT_EQ(ffb.cbFile, static_cast<ULONG>(i % 97)) << ffb.achName;
            EXPECT_EQ(ffb.attrFile,
                      static_cast<ULONG>(i == 7 ? FILE_ARCHIVED | FILE_READONLY : FILE_ARCHIVED))
                << ffb.achName;
            names.emplace_back(ffb.achName);
            rc = DosFindNext(hdir, &ffb, sizeof ffb, &count);
        }
        EXPECT_EQ(rc, static_cast<APIRET>(ERROR_NO_MORE_FILES));
        EXPECT_EQ(names, expected);
    }
    // Started over at once, many times, each search drops the one before it mid-way.
    for (int i = 0; i < 20; ++i) {
        // Only one entry is read before the loop comes round again, so the next DosFindFirst
        // replaces a search with 599 entries to go.
        HDIR hdir = HDIR_SYSTEM;
        FILEFINDBUF3 ffb;
        ULONG count = 1;
        ASSERT_EQ(DosFindFirst("*.ico", &hdir, FILE_NORMAL, &ffb, sizeof ffb, &count, FIL_STANDARD),
                  NO_ERROR);
        EXPECT_STREQ(ffb.achName, "F0000.ICO");
    }
    Names everything = expected;
    // The dot sorts before F and S after it, which puts the two special entries at the ends. "."
    // and ".." stay out because the pattern asks for the extension.
    everything.insert(everything.begin(), ".HIDDEN.ICO");
    everything.push_back("SUB.ICO");
    EXPECT_EQ(findAll("*.ico", FILE_DIRECTORY | FILE_HIDDEN), everything);
}
