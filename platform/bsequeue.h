/* System queues. */
#ifndef BSEQUEUE_INCLUDED
#define BSEQUEUE_INCLUDED

#include "os2def.h"

#define QUE_FIFO 0x0000
#define QUE_LIFO 0x0001
#define QUE_PRIORITY 0x0002
#define QUE_NOCONVERT_ADDRESS 0x0000
#define QUE_CONVERT_ADDRESS 0x0004

#define DCWW_WAIT 0
#define DCWW_NOWAIT 1

typedef struct _REQUESTDATA {
    PID pid;
    ULONG ulData;
} REQUESTDATA, *PREQUESTDATA;

OS2_EXTERN_C_BEGIN

APIRET APIENTRY DosCreateQueue(PHQUEUE phq, ULONG priority, PCSZ pszName);
APIRET APIENTRY DosOpenQueue(PPID ppid, PHQUEUE phq, PCSZ pszName);
APIRET APIENTRY DosWriteQueue(HQUEUE hq, ULONG request, ULONG cbData, PVOID pbData,
                              ULONG priority);
APIRET APIENTRY DosReadQueue(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData, PPVOID ppbuf,
                             ULONG element, BOOL wait, PBYTE ppriority, HEV hsem);
APIRET APIENTRY DosPeekQueue(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData, PPVOID ppbuf,
                             PULONG pelement, BOOL nowait, PBYTE ppriority, HEV hsem);
APIRET APIENTRY DosQueryQueue(HQUEUE hq, PULONG pcbEntries);
APIRET APIENTRY DosPurgeQueue(HQUEUE hq);
APIRET APIENTRY DosCloseQueue(HQUEUE hq);

OS2_EXTERN_C_END

#endif
