#include "classes.h"

#include "../pmwp/model.h"

#include "kernel/modules.h"

#include <algorithm>
#include <cstring>

namespace wpsh {
namespace {

using NewClassFn = SOMClass *(SOMLINK *)(integer4, integer4);

// How long the threads of a library get to end after its class's wpclsUnInitData has returned.
constexpr std::chrono::milliseconds kThreadEndWait{5000};

bool isBuiltinMeta(SOMClass *meta) {
    SOMClass *builtins[] = {SOMClassClassData.classObject,       M_WPObjectClassData.classObject,
                            M_WPAbstractClassData.classObject,   M_WPProgramClassData.classObject,
                            M_WPFileSystemClassData.classObject, M_WPFolderClassData.classObject,
                            M_WPDesktopClassData.classObject,    M_WPDataFileClassData.classObject};
    return std::find(std::begin(builtins), std::end(builtins), meta) != std::end(builtins);
}

// Frees a class a library made (and its metaclass, when no other class uses it), so that the
// object model keeps nothing that points into the library once it is unloaded.
void freeClass(SOMClass *cls, SOMClass *meta) {
    _somFree(cls);
    if (meta != nullptr)
        _somFree(meta);
}

} // namespace

void ClassList::addBuiltin(SOMClass *cls) {
    ClassEntry e;
    e.name = _somGetName(cls);
    e.cls = cls;
    e.builtin = true;
    entries_.push_back(e);
}

const ClassEntry *ClassList::find(const std::string &name) const {
    for (const ClassEntry &e : entries_)
        if (e.name == name)
            return &e;
    return nullptr;
}

SOMClass *ClassList::loaded(const std::string &name) const {
    const ClassEntry *e = find(name);
    return e != nullptr ? e->cls : nullptr;
}

void ClassList::keepUnavailable(const std::string &name, const std::string &module) {
    if (find(name) != nullptr)
        return;
    ClassEntry e;
    e.name = name;
    e.module = module;
    entries_.push_back(e);
}

bool ClassList::load(const std::string &name, const std::string &module, ERRORID *error,
                     bool *already) {
    if (already != nullptr)
        *already = false;
    auto fail = [&](ERRORID e) {
        *error = e;
        return false;
    };
    if (name.empty() || name.size() > 255)
        return fail(WPERR_INVALID_CLASS);
    if (module.empty() || module.size() >= CCHMAXPATH)
        return fail(WPERR_INVALID_MODULE);
    const ClassEntry *existing = find(name);
    if (existing != nullptr && existing->builtin) {
        wps::log("class %s is one of the shell's own: not registered from %s", name.c_str(),
                 module.c_str());
        return fail(WPERR_PROTECTED_CLASS);
    }
    if (existing != nullptr && existing->cls != nullptr) {
        if (existing->module != module)
            wps::log("class %s is registered already (from %s); %s is not loaded", name.c_str(),
                     existing->module.c_str(), module.c_str());
        if (already != nullptr)
            *already = true;
        return true;
    }
    char failed[CCHMAXPATH] = {};
    HMODULE hmod = NULLHANDLE;
    APIRET rc = DosLoadModule(failed, sizeof failed, module.c_str(), &hmod);
    if (rc != NO_ERROR) {
        const char *why = rc == ERROR_FILE_NOT_FOUND        ? "no such file"
                          : rc == ERROR_BAD_EXE_FORMAT      ? "not a library"
                          : rc == ERROR_INIT_ROUTINE_FAILED ? "its _DLL_InitTerm failed"
                                                            : "it cannot be loaded";
        wps::log("class %s: library %s: %s (rc %lu)", name.c_str(), module.c_str(), why,
                 static_cast<unsigned long>(rc));
        return fail(WPERR_CLSLOADMOD_FAILED);
    }
    std::string entry = name + "NewClass";
    PFN pfn = nullptr;
    rc = DosQueryProcAddr(hmod, 0, entry.c_str(), &pfn);
    if (rc != NO_ERROR || pfn == nullptr) {
        wps::log("class %s: library %s has no %s (rc %lu)", name.c_str(), module.c_str(),
                 entry.c_str(), static_cast<unsigned long>(rc));
        DosFreeModule(hmod);
        return fail(WPERR_CLSPROCADDR_FAILED);
    }
    auto newClass = reinterpret_cast<NewClassFn>(reinterpret_cast<void (*)()>(pfn));
    SOMClass *cls = newClass(0, 0);
    if (cls == nullptr || !somIsObj(cls)) {
        wps::log("class %s: %s made no class", name.c_str(), entry.c_str());
        DosFreeModule(hmod);
        return fail(WPERR_INVALID_CLASS);
    }
    SOMClass *meta = SOM_GetClass(cls);
    bool workplace = _somDescendedFrom(cls, WPObjectClassData.classObject) &&
                     _somDescendedFrom(meta, M_WPObjectClassData.classObject);
    bool named = std::strcmp(_somGetName(cls), name.c_str()) == 0;
    if (!workplace || !named) {
        wps::log("class %s: %s made %s, %s", name.c_str(), entry.c_str(), _somGetName(cls),
                 workplace ? "a class of another name" : "not a Workplace Shell class");
        // Only what the library made goes: never a class the object model or the shell had.
        bool known = cls == SOMObjectClassData.classObject ||
                     cls == SOMClassClassData.classObject ||
                     cls == SOMClassMgrClassData.classObject || isBuiltinMeta(cls);
        bool shared = isBuiltinMeta(meta);
        for (const ClassEntry &e : entries_) {
            known = known || e.cls == cls || (e.cls != nullptr && SOM_GetClass(e.cls) == cls);
            shared = shared || (e.cls != nullptr && SOM_GetClass(e.cls) == meta);
        }
        if (!known)
            freeClass(cls, shared ? nullptr : meta);
        DosFreeModule(hmod);
        return fail(workplace ? WPERR_INVALID_CLASS : WPERR_NOT_WORKPLACE_CLASS);
    }
    _wpclsInitData(cls);
    if (existing != nullptr) {
        auto &e = *std::find_if(entries_.begin(), entries_.end(),
                                [&](const ClassEntry &c) { return c.name == name; });
        e.module = module;
        e.hmod = hmod;
        e.cls = cls;
    } else {
        ClassEntry e;
        e.name = name;
        e.module = module;
        e.hmod = hmod;
        e.cls = cls;
        entries_.push_back(e);
    }
    PSZ title = _wpclsQueryTitle(cls);
    std::string description;
    os2::modules::description(hmod, &description);
    wps::log("class %s registered from %s (title \"%s\", module \"%s\")", name.c_str(),
             module.c_str(), title != nullptr ? title : "", description.c_str());
    return true;
}

bool ClassList::take(const std::string &name, Release *release, ERRORID *error) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const ClassEntry &e) { return e.name == name; });
    if (it == entries_.end()) {
        *error = WPERR_INVALID_CLASS;
        return false;
    }
    if (it->builtin) {
        *error = WPERR_PROTECTED_CLASS;
        return false;
    }
    if (it->cls != nullptr) {
        for (const ClassEntry &e : entries_)
            if (&e != &*it && e.cls != nullptr && e.cls != it->cls &&
                _somDescendedFrom(e.cls, it->cls)) {
                wps::log("class %s cannot go: class %s derives from it", name.c_str(),
                         e.name.c_str());
                *error = WPERR_INVALID_SUPERCLASS;
                return false;
            }
    }
    *release = Release{};
    release->name = it->name;
    release->cls = it->cls;
    release->hmod = it->hmod;
    if (it->cls != nullptr) {
        SOMClass *meta = SOM_GetClass(it->cls);
        bool shared = isBuiltinMeta(meta);
        for (const ClassEntry &e : entries_)
            if (&e != &*it && e.cls != nullptr && SOM_GetClass(e.cls) == meta)
                shared = true;
        release->meta = shared ? nullptr : meta;
    }
    entries_.erase(it);
    return true;
}

void ClassList::release(Release &release) {
    for (WPObject *obj : release.objects)
        _somFree(obj);
    release.objects.clear();
    if (release.cls != nullptr)
        _wpclsUnInitData(release.cls);
    // The class's own clean-up has had its say; a thread the library started may still be on its
    // way out (or stuck, say in a send to a program showing a box). Its class and code stay as
    // long as it runs: a leak is better than a crash.
    unsigned left = release.hmod != NULLHANDLE
                        ? os2::modules::waitThreadsEnded(release.hmod, kThreadEndWait)
                        : 0;
    if (left != 0) {
        std::string module;
        os2::modules::guestName(release.hmod, &module);
        wps::log("class %s: %u thread%s of library %s did not end; the library stays loaded",
                 release.name.c_str(), left, left == 1 ? "" : "s", module.c_str());
        release = Release{};
        return;
    }
    if (release.cls != nullptr)
        freeClass(release.cls, release.meta);
    if (release.hmod != NULLHANDLE) {
        APIRET rc = DosFreeModule(release.hmod);
        if (rc != NO_ERROR)
            wps::log("class %s: its library was not unloaded (rc %lu)", release.name.c_str(),
                     static_cast<unsigned long>(rc));
    }
    wps::log("class %s released", release.name.c_str());
    release = Release{};
}

} // namespace wpsh
