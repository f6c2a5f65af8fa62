/* WPFileSystem: objects that are a file or a directory (handles 0x3xxxx); the title is the
   name. Included by wpobject.h. */
#ifndef WPFSYS_INCLUDED
#define WPFSYS_INCLUDED

#include "wpobject.h"

typedef SOMAny WPFileSystem;
typedef SOMAny M_WPFileSystem;

#define WPFileSystem_MajorVersion 1
#define WPFileSystem_MinorVersion 2
#define M_WPFileSystem_MajorVersion 1
#define M_WPFileSystem_MinorVersion 2

typedef struct WPFileSystemClassDataStructure {
    SOMAny *classObject;
    somMToken wpQueryFilename;
} WPFileSystemClassDataStructure;

typedef struct M_WPFileSystemClassDataStructure {
    SOMAny *classObject;
} M_WPFileSystemClassDataStructure;

SOMEXTERN WPFileSystemClassDataStructure SOMDLINK WPFileSystemClassData;
SOMEXTERN somCClassDataStructure SOMDLINK WPFileSystemCClassData;
SOMEXTERN M_WPFileSystemClassDataStructure SOMDLINK M_WPFileSystemClassData;
SOMEXTERN somCClassDataStructure SOMDLINK M_WPFileSystemCClassData;

SOMEXTERN SOMClass *SOMLINK WPFileSystemNewClass(integer4 majorVersion, integer4 minorVersion);
SOMEXTERN SOMClass *SOMLINK M_WPFileSystemNewClass(integer4 majorVersion, integer4 minorVersion);

/* The name of the file, fully qualified ("D:\DIR\NAME") or alone; the buffer holds CCHMAXPATH. */
typedef BOOL(SOMLINK *somTD_WPFileSystem_wpQueryFilename)(WPFileSystem *somSelf, PSZ pszFilename,
                                                          BOOL fQualified);
#define _wpQueryFilename(somSelf, psz, fQualified)                                                 \
    SOM_Resolve(somSelf, WPFileSystem, wpQueryFilename)(somSelf, psz, fQualified)

#endif
