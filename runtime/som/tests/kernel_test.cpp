// The kernel classes (SOMObject, SOMClass, SOMClassMgr), their class data, and ids.
#include "hooks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using somtest::ErrorTrap;
using somtest::OutputCapture;

// The layout that class libraries compile against.
static_assert(sizeof(SOMAny) == 4);
static_assert(offsetof(somMethodTab, classObject) == 0);
static_assert(sizeof(somCClassDataStructure) == 8);
static_assert(offsetof(somCClassDataStructure, instanceDataToken) == 4);
static_assert(sizeof(somOverrideMethod_t) == 8);
static_assert(sizeof(somId) == 4 && sizeof(somMToken) == 4 && sizeof(somDToken) == 4);
static_assert(sizeof(SOM_TraceLevel) == 4 && static_cast<decltype(SOM_TraceLevel)>(-1) < 0);
static_assert(offsetof(SOMClassClassDataStructure, somNew) == 4);
static_assert(offsetof(SOMClassMgrClassDataStructure, somFindClass) == 4);

class Kernel : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_NE(somEnvironmentNew(), nullptr); }
    static SOMClass *object() { return SOMObjectClassData.classObject; }
    static SOMClass *cls() { return SOMClassClassData.classObject; }
    static SOMClass *mgrClass() { return SOMClassMgrClassData.classObject; }
};

TEST_F(Kernel, EnvironmentIsCreatedOnceWithTheClassManager) {
    SOMClassMgr *mgr = somEnvironmentNew();
    EXPECT_EQ(somEnvironmentNew(), mgr);
    EXPECT_EQ(SOMClassMgrObject, mgr);
    EXPECT_EQ(SOMObjectNewClass(1, 1), object());
    EXPECT_EQ(SOMClassNewClass(0, 0), cls());
    EXPECT_EQ(SOMClassMgrNewClass(1, 0), mgrClass());

    // SOMClass is its own metaclass and the class of the other two.
    EXPECT_EQ(SOM_GetClass(cls()), cls());
    EXPECT_EQ(SOM_GetClass(object()), cls());
    EXPECT_EQ(SOM_GetClass(mgrClass()), cls());
    EXPECT_EQ(SOM_GetClass(mgr), mgrClass());
    EXPECT_EQ(_somGetParent(object()), nullptr);
    EXPECT_EQ(_somGetParent(cls()), object());
    EXPECT_EQ(_somGetParent(mgrClass()), object());
    EXPECT_EQ(SOMObjectCClassData.parentMtab, nullptr);
    EXPECT_EQ(SOMClassCClassData.parentMtab, _somGetClassMtab(object()));
    EXPECT_EQ(SOMClassMgrCClassData.parentMtab, _somGetClassMtab(object()));

    for (const char *name : {"SOMObject", "SOMClass", "SOMClassMgr"}) {
        SOMClass *found = _somFindClass(mgr, somIdFromString(name), 1, 1);
        ASSERT_NE(found, nullptr) << name;
        EXPECT_STREQ(_somGetName(found), name);
        ErrorTrap trap;
        OutputCapture out;
        EXPECT_EQ(_somFindClass(mgr, somIdFromString(name), 1, 2), nullptr) << name;
        EXPECT_EQ(trap.codes(), std::vector<int>{SOMWARN_BadVersion});
    }
}

TEST_F(Kernel, ClassDataHoldsTheTokenOfEveryMethodByName) {
    struct Row {
        SOMClass *introducer;
        const char *name;
        somMToken token;
    };
    const SOMObjectClassDataStructure &o = SOMObjectClassData;
    const SOMClassClassDataStructure &c = SOMClassClassData;
    const SOMClassMgrClassDataStructure &m = SOMClassMgrClassData;
    const Row rows[] = {
        {object(), "somInit", o.somInit},
        {object(), "somUninit", o.somUninit},
        {object(), "somFree", o.somFree},
        {object(), "somGetClass", o.somGetClass},
        {object(), "somGetClassName", o.somGetClassName},
        {object(), "somGetSize", o.somGetSize},
        {object(), "somIsA", o.somIsA},
        {object(), "somIsInstanceOf", o.somIsInstanceOf},
        {object(), "somRespondsTo", o.somRespondsTo},
        {object(), "somPrintSelf", o.somPrintSelf},
        {object(), "somDumpSelf", o.somDumpSelf},
        {object(), "somDumpSelfInt", o.somDumpSelfInt},
        {cls(), "somNew", c.somNew},
        {cls(), "somNewNoInit", c.somNewNoInit},
        {cls(), "somRenew", c.somRenew},
        {cls(), "somRenewNoInit", c.somRenewNoInit},
        {cls(), "somInitClass", c.somInitClass},
        {cls(), "somClassReady", c.somClassReady},
        {cls(), "somGetInstanceToken", c.somGetInstanceToken},
        {cls(), "somAddStaticMethod", c.somAddStaticMethod},
        {cls(), "somOverrideSMethod", c.somOverrideSMethod},
        {cls(), "somGetPClsMtab", c.somGetPClsMtab},
        {cls(), "somGetClassMtab", c.somGetClassMtab},
        {cls(), "somSetClassData", c.somSetClassData},
        {cls(), "somGetClassData", c.somGetClassData},
        {cls(), "somGetName", c.somGetName},
        {cls(), "somGetParent", c.somGetParent},
        {cls(), "somGetInstanceSize", c.somGetInstanceSize},
        {cls(), "somGetInstancePartSize", c.somGetInstancePartSize},
        {cls(), "somGetVersionNumbers", c.somGetVersionNumbers},
        {cls(), "somCheckVersion", c.somCheckVersion},
        {cls(), "somDescendedFrom", c.somDescendedFrom},
        {cls(), "somFindMethod", c.somFindMethod},
        {cls(), "somFindMethodOk", c.somFindMethodOk},
        {cls(), "somFindSMethod", c.somFindSMethod},
        {cls(), "somFindSMethodOk", c.somFindSMethodOk},
        {cls(), "somGetNumMethods", c.somGetNumMethods},
        {cls(), "somGetNumStaticMethods", c.somGetNumStaticMethods},
        {cls(), "somGetMethodToken", c.somGetMethodToken},
        {cls(), "somGetMethodIndex", c.somGetMethodIndex},
        {cls(), "somGetMethodDescriptor", c.somGetMethodDescriptor},
        {cls(), "somSupportsMethod", c.somSupportsMethod},
        {cls(), "somGetNthMethodInfo", c.somGetNthMethodInfo},
        {mgrClass(), "somFindClass", m.somFindClass},
        {mgrClass(), "somFindClsInFile", m.somFindClsInFile},
        {mgrClass(), "somClassFromId", m.somClassFromId},
        {mgrClass(), "somRegisterClass", m.somRegisterClass},
        {mgrClass(), "somUnregisterClass", m.somUnregisterClass},
        {mgrClass(), "somLocateClassFile", m.somLocateClassFile},
        {mgrClass(), "somLoadClassFile", m.somLoadClassFile},
        {mgrClass(), "somUnloadClassFile", m.somUnloadClassFile},
        {mgrClass(), "somGetInitFunction", m.somGetInitFunction},
    };
    for (const Row &row : rows) {
        somId id = somIdFromString(row.name);
        ASSERT_NE(row.token, nullptr) << row.name;
        EXPECT_EQ(_somGetMethodToken(row.introducer, id), row.token) << row.name;
        EXPECT_NE(_somFindSMethod(row.introducer, id), nullptr) << row.name;
        if (SOMClass *parent = _somGetParent(row.introducer)) {
            EXPECT_EQ(_somGetMethodIndex(parent, id), -1) << row.name;
        }
    }
    EXPECT_EQ(_somGetNumMethods(object()), 12);
    EXPECT_EQ(_somGetNumMethods(cls()), 12 + 31);
    EXPECT_EQ(_somGetNumMethods(mgrClass()), 12 + 9);
    // SOMClass and SOMClassMgr initialise their own instance data, so they override somInit.
    somId init = somIdFromString("somInit");
    EXPECT_NE(_somFindSMethod(cls(), init), _somFindSMethod(object(), init));
    EXPECT_NE(_somFindSMethod(mgrClass(), init), _somFindSMethod(object(), init));
}

TEST_F(Kernel, NewClassOfAKernelClassRefusesBadVersions) {
    ErrorTrap trap;
    OutputCapture out;
    EXPECT_EQ(SOMObjectNewClass(2, 0), object());
    EXPECT_EQ(SOMClassMgrNewClass(1, 5), mgrClass());
    EXPECT_EQ(trap.codes(), (std::vector<int>{SOMERROR_BadVersion, SOMERROR_BadVersion}));
    EXPECT_EQ(out.text(), "SOMObjectNewClass: Error, bad version numbers.\n"
                          "SOMClassMgrNewClass: Error, bad version numbers.\n");
}

TEST_F(Kernel, DumpAndPrintDescribeTheObject) {
    OutputCapture out;
    _somDumpSelf(mgrClass(), 0);
    const std::string &text = out.text();
    EXPECT_EQ(text.rfind("{An instance of class SOMClass at address ", 0), 0U) << text;
    EXPECT_NE(text.find("\n  Class SOMClassMgr, version 1.1, parent SOMObject\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n    somFindClass (SOMClassMgr)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n    somInit (SOMObject)\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");

    out.clear();
    EXPECT_EQ(_somPrintSelf(SOMClassMgrObject), SOMClassMgrObject);
    EXPECT_EQ(out.text().rfind("{An instance of class SOMClassMgr at address ", 0), 0U)
        << out.text();
}

TEST(Ids, AreInternedPerNameAndCompareCaseSensitively) {
    somId title = somIdFromString("wpQueryTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(somIdFromString("wpQueryTitle"), title);
    EXPECT_NE(somIdFromString("WPQUERYTITLE"), title);
    EXPECT_STREQ(*title, "wpQueryTitle");
    EXPECT_STREQ(somStringFromId(title), "wpQueryTitle");

    // The interned name is a copy, and a hand-built id compares by its name.
    char buffer[] = "wpQueryIcon";
    somId icon = somIdFromString(buffer);
    buffer[2] = 'X';
    EXPECT_STREQ(*icon, "wpQueryIcon");
    char *handName = const_cast<char *>("wpQueryTitle");
    somId hand = &handName;
    EXPECT_TRUE(somCompareIds(hand, title));
    EXPECT_FALSE(somCompareIds(hand, somIdFromString("WPQUERYTITLE")));
    EXPECT_FALSE(somCompareIds(hand, nullptr));
    EXPECT_EQ(somCheckId(hand), title);

    unsigned long before = somTotalRegIds();
    char *fresh = const_cast<char *>("anIdNoOneElseUses");
    EXPECT_EQ(somRegisterId(&fresh), 1);
    EXPECT_EQ(somRegisterId(&fresh), 0);
    EXPECT_EQ(somTotalRegIds(), before + 1);
    EXPECT_NE(somIdFromString(""), nullptr);
}

TEST(Ids, ThreadsInterningTheSameNamesGetTheSameIds) {
    constexpr int kThreads = 8;
    constexpr int kNames = 300;
    std::vector<std::vector<somId>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &seen] {
            for (int n = 0; n < kNames; ++n) {
                int i = (n * 7 + t * 13) % kNames; // each thread in its own order
                seen[t].resize(kNames);
                seen[t][i] = somIdFromString(("threadName" + std::to_string(i)).c_str());
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int n = 0; n < kNames; ++n) {
        for (int t = 1; t < kThreads; ++t)
            ASSERT_EQ(seen[t][n], seen[0][n]) << n;
        EXPECT_EQ(*seen[0][n], "threadName" + std::to_string(n));
    }
}

} // namespace
