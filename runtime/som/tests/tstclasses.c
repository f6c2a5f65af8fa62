/* The test class tree. TstObject, TstAbstract and their metaclasses are written the way the
   shell writes its classes (convenience macros); Agent and M_Agent the way a class library
   writes its class (explicit somTestCls and somResolve calls, override tables). */
#include "tstclasses.h"

#include <string.h>

char szTstLog[1024];
long cTstUninits;

void TstLogClear(void) {
    szTstLog[0] = '\0';
}

static void TstLog(const char *pszClass, const char *pszMethod) {
    size_t cb = strlen(szTstLog);
    size_t cbNeeded = strlen(pszClass) + strlen(pszMethod) + 2;
    if (cb + cbNeeded < sizeof szTstLog) {
        strcat(szTstLog, pszClass);
        strcat(szTstLog, ":");
        strcat(szTstLog, pszMethod);
        strcat(szTstLog, ";");
    }
}

/* ------------------------------------------------------------------ TstObject, M_TstObject */

TstObjectClassDataStructure TstObjectClassData;
somCClassDataStructure TstObjectCClassData;
M_TstObjectClassDataStructure M_TstObjectClassData;
somCClassDataStructure M_TstObjectCClassData;
static struct { SOMAny *classObject; } TstObjecttempClassData, M_TstObjecttempClassData;

#define TstObjectGetData(somSelf)                                                                  \
    ((TstObjectData *)somDataResolve(somSelf, TstObjectCClassData.instanceDataToken))
#define M_TstObjectGetData(somSelf)                                                                \
    ((M_TstObjectData *)somDataResolve(somSelf, M_TstObjectCClassData.instanceDataToken))

static void SOMLINK TstObject_somInit(TstObject *somSelf) {
    TstObjectData *somThis = TstObjectGetData(somSelf);
    TstLog("TstObject", "somInit");
    strcpy(somThis->szTitle, "(untitled)");
    SOM_ParentResolve(SOMObject, TstObjectCClassData.parentMtab, somInit)(somSelf);
}

static void SOMLINK TstObject_somUninit(TstObject *somSelf) {
    TstLog("TstObject", "somUninit");
    cTstUninits++;
    SOM_ParentResolve(SOMObject, TstObjectCClassData.parentMtab, somUninit)(somSelf);
}

static char *SOMLINK TstObject_tstQueryTitle(TstObject *somSelf) {
    return TstObjectGetData(somSelf)->szTitle;
}

static void SOMLINK TstObject_tstSetTitle(TstObject *somSelf, const char *pszTitle) {
    TstObjectData *somThis = TstObjectGetData(somSelf);
    strncpy(somThis->szTitle, pszTitle, sizeof somThis->szTitle - 1);
    somThis->szTitle[sizeof somThis->szTitle - 1] = '\0';
}

unsigned long SOMLINK TstObject_tstDraggedOverObject(TstObject *somSelf, SOMAny *over) {
    (void)somSelf;
    (void)over;
    TstLog("TstObject", "tstDraggedOverObject");
    return TST_DOR_NODROP;
}

static boolean SOMLINK TstObject_tstDroppedOnObject(TstObject *somSelf, SOMAny *on) {
    (void)on;
    TstLog("TstObject", "tstDroppedOnObject");
    TstObjectGetData(somSelf)->cDrops++;
    return 1;
}

static void SOMLINK M_TstObject_tstclsInitData(M_TstObject *somSelf) {
    M_TstObjectData *somThis = M_TstObjectGetData(somSelf);
    TstLog("M_TstObject", "tstclsInitData");
    somThis->cInitData++;
    somThis->ulStyle = 0x1;
    strncpy(somThis->szClassTitle, _somGetName(somSelf), sizeof somThis->szClassTitle - 1);
}

static char *SOMLINK M_TstObject_tstclsQueryTitle(M_TstObject *somSelf) {
    return M_TstObjectGetData(somSelf)->szClassTitle;
}

static unsigned long SOMLINK M_TstObject_tstclsQueryStyle(M_TstObject *somSelf) {
    return M_TstObjectGetData(somSelf)->ulStyle;
}

static void SOMLINK TstObjectsomCreateClass(SOMClass *pClsObj, SOMClass *mClsObj) {
    SOMClass *cls;
    TstObjecttempClassData.classObject = _somNew(mClsObj);
    cls = TstObjecttempClassData.classObject;
    _somInitClass(cls, "TstObject", pClsObj, sizeof(TstObjectData), 4, TstObject_MajorVersion,
                  TstObject_MinorVersion);
    TstObjectCClassData.instanceDataToken = _somGetInstanceToken(cls);
    TstObjectClassData.tstQueryTitle = _somAddStaticMethod(
        cls, somIdFromString("tstQueryTitle"), somIdFromString("::TstObject::tstQueryTitle"),
        (somMethodProc *)TstObject_tstQueryTitle, NULL, NULL);
    TstObjectClassData.tstSetTitle =
        _somAddStaticMethod(cls, somIdFromString("tstSetTitle"), NULL,
                            (somMethodProc *)TstObject_tstSetTitle, NULL, NULL);
    TstObjectClassData.tstDraggedOverObject =
        _somAddStaticMethod(cls, somIdFromString("tstDraggedOverObject"), NULL,
                            (somMethodProc *)TstObject_tstDraggedOverObject, NULL, NULL);
    TstObjectClassData.tstDroppedOnObject =
        _somAddStaticMethod(cls, somIdFromString("tstDroppedOnObject"), NULL,
                            (somMethodProc *)TstObject_tstDroppedOnObject, NULL, NULL);
    _somOverrideSMethod(cls, somIdFromString("somInit"), (somMethodProc *)TstObject_somInit);
    _somOverrideSMethod(cls, somIdFromString("somUninit"), (somMethodProc *)TstObject_somUninit);
    TstObjectCClassData.parentMtab = _somGetPClsMtab(cls);
    _somSetClassData(cls, (somClassDataStructure *)&TstObjectClassData);
    _somClassReady(cls);
    TstObjectClassData.classObject = cls;
}

static void SOMLINK M_TstObjectsomCreateClass(SOMClass *pClsObj, SOMClass *mClsObj) {
    SOMClass *cls;
    M_TstObjecttempClassData.classObject = _somNew(mClsObj);
    cls = M_TstObjecttempClassData.classObject;
    _somInitClass(cls, "M_TstObject", pClsObj, sizeof(M_TstObjectData), 3, 1, 2);
    M_TstObjectCClassData.instanceDataToken = _somGetInstanceToken(cls);
    M_TstObjectClassData.tstclsInitData =
        _somAddStaticMethod(cls, somIdFromString("tstclsInitData"), NULL,
                            (somMethodProc *)M_TstObject_tstclsInitData, NULL, NULL);
    M_TstObjectClassData.tstclsQueryTitle =
        _somAddStaticMethod(cls, somIdFromString("tstclsQueryTitle"), NULL,
                            (somMethodProc *)M_TstObject_tstclsQueryTitle, NULL, NULL);
    M_TstObjectClassData.tstclsQueryStyle =
        _somAddStaticMethod(cls, somIdFromString("tstclsQueryStyle"), NULL,
                            (somMethodProc *)M_TstObject_tstclsQueryStyle, NULL, NULL);
    M_TstObjectCClassData.parentMtab = _somGetPClsMtab(cls);
    _somSetClassData(cls, (somClassDataStructure *)&M_TstObjectClassData);
    _somClassReady(cls);
    M_TstObjectClassData.classObject = cls;
}

SOMAny *M_TstObjectNewClass(integer4 major, integer4 minor) {
    SOMClass *pClsObj;
    (void)major;
    (void)minor;
    if (M_TstObjectClassData.classObject != NULL)
        return M_TstObjectClassData.classObject;
    if (SOMClassMgrObject == NULL)
        somEnvironmentNew();
    pClsObj = SOMClassNewClass(SOMClass_MajorVersion, SOMClass_MinorVersion);
    somConstructClass(M_TstObjectsomCreateClass, pClsObj, SOM_GetClass(pClsObj),
                      (somClassDataStructure *)&M_TstObjecttempClassData);
    return M_TstObjectClassData.classObject;
}

SOMAny *TstObjectNewClass(integer4 major, integer4 minor) {
    SOMClass *pClsObj;
    SOMClass *mClsObj;
    (void)major;
    (void)minor;
    if (TstObjectClassData.classObject != NULL)
        return TstObjectClassData.classObject;
    if (SOMClassMgrObject == NULL)
        somEnvironmentNew();
    pClsObj = SOMObjectNewClass(SOMObject_MajorVersion, SOMObject_MinorVersion);
    mClsObj = M_TstObjectNewClass(0, 0);
    somConstructClass(TstObjectsomCreateClass, pClsObj, mClsObj,
                      (somClassDataStructure *)&TstObjecttempClassData);
    return TstObjectClassData.classObject;
}

/* -------------------------------------------------------------- TstAbstract, M_TstAbstract */

TstAbstractClassDataStructure TstAbstractClassData;
somCClassDataStructure TstAbstractCClassData;
M_TstAbstractClassDataStructure M_TstAbstractClassData;
somCClassDataStructure M_TstAbstractCClassData;
static struct { SOMAny *classObject; } TstAbstracttempClassData, M_TstAbstracttempClassData;

static long SOMLINK TstAbstract_tstSaveState(TstAbstract *somSelf) {
    TstAbstractData *somThis =
        (TstAbstractData *)somDataResolve(somSelf, TstAbstractCClassData.instanceDataToken);
    return ++somThis->lSaved;
}

unsigned long SOMLINK TstAbstract_tstDraggedOverObject(TstAbstract *somSelf, SOMAny *over) {
    TstLog("TstAbstract", "tstDraggedOverObject");
    SOM_ParentResolve(TstObject, TstAbstractCClassData.parentMtab, tstDraggedOverObject)(somSelf,
                                                                                         over);
    return TST_DOR_NEVERDROP;
}

static boolean SOMLINK TstAbstract_tstDroppedOnObject(TstAbstract *somSelf, SOMAny *on) {
    TstLog("TstAbstract", "tstDroppedOnObject");
    SOM_ParentResolve(TstObject, TstAbstractCClassData.parentMtab, tstDroppedOnObject)(somSelf, on);
    return 0;
}

static SOMAny *SOMLINK M_TstAbstract_tstclsCreateObject(M_TstAbstract *somSelf) {
    M_TstAbstractData *somThis =
        (M_TstAbstractData *)somDataResolve(somSelf, M_TstAbstractCClassData.instanceDataToken);
    somThis->cCreated++;
    return _somNew(somSelf);
}

static unsigned long SOMLINK M_TstAbstract_tstclsQueryStyle(M_TstAbstract *somSelf) {
    return SOM_ParentResolve(M_TstObject, M_TstAbstractCClassData.parentMtab,
                             tstclsQueryStyle)(somSelf) |
           0x100;
}

static void SOMLINK TstAbstractsomCreateClass(SOMClass *pClsObj, SOMClass *mClsObj) {
    SOMClass *cls;
    TstAbstracttempClassData.classObject = _somNew(mClsObj);
    cls = TstAbstracttempClassData.classObject;
    _somInitClass(cls, "TstAbstract", pClsObj, sizeof(TstAbstractData), 1, TstAbstract_MajorVersion,
                  TstAbstract_MinorVersion);
    TstAbstractCClassData.instanceDataToken = _somGetInstanceToken(cls);
    TstAbstractClassData.tstSaveState =
        _somAddStaticMethod(cls, somIdFromString("tstSaveState"), NULL,
                            (somMethodProc *)TstAbstract_tstSaveState, NULL, NULL);
    _somOverrideSMethod(cls, somIdFromString("tstDraggedOverObject"),
                        (somMethodProc *)TstAbstract_tstDraggedOverObject);
    _somOverrideSMethod(cls, somIdFromString("tstDroppedOnObject"),
                        (somMethodProc *)TstAbstract_tstDroppedOnObject);
    TstAbstractCClassData.parentMtab = _somGetPClsMtab(cls);
    _somSetClassData(cls, (somClassDataStructure *)&TstAbstractClassData);
    _somClassReady(cls);
    TstAbstractClassData.classObject = cls;
}

static void SOMLINK M_TstAbstractsomCreateClass(SOMClass *pClsObj, SOMClass *mClsObj) {
    SOMClass *cls;
    M_TstAbstracttempClassData.classObject = _somNew(mClsObj);
    cls = M_TstAbstracttempClassData.classObject;
    _somInitClass(cls, "M_TstAbstract", pClsObj, sizeof(M_TstAbstractData), 1, 1, 2);
    M_TstAbstractCClassData.instanceDataToken = _somGetInstanceToken(cls);
    M_TstAbstractClassData.tstclsCreateObject =
        _somAddStaticMethod(cls, somIdFromString("tstclsCreateObject"), NULL,
                            (somMethodProc *)M_TstAbstract_tstclsCreateObject, NULL, NULL);
    _somOverrideSMethod(cls, somIdFromString("tstclsQueryStyle"),
                        (somMethodProc *)M_TstAbstract_tstclsQueryStyle);
    M_TstAbstractCClassData.parentMtab = _somGetPClsMtab(cls);
    _somSetClassData(cls, (somClassDataStructure *)&M_TstAbstractClassData);
    _somClassReady(cls);
    M_TstAbstractClassData.classObject = cls;
}

SOMAny *M_TstAbstractNewClass(integer4 major, integer4 minor) {
    SOMClass *pClsObj;
    (void)major;
    (void)minor;
    if (M_TstAbstractClassData.classObject != NULL)
        return M_TstAbstractClassData.classObject;
    pClsObj = M_TstObjectNewClass(1, 2);
    somConstructClass(M_TstAbstractsomCreateClass, pClsObj, SOM_GetClass(pClsObj),
                      (somClassDataStructure *)&M_TstAbstracttempClassData);
    return M_TstAbstractClassData.classObject;
}

SOMAny *TstAbstractNewClass(integer4 major, integer4 minor) {
    SOMClass *pClsObj;
    SOMClass *mClsObj;
    (void)major;
    (void)minor;
    if (TstAbstractClassData.classObject != NULL)
        return TstAbstractClassData.classObject;
    pClsObj = TstObjectNewClass(1, 2);
    mClsObj = M_TstAbstractNewClass(1, 2);
    somConstructClass(TstAbstractsomCreateClass, pClsObj, mClsObj,
                      (somClassDataStructure *)&TstAbstracttempClassData);
    return TstAbstractClassData.classObject;
}

/* --------------------------------------------------------------------------- Agent, M_Agent */

AgentClassDataStructure AgentClassData;
somCClassDataStructure AgentCClassData;
M_AgentClassDataStructure M_AgentClassData;
somCClassDataStructure M_AgentCClassData;
static struct { SOMAny *classObject; } AgenttempClassData, M_AgenttempClassData;

unsigned long SOMLINK Agent_tstDraggedOverObject(Agent *somSelf, SOMAny *over) {
    SOMMethodDebug("Agent", "Agent_tstDraggedOverObject");
    ((somTD_TstObject_tstDraggedOverObject)somParentResolve(
        AgentCClassData.parentMtab, TstObjectClassData.tstDraggedOverObject))(somSelf, over);
    return TST_DRAG_COPY_OK;
}

static boolean SOMLINK Agent_tstDroppedOnObject(Agent *somSelf, SOMAny *on) {
    AgentData *somThis = (AgentData *)somDataResolve(somSelf, AgentCClassData.instanceDataToken);
    SOMMethodDebug("Agent", "Agent_tstDroppedOnObject");
    ((somTD_TstObject_tstDroppedOnObject)somParentResolve(
        AgentCClassData.parentMtab, TstObjectClassData.tstDroppedOnObject))(somSelf, on);
    return somThis->hwndComm != 0;
}

static char *SOMLINK AgentCls_tstclsQueryTitle(M_Agent *somSelf) {
    (void)somSelf;
    SOMMethodDebug("M_Agent", "AgentCls_tstclsQueryTitle");
    return (char *)"AGENT";
}

static unsigned long SOMLINK AgentCls_tstclsQueryStyle(M_Agent *somSelf) {
    SOMMethodDebug("M_Agent", "AgentCls_tstclsQueryStyle");
    return ((somTD_M_TstObject_tstclsQueryStyle)somParentResolve(
               M_AgentCClassData.parentMtab, M_TstObjectClassData.tstclsQueryStyle))(somSelf) |
           0x90;
}

static void SOMLINK AgentCls_tstclsInitData(M_Agent *somSelf) {
    SOMMethodDebug("M_Agent", "AgentCls_tstclsInitData");
    TstLog("M_Agent", "tstclsInitData");
    ((somTD_M_TstObject_tstclsInitData)somParentResolve(
        M_AgentCClassData.parentMtab, M_TstObjectClassData.tstclsInitData))(somSelf);
}

static char *somMN_tstDraggedOverObject = "tstDraggedOverObject";
static somId somId_tstDraggedOverObject = &somMN_tstDraggedOverObject;
static char *somMN_tstDroppedOnObject = "tstDroppedOnObject";
static somId somId_tstDroppedOnObject = &somMN_tstDroppedOnObject;
static char *somMN_tstclsQueryTitle = "tstclsQueryTitle";
static somId somId_tstclsQueryTitle = &somMN_tstclsQueryTitle;
static char *somMN_tstclsQueryStyle = "tstclsQueryStyle";
static somId somId_tstclsQueryStyle = &somMN_tstclsQueryStyle;
static char *somMN_tstclsInitData = "tstclsInitData";
static somId somId_tstclsInitData = &somMN_tstclsInitData;

static somOverrideMethod_t AgentOM[] = {
    {&somId_tstDraggedOverObject, (somMethodProc *)Agent_tstDraggedOverObject},
    {&somId_tstDroppedOnObject, (somMethodProc *)Agent_tstDroppedOnObject},
};
static somOverrideMethod_t M_AgentOM[] = {
    {&somId_tstclsQueryStyle, (somMethodProc *)AgentCls_tstclsQueryStyle},
    {&somId_tstclsQueryTitle, (somMethodProc *)AgentCls_tstclsQueryTitle},
    {&somId_tstclsInitData, (somMethodProc *)AgentCls_tstclsInitData},
};

/* A method of a kernel class called the way the class library calls one. */
#define CALL(cls, method, obj)                                                                     \
    ((somTD_##cls##_##method)somResolve(                                                           \
        somTestCls((SOMAny *)(obj), cls##ClassData.classObject, __FILE__, __LINE__),               \
        cls##ClassData.method))

static void AgentsomInitializeClass(SOMClass *cls, somOverrideMethod_t *pom, int c) {
    int i;
    for (i = 0; i < c; i++)
        CALL(SOMClass, somOverrideSMethod, cls)(cls, *pom[i].methodId, pom[i].method);
}

static void SOMLINK AgentsomCreateClass(SOMClass *pClsObj, SOMClass *mClsObj) {
    AgenttempClassData.classObject = CALL(SOMClass, somNew, mClsObj)(mClsObj);
    CALL(SOMClass, somInitClass, AgenttempClassData.classObject)
    (AgenttempClassData.classObject, "Agent", pClsObj, sizeof(AgentData), 0, Agent_MajorVersion,
     Agent_MinorVersion);
    AgentCClassData.instanceDataToken =
        CALL(SOMClass, somGetInstanceToken,
             AgenttempClassData.classObject)(AgenttempClassData.classObject);
    AgentsomInitializeClass(AgenttempClassData.classObject, AgentOM, 2);
    AgentCClassData.parentMtab = CALL(SOMClass, somGetPClsMtab, AgenttempClassData.classObject)(
        AgenttempClassData.classObject);
    CALL(SOMClass, somSetClassData, AgenttempClassData.classObject)
    (AgenttempClassData.classObject, (somClassDataStructure *)&AgentClassData);
    CALL(SOMClass, somClassReady, AgenttempClassData.classObject)(AgenttempClassData.classObject);
    AgentClassData.classObject = AgenttempClassData.classObject;
}

static void SOMLINK M_AgentsomCreateClass(SOMClass *pClsObj, SOMClass *mClsObj) {
    M_AgenttempClassData.classObject = CALL(SOMClass, somNew, mClsObj)(mClsObj);
    CALL(SOMClass, somInitClass, M_AgenttempClassData.classObject)
    (M_AgenttempClassData.classObject, "M_Agent", pClsObj, 0, 0, 1, 1);
    M_AgentCClassData.instanceDataToken =
        CALL(SOMClass, somGetInstanceToken,
             M_AgenttempClassData.classObject)(M_AgenttempClassData.classObject);
    AgentsomInitializeClass(M_AgenttempClassData.classObject, M_AgentOM, 3);
    M_AgentCClassData.parentMtab = CALL(SOMClass, somGetPClsMtab, M_AgenttempClassData.classObject)(
        M_AgenttempClassData.classObject);
    CALL(SOMClass, somSetClassData, M_AgenttempClassData.classObject)
    (M_AgenttempClassData.classObject, (somClassDataStructure *)&M_AgentClassData);
    CALL(SOMClass, somClassReady, M_AgenttempClassData.classObject)
    (M_AgenttempClassData.classObject);
    M_AgentClassData.classObject = M_AgenttempClassData.classObject;
}

static int BadVersion(integer4 major, integer4 minor) {
    return (major != 0 && major != Agent_MajorVersion) ||
           (minor != 0 && minor > Agent_MinorVersion);
}

SOMAny *M_AgentNewClass(integer4 major, integer4 minor) {
    SOMClass *pClsObj;
    if (BadVersion(major, minor)) {
        somPrintf("M_AgentNewClass: Error, bad version numbers.\n");
        SOMError(SOMERROR_BadVersion, __FILE__, __LINE__);
    }
    if (M_AgentClassData.classObject != NULL)
        return M_AgentClassData.classObject;
    if (SOMClassMgrObject == NULL)
        somEnvironmentNew();
    if (SOMClassMgrObject == NULL)
        SOMError(SOMERROR_CouldNotStartup, __FILE__, __LINE__);
    M_TstAbstractNewClass(1, 2);
    pClsObj = CALL(SOMClassMgr, somFindClass,
                   SOMClassMgrObject)(SOMClassMgrObject, somIdFromString("M_TstAbstract"), 1, 2);
    if (pClsObj == NULL) {
        SOMError(SOMERROR_NoParentClass, __FILE__, __LINE__);
        return NULL;
    }
    somConstructClass(M_AgentsomCreateClass, pClsObj, SOM_GetClass(pClsObj),
                      (somClassDataStructure *)&M_AgenttempClassData);
    return M_AgentClassData.classObject;
}

SOMAny *AgentNewClass(integer4 major, integer4 minor) {
    SOMClass *pClsObj;
    SOMClass *mClsObj;
    if (BadVersion(major, minor)) {
        somPrintf("AgentNewClass: Error, bad version numbers.\n");
        SOMError(SOMERROR_BadVersion, __FILE__, __LINE__);
    }
    if (AgentClassData.classObject != NULL)
        return AgentClassData.classObject;
    if (SOMClassMgrObject == NULL)
        somEnvironmentNew();
    if (SOMClassMgrObject == NULL)
        SOMError(SOMERROR_CouldNotStartup, __FILE__, __LINE__);
    TstAbstractNewClass(1, 2);
    pClsObj = CALL(SOMClassMgr, somFindClass,
                   SOMClassMgrObject)(SOMClassMgrObject, somIdFromString("TstAbstract"), 1, 2);
    if (pClsObj == NULL) {
        SOMError(SOMERROR_NoParentClass, __FILE__, __LINE__);
        return NULL;
    }
    M_AgentNewClass(0, 0);
    mClsObj = CALL(SOMClassMgr, somFindClass, SOMClassMgrObject)(SOMClassMgrObject,
                                                                 somIdFromString("M_Agent"), 0, 0);
    if (mClsObj == NULL) {
        SOMError(SOMERROR_NoMetaClass, __FILE__, __LINE__);
        return NULL;
    }
    somConstructClass(AgentsomCreateClass, pClsObj, mClsObj,
                      (somClassDataStructure *)&AgenttempClassData);
    return AgentClassData.classObject;
}

SOMAny *OrphanNewClass(integer4 major, integer4 minor) {
    SOMClass *pClsObj;
    (void)major;
    (void)minor;
    if (SOMClassMgrObject == NULL)
        somEnvironmentNew();
    pClsObj = CALL(SOMClassMgr, somFindClass,
                   SOMClassMgrObject)(SOMClassMgrObject, somIdFromString("NoSuchParent"), 1, 2);
    if (pClsObj == NULL)
        SOMError(SOMERROR_NoParentClass, __FILE__, __LINE__);
    return NULL;
}
