/* msg: formats a report, sounds the warning alarm and shows it in a moveable message box. */
#include <os2.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "msg.h"

/* Each deliverable names its boxes itself, so the user can tell the program's reports from the
   agent's. */
#ifndef MSG_TITLE
#error "MSG_TITLE: the deliverable's message box title"
#endif

#define CCHMSG 1024

VOID Msg(PCSZ szFormat, ...) {
    PSZ szMsg;
    va_list argptr;

    szMsg = (PSZ)malloc(CCHMSG);
    if (!szMsg) {
        /* Out of memory there is no box to show, but the user should still hear something. */
        DosBeep(1000, 1000);
        return;
    }

    va_start(argptr, szFormat);
    vsnprintf(szMsg, CCHMSG, szFormat, argptr);
    va_end(argptr);
    szMsg[CCHMSG - 1] = '\0';

    WinAlarm(HWND_DESKTOP, WA_WARNING);
    WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, szMsg, MSG_TITLE, 1, MB_OK | MB_MOVEABLE);

    free(szMsg);
}
