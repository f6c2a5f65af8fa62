// Drive map, guest/host name conversion and case-insensitive resolution.
#include "kernel/paths.h"

#include <bseerr.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using os2::paths::DriveMap;

TEST(DriveMapTest, ParsesEntriesAndRejectsMalformedOnes) {
    struct Row {
        const char *setting;
        ULONG bitmap;
        const char *rootOfD; // nullptr: D unmapped
        size_t problems;
    };
    const Row rows[] = {
        {"C:=/;d:=/nonexistent/kfiles/x", 0x0C, "/nonexistent/kfiles/x", 0},
        {" c:=/ ; D:=/nonexistent/a/../b/./c// ", 0x0C, "/nonexistent/b/c", 0},
        {"C:=/;bad;E=/x;F:=relative;:=/;G:=", 0x04, nullptr, 5},
        {"D:=/nonexistent/one;D:=/nonexistent/two", 0x08, "/nonexistent/two", 1},
        {"", 0, nullptr, 0},
    };
    for (const Row &row : rows) {
        std::vector<std::string> problems;
        DriveMap map = DriveMap::parse(row.setting, &problems);
        EXPECT_EQ(map.bitmap(), row.bitmap) << row.setting;
        if (row.rootOfD == nullptr) {
            EXPECT_EQ(map.root(4), nullptr) << row.setting;
        } else {
            ASSERT_NE(map.root(4), nullptr) << row.setting;
            EXPECT_EQ(*map.root(4), row.rootOfD) << row.setting;
        }
        EXPECT_EQ(problems.size(), row.problems) << row.setting;
    }
    DriveMap map = DriveMap::parse("C:=/");
    EXPECT_EQ(map.root(0), nullptr);
    EXPECT_EQ(map.root(27), nullptr);
}

TEST(DriveMapTest, LongestRootWinsComparedByComponents) {
    DriveMap map = DriveMap::parse("C:=/;D:=/nonexistent/t/icons;E:=/nonexistent/t/ic");
    EXPECT_EQ(map.driveOf("/nonexistent/t/icons/x"), 4);
    EXPECT_EQ(map.driveOf("/nonexistent/t/icons"), 4);
    EXPECT_EQ(map.driveOf("/nonexistent/t/ic"), 5);
    EXPECT_EQ(map.driveOf("/nonexistent/t/ic/z"), 5);
    EXPECT_EQ(map.driveOf("/nonexistent/t/iconsX"), 3);
    EXPECT_EQ(map.driveOf("/"), 3);

    DriveMap twice = DriveMap::parse("D:=/nonexistent/s;F:=/nonexistent/s");
    EXPECT_EQ(twice.driveOf("/nonexistent/s/a"), 4);
    EXPECT_EQ(twice.driveOf("/nonexistent/s/a", 6), 6);
    EXPECT_EQ(twice.driveOf("/elsewhere"), 0);
}

TEST(NameTest, SplitAndCompare) {
    struct Row {
        const char *path, *directory, *name;
    };
    const Row rows[] = {
        {"D:\\A\\*.ico", "D:\\A\\", "*.ico"},
        {"D:x", "D:", "x"},
        {"x", "", "x"},
        {"\\x", "\\", "x"},
        {"a/b/c", "a/b/", "c"},
        {"D:\\", "D:\\", ""},
    };
    for (const Row &row : rows) {
        auto split = os2::paths::splitLast(row.path);
        EXPECT_EQ(split.directory, row.directory) << row.path;
        EXPECT_EQ(split.name, row.name) << row.path;
    }
    EXPECT_TRUE(os2::paths::sameName("B.ICO", "b.ico"));
    EXPECT_FALSE(os2::paths::sameName("b.ico", "b.icon"));
    EXPECT_LT(os2::paths::compareNames("Zeta", "_x"), 0); // upper-case folding: 'Z' < '_'
    EXPECT_LT(os2::paths::compareNames("a", "AB"), 0);
    EXPECT_EQ(os2::paths::compareNames("Mixed", "mIXED"), 0);
}

// A drive D on a fresh temporary tree, C on "/", with the working directory inside D.
class GuestPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kfiles-paths-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        char real[PATH_MAX];
        ASSERT_NE(realpath(tmpl, real), nullptr);
        root_ = real;
        ASSERT_NE(getcwd(real, sizeof real), nullptr);
        savedCwd_ = real;
        if (const char *old = std::getenv("OS2_DRIVES"))
            savedDrives_ = old;
        makeDir("Icons");
        makeDir("Icons/Set1");
        makeFile("Icons/Set1/a.ico");
        makeDir("dup");
        makeDir("dup/abc");
        makeDir("dup/ABC");
        makeDir("dup/Abc");
        setenv("OS2_DRIVES", ("C:=/;D:=" + root_).c_str(), 1);
        os2::paths::reload();
        ASSERT_EQ(chdir((root_ + "/Icons").c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(savedCwd_.c_str()), 0);
        if (savedDrives_)
            setenv("OS2_DRIVES", savedDrives_->c_str(), 1);
        else
            unsetenv("OS2_DRIVES");
        os2::paths::reload();
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    void makeDir(const std::string &rel) { ASSERT_EQ(mkdir((root_ + "/" + rel).c_str(), 0755), 0); }
    void makeFile(const std::string &rel) { std::ofstream(root_ + "/" + rel) << "x"; }

    std::string root_;
    std::string savedCwd_;
    std::optional<std::string> savedDrives_;
};

TEST_F(GuestPathTest, ResolvesEveryFormOfName) {
    struct Row {
        const char *guest;
        const char *hostBelowRoot; // relative to D's root; "/..." for an absolute host path
        const char *fullGuest;
        bool found;
    };
    const Row rows[] = {
        {"D:\\ICONS\\SET1\\A.ICO", "Icons/Set1/a.ico", "D:\\Icons\\Set1\\a.ico", true},
        {"d:/icons//set1/", "Icons/Set1", "D:\\Icons\\Set1", true},
        {"\\Icons", "Icons", "D:\\Icons", true},
        {"Set1\\a.ico", "Icons/Set1/a.ico", "D:\\Icons\\Set1\\a.ico", true},
        {"D:Set1", "Icons/Set1", "D:\\Icons\\Set1", true},
        {"", "Icons", "D:\\Icons", true},
        {".", "Icons", "D:\\Icons", true},
        {"..\\..\\..\\icons\\.\\SET1", "Icons/Set1", "D:\\Icons\\Set1", true},
        {"D:\\..", "", "D:\\", true},
        {"\\dup\\aBc", "dup/ABC", "D:\\dup\\ABC", true},
        {"\\dup\\Abc", "dup/Abc", "D:\\dup\\Abc", true},
        {"set1\\New\\x.txt", "Icons/Set1/New/x.txt", "D:\\Icons\\Set1\\New\\x.txt", false},
        {"C:\\", "/", "C:\\", true},
    };
    for (const Row &row : rows) {
        auto r = os2::paths::guestToHost(row.guest);
        ASSERT_TRUE(r) << row.guest << " rc " << r.rc;
        std::string expected = row.hostBelowRoot[0] == '/' ? std::string(row.hostBelowRoot)
                               : *row.hostBelowRoot == 0   ? root_
                                                           : root_ + "/" + row.hostBelowRoot;
        EXPECT_EQ(r.host, expected) << row.guest;
        EXPECT_EQ(r.guest, row.fullGuest) << row.guest;
        EXPECT_EQ(r.found, row.found) << row.guest;
    }
}

TEST_F(GuestPathTest, RejectsBadNamesWithOs2Codes) {
    std::string component255(255, 'n');
    std::string component256(256, 'n');
    std::string longPath = "D:\\" + std::string(200, 'a') + "\\" + std::string(56, 'b'); // 260
    struct Row {
        std::string guest;
        APIRET rc;
    };
    const Row rows[] = {
        {"E:\\x", ERROR_INVALID_DRIVE},
        {"1:\\x", ERROR_INVALID_DRIVE},
        {"D:\\a*b", ERROR_INVALID_NAME},
        {"D:\\a?b\\c", ERROR_INVALID_NAME},
        {"D:\\a<b", ERROR_INVALID_NAME},
        {"D:\\a:b", ERROR_INVALID_NAME},
        {"D:\\" + component256, ERROR_FILENAME_EXCED_RANGE},
        {longPath, ERROR_FILENAME_EXCED_RANGE},
        {"D:\\" + component255, NO_ERROR},
        {longPath.substr(0, 259), NO_ERROR},
    };
    for (const Row &row : rows)
        EXPECT_EQ(os2::paths::guestToHost(row.guest).rc, row.rc) << row.guest;
}

TEST_F(GuestPathTest, HostPathsBecomeGuestNames) {
    EXPECT_EQ(os2::paths::hostToGuest(root_ + "/Icons/Set1"), "D:\\Icons\\Set1");
    EXPECT_EQ(os2::paths::hostToGuest(root_), "D:\\");
    EXPECT_EQ(os2::paths::hostToGuest(root_ + "/Icons/../dup/./abc"), "D:\\dup\\abc");
    EXPECT_EQ(os2::paths::hostToGuest("Set1/a.ico"), "D:\\Icons\\Set1\\a.ico");
    EXPECT_EQ(os2::paths::hostToGuest("/usr/lib"), "C:\\usr\\lib");
    EXPECT_EQ(os2::paths::hostToGuest(root_ + "/back\\slash"), std::nullopt);

    setenv("OS2_DRIVES", ("q:=" + root_).c_str(), 1);
    os2::paths::reload();
    EXPECT_EQ(os2::paths::hostToGuest(root_ + "/Icons"), "Q:\\Icons");
    EXPECT_EQ(os2::paths::hostToGuest("/usr/lib"), std::nullopt);
}

TEST_F(GuestPathTest, CurrentDriveAndDirectoryFollowTheWorkingDirectory) {
    EXPECT_EQ(os2::paths::currentDrive(), 4);
    EXPECT_EQ(os2::paths::currentDirOf(4), "Icons");
    EXPECT_EQ(os2::paths::currentDirOf(3), "");
    EXPECT_EQ(os2::paths::currentDirOf(5), std::nullopt);
    ASSERT_EQ(chdir(root_.c_str()), 0);
    EXPECT_EQ(os2::paths::currentDrive(), 4);
    EXPECT_EQ(os2::paths::currentDirOf(4), "");
    ASSERT_EQ(chdir("/usr"), 0);
    EXPECT_EQ(os2::paths::currentDrive(), 3);
    EXPECT_EQ(os2::paths::currentDirOf(3), "usr");

    setenv("OS2_DRIVES", ("D:=" + root_).c_str(), 1);
    os2::paths::reload();
    EXPECT_EQ(os2::paths::currentDrive(), 0); // /usr lies under no drive now
}

} // namespace
