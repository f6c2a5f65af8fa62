/* WPProgram: an abstract object that starts a program; setup keys EXENAME, PARAMETERS,
   STARTUPDIR, PROGTYPE, ASSOCFILTER, ASSOCTYPE. Included by wpobject.h. */
#ifndef WPPGM_INCLUDED
#define WPPGM_INCLUDED

#include "wpobject.h"

typedef SOMAny WPProgram;
typedef SOMAny M_WPProgram;

#define WPProgram_MajorVersion 1
#define WPProgram_MinorVersion 2
#define M_WPProgram_MajorVersion 1
#define M_WPProgram_MinorVersion 2

typedef struct WPProgramClassDataStructure {
    SOMAny *classObject;
    somMToken wpQueryProgDetails;
    somMToken wpSetProgDetails;
    somMToken wpQueryAssociationFilter;
    somMToken wpSetAssociationFilter;
    somMToken wpQueryAssociationType;
    somMToken wpSetAssociationType;
} WPProgramClassDataStructure;

typedef struct M_WPProgramClassDataStructure {
    SOMAny *classObject;
} M_WPProgramClassDataStructure;

SOMEXTERN WPProgramClassDataStructure SOMDLINK WPProgramClassData;
SOMEXTERN somCClassDataStructure SOMDLINK WPProgramCClassData;
SOMEXTERN M_WPProgramClassDataStructure SOMDLINK M_WPProgramClassData;
SOMEXTERN somCClassDataStructure SOMDLINK M_WPProgramCClassData;

SOMEXTERN SOMClass *SOMLINK WPProgramNewClass(integer4 majorVersion, integer4 minorVersion);
SOMEXTERN SOMClass *SOMLINK M_WPProgramNewClass(integer4 majorVersion, integer4 minorVersion);

/* wpQueryProgDetails: with a null record, *pcb becomes the size the details need; with a record
   of at least that size, it is filled (strings behind it) and the answer is TRUE. */
typedef BOOL(SOMLINK *somTD_WPProgram_wpQueryProgDetails)(WPProgram *somSelf,
                                                          PPROGDETAILS pProgDetails, PULONG pcb);
typedef BOOL(SOMLINK *somTD_WPProgram_wpSetProgDetails)(WPProgram *somSelf,
                                                        PPROGDETAILS pProgDetails);
typedef PSZ(SOMLINK *somTD_WPProgram_wpQueryAssociationFilter)(WPProgram *somSelf);
typedef BOOL(SOMLINK *somTD_WPProgram_wpSetAssociationFilter)(WPProgram *somSelf, PSZ pszFilter);
typedef PSZ(SOMLINK *somTD_WPProgram_wpQueryAssociationType)(WPProgram *somSelf);
typedef BOOL(SOMLINK *somTD_WPProgram_wpSetAssociationType)(WPProgram *somSelf, PSZ pszType);

#define _wpQueryProgDetails(somSelf, p, pcb)                                                       \
    SOM_Resolve(somSelf, WPProgram, wpQueryProgDetails)(somSelf, p, pcb)
#define _wpSetProgDetails(somSelf, p) SOM_Resolve(somSelf, WPProgram, wpSetProgDetails)(somSelf, p)
#define _wpQueryAssociationFilter(somSelf)                                                         \
    SOM_Resolve(somSelf, WPProgram, wpQueryAssociationFilter)(somSelf)
#define _wpSetAssociationFilter(somSelf, psz)                                                      \
    SOM_Resolve(somSelf, WPProgram, wpSetAssociationFilter)(somSelf, psz)
#define _wpQueryAssociationType(somSelf)                                                           \
    SOM_Resolve(somSelf, WPProgram, wpQueryAssociationType)(somSelf)
#define _wpSetAssociationType(somSelf, psz)                                                        \
    SOM_Resolve(somSelf, WPProgram, wpSetAssociationType)(somSelf, psz)

#endif
