/* A class tree built through the runtime the way the shell and class libraries build theirs:
   TstObject and TstAbstract (with metaclasses M_TstObject and M_TstAbstract) stand in for
   WPObject and WPAbstract and introduce methods and metaclass instance data; Agent and M_Agent
   are built exactly as a class library builds its class and metaclass (override tables, parent
   calls through parentMtab, instance data through the data token). Written in C, as such code
   is. */
#ifndef TSTCLASSES_INCLUDED
#define TSTCLASSES_INCLUDED

#include <som.h>

SOM_EXTERN_C_BEGIN

typedef SOMAny TstObject;
typedef SOMAny M_TstObject;
typedef SOMAny TstAbstract;
typedef SOMAny M_TstAbstract;
typedef SOMAny Agent;
typedef SOMAny M_Agent;

#define TstObject_MajorVersion 1
#define TstObject_MinorVersion 2
#define TstAbstract_MajorVersion 1
#define TstAbstract_MinorVersion 2
#define Agent_MajorVersion 1
#define Agent_MinorVersion 1

/* Drag answers, as the shell's methods give them. */
#define TST_DOR_NODROP 0x0UL
#define TST_DOR_NEVERDROP 0x3UL
#define TST_DRAG_COPY_OK 0x00100001UL

/* Instance data. */
typedef struct TstObjectData {
    char szTitle[32];
    long cDrops;
} TstObjectData;
typedef struct M_TstObjectData {
    long cInitData;
    unsigned long ulStyle;
    char szClassTitle[32];
} M_TstObjectData;
typedef struct TstAbstractData {
    long lSaved;
} TstAbstractData;
typedef struct M_TstAbstractData {
    long cCreated;
} M_TstAbstractData;
typedef struct AgentData {
    unsigned long hwndComm;
} AgentData;

/* Class data. */
typedef struct TstObjectClassDataStructure {
    SOMAny *classObject;
    somMToken tstQueryTitle;
    somMToken tstSetTitle;
    somMToken tstDraggedOverObject;
    somMToken tstDroppedOnObject;
} TstObjectClassDataStructure;
typedef struct M_TstObjectClassDataStructure {
    SOMAny *classObject;
    somMToken tstclsInitData;
    somMToken tstclsQueryTitle;
    somMToken tstclsQueryStyle;
} M_TstObjectClassDataStructure;
typedef struct TstAbstractClassDataStructure {
    SOMAny *classObject;
    somMToken tstSaveState;
} TstAbstractClassDataStructure;
typedef struct M_TstAbstractClassDataStructure {
    SOMAny *classObject;
    somMToken tstclsCreateObject;
} M_TstAbstractClassDataStructure;
typedef struct AgentClassDataStructure {
    SOMAny *classObject;
} AgentClassDataStructure;
typedef struct M_AgentClassDataStructure {
    SOMAny *classObject;
} M_AgentClassDataStructure;

extern TstObjectClassDataStructure TstObjectClassData;
extern somCClassDataStructure TstObjectCClassData;
extern M_TstObjectClassDataStructure M_TstObjectClassData;
extern somCClassDataStructure M_TstObjectCClassData;
extern TstAbstractClassDataStructure TstAbstractClassData;
extern somCClassDataStructure TstAbstractCClassData;
extern M_TstAbstractClassDataStructure M_TstAbstractClassData;
extern somCClassDataStructure M_TstAbstractCClassData;
extern AgentClassDataStructure AgentClassData;
extern somCClassDataStructure AgentCClassData;
extern M_AgentClassDataStructure M_AgentClassData;
extern somCClassDataStructure M_AgentCClassData;

SOMAny *TstObjectNewClass(integer4 major, integer4 minor);
SOMAny *M_TstObjectNewClass(integer4 major, integer4 minor);
SOMAny *TstAbstractNewClass(integer4 major, integer4 minor);
SOMAny *M_TstAbstractNewClass(integer4 major, integer4 minor);
SOMAny *AgentNewClass(integer4 major, integer4 minor);
SOMAny *M_AgentNewClass(integer4 major, integer4 minor);
/* Looks for a parent that does not exist, and so ends in SOMError. */
SOMAny *OrphanNewClass(integer4 major, integer4 minor);

/* Method procedure types and calls. */
typedef char *(SOMLINK *somTD_TstObject_tstQueryTitle)(TstObject *somSelf);
typedef void(SOMLINK *somTD_TstObject_tstSetTitle)(TstObject *somSelf, const char *pszTitle);
typedef unsigned long(SOMLINK *somTD_TstObject_tstDraggedOverObject)(TstObject *somSelf,
                                                                     SOMAny *over);
typedef boolean(SOMLINK *somTD_TstObject_tstDroppedOnObject)(TstObject *somSelf, SOMAny *on);
typedef void(SOMLINK *somTD_M_TstObject_tstclsInitData)(M_TstObject *somSelf);
typedef char *(SOMLINK *somTD_M_TstObject_tstclsQueryTitle)(M_TstObject *somSelf);
typedef unsigned long(SOMLINK *somTD_M_TstObject_tstclsQueryStyle)(M_TstObject *somSelf);
typedef long(SOMLINK *somTD_TstAbstract_tstSaveState)(TstAbstract *somSelf);
typedef SOMAny *(SOMLINK *somTD_M_TstAbstract_tstclsCreateObject)(M_TstAbstract *somSelf);

#define _tstQueryTitle(somSelf) SOM_Resolve(somSelf, TstObject, tstQueryTitle)(somSelf)
#define _tstSetTitle(somSelf, psz) SOM_Resolve(somSelf, TstObject, tstSetTitle)(somSelf, psz)
#define _tstDraggedOverObject(somSelf, o)                                                          \
    SOM_Resolve(somSelf, TstObject, tstDraggedOverObject)(somSelf, o)
#define _tstDroppedOnObject(somSelf, o)                                                            \
    SOM_Resolve(somSelf, TstObject, tstDroppedOnObject)(somSelf, o)
#define _tstclsInitData(somSelf) SOM_Resolve(somSelf, M_TstObject, tstclsInitData)(somSelf)
#define _tstclsQueryTitle(somSelf) SOM_Resolve(somSelf, M_TstObject, tstclsQueryTitle)(somSelf)
#define _tstclsQueryStyle(somSelf) SOM_Resolve(somSelf, M_TstObject, tstclsQueryStyle)(somSelf)
#define _tstSaveState(somSelf) SOM_Resolve(somSelf, TstAbstract, tstSaveState)(somSelf)
#define _tstclsCreateObject(somSelf)                                                               \
    SOM_Resolve(somSelf, M_TstAbstract, tstclsCreateObject)(somSelf)

/* What the methods did, in order: "Class:method;" per call. */
extern char szTstLog[1024];
void TstLogClear(void);
/* Objects whose somUninit ran. */
extern long cTstUninits;

/* The implementations, so tests can compare what a table holds. */
unsigned long SOMLINK TstObject_tstDraggedOverObject(TstObject *somSelf, SOMAny *over);
unsigned long SOMLINK TstAbstract_tstDraggedOverObject(TstAbstract *somSelf, SOMAny *over);
unsigned long SOMLINK Agent_tstDraggedOverObject(Agent *somSelf, SOMAny *over);

SOM_EXTERN_C_END

#endif
