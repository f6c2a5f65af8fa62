// The environment in a process that has not used the object model yet: the starting state, and
// its creation surviving the failure of any allocation it makes.
#include "hooks.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

int failAt;
int calls;

void *SOMLINK failingCalloc(size_t count, size_t size) {
    return ++calls == failAt ? nullptr : std::calloc(count, size);
}

// Must run first: nothing in this program touches the object model before it.
TEST(FreshProcess, StartsWithoutEnvironmentAndWithTraceOff) {
    EXPECT_EQ(SOMClassMgrObject, nullptr);
    EXPECT_EQ(SOM_TraceLevel, 0);
    EXPECT_EQ(SOMObjectClassData.classObject, nullptr);
    EXPECT_EQ(SOMClassClassData.somNew, nullptr);
}

TEST(FreshProcess, EnvironmentCreationSurvivesEveryFailedAllocation) {
    somtest::ErrorTrap trap;
    somTD_SOMCalloc *saved = SOMCalloc;
    SOMCalloc = &failingCalloc;
    SOMClassMgr *mgr = nullptr;
    for (failAt = 1; failAt < 100; ++failAt) {
        calls = 0;
        mgr = somEnvironmentNew();
        if (calls < failAt)
            break; // no allocation failed this time
        EXPECT_EQ(mgr, nullptr) << "allocation " << failAt;
        EXPECT_EQ(SOMClassMgrObject, nullptr) << "allocation " << failAt;
        EXPECT_EQ(SOMClassClassData.classObject, nullptr) << "allocation " << failAt;
        EXPECT_EQ(SOMObjectClassData.somInit, nullptr) << "allocation " << failAt;
        EXPECT_EQ(SOMClassMgrCClassData.parentMtab, nullptr) << "allocation " << failAt;
    }
    SOMCalloc = saved;
    EXPECT_GT(failAt, 1);
    EXPECT_TRUE(trap.all().empty()); // the caller reports a missing environment, not the runtime
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(SOMClassMgrObject, mgr);

    // The environment built after the failures is whole.
    SOMClass *somObject = _somFindClass(mgr, somIdFromString("SOMObject"), 1, 1);
    ASSERT_EQ(somObject, SOMObjectClassData.classObject);
    SOMAny *obj = _somNew(somObject);
    ASSERT_NE(obj, nullptr);
    EXPECT_STREQ(_somGetClassName(obj), "SOMObject");
    _somFree(obj);
    EXPECT_TRUE(trap.all().empty());
}

} // namespace
