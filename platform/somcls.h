/* SOMClass: the class of classes, its own metaclass. Included by som.h.

   Building a class (what a class's <Name>NewClass does through somConstructClass): the metaclass's
   somNew makes the class object; somInitClass gives it its name, parent, instance-data size,
   number of methods it introduces and version; somGetInstanceToken gives the token of its
   instance data; somAddStaticMethod introduces a method and gives its token; somOverrideSMethod
   replaces an inherited method in this class's table; somGetPClsMtab gives the parent's method
   table for parent calls; somSetClassData records the class-data record; somClassReady completes
   the class and registers it with the class manager. */
#ifndef SOMCLS_INCLUDED
#define SOMCLS_INCLUDED

#include "som.h"

#define SOMClass_MajorVersion 1
#define SOMClass_MinorVersion 1

/* Tokens of the methods SOMClass introduces, in table order. */
typedef struct SOMClassClassDataStructure {
    SOMAny *classObject;
    somMToken somNew;
    somMToken somNewNoInit;
    somMToken somRenew;
    somMToken somRenewNoInit;
    somMToken somInitClass;
    somMToken somClassReady;
    somMToken somGetInstanceToken;
    somMToken somAddStaticMethod;
    somMToken somOverrideSMethod;
    somMToken somGetPClsMtab;
    somMToken somGetClassMtab;
    somMToken somSetClassData;
    somMToken somGetClassData;
    somMToken somGetName;
    somMToken somGetParent;
    somMToken somGetInstanceSize;
    somMToken somGetInstancePartSize;
    somMToken somGetVersionNumbers;
    somMToken somCheckVersion;
    somMToken somDescendedFrom;
    somMToken somFindMethod;
    somMToken somFindMethodOk;
    somMToken somFindSMethod;
    somMToken somFindSMethodOk;
    somMToken somGetNumMethods;
    somMToken somGetNumStaticMethods;
    somMToken somGetMethodToken;
    somMToken somGetMethodIndex;
    somMToken somGetMethodDescriptor;
    somMToken somSupportsMethod;
    somMToken somGetNthMethodInfo;
} SOMClassClassDataStructure;

typedef struct SOMClassCClassDataStructure {
    somMethodTab *parentMtab;
    somDToken instanceDataToken;
} SOMClassCClassDataStructure;

SOMEXTERN SOMClassClassDataStructure SOMDLINK SOMClassClassData;
SOMEXTERN SOMClassCClassDataStructure SOMDLINK SOMClassCClassData;

SOMEXTERN SOMClass *SOMLINK SOMClassNewClass(integer4 majorVersion, integer4 minorVersion);

/* Method procedure types. */
typedef SOMAny *(SOMLINK *somTD_SOMClass_somNew)(SOMClass *somSelf);
typedef SOMAny *(SOMLINK *somTD_SOMClass_somNewNoInit)(SOMClass *somSelf);
typedef SOMAny *(SOMLINK *somTD_SOMClass_somRenew)(SOMClass *somSelf, void *obj);
typedef SOMAny *(SOMLINK *somTD_SOMClass_somRenewNoInit)(SOMClass *somSelf, void *obj);
typedef void(SOMLINK *somTD_SOMClass_somInitClass)(SOMClass *somSelf, const char *className,
                                                   SOMClass *parentClass, integer4 instanceSize,
                                                   integer4 maxStaticMethods, integer4 majorVersion,
                                                   integer4 minorVersion);
typedef void(SOMLINK *somTD_SOMClass_somClassReady)(SOMClass *somSelf);
typedef somDToken(SOMLINK *somTD_SOMClass_somGetInstanceToken)(SOMClass *somSelf);
typedef somMToken(SOMLINK *somTD_SOMClass_somAddStaticMethod)(SOMClass *somSelf, somId methodId,
                                                              somId methodDescriptor,
                                                              somMethodProc *method,
                                                              somMethodProc *redispatchStub,
                                                              somMethodProc *applyStub);
typedef void(SOMLINK *somTD_SOMClass_somOverrideSMethod)(SOMClass *somSelf, somId methodId,
                                                         somMethodProc *method);
typedef somMethodTab *(SOMLINK *somTD_SOMClass_somGetPClsMtab)(SOMClass *somSelf);
typedef somMethodTab *(SOMLINK *somTD_SOMClass_somGetClassMtab)(SOMClass *somSelf);
typedef void(SOMLINK *somTD_SOMClass_somSetClassData)(SOMClass *somSelf,
                                                      somClassDataStructure *cds);
typedef somClassDataStructure *(SOMLINK *somTD_SOMClass_somGetClassData)(SOMClass *somSelf);
typedef zString(SOMLINK *somTD_SOMClass_somGetName)(SOMClass *somSelf);
typedef SOMClass *(SOMLINK *somTD_SOMClass_somGetParent)(SOMClass *somSelf);
typedef integer4(SOMLINK *somTD_SOMClass_somGetInstanceSize)(SOMClass *somSelf);
typedef integer4(SOMLINK *somTD_SOMClass_somGetInstancePartSize)(SOMClass *somSelf);
typedef void(SOMLINK *somTD_SOMClass_somGetVersionNumbers)(SOMClass *somSelf,
                                                           integer4 *majorVersion,
                                                           integer4 *minorVersion);
typedef boolean(SOMLINK *somTD_SOMClass_somCheckVersion)(SOMClass *somSelf, integer4 majorVersion,
                                                         integer4 minorVersion);
typedef boolean(SOMLINK *somTD_SOMClass_somDescendedFrom)(SOMClass *somSelf, SOMClass *aClassObj);
typedef boolean(SOMLINK *somTD_SOMClass_somFindMethod)(SOMClass *somSelf, somId methodId,
                                                       somMethodProc **m);
typedef boolean(SOMLINK *somTD_SOMClass_somFindMethodOk)(SOMClass *somSelf, somId methodId,
                                                         somMethodProc **m);
typedef somMethodProc *(SOMLINK *somTD_SOMClass_somFindSMethod)(SOMClass *somSelf, somId methodId);
typedef somMethodProc *(SOMLINK *somTD_SOMClass_somFindSMethodOk)(SOMClass *somSelf,
                                                                  somId methodId);
typedef integer4(SOMLINK *somTD_SOMClass_somGetNumMethods)(SOMClass *somSelf);
typedef integer4(SOMLINK *somTD_SOMClass_somGetNumStaticMethods)(SOMClass *somSelf);
typedef somMToken(SOMLINK *somTD_SOMClass_somGetMethodToken)(SOMClass *somSelf, somId methodId);
typedef integer4(SOMLINK *somTD_SOMClass_somGetMethodIndex)(SOMClass *somSelf, somId methodId);
typedef somId(SOMLINK *somTD_SOMClass_somGetMethodDescriptor)(SOMClass *somSelf, somId methodId);
typedef boolean(SOMLINK *somTD_SOMClass_somSupportsMethod)(SOMClass *somSelf, somId methodId);
typedef somId(SOMLINK *somTD_SOMClass_somGetNthMethodInfo)(SOMClass *somSelf, integer4 n,
                                                           somId *descriptor);

/* Calls, with the class test. */
#define SOMClass_somNew(somSelf) SOM_Resolve(somSelf, SOMClass, somNew)(somSelf)
#define SOMClass_somNewNoInit(somSelf) SOM_Resolve(somSelf, SOMClass, somNewNoInit)(somSelf)
#define SOMClass_somRenew(somSelf, obj) SOM_Resolve(somSelf, SOMClass, somRenew)(somSelf, obj)
#define SOMClass_somRenewNoInit(somSelf, obj)                                                      \
    SOM_Resolve(somSelf, SOMClass, somRenewNoInit)(somSelf, obj)
#define SOMClass_somInitClass(somSelf, className, parentClass, instanceSize, maxStaticMethods,     \
                              majorVersion, minorVersion)                                          \
    SOM_Resolve(somSelf, SOMClass, somInitClass)(somSelf, className, parentClass, instanceSize,    \
                                                 maxStaticMethods, majorVersion, minorVersion)
#define SOMClass_somClassReady(somSelf) SOM_Resolve(somSelf, SOMClass, somClassReady)(somSelf)
#define SOMClass_somGetInstanceToken(somSelf)                                                      \
    SOM_Resolve(somSelf, SOMClass, somGetInstanceToken)(somSelf)
#define SOMClass_somAddStaticMethod(somSelf, methodId, methodDescriptor, method, redispatchStub,   \
                                    applyStub)                                                     \
    SOM_Resolve(somSelf, SOMClass, somAddStaticMethod)(somSelf, methodId, methodDescriptor,        \
                                                       method, redispatchStub, applyStub)
#define SOMClass_somOverrideSMethod(somSelf, methodId, method)                                     \
    SOM_Resolve(somSelf, SOMClass, somOverrideSMethod)(somSelf, methodId, method)
#define SOMClass_somGetPClsMtab(somSelf) SOM_Resolve(somSelf, SOMClass, somGetPClsMtab)(somSelf)
#define SOMClass_somGetClassMtab(somSelf) SOM_Resolve(somSelf, SOMClass, somGetClassMtab)(somSelf)
#define SOMClass_somSetClassData(somSelf, cds)                                                     \
    SOM_Resolve(somSelf, SOMClass, somSetClassData)(somSelf, cds)
#define SOMClass_somGetClassData(somSelf) SOM_Resolve(somSelf, SOMClass, somGetClassData)(somSelf)
#define SOMClass_somGetName(somSelf) SOM_Resolve(somSelf, SOMClass, somGetName)(somSelf)
#define SOMClass_somGetParent(somSelf) SOM_Resolve(somSelf, SOMClass, somGetParent)(somSelf)
#define SOMClass_somGetInstanceSize(somSelf)                                                       \
    SOM_Resolve(somSelf, SOMClass, somGetInstanceSize)(somSelf)
#define SOMClass_somGetInstancePartSize(somSelf)                                                   \
    SOM_Resolve(somSelf, SOMClass, somGetInstancePartSize)(somSelf)
#define SOMClass_somGetVersionNumbers(somSelf, majorVersion, minorVersion)                         \
    SOM_Resolve(somSelf, SOMClass, somGetVersionNumbers)(somSelf, majorVersion, minorVersion)
#define SOMClass_somCheckVersion(somSelf, majorVersion, minorVersion)                              \
    SOM_Resolve(somSelf, SOMClass, somCheckVersion)(somSelf, majorVersion, minorVersion)
#define SOMClass_somDescendedFrom(somSelf, aClassObj)                                              \
    SOM_Resolve(somSelf, SOMClass, somDescendedFrom)(somSelf, aClassObj)
#define SOMClass_somFindMethod(somSelf, methodId, m)                                               \
    SOM_Resolve(somSelf, SOMClass, somFindMethod)(somSelf, methodId, m)
#define SOMClass_somFindMethodOk(somSelf, methodId, m)                                             \
    SOM_Resolve(somSelf, SOMClass, somFindMethodOk)(somSelf, methodId, m)
#define SOMClass_somFindSMethod(somSelf, methodId)                                                 \
    SOM_Resolve(somSelf, SOMClass, somFindSMethod)(somSelf, methodId)
#define SOMClass_somFindSMethodOk(somSelf, methodId)                                               \
    SOM_Resolve(somSelf, SOMClass, somFindSMethodOk)(somSelf, methodId)
#define SOMClass_somGetNumMethods(somSelf) SOM_Resolve(somSelf, SOMClass, somGetNumMethods)(somSelf)
#define SOMClass_somGetNumStaticMethods(somSelf)                                                   \
    SOM_Resolve(somSelf, SOMClass, somGetNumStaticMethods)(somSelf)
#define SOMClass_somGetMethodToken(somSelf, methodId)                                              \
    SOM_Resolve(somSelf, SOMClass, somGetMethodToken)(somSelf, methodId)
#define SOMClass_somGetMethodIndex(somSelf, methodId)                                              \
    SOM_Resolve(somSelf, SOMClass, somGetMethodIndex)(somSelf, methodId)
#define SOMClass_somGetMethodDescriptor(somSelf, methodId)                                         \
    SOM_Resolve(somSelf, SOMClass, somGetMethodDescriptor)(somSelf, methodId)
#define SOMClass_somSupportsMethod(somSelf, methodId)                                              \
    SOM_Resolve(somSelf, SOMClass, somSupportsMethod)(somSelf, methodId)
#define SOMClass_somGetNthMethodInfo(somSelf, n, descriptor)                                       \
    SOM_Resolve(somSelf, SOMClass, somGetNthMethodInfo)(somSelf, n, descriptor)

#ifndef SOM_DONT_USE_SHORT_NAMES
#define _somNew SOMClass_somNew
#define _somNewNoInit SOMClass_somNewNoInit
#define _somRenew SOMClass_somRenew
#define _somRenewNoInit SOMClass_somRenewNoInit
#define _somInitClass SOMClass_somInitClass
#define _somClassReady SOMClass_somClassReady
#define _somGetInstanceToken SOMClass_somGetInstanceToken
#define _somAddStaticMethod SOMClass_somAddStaticMethod
#define _somOverrideSMethod SOMClass_somOverrideSMethod
#define _somGetPClsMtab SOMClass_somGetPClsMtab
#define _somGetClassMtab SOMClass_somGetClassMtab
#define _somSetClassData SOMClass_somSetClassData
#define _somGetClassData SOMClass_somGetClassData
#define _somGetName SOMClass_somGetName
#define _somGetParent SOMClass_somGetParent
#define _somGetInstanceSize SOMClass_somGetInstanceSize
#define _somGetInstancePartSize SOMClass_somGetInstancePartSize
#define _somGetVersionNumbers SOMClass_somGetVersionNumbers
#define _somCheckVersion SOMClass_somCheckVersion
#define _somDescendedFrom SOMClass_somDescendedFrom
#define _somFindMethod SOMClass_somFindMethod
#define _somFindMethodOk SOMClass_somFindMethodOk
#define _somFindSMethod SOMClass_somFindSMethod
#define _somFindSMethodOk SOMClass_somFindSMethodOk
#define _somGetNumMethods SOMClass_somGetNumMethods
#define _somGetNumStaticMethods SOMClass_somGetNumStaticMethods
#define _somGetMethodToken SOMClass_somGetMethodToken
#define _somGetMethodIndex SOMClass_somGetMethodIndex
#define _somGetMethodDescriptor SOMClass_somGetMethodDescriptor
#define _somSupportsMethod SOMClass_somSupportsMethod
#define _somGetNthMethodInfo SOMClass_somGetNthMethodInfo
#endif

#endif
