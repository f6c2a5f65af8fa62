// Class records, method tables and the resolution of tokens.
#include "internal.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/uio.h>
#include <unistd.h>

namespace som {
namespace {

// A method table with room for `capacity` entries.
size_t mtabBytes(long capacity) {
    return offsetof(somMethodTab, entries) +
           sizeof(somMethodProc *) * static_cast<size_t>(capacity > 0 ? capacity : 1);
}

somMethodProc **entries(somMethodTab *mtab) {
    return reinterpret_cast<somMethodProc **>(reinterpret_cast<char *>(mtab) +
                                              offsetof(somMethodTab, entries));
}

// A failed resolution returns this in place of a method when SOMError returns; every caller
// cleans its own arguments on this ABI, so it may stand in for any method that returns a word.
long SOMLINK failedMethodStub() {
    return 0;
}

// Limits that keep sizes inside a 32-bit address space with room to spare.
constexpr long kMaxInstanceSize = 1L << 24;
constexpr long kMaxStaticMethods = 1L << 16;

// Copies `size` bytes from `from` when this process can read them there, without faulting on
// memory that is not mapped: the kernel does the reading and reports a bad address instead.
bool readSafely(const void *from, void *to, size_t size) {
    iovec local{to, size};
    iovec remote{const_cast<void *>(from), size};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(size))
        return true;
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
        // Without the call nothing can be checked; the pointer is read as it stands.
        std::memcpy(to, from, size);
        return true;
    }
    return false;
}

} // namespace

somMethodProc *failedMethod() {
    return asProc(&failedMethodStub);
}

ClassRecord *classOf(const SOMAny *obj) {
    if (obj == nullptr || obj->mtab == nullptr)
        return nullptr;
    auto *rec = static_cast<ClassRecord *>(obj->mtab->classInfo);
    if (rec == nullptr || rec->magic != kClassMagic || rec->mtab != obj->mtab)
        return nullptr;
    return rec;
}

ClassRecord **recordSlot(SOMClass *cls) {
    return reinterpret_cast<ClassRecord **>(reinterpret_cast<char *>(cls) + kClassRecordOffset);
}

ClassRecord *recordOf(const SOMClass *cls) {
    ClassRecord *meta = classOf(cls);
    if (meta == nullptr || !descends(meta, kernel().cls))
        return nullptr;
    ClassRecord *rec = *recordSlot(const_cast<SOMClass *>(cls));
    if (rec == nullptr || rec->magic != kClassMagic || rec->self != cls)
        return nullptr;
    return rec;
}

bool descends(const ClassRecord *cls, const ClassRecord *ancestor) {
    if (ancestor == nullptr)
        return false;
    for (const ClassRecord *c = cls; c != nullptr; c = c->parent) {
        if (c == ancestor)
            return true;
    }
    return false;
}

bool initRecord(ClassRecord *rec, const char *name, ClassRecord *parent, long instanceSize,
                long maxStaticMethods, long major, long minor, bool quiet) {
    if (instanceSize < 0 || instanceSize > kMaxInstanceSize || maxStaticMethods < 0 ||
        maxStaticMethods > kMaxStaticMethods) {
        SOM_FAIL(SOMERROR_BadArgument,
                 "somInitClass: class %s: instance size %ld or method count %ld out of range\n",
                 name, instanceSize, maxStaticMethods);
        return false;
    }
    const long inherited = parent != nullptr ? static_cast<long>(parent->slots.size()) : 0;
    const long capacity = inherited + maxStaticMethods;
    auto *mtab = static_cast<somMethodTab *>(SOMCalloc(1, mtabBytes(capacity)));
    if (mtab == nullptr) {
        if (!quiet)
            SOM_FAIL(SOMERROR_OutOfMemory, "somInitClass: no memory for the method table of %s\n",
                     name);
        return false;
    }
    rec->name = intern(name);
    rec->parent = parent;
    rec->capacity = capacity;
    rec->mtab = mtab;
    if (parent != nullptr) {
        rec->slots = parent->slots;
        rec->byId = parent->byId;
        std::memcpy(entries(mtab), entries(parent->mtab),
                    sizeof(somMethodProc *) * static_cast<size_t>(inherited));
        rec->data.offset = alignPart(parent->instanceSize);
    } else {
        rec->data.offset = kObjectHeaderSize;
    }
    rec->data.size = instanceSize;
    rec->instanceSize = rec->data.offset + instanceSize;
    rec->majorVersion = major;
    rec->minorVersion = minor;
    static std::atomic<unsigned long> serials{0};
    rec->serial = ++serials;
    mtab->classObject = rec->self;
    mtab->classInfo = rec;
    mtab->className = *rec->name;
    mtab->instanceSize = rec->instanceSize;
    mtab->dataAlignment = kDataAlignment;
    mtab->mtabSize = inherited;
    rec->initialised = true;
    return true;
}

somMToken addMethod(ClassRecord *rec, somId canonicalId, somId descriptor, somMethodProc *method,
                    somMethodProc *redispatchStub, somMethodProc *applyStub) {
    long existing = rec->indexOf(canonicalId);
    if (existing >= 0) {
        SOM_FAIL(SOMERROR_BadArgument,
                 "somAddStaticMethod: class %s already has a method %s; override it instead\n",
                 rec->nameText(), *canonicalId);
        return rec->slots[static_cast<size_t>(existing)].token;
    }
    if (static_cast<long>(rec->slots.size()) >= rec->capacity) {
        SOM_FAIL(SOMERROR_StaticMethodTableOverflow,
                 "somAddStaticMethod: class %s introduces more methods than the %ld it declared "
                 "(adding %s)\n",
                 rec->nameText(),
                 rec->capacity - (rec->parent ? static_cast<long>(rec->parent->slots.size()) : 0),
                 *canonicalId);
        return nullptr;
    }
    auto token = std::make_unique<somMethodTokenStruct>();
    token->introducer = rec;
    token->index = static_cast<long>(rec->slots.size());
    token->id = canonicalId;
    MethodSlot slot;
    slot.id = canonicalId;
    slot.descriptor = descriptor != nullptr ? canonical(descriptor) : nullptr;
    slot.token = token.get();
    slot.redispatchStub = redispatchStub;
    slot.applyStub = applyStub;
    rec->byId.emplace(canonicalId, token->index);
    rec->slots.push_back(slot);
    entries(rec->mtab)[token->index] = method;
    rec->mtab->mtabSize = static_cast<integer4>(rec->slots.size());
    rec->ownTokens.push_back(std::move(token));
    return rec->slots.back().token;
}

void destroyRecord(ClassRecord *rec) {
    if (rec == nullptr)
        return;
    if (rec->mtab != nullptr)
        SOMFree(rec->mtab);
    delete rec;
}

void retireRecord(ClassRecord *rec) {
    // Kept reachable so that leak checkers see the retired records as held on purpose.
    static std::mutex mutex;
    static auto *const graveyard = new std::vector<ClassRecord *>;
    rec->magic = 0;
    rec->data.magic = 0;
    for (auto &token : rec->ownTokens)
        token->magic = 0;
    if (rec->mtab != nullptr)
        rec->mtab->classInfo = nullptr;
    std::lock_guard lock(mutex);
    graveyard->push_back(rec);
}

// Used by the SOMClass methods, which reach entries by index.
somMethodProc **mtabEntries(somMethodTab *mtab) {
    return entries(mtab);
}

} // namespace som

using namespace som;

extern "C" {

SOMAny *SOMLINK somTestCls(SOMAny *obj, SOMClass *classObj, const char *fileName, int lineNumber) {
    ClassRecord *wanted = recordOf(classObj);
    if (wanted == nullptr) {
        somPrintf("somTestCls: %p is not a class object\n", static_cast<void *>(classObj));
        SOMError(SOMERROR_BadArgument, fileName, lineNumber);
        return obj;
    }
    ClassRecord *have = classOf(obj);
    if (have == nullptr) {
        somPrintf("somTestCls: %p is not an object (a %s was expected)\n", static_cast<void *>(obj),
                  wanted->nameText());
        SOMError(SOMERROR_TestObjectFailure, fileName, lineNumber);
        return obj;
    }
    if (!descends(have, wanted)) {
        somPrintf("somTestCls: object %p is a %s, not a %s\n", static_cast<void *>(obj),
                  have->nameText(), wanted->nameText());
        SOMError(SOMERROR_FailedTest, fileName, lineNumber);
    }
    return obj;
}

// Failsafe, as SOM's own is: any pointer may be handed in, so each word on the way to the class
// record is read only where it can be read.
boolean SOMLINK somIsObj(somToken obj) {
    somMethodTab *mtab = nullptr;
    somToken classInfo = nullptr;
    uint32_t magic = 0;
    auto aligned = [](const void *p) {
        return reinterpret_cast<uintptr_t>(p) % alignof(void *) == 0;
    };
    if (obj == nullptr || !aligned(obj) || !readSafely(obj, &mtab, sizeof mtab) ||
        mtab == nullptr || !aligned(mtab) ||
        !readSafely(reinterpret_cast<const char *>(mtab) + offsetof(somMethodTab, classInfo),
                    &classInfo, sizeof classInfo) ||
        classInfo == nullptr || !aligned(classInfo) ||
        !readSafely(classInfo, &magic, sizeof magic) || magic != kClassMagic)
        return false;
    return classOf(static_cast<SOMAny *>(obj)) != nullptr;
}

somMethodProc *SOMLINK somResolve(SOMAny *obj, somMToken mToken) {
    ClassRecord *have = classOf(obj);
    if (have == nullptr) {
        SOM_FAIL(SOMERROR_TestObjectFailure, "somResolve: %p is not an object\n",
                 static_cast<void *>(obj));
        return failedMethod();
    }
    if (mToken == nullptr || mToken->magic != kMethodMagic) {
        SOM_FAIL(SOMERROR_MissingMethod,
                 "somResolve: no valid method token for an object of class %s (is the "
                 "introducing class built?)\n",
                 have->nameText());
        return failedMethod();
    }
    if (!descends(have, mToken->introducer)) {
        SOM_FAIL(SOMERROR_MethodNotFound,
                 "somResolve: an object of class %s has no method %s (introduced by %s)\n",
                 have->nameText(), idText(mToken->id), mToken->introducer->nameText());
        return failedMethod();
    }
    somMethodProc *proc = entries(obj->mtab)[mToken->index];
    if (proc == nullptr) {
        SOM_FAIL(SOMERROR_DefaultMethod, "somResolve: class %s has no procedure for %s\n",
                 have->nameText(), idText(mToken->id));
        return failedMethod();
    }
    return proc;
}

somMethodProc *SOMLINK somParentResolve(somMethodTab *parentMtab, somMToken mToken) {
    const char *method =
        mToken != nullptr && mToken->magic == kMethodMagic ? idText(mToken->id) : "(bad token)";
    if (parentMtab == nullptr) {
        SOM_FAIL(SOMERROR_MethodNotFound,
                 "somParentResolve: no parent method table for %s (is the class built?)\n", method);
        return failedMethod();
    }
    auto *rec = static_cast<ClassRecord *>(parentMtab->classInfo);
    if (rec == nullptr || rec->magic != kClassMagic || rec->mtab != parentMtab) {
        SOM_FAIL(SOMERROR_BadArgument, "somParentResolve: %p is not a method table\n",
                 static_cast<void *>(parentMtab));
        return failedMethod();
    }
    if (mToken == nullptr || mToken->magic != kMethodMagic) {
        SOM_FAIL(SOMERROR_MissingMethod,
                 "somParentResolve: no valid method token for parent class %s\n", rec->nameText());
        return failedMethod();
    }
    if (!descends(rec, mToken->introducer)) {
        SOM_FAIL(SOMERROR_MethodNotFound,
                 "somParentResolve: parent class %s has no method %s (introduced by %s)\n",
                 rec->nameText(), method, mToken->introducer->nameText());
        return failedMethod();
    }
    somMethodProc *proc = entries(parentMtab)[mToken->index];
    if (proc == nullptr) {
        SOM_FAIL(SOMERROR_DefaultMethod, "somParentResolve: class %s has no procedure for %s\n",
                 rec->nameText(), method);
        return failedMethod();
    }
    return proc;
}

void *SOMLINK somDataResolve(SOMAny *obj, somDToken dataToken) {
    ClassRecord *have = classOf(obj);
    if (have == nullptr) {
        SOM_FAIL(SOMERROR_TestObjectFailure, "somDataResolve: %p is not an object\n",
                 static_cast<void *>(obj));
        return nullptr;
    }
    if (dataToken == nullptr || dataToken->magic != kDataMagic) {
        SOM_FAIL(SOMERROR_BadArgument,
                 "somDataResolve: no valid data token for an object of class %s (is the class "
                 "built?)\n",
                 have->nameText());
        return nullptr;
    }
    if (!descends(have, dataToken->owner)) {
        SOM_FAIL(SOMERROR_FailedTest, "somDataResolve: an object of class %s has no data of %s\n",
                 have->nameText(), dataToken->owner->nameText());
        return nullptr;
    }
    return reinterpret_cast<char *>(obj) + dataToken->offset;
}

void SOMLINK somConstructClass(somTD_classInitRoutine *classInitRoutine, SOMClass *parentClass,
                               SOMClass *metaClass, somClassDataStructure *cds) {
    SOM_TRACE("SOM", "somConstructClass");
    if (classInitRoutine == nullptr) {
        SOM_FAIL(SOMERROR_BadArgument, "somConstructClass: no building routine\n");
        return;
    }
    if (recordOf(parentClass) == nullptr) {
        SOM_FAIL(SOMERROR_CCNullClass, "somConstructClass: the parent %p is not a class\n",
                 static_cast<void *>(parentClass));
        return;
    }
    ClassRecord *meta = recordOf(metaClass);
    if (meta == nullptr || !descends(meta, kernel().cls)) {
        SOM_FAIL(SOMERROR_CCNullClass, "somConstructClass: the metaclass %p is not a metaclass\n",
                 static_cast<void *>(metaClass));
        return;
    }
    classInitRoutine(parentClass, metaClass);
    if (cds != nullptr && recordOf(cds->classObject) == nullptr) {
        SOM_FAIL(SOMERROR_CCNullClass,
                 "somConstructClass: the building routine for a child of %s made no class\n",
                 recordOf(parentClass)->nameText());
    }
}

} // extern "C"
