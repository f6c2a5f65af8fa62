/* SOMObject: the root class. Included by som.h. */
#ifndef SOMOBJ_INCLUDED
#define SOMOBJ_INCLUDED

#include "som.h"

#define SOMObject_MajorVersion 1
#define SOMObject_MinorVersion 1

/* Tokens of the methods SOMObject introduces, in table order. */
typedef struct SOMObjectClassDataStructure {
    SOMAny *classObject;
    somMToken somInit;
    somMToken somUninit;
    somMToken somFree;
    somMToken somGetClass;
    somMToken somGetClassName;
    somMToken somGetSize;
    somMToken somIsA;
    somMToken somIsInstanceOf;
    somMToken somRespondsTo;
    somMToken somPrintSelf;
    somMToken somDumpSelf;
    somMToken somDumpSelfInt;
} SOMObjectClassDataStructure;

typedef struct SOMObjectCClassDataStructure {
    somMethodTab *parentMtab; /* null: SOMObject has no parent */
    somDToken instanceDataToken;
} SOMObjectCClassDataStructure;

SOMEXTERN SOMObjectClassDataStructure SOMDLINK SOMObjectClassData;
SOMEXTERN SOMObjectCClassDataStructure SOMDLINK SOMObjectCClassData;

SOMEXTERN SOMClass *SOMLINK SOMObjectNewClass(integer4 majorVersion, integer4 minorVersion);

/* Method procedure types. */
typedef void(SOMLINK *somTD_SOMObject_somInit)(SOMObject *somSelf);
typedef void(SOMLINK *somTD_SOMObject_somUninit)(SOMObject *somSelf);
typedef void(SOMLINK *somTD_SOMObject_somFree)(SOMObject *somSelf);
typedef SOMClass *(SOMLINK *somTD_SOMObject_somGetClass)(SOMObject *somSelf);
typedef zString(SOMLINK *somTD_SOMObject_somGetClassName)(SOMObject *somSelf);
typedef integer4(SOMLINK *somTD_SOMObject_somGetSize)(SOMObject *somSelf);
typedef boolean(SOMLINK *somTD_SOMObject_somIsA)(SOMObject *somSelf, SOMClass *aClassObj);
typedef boolean(SOMLINK *somTD_SOMObject_somIsInstanceOf)(SOMObject *somSelf, SOMClass *aClassObj);
typedef boolean(SOMLINK *somTD_SOMObject_somRespondsTo)(SOMObject *somSelf, somId mId);
typedef SOMAny *(SOMLINK *somTD_SOMObject_somPrintSelf)(SOMObject *somSelf);
typedef void(SOMLINK *somTD_SOMObject_somDumpSelf)(SOMObject *somSelf, integer4 level);
typedef void(SOMLINK *somTD_SOMObject_somDumpSelfInt)(SOMObject *somSelf, integer4 level);

/* Calls, with the class test. */
#define SOMObject_somInit(somSelf) SOM_Resolve(somSelf, SOMObject, somInit)(somSelf)
#define SOMObject_somUninit(somSelf) SOM_Resolve(somSelf, SOMObject, somUninit)(somSelf)
#define SOMObject_somFree(somSelf) SOM_Resolve(somSelf, SOMObject, somFree)(somSelf)
#define SOMObject_somGetClass(somSelf) SOM_Resolve(somSelf, SOMObject, somGetClass)(somSelf)
#define SOMObject_somGetClassName(somSelf) SOM_Resolve(somSelf, SOMObject, somGetClassName)(somSelf)
#define SOMObject_somGetSize(somSelf) SOM_Resolve(somSelf, SOMObject, somGetSize)(somSelf)
#define SOMObject_somIsA(somSelf, aClassObj)                                                       \
    SOM_Resolve(somSelf, SOMObject, somIsA)(somSelf, aClassObj)
#define SOMObject_somIsInstanceOf(somSelf, aClassObj)                                              \
    SOM_Resolve(somSelf, SOMObject, somIsInstanceOf)(somSelf, aClassObj)
#define SOMObject_somRespondsTo(somSelf, mId)                                                      \
    SOM_Resolve(somSelf, SOMObject, somRespondsTo)(somSelf, mId)
#define SOMObject_somPrintSelf(somSelf) SOM_Resolve(somSelf, SOMObject, somPrintSelf)(somSelf)
#define SOMObject_somDumpSelf(somSelf, level)                                                      \
    SOM_Resolve(somSelf, SOMObject, somDumpSelf)(somSelf, level)
#define SOMObject_somDumpSelfInt(somSelf, level)                                                   \
    SOM_Resolve(somSelf, SOMObject, somDumpSelfInt)(somSelf, level)

#ifndef SOM_DONT_USE_SHORT_NAMES
#define _somInit SOMObject_somInit
#define _somUninit SOMObject_somUninit
#define _somFree SOMObject_somFree
#define _somGetClass SOMObject_somGetClass
#define _somGetClassName SOMObject_somGetClassName
#define _somGetSize SOMObject_somGetSize
#define _somIsA SOMObject_somIsA
#define _somIsInstanceOf SOMObject_somIsInstanceOf
#define _somRespondsTo SOMObject_somRespondsTo
#define _somPrintSelf SOMObject_somPrintSelf
#define _somDumpSelf SOMObject_somDumpSelf
#define _somDumpSelfInt SOMObject_somDumpSelfInt
#endif

#endif
