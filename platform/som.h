/* The SOM object model of this platform, in the manner of the SOM 2.x C bindings.

   Every object begins with the address of its class's method table, and every method table begins
   with its class object, so the class of any object is two loads away (SOM_GetClass). Class
   objects are ordinary objects: instances of their metaclass, created by the metaclass's somNew.
   A class introduces methods with somAddStaticMethod, which gives a method token for the class's
   class-data record; callers reach a method with somResolve on that token (after somTestCls), a
   parent's implementation with somParentResolve, and a class's instance data with somDataResolve
   on the class's data token.

   The three kernel classes (SOMObject, SOMClass, SOMClassMgr) and their records are declared in
   somobj.h, somcls.h and somcm.h, included at the end of this file. */
#ifndef SOM_INCLUDED
#define SOM_INCLUDED

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
#define SOMEXTERN extern "C" __attribute__((visibility("default")))
#define SOM_EXTERN_C_BEGIN extern "C" {
#define SOM_EXTERN_C_END }
#else
#define SOMEXTERN extern __attribute__((visibility("default")))
#define SOM_EXTERN_C_BEGIN
#define SOM_EXTERN_C_END
#endif

/* Linkage keywords of the OS/2 compilers; this ABI has one calling convention. */
#define SOMLINK
#define SOMDLINK

/* Basic types. */
typedef long integer4;
typedef unsigned long uinteger4;
typedef short integer2;
typedef unsigned short uinteger2;
typedef float float4;
typedef double float8;
typedef unsigned char boolean;
typedef char *zString;
typedef char *fString;
typedef void *somToken;

/* An identifier: the address of a pointer to a name string. Ids made by somIdFromString are
   interned (one id per name); every function that takes an id also accepts one built by hand as
   `static char *name = "x"; somId id = &name;`, and compares by the name, case-sensitively. */
typedef char **somId;

/* Method and data tokens are opaque; they are kept in class-data records. */
typedef struct somMethodTokenStruct *somMToken;
typedef struct somDataTokenStruct *somDToken;

/* The type every method procedure is cast to and from. */
typedef void SOMLINK somMethodProc(void);
typedef somMethodProc *somMethodPtr;

/* Every object: its first word is its class's method table. */
struct somMethodTabStruct;
typedef struct SOMAny_struct {
    struct somMethodTabStruct *mtab;
} SOMAny;

typedef SOMAny SOMObject;
typedef SOMAny SOMClass;
typedef SOMAny SOMClassMgr;

/* A class's method table. Fields after classObject are informative; entries[] holds the methods
   in token order: the parent's at the parent's indices, then the class's own. */
typedef struct somMethodTabStruct {
    SOMClass *classObject;
    somToken classInfo; /* the runtime's own record of the class */
    zString className;
    integer4 instanceSize;
    integer4 dataAlignment;
    integer4 mtabSize; /* number of entries in use */
    somMethodProc *entries[1];
} somMethodTab;

/* The generic shapes of a class's two class-data records. A class's own record has its class
   object first and then one token per method it introduces; its auxiliary record has the parent's
   method table and the token of the class's instance data. */
typedef struct somClassDataStructure {
    SOMAny *classObject;
    somToken tokens[1];
} somClassDataStructure;

typedef struct somCClassDataStructure {
    somMethodTab *parentMtab;
    somDToken instanceDataToken;
} somCClassDataStructure;

/* One entry of a class's override table. */
typedef struct somOverrideMethodStruct {
    somId *methodId;
    somMethodProc *method;
} somOverrideMethod_t;

/* The routine that somConstructClass calls to build a class: it receives the parent class and
   the metaclass. */
typedef void SOMLINK somTD_classInitRoutine(SOMClass *parentClass, SOMClass *metaClass);

/* Error codes given to SOMError. The last digit is the severity: 9 is fatal (the default error
   routine ends the process), 1 a warning (printed, then the caller goes on). */
#define SOM_Ignore 0
#define SOM_Warn 1
#define SOM_Fatal 9

#define SOMERROR_CCNullClass 20019               /* somConstructClass got no class */
#define SOMERROR_SompntOverflow 20029            /* an internal table is full */
#define SOMERROR_MethodNotFound 20039            /* no such method for this object */
#define SOMERROR_StaticMethodTableOverflow 20049 /* more methods than the class declared */
#define SOMERROR_DefaultMethod 20059             /* a method slot without a procedure was called */
#define SOMERROR_MissingMethod 20069             /* a method token is null or not a token */
#define SOMERROR_BadVersion 20079                /* a version request cannot be met */
#define SOMERROR_NullId 20089                    /* an id or name is null or empty */
#define SOMERROR_OutOfMemory 20099               /* an allocation failed */
#define SOMERROR_TestObjectFailure 20109         /* not an object of the object model */
#define SOMERROR_FailedTest 20119                /* the object is not of the class asked for */
#define SOMERROR_ClassNotFound 20129             /* a class cannot be found */
#define SOMERROR_OldMethod 20139                 /* a method no longer supported */
#define SOMERROR_CouldNotStartup 20149           /* the environment cannot be created */
#define SOMERROR_NotRegistered 20159             /* the class is not known to the class manager */
#define SOMERROR_BadOverride 20169               /* override of a method the class does not have */
#define SOMERROR_NotImplementedYet 20179
#define SOMERROR_MustOverride 20189
#define SOMERROR_BadArgument 20199   /* an argument is out of range or of the wrong kind */
#define SOMERROR_NoParentClass 20219 /* the parent class cannot be found */
#define SOMERROR_NoMetaClass 20229   /* the metaclass cannot be found */
#define SOMWARN_BadVersion 20071     /* a class was found, but not in the version asked for */
#define SOMWARN_ClassReplaced 20241  /* a class name was registered again; the newer one wins */
#define SOMWARN_ClassNotInFile 20251 /* a class file was loaded but did not make the class */

/* Replaceable routines of the runtime. Assign to them before (or between) uses; they are called
   like functions: SOMMalloc(n). */
typedef void *SOMLINK somTD_SOMMalloc(size_t nbytes);
typedef void *SOMLINK somTD_SOMCalloc(size_t element_count, size_t element_size);
typedef void *SOMLINK somTD_SOMRealloc(void *memory, size_t nbytes);
typedef void SOMLINK somTD_SOMFree(void *memory);
typedef void SOMLINK somTD_SOMError(int code, const char *fileName, int lineNum);
typedef int SOMLINK somTD_SOMOutCharRoutine(char c); /* 1 when written, 0 on failure */

/* Loading of class files by the class manager: SOMLoadModule loads fileName and runs its class
   initialisation (functionName, else <className>NewClass), giving back a module handle; it
   returns 0 on success. SOMDeleteModule unloads such a handle. */
typedef int SOMLINK somTD_SOMLoadModule(const char *className, const char *fileName,
                                        const char *functionName, integer4 majorVersion,
                                        integer4 minorVersion, somToken *modHandle);
typedef int SOMLINK somTD_SOMDeleteModule(somToken modHandle);
typedef const char *SOMLINK somTD_SOMClassInitFuncName(void);
/* The form of a class file's initialisation function when it has one. */
typedef void SOMLINK somTD_SOMInitModule(integer4 majorVersion, integer4 minorVersion,
                                         const char *className);

SOM_EXTERN_C_BEGIN
#define SOM_VAR_ extern __attribute__((visibility("default")))
SOM_VAR_ somTD_SOMMalloc *SOMDLINK SOMMalloc;
SOM_VAR_ somTD_SOMCalloc *SOMDLINK SOMCalloc;
SOM_VAR_ somTD_SOMRealloc *SOMDLINK SOMRealloc;
SOM_VAR_ somTD_SOMFree *SOMDLINK SOMFree;
SOM_VAR_ somTD_SOMError *SOMDLINK SOMError;
SOM_VAR_ somTD_SOMOutCharRoutine *SOMDLINK SOMOutCharRoutine;
SOM_VAR_ somTD_SOMLoadModule *SOMDLINK SOMLoadModule;
SOM_VAR_ somTD_SOMDeleteModule *SOMDLINK SOMDeleteModule;
SOM_VAR_ somTD_SOMClassInitFuncName *SOMDLINK SOMClassInitFuncName;

/* Trace level: 0 none; above 0 the classes' own method traces (SOMMethodDebug); 2 and above also
   the runtime's methods. A plain 32-bit word that programs read and write freely. */
SOM_VAR_ int SOMDLINK SOM_TraceLevel;

/* The class manager; null until somEnvironmentNew. */
SOM_VAR_ SOMClassMgr *SOMDLINK SOMClassMgrObject;
#undef SOM_VAR_
SOM_EXTERN_C_END

/* Environment. Creates the kernel classes and the class manager on first use and returns the
   class manager; null when it cannot be created (SOMCalloc failed), in which case a later call
   tries again. */
SOMEXTERN SOMClassMgr *SOMLINK somEnvironmentNew(void);

/* Ids. */
SOMEXTERN somId SOMLINK somIdFromString(const char *aString);
SOMEXTERN char *SOMLINK somStringFromId(somId id);
SOMEXTERN int SOMLINK somCompareIds(somId id1, somId id2);
SOMEXTERN somId SOMLINK somCheckId(somId id);  /* the interned id of the same name */
SOMEXTERN int SOMLINK somRegisterId(somId id); /* 1 when the name was new */
SOMEXTERN unsigned long SOMLINK somTotalRegIds(void);

/* Method calls and data. */
SOMEXTERN SOMAny *SOMLINK somTestCls(SOMAny *obj, SOMClass *classObj, const char *fileName,
                                     int lineNumber);
SOMEXTERN boolean SOMLINK somIsObj(somToken obj);
SOMEXTERN somMethodProc *SOMLINK somResolve(SOMAny *obj, somMToken mToken);
SOMEXTERN somMethodProc *SOMLINK somParentResolve(somMethodTab *parentMtab, somMToken mToken);
SOMEXTERN void *SOMLINK somDataResolve(SOMAny *obj, somDToken dataToken);
SOMEXTERN void SOMLINK somConstructClass(somTD_classInitRoutine *classInitRoutine,
                                         SOMClass *parentClass, SOMClass *metaClass,
                                         somClassDataStructure *cds);

/* Output. somPrintf formats and sends every character through SOMOutCharRoutine; it returns the
   number of characters written. */
SOMEXTERN int SOMLINK somPrintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
SOMEXTERN int SOMLINK somVprintf(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
SOMEXTERN void SOMLINK somPrefixLevel(integer4 level); /* two blanks per level */
SOMEXTERN int SOMLINK somLPrintf(integer4 level, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* Convenience macros of the C bindings. */
#define SOM_IdFromString(s) somIdFromString(s)
#define SOM_Error(code) SOMError((code), __FILE__, __LINE__)
#define SOM_Assert(condition, code)                                                                \
    do {                                                                                           \
        if (!(condition))                                                                          \
            SOMError((code), __FILE__, __LINE__);                                                  \
    } while (0)
#define SOM_GetClass(obj) ((*(somMethodTab **)(obj))->classObject)
#define SOM_TestCls(obj, className)                                                                \
    somTestCls((SOMAny *)(obj), className##ClassData.classObject, __FILE__, __LINE__)
/* A method of the class that introduces it, for example
   SOM_Resolve(obj, WPObject, wpQueryTitle)(obj). */
#define SOM_Resolve(obj, className, methodName)                                                    \
    ((somTD_##className##_##methodName)somResolve(SOM_TestCls(obj, className),                     \
                                                  className##ClassData.methodName))
/* The parent's implementation of a method, from the parent method table in the calling class's
   auxiliary class data, for example
   SOM_ParentResolve(WPObject, OrvintalCClassData.parentMtab, wpDroppedOnObject)(somSelf, obj). */
#define SOM_ParentResolve(className, parentMtab, methodName)                                       \
    ((somTD_##className##_##methodName)somParentResolve((parentMtab),                              \
                                                        className##ClassData.methodName))
#define SOM_DataResolve(obj, dataToken) somDataResolve((SOMAny *)(obj), (dataToken))
/* The trace line of a method implementation. */
#define SOMMethodDebug(className, methodName)                                                      \
    do {                                                                                           \
        if (SOM_TraceLevel > 0)                                                                    \
            somPrintf("\"%s\": %d:\tIn %s:%s \n", __FILE__, __LINE__, (className), (methodName));  \
    } while (0)

#include "somobj.h"
#include "somcls.h"
#include "somcm.h"

#endif
