/* WPFolder: a directory and the objects in it. Included by wpobject.h. */
#ifndef WPFOLDER_INCLUDED
#define WPFOLDER_INCLUDED

#include "wpobject.h"

typedef SOMAny WPFolder;
typedef SOMAny M_WPFolder;

#define WPFolder_MajorVersion 1
#define WPFolder_MinorVersion 2
#define M_WPFolder_MajorVersion 1
#define M_WPFolder_MinorVersion 2

typedef struct WPFolderClassDataStructure {
    SOMAny *classObject;
    somMToken wpPopulate;
    somMToken wpQueryContent;
} WPFolderClassDataStructure;

typedef struct M_WPFolderClassDataStructure {
    SOMAny *classObject;
} M_WPFolderClassDataStructure;

SOMEXTERN WPFolderClassDataStructure SOMDLINK WPFolderClassData;
SOMEXTERN somCClassDataStructure SOMDLINK WPFolderCClassData;
SOMEXTERN M_WPFolderClassDataStructure SOMDLINK M_WPFolderClassData;
SOMEXTERN somCClassDataStructure SOMDLINK M_WPFolderCClassData;

SOMEXTERN SOMClass *SOMLINK WPFolderNewClass(integer4 majorVersion, integer4 minorVersion);
SOMEXTERN SOMClass *SOMLINK M_WPFolderNewClass(integer4 majorVersion, integer4 minorVersion);

/* wpPopulate reads the directory and makes an object of each file and subdirectory in it
   (pszPath and the reserved word are not used; fFoldersOnly limits it to the directories).
   wpQueryContent walks the objects: QC_FIRST, QC_NEXT after Object, QC_LAST; null at the end. */
typedef BOOL(SOMLINK *somTD_WPFolder_wpPopulate)(WPFolder *somSelf, ULONG ulReserved, PSZ pszPath,
                                                 BOOL fFoldersOnly);
typedef WPObject *(SOMLINK *somTD_WPFolder_wpQueryContent)(WPFolder *somSelf, WPObject *Object,
                                                           ULONG ulOption);
#define _wpPopulate(somSelf, ul, psz, f)                                                           \
    SOM_Resolve(somSelf, WPFolder, wpPopulate)(somSelf, ul, psz, f)
#define _wpQueryContent(somSelf, obj, ul)                                                          \
    SOM_Resolve(somSelf, WPFolder, wpQueryContent)(somSelf, obj, ul)

#endif
