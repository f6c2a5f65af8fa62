// How the shell's classes are built: every class and metaclass goes through the same steps a
// class library's <Class>NewClass takes (version test, parent class, metaclass, somConstructClass
// with a building routine that makes the class object, initialises it, introduces and overrides
// methods, records the parent's method table and the data token, and readies the class), driven
// by a table per class.
#pragma once

#include <os2.h>

#include <cstddef>

namespace wps::build {

struct Method {
    const char *name;
    somMethodProc *proc;
    size_t token; // offset of the token's field in the class's class-data record
};

struct Override {
    const char *name;
    somMethodProc *proc;
};

// Where the class object is kept while the class is built.
struct TempClassData {
    SOMAny *classObject;
};

struct ClassSpec {
    const char *name;
    integer4 majorVersion, minorVersion;
    integer4 instanceSize;
    // The parent: its creation function, the version asked of it and its name.
    SOMClass *(SOMLINK *parentNewClass)(integer4, integer4);
    const char *parentName;
    integer4 parentMajor, parentMinor;
    // The metaclass's creation function and name; null for a metaclass, whose own metaclass is
    // the class of its parent class object.
    SOMClass *(SOMLINK *metaNewClass)(integer4, integer4);
    const char *metaName;
    const Method *methods;
    size_t methodCount;
    const Override *overrides;
    size_t overrideCount;
    somClassDataStructure *classData;
    somCClassDataStructure *cClassData;
    TempClassData *tempClassData;
};

// The <Class>NewClass steps; `create` is the class's building routine, which calls createClass.
SOMClass *newClass(const ClassSpec &desc, integer4 major, integer4 minor,
                   somTD_classInitRoutine *create);
void createClass(const ClassSpec &desc, SOMClass *parent, SOMClass *meta);

template <typename Fn> somMethodProc *proc(Fn *fn) {
    return reinterpret_cast<somMethodProc *>(fn);
}

} // namespace wps::build

// The data and creation functions of one class, and its building routine: SPEC is its ClassSpec.
#define WPS_DEFINE_CLASS(Name, SPEC)                                                               \
    static void SOMLINK Name##somCreateClass(SOMClass *pClsObj, SOMClass *mClsObj) {               \
        ::wps::build::createClass(SPEC, pClsObj, mClsObj);                                         \
    }                                                                                              \
    SOMEXTERN SOMClass *SOMLINK Name##NewClass(integer4 major, integer4 minor) {                   \
        return ::wps::build::newClass(SPEC, major, minor, Name##somCreateClass);                   \
    }
