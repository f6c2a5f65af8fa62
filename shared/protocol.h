/* The agent protocol: the messages that pass between the program's frame window and the
   agent's communication window, and the records that cross between the two processes. */
#ifndef PROTOCOL_H
#define PROTOCOL_H

#include <os2.h>
#include <stddef.h>

/* Both deliverables must agree on these numbers, so they live here and nowhere else. */
#define UM_DRAGINFO_REQUEST (WM_USER + 0)
#define UM_FORMAT_DRAGITEM (WM_USER + 1)
#define UM_SET_SOMOBJECT (WM_USER + 2)
#define UM_BEEN_DROPPED_ON (WM_USER + 3)
#define UM_SET_HWNDDRAG (WM_USER + 4)
#define UM_DRAGINFO_REPLY (WM_USER + 5)
#define UM_END_CONVERSATION (WM_USER + 6)

/* The agent's report on one dropped object: filled in the shell's process and read in the
   program's, so both must lay it out byte for byte alike. */
typedef struct _OBJECTDATA {
    BOOL fPgmObject;
    CHAR szClassName[100];
    CHAR szTitle[100];
    CHAR szExeName[CCHMAXPATH];
    CHAR szParms[CCHMAXPATH];
    CHAR szStartupDir[CCHMAXPATH];
} OBJECTDATA, *POBJECTDATA;

/* The communication block: the agent publishes its window here, the program looks for it. */
typedef struct _COMMDATA {
    HWND hwndComm;
} COMMDATA, *PCOMMDATA;

static_assert(sizeof(OBJECTDATA) == 984, "OBJECTDATA is 984 bytes");
static_assert(offsetof(OBJECTDATA, fPgmObject) == 0, "fPgmObject at 0");
static_assert(offsetof(OBJECTDATA, szClassName) == 4, "szClassName at 4");
static_assert(offsetof(OBJECTDATA, szTitle) == 104, "szTitle at 104");
static_assert(offsetof(OBJECTDATA, szExeName) == 204, "szExeName at 204");
static_assert(offsetof(OBJECTDATA, szParms) == 464, "szParms at 464");
static_assert(offsetof(OBJECTDATA, szStartupDir) == 724, "szStartupDir at 724");

static_assert(sizeof(COMMDATA) == 4, "COMMDATA is 4 bytes");
static_assert(offsetof(COMMDATA, hwndComm) == 0, "hwndComm at 0");

/* The drag item travels through the shared heap and is filled by the agent: both sides must see
   Presentation Manager's own layout. */
#if __has_include("pmdrag.h")
static_assert(sizeof(DRAGITEM) == 36, "DRAGITEM is 36 bytes");
static_assert(offsetof(DRAGITEM, hwndItem) == 0, "hwndItem at 0");
static_assert(offsetof(DRAGITEM, ulItemID) == 4, "ulItemID at 4");
static_assert(offsetof(DRAGITEM, hstrType) == 8, "hstrType at 8");
static_assert(offsetof(DRAGITEM, hstrRMF) == 12, "hstrRMF at 12");
static_assert(offsetof(DRAGITEM, hstrContainerName) == 16, "hstrContainerName at 16");
static_assert(offsetof(DRAGITEM, hstrSourceName) == 20, "hstrSourceName at 20");
static_assert(offsetof(DRAGITEM, hstrTargetName) == 24, "hstrTargetName at 24");
static_assert(offsetof(DRAGITEM, cxOffset) == 28, "cxOffset at 28");
static_assert(offsetof(DRAGITEM, cyOffset) == 30, "cyOffset at 30");
static_assert(offsetof(DRAGITEM, fsControl) == 32, "fsControl at 32");
static_assert(offsetof(DRAGITEM, fsSupportedOps) == 34, "fsSupportedOps at 34");
#endif

#endif
