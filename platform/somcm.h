/* SOMClassMgr: the class manager, whose one instance is SOMClassMgrObject. Included by som.h.

   somFindClass looks a class up by id; when it is not registered it asks somLocateClassFile for
   the class's file and somLoadClassFile to load it (through SOMLoadModule), then looks again.
   A found class must satisfy the version asked for: the major version equal unless 0 is asked,
   the minor version at least the one asked; otherwise the answer is null, with a warning
   (SOMWARN_BadVersion). A class missing everywhere is null without a message.

   Classes registered while a file's initialisation runs belong to that file. somUnloadClassFile
   unregisters and frees every class of the file of the class given (their instances must be
   gone) and then unloads the file with SOMDeleteModule. somUnregisterClass returns 0, or
   SOMERROR_NotRegistered when the class object is not the one registered under its name. */
#ifndef SOMCM_INCLUDED
#define SOMCM_INCLUDED

#include "som.h"

#define SOMClassMgr_MajorVersion 1
#define SOMClassMgr_MinorVersion 1

/* Tokens of the methods SOMClassMgr introduces, in table order. */
typedef struct SOMClassMgrClassDataStructure {
    SOMAny *classObject;
    somMToken somFindClass;
    somMToken somFindClsInFile;
    somMToken somClassFromId;
    somMToken somRegisterClass;
    somMToken somUnregisterClass;
    somMToken somLocateClassFile;
    somMToken somLoadClassFile;
    somMToken somUnloadClassFile;
    somMToken somGetInitFunction;
} SOMClassMgrClassDataStructure;

typedef struct SOMClassMgrCClassDataStructure {
    somMethodTab *parentMtab;
    somDToken instanceDataToken;
} SOMClassMgrCClassDataStructure;

SOMEXTERN SOMClassMgrClassDataStructure SOMDLINK SOMClassMgrClassData;
SOMEXTERN SOMClassMgrCClassDataStructure SOMDLINK SOMClassMgrCClassData;

SOMEXTERN SOMClass *SOMLINK SOMClassMgrNewClass(integer4 majorVersion, integer4 minorVersion);

/* Method procedure types. */
typedef SOMClass *(SOMLINK *somTD_SOMClassMgr_somFindClass)(SOMClassMgr *somSelf, somId classId,
                                                            integer4 majorVersion,
                                                            integer4 minorVersion);
typedef SOMClass *(SOMLINK *somTD_SOMClassMgr_somFindClsInFile)(SOMClassMgr *somSelf, somId classId,
                                                                integer4 majorVersion,
                                                                integer4 minorVersion,
                                                                const char *file);
typedef SOMClass *(SOMLINK *somTD_SOMClassMgr_somClassFromId)(SOMClassMgr *somSelf, somId classId);
typedef void(SOMLINK *somTD_SOMClassMgr_somRegisterClass)(SOMClassMgr *somSelf, SOMClass *classObj);
typedef integer4(SOMLINK *somTD_SOMClassMgr_somUnregisterClass)(SOMClassMgr *somSelf,
                                                                SOMClass *classObj);
typedef zString(SOMLINK *somTD_SOMClassMgr_somLocateClassFile)(SOMClassMgr *somSelf, somId classId,
                                                               integer4 majorVersion,
                                                               integer4 minorVersion);
typedef SOMClass *(SOMLINK *somTD_SOMClassMgr_somLoadClassFile)(SOMClassMgr *somSelf, somId classId,
                                                                integer4 majorVersion,
                                                                integer4 minorVersion,
                                                                const char *file);
typedef integer4(SOMLINK *somTD_SOMClassMgr_somUnloadClassFile)(SOMClassMgr *somSelf,
                                                                SOMClass *classObj);
typedef zString(SOMLINK *somTD_SOMClassMgr_somGetInitFunction)(SOMClassMgr *somSelf);

/* Calls, with the class test. */
#define SOMClassMgr_somFindClass(somSelf, classId, majorVersion, minorVersion)                     \
    SOM_Resolve(somSelf, SOMClassMgr, somFindClass)(somSelf, classId, majorVersion, minorVersion)
#define SOMClassMgr_somFindClsInFile(somSelf, classId, majorVersion, minorVersion, file)           \
    SOM_Resolve(somSelf, SOMClassMgr, somFindClsInFile)(somSelf, classId, majorVersion,            \
                                                        minorVersion, file)
#define SOMClassMgr_somClassFromId(somSelf, classId)                                               \
    SOM_Resolve(somSelf, SOMClassMgr, somClassFromId)(somSelf, classId)
#define SOMClassMgr_somRegisterClass(somSelf, classObj)                                            \
    SOM_Resolve(somSelf, SOMClassMgr, somRegisterClass)(somSelf, classObj)
#define SOMClassMgr_somUnregisterClass(somSelf, classObj)                                          \
    SOM_Resolve(somSelf, SOMClassMgr, somUnregisterClass)(somSelf, classObj)
#define SOMClassMgr_somLocateClassFile(somSelf, classId, majorVersion, minorVersion)               \
    SOM_Resolve(somSelf, SOMClassMgr, somLocateClassFile)(somSelf, classId, majorVersion,          \
                                                          minorVersion)
#define SOMClassMgr_somLoadClassFile(somSelf, classId, majorVersion, minorVersion, file)           \
    SOM_Resolve(somSelf, SOMClassMgr, somLoadClassFile)(somSelf, classId, majorVersion,            \
                                                        minorVersion, file)
#define SOMClassMgr_somUnloadClassFile(somSelf, classObj)                                          \
    SOM_Resolve(somSelf, SOMClassMgr, somUnloadClassFile)(somSelf, classObj)
#define SOMClassMgr_somGetInitFunction(somSelf)                                                    \
    SOM_Resolve(somSelf, SOMClassMgr, somGetInitFunction)(somSelf)

#ifndef SOM_DONT_USE_SHORT_NAMES
#define _somFindClass SOMClassMgr_somFindClass
#define _somFindClsInFile SOMClassMgr_somFindClsInFile
#define _somClassFromId SOMClassMgr_somClassFromId
#define _somRegisterClass SOMClassMgr_somRegisterClass
#define _somUnregisterClass SOMClassMgr_somUnregisterClass
#define _somLocateClassFile SOMClassMgr_somLocateClassFile
#define _somLoadClassFile SOMClassMgr_somLoadClassFile
#define _somUnloadClassFile SOMClassMgr_somUnloadClassFile
#define _somGetInitFunction SOMClassMgr_somGetInitFunction
#endif

#endif
