/* Vaskelor: a container of the start directory's icons that can be dragged onto Workplace Shell
   objects, and a window that describes the shell objects dropped on it. */
#ifndef VASKELOR_H
#define VASKELOR_H

/* The frame loads its icon and its accelerator table under this one id. */
#define ID_RESOURCES 10
/* F3 comes from the accelerator table as this command. */
#define CMD_CLOSE 20

#ifndef RC_INVOKED

#include <os2.h>

#define ID_FRAME 1
/* The handshake polls for the agent's window once a second. */
#define ID_HANDSHAKE_TIMER 1
#define HANDSHAKE_PERIOD 1000

/* One icon of the container: the file name follows the container's own header directly, so the
   container's extra bytes per record are exactly szFileName. */
typedef struct _CNRREC {
    MINIRECORDCORE mrc;
    CHAR szFileName[CCHMAXPATH];
} CNRREC, *PCNRREC;

#define CB_CNRREC_EXTRA (sizeof(CNRREC) - sizeof(MINIRECORDCORE))

extern HAB hab;
extern CHAR szCurrentPath[CCHMAXPATH];
/* FALSE when the start directory's path could not be had: no icon path can then be named. */
extern BOOL fCurrentPathKnown;
extern PFNWP pfnwpFrame;
extern HOBJECT hObjAgent;

VOID GetCurrentPath(VOID);
HWND CreateWindow(HAB hab);
BOOL InsertRecords(HWND hwndCnr);
VOID SizeAndShowWindow(HWND hwndFrame);
MRESULT EXPENTRY wpFrame(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
VOID CreateOrvintal(VOID);
VOID DestroyOrvintal(VOID);

#endif

#endif
