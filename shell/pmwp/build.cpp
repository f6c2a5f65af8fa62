#include "build.h"

namespace wps::build {

SOMClass *newClass(const ClassSpec &spec, integer4 major, integer4 minor,
                   somTD_classInitRoutine *create) {
    // The version asked for: 0 means any; a minor version up to ours is met.
    if ((major != 0 && major != spec.majorVersion) || (minor != 0 && minor > spec.minorVersion)) {
        somPrintf("%sNewClass: Error, bad version numbers.\n", spec.name);
        SOMError(SOMERROR_BadVersion, __FILE__, __LINE__);
    }
    if (spec.classData->classObject != nullptr)
        return spec.classData->classObject;
    if (SOMClassMgrObject == nullptr && somEnvironmentNew() == nullptr) {
        SOMError(SOMERROR_CouldNotStartup, __FILE__, __LINE__);
        return nullptr;
    }
    spec.parentNewClass(spec.parentMajor, spec.parentMinor);
    SOMClass *parent = _somFindClass(SOMClassMgrObject, somIdFromString(spec.parentName),
                                     spec.parentMajor, spec.parentMinor);
    if (parent == nullptr) {
        SOMError(SOMERROR_NoParentClass, __FILE__, __LINE__);
        return nullptr;
    }
    SOMClass *meta = nullptr;
    if (spec.metaNewClass != nullptr) {
        spec.metaNewClass(0, 0);
        meta = _somFindClass(SOMClassMgrObject, somIdFromString(spec.metaName), 0, 0);
        if (meta == nullptr) {
            SOMError(SOMERROR_NoMetaClass, __FILE__, __LINE__);
            return nullptr;
        }
    } else {
        meta = SOM_GetClass(parent);
    }
    somConstructClass(create, parent, meta,
                      reinterpret_cast<somClassDataStructure *>(spec.tempClassData));
    return spec.classData->classObject;
}

void createClass(const ClassSpec &spec, SOMClass *parent, SOMClass *meta) {
    spec.tempClassData->classObject = _somNew(meta);
    SOMClass *cls = spec.tempClassData->classObject;
    _somInitClass(cls, spec.name, parent, spec.instanceSize,
                  static_cast<integer4>(spec.methodCount), spec.majorVersion, spec.minorVersion);
    spec.cClassData->instanceDataToken = _somGetInstanceToken(cls);
    auto *record = reinterpret_cast<char *>(spec.classData);
    for (size_t i = 0; i < spec.methodCount; ++i) {
        const Method &m = spec.methods[i];
        somMToken token =
            _somAddStaticMethod(cls, somIdFromString(m.name), nullptr, m.proc, nullptr, nullptr);
        *reinterpret_cast<somMToken *>(record + m.token) = token;
    }
    for (size_t i = 0; i < spec.overrideCount; ++i)
        _somOverrideSMethod(cls, somIdFromString(spec.overrides[i].name), spec.overrides[i].proc);
    spec.cClassData->parentMtab = _somGetPClsMtab(cls);
    _somSetClassData(cls, spec.classData);
    _somClassReady(cls);
    spec.classData->classObject = cls;
}

} // namespace wps::build
