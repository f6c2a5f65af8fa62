/* WPAbstract: objects that are no file, kept in the shell's saved state (handles 0x2xxxx).
   Included by wpobject.h. */
#ifndef WPABS_INCLUDED
#define WPABS_INCLUDED

#include "wpobject.h"

typedef SOMAny WPAbstract;
typedef SOMAny M_WPAbstract;

#define WPAbstract_MajorVersion 1
#define WPAbstract_MinorVersion 2
#define M_WPAbstract_MajorVersion 1
#define M_WPAbstract_MinorVersion 2

typedef struct WPAbstractClassDataStructure {
    SOMAny *classObject;
} WPAbstractClassDataStructure;

typedef struct M_WPAbstractClassDataStructure {
    SOMAny *classObject;
} M_WPAbstractClassDataStructure;

SOMEXTERN WPAbstractClassDataStructure SOMDLINK WPAbstractClassData;
SOMEXTERN somCClassDataStructure SOMDLINK WPAbstractCClassData;
SOMEXTERN M_WPAbstractClassDataStructure SOMDLINK M_WPAbstractClassData;
SOMEXTERN somCClassDataStructure SOMDLINK M_WPAbstractCClassData;

SOMEXTERN SOMClass *SOMLINK WPAbstractNewClass(integer4 majorVersion, integer4 minorVersion);
SOMEXTERN SOMClass *SOMLINK M_WPAbstractNewClass(integer4 majorVersion, integer4 minorVersion);

#endif
