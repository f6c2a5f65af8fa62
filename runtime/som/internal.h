// The SOM runtime's own records: what a class object points at, and the tokens it hands out.
#pragma once

#include <som.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace som {

inline constexpr uint32_t kClassMagic = 0x434d4f53;  // "SOMC"
inline constexpr uint32_t kMethodMagic = 0x4d4d4f53; // "SOMM"
inline constexpr uint32_t kDataMagic = 0x444d4f53;   // "SOMD"

// Each class's part of an instance starts on this boundary, so 8-byte atomics and doubles in
// instance data are naturally aligned.
inline constexpr long kDataAlignment = 8;
// SOMObject's part of every object is the method-table word.
inline constexpr long kObjectHeaderSize = sizeof(somMethodTab *);

constexpr long alignPart(long offset) {
    return (offset + kDataAlignment - 1) & ~(kDataAlignment - 1);
}

// Where SOMClass keeps the address of a class object's ClassRecord, and the size of a plain
// SOMClass instance.
inline constexpr long kClassRecordOffset = alignPart(kObjectHeaderSize);
inline constexpr long kClassInstanceSize = kClassRecordOffset + sizeof(void *);

struct ClassRecord;

} // namespace som

// The opaque token types of som.h are these records.
struct somMethodTokenStruct {
    uint32_t magic = som::kMethodMagic;
    som::ClassRecord *introducer = nullptr;
    long index = 0;
    somId id = nullptr;
};

struct somDataTokenStruct {
    uint32_t magic = som::kDataMagic;
    som::ClassRecord *owner = nullptr;
    long offset = 0;
    long size = 0;
};

namespace som {

struct MethodSlot {
    somId id = nullptr; // interned
    somId descriptor = nullptr;
    somMToken token = nullptr; // owned by the introducing class
    somMethodProc *redispatchStub = nullptr;
    somMethodProc *applyStub = nullptr;
};

// Everything the runtime knows of one class. Created by SOMClass's somInit (or on the first
// somInitClass), destroyed by SOMClass's somUninit.
struct ClassRecord {
    uint32_t magic = kClassMagic;
    SOMClass *self = nullptr;
    somId name = nullptr;
    ClassRecord *parent = nullptr;
    somMethodTab *mtab = nullptr;
    long capacity = 0;
    std::vector<MethodSlot> slots;
    std::unordered_map<somId, long> byId;
    std::vector<std::unique_ptr<somMethodTokenStruct>> ownTokens;
    somDataTokenStruct data;
    long instanceSize = 0;
    long majorVersion = 0;
    long minorVersion = 0;
    bool initialised = false;
    bool ready = false;
    somClassDataStructure *classData = nullptr;
    somToken module = nullptr; // the class file the class manager loaded it from
    unsigned long serial = 0;  // order of somInitClass over all classes
    ClassRecord() { data.owner = this; }

    const char *nameText() const { return name != nullptr ? *name : "(uninitialised class)"; }
    long indexOf(somId canonicalId) const {
        auto it = byId.find(canonicalId);
        return it == byId.end() ? -1 : it->second;
    }
};

// ids.cpp
somId intern(const char *name); // null for a null name
somId canonical(somId id);      // the interned id of id's name; null for a bad id
const char *idText(somId id);   // printable name of any id, also a bad one

// records.cpp
ClassRecord *classOf(const SOMAny *obj);    // the class record of an object, or null
ClassRecord *recordOf(const SOMClass *cls); // the record of a class object, or null
ClassRecord **recordSlot(SOMClass *cls);    // where a class object keeps its record
bool descends(const ClassRecord *cls, const ClassRecord *ancestor);
// Fills a fresh record: name, parent, layout, inherited methods. False when the sizes are out of
// range or the method table cannot be allocated; reported through SOMError unless `quiet`.
bool initRecord(ClassRecord *rec, const char *name, ClassRecord *parent, long instanceSize,
                long maxStaticMethods, long major, long minor, bool quiet = false);
somMToken addMethod(ClassRecord *rec, somId canonicalId, somId descriptor, somMethodProc *method,
                    somMethodProc *redispatchStub, somMethodProc *applyStub);
somMethodProc **mtabEntries(somMethodTab *mtab);
// Frees a record that nothing refers to yet (a bootstrap that failed half-way).
void destroyRecord(ClassRecord *rec);
// Makes the record of a freed class inert: its instances and tokens then fail with clear errors
// instead of reaching freed memory. The record and table are kept for that reason.
void retireRecord(ClassRecord *rec);
somMethodProc *failedMethod(); // what a failed resolution yields when SOMError returns

// The methods a kernel class introduces, in table order, with the class-data field each token
// goes to; and the inherited ones it overrides.
template <typename ClassData> struct KernelMethod {
    const char *name;
    somMethodProc *proc;
    somMToken ClassData::*field;
};
struct KernelOverride {
    const char *name;
    somMethodProc *proc;
};
template <typename T> struct Table {
    const T *items;
    size_t count;
    const T *begin() const { return items; }
    const T *end() const { return items + count; }
};
Table<KernelMethod<SOMObjectClassDataStructure>> objectMethods();
Table<KernelMethod<SOMClassClassDataStructure>> classMethods();
Table<KernelOverride> classOverrides();
Table<KernelMethod<SOMClassMgrClassDataStructure>> managerMethods();
Table<KernelOverride> managerOverrides();

// classmgr.cpp
// Registers a class without dispatching (the environment is not complete yet).
void registerKernelClass(SOMClassMgr *mgr, SOMClass *cls);

// output.cpp
// Prints the message through somPrintf, then calls SOMError with the code.
[[gnu::format(printf, 4, 5)]] void fail(int code, const char *file, int line, const char *fmt, ...);

struct Kernel {
    std::mutex environment;
    ClassRecord *object = nullptr;
    ClassRecord *cls = nullptr;
    ClassRecord *mgr = nullptr;
};
Kernel &kernel();

} // namespace som

inline constexpr int kRuntimeTraceLevel = 3;

#define SOM_FAIL(code, ...) ::som::fail((code), __FILE_NAME__, __LINE__, __VA_ARGS__)
// The runtime's own method trace, shown from trace level 3 on: level 2 is what a class library
// sets for its own traces (Orvintal does, for the shell's whole life), and the runtime's lines
// would bury them (hundreds of kilobytes an hour of every somIsA).
#define SOM_TRACE(className, methodName)                                                           \
    do {                                                                                           \
        if (SOM_TraceLevel >= kRuntimeTraceLevel)                                                  \
            somPrintf("\"%s\": %d:\tIn %s:%s \n", __FILE_NAME__, __LINE__, (className),            \
                      (methodName));                                                               \
    } while (0)

template <typename Fn> somMethodProc *asProc(Fn *fn) {
    return reinterpret_cast<somMethodProc *>(fn);
}
template <typename Td> Td asMethod(somMethodProc *proc) {
    return reinterpret_cast<Td>(proc);
}
