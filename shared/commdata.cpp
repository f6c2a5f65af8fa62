/* commdata: the communication block, opened by whichever process comes second and allocated by
   whichever comes first. */
#include <os2.h>

#include "commdata.h"
#include "msg.h"

#define COMMDATA_NAME "\\SHAREMEM\\HULMARSK\\VASKELOR\\COMMDATA.MEM"

PCOMMDATA pCommData = NULL;

VOID CommdataCreate(VOID) {
    APIRET rc;

    /* Open first: a handle the agent has already published must survive. */
    rc = DosGetNamedSharedMem((PPVOID)&pCommData, COMMDATA_NAME, PAG_READ | PAG_WRITE);
    if (rc == NO_ERROR)
        return;

    if (rc == ERROR_FILE_NOT_FOUND) {
        /* Committed at once, so the program can poll hwndComm before the agent writes it. */
        rc = DosAllocSharedMem((PPVOID)&pCommData, COMMDATA_NAME, sizeof(COMMDATA),
                               PAG_COMMIT | PAG_WRITE | PAG_READ);
        if (rc)
            Msg("CommdataCreate DosAllocSharedMem failed! rc:%u", rc);
    } else
        Msg("CommdataCreate DosGetNamedSharedMem failed! rc:%u", rc);
}

VOID CommdataDestroy(VOID) {
    /* The object itself goes away with the last process that holds it. */
    if (pCommData)
        DosFreeMem(pCommData);
}
