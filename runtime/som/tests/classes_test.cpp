// Classes and metaclasses built through the runtime as a class library and the shell build them:
// method tables, overrides, parent calls, instance and metaclass data, versions, lookups, and the
// errors of misuse.
#include "hooks.h"
#include "tstclasses.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

using somtest::ErrorTrap;
using somtest::OutputCapture;

SOMClass *findClass(const char *name, integer4 major = 0, integer4 minor = 0) {
    return _somFindClass(SOMClassMgrObject, somIdFromString(name), major, minor);
}

class ClassTree : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_NE(AgentNewClass(Agent_MajorVersion, Agent_MinorVersion), nullptr);
    }
    void SetUp() override { TstLogClear(); }
    void TearDown() override {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            _somFree(*it);
        made_.clear();
    }

    // Objects and classes made here are freed after the test, the latest first.
    SOMAny *keep(SOMAny *obj) {
        made_.push_back(obj);
        return obj;
    }
    SOMAny *make(SOMClass *cls) { return keep(_somNew(cls)); }

    std::vector<SOMAny *> made_;

    static SOMClass *agentClass() { return AgentClassData.classObject; }
    static SOMClass *objectClass() { return TstObjectClassData.classObject; }
    static SOMClass *abstractClass() { return TstAbstractClassData.classObject; }

    // A class through somInitClass but not ready, with a name unique to the run; its metaclass
    // is its parent's.
    SOMClass *freshClass(const char *name, SOMClass *parent, integer4 maxStatic) {
        static int serial = 0;
        std::string unique = std::string(name) + std::to_string(++serial);
        SOMClass *cls =
            make(SOM_GetClass(parent != nullptr ? parent : SOMObjectClassData.classObject));
        _somInitClass(cls, unique.c_str(), parent, 8, maxStatic, 1, 1);
        return cls;
    }
};

TEST_F(ClassTree, BuildsClassAndMetaclassLikeAClassLibrary) {
    SOMClass *agent = agentClass();
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(AgentNewClass(0, 0), agent);
    EXPECT_EQ(M_AgentNewClass(0, 0), M_AgentClassData.classObject);

    struct Row {
        SOMClass *cls;
        const char *name;
        const char *parent;
        const char *metaclass;
    };
    const Row rows[] = {
        {agent, "Agent", "TstAbstract", "M_Agent"},
        {M_AgentClassData.classObject, "M_Agent", "M_TstAbstract", "SOMClass"},
        {abstractClass(), "TstAbstract", "TstObject", "M_TstAbstract"},
        {M_TstAbstractClassData.classObject, "M_TstAbstract", "M_TstObject", "SOMClass"},
        {objectClass(), "TstObject", "SOMObject", "M_TstObject"},
        {M_TstObjectClassData.classObject, "M_TstObject", "SOMClass", "SOMClass"},
        {SOMClassClassData.classObject, "SOMClass", "SOMObject", "SOMClass"},
    };
    for (const Row &row : rows) {
        ASSERT_NE(row.cls, nullptr) << row.name;
        EXPECT_STREQ(_somGetName(row.cls), row.name);
        EXPECT_STREQ(_somGetName(_somGetParent(row.cls)), row.parent) << row.name;
        EXPECT_STREQ(_somGetClassName(row.cls), row.metaclass) << row.name;
        EXPECT_EQ(findClass(row.name), row.cls) << row.name;
    }
    EXPECT_EQ(AgentCClassData.parentMtab, _somGetClassMtab(abstractClass()));
    EXPECT_EQ(M_AgentCClassData.parentMtab, _somGetClassMtab(M_TstAbstractClassData.classObject));
    EXPECT_EQ(_somGetPClsMtab(agent), AgentCClassData.parentMtab);
    EXPECT_EQ(_somGetClassData(agent), reinterpret_cast<somClassDataStructure *>(&AgentClassData));
    EXPECT_NE(AgentCClassData.instanceDataToken, nullptr);
    EXPECT_NE(M_AgentCClassData.instanceDataToken, nullptr); // fetched although there is no data
    integer4 major = 0, minor = 0;
    _somGetVersionNumbers(agent, &major, &minor);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 1);
}

TEST_F(ClassTree, EveryObjectStartsWithItsClassTableWhichStartsWithTheClass) {
    SOMAny *agentObject = make(agentClass());
    SOMClass *somClass = SOMClassClassData.classObject;
    struct Row {
        SOMAny *obj;
        SOMClass *cls;
        bool isClass;
    };
    const Row rows[] = {
        {agentObject, agentClass(), false},
        {agentClass(), M_AgentClassData.classObject, true},
        {M_AgentClassData.classObject, somClass, true},
        {somClass, somClass, true},
        {SOMObjectClassData.classObject, somClass, true},
        {SOMClassMgrObject, SOMClassMgrClassData.classObject, false},
        {SOMClassMgrClassData.classObject, somClass, true},
    };
    for (const Row &row : rows) {
        auto *mtab = *reinterpret_cast<somMethodTab **>(row.obj);
        EXPECT_EQ(*reinterpret_cast<SOMClass **>(mtab), row.cls);
        EXPECT_EQ(mtab, _somGetClassMtab(row.cls));
        EXPECT_EQ(SOM_GetClass(row.obj), row.cls);
        EXPECT_EQ(_somGetClass(row.obj), row.cls);
        EXPECT_TRUE(_somIsInstanceOf(row.obj, row.cls));
        EXPECT_EQ(_somIsA(row.obj, somClass), row.isClass);
        EXPECT_TRUE(_somIsA(row.obj, SOMObjectClassData.classObject));
    }
    EXPECT_TRUE(_somIsA(agentObject, objectClass()));
    EXPECT_FALSE(_somIsInstanceOf(agentObject, abstractClass()));
    EXPECT_FALSE(_somIsA(make(objectClass()), agentClass()));
    EXPECT_TRUE(_somDescendedFrom(M_AgentClassData.classObject, somClass));
    EXPECT_FALSE(_somDescendedFrom(objectClass(), agentClass()));
}

TEST_F(ClassTree, InheritedMethodsKeepTheParentsIndicesAndNewOnesFollow) {
    struct Row {
        SOMClass *parent;
        SOMClass *child;
        integer4 introduced;
        const char *firstNew;
    };
    const Row rows[] = {
        {SOMObjectClassData.classObject, objectClass(), 4, "tstQueryTitle"},
        {objectClass(), abstractClass(), 1, "tstSaveState"},
        {abstractClass(), agentClass(), 0, nullptr},
        {SOMObjectClassData.classObject, SOMClassClassData.classObject, 31, "somNew"},
        {SOMClassClassData.classObject, M_TstObjectClassData.classObject, 3, "tstclsInitData"},
        {M_TstAbstractClassData.classObject, M_AgentClassData.classObject, 0, nullptr},
    };
    for (const Row &row : rows) {
        integer4 inherited = _somGetNumMethods(row.parent);
        ASSERT_EQ(_somGetNumMethods(row.child), inherited + row.introduced)
            << _somGetName(row.child);
        EXPECT_EQ(_somGetNumStaticMethods(row.child), inherited + row.introduced);
        EXPECT_EQ(_somGetClassMtab(row.child)->mtabSize, inherited + row.introduced);
        for (integer4 n = 0; n < inherited; ++n) {
            somId id = _somGetNthMethodInfo(row.parent, n, nullptr);
            EXPECT_EQ(_somGetNthMethodInfo(row.child, n, nullptr), id);
            EXPECT_EQ(_somGetMethodIndex(row.child, id), n);
            EXPECT_EQ(_somGetMethodToken(row.child, id), _somGetMethodToken(row.parent, id));
        }
        if (row.firstNew != nullptr) {
            EXPECT_STREQ(*_somGetNthMethodInfo(row.child, inherited, nullptr), row.firstNew);
            EXPECT_EQ(_somGetMethodIndex(row.parent, somIdFromString(row.firstNew)), -1);
        }
        EXPECT_EQ(_somGetNthMethodInfo(row.child, inherited + row.introduced, nullptr), nullptr);
    }
    somId descriptor = nullptr;
    _somGetNthMethodInfo(objectClass(), _somGetNumMethods(SOMObjectClassData.classObject),
                         &descriptor);
    EXPECT_EQ(descriptor, somIdFromString("::TstObject::tstQueryTitle"));
}

TEST_F(ClassTree, OverridesAndParentCallsResolvePerClass) {
    SOMAny *target = make(objectClass());
    SOMAny *wired = make(agentClass());
    auto *wiredData =
        static_cast<AgentData *>(somDataResolve(wired, AgentCClassData.instanceDataToken));
    wiredData->hwndComm = 0x80000123UL;
    struct Row {
        const char *what;
        SOMAny *obj;
        unsigned long dragAnswer;
        const char *dragLog;
        boolean dropAnswer;
        const char *dropLog;
    };
    const Row rows[] = {
        {"TstObject", make(objectClass()), TST_DOR_NODROP, "TstObject:tstDraggedOverObject;", 1,
         "TstObject:tstDroppedOnObject;"},
        {"TstAbstract", make(abstractClass()), TST_DOR_NEVERDROP,
         "TstAbstract:tstDraggedOverObject;TstObject:tstDraggedOverObject;", 0,
         "TstAbstract:tstDroppedOnObject;TstObject:tstDroppedOnObject;"},
        {"Agent without window", make(agentClass()), TST_DRAG_COPY_OK,
         "TstAbstract:tstDraggedOverObject;TstObject:tstDraggedOverObject;", 0,
         "TstAbstract:tstDroppedOnObject;TstObject:tstDroppedOnObject;"},
        {"Agent with window", wired, TST_DRAG_COPY_OK,
         "TstAbstract:tstDraggedOverObject;TstObject:tstDraggedOverObject;", 1,
         "TstAbstract:tstDroppedOnObject;TstObject:tstDroppedOnObject;"},
    };
    for (const Row &row : rows) {
        TstLogClear();
        EXPECT_EQ(_tstDraggedOverObject(row.obj, target), row.dragAnswer) << row.what;
        EXPECT_STREQ(szTstLog, row.dragLog) << row.what;
        TstLogClear();
        EXPECT_EQ(_tstDroppedOnObject(row.obj, target), row.dropAnswer) << row.what;
        EXPECT_STREQ(szTstLog, row.dropLog) << row.what;
        // The grandparent's method wrote its own data inside the same object.
        auto *data = static_cast<TstObjectData *>(
            somDataResolve(row.obj, TstObjectCClassData.instanceDataToken));
        EXPECT_EQ(data->cDrops, 1) << row.what;
    }
}

TEST_F(ClassTree, AnOverrideChangesOnlyTheOverridingClassTable) {
    somMToken token = TstObjectClassData.tstDraggedOverObject;
    somId id = somIdFromString("tstDraggedOverObject");
    auto *own = reinterpret_cast<somMethodProc *>(&TstObject_tstDraggedOverObject);
    auto *abstract = reinterpret_cast<somMethodProc *>(&TstAbstract_tstDraggedOverObject);
    auto *agent = reinterpret_cast<somMethodProc *>(&Agent_tstDraggedOverObject);

    EXPECT_EQ(_somFindSMethod(objectClass(), id), own);
    EXPECT_EQ(_somFindSMethod(abstractClass(), id), abstract);
    EXPECT_EQ(_somFindSMethod(agentClass(), id), agent);
    EXPECT_EQ(somResolve(make(abstractClass()), token), abstract);
    EXPECT_EQ(somResolve(make(agentClass()), token), agent);
    EXPECT_EQ(somParentResolve(AgentCClassData.parentMtab, token), abstract);
    EXPECT_EQ(somParentResolve(TstAbstractCClassData.parentMtab, token), own);
    // Methods the class does not override are the parent's own entries.
    EXPECT_EQ(_somFindSMethod(agentClass(), somIdFromString("tstSaveState")),
              _somFindSMethod(abstractClass(), somIdFromString("tstSaveState")));
    EXPECT_EQ(somParentResolve(TstObjectCClassData.parentMtab, SOMObjectClassData.somGetClass),
              _somFindSMethod(SOMObjectClassData.classObject, somIdFromString("somGetClass")));
}

TEST_F(ClassTree, InstanceDataIsTheParentsFirstThenTheClasssOwn) {
    SOMAny *first = make(agentClass());
    SOMAny *second = make(agentClass());
    auto *base = reinterpret_cast<char *>(first);
    auto *objectPart =
        static_cast<char *>(somDataResolve(first, TstObjectCClassData.instanceDataToken));
    auto *abstractPart =
        static_cast<char *>(somDataResolve(first, TstAbstractCClassData.instanceDataToken));
    auto *agentPart = static_cast<char *>(somDataResolve(first, AgentCClassData.instanceDataToken));
    EXPECT_GE(objectPart, base + sizeof(somMethodTab *));
    EXPECT_GE(abstractPart, objectPart + sizeof(TstObjectData));
    EXPECT_GE(agentPart, abstractPart + sizeof(TstAbstractData));
    EXPECT_LE(agentPart + sizeof(AgentData), base + _somGetSize(first));
    EXPECT_EQ(_somGetSize(first), _somGetInstanceSize(agentClass()));
    EXPECT_EQ(_somGetInstancePartSize(agentClass()), static_cast<integer4>(sizeof(AgentData)));
    EXPECT_EQ(_somGetInstancePartSize(M_AgentClassData.classObject), 0);
    for (char *part : {objectPart, abstractPart, agentPart})
        EXPECT_EQ((part - base) % 8, 0);

    // A new object's data is zero apart from what somInit set.
    auto *agentData = reinterpret_cast<AgentData *>(agentPart);
    EXPECT_EQ(agentData->hwndComm, 0UL);
    EXPECT_STREQ(_tstQueryTitle(first), "(untitled)");

    // Each object has its own data, and the inherited method works on the object it is given.
    agentData->hwndComm = 42;
    _tstSetTitle(second, "Second");
    EXPECT_EQ(_tstSaveState(second), 1);
    EXPECT_EQ(_tstSaveState(second), 2);
    EXPECT_EQ(_tstSaveState(first), 1);
    EXPECT_STREQ(_tstQueryTitle(first), "(untitled)");
    EXPECT_STREQ(_tstQueryTitle(second), "Second");
    EXPECT_EQ(static_cast<AgentData *>(somDataResolve(second, AgentCClassData.instanceDataToken))
                  ->hwndComm,
              0UL);
}

TEST_F(ClassTree, MetaclassesCarryInstanceDataInEachClassObject) {
    auto metaData = [](SOMClass *cls) {
        return static_cast<M_TstObjectData *>(
            somDataResolve(cls, M_TstObjectCClassData.instanceDataToken));
    };
    struct Row {
        SOMClass *cls;
        const char *initLog;
        const char *title;
        unsigned long style;
    };
    const Row rows[] = {
        {objectClass(), "M_TstObject:tstclsInitData;", "TstObject", 0x1},
        {abstractClass(), "M_TstObject:tstclsInitData;", "TstAbstract", 0x101},
        {agentClass(), "M_Agent:tstclsInitData;M_TstObject:tstclsInitData;", "AGENT", 0x191},
    };
    for (const Row &row : rows) {
        long before = metaData(row.cls)->cInitData;
        TstLogClear();
        _tstclsInitData(row.cls);
        EXPECT_STREQ(szTstLog, row.initLog);
        EXPECT_EQ(metaData(row.cls)->cInitData, before + 1);
        EXPECT_STREQ(_tstclsQueryTitle(row.cls), row.title);
        EXPECT_EQ(_tstclsQueryStyle(row.cls), row.style);
    }
    EXPECT_STREQ(metaData(agentClass())->szClassTitle, "Agent"); // the data, not the override
    EXPECT_NE(metaData(agentClass()), metaData(abstractClass()));

    // A method of M_TstAbstract counts in the class object it runs on.
    auto created = [](SOMClass *cls) {
        return static_cast<M_TstAbstractData *>(
                   somDataResolve(cls, M_TstAbstractCClassData.instanceDataToken))
            ->cCreated;
    };
    long agentsBefore = created(agentClass());
    long abstractsBefore = created(abstractClass());
    SOMAny *made = keep(_tstclsCreateObject(agentClass()));
    EXPECT_EQ(SOM_GetClass(made), agentClass());
    EXPECT_EQ(created(agentClass()), agentsBefore + 1);
    EXPECT_EQ(created(abstractClass()), abstractsBefore);

    // A class whose metaclass lacks M_TstAbstract has no such data.
    ErrorTrap trap;
    OutputCapture out;
    EXPECT_EQ(somDataResolve(objectClass(), M_TstAbstractCClassData.instanceDataToken), nullptr);
    EXPECT_EQ(trap.codes(), std::vector<int>{SOMERROR_FailedTest});
}

TEST_F(ClassTree, FindClassChecksVersions) {
    struct Row {
        integer4 major;
        integer4 minor;
        bool found;
    };
    const Row rows[] = {{0, 0, true},  {1, 0, true},  {1, 1, true},  {1, 2, true},
                        {1, -1, true}, {0, 2, true},  {1, 3, false}, {2, 0, false},
                        {2, 2, false}, {0, 3, false}, {-1, 0, false}};
    for (const Row &row : rows) {
        ErrorTrap trap;
        OutputCapture out;
        SOMClass *found = findClass("TstAbstract", row.major, row.minor);
        EXPECT_EQ(found, row.found ? abstractClass() : nullptr) << row.major << "." << row.minor;
        EXPECT_EQ(_somCheckVersion(abstractClass(), row.major, row.minor), row.found);
        if (row.found) {
            EXPECT_TRUE(trap.all().empty());
        } else {
            EXPECT_EQ(trap.codes(), std::vector<int>{SOMWARN_BadVersion});
            EXPECT_NE(out.text().find("TstAbstract is version 1.2"), std::string::npos)
                << out.text();
        }
    }
    ErrorTrap trap;
    EXPECT_EQ(findClass("NoSuchClassAnywhere"), nullptr);
    EXPECT_EQ(_somClassFromId(SOMClassMgrObject, somIdFromString("NoSuchClassAnywhere")), nullptr);
    EXPECT_TRUE(trap.all().empty());
}

TEST_F(ClassTree, NewClassRefusesBadVersionsAndStillReturnsTheClass) {
    struct Row {
        integer4 major;
        integer4 minor;
        bool refused;
    };
    const Row rows[] = {{0, 0, false}, {1, 1, false}, {1, -1, false}, {1, 0, false},
                        {1, 2, true},  {2, 0, true},  {-1, 1, true}};
    for (const Row &row : rows) {
        ErrorTrap trap;
        OutputCapture out;
        EXPECT_EQ(AgentNewClass(row.major, row.minor), agentClass());
        if (row.refused) {
            EXPECT_EQ(trap.codes(), std::vector<int>{SOMERROR_BadVersion});
            EXPECT_EQ(out.text(), "AgentNewClass: Error, bad version numbers.\n");
        } else {
            EXPECT_TRUE(trap.all().empty());
            EXPECT_EQ(out.text(), "");
        }
    }
}

TEST_F(ClassTree, RespondsToTheMethodNamesOfTheObjectsClass) {
    static char handBuilt[] = "tstSaveState";
    static char *handBuiltName = handBuilt;
    SOMAny *agentObject = make(agentClass());
    SOMAny *plainObject = make(objectClass());
    struct Row {
        SOMAny *obj;
        somId id;
        bool responds;
    };
    const Row rows[] = {
        {agentObject, somIdFromString("tstQueryTitle"), true},
        {agentObject, somIdFromString("tstSaveState"), true},
        {agentObject, &handBuiltName, true},
        {agentObject, somIdFromString("somInit"), true},
        {agentObject, somIdFromString("tstquerytitle"), false},
        {agentObject, somIdFromString("tstclsQueryTitle"), false},
        {agentObject, somIdFromString("noSuchMethod"), false},
        {plainObject, &handBuiltName, false},
        {agentClass(), somIdFromString("tstclsQueryTitle"), true},
        {agentClass(), somIdFromString("tstclsCreateObject"), true},
        {agentClass(), somIdFromString("somNew"), true},
        {agentClass(), somIdFromString("tstQueryTitle"), false},
        {objectClass(), somIdFromString("tstclsCreateObject"), false},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(_somRespondsTo(row.obj, row.id), row.responds)
            << _somGetClassName(row.obj) << " " << *row.id;
    }
}

TEST_F(ClassTree, FindSMethodOkFindsByNameOrReportsTheMissingOne) {
    somMethodProc *found = _somFindSMethodOk(agentClass(), somIdFromString("tstDroppedOnObject"));
    EXPECT_EQ(found, somResolve(make(agentClass()), TstObjectClassData.tstDroppedOnObject));
    SOMClass *metaclass = M_AgentClassData.classObject;
    EXPECT_EQ(_somFindSMethodOk(metaclass, somIdFromString("tstclsQueryStyle")),
              somResolve(agentClass(), M_TstObjectClassData.tstclsQueryStyle));
    somMethodProc *viaOut = nullptr;
    EXPECT_TRUE(_somFindMethodOk(agentClass(), somIdFromString("tstDroppedOnObject"), &viaOut));
    EXPECT_EQ(viaOut, found);

    ErrorTrap trap;
    OutputCapture out;
    EXPECT_EQ(_somFindSMethod(agentClass(), somIdFromString("wpNoSuch")), nullptr);
    EXPECT_TRUE(trap.all().empty());
    EXPECT_EQ(_somFindSMethodOk(agentClass(), somIdFromString("wpNoSuch")), nullptr);
    EXPECT_EQ(trap.codes(), std::vector<int>{SOMERROR_MethodNotFound});
    EXPECT_NE(out.text().find("class Agent has no method wpNoSuch"), std::string::npos)
        << out.text();
    viaOut = found;
    EXPECT_FALSE(_somFindMethod(agentClass(), somIdFromString("wpNoSuch"), &viaOut));
    EXPECT_EQ(viaOut, nullptr);
}

TEST_F(ClassTree, MisuseIsReportedWithItsCode) {
    SOMAny *plain = make(objectClass());
    SOMClass *somClass = SOMClassClassData.classObject;
    auto *anyProc = reinterpret_cast<somMethodProc *>(&TstObject_tstDraggedOverObject);
    struct Row {
        const char *what;
        std::function<void()> call;
        int code;
    };
    const Row rows[] = {
        {"object of another class", [&] { somTestCls(plain, agentClass(), "caller.c", 77); },
         SOMERROR_FailedTest},
        {"null object", [&] { somTestCls(nullptr, objectClass(), "caller.c", 77); },
         SOMERROR_TestObjectFailure},
        {"test against a non-class", [&] { somTestCls(plain, plain, "caller.c", 77); },
         SOMERROR_BadArgument},
        {"token of a subclass",
         [&] {
             auto proc = reinterpret_cast<somTD_TstAbstract_tstSaveState>(
                 somResolve(plain, TstAbstractClassData.tstSaveState));
             EXPECT_EQ(proc(plain), 0); // the stand-in does nothing
         },
         SOMERROR_MethodNotFound},
        {"null token", [&] { somResolve(plain, nullptr); }, SOMERROR_MissingMethod},
        {"no parent table", [&] { somParentResolve(nullptr, TstObjectClassData.tstQueryTitle); },
         SOMERROR_MethodNotFound},
        {"parent lacks the method",
         [&] {
             somParentResolve(TstAbstractCClassData.parentMtab, TstAbstractClassData.tstSaveState);
         },
         SOMERROR_MethodNotFound},
        {"data of a subclass",
         [&] { EXPECT_EQ(somDataResolve(plain, AgentCClassData.instanceDataToken), nullptr); },
         SOMERROR_FailedTest},
        {"override of a method the class lacks",
         [&] {
             _somOverrideSMethod(freshClass("Lacking", objectClass(), 0),
                                 somIdFromString("wpNoSuch"), anyProc);
         },
         SOMERROR_BadOverride},
        {"more methods than declared",
         [&] {
             SOMClass *cls = freshClass("Small", objectClass(), 1);
             EXPECT_NE(_somAddStaticMethod(cls, somIdFromString("first"), nullptr, anyProc, nullptr,
                                           nullptr),
                       nullptr);
             EXPECT_EQ(_somAddStaticMethod(cls, somIdFromString("second"), nullptr, anyProc,
                                           nullptr, nullptr),
                       nullptr);
         },
         SOMERROR_StaticMethodTableOverflow},
        {"a method name again",
         [&] {
             _somAddStaticMethod(freshClass("Again", objectClass(), 2),
                                 somIdFromString("tstQueryTitle"), nullptr, anyProc, nullptr,
                                 nullptr);
         },
         SOMERROR_BadArgument},
        {"a method after ready",
         [&] {
             _somAddStaticMethod(agentClass(), somIdFromString("late"), nullptr, anyProc, nullptr,
                                 nullptr);
         },
         SOMERROR_BadArgument},
        {"a metaclass not derived from the parent's",
         [&] {
             SOMClass *cls = keep(_somNew(somClass));
             _somInitClass(cls, "Misfit", objectClass(), 0, 0, 1, 1);
         },
         SOMERROR_BadArgument},
        {"initialised twice",
         [&] {
             _somInitClass(freshClass("Twice", objectClass(), 0), "Twice", objectClass(), 0, 0, 1,
                           1);
         },
         SOMERROR_BadArgument},
        {"a parent that is not ready",
         [&] {
             SOMClass *unready = freshClass("Unready", nullptr, 0);
             _somInitClass(keep(_somNew(somClass)), "ChildOfUnready", unready, 0, 0, 1, 1);
         },
         SOMERROR_NoParentClass},
        {"somNew before somInitClass",
         [&] { EXPECT_EQ(_somNew(keep(_somNew(somClass))), nullptr); }, SOMERROR_BadArgument},
        {"construction without parent",
         [&] { somConstructClass([](SOMClass *, SOMClass *) {}, nullptr, somClass, nullptr); },
         SOMERROR_CCNullClass},
        {"construction with a non-metaclass",
         [&] {
             somConstructClass([](SOMClass *, SOMClass *) {}, objectClass(), objectClass(),
                               nullptr);
         },
         SOMERROR_CCNullClass},
        {"construction that makes no class",
         [&] {
             static somClassDataStructure none;
             somConstructClass([](SOMClass *, SOMClass *) {}, objectClass(),
                               M_TstObjectClassData.classObject, &none);
         },
         SOMERROR_CCNullClass},
        {"null name", [&] { somIdFromString(nullptr); }, SOMERROR_NullId},
    };
    for (const Row &row : rows) {
        ErrorTrap trap;
        OutputCapture out;
        row.call();
        ASSERT_FALSE(trap.all().empty()) << row.what;
        EXPECT_EQ(trap.all().back().code, row.code) << row.what << ": " << out.text();
        EXPECT_FALSE(out.text().empty()) << row.what; // a line says what went wrong
    }
    // somTestCls reports at the caller's place.
    ErrorTrap trap;
    OutputCapture out;
    somTestCls(plain, agentClass(), "caller.c", 77);
    ASSERT_EQ(trap.all().size(), 1U);
    EXPECT_EQ(trap.all()[0].file, "caller.c");
    EXPECT_EQ(trap.all()[0].line, 77);
    EXPECT_NE(out.text().find("is a TstObject, not a Agent\n"), std::string::npos) << out.text();
}

somTD_SOMFree *realFree;
void *lastFreed;
void SOMLINK recordingFree(void *memory) {
    lastFreed = memory;
    realFree(memory);
}

void *SOMLINK noCalloc(size_t, size_t) {
    return nullptr;
}

TEST_F(ClassTree, NewInitialisesAndFreeUninitialisesAndReleases) {
    SOMAny *obj = _somNew(objectClass());
    ASSERT_NE(obj, nullptr);
    EXPECT_STREQ(szTstLog, "TstObject:somInit;");
    long uninitsBefore = cTstUninits;
    realFree = SOMFree;
    SOMFree = &recordingFree;
    _somFree(obj);
    SOMFree = realFree;
    EXPECT_EQ(cTstUninits, uninitsBefore + 1);
    EXPECT_EQ(lastFreed, obj);

    // Without init: no somInit; renew: in the caller's memory, zeroed, with somInit.
    TstLogClear();
    SOMAny *bare = keep(_somNewNoInit(objectClass()));
    EXPECT_STREQ(szTstLog, "");
    EXPECT_STREQ(_tstQueryTitle(bare), "");
    std::vector<char> buffer(static_cast<size_t>(_somGetInstanceSize(objectClass())), '\x5a');
    SOMAny *renewed = _somRenew(objectClass(), buffer.data());
    EXPECT_EQ(static_cast<void *>(renewed), buffer.data());
    EXPECT_STREQ(szTstLog, "TstObject:somInit;");
    EXPECT_EQ(
        static_cast<TstObjectData *>(somDataResolve(renewed, TstObjectCClassData.instanceDataToken))
            ->cDrops,
        0);
}

TEST_F(ClassTree, NewGivesNullWhenMemoryRunsOut) {
    ErrorTrap trap;
    somTD_SOMCalloc *saved = SOMCalloc;
    SOMCalloc = &noCalloc;
    SOMAny *obj = _somNew(agentClass());
    SOMCalloc = saved;
    EXPECT_EQ(obj, nullptr);
    EXPECT_TRUE(trap.all().empty());
    EXPECT_NE(make(agentClass()), nullptr);
}

TEST_F(ClassTree, RegistrationReplacesWithAWarningAndFreeingAClassRetiresIt) {
    SOMClass *somClass = SOMClassClassData.classObject;
    auto makeReady = [&](const char *name) {
        SOMClass *cls = keep(_somNew(somClass));
        _somInitClass(cls, name, nullptr, 4, 0, 1, 0);
        _somClassReady(cls);
        return cls;
    };
    SOMClass *first = makeReady("Twin");
    EXPECT_EQ(findClass("Twin"), first);
    {
        ErrorTrap trap;
        OutputCapture out;
        SOMClass *second = makeReady("Twin");
        EXPECT_EQ(trap.codes(), std::vector<int>{SOMWARN_ClassReplaced});
        EXPECT_EQ(findClass("Twin"), second);
        EXPECT_EQ(_somUnregisterClass(SOMClassMgrObject, first), SOMERROR_NotRegistered);
        EXPECT_EQ(_somUnregisterClass(SOMClassMgrObject, second), 0);
        EXPECT_EQ(_somUnregisterClass(SOMClassMgrObject, second), SOMERROR_NotRegistered);
        EXPECT_EQ(findClass("Twin"), nullptr);
    }

    SOMClass *doomed = makeReady("Doomed");
    SOMAny *orphan = _somNew(doomed);
    ASSERT_TRUE(somIsObj(orphan));
    made_.pop_back(); // freed here
    _somFree(doomed);
    EXPECT_EQ(findClass("Doomed"), nullptr);
    EXPECT_FALSE(somIsObj(orphan));
    ErrorTrap trap;
    OutputCapture out;
    somResolve(orphan, SOMObjectClassData.somGetClass);
    EXPECT_EQ(trap.codes(), std::vector<int>{SOMERROR_TestObjectFailure});
    SOMFree(orphan);
}

TEST_F(ClassTree, ConstructionWithoutItsParentEndsTheProcess) {
    EXPECT_EXIT(OrphanNewClass(1, 2), ::testing::ExitedWithCode(1),
                "SOM fatal error 20219 in .*tstclasses\\.c line [0-9]+");
}

} // namespace
