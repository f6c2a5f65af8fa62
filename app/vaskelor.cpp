/* vaskelor: start-up and shutdown, the main window with its icon container, the frame window
   procedure, and the agent object that carries the program's requests into the shell. */
#include <os2.h>
#include <stdio.h>
#include <string.h>

#include "vaskelor.h"
#include "drag.h"
#include "commdata.h"
#include "heap.h"
#include "msg.h"
#include "protocol.h"

/* Low 16 bits of the last PM error, the form every report shows. */
#define LASTERROR(hab) (ERRORIDERROR(WinGetLastError(hab)))

#define FCF_VASKELOR                                                                               \
    (FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINBUTTON | FCF_MAXBUTTON | FCF_TASKLIST |  \
     FCF_ICON | FCF_ACCELTABLE)
#define CV_VASKELOR (CV_ICON | CA_CONTAINERTITLE | CA_TITLESEPARATOR | CA_TITLEREADONLY)
#define CCS_VASKELOR (WS_VISIBLE | CCS_MINIRECORDCORE | CCS_AUTOPOSITION | CCS_SINGLESEL)

HAB hab = NULLHANDLE;
CHAR szCurrentPath[CCHMAXPATH];
PFNWP pfnwpFrame = NULL;
HOBJECT hObjAgent = NULLHANDLE;
BOOL fCurrentPathKnown = FALSE;

static CHAR szCnrTitle[] = "Drag to a WPS object\nor drop a WPS object here";
static CHAR szFrameTitle[] = "PM/WPS Drag/Drop Sample";
static LONG cTimerIters = 0;

/* The shell's names for the agent; the shell may keep the strings it is handed, so they are
   module data rather than temporaries. */
static CHAR szAgentClass[] = "Orvintal";
static CHAR szAgentModule[] = "Orvintal";
static CHAR szAgentDll[] = "Orvintal.dll";
static CHAR szAgentObjectId[] = "<OrvintalObject>";
/* 0xFF is the non-breaking space of code pages 437 and 850: it sorts the agent apart on the
   desktop without showing. */
static CHAR szAgentTitle[] = "\xFF"
                             "Drag Agent";
static CHAR szDesktop[] = "<WP_DESKTOP>";

static CHAR szIconFileKey[] = "ICONFILE=";
/* Stands for the part of the start directory that could not be had, in reports only. */
static CHAR szUnknownDir[] = "...\\";

/* ---- Start-up, message loop and shutdown ---------------------------------------------------- */

int main(VOID) {
    HMQ hmq = NULLHANDLE;
    QMSG qmsg;
    HWND hwndFrame = NULLHANDLE;

    hab = WinInitialize(0);
    if (hab)
        hmq = WinCreateMsgQueue(hab, 0);
    else {
        /* Without PM there is no box to show: the speaker and the console are all we have. */
        DosBeep(1000, 100);
        fputs("WinInitialize failed!", stderr);
    }

    if (hmq) {
        GetCurrentPath();
        /* The window decides from the agent object whether to start the handshake, so the
           object comes first. */
        CreateOrvintal();
        hwndFrame = CreateWindow(hab);
        if (hwndFrame)
            while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0))
                WinDispatchMsg(hab, &qmsg);
    } else if (hab)
        Msg("WinCreateMsgQueue RC(%X)", LASTERROR(hab));

    /* The frame lets go of the shared memory before the agent object, which the shell may take
       down with its class, goes away. */
    if (hwndFrame)
        WinDestroyWindow(hwndFrame);
    /* Also after a failed start: an agent object left over from an earlier run goes too, so the
       next start begins from scratch. */
    DestroyOrvintal();
    if (hmq)
        WinDestroyMsgQueue(hmq);
    if (hab)
        WinTerminate(hab);
    return 0;
}

VOID GetCurrentPath(VOID) {
    PBYTE pbCurrent = (PBYTE)szCurrentPath;
    ULONG cbBuf = sizeof(szCurrentPath);
    ULONG cbUsed;
    ULONG ulDrive;
    ULONG ulCurrDriveNo = 0;
    ULONG ulDriveMap = 0;
    ULONG cbPath;
    ULONG cch;
    APIRET rc;

    rc = DosQueryCurrentDisk(&ulCurrDriveNo, &ulDriveMap);
    if (rc == NO_ERROR) {
        pbCurrent[0] = (BYTE)(ulCurrDriveNo + 64);
        pbCurrent[1] = ':';
        pbCurrent[2] = '\\';
    } else
        memcpy(pbCurrent, "C:\\", 4);
    pbCurrent += 3;

    cbUsed = 3;
    ulDrive = (ULONG)(szCurrentPath[0] - 'A' + 1);
    cbPath = cbBuf - cbUsed;
    rc = DosQueryCurrentDir(ulDrive, pbCurrent, &cbPath);
    if (rc != NO_ERROR) {
        /* A directory that cannot be named (its path does not fit, say) must not turn into the
           root, which would make drops name files that are not there: no setup string can be
           built on this one, and the frame refuses every such drop with its report. The icons
           are still searched for relative to the current directory. */
        strcpy((PCHAR)pbCurrent, szUnknownDir);
        fCurrentPathKnown = FALSE;
        return;
    }
    fCurrentPathKnown = TRUE;
    szCurrentPath[cbBuf - 1] = '\0';

    cch = strlen(szCurrentPath);
    if (szCurrentPath[cch - 1] != '\\') {
        /* A directory that fills the buffer keeps no room for the separator; it is left without
           one rather than cut, and no icon setup string built on it can fit its own buffer, so
           the frame refuses every such drop with a report instead of naming a wrong file. */
        if (cch + 1 < cbBuf) {
            szCurrentPath[cch] = '\\';
            szCurrentPath[cch + 1] = '\0';
        }
    }
}

/* ---- Main window and icon container --------------------------------------------------------- */

HWND CreateWindow(HAB hab) {
    FRAMECDATA fcdata;
    CNRINFO cnrinfo;
    HWND hwndFrame = NULLHANDLE;
    HWND hwndCnr = NULLHANDLE;
    ERRORID e;

    memset(&fcdata, 0, sizeof(fcdata));
    fcdata.cb = sizeof(FRAMECDATA);
    fcdata.idResources = ID_RESOURCES;
    fcdata.flCreateFlags = FCF_VASKELOR;

    /* Created invisible: it is shown once it has its place and its container. */
    hwndFrame = WinCreateWindow(HWND_DESKTOP, WC_FRAME, NULL, WS_CLIPCHILDREN | FS_NOBYTEALIGN, 0,
                                0, 0, 0, NULLHANDLE, HWND_TOP, ID_FRAME, &fcdata, NULL);
    if (!hwndFrame) {
        Msg("WinCreateWindow(hwndFrame) RC(%X)", LASTERROR(hab));
        return NULLHANDLE;
    }

    pfnwpFrame = WinSubclassWindow(hwndFrame, wpFrame);
    if (!pfnwpFrame) {
        WinDestroyWindow(hwndFrame);
        e = LASTERROR(hab);
        Msg("WinSubclassWindow RC(%X)", e);
        return NULLHANDLE;
    }

    hwndCnr = WinCreateWindow(hwndFrame, WC_CONTAINER, NULL, CCS_VASKELOR, 0, 0, 0, 0, hwndFrame,
                              HWND_TOP, FID_CLIENT, NULL, NULL);
    if (!hwndCnr) {
        WinDestroyWindow(hwndFrame);
        e = LASTERROR(hab);
        Msg("WinCreateWindow(hwndCnr) RC(%X)", e);
        return NULLHANDLE;
    }
    WinSetWindowText(hwndFrame, szFrameTitle);

    /* Both report their own failures; without them the program runs on without the agent. */
    HeapCreate();
    CommdataCreate();
    /* Only an agent object made in this run is told which object it is. */
    if (hObjAgent) {
        if (!WinStartTimer(hab, hwndFrame, ID_HANDSHAKE_TIMER, HANDSHAKE_PERIOD))
            /* Without its ticks the agent would never learn its object, and nobody would say. */
            Msg("WinStartTimer RC(%X)", LASTERROR(hab));
    }

    memset(&cnrinfo, 0, sizeof(cnrinfo));
    cnrinfo.cb = sizeof(CNRINFO);
    cnrinfo.pszCnrTitle = szCnrTitle;
    cnrinfo.flWindowAttr = CV_VASKELOR;
    if (!WinSendMsg(hwndCnr, CM_SETCNRINFO, MPFROMP(&cnrinfo),
                    MPFROMLONG(CMA_CNRTITLE | CMA_FLWINDOWATTR))) {
        WinDestroyWindow(hwndFrame);
        e = LASTERROR(hab);
        Msg("CM_SETCNRINFO RC(%X)", e);
        return NULLHANDLE;
    }

    /* Shown before the search, so a long directory fills a window the user already sees. */
    SizeAndShowWindow(hwndFrame);
    if (!InsertRecords(hwndCnr)) {
        WinDestroyWindow(hwndFrame);
        return NULLHANDLE;
    }
    return hwndFrame;
}

BOOL InsertRecords(HWND hwndCnr) {
    BOOL fSuccess = TRUE;
    ULONG cIconsFound = 0;
    RECORDINSERT ri;
    FILEFINDBUF3 ffb;
    HDIR hdir = HDIR_SYSTEM;
    ULONG cFiles = 1;
    PCNRREC pCnrRec;
    HPOINTER hptrFile;
    APIRET rc;

    memset(&ri, 0, sizeof(ri));
    ri.cb = sizeof(RECORDINSERT);
    ri.pRecordOrder = (PRECORDCORE)CMA_END;
    ri.pRecordParent = NULL;
    ri.fInvalidateRecord = TRUE;
    ri.zOrder = CMA_TOP;
    ri.cRecordsInsert = 1;

    /* A relative pattern: the current directory is the one szCurrentPath names. */
    rc = DosFindFirst("*.ico", &hdir, FILE_NORMAL, &ffb, sizeof(ffb), &cFiles, FIL_STANDARD);
    while (rc == NO_ERROR) {
        cIconsFound++;

        pCnrRec = (PCNRREC)PVOIDFROMMR(
            WinSendMsg(hwndCnr, CM_ALLOCRECORD, MPFROMLONG(CB_CNRREC_EXTRA), MPFROMSHORT(1)));
        if (pCnrRec) {
            strncpy(pCnrRec->szFileName, ffb.achName, sizeof(pCnrRec->szFileName) - 1);
            pCnrRec->szFileName[sizeof(pCnrRec->szFileName) - 1] = '\0';
            pCnrRec->mrc.pszIcon = pCnrRec->szFileName;
            hptrFile = WinLoadFileIcon(pCnrRec->szFileName, FALSE);
            pCnrRec->mrc.hptrIcon = hptrFile;
            /* A file that isn't a readable icon is still listed, under the question mark. */
            if (!pCnrRec->mrc.hptrIcon)
                pCnrRec->mrc.hptrIcon = WinQuerySysPointer(HWND_DESKTOP, SPTR_ICONQUESTION, FALSE);

            if (!WinSendMsg(hwndCnr, CM_INSERTRECORD, MPFROMP(pCnrRec), MPFROMP(&ri))) {
                fSuccess = FALSE;
                Msg("InsertRecords CM_INSERTRECORD RC(%X)",
                    LASTERROR(WinQueryAnchorBlock(hwndCnr)));
                /* The container frees only the records it holds: this one, and the icon loaded
                   for it, go back at once rather than lingering until the process ends. */
                WinSendMsg(hwndCnr, CM_FREERECORD, MPFROMP(&pCnrRec), MPFROMSHORT(1));
                if (hptrFile)
                    WinFreeFileIcon(hptrFile);
            }
        }

        cFiles = 1;
        rc = DosFindNext(hdir, &ffb, sizeof(ffb), &cFiles);
    }
    /* The system handle is not closed: the next search on it restarts it. */

    if (cIconsFound == 0) {
        Msg("No icons found in this directory. Please copy at least one icon into this directory "
            "or start this program from a directory with at least one icon in it");
        fSuccess = FALSE;
    }
    return fSuccess;
}

VOID SizeAndShowWindow(HWND hwndFrame) {
    LONG cxDesktop = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
    LONG cyDesktop = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);

    /* Half the screen, in its middle. */
    WinSetWindowPos(hwndFrame, HWND_TOP, cxDesktop / 4, cyDesktop / 4, cxDesktop / 2, cyDesktop / 2,
                    SWP_SIZE | SWP_MOVE | SWP_ZORDER | SWP_SHOW | SWP_ACTIVATE);
    WinSetFocus(HWND_DESKTOP, WinWindowFromID(hwndFrame, FID_CLIENT));
}

/* ---- Frame window procedure ----------------------------------------------------------------- */

/* Gives the icon file of the record being dragged to the shell object the agent reports it was
   dropped on. */
static VOID SetObjectIcon(HOBJECT hObj) {
    CHAR szIconInfo[CCHMAXPATH];
    int cch;

    /* A drop reported before any drag of ours has nothing to apply. */
    if (!pCnrRecBeingDragged)
        return;

    cch = snprintf(szIconInfo, sizeof(szIconInfo), "%s%s%s", szIconFileKey, szCurrentPath,
                   pCnrRecBeingDragged->szFileName);
    if (!fCurrentPathKnown || cch < 0 || (ULONG)cch >= sizeof(szIconInfo)) {
        /* A cut path would name another file, or none. */
        Msg("The icon %s%s%s was not given to the object: its path is too long for a setup "
            "string.",
            szCurrentPath, szCurrentPath[strlen(szCurrentPath) - 1] == '\\' ? "" : "\\",
            pCnrRecBeingDragged->szFileName);
        return;
    }
    /* The shell ends a value at a semicolon and would read the rest as further keys for the
       object. */
    if (strchr(szIconInfo + strlen(szIconFileKey), ';')) {
        Msg("The icon %s was not given to the object: its path contains a semicolon, which the "
            "shell would read as the end of the setup string's value.",
            szIconInfo + strlen(szIconFileKey));
        return;
    }

    if (!WinSetObjectData(hObj, szIconInfo))
        Msg("WinsSetObjectData failed!");
}

/* Shows the agent's report on one dropped object and frees it; the record is the program's from
   the moment the agent posted it. */
static VOID ShowDragInfoReply(POBJECTDATA pReply) {
    static OBJECTDATA ObjData;
    POBJECTDATA pObjData = &ObjData;

    /* Anyone can post this message: only a live block of the shared heap is read and freed. */
    if (!HeapIsBlock(pReply, sizeof(OBJECTDATA)))
        return;

    /* The box runs a message loop; a copy, with the block given back first, means that a reply
       posted again meanwhile finds no block and cannot have it freed twice. */
    memcpy(pObjData, pReply, sizeof(OBJECTDATA));
    HeapFree(pReply);

    /* No field may lead the formatting out of its record. */
    pObjData->szClassName[sizeof(pObjData->szClassName) - 1] = '\0';
    pObjData->szTitle[sizeof(pObjData->szTitle) - 1] = '\0';
    pObjData->szExeName[sizeof(pObjData->szExeName) - 1] = '\0';
    pObjData->szParms[sizeof(pObjData->szParms) - 1] = '\0';
    pObjData->szStartupDir[sizeof(pObjData->szStartupDir) - 1] = '\0';

    if (pObjData->fPgmObject)
        Msg("*** DROPPED ITEM INFO ***\nObject Name: %s\nObject Class Name: %s\nExe Name: "
            "%s\nProgram Parameters: %s\nProgram's Startup Directory: %s\n",
            pObjData->szTitle, pObjData->szClassName, pObjData->szExeName, pObjData->szParms,
            pObjData->szStartupDir);
    else
        Msg("*** DROPPED ITEM INFO ***\nObject Name: %s\nObject Class Name: %s\n",
            pObjData->szTitle, pObjData->szClassName);
}

MRESULT EXPENTRY wpFrame(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_DESTROY:
        /* The container frees the records; the shared objects go before the frame does. */
        WinSendDlgItemMsg(hwnd, FID_CLIENT, CM_REMOVERECORD, NULL, MPFROM2SHORT(0, CMA_FREE));
        CommdataDestroy();
        HeapDestroy();
        break;

    case WM_COMMAND:
        if (SHORT1FROMMP(mp1) == CMD_CLOSE) {
            /* Closing goes the way the system menu's Close goes, so the frame ends the loop. */
            WinPostMsg(hwnd, WM_SYSCOMMAND, MPFROMSHORT(SC_CLOSE),
                       MPFROM2SHORT(CMDSRC_ACCELERATOR, FALSE));
            return 0;
        }
        break;

    case WM_TIMER:
        /* Only the handshake runs a timer on this window: every tick is one of its polls. */
        if (pCommData && pCommData->hwndComm) {
            WinStopTimer(hab, hwnd, ID_HANDSHAKE_TIMER);
            WinPostMsg(pCommData->hwndComm, UM_SET_SOMOBJECT, MPFROMLONG(hObjAgent), 0);
        } else {
            cTimerIters++;
            if (cTimerIters > 10) {
                WinStopTimer(hab, hwnd, ID_HANDSHAKE_TIMER);
                Msg("Drag Agent not running! We can't do anything");
            }
        }
        return 0;

    case WM_CONTROL:
        if (SHORT1FROMMP(mp1) == FID_CLIENT) {
            switch (SHORT2FROMMP(mp1)) {
            case CN_DRAGOVER:
                return dragOver(hwnd, (PCNRDRAGINFO)PVOIDFROMMP(mp2));
            case CN_DROP:
                dragDrop(hwnd, (PCNRDRAGINFO)PVOIDFROMMP(mp2));
                return 0;
            case CN_INITDRAG:
                dragInit(hwnd, (PCNRDRAGINIT)PVOIDFROMMP(mp2));
                return 0;
            }
        }
        break;

    case UM_BEEN_DROPPED_ON:
        SetObjectIcon((HOBJECT)LONGFROMMP(mp1));
        return 0;

    case UM_DRAGINFO_REPLY:
        ShowDragInfoReply((POBJECTDATA)PVOIDFROMMP(mp1));
        break;
    }
    return pfnwpFrame(hwnd, msg, mp1, mp2);
}

/* ---- Agent object lifecycle ----------------------------------------------------------------- */

VOID CreateOrvintal(VOID) {
    CHAR szObjectId[100];
    CHAR szFullDllPath[CCHMAXPATH];
    PCHAR pchBackslash;
    PTIB ptib = NULL;
    PPIB ppib = NULL;

    /* An agent object left on the desktop is used as it is; this run then created nothing and
       starts no handshake. */
    if (WinQueryObject(szAgentObjectId))
        return;

    /* The library lies beside the executable. */
    memset(szFullDllPath, 0, sizeof(szFullDllPath));
    if (DosGetInfoBlocks(&ptib, &ppib) == NO_ERROR && ppib)
        DosQueryModuleName(ppib->pib_hmte, sizeof(szFullDllPath), szFullDllPath);
    szFullDllPath[sizeof(szFullDllPath) - 1] = '\0';

    pchBackslash = strrchr(szFullDllPath, '\\');
    if (pchBackslash &&
        (ULONG)(pchBackslash + 1 - szFullDllPath) + strlen(szAgentDll) < sizeof(szFullDllPath))
        strcpy(pchBackslash + 1, szAgentDll);
    else
        /* No directory, or one so deep that the library's longer name would not fit beside the
           executable's: a cut path could name another file, so the shell is left to find the
           library on its path by the bare name. */
        strcpy(szFullDllPath, szAgentModule);

    if (!WinRegisterObjectClass(szAgentClass, szFullDllPath))
        if (!WinRegisterObjectClass(szAgentClass, szAgentModule))
            Msg("\nWinRegisterObjectClasst rc(%X)", LASTERROR(hab));

    /* Tried even without a registration: the class may still be known to the shell. */
    snprintf(szObjectId, sizeof(szObjectId), "OBJECTID=%s", szAgentObjectId);
    hObjAgent = WinCreateObject(szAgentClass, szAgentTitle, szObjectId, szDesktop, CO_FAILIFEXISTS);
    if (!hObjAgent)
        Msg("\nWinCreateObject rc(%X)", LASTERROR(hab));
}

VOID DestroyOrvintal(VOID) {
    HOBJECT hObj;

    /* Looked up by its id: the object may be one that an earlier run left behind. */
    hObj = WinQueryObject(szAgentObjectId);
    if (hObj)
        WinDestroyObject(hObj);
    else
        Msg("Coudn't locate agent object to destroy it");
    WinDeregisterObjectClass(szAgentClass);
}
