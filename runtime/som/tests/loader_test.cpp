// The class manager's class files: loading through the default loader (the dynamic linker),
// classes attributed to their file, unloading, and somFindClass's locate-then-load path.
#include "hooks.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using somtest::ErrorTrap;
using somtest::OutputCapture;

std::string guestDir() {
    char path[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string exe(path, n > 0 ? static_cast<size_t>(n) : 0);
    return exe.substr(0, exe.rfind('/'));
}

bool mapped(const std::string &file) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream all;
    all << maps.rdbuf();
    return all.str().find(file) != std::string::npos;
}

const std::string &dynFile() {
    static const std::string file = guestDir() + "/SomDyn.dll";
    return file;
}

SOMClassMgr *manager() {
    return SOMClassMgrObject;
}

class Loader : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_NE(somEnvironmentNew(), nullptr); }
};

SOMClass *fromId(const char *name) {
    return _somClassFromId(manager(), somIdFromString(name));
}

const char *noSuchInit() {
    return "NoSuchInitFunction";
}

TEST_F(Loader, FallsBackToTheClassesNewClassFunction) {
    ASSERT_EQ(access(dynFile().c_str(), R_OK), 0) << dynFile();
    somTD_SOMClassInitFuncName *saved = SOMClassInitFuncName;
    SOMClassInitFuncName = &noSuchInit;
    SOMClass *cls =
        _somFindClsInFile(manager(), somIdFromString("SomDyn"), 2, 3, dynFile().c_str());
    SOMClassInitFuncName = saved;
    ASSERT_NE(cls, nullptr);
    EXPECT_TRUE(mapped(dynFile()));
    EXPECT_STREQ(_somGetName(cls), "SomDyn");
    EXPECT_EQ(fromId("SomDyn"), cls);
    EXPECT_EQ(fromId("SomDynPeer"), nullptr); // the initialisation function did not run
    SOMAny *obj = _somNew(cls);
    auto answer =
        reinterpret_cast<long (*)(SOMAny *)>(_somFindSMethodOk(cls, somIdFromString("dynAnswer")));
    EXPECT_EQ(answer(obj), 42);
    _somFree(obj);

    ErrorTrap trap;
    OutputCapture out;
    EXPECT_EQ(_somFindClsInFile(manager(), somIdFromString("SomDyn"), 2, 4, dynFile().c_str()),
              nullptr);
    EXPECT_EQ(trap.codes(), std::vector<int>{SOMWARN_BadVersion});
}

TEST_F(Loader, TheInitialisationFunctionMakesEveryClassOfTheFile) {
    SOMClass *peer =
        _somFindClsInFile(manager(), somIdFromString("SomDynPeer"), 0, 0, dynFile().c_str());
    ASSERT_NE(peer, nullptr);
    EXPECT_STREQ(_somGetName(_somGetParent(peer)), "SomDyn");
    EXPECT_EQ(_somGetParent(peer), fromId("SomDyn"));
}

TEST_F(Loader, AFileWithoutTheClassGivesNullAndAWarning) {
    ErrorTrap trap;
    OutputCapture out;
    EXPECT_EQ(_somFindClsInFile(manager(), somIdFromString("NotInSomDyn"), 0, 0, dynFile().c_str()),
              nullptr);
    EXPECT_EQ(trap.codes(), std::vector<int>{SOMWARN_ClassNotInFile});
    EXPECT_NE(out.text().find("did not make the class NotInSomDyn"), std::string::npos)
        << out.text();

    trap.clear();
    EXPECT_EQ(
        _somFindClsInFile(manager(), somIdFromString("Ghost"), 0, 0, "/nonexistent/dir/Ghost.dll"),
        nullptr);
    EXPECT_TRUE(trap.all().empty());
}

TEST_F(Loader, UnloadingTakesEveryClassTheFileMade) {
    SOMClass *peer = fromId("SomDynPeer");
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(_somUnloadClassFile(manager(), peer), 0);
    EXPECT_EQ(fromId("SomDynPeer"), nullptr);
    EXPECT_EQ(fromId("SomDyn"), nullptr);
    EXPECT_FALSE(mapped(dynFile())); // each load that kept the file held one reference
    // A kernel class came from no file.
    EXPECT_EQ(_somUnloadClassFile(manager(), SOMClassClassData.classObject),
              SOMERROR_NotRegistered);
    EXPECT_NE(fromId("SOMClass"), nullptr);
}

// A loader standing in for the shell's: it builds the class asked for in this process.
struct LoadCall {
    std::string className, fileName, functionName;
    integer4 major, minor;
};
std::vector<LoadCall> loads;
std::vector<somToken> deletes;
int fakeModule;

int SOMLINK fakeLoad(const char *className, const char *fileName, const char *functionName,
                     integer4 major, integer4 minor, somToken *modHandle) {
    loads.push_back({className, fileName, functionName, major, minor});
    if (std::strcmp(className, "Located") != 0)
        return SOMERROR_ClassNotFound;
    SOMClass *cls = _somNew(SOMClassClassData.classObject);
    _somInitClass(cls, className, nullptr, 0, 0, 3, 1);
    _somClassReady(cls);
    *modHandle = &fakeModule;
    return 0;
}

int SOMLINK fakeDelete(somToken modHandle) {
    deletes.push_back(modHandle);
    return 0;
}

TEST_F(Loader, FindClassLocatesTheFileAndLoadsIt) {
    somTD_SOMLoadModule *savedLoad = SOMLoadModule;
    somTD_SOMDeleteModule *savedDelete = SOMDeleteModule;
    SOMLoadModule = &fakeLoad;
    SOMDeleteModule = &fakeDelete;
    loads.clear();
    deletes.clear();

    EXPECT_EQ(_somFindClass(manager(), somIdFromString("Absent"), 1, 0), nullptr);
    SOMClass *cls = _somFindClass(manager(), somIdFromString("Located"), 3, 1);
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(_somFindClass(manager(), somIdFromString("Located"), 3, 0), cls); // no second load
    ASSERT_EQ(loads.size(), 2U);
    EXPECT_EQ(loads[0].className, "Absent");
    EXPECT_EQ(loads[1].className, "Located");
    EXPECT_EQ(loads[1].fileName, "Located");
    EXPECT_EQ(loads[1].functionName, "SOMInitModule");
    EXPECT_EQ(loads[1].major, 3);
    EXPECT_EQ(loads[1].minor, 1);
    EXPECT_STREQ(_somGetInitFunction(manager()), "SOMInitModule");

    EXPECT_EQ(_somUnloadClassFile(manager(), cls), 0);
    EXPECT_EQ(deletes, std::vector<somToken>{&fakeModule});
    EXPECT_EQ(fromId("Located"), nullptr);

    SOMLoadModule = savedLoad;
    SOMDeleteModule = savedDelete;
}

} // namespace
