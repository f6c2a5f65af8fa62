// SOMClassMgr: the registry of classes and the loading of class files.
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <strings.h>

namespace som {
namespace {

// The class manager's instance data: the address of its registry.
struct Registry {
    std::mutex mutex;
    std::unordered_map<somId, SOMClass *> byName;
};

Registry **registrySlot(SOMClassMgr *mgr) {
    return reinterpret_cast<Registry **>(reinterpret_cast<char *>(mgr) + kernel().mgr->data.offset);
}

Registry *registryOf(SOMClassMgr *mgr, const char *method) {
    ClassRecord *rec = classOf(mgr);
    if (rec == nullptr || !descends(rec, kernel().mgr) || *registrySlot(mgr) == nullptr) {
        SOM_FAIL(SOMERROR_BadArgument, "%s: %p is not a class manager\n", method,
                 static_cast<void *>(mgr));
        return nullptr;
    }
    return *registrySlot(mgr);
}

SOMClass *registered(Registry *registry, somId canonicalId) {
    std::lock_guard lock(registry->mutex);
    auto it = registry->byName.find(canonicalId);
    return it == registry->byName.end() ? nullptr : it->second;
}

// Classes registered on this thread while a class file's initialisation runs: they belong to
// that file.
thread_local std::vector<ClassRecord *> *loadingInto = nullptr;

// The version test of a found class; a refusal is a warning, and no class.
SOMClass *checkedVersion(SOMClass *cls, integer4 major, integer4 minor, const char *method) {
    if (cls == nullptr || SOMClass_somCheckVersion(cls, major, minor))
        return cls;
    ClassRecord *rec = recordOf(cls);
    SOM_FAIL(SOMWARN_BadVersion, "%s: class %s is version %ld.%ld, not %ld.%ld as asked\n", method,
             rec->nameText(), rec->majorVersion, rec->minorVersion, static_cast<long>(major),
             static_cast<long>(minor));
    return nullptr;
}

void SOMLINK mgrInit(SOMClassMgr *self) {
    SOM_TRACE("SOMClassMgr", "somInit");
    Registry **slot = registrySlot(self);
    if (*slot == nullptr)
        *slot = new Registry;
    asMethod<somTD_SOMObject_somInit>(
        somParentResolve(SOMClassMgrCClassData.parentMtab, SOMObjectClassData.somInit))(self);
}

void SOMLINK mgrUninit(SOMClassMgr *self) {
    SOM_TRACE("SOMClassMgr", "somUninit");
    Registry **slot = registrySlot(self);
    delete *slot;
    *slot = nullptr;
    if (SOMClassMgrObject == self)
        SOMClassMgrObject = nullptr;
    asMethod<somTD_SOMObject_somUninit>(
        somParentResolve(SOMClassMgrCClassData.parentMtab, SOMObjectClassData.somUninit))(self);
}

void SOMLINK mgrDumpSelfInt(SOMClassMgr *self, integer4 level) {
    SOM_TRACE("SOMClassMgr", "somDumpSelfInt");
    asMethod<somTD_SOMObject_somDumpSelfInt>(somParentResolve(
        SOMClassMgrCClassData.parentMtab, SOMObjectClassData.somDumpSelfInt))(self, level);
    Registry *registry = registryOf(self, "somDumpSelfInt");
    if (registry == nullptr)
        return;
    std::vector<std::string> names;
    {
        std::lock_guard lock(registry->mutex);
        for (const auto &entry : registry->byName)
            names.emplace_back(*entry.first);
    }
    somLPrintf(level, "%ld registered classes:\n", static_cast<long>(names.size()));
    for (const std::string &name : names)
        somLPrintf(level + 1, "%s\n", name.c_str());
}

SOMClass *SOMLINK mgrClassFromId(SOMClassMgr *self, somId classId) {
    SOM_TRACE("SOMClassMgr", "somClassFromId");
    Registry *registry = registryOf(self, "somClassFromId");
    somId canon = canonical(classId);
    if (registry == nullptr || canon == nullptr)
        return nullptr;
    return registered(registry, canon);
}

SOMClass *SOMLINK mgrFindClass(SOMClassMgr *self, somId classId, integer4 major, integer4 minor) {
    SOM_TRACE("SOMClassMgr", "somFindClass");
    Registry *registry = registryOf(self, "somFindClass");
    if (registry == nullptr)
        return nullptr;
    somId canon = canonical(classId);
    if (canon == nullptr) {
        SOM_FAIL(SOMERROR_NullId, "somFindClass: %s\n", idText(classId));
        return nullptr;
    }
    SOMClass *cls = registered(registry, canon);
    if (cls == nullptr) {
        zString file = SOMClassMgr_somLocateClassFile(self, canon, major, minor);
        if (file != nullptr && *file != '\0')
            cls = SOMClassMgr_somLoadClassFile(self, canon, major, minor, file);
    }
    return checkedVersion(cls, major, minor, "somFindClass");
}

SOMClass *SOMLINK mgrFindClsInFile(SOMClassMgr *self, somId classId, integer4 major, integer4 minor,
                                   const char *file) {
    SOM_TRACE("SOMClassMgr", "somFindClsInFile");
    Registry *registry = registryOf(self, "somFindClsInFile");
    if (registry == nullptr)
        return nullptr;
    somId canon = canonical(classId);
    if (canon == nullptr) {
        SOM_FAIL(SOMERROR_NullId, "somFindClsInFile: %s\n", idText(classId));
        return nullptr;
    }
    SOMClass *cls = registered(registry, canon);
    if (cls == nullptr && file != nullptr && *file != '\0')
        cls = SOMClassMgr_somLoadClassFile(self, canon, major, minor, file);
    return checkedVersion(cls, major, minor, "somFindClsInFile");
}

void SOMLINK mgrRegisterClass(SOMClassMgr *self, SOMClass *classObj) {
    SOM_TRACE("SOMClassMgr", "somRegisterClass");
    Registry *registry = registryOf(self, "somRegisterClass");
    if (registry == nullptr)
        return;
    ClassRecord *rec = recordOf(classObj);
    if (rec == nullptr || !rec->initialised) {
        SOM_FAIL(SOMERROR_BadArgument, "somRegisterClass: %p is not a built class\n",
                 static_cast<void *>(classObj));
        return;
    }
    SOMClass *previous = nullptr;
    {
        std::lock_guard lock(registry->mutex);
        auto [it, inserted] = registry->byName.emplace(rec->name, classObj);
        if (!inserted && it->second != classObj) {
            previous = it->second;
            it->second = classObj;
        }
    }
    if (loadingInto != nullptr)
        loadingInto->push_back(rec);
    if (previous != nullptr)
        SOM_FAIL(SOMWARN_ClassReplaced,
                 "somRegisterClass: class %s registered again; the class object at %p replaces "
                 "the one at %p\n",
                 rec->nameText(), static_cast<void *>(classObj), static_cast<void *>(previous));
}

integer4 SOMLINK mgrUnregisterClass(SOMClassMgr *self, SOMClass *classObj) {
    SOM_TRACE("SOMClassMgr", "somUnregisterClass");
    Registry *registry = registryOf(self, "somUnregisterClass");
    ClassRecord *rec = recordOf(classObj);
    if (registry == nullptr || rec == nullptr || !rec->initialised)
        return SOMERROR_BadArgument;
    std::lock_guard lock(registry->mutex);
    auto it = registry->byName.find(rec->name);
    if (it == registry->byName.end() || it->second != classObj)
        return SOMERROR_NotRegistered;
    registry->byName.erase(it);
    return 0;
}

zString SOMLINK mgrLocateClassFile(SOMClassMgr *self, somId classId, integer4 major,
                                   integer4 minor) {
    (void)self;
    (void)major;
    (void)minor;
    SOM_TRACE("SOMClassMgr", "somLocateClassFile");
    somId canon = canonical(classId);
    return canon != nullptr ? *canon : nullptr; // a class's file is named after it
}

SOMClass *SOMLINK mgrLoadClassFile(SOMClassMgr *self, somId classId, integer4 major, integer4 minor,
                                   const char *file) {
    SOM_TRACE("SOMClassMgr", "somLoadClassFile");
    Registry *registry = registryOf(self, "somLoadClassFile");
    somId canon = canonical(classId);
    if (registry == nullptr || canon == nullptr || file == nullptr || SOMLoadModule == nullptr)
        return nullptr;
    const char *function =
        SOMClassInitFuncName != nullptr ? SOMClassInitFuncName() : "SOMInitModule";
    std::vector<ClassRecord *> made;
    std::vector<ClassRecord *> *outer = loadingInto;
    loadingInto = &made;
    somToken handle = nullptr;
    int rc = SOMLoadModule(*canon, file, function, major, minor, &handle);
    loadingInto = outer;
    if (rc != 0)
        return nullptr;
    // One reference per loaded file: a file loaded before keeps the reference it has.
    bool loadedBefore = false;
    {
        std::lock_guard lock(registry->mutex);
        for (const auto &entry : registry->byName) {
            ClassRecord *rec = recordOf(entry.second);
            loadedBefore = loadedBefore || (rec != nullptr && rec->module == handle);
        }
    }
    bool madeClasses = false;
    for (ClassRecord *rec : made) {
        if (rec->magic == kClassMagic && rec->module == nullptr) {
            rec->module = handle;
            madeClasses = true;
        }
    }
    SOMClass *cls = registered(registry, canon);
    if (cls == nullptr)
        SOM_FAIL(SOMWARN_ClassNotInFile, "somLoadClassFile: %s did not make the class %s\n", file,
                 *canon);
    if ((loadedBefore || !madeClasses) && SOMDeleteModule != nullptr)
        SOMDeleteModule(handle);
    return cls;
}

integer4 SOMLINK mgrUnloadClassFile(SOMClassMgr *self, SOMClass *classObj) {
    SOM_TRACE("SOMClassMgr", "somUnloadClassFile");
    Registry *registry = registryOf(self, "somUnloadClassFile");
    ClassRecord *rec = recordOf(classObj);
    if (registry == nullptr || rec == nullptr)
        return SOMERROR_BadArgument;
    if (rec->module == nullptr)
        return SOMERROR_NotRegistered; // not loaded from a class file
    somToken handle = rec->module;
    // Every class the file made goes with it, the latest made first, so that subclasses go
    // before their parents and classes before their metaclasses.
    std::vector<ClassRecord *> going;
    {
        std::lock_guard lock(registry->mutex);
        for (auto it = registry->byName.begin(); it != registry->byName.end();) {
            ClassRecord *other = recordOf(it->second);
            if (other != nullptr && other->module == handle) {
                going.push_back(other);
                it = registry->byName.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::sort(going.begin(), going.end(),
              [](const ClassRecord *a, const ClassRecord *b) { return a->serial > b->serial; });
    for (ClassRecord *gone : going) {
        gone->ready = false; // already unregistered
        SOMObject_somFree(gone->self);
    }
    int rc = SOMDeleteModule != nullptr ? SOMDeleteModule(handle) : 0;
    return rc == 0 ? 0 : SOMERROR_BadArgument;
}

zString SOMLINK mgrGetInitFunction(SOMClassMgr *self) {
    (void)self;
    SOM_TRACE("SOMClassMgr", "somGetInitFunction");
    return const_cast<zString>(SOMClassInitFuncName != nullptr ? SOMClassInitFuncName()
                                                               : "SOMInitModule");
}

// The default class-file loader: the file through the dynamic linker, as named or with the
// platform's ".dll" suffix, then its initialisation function or <className>NewClass.
int SOMLINK defaultLoadModule(const char *className, const char *fileName, const char *functionName,
                              integer4 major, integer4 minor, somToken *modHandle) {
    if (className == nullptr || fileName == nullptr || modHandle == nullptr)
        return SOMERROR_BadArgument;
    void *handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    size_t length = std::strlen(fileName);
    if (handle == nullptr && (length < 4 || strcasecmp(fileName + length - 4, ".dll") != 0)) {
        std::string withSuffix = std::string(fileName) + ".dll";
        handle = dlopen(withSuffix.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (handle == nullptr) {
        if (SOM_TraceLevel > 0) {
            const char *why = dlerror();
            somPrintf("SOMLoadModule: %s: %s\n", fileName, why != nullptr ? why : "not loaded");
        }
        return SOMERROR_ClassNotFound;
    }
    if (functionName != nullptr) {
        if (void *init = dlsym(handle, functionName)) {
            reinterpret_cast<somTD_SOMInitModule *>(init)(major, minor, className);
            *modHandle = handle;
            return 0;
        }
    }
    std::string newClass = std::string(className) + "NewClass";
    if (void *create = dlsym(handle, newClass.c_str())) {
        using NewClassFn = SOMClass *(SOMLINK *)(integer4, integer4);
        reinterpret_cast<NewClassFn>(create)(major, minor);
        *modHandle = handle;
        return 0;
    }
    somPrintf("SOMLoadModule: %s has neither %s nor %s\n", fileName,
              functionName != nullptr ? functionName : "an initialisation function",
              newClass.c_str());
    dlclose(handle);
    return SOMERROR_ClassNotFound;
}

int SOMLINK defaultDeleteModule(somToken modHandle) {
    if (modHandle == nullptr)
        return SOMERROR_BadArgument;
    return dlclose(modHandle) == 0 ? 0 : SOMERROR_BadArgument;
}

const char *SOMLINK defaultClassInitFuncName(void) {
    return "SOMInitModule";
}

using ManagerMethod = KernelMethod<SOMClassMgrClassDataStructure>;
using MCD = SOMClassMgrClassDataStructure;

const ManagerMethod kManagerMethods[] = {
    {"somFindClass", asProc(&mgrFindClass), &MCD::somFindClass},
    {"somFindClsInFile", asProc(&mgrFindClsInFile), &MCD::somFindClsInFile},
    {"somClassFromId", asProc(&mgrClassFromId), &MCD::somClassFromId},
    {"somRegisterClass", asProc(&mgrRegisterClass), &MCD::somRegisterClass},
    {"somUnregisterClass", asProc(&mgrUnregisterClass), &MCD::somUnregisterClass},
    {"somLocateClassFile", asProc(&mgrLocateClassFile), &MCD::somLocateClassFile},
    {"somLoadClassFile", asProc(&mgrLoadClassFile), &MCD::somLoadClassFile},
    {"somUnloadClassFile", asProc(&mgrUnloadClassFile), &MCD::somUnloadClassFile},
    {"somGetInitFunction", asProc(&mgrGetInitFunction), &MCD::somGetInitFunction},
};

const KernelOverride kManagerOverrides[] = {
    {"somInit", asProc(&mgrInit)},
    {"somUninit", asProc(&mgrUninit)},
    {"somDumpSelfInt", asProc(&mgrDumpSelfInt)},
};

} // namespace

Table<KernelMethod<SOMClassMgrClassDataStructure>> managerMethods() {
    return {kManagerMethods, std::size(kManagerMethods)};
}

Table<KernelOverride> managerOverrides() {
    return {kManagerOverrides, std::size(kManagerOverrides)};
}

void registerKernelClass(SOMClassMgr *mgr, SOMClass *cls) {
    Registry *registry = *registrySlot(mgr);
    ClassRecord *rec = recordOf(cls);
    std::lock_guard lock(registry->mutex);
    registry->byName[rec->name] = cls;
}

} // namespace som

extern "C" {
somTD_SOMLoadModule *SOMDLINK SOMLoadModule = &som::defaultLoadModule;
somTD_SOMDeleteModule *SOMDLINK SOMDeleteModule = &som::defaultDeleteModule;
somTD_SOMClassInitFuncName *SOMDLINK SOMClassInitFuncName = &som::defaultClassInitFuncName;
}
