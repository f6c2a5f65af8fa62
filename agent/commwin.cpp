/* commwin: the communication thread, its object window "CommWindow", and the handlers of the
   requests that the program and the agent object send to it. Only code in the shell's process may
   call the methods of shell objects; this window is where the program's requests get there. */
#include <os2.h>
#include <process.h>
#include <stdlib.h>
#include <string.h>

#include "commdata.h"
#include "commwin.h"
#include "heap.h"
#include "msg.h"
#include "orvintal.h"
#include "printf.h"
#include "protocol.h"

#define COMM_STACK_SIZE 58000
#define COMM_WINDOW_ID 1

typedef struct _INSTANCE {
    ULONG cb;
    SOMAny *somClass;
    SOMAny *somObject;
    HWND hwndDrag;
} INSTANCE, *PINSTANCE;

static PSZ pszWindowClass = (PSZ) "CommWindow";

/* Written once per window by the communication thread, read by CommwinDestroy on a shell
   thread; one aligned word needs no lock. */
static HWND hwndComm = NULLHANDLE;

/* Methods of the shell's program objects. WPObject does not introduce them, so they are found by
   name on the dropped object's own class; only wpQueryProgDetails is ever called. */
static CHAR szMN_wpAddProgramAssociationPage[] = "wpAddProgramAssociationPage";
static CHAR szMN_wpQueryProgDetails[] = "wpQueryProgDetails";
static CHAR szMN_wpSetProgDetails[] = "wpSetProgDetails";
static CHAR szMN_wpAddProgramPage[] = "wpAddProgramPage";
static CHAR szMN_wpAddProgramSessionPage[] = "wpAddProgramSessionPage";
static CHAR szMN_wpQueryAssociationFilter[] = "wpQueryAssociationFilter";
static CHAR szMN_wpQueryAssociationType[] = "wpQueryAssociationType";
static CHAR szMN_wpSetAssociationFilter[] = "wpSetAssociationFilter";
static CHAR szMN_wpSetAssociationType[] = "wpSetAssociationType";

static char *apszPgmMethodNames[] = {
    szMN_wpAddProgramAssociationPage,
    szMN_wpQueryProgDetails,
    szMN_wpSetProgDetails,
    szMN_wpAddProgramPage,
    szMN_wpAddProgramSessionPage,
    szMN_wpQueryAssociationFilter,
    szMN_wpQueryAssociationType,
    szMN_wpSetAssociationFilter,
    szMN_wpSetAssociationType,
};

#define IPGM_wpQueryProgDetails 1

static somId aidPgmMethods[] = {
    &apszPgmMethodNames[0], &apszPgmMethodNames[1], &apszPgmMethodNames[2],
    &apszPgmMethodNames[3], &apszPgmMethodNames[4], &apszPgmMethodNames[5],
    &apszPgmMethodNames[6], &apszPgmMethodNames[7], &apszPgmMethodNames[8],
};

static MRESULT EXPENTRY wpComm(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

/* ---- Request handlers ---- */

/* Whether a pointer that came in a message is a live object of the class somClass (or one derived
   from it): any process can send these messages, and a method called on anything else, or a
   method of another class, would bring the whole shell down. */
static BOOL IsObjectOf(SOMAny *somObject, SOMClass *somClass) {
    if (!somObject || !somClass || !somIsObj(somObject))
        return FALSE;
    return SOM_Resolve(somObject, SOMObject, somIsA)(somObject, somClass);
}

/* The shell object of a drag item, or NULL. Any process can send an item id, so the word in front
   of it is read only when it is there to read, and believed only when it names a shell object. */
static SOMAny *ObjectFromItemID(ULONG ulItemID) {
    ULONG cbRegion = sizeof(ULONG);
    ULONG flMem = 0;
    SOMAny *somObject;

    /* A core record starts on a word boundary, as the words in front of it do. */
    if (ulItemID < 2 * sizeof(ULONG) || ulItemID % sizeof(ULONG))
        return NULL;
    if (DosQueryMem((PVOID)(ulItemID - 2 * sizeof(ULONG)), &cbRegion, &flMem) != NO_ERROR ||
        !(flMem & PAG_COMMIT) || !(flMem & PAG_READ) || cbRegion < sizeof(ULONG))
        return NULL;
    somObject = OBJECT_FROM_PREC(ulItemID);
    if (!IsObjectOf(somObject, WPObjectClassData.classObject))
        return NULL;
    return somObject;
}

/* A name longer than its field is cut to fit, so the program always finds a terminated string. */
static VOID CopyField(PSZ pszField, ULONG cbField, PCSZ pszValue) {
    strncpy(pszField, pszValue, cbField - 1);
    pszField[cbField - 1] = '\0';
}

static VOID DragInfoRequest(ULONG ulItemID, HWND hwndRequestor) {
    SOMAny *somObject;
    SOMClass *somClass;
    POBJECTDATA pObjData;
    PPROGDETAILS ppd = NULL;
    ULONG cbProgDetails = 0;
    somTD_WPProgram_wpQueryProgDetails pfnQueryProgDetails;
    PSZ psz;

    somObject = ObjectFromItemID(ulItemID);
    if (!somObject) {
        Msg("No somObject supplied!");
        return;
    }

    pObjData = (POBJECTDATA)HeapAlloc(sizeof(OBJECTDATA));
    if (!pObjData) {
        Msg("HeapAlloc failed in DragInfoRequest!\n");
        return;
    }
    memset(pObjData, 0, sizeof(OBJECTDATA));

    somClass = SOM_Resolve(somObject, SOMObject, somGetClass)(somObject);
    psz = SOM_Resolve(somClass, SOMClass, somGetName)(somClass);
    if (psz)
        CopyField(pObjData->szClassName, sizeof(pObjData->szClassName), psz);

    psz = SOM_Resolve(somObject, WPObject, wpQueryTitle)(somObject);
    if (psz)
        CopyField(pObjData->szTitle, sizeof(pObjData->szTitle), psz);

    if (!SOM_Resolve(somObject, SOMObject, somRespondsTo)(somObject,
                                                          somIdFromString("wpQueryProgDetails")))
        pObjData->fPgmObject = FALSE;
    else {
        pfnQueryProgDetails = (somTD_WPProgram_wpQueryProgDetails)SOM_Resolve(
            somClass, SOMClass, somFindSMethodOk)(somClass, aidPgmMethods[IPGM_wpQueryProgDetails]);

        /* First the size the details need, then the details themselves. */
        pfnQueryProgDetails(somObject, NULL, &cbProgDetails);
        ppd = (PPROGDETAILS)SOMMalloc(cbProgDetails);

        if (cbProgDetails && ppd && pfnQueryProgDetails(somObject, ppd, &cbProgDetails)) {
            pObjData->fPgmObject = TRUE;
            if (ppd->pszExecutable)
                CopyField(pObjData->szExeName, sizeof(pObjData->szExeName), ppd->pszExecutable);
            if (ppd->pszParameters)
                CopyField(pObjData->szParms, sizeof(pObjData->szParms), ppd->pszParameters);
            if (ppd->pszStartupDir)
                CopyField(pObjData->szStartupDir, sizeof(pObjData->szStartupDir),
                          ppd->pszStartupDir);
        } else
            pObjData->fPgmObject = FALSE;

        if (ppd)
            SOMFree(ppd);
    }

    /* With the post the record becomes the program's. A record that cannot be posted has no
       other owner, so it is given back here rather than lost to the shared heap. */
    if (!WinPostMsg(hwndRequestor, UM_DRAGINFO_REPLY, (MPARAM)pObjData, (MPARAM)0))
        HeapFree(pObjData);
}

static MRESULT FormatDragItem(HWND hwndObject, PDRAGITEM pDragItem) {
    PINSTANCE pi = (PINSTANCE)WinQueryWindowPtr(hwndObject, QWL_USER);
    BOOL fSuccess = TRUE;

    if (!pi->somObject) {
        fSuccess = FALSE;
        Msg("FormatDragItem somObject not set at this point!");
    } else if (!HeapIsBlock(pDragItem, sizeof(DRAGITEM))) {
        /* Any process can send this message; only a live block of the shared heap is written. */
        fSuccess = FALSE;
        Msg("FormatDragItem item not in the shared heap!");
    } else if (!SOM_Resolve(pi->somObject, WPObject, wpFormatDragItem)(pi->somObject, pDragItem)) {
        fSuccess = FALSE;
        Msg("wpFormatDragitem failed!");
    }
    return (MRESULT)fSuccess;
}

static VOID SetSomObject(HWND hwndObject, HOBJECT hObj) {
    PINSTANCE pi = (PINSTANCE)WinQueryWindowPtr(hwndObject, QWL_USER);
    OrvintalData *somThis;

    SOMAny *somObject;

    somObject = SOM_Resolve(pi->somClass, M_WPObject, wpclsQueryObject)(pi->somClass, hObj);
    /* Any process can post a handle: one that names no agent object (nothing, or an object of
       another class, whose data the agent's token does not locate) changes nothing, so a stray
       post cannot undo the handshake. */
    if (!IsObjectOf(somObject, OrvintalClassData.classObject))
        return;
    pi->somObject = somObject;

    /* From now on a drop of the agent object is reported to this window. */
    somThis = (OrvintalData *)somDataResolve(pi->somObject, OrvintalCClassData.instanceDataToken);
    if (somThis)
        somThis->hwndComm = hwndObject;
}

static MRESULT BeenDroppedOn(HWND hwndObject, SOMAny *somObject) {
    PINSTANCE pi = (PINSTANCE)WinQueryWindowPtr(hwndObject, QWL_USER);
    HOBJECT hObj;

    if (!IsObjectOf(somObject, WPObjectClassData.classObject)) {
        Msg("BeenDroppedOn object not known!");
        return (MRESULT)FALSE;
    }
    hObj = SOM_Resolve(somObject, WPObject, wpQueryHandle)(somObject);

    /* Sent, so that the program has applied the icon before the shell's drop call returns. */
    if (pi->hwndDrag)
        WinSendMsg(pi->hwndDrag, UM_BEEN_DROPPED_ON, (MPARAM)hObj, (MPARAM)0);
    return (MRESULT)TRUE;
}

/* ---- The window ---- */

static MRESULT EXPENTRY wpComm(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    PINSTANCE pi;
    SOMAny *somObject;
    ULONG ulItemID;

    switch (msg) {
    case WM_CREATE:
        WinSetWindowPtr(hwnd, QWL_USER, (PVOID)mp1);
        HeapCreate();
        CommdataCreate();
        /* From this moment the program can find the window. */
        if (pCommData)
            pCommData->hwndComm = hwnd;
        break;

    case WM_DESTROY:
        pi = (PINSTANCE)WinQueryWindowPtr(hwnd, QWL_USER);
        if (pi) {
            free(pi);
            WinSetWindowPtr(hwnd, QWL_USER, NULL);
        }
        /* The block keeps naming this window; the program's sends to it simply fail. */
        CommdataDestroy();
        HeapDestroy();
        break;

    case UM_DRAGINFO_REQUEST:
        DragInfoRequest((ULONG)mp1, (HWND)(ULONG)mp2);
        return (MRESULT)0;

    case UM_FORMAT_DRAGITEM:
        return FormatDragItem(hwnd, (PDRAGITEM)mp1);

    case UM_SET_SOMOBJECT:
        SetSomObject(hwnd, (HOBJECT)(ULONG)mp1);
        return (MRESULT)0;

    case UM_BEEN_DROPPED_ON:
        return BeenDroppedOn(hwnd, (SOMAny *)mp1);

    case UM_SET_HWNDDRAG:
        pi = (PINSTANCE)WinQueryWindowPtr(hwnd, QWL_USER);
        pi->hwndDrag = (HWND)(ULONG)mp1;
        return (MRESULT)0;

    case UM_END_CONVERSATION:
        ulItemID = (ULONG)mp1;
        somObject = ObjectFromItemID(ulItemID);
        if (somObject)
            SOM_Resolve(somObject, WPObject, wpEndConversation)(somObject, ulItemID,
                                                                DMFL_TARGETSUCCESSFUL);
        return (MRESULT)0;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

/* ---- The thread ---- */

static VOID CommThread(PVOID somClassIn) {
    HAB hab;
    HMQ hmq;
    QMSG qmsg;
    PINSTANCE pi;

    hab = WinInitialize(0);
    hmq = WinCreateMsgQueue(hab, 0);

    pi = (PINSTANCE)malloc(sizeof(INSTANCE));
    if (!pi)
        Msg("Out of memory in CommThread!");
    else {
        pi->cb = sizeof(INSTANCE);
        pi->somClass = (SOMAny *)somClassIn;
        pi->somObject = NULL;
        pi->hwndDrag = NULLHANDLE;

        WinRegisterClass(hab, pszWindowClass, wpComm, 0, sizeof(PVOID));

        hwndComm = WinCreateWindow(HWND_OBJECT, pszWindowClass, NULL, 0, 0, 0, 0, 0, NULLHANDLE,
                                   HWND_TOP, COMM_WINDOW_ID, pi, NULL);
        if (hwndComm) {
            while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0))
                WinDispatchMsg(hab, &qmsg);
            WinDestroyWindow(hwndComm);
        } else {
            Msg("WinCreateWindow failed with rc(%X)", ERRORIDERROR(WinGetLastError(hab)));
            free(pi);
        }
    }

    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
}

VOID CommwinCreate(PVOID somClass) {
    /* A shell thread may show no message box: a beep and a debug line are all it can give. */
    if (_beginthread(CommThread, NULL, COMM_STACK_SIZE, somClass) == -1) {
        DosBeep(1000, 1000);
        printf("_beginthread failed in CommwinCreate\n");
    }
}

VOID CommwinDestroy(VOID) {
    if (hwndComm)
        WinPostMsg(hwndComm, WM_QUIT, (MPARAM)0, (MPARAM)0);
}
