/* orvintal: the class Orvintal (parent WPAbstract) and its metaclass M_Orvintal (parent
   M_WPAbstract), their construction through SOM, the module entry, and the seven method overrides
   through which the shell hands the library its threads. */
#include <os2.h>

#include "commwin.h"
#include "orvintal.h"
#include "protocol.h"

/* Trace lines and error reports name this file without the folders of the build. */
#define ORVINTAL_FILE __FILE_NAME__

#define AgentMethodDebug(pszClass, pszMethod)                                                      \
    do {                                                                                           \
        if (SOM_TraceLevel > 0)                                                                    \
            somPrintf("\"%s\": %d:\tIn %s:%s \n", ORVINTAL_FILE, __LINE__, (pszClass),             \
                      (pszMethod));                                                                \
    } while (0)

#define AGENT_CLASS "Orvintal"
#define AGENT_METACLASS "M_Orvintal"

/* Bits added to the parent's class style: no templates, no printing. */
#define AGENT_CLASS_STYLE (CLSSTYLE_DONTTEMPLATE | CLSSTYLE_NEVERPRINT)
#define AGENT_TRACE_LEVEL 2
#define UNINIT_PAUSE_MS 2500

/* The class data: zero in every process until the classes are built there. */
OrvintalClassDataStructure SOMDLINK OrvintalClassData;
OrvintalCClassDataStructure SOMDLINK OrvintalCClassData;
M_OrvintalClassDataStructure SOMDLINK M_OrvintalClassData;
M_OrvintalCClassDataStructure SOMDLINK M_OrvintalCClassData;

/* The object model fills these while a class is built; classObject above is set only once the
   class is ready, so no caller ever gets a class under construction. */
static struct { SOMAny *classObject; } OrvintaltempClassData, M_OrvintaltempClassData;

HMODULE hmodUs;

static const CHAR szOrvintalTitle[] = "ORVINTAL";

/* ---- Overrides of the agent object's methods ---- */

static MRESULT SOMLINK Agent_wpDraggedOverObject(Orvintal *somSelf, WPObject *DraggedOverObject) {
    AgentMethodDebug(AGENT_CLASS, "Agent_wpDraggedOverObject");

    SOM_ParentResolve(WPObject, OrvintalCClassData.parentMtab,
                      wpDraggedOverObject)(somSelf, DraggedOverObject);

    /* The program's icons travel as the agent object, so every shell object must accept it. */
    return MRFROM2SHORT(DOR_DROP, DO_COPY);
}

static BOOL SOMLINK Agent_wpDroppedOnObject(Orvintal *somSelf, WPObject *DroppedOnObject) {
    OrvintalData *somThis =
        (OrvintalData *)somDataResolve(somSelf, OrvintalCClassData.instanceDataToken);
    AgentMethodDebug(AGENT_CLASS, "Agent_wpDroppedOnObject");

    SOM_ParentResolve(WPObject, OrvintalCClassData.parentMtab, wpDroppedOnObject)(somSelf,
                                                                                  DroppedOnObject);

    if (!somThis)
        return FALSE;

    /* Sent, not posted: the program must have applied its icon before the shell's drop ends.
       Without a live communication window the send fails and the drop is not handled. */
    return (BOOL)(ULONG)WinSendMsg(somThis->hwndComm, UM_BEEN_DROPPED_ON, (MPARAM)DroppedOnObject,
                                   (MPARAM)0);
}

/* ---- Overrides of the class methods ---- */

static ULONG SOMLINK AgentCls_wpclsQueryIconData(M_Orvintal *somSelf, PICONINFO pIconInfo) {
    (void)somSelf;
    AgentMethodDebug(AGENT_METACLASS, "AgentCls_wpclsQueryIconData");

    /* The shell asks for the icon early and often, which makes this the place to switch the
       traces on for the rest of the shell's life. */
    SOM_TraceLevel = AGENT_TRACE_LEVEL;

    if (pIconInfo) {
        pIconInfo->fFormat = ICON_RESOURCE;
        pIconInfo->hmod = hmodUs;
        pIconInfo->resid = ID_ORVINTAL_ICON;
    }
    return sizeof(ICONINFO);
}

static ULONG SOMLINK AgentCls_wpclsQueryStyle(M_Orvintal *somSelf) {
    AgentMethodDebug(AGENT_METACLASS, "AgentCls_wpclsQueryStyle");

    return SOM_ParentResolve(M_WPObject, M_OrvintalCClassData.parentMtab,
                             wpclsQueryStyle)(somSelf) |
           AGENT_CLASS_STYLE;
}

static PSZ SOMLINK AgentCls_wpclsQueryTitle(M_Orvintal *somSelf) {
    (void)somSelf;
    AgentMethodDebug(AGENT_METACLASS, "AgentCls_wpclsQueryTitle");

    return (PSZ)szOrvintalTitle;
}

static void SOMLINK AgentCls_wpclsInitData(M_Orvintal *somSelf) {
    AgentMethodDebug(AGENT_METACLASS, "AgentCls_wpclsInitData");

    /* The communication thread lives as long as the class does. */
    CommwinCreate(somSelf);

    SOM_ParentResolve(M_WPObject, M_OrvintalCClassData.parentMtab, wpclsInitData)(somSelf);
}

static void SOMLINK AgentCls_wpclsUnInitData(M_Orvintal *somSelf) {
    AgentMethodDebug(AGENT_METACLASS, "AgentCls_wpclsUnInitData");

    /* Nothing else tells the communication thread's end apart from the parent's clean-up, so it
       gets this long to destroy its window and let go of the shared memory. */
    CommwinDestroy();
    DosSleep(UNINIT_PAUSE_MS);

    SOM_ParentResolve(M_WPObject, M_OrvintalCClassData.parentMtab, wpclsUnInitData)(somSelf);
}

/* ---- Override tables: identifiers are addresses of pointers to the method names ---- */

static CHAR szMN_wpDraggedOverObject[] = "wpDraggedOverObject";
static CHAR szMN_wpDroppedOnObject[] = "wpDroppedOnObject";
static CHAR szMN_wpclsQueryIconData[] = "wpclsQueryIconData";
static CHAR szMN_wpclsQueryStyle[] = "wpclsQueryStyle";
static CHAR szMN_wpclsQueryTitle[] = "wpclsQueryTitle";
static CHAR szMN_wpclsInitData[] = "wpclsInitData";
static CHAR szMN_wpclsUnInitData[] = "wpclsUnInitData";

static char *somMN_wpDraggedOverObject = szMN_wpDraggedOverObject;
static char *somMN_wpDroppedOnObject = szMN_wpDroppedOnObject;
static char *somMN_wpclsQueryIconData = szMN_wpclsQueryIconData;
static char *somMN_wpclsQueryStyle = szMN_wpclsQueryStyle;
static char *somMN_wpclsQueryTitle = szMN_wpclsQueryTitle;
static char *somMN_wpclsInitData = szMN_wpclsInitData;
static char *somMN_wpclsUnInitData = szMN_wpclsUnInitData;

static somId somId_wpDraggedOverObject = &somMN_wpDraggedOverObject;
static somId somId_wpDroppedOnObject = &somMN_wpDroppedOnObject;
static somId somId_wpclsQueryIconData = &somMN_wpclsQueryIconData;
static somId somId_wpclsQueryStyle = &somMN_wpclsQueryStyle;
static somId somId_wpclsQueryTitle = &somMN_wpclsQueryTitle;
static somId somId_wpclsInitData = &somMN_wpclsInitData;
static somId somId_wpclsUnInitData = &somMN_wpclsUnInitData;

static somOverrideMethod_t OrvintalOM[] = {
    {&somId_wpDraggedOverObject, (somMethodProc *)Agent_wpDraggedOverObject},
    {&somId_wpDroppedOnObject, (somMethodProc *)Agent_wpDroppedOnObject},
};

static somOverrideMethod_t M_OrvintalOM[] = {
    {&somId_wpclsQueryIconData, (somMethodProc *)AgentCls_wpclsQueryIconData},
    {&somId_wpclsQueryStyle, (somMethodProc *)AgentCls_wpclsQueryStyle},
    {&somId_wpclsQueryTitle, (somMethodProc *)AgentCls_wpclsQueryTitle},
    {&somId_wpclsInitData, (somMethodProc *)AgentCls_wpclsInitData},
    {&somId_wpclsUnInitData, (somMethodProc *)AgentCls_wpclsUnInitData},
};

/* ---- Building the classes ---- */

static void OrvintalsomInitializeClass(void) {
    SOMAny *somSelf = OrvintaltempClassData.classObject;
    ULONG i;

    for (i = 0; i < sizeof(OrvintalOM) / sizeof(OrvintalOM[0]); i++)
        SOM_Resolve(somSelf, SOMClass, somOverrideSMethod)(somSelf, *OrvintalOM[i].methodId,
                                                           OrvintalOM[i].method);
}

static void M_OrvintalsomInitializeClass(void) {
    SOMAny *somSelf = M_OrvintaltempClassData.classObject;
    ULONG i;

    for (i = 0; i < sizeof(M_OrvintalOM) / sizeof(M_OrvintalOM[0]); i++)
        SOM_Resolve(somSelf, SOMClass, somOverrideSMethod)(somSelf, *M_OrvintalOM[i].methodId,
                                                           M_OrvintalOM[i].method);
}

static void SOMLINK OrvintalsomCreateClass(SOMClass *pClsObj, SOMClass *mClsObj) {
    SOMAny *somSelf;

    OrvintaltempClassData.classObject = SOM_Resolve(mClsObj, SOMClass, somNew)(mClsObj);
    somSelf = OrvintaltempClassData.classObject;
    /* Out of memory the object model has reported it; there is no class to go on with. */
    if (!somSelf)
        return;

    SOM_Resolve(somSelf, SOMClass, somInitClass)(somSelf, AGENT_CLASS, pClsObj,
                                                 sizeof(OrvintalData), 0, Orvintal_MajorVersion,
                                                 Orvintal_MinorVersion);
    OrvintalCClassData.instanceDataToken =
        SOM_Resolve(somSelf, SOMClass, somGetInstanceToken)(somSelf);
    OrvintalsomInitializeClass();
    OrvintalCClassData.parentMtab = SOM_Resolve(somSelf, SOMClass, somGetPClsMtab)(somSelf);
    SOM_Resolve(somSelf, SOMClass, somSetClassData)(somSelf,
                                                    (somClassDataStructure *)&OrvintalClassData);
    SOM_Resolve(somSelf, SOMClass, somClassReady)(somSelf);
    OrvintalClassData.classObject = OrvintaltempClassData.classObject;
}

static void SOMLINK M_OrvintalsomCreateClass(SOMClass *pClsObj, SOMClass *mClsObj) {
    SOMAny *somSelf;

    M_OrvintaltempClassData.classObject = SOM_Resolve(mClsObj, SOMClass, somNew)(mClsObj);
    somSelf = M_OrvintaltempClassData.classObject;
    if (!somSelf)
        return;

    SOM_Resolve(somSelf, SOMClass, somInitClass)(somSelf, AGENT_METACLASS, pClsObj, 0, 0,
                                                 M_Orvintal_MajorVersion, M_Orvintal_MinorVersion);
    /* The metaclass has no data of its own; the token is kept all the same, like the class's. */
    M_OrvintalCClassData.instanceDataToken =
        SOM_Resolve(somSelf, SOMClass, somGetInstanceToken)(somSelf);
    M_OrvintalsomInitializeClass();
    M_OrvintalCClassData.parentMtab = SOM_Resolve(somSelf, SOMClass, somGetPClsMtab)(somSelf);
    SOM_Resolve(somSelf, SOMClass, somSetClassData)(somSelf,
                                                    (somClassDataStructure *)&M_OrvintalClassData);
    SOM_Resolve(somSelf, SOMClass, somClassReady)(somSelf);
    M_OrvintalClassData.classObject = M_OrvintaltempClassData.classObject;
}

static SOMClass *FindClass(const char *pszClassName, integer4 majorVersion, integer4 minorVersion) {
    return SOM_Resolve(SOMClassMgrObject, SOMClassMgr, somFindClass)(
        SOMClassMgrObject, somIdFromString(pszClassName), majorVersion, minorVersion);
}

/* Should the object model's error routine return from a fatal error, the class is left unbuilt
   and the caller gets a null class object: going on without a class manager, parent or
   metaclass would only fail further inside the object model. */

SOMAny *SOMLINK M_OrvintalNewClass(integer4 scemajorVersion, integer4 sceminorVersion) {
    SOMClass *pClsObj;
    SOMClass *mClsObj;

    if ((scemajorVersion != 0 && scemajorVersion != M_Orvintal_MajorVersion) ||
        (sceminorVersion != 0 && sceminorVersion > M_Orvintal_MinorVersion)) {
        somPrintf("M_OrvintalNewClass: Error, bad version numbers.\n");
        SOMError(SOMERROR_BadVersion, ORVINTAL_FILE, __LINE__);
    }

    if (M_OrvintalClassData.classObject)
        return M_OrvintalClassData.classObject;

    if (!SOMClassMgrObject) {
        somEnvironmentNew();
        if (!SOMClassMgrObject) {
            SOMError(SOMERROR_CouldNotStartup, ORVINTAL_FILE, __LINE__);
            return NULL;
        }
    }

    M_WPAbstractNewClass(M_WPAbstract_MajorVersion, M_WPAbstract_MinorVersion);

    pClsObj = FindClass("M_WPAbstract", M_WPAbstract_MajorVersion, M_WPAbstract_MinorVersion);
    if (!pClsObj) {
        SOMError(SOMERROR_NoParentClass, ORVINTAL_FILE, __LINE__);
        return NULL;
    }

    /* The metaclass of M_Orvintal is whatever class M_WPAbstract itself is an instance of. */
    mClsObj = SOM_GetClass(pClsObj);

    somConstructClass(M_OrvintalsomCreateClass, pClsObj, mClsObj,
                      (somClassDataStructure *)&M_OrvintaltempClassData);
    return M_OrvintalClassData.classObject;
}

SOMAny *SOMLINK OrvintalNewClass(integer4 scemajorVersion, integer4 sceminorVersion) {
    SOMClass *pClsObj;
    SOMClass *mClsObj;

    /* Checked on every call, also once the class exists: a caller that needs a newer class
       must hear of it each time. */
    if ((scemajorVersion != 0 && scemajorVersion != Orvintal_MajorVersion) ||
        (sceminorVersion != 0 && sceminorVersion > Orvintal_MinorVersion)) {
        somPrintf("OrvintalNewClass: Error, bad version numbers.\n");
        SOMError(SOMERROR_BadVersion, ORVINTAL_FILE, __LINE__);
    }

    if (OrvintalClassData.classObject)
        return OrvintalClassData.classObject;

    if (!SOMClassMgrObject) {
        somEnvironmentNew();
        if (!SOMClassMgrObject) {
            SOMError(SOMERROR_CouldNotStartup, ORVINTAL_FILE, __LINE__);
            return NULL;
        }
    }

    WPAbstractNewClass(WPAbstract_MajorVersion, WPAbstract_MinorVersion);

    pClsObj = FindClass("WPAbstract", WPAbstract_MajorVersion, WPAbstract_MinorVersion);
    if (!pClsObj) {
        SOMError(SOMERROR_NoParentClass, ORVINTAL_FILE, __LINE__);
        return NULL;
    }

    M_OrvintalNewClass(0, 0);
    mClsObj = FindClass(AGENT_METACLASS, 0, 0);
    if (!mClsObj) {
        SOMError(SOMERROR_NoMetaClass, ORVINTAL_FILE, __LINE__);
        return NULL;
    }

    somConstructClass(OrvintalsomCreateClass, pClsObj, mClsObj,
                      (somClassDataStructure *)&OrvintaltempClassData);
    return OrvintalClassData.classObject;
}

/* ---- Module entry ---- */

extern "C" __attribute__((visibility("default"))) ULONG APIENTRY _DLL_InitTerm(ULONG ulHMod,
                                                                               ULONG fl);

/* The system loader runs this module's C and C++ start-up before it calls here with 0 and its
   clean-up after the call with 1, and refuses the load itself should the start-up fail; what is
   left for the entry is the module handle, the home of the class icon. */
ULONG APIENTRY _DLL_InitTerm(ULONG ulHMod, ULONG fl) {
    if (fl != 0)
        return 1;

    hmodUs = (HMODULE)ulHMod;
    return 1;
}
