/* printf: collects formatted text into one pending line per thread and sends each finished line
   to the debug print queue as one element, in a shared block that the queue's reader frees. */
#include <os2.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "printf.h"

#define PRINTF_QUEUE "\\QUEUES\\PRINTF32"

#define CTHREADSLOTS 55 /* thread ids 1 to 54; slot 0 stays empty */
#define CCOLUMNS 101    /* columns 0 to 100 */
#define CCHFORMAT 256
#define CCHTEXTMAX 250
#define CTABWIDTH 5

#define CHR_BEL 7
#define CHR_BS 8
#define CHR_TAB 9
#define CHR_LF 10
#define CHR_VT 11
#define CHR_FF 12
#define CHR_CR 13

typedef struct _LINESTATE {
    LONG iCol;
    LONG iLast;
    BOOL fAlarm;
    CHAR szLine[104];
} LINESTATE, *PLINESTATE;

/* Indexed by thread id, so that each thread only ever touches its own line and needs no lock. */
static PLINESTATE apLineState[CTHREADSLOTS];
static HQUEUE hqPrintf;
static PID pidQueueOwner;
static PID pidSelf;

static int FlushLine(PLINESTATE pls) {
    PVOID pBlock;
    LONG cbData;
    ULONG ulRequest;
    APIRET rc;

    pls->szLine[pls->iLast + 1] = '\0';
    cbData = pls->iLast + 2;

    /* The reader frees the block, so it gets a shared object of its own rather than a copy. */
    rc = DosAllocSharedMem(&pBlock, NULL, (ULONG)cbData, OBJ_GIVEABLE | PAG_COMMIT | PAG_WRITE);
    if (rc)
        return -2;
    memcpy(pBlock, pls->szLine, (size_t)cbData);

    if (pidQueueOwner != pidSelf) {
        rc = DosGiveSharedMem(pBlock, pidQueueOwner, PAG_READ);
        if (rc) {
            DosFreeMem(pBlock);
            return -3;
        }
    }

    /* The reader learns of the bell from the sign alone; the text carries no BEL. */
    if (pls->fAlarm)
        cbData = -cbData;

    ulRequest = (ULONG)time(NULL);
    rc = DosWriteQueue(hqPrintf, ulRequest, (ULONG)cbData, pBlock, 0);
    if (rc) {
        DosFreeMem(pBlock);
        return -4;
    }

    /* In its own process the reader uses this very access, so it must stay. */
    if (pidQueueOwner != pidSelf) {
        rc = DosFreeMem(pBlock);
        if (rc)
            return -5;
    }

    /* The old characters stay in szLine; iLast keeps them out of the next line. */
    pls->iCol = 0;
    pls->iLast = -1;
    pls->fAlarm = FALSE;
    return 0;
}

int printf(const char *pszFormat, ...) {
    CHAR szText[CCHFORMAT];
    PLINESTATE pls;
    PTIB ptib;
    PPIB ppib;
    va_list argptr;
    ULONG tid;
    LONG iTarget;
    int n, i, rc;
    CHAR ch;

    /* Opened on every call, so that a viewer that starts or ends later is noticed at once. */
    rc = (int)DosOpenQueue(&pidQueueOwner, &hqPrintf, PRINTF_QUEUE);
    if (rc == ERROR_QUE_NAME_NOT_EXIST)
        return 0;
    if (rc)
        return -1;

    /* Without its thread id the call cannot find its line. */
    if (DosGetInfoBlocks(&ptib, &ppib))
        return -1;
    tid = ptib->tib_ptib2->tib2_ultid;
    if (tid >= CTHREADSLOTS)
        return 0;

    pls = apLineState[tid];
    if (!pls) {
        pls = (PLINESTATE)malloc(sizeof(LINESTATE));
        if (!pls)
            return -1;
        pls->szLine[0] = '\0';
        pls->iCol = 0;
        pls->iLast = -1;
        pls->fAlarm = FALSE;
        apLineState[tid] = pls;
        if (pidSelf == 0)
            pidSelf = ppib->pib_ulpid;
    }

    va_start(argptr, pszFormat);
    n = vsnprintf(szText, sizeof(szText), pszFormat, argptr);
    va_end(argptr);
    if (n < 0)
        return n - 1000;
    if (n > CCHTEXTMAX) {
        n = CCHTEXTMAX;
        szText[CCHTEXTMAX] = '\0';
    }

    for (i = 0;; i++) {
        ch = szText[i];
        switch (ch) {
        case '\0':
            return n;

        case CHR_BEL:
            pls->fAlarm = TRUE;
            break;

        case CHR_BS:
            if (pls->iCol > 0)
                pls->iCol--;
            break;

        case CHR_TAB:
            iTarget = pls->iCol + CTABWIDTH - (pls->iCol % CTABWIDTH);
            if (iTarget > CCOLUMNS)
                iTarget = CCOLUMNS;
            /* Only blank columns become spaces; what a carriage return left stays visible. */
            for (; pls->iCol < iTarget; pls->iCol++)
                if (pls->iCol > pls->iLast) {
                    pls->szLine[pls->iCol] = ' ';
                    pls->iLast = pls->iCol;
                }
            break;

        case CHR_LF:
        case CHR_FF:
            rc = FlushLine(pls);
            if (rc)
                return rc;
            break;

        case CHR_VT:
            break;

        case CHR_CR:
            pls->iCol = 0;
            break;

        default:
            /* A full line whose sending failed earlier is sent before it takes another
               character, so that nothing is ever stored beyond its last column. */
            if (pls->iCol >= CCOLUMNS) {
                rc = FlushLine(pls);
                if (rc)
                    return rc;
            }
            pls->szLine[pls->iCol] = ch;
            if (pls->iCol > pls->iLast)
                pls->iLast = pls->iCol;
            pls->iCol++;
            break;
        }

        if (pls->iCol >= CCOLUMNS) {
            rc = FlushLine(pls);
            if (rc)
                return rc;
        }
    }
}
