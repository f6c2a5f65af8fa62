/* TESTCLS.dll: a Workplace Shell class library for the shell's tests, built the way a class
   library builds its class: the class TestCls (parent WPAbstract) and its metaclass M_TestCls
   (parent M_WPAbstract) made through somConstructClass with override tables, parent calls
   through parentMtab and instance data through the data token.

   Its methods write "TestCls: ..." lines through somPrintf, which the shell sends to its log:
   class initialisation and its end (which takes TESTCLS_UNINIT_MS, so that a caller that does
   not wait for it can be told apart), drags over and drops on other objects with the other
   object's title. Each object counts the drops it was part of and saves the count with its
   state. The class icon is resource 1000 of the library.

   Built as STUCKCLS.dll (TESTCLASS_STUCK_THREAD), its class initialisation also starts a thread
   that never ends, which says "TestCls: stuck thread alive" every 200 ms: the shell must keep
   such a library loaded. */
#include <os2.h>
#include <process.h>

#include <string.h>

#define TESTCLS_UNINIT_MS 1500
#define TESTCLS_ICON 1000
#define TESTCLS_STYLE_BITS CLSSTYLE_NEVERPRINT

typedef SOMAny TestCls;
typedef SOMAny M_TestCls;

typedef struct TestClsData {
    ULONG cDrops;
} TestClsData;

typedef struct {
    SOMAny *classObject;
} TestClsClassDataStructure;

SOMEXTERN TestClsClassDataStructure SOMDLINK TestClsClassData;
SOMEXTERN somCClassDataStructure SOMDLINK TestClsCClassData;
SOMEXTERN TestClsClassDataStructure SOMDLINK M_TestClsClassData;
SOMEXTERN somCClassDataStructure SOMDLINK M_TestClsCClassData;
SOMEXTERN SOMClass *SOMLINK TestClsNewClass(integer4 major, integer4 minor);
SOMEXTERN SOMClass *SOMLINK M_TestClsNewClass(integer4 major, integer4 minor);
extern "C" __attribute__((visibility("default"))) ULONG _DLL_InitTerm(ULONG hmod, ULONG flag);

TestClsClassDataStructure SOMDLINK TestClsClassData;
somCClassDataStructure SOMDLINK TestClsCClassData;
TestClsClassDataStructure SOMDLINK M_TestClsClassData;
somCClassDataStructure SOMDLINK M_TestClsCClassData;
static struct { SOMAny *classObject; } TestClstempClassData, M_TestClstempClassData;

static HMODULE hmodUs;
static const char szClassTitle[] = "Test Class";
static char szClassKey[] = "TestCls";

/* ---- instance methods ---- */

static MRESULT SOMLINK TestCls_wpDraggedOverObject(TestCls *somSelf, WPObject *pTarget) {
    MRESULT mr = SOM_ParentResolve(WPObject, TestClsCClassData.parentMtab,
                                   wpDraggedOverObject)(somSelf, pTarget);
    somPrintf("TestCls: dragged over \"%s\"\n", _wpQueryTitle(pTarget));
    /* Dropped anywhere but on a program, as a copy; the parent's answer is kept for programs. */
    if (_somIsA(pTarget, WPProgramClassData.classObject))
        return mr;
    return MRFROM2SHORT(DOR_DROP, DO_COPY);
}

static BOOL SOMLINK TestCls_wpDroppedOnObject(TestCls *somSelf, WPObject *pTarget) {
    TestClsData *somThis =
        (TestClsData *)somDataResolve(somSelf, TestClsCClassData.instanceDataToken);
    SOM_ParentResolve(WPObject, TestClsCClassData.parentMtab, wpDroppedOnObject)(somSelf, pTarget);
    somThis->cDrops++;
    somPrintf("TestCls: \"%s\" dropped on \"%s\" (drop %lu)\n", _wpQueryTitle(somSelf),
              _wpQueryTitle(pTarget), (unsigned long)somThis->cDrops);
    _wpSaveDeferred(somSelf);
    return TRUE;
}

static MRESULT SOMLINK TestCls_wpEndConversation(TestCls *somSelf, ULONG ulItemID, ULONG flResult) {
    somPrintf("TestCls: \"%s\" conversation ended (%lu)\n", _wpQueryTitle(somSelf),
              (unsigned long)flResult);
    return SOM_ParentResolve(WPObject, TestClsCClassData.parentMtab,
                             wpEndConversation)(somSelf, ulItemID, flResult);
}

/* Its own pop-up menu item, after the shell's. */
#define IDM_SAYHELLO (WPMENUID_USER + 1)

static BOOL SOMLINK TestCls_wpModifyPopupMenu(TestCls *somSelf, HWND hwndMenu, HWND hwndCnr,
                                              ULONG iPosition) {
    MENUITEM mi;
    BOOL ok = SOM_ParentResolve(WPObject, TestClsCClassData.parentMtab,
                                wpModifyPopupMenu)(somSelf, hwndMenu, hwndCnr, iPosition);
    memset(&mi, 0, sizeof mi);
    mi.iPosition = MIT_END;
    mi.afStyle = MIS_TEXT;
    mi.id = IDM_SAYHELLO;
    WinSendMsg(hwndMenu, MM_INSERTITEM, MPFROMP(&mi), MPFROMP("~Say hello"));
    return ok;
}

static BOOL SOMLINK TestCls_wpMenuItemSelected(TestCls *somSelf, HWND hwndFrame, ULONG ulMenuId) {
    if (ulMenuId == IDM_SAYHELLO) {
        somPrintf("TestCls: \"%s\" says hello\n", _wpQueryTitle(somSelf));
        return TRUE;
    }
    return SOM_ParentResolve(WPObject, TestClsCClassData.parentMtab,
                             wpMenuItemSelected)(somSelf, hwndFrame, ulMenuId);
}

static BOOL SOMLINK TestCls_wpSaveState(TestCls *somSelf) {
    TestClsData *somThis =
        (TestClsData *)somDataResolve(somSelf, TestClsCClassData.instanceDataToken);
    _wpSaveLong(somSelf, szClassKey, 1, somThis->cDrops);
    return SOM_ParentResolve(WPObject, TestClsCClassData.parentMtab, wpSaveState)(somSelf);
}

static BOOL SOMLINK TestCls_wpRestoreState(TestCls *somSelf, ULONG ulReserved) {
    TestClsData *somThis =
        (TestClsData *)somDataResolve(somSelf, TestClsCClassData.instanceDataToken);
    ULONG c = 0;
    if (_wpRestoreLong(somSelf, szClassKey, 1, &c))
        somThis->cDrops = c;
    somPrintf("TestCls: \"%s\" restored with %lu drops\n", _wpQueryTitle(somSelf),
              (unsigned long)somThis->cDrops);
    return SOM_ParentResolve(WPObject, TestClsCClassData.parentMtab, wpRestoreState)(somSelf,
                                                                                     ulReserved);
}

/* ---- class methods ---- */

static PSZ SOMLINK TestClsCls_wpclsQueryTitle(M_TestCls *somSelf) {
    (void)somSelf;
    return (PSZ)szClassTitle;
}

static ULONG SOMLINK TestClsCls_wpclsQueryStyle(M_TestCls *somSelf) {
    return SOM_ParentResolve(M_WPObject, M_TestClsCClassData.parentMtab, wpclsQueryStyle)(somSelf) |
           TESTCLS_STYLE_BITS;
}

static ULONG SOMLINK TestClsCls_wpclsQueryIconData(M_TestCls *somSelf, PICONINFO pIconInfo) {
    (void)somSelf;
    if (pIconInfo != NULL) {
        pIconInfo->fFormat = ICON_RESOURCE;
        pIconInfo->hmod = hmodUs;
        pIconInfo->resid = TESTCLS_ICON;
    }
    return sizeof(ICONINFO);
}

#ifdef TESTCLASS_STUCK_THREAD
static void StuckThread(void *) {
    for (;;) {
        somPrintf("TestCls: stuck thread alive\n");
        DosSleep(200);
    }
}
#endif

static void SOMLINK TestClsCls_wpclsInitData(M_TestCls *somSelf) {
    somPrintf("TestCls: wpclsInitData\n");
#ifdef TESTCLASS_STUCK_THREAD
    _beginthread(StuckThread, NULL, 16384, NULL);
#endif
    SOM_ParentResolve(M_WPObject, M_TestClsCClassData.parentMtab, wpclsInitData)(somSelf);
}

static void SOMLINK TestClsCls_wpclsUnInitData(M_TestCls *somSelf) {
    somPrintf("TestCls: wpclsUnInitData begins\n");
    DosSleep(TESTCLS_UNINIT_MS);
    somPrintf("TestCls: wpclsUnInitData ends\n");
    SOM_ParentResolve(M_WPObject, M_TestClsCClassData.parentMtab, wpclsUnInitData)(somSelf);
}

/* ---- construction ---- */

static char *somMN_wpDraggedOverObject = (char *)"wpDraggedOverObject";
static char *somMN_wpDroppedOnObject = (char *)"wpDroppedOnObject";
static char *somMN_wpEndConversation = (char *)"wpEndConversation";
static char *somMN_wpSaveState = (char *)"wpSaveState";
static char *somMN_wpModifyPopupMenu = (char *)"wpModifyPopupMenu";
static char *somMN_wpMenuItemSelected = (char *)"wpMenuItemSelected";
static char *somMN_wpRestoreState = (char *)"wpRestoreState";
static char *somMN_wpclsQueryTitle = (char *)"wpclsQueryTitle";
static char *somMN_wpclsQueryStyle = (char *)"wpclsQueryStyle";
static char *somMN_wpclsQueryIconData = (char *)"wpclsQueryIconData";
static char *somMN_wpclsInitData = (char *)"wpclsInitData";
static char *somMN_wpclsUnInitData = (char *)"wpclsUnInitData";
static somId somId_wpDraggedOverObject = &somMN_wpDraggedOverObject;
static somId somId_wpDroppedOnObject = &somMN_wpDroppedOnObject;
static somId somId_wpEndConversation = &somMN_wpEndConversation;
static somId somId_wpSaveState = &somMN_wpSaveState;
static somId somId_wpModifyPopupMenu = &somMN_wpModifyPopupMenu;
static somId somId_wpMenuItemSelected = &somMN_wpMenuItemSelected;
static somId somId_wpRestoreState = &somMN_wpRestoreState;
static somId somId_wpclsQueryTitle = &somMN_wpclsQueryTitle;
static somId somId_wpclsQueryStyle = &somMN_wpclsQueryStyle;
static somId somId_wpclsQueryIconData = &somMN_wpclsQueryIconData;
static somId somId_wpclsInitData = &somMN_wpclsInitData;
static somId somId_wpclsUnInitData = &somMN_wpclsUnInitData;

static somOverrideMethod_t TestClsOM[] = {
    {&somId_wpDraggedOverObject, (somMethodProc *)TestCls_wpDraggedOverObject},
    {&somId_wpDroppedOnObject, (somMethodProc *)TestCls_wpDroppedOnObject},
    {&somId_wpEndConversation, (somMethodProc *)TestCls_wpEndConversation},
    {&somId_wpSaveState, (somMethodProc *)TestCls_wpSaveState},
    {&somId_wpRestoreState, (somMethodProc *)TestCls_wpRestoreState},
    {&somId_wpModifyPopupMenu, (somMethodProc *)TestCls_wpModifyPopupMenu},
    {&somId_wpMenuItemSelected, (somMethodProc *)TestCls_wpMenuItemSelected},
};
static somOverrideMethod_t M_TestClsOM[] = {
    {&somId_wpclsQueryIconData, (somMethodProc *)TestClsCls_wpclsQueryIconData},
    {&somId_wpclsQueryStyle, (somMethodProc *)TestClsCls_wpclsQueryStyle},
    {&somId_wpclsQueryTitle, (somMethodProc *)TestClsCls_wpclsQueryTitle},
    {&somId_wpclsInitData, (somMethodProc *)TestClsCls_wpclsInitData},
    {&somId_wpclsUnInitData, (somMethodProc *)TestClsCls_wpclsUnInitData},
};

/* A method of a kernel class, called as a class library calls one: class test, then resolve. */
#define CALL(cls, method, obj)                                                                     \
    ((somTD_##cls##_##method)somResolve(                                                           \
        somTestCls((SOMAny *)(obj), cls##ClassData.classObject, __FILE__, __LINE__),               \
        cls##ClassData.method))

static void Build(SOMClass *pMeta, SOMClass *pParent, SOMAny **ppTemp, const char *pszName,
                  integer4 cbInstance, somCClassDataStructure *pcds, somOverrideMethod_t *pom,
                  int cOverrides, TestClsClassDataStructure *pcd) {
    SOMClass *cls;
    int i;
    *ppTemp = CALL(SOMClass, somNew, pMeta)(pMeta);
    cls = *ppTemp;
    CALL(SOMClass, somInitClass, cls)(cls, pszName, pParent, cbInstance, 0, 1, 1);
    pcds->instanceDataToken = CALL(SOMClass, somGetInstanceToken, cls)(cls);
    for (i = 0; i < cOverrides; i++)
        CALL(SOMClass, somOverrideSMethod, cls)(cls, *pom[i].methodId, pom[i].method);
    pcds->parentMtab = CALL(SOMClass, somGetPClsMtab, cls)(cls);
    CALL(SOMClass, somSetClassData, cls)(cls, (somClassDataStructure *)pcd);
    CALL(SOMClass, somClassReady, cls)(cls);
    pcd->classObject = cls;
}

static void SOMLINK TestClssomCreateClass(SOMClass *pClsObj, SOMClass *mClsObj) {
    Build(mClsObj, pClsObj, &TestClstempClassData.classObject, "TestCls", sizeof(TestClsData),
          &TestClsCClassData, TestClsOM, (int)(sizeof TestClsOM / sizeof TestClsOM[0]),
          &TestClsClassData);
}

static void SOMLINK M_TestClssomCreateClass(SOMClass *pClsObj, SOMClass *mClsObj) {
    Build(mClsObj, pClsObj, &M_TestClstempClassData.classObject, "M_TestCls", 0,
          &M_TestClsCClassData, M_TestClsOM, (int)(sizeof M_TestClsOM / sizeof M_TestClsOM[0]),
          &M_TestClsClassData);
}

static BOOL BadVersion(integer4 major, integer4 minor) {
    return (major != 0 && major != 1) || (minor != 0 && minor > 1);
}

SOMClass *SOMLINK M_TestClsNewClass(integer4 major, integer4 minor) {
    SOMClass *pParent;
    if (BadVersion(major, minor)) {
        somPrintf("M_TestClsNewClass: Error, bad version numbers.\n");
        SOMError(SOMERROR_BadVersion, __FILE__, __LINE__);
    }
    if (M_TestClsClassData.classObject != NULL)
        return M_TestClsClassData.classObject;
    if (SOMClassMgrObject == NULL && somEnvironmentNew() == NULL)
        SOMError(SOMERROR_CouldNotStartup, __FILE__, __LINE__);
    M_WPAbstractNewClass(1, 2);
    pParent = CALL(SOMClassMgr, somFindClass,
                   SOMClassMgrObject)(SOMClassMgrObject, somIdFromString("M_WPAbstract"), 1, 2);
    if (pParent == NULL)
        SOMError(SOMERROR_NoParentClass, __FILE__, __LINE__);
    somConstructClass(M_TestClssomCreateClass, pParent, SOM_GetClass(pParent),
                      (somClassDataStructure *)&M_TestClstempClassData);
    return M_TestClsClassData.classObject;
}

SOMClass *SOMLINK TestClsNewClass(integer4 major, integer4 minor) {
    SOMClass *pParent;
    SOMClass *pMeta;
    if (BadVersion(major, minor)) {
        somPrintf("TestClsNewClass: Error, bad version numbers.\n");
        SOMError(SOMERROR_BadVersion, __FILE__, __LINE__);
    }
    if (TestClsClassData.classObject != NULL)
        return TestClsClassData.classObject;
    if (SOMClassMgrObject == NULL && somEnvironmentNew() == NULL)
        SOMError(SOMERROR_CouldNotStartup, __FILE__, __LINE__);
    WPAbstractNewClass(1, 2);
    pParent = CALL(SOMClassMgr, somFindClass,
                   SOMClassMgrObject)(SOMClassMgrObject, somIdFromString("WPAbstract"), 1, 2);
    if (pParent == NULL)
        SOMError(SOMERROR_NoParentClass, __FILE__, __LINE__);
    M_TestClsNewClass(0, 0);
    pMeta = CALL(SOMClassMgr, somFindClass, SOMClassMgrObject)(SOMClassMgrObject,
                                                               somIdFromString("M_TestCls"), 0, 0);
    if (pMeta == NULL)
        SOMError(SOMERROR_NoMetaClass, __FILE__, __LINE__);
    somConstructClass(TestClssomCreateClass, pParent, pMeta,
                      (somClassDataStructure *)&TestClstempClassData);
    return TestClsClassData.classObject;
}

ULONG _DLL_InitTerm(ULONG hmod, ULONG flag) {
    if (flag == 0)
        hmodUs = hmod;
    return 1;
}
