/* Orvintal: the agent's Workplace Shell class, derived from WPAbstract, and its metaclass
   M_Orvintal, derived from M_WPAbstract. The shell builds them through OrvintalNewClass. */
#ifndef ORVINTAL_H
#define ORVINTAL_H

#include <os2.h>

#define Orvintal_MajorVersion 1
#define Orvintal_MinorVersion 1
#define M_Orvintal_MajorVersion 1
#define M_Orvintal_MinorVersion 1

/* The class icon, a pointer resource of this module. */
#define ID_ORVINTAL_ICON 1000

typedef SOMAny Orvintal;
typedef SOMAny M_Orvintal;

/* The agent object's own data, found in the object through OrvintalCClassData's token. */
typedef struct OrvintalData {
    HWND hwndComm;
} OrvintalData;

typedef struct OrvintalClassDataStructure {
    SOMAny *classObject;
} OrvintalClassDataStructure;

typedef struct OrvintalCClassDataStructure {
    somMethodTab *parentMtab;
    somDToken instanceDataToken;
} OrvintalCClassDataStructure;

typedef struct M_OrvintalClassDataStructure {
    SOMAny *classObject;
} M_OrvintalClassDataStructure;

typedef struct M_OrvintalCClassDataStructure {
    somMethodTab *parentMtab;
    somDToken instanceDataToken;
} M_OrvintalCClassDataStructure;

/* The module's exports; the shell and the class manager reach the class through these. */
SOMEXTERN OrvintalClassDataStructure SOMDLINK OrvintalClassData;
SOMEXTERN OrvintalCClassDataStructure SOMDLINK OrvintalCClassData;
SOMEXTERN M_OrvintalCClassDataStructure SOMDLINK M_OrvintalCClassData;
SOMEXTERN SOMAny *SOMLINK OrvintalNewClass(integer4 scemajorVersion, integer4 sceminorVersion);
SOMEXTERN M_OrvintalClassDataStructure SOMDLINK M_OrvintalClassData;
SOMEXTERN SOMAny *SOMLINK M_OrvintalNewClass(integer4 scemajorVersion, integer4 sceminorVersion);

/* The library's own module, the home of the class icon. */
extern HMODULE hmodUs;

#endif
