/* WPDesktop: the desktop folder, object id <WP_DESKTOP>. Included by wpobject.h. */
#ifndef WPDESK_INCLUDED
#define WPDESK_INCLUDED

#include "wpobject.h"

typedef SOMAny WPDesktop;
typedef SOMAny M_WPDesktop;

#define WPDesktop_MajorVersion 1
#define WPDesktop_MinorVersion 2
#define M_WPDesktop_MajorVersion 1
#define M_WPDesktop_MinorVersion 2

typedef struct WPDesktopClassDataStructure {
    SOMAny *classObject;
} WPDesktopClassDataStructure;

typedef struct M_WPDesktopClassDataStructure {
    SOMAny *classObject;
} M_WPDesktopClassDataStructure;

SOMEXTERN WPDesktopClassDataStructure SOMDLINK WPDesktopClassData;
SOMEXTERN somCClassDataStructure SOMDLINK WPDesktopCClassData;
SOMEXTERN M_WPDesktopClassDataStructure SOMDLINK M_WPDesktopClassData;
SOMEXTERN somCClassDataStructure SOMDLINK M_WPDesktopCClassData;

SOMEXTERN SOMClass *SOMLINK WPDesktopNewClass(integer4 majorVersion, integer4 minorVersion);
SOMEXTERN SOMClass *SOMLINK M_WPDesktopNewClass(integer4 majorVersion, integer4 minorVersion);

#endif
