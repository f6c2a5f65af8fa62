// The methods of SOMObject and SOMClass.
#include "internal.h"

#include <cstring>

namespace som {
namespace {

// The record of an object, reporting when there is none.
ClassRecord *objectClass(SOMObject *self, const char *method) {
    ClassRecord *rec = classOf(self);
    if (rec == nullptr)
        SOM_FAIL(SOMERROR_TestObjectFailure, "%s: %p is not an object\n", method,
                 static_cast<void *>(self));
    return rec;
}

// The record of a class object, reporting when there is none.
ClassRecord *classRecord(SOMClass *self, const char *method) {
    ClassRecord *rec = recordOf(self);
    if (rec == nullptr)
        SOM_FAIL(SOMERROR_BadArgument, "%s: %p is not a class object\n", method,
                 static_cast<void *>(self));
    return rec;
}

// The record of a class that somInitClass has set up.
ClassRecord *initialisedClass(SOMClass *self, const char *method) {
    ClassRecord *rec = classRecord(self, method);
    if (rec != nullptr && !rec->initialised) {
        SOM_FAIL(SOMERROR_BadArgument, "%s: class object %p has not been through somInitClass\n",
                 method, static_cast<void *>(self));
        return nullptr;
    }
    return rec;
}

// A method id turned into the interned one, reporting a bad id.
somId methodId(somId id, const char *method) {
    somId result = canonical(id);
    if (result == nullptr)
        SOM_FAIL(SOMERROR_NullId, "%s: %s\n", method, idText(id));
    return result;
}

long findIndex(ClassRecord *rec, somId id, const char *method) {
    somId canon = methodId(id, method);
    return canon == nullptr ? -1 : rec->indexOf(canon);
}

void callInit(SOMAny *obj) {
    asMethod<somTD_SOMObject_somInit>(somResolve(obj, SOMObjectClassData.somInit))(obj);
}

// --- SOMObject ---

void SOMLINK objInit(SOMObject *self) {
    (void)self;
    SOM_TRACE("SOMObject", "somInit");
}

void SOMLINK objUninit(SOMObject *self) {
    (void)self;
    SOM_TRACE("SOMObject", "somUninit");
}

void SOMLINK objFree(SOMObject *self) {
    SOM_TRACE("SOMObject", "somFree");
    if (objectClass(self, "somFree") == nullptr)
        return;
    asMethod<somTD_SOMObject_somUninit>(somResolve(self, SOMObjectClassData.somUninit))(self);
    SOMFree(self);
}

SOMClass *SOMLINK objGetClass(SOMObject *self) {
    SOM_TRACE("SOMObject", "somGetClass");
    ClassRecord *rec = objectClass(self, "somGetClass");
    return rec != nullptr ? rec->self : nullptr;
}

zString SOMLINK objGetClassName(SOMObject *self) {
    SOM_TRACE("SOMObject", "somGetClassName");
    ClassRecord *rec = objectClass(self, "somGetClassName");
    return rec != nullptr ? *rec->name : nullptr;
}

integer4 SOMLINK objGetSize(SOMObject *self) {
    SOM_TRACE("SOMObject", "somGetSize");
    ClassRecord *rec = objectClass(self, "somGetSize");
    return rec != nullptr ? rec->instanceSize : 0;
}

boolean SOMLINK objIsA(SOMObject *self, SOMClass *aClassObj) {
    SOM_TRACE("SOMObject", "somIsA");
    ClassRecord *rec = objectClass(self, "somIsA");
    return rec != nullptr && descends(rec, recordOf(aClassObj));
}

boolean SOMLINK objIsInstanceOf(SOMObject *self, SOMClass *aClassObj) {
    SOM_TRACE("SOMObject", "somIsInstanceOf");
    ClassRecord *rec = objectClass(self, "somIsInstanceOf");
    return rec != nullptr && rec == recordOf(aClassObj);
}

boolean SOMLINK objRespondsTo(SOMObject *self, somId mId) {
    SOM_TRACE("SOMObject", "somRespondsTo");
    ClassRecord *rec = objectClass(self, "somRespondsTo");
    return rec != nullptr && findIndex(rec, mId, "somRespondsTo") >= 0;
}

SOMAny *SOMLINK objPrintSelf(SOMObject *self) {
    SOM_TRACE("SOMObject", "somPrintSelf");
    ClassRecord *rec = objectClass(self, "somPrintSelf");
    if (rec != nullptr)
        somPrintf("{An instance of class %s at address %p}\n", rec->nameText(),
                  static_cast<void *>(self));
    return self;
}

void SOMLINK objDumpSelf(SOMObject *self, integer4 level) {
    SOM_TRACE("SOMObject", "somDumpSelf");
    ClassRecord *rec = objectClass(self, "somDumpSelf");
    if (rec == nullptr)
        return;
    somLPrintf(level, "{An instance of class %s at address %p\n", rec->nameText(),
               static_cast<void *>(self));
    asMethod<somTD_SOMObject_somDumpSelfInt>(somResolve(self, SOMObjectClassData.somDumpSelfInt))(
        self, level + 1);
    somLPrintf(level, "}\n");
}

void SOMLINK objDumpSelfInt(SOMObject *self, integer4 level) {
    (void)self;
    (void)level;
    SOM_TRACE("SOMObject", "somDumpSelfInt");
}

// --- SOMClass ---

void SOMLINK clsInit(SOMClass *self) {
    SOM_TRACE("SOMClass", "somInit");
    ClassRecord **slot = recordSlot(self);
    if (*slot == nullptr) {
        auto *rec = new ClassRecord;
        rec->self = self;
        *slot = rec;
    }
    asMethod<somTD_SOMObject_somInit>(
        somParentResolve(SOMClassCClassData.parentMtab, SOMObjectClassData.somInit))(self);
}

void SOMLINK clsUninit(SOMClass *self) {
    SOM_TRACE("SOMClass", "somUninit");
    ClassRecord *rec = recordOf(self);
    if (rec != nullptr) {
        if (rec->ready && SOMClassMgrObject != nullptr)
            SOMClassMgr_somUnregisterClass(SOMClassMgrObject, self);
        if (rec->classData != nullptr && rec->classData->classObject == self)
            rec->classData->classObject = nullptr;
        retireRecord(rec);
        *recordSlot(self) = nullptr;
    }
    asMethod<somTD_SOMObject_somUninit>(
        somParentResolve(SOMClassCClassData.parentMtab, SOMObjectClassData.somUninit))(self);
}

void SOMLINK clsDumpSelfInt(SOMClass *self, integer4 level) {
    SOM_TRACE("SOMClass", "somDumpSelfInt");
    asMethod<somTD_SOMObject_somDumpSelfInt>(somParentResolve(
        SOMClassCClassData.parentMtab, SOMObjectClassData.somDumpSelfInt))(self, level);
    ClassRecord *rec = recordOf(self);
    if (rec == nullptr || !rec->initialised)
        return;
    somLPrintf(level, "Class %s, version %ld.%ld, parent %s%s\n", rec->nameText(),
               rec->majorVersion, rec->minorVersion,
               rec->parent != nullptr ? rec->parent->nameText() : "(none)",
               rec->ready ? "" : ", not ready");
    somLPrintf(level, "Instance size %ld: own data %ld bytes at offset %ld\n", rec->instanceSize,
               rec->data.size, rec->data.offset);
    somLPrintf(level, "%ld methods:\n", static_cast<long>(rec->slots.size()));
    for (const MethodSlot &slot : rec->slots)
        somLPrintf(level + 1, "%s (%s)\n", *slot.id, slot.token->introducer->nameText());
}

SOMAny *allocate(SOMClass *self, const char *method) {
    ClassRecord *rec = initialisedClass(self, method);
    if (rec == nullptr)
        return nullptr;
    auto *obj = static_cast<SOMAny *>(SOMCalloc(1, static_cast<size_t>(rec->instanceSize)));
    if (obj != nullptr)
        obj->mtab = rec->mtab;
    return obj;
}

SOMAny *renew(SOMClass *self, void *memory, const char *method) {
    ClassRecord *rec = initialisedClass(self, method);
    if (rec == nullptr)
        return nullptr;
    if (memory == nullptr) {
        SOM_FAIL(SOMERROR_BadArgument, "%s: no memory given for a %s\n", method, rec->nameText());
        return nullptr;
    }
    std::memset(memory, 0, static_cast<size_t>(rec->instanceSize));
    auto *obj = static_cast<SOMAny *>(memory);
    obj->mtab = rec->mtab;
    return obj;
}

SOMAny *SOMLINK clsNew(SOMClass *self) {
    SOM_TRACE("SOMClass", "somNew");
    SOMAny *obj = allocate(self, "somNew");
    if (obj != nullptr)
        callInit(obj);
    return obj;
}

SOMAny *SOMLINK clsNewNoInit(SOMClass *self) {
    SOM_TRACE("SOMClass", "somNewNoInit");
    return allocate(self, "somNewNoInit");
}

SOMAny *SOMLINK clsRenew(SOMClass *self, void *memory) {
    SOM_TRACE("SOMClass", "somRenew");
    SOMAny *obj = renew(self, memory, "somRenew");
    if (obj != nullptr)
        callInit(obj);
    return obj;
}

SOMAny *SOMLINK clsRenewNoInit(SOMClass *self, void *memory) {
    SOM_TRACE("SOMClass", "somRenewNoInit");
    return renew(self, memory, "somRenewNoInit");
}

void SOMLINK clsInitClass(SOMClass *self, const char *className, SOMClass *parentClass,
                          integer4 instanceSize, integer4 maxStaticMethods, integer4 majorVersion,
                          integer4 minorVersion) {
    SOM_TRACE("SOMClass", "somInitClass");
    ClassRecord *meta = classOf(self);
    if (meta == nullptr || !descends(meta, kernel().cls)) {
        SOM_FAIL(SOMERROR_BadArgument, "somInitClass: %p is not a class object\n",
                 static_cast<void *>(self));
        return;
    }
    ClassRecord **slot = recordSlot(self);
    if (*slot == nullptr) { // a metaclass whose somInit did not reach SOMClass's
        *slot = new ClassRecord;
        (*slot)->self = self;
    }
    ClassRecord *rec = *slot;
    if (className == nullptr || *className == '\0') {
        SOM_FAIL(SOMERROR_NullId, "somInitClass: a class needs a name\n");
        return;
    }
    if (rec->initialised) {
        SOM_FAIL(SOMERROR_BadArgument, "somInitClass: class %s is already initialised (as %s)\n",
                 className, rec->nameText());
        return;
    }
    if (parentClass == nullptr)
        parentClass = kernel().object->self;
    ClassRecord *parent = recordOf(parentClass);
    if (parent == nullptr || !parent->initialised) {
        SOM_FAIL(SOMERROR_NoParentClass, "somInitClass: the parent of %s is not a class\n",
                 className);
        return;
    }
    if (!parent->ready) {
        SOM_FAIL(SOMERROR_NoParentClass, "somInitClass: the parent %s of %s is not ready\n",
                 parent->nameText(), className);
        return;
    }
    // Class methods inherited from the parent's metaclass must find their data in this class
    // object, so its metaclass must descend from the parent's.
    ClassRecord *parentMeta = classOf(parentClass);
    if (!descends(meta, parentMeta)) {
        SOM_FAIL(SOMERROR_BadArgument,
                 "somInitClass: the metaclass %s of %s is not derived from %s, the metaclass of "
                 "its parent %s\n",
                 meta->nameText(), className, parentMeta->nameText(), parent->nameText());
        return;
    }
    initRecord(rec, className, parent, instanceSize, maxStaticMethods, majorVersion, minorVersion);
}

void SOMLINK clsClassReady(SOMClass *self) {
    SOM_TRACE("SOMClass", "somClassReady");
    ClassRecord *rec = initialisedClass(self, "somClassReady");
    if (rec == nullptr || rec->ready)
        return;
    rec->ready = true;
    if (SOMClassMgrObject != nullptr)
        SOMClassMgr_somRegisterClass(SOMClassMgrObject, self);
}

somDToken SOMLINK clsGetInstanceToken(SOMClass *self) {
    SOM_TRACE("SOMClass", "somGetInstanceToken");
    ClassRecord *rec = initialisedClass(self, "somGetInstanceToken");
    return rec != nullptr ? &rec->data : nullptr;
}

somMToken SOMLINK clsAddStaticMethod(SOMClass *self, somId mId, somId descriptor,
                                     somMethodProc *method, somMethodProc *redispatchStub,
                                     somMethodProc *applyStub) {
    SOM_TRACE("SOMClass", "somAddStaticMethod");
    ClassRecord *rec = initialisedClass(self, "somAddStaticMethod");
    if (rec == nullptr)
        return nullptr;
    somId canon = methodId(mId, "somAddStaticMethod");
    if (canon == nullptr)
        return nullptr;
    if (method == nullptr) {
        SOM_FAIL(SOMERROR_BadArgument, "somAddStaticMethod: %s of %s has no procedure\n", *canon,
                 rec->nameText());
        return nullptr;
    }
    if (rec->ready) {
        SOM_FAIL(SOMERROR_BadArgument,
                 "somAddStaticMethod: class %s is ready; it can no longer introduce %s\n",
                 rec->nameText(), *canon);
        return nullptr;
    }
    return addMethod(rec, canon, descriptor, method, redispatchStub, applyStub);
}

void SOMLINK clsOverrideSMethod(SOMClass *self, somId mId, somMethodProc *method) {
    SOM_TRACE("SOMClass", "somOverrideSMethod");
    ClassRecord *rec = initialisedClass(self, "somOverrideSMethod");
    if (rec == nullptr)
        return;
    somId canon = methodId(mId, "somOverrideSMethod");
    if (canon == nullptr)
        return;
    if (method == nullptr) {
        SOM_FAIL(SOMERROR_BadArgument, "somOverrideSMethod: the override of %s in %s is null\n",
                 *canon, rec->nameText());
        return;
    }
    long index = rec->indexOf(canon);
    if (index < 0) {
        SOM_FAIL(SOMERROR_BadOverride,
                 "somOverrideSMethod: class %s has no method %s to override\n", rec->nameText(),
                 *canon);
        return;
    }
    mtabEntries(rec->mtab)[index] = method;
}

somMethodTab *SOMLINK clsGetPClsMtab(SOMClass *self) {
    SOM_TRACE("SOMClass", "somGetPClsMtab");
    ClassRecord *rec = initialisedClass(self, "somGetPClsMtab");
    return rec != nullptr && rec->parent != nullptr ? rec->parent->mtab : nullptr;
}

somMethodTab *SOMLINK clsGetClassMtab(SOMClass *self) {
    SOM_TRACE("SOMClass", "somGetClassMtab");
    ClassRecord *rec = initialisedClass(self, "somGetClassMtab");
    return rec != nullptr ? rec->mtab : nullptr;
}

void SOMLINK clsSetClassData(SOMClass *self, somClassDataStructure *cds) {
    SOM_TRACE("SOMClass", "somSetClassData");
    ClassRecord *rec = classRecord(self, "somSetClassData");
    if (rec != nullptr)
        rec->classData = cds;
}

somClassDataStructure *SOMLINK clsGetClassData(SOMClass *self) {
    SOM_TRACE("SOMClass", "somGetClassData");
    ClassRecord *rec = classRecord(self, "somGetClassData");
    return rec != nullptr ? rec->classData : nullptr;
}

zString SOMLINK clsGetName(SOMClass *self) {
    SOM_TRACE("SOMClass", "somGetName");
    ClassRecord *rec = classRecord(self, "somGetName");
    return rec != nullptr && rec->name != nullptr ? *rec->name : nullptr;
}

SOMClass *SOMLINK clsGetParent(SOMClass *self) {
    SOM_TRACE("SOMClass", "somGetParent");
    ClassRecord *rec = classRecord(self, "somGetParent");
    return rec != nullptr && rec->parent != nullptr ? rec->parent->self : nullptr;
}

integer4 SOMLINK clsGetInstanceSize(SOMClass *self) {
    SOM_TRACE("SOMClass", "somGetInstanceSize");
    ClassRecord *rec = initialisedClass(self, "somGetInstanceSize");
    return rec != nullptr ? rec->instanceSize : 0;
}

integer4 SOMLINK clsGetInstancePartSize(SOMClass *self) {
    SOM_TRACE("SOMClass", "somGetInstancePartSize");
    ClassRecord *rec = initialisedClass(self, "somGetInstancePartSize");
    return rec != nullptr ? rec->data.size : 0;
}

void SOMLINK clsGetVersionNumbers(SOMClass *self, integer4 *major, integer4 *minor) {
    SOM_TRACE("SOMClass", "somGetVersionNumbers");
    ClassRecord *rec = initialisedClass(self, "somGetVersionNumbers");
    if (major != nullptr)
        *major = rec != nullptr ? rec->majorVersion : 0;
    if (minor != nullptr)
        *minor = rec != nullptr ? rec->minorVersion : 0;
}

boolean SOMLINK clsCheckVersion(SOMClass *self, integer4 major, integer4 minor) {
    SOM_TRACE("SOMClass", "somCheckVersion");
    ClassRecord *rec = initialisedClass(self, "somCheckVersion");
    if (rec == nullptr)
        return 0;
    return (major == 0 || major == rec->majorVersion) && (minor == 0 || minor <= rec->minorVersion);
}

boolean SOMLINK clsDescendedFrom(SOMClass *self, SOMClass *aClassObj) {
    SOM_TRACE("SOMClass", "somDescendedFrom");
    ClassRecord *rec = classRecord(self, "somDescendedFrom");
    return rec != nullptr && descends(rec, recordOf(aClassObj));
}

somMethodProc *lookup(SOMClass *self, somId mId, const char *method, bool mustExist) {
    ClassRecord *rec = initialisedClass(self, method);
    if (rec == nullptr)
        return nullptr;
    long index = findIndex(rec, mId, method);
    if (index < 0) {
        if (mustExist && canonical(mId) != nullptr)
            SOM_FAIL(SOMERROR_MethodNotFound, "%s: class %s has no method %s\n", method,
                     rec->nameText(), idText(mId));
        return nullptr;
    }
    return mtabEntries(rec->mtab)[index];
}

boolean SOMLINK clsFindMethod(SOMClass *self, somId mId, somMethodProc **m) {
    SOM_TRACE("SOMClass", "somFindMethod");
    somMethodProc *proc = lookup(self, mId, "somFindMethod", false);
    if (m != nullptr)
        *m = proc;
    return proc != nullptr;
}

boolean SOMLINK clsFindMethodOk(SOMClass *self, somId mId, somMethodProc **m) {
    SOM_TRACE("SOMClass", "somFindMethodOk");
    somMethodProc *proc = lookup(self, mId, "somFindMethodOk", true);
    if (m != nullptr)
        *m = proc;
    return proc != nullptr;
}

somMethodProc *SOMLINK clsFindSMethod(SOMClass *self, somId mId) {
    SOM_TRACE("SOMClass", "somFindSMethod");
    return lookup(self, mId, "somFindSMethod", false);
}

somMethodProc *SOMLINK clsFindSMethodOk(SOMClass *self, somId mId) {
    SOM_TRACE("SOMClass", "somFindSMethodOk");
    return lookup(self, mId, "somFindSMethodOk", true);
}

integer4 SOMLINK clsGetNumMethods(SOMClass *self) {
    SOM_TRACE("SOMClass", "somGetNumMethods");
    ClassRecord *rec = initialisedClass(self, "somGetNumMethods");
    return rec != nullptr ? static_cast<integer4>(rec->slots.size()) : 0;
}

integer4 SOMLINK clsGetNumStaticMethods(SOMClass *self) {
    SOM_TRACE("SOMClass", "somGetNumStaticMethods");
    ClassRecord *rec = initialisedClass(self, "somGetNumStaticMethods");
    return rec != nullptr ? static_cast<integer4>(rec->slots.size()) : 0;
}

// The slot of a method by id, or null.
const MethodSlot *slotOf(SOMClass *self, somId mId, const char *method) {
    ClassRecord *rec = initialisedClass(self, method);
    if (rec == nullptr)
        return nullptr;
    long index = findIndex(rec, mId, method);
    return index < 0 ? nullptr : &rec->slots[static_cast<size_t>(index)];
}

somMToken SOMLINK clsGetMethodToken(SOMClass *self, somId mId) {
    SOM_TRACE("SOMClass", "somGetMethodToken");
    const MethodSlot *slot = slotOf(self, mId, "somGetMethodToken");
    return slot != nullptr ? slot->token : nullptr;
}

integer4 SOMLINK clsGetMethodIndex(SOMClass *self, somId mId) {
    SOM_TRACE("SOMClass", "somGetMethodIndex");
    const MethodSlot *slot = slotOf(self, mId, "somGetMethodIndex");
    return slot != nullptr ? slot->token->index : -1;
}

somId SOMLINK clsGetMethodDescriptor(SOMClass *self, somId mId) {
    SOM_TRACE("SOMClass", "somGetMethodDescriptor");
    const MethodSlot *slot = slotOf(self, mId, "somGetMethodDescriptor");
    return slot != nullptr ? slot->descriptor : nullptr;
}

boolean SOMLINK clsSupportsMethod(SOMClass *self, somId mId) {
    SOM_TRACE("SOMClass", "somSupportsMethod");
    return slotOf(self, mId, "somSupportsMethod") != nullptr;
}

somId SOMLINK clsGetNthMethodInfo(SOMClass *self, integer4 n, somId *descriptor) {
    SOM_TRACE("SOMClass", "somGetNthMethodInfo");
    ClassRecord *rec = initialisedClass(self, "somGetNthMethodInfo");
    if (rec == nullptr || n < 0 || n >= static_cast<integer4>(rec->slots.size())) {
        if (descriptor != nullptr)
            *descriptor = nullptr;
        return nullptr;
    }
    const MethodSlot &slot = rec->slots[static_cast<size_t>(n)];
    if (descriptor != nullptr)
        *descriptor = slot.descriptor;
    return slot.id;
}

using ObjectMethod = KernelMethod<SOMObjectClassDataStructure>;
using ClassMethod = KernelMethod<SOMClassClassDataStructure>;
using CD = SOMObjectClassDataStructure;
using CCD = SOMClassClassDataStructure;

const ObjectMethod kObjectMethods[] = {
    {"somInit", asProc(&objInit), &CD::somInit},
    {"somUninit", asProc(&objUninit), &CD::somUninit},
    {"somFree", asProc(&objFree), &CD::somFree},
    {"somGetClass", asProc(&objGetClass), &CD::somGetClass},
    {"somGetClassName", asProc(&objGetClassName), &CD::somGetClassName},
    {"somGetSize", asProc(&objGetSize), &CD::somGetSize},
    {"somIsA", asProc(&objIsA), &CD::somIsA},
    {"somIsInstanceOf", asProc(&objIsInstanceOf), &CD::somIsInstanceOf},
    {"somRespondsTo", asProc(&objRespondsTo), &CD::somRespondsTo},
    {"somPrintSelf", asProc(&objPrintSelf), &CD::somPrintSelf},
    {"somDumpSelf", asProc(&objDumpSelf), &CD::somDumpSelf},
    {"somDumpSelfInt", asProc(&objDumpSelfInt), &CD::somDumpSelfInt},
};

const ClassMethod kClassMethods[] = {
    {"somNew", asProc(&clsNew), &CCD::somNew},
    {"somNewNoInit", asProc(&clsNewNoInit), &CCD::somNewNoInit},
    {"somRenew", asProc(&clsRenew), &CCD::somRenew},
    {"somRenewNoInit", asProc(&clsRenewNoInit), &CCD::somRenewNoInit},
    {"somInitClass", asProc(&clsInitClass), &CCD::somInitClass},
    {"somClassReady", asProc(&clsClassReady), &CCD::somClassReady},
    {"somGetInstanceToken", asProc(&clsGetInstanceToken), &CCD::somGetInstanceToken},
    {"somAddStaticMethod", asProc(&clsAddStaticMethod), &CCD::somAddStaticMethod},
    {"somOverrideSMethod", asProc(&clsOverrideSMethod), &CCD::somOverrideSMethod},
    {"somGetPClsMtab", asProc(&clsGetPClsMtab), &CCD::somGetPClsMtab},
    {"somGetClassMtab", asProc(&clsGetClassMtab), &CCD::somGetClassMtab},
    {"somSetClassData", asProc(&clsSetClassData), &CCD::somSetClassData},
    {"somGetClassData", asProc(&clsGetClassData), &CCD::somGetClassData},
    {"somGetName", asProc(&clsGetName), &CCD::somGetName},
    {"somGetParent", asProc(&clsGetParent), &CCD::somGetParent},
    {"somGetInstanceSize", asProc(&clsGetInstanceSize), &CCD::somGetInstanceSize},
    {"somGetInstancePartSize", asProc(&clsGetInstancePartSize), &CCD::somGetInstancePartSize},
    {"somGetVersionNumbers", asProc(&clsGetVersionNumbers), &CCD::somGetVersionNumbers},
    {"somCheckVersion", asProc(&clsCheckVersion), &CCD::somCheckVersion},
    {"somDescendedFrom", asProc(&clsDescendedFrom), &CCD::somDescendedFrom},
    {"somFindMethod", asProc(&clsFindMethod), &CCD::somFindMethod},
    {"somFindMethodOk", asProc(&clsFindMethodOk), &CCD::somFindMethodOk},
    {"somFindSMethod", asProc(&clsFindSMethod), &CCD::somFindSMethod},
    {"somFindSMethodOk", asProc(&clsFindSMethodOk), &CCD::somFindSMethodOk},
    {"somGetNumMethods", asProc(&clsGetNumMethods), &CCD::somGetNumMethods},
    {"somGetNumStaticMethods", asProc(&clsGetNumStaticMethods), &CCD::somGetNumStaticMethods},
    {"somGetMethodToken", asProc(&clsGetMethodToken), &CCD::somGetMethodToken},
    {"somGetMethodIndex", asProc(&clsGetMethodIndex), &CCD::somGetMethodIndex},
    {"somGetMethodDescriptor", asProc(&clsGetMethodDescriptor), &CCD::somGetMethodDescriptor},
    {"somSupportsMethod", asProc(&clsSupportsMethod), &CCD::somSupportsMethod},
    {"somGetNthMethodInfo", asProc(&clsGetNthMethodInfo), &CCD::somGetNthMethodInfo},
};

const KernelOverride kClassOverrides[] = {
    {"somInit", asProc(&clsInit)},
    {"somUninit", asProc(&clsUninit)},
    {"somDumpSelfInt", asProc(&clsDumpSelfInt)},
};

} // namespace

Table<KernelMethod<SOMObjectClassDataStructure>> objectMethods() {
    return {kObjectMethods, std::size(kObjectMethods)};
}

Table<KernelMethod<SOMClassClassDataStructure>> classMethods() {
    return {kClassMethods, std::size(kClassMethods)};
}

Table<KernelOverride> classOverrides() {
    return {kClassOverrides, std::size(kClassOverrides)};
}

} // namespace som
