#include "build.h"

namespace wps::build {

SOMClass *newClass(const ClassSpec &desc, integer4 major, integer4 minor,
                   somTD_classInitRoutine *create) {
    // The version asked for: 0 means any; a minor version up to ours is met.
    if ((major != 0 && major != desc.majorVersion) || (minor != 0 && minor > desc.minorVersion)) {
        somPrintf("%sNewClass: Error, bad version numbers.\n", desc.name);
        SOMError(SOMERROR_BadVersion, __FILE__, __LINE__);
    }
    if (desc.classData->classObject != nullptr)
        return desc.classData->classObject;
    if (SOMClassMgrObject == nullptr && somEnvironmentNew() == nullptr) {
        SOMError(SOMERROR_CouldNotStartup, __FILE__, __LINE__);
        return nullptr;
    }
    desc.parentNewClass(desc.parentMajor, desc.parentMinor);
    SOMClass *parent = _somFindClass(SOMClassMgrObject, somIdFromString(desc.parentName),
                                     desc.parentMajor, desc.parentMinor);
    if (parent == nullptr) {
        SOMError(SOMERROR_NoParentClass, __FILE__, __LINE__);
        return nullptr;
    }
    SOMClass *meta = nullptr;
    if (desc.metaNewClass != nullptr) {
        desc.metaNewClass(0, 0);
        meta = _somFindClass(SOMClassMgrObject, somIdFromString(desc.metaName), 0, 0);
        if (meta == nullptr) {
            SOMError(SOMERROR_NoMetaClass, __FILE__, __LINE__);
            return nullptr;
        }
    } else {
        meta = SOM_GetClass(parent);
    }
    somConstructClass(create, parent, meta,
                      reinterpret_cast<somClassDataStructure *>(desc.tempClassData));
    return desc.classData->classObject;
}

void createClass(const ClassSpec &desc, SOMClass *parent, SOMClass *meta) {
    desc.tempClassData->classObject = _somNew(meta);
    SOMClass *cls = desc.tempClassData->classObject;
    _somInitClass(cls, desc.name, parent, desc.instanceSize,
                  static_cast<integer4>(desc.methodCount), desc.majorVersion, desc.minorVersion);
    desc.cClassData->instanceDataToken = _somGetInstanceToken(cls);
    auto *record = reinterpret_cast<char *>(desc.classData);
    for (size_t i = 0; i < desc.methodCount; ++i) {
        const Method &m = desc.methods[i];
        somMToken token =
            _somAddStaticMethod(cls, somIdFromString(m.name), nullptr, m.proc, nullptr, nullptr);
        *reinterpret_cast<somMToken *>(record + m.token) = token;
    }
    for (size_t i = 0; i < desc.overrideCount; ++i)
        _somOverrideSMethod(cls, somIdFromString(desc.overrides[i].name), desc.overrides[i].proc);
    desc.cClassData->parentMtab = _somGetPClsMtab(cls);
    _somSetClassData(cls, desc.classData);
    _somClassReady(cls);
    desc.classData->classObject = cls;
}

} // namespace wps::build
