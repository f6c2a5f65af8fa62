/* WPDataFile: a file. Included by wpobject.h. */
#ifndef WPDATAF_INCLUDED
#define WPDATAF_INCLUDED

#include "wpobject.h"

typedef SOMAny WPDataFile;
typedef SOMAny M_WPDataFile;

#define WPDataFile_MajorVersion 1
#define WPDataFile_MinorVersion 2
#define M_WPDataFile_MajorVersion 1
#define M_WPDataFile_MinorVersion 2

typedef struct WPDataFileClassDataStructure {
    SOMAny *classObject;
} WPDataFileClassDataStructure;

typedef struct M_WPDataFileClassDataStructure {
    SOMAny *classObject;
} M_WPDataFileClassDataStructure;

SOMEXTERN WPDataFileClassDataStructure SOMDLINK WPDataFileClassData;
SOMEXTERN somCClassDataStructure SOMDLINK WPDataFileCClassData;
SOMEXTERN M_WPDataFileClassDataStructure SOMDLINK M_WPDataFileClassData;
SOMEXTERN somCClassDataStructure SOMDLINK M_WPDataFileCClassData;

SOMEXTERN SOMClass *SOMLINK WPDataFileNewClass(integer4 majorVersion, integer4 minorVersion);
SOMEXTERN SOMClass *SOMLINK M_WPDataFileNewClass(integer4 majorVersion, integer4 minorVersion);

#endif
