// The environment: the three kernel classes, built by hand because SOMClass must exist before
// any class can be made by a metaclass, and the class manager.
#include "internal.h"

extern "C" {
SOMObjectClassDataStructure SOMDLINK SOMObjectClassData;
SOMObjectCClassDataStructure SOMDLINK SOMObjectCClassData;
SOMClassClassDataStructure SOMDLINK SOMClassClassData;
SOMClassCClassDataStructure SOMDLINK SOMClassCClassData;
SOMClassMgrClassDataStructure SOMDLINK SOMClassMgrClassData;
SOMClassMgrCClassDataStructure SOMDLINK SOMClassMgrCClassData;
SOMClassMgr *SOMDLINK SOMClassMgrObject = nullptr;
}

namespace som {

Kernel &kernel() {
    static Kernel *const instance = new Kernel; // outlives static destructors, as the classes do
    return *instance;
}

namespace {

// A kernel class under construction; owns what it allocated until the environment is complete.
struct Bootstrap {
    SOMClass *object = nullptr;
    ClassRecord *record = nullptr;

    bool allocate() {
        object = static_cast<SOMClass *>(SOMCalloc(1, kClassInstanceSize));
        if (object == nullptr)
            return false;
        record = new ClassRecord;
        record->self = object;
        *recordSlot(object) = record;
        return true;
    }
    void release() {
        destroyRecord(record);
        if (object != nullptr)
            SOMFree(object);
        object = nullptr;
        record = nullptr;
    }
};

template <typename ClassData>
bool build(Bootstrap &b, const char *name, ClassRecord *parent, long partSize, long major,
           long minor, Table<KernelMethod<ClassData>> methods, Table<KernelOverride> overrides,
           ClassData &classData) {
    if (!initRecord(b.record, name, parent, partSize, static_cast<long>(methods.count), major,
                    minor, true))
        return false;
    for (const KernelOverride &o : overrides)
        mtabEntries(b.record->mtab)[b.record->indexOf(intern(o.name))] = o.proc;
    for (const KernelMethod<ClassData> &m : methods)
        classData.*m.field = addMethod(b.record, intern(m.name), nullptr, m.proc, nullptr, nullptr);
    b.record->ready = true;
    return true;
}

template <typename CD, typename CCD> void publish(CD &cd, CCD &ccd, const Bootstrap &b) {
    cd.classObject = b.object;
    b.record->classData = reinterpret_cast<somClassDataStructure *>(&cd);
    ccd.parentMtab = b.record->parent != nullptr ? b.record->parent->mtab : nullptr;
    ccd.instanceDataToken = &b.record->data;
}

SOMClassMgr *createEnvironment() {
    Kernel &k = kernel();
    Bootstrap object, cls, mgr;
    SOMObjectClassDataStructure objectData{};
    SOMClassClassDataStructure classData{};
    SOMClassMgrClassDataStructure managerData{};
    auto giveUp = [&] {
        mgr.release();
        cls.release();
        object.release();
        k.object = k.cls = k.mgr = nullptr;
        return nullptr;
    };
    if (!object.allocate() || !cls.allocate() || !mgr.allocate())
        return giveUp();
    // Until the tables exist the three class objects cannot name their class; SOMClass's
    // record is needed first for every test of "is this a class".
    k.object = object.record;
    k.cls = cls.record;
    k.mgr = mgr.record;
    static_assert(static_cast<long>(sizeof(somMethodTab *)) == kObjectHeaderSize);
    if (!build(object, "SOMObject", nullptr, 0, SOMObject_MajorVersion, SOMObject_MinorVersion,
               objectMethods(), Table<KernelOverride>{}, objectData) ||
        !build(cls, "SOMClass", object.record, sizeof(ClassRecord *), SOMClass_MajorVersion,
               SOMClass_MinorVersion, classMethods(), classOverrides(), classData) ||
        !build(mgr, "SOMClassMgr", object.record, sizeof(void *), SOMClassMgr_MajorVersion,
               SOMClassMgr_MinorVersion, managerMethods(), managerOverrides(), managerData))
        return giveUp();
    for (Bootstrap *b : {&object, &cls, &mgr}) {
        b->object->mtab = cls.record->mtab; // every class object is an instance of SOMClass
        b->record->mtab->classObject = b->object;
    }

    SOMObjectClassData = objectData;
    SOMClassClassData = classData;
    SOMClassMgrClassData = managerData;
    publish(SOMObjectClassData, SOMObjectCClassData, object);
    publish(SOMClassClassData, SOMClassCClassData, cls);
    publish(SOMClassMgrClassData, SOMClassMgrCClassData, mgr);

    SOMClassMgr *manager = SOMClass_somNew(mgr.object);
    if (manager == nullptr) {
        SOMObjectClassData = {};
        SOMObjectCClassData = {};
        SOMClassClassData = {};
        SOMClassCClassData = {};
        SOMClassMgrClassData = {};
        SOMClassMgrCClassData = {};
        return giveUp();
    }
    registerKernelClass(manager, object.object);
    registerKernelClass(manager, cls.object);
    registerKernelClass(manager, mgr.object);
    return manager;
}

// The version test of the kernel classes' NewClass functions.
void checkVersion(const char *function, integer4 major, integer4 minor, integer4 ownMajor,
                  integer4 ownMinor) {
    if ((major != 0 && major != ownMajor) || (minor != 0 && minor > ownMinor)) {
        somPrintf("%s: Error, bad version numbers.\n", function);
        SOM_Error(SOMERROR_BadVersion);
    }
}

} // namespace
} // namespace som

using namespace som;

extern "C" {

SOMClassMgr *SOMLINK somEnvironmentNew(void) {
    Kernel &k = kernel();
    std::lock_guard lock(k.environment);
    if (SOMClassMgrObject == nullptr) {
        SOM_TRACE("SOM", "somEnvironmentNew");
        SOMClassMgrObject = createEnvironment();
    }
    return SOMClassMgrObject;
}

SOMClass *SOMLINK SOMObjectNewClass(integer4 majorVersion, integer4 minorVersion) {
    checkVersion("SOMObjectNewClass", majorVersion, minorVersion, SOMObject_MajorVersion,
                 SOMObject_MinorVersion);
    somEnvironmentNew();
    return SOMObjectClassData.classObject;
}

SOMClass *SOMLINK SOMClassNewClass(integer4 majorVersion, integer4 minorVersion) {
    checkVersion("SOMClassNewClass", majorVersion, minorVersion, SOMClass_MajorVersion,
                 SOMClass_MinorVersion);
    somEnvironmentNew();
    return SOMClassClassData.classObject;
}

SOMClass *SOMLINK SOMClassMgrNewClass(integer4 majorVersion, integer4 minorVersion) {
    checkVersion("SOMClassMgrNewClass", majorVersion, minorVersion, SOMClassMgr_MajorVersion,
                 SOMClassMgr_MinorVersion);
    somEnvironmentNew();
    return SOMClassMgrClassData.classObject;
}

} // extern "C"
