/* Threads, processes, modules, time and sound. */
#ifndef BSETASK_INCLUDED
#define BSETASK_INCLUDED

#include "os2def.h"

#pragma pack(push, 4)

typedef struct _TIB2 {
    ULONG tib2_ultid;
    ULONG tib2_ulpri;
    ULONG tib2_version;
    USHORT tib2_usMCCount;
    USHORT tib2_fMCForceFlag;
} TIB2, *PTIB2;

typedef struct _TIB {
    PVOID tib_pexchain;
    PVOID tib_pstack;
    PVOID tib_pstacklimit;
    PTIB2 tib_ptib2;
    ULONG tib_version;
    ULONG tib_ordinal;
} TIB, *PTIB;

typedef struct _PIB {
    ULONG pib_ulpid;
    ULONG pib_ulppid;
    ULONG pib_hmte;
    PCHAR pib_pchcmd;
    PCHAR pib_pchenv;
    ULONG pib_flstatus;
    ULONG pib_ultype;
} PIB, *PPIB;

typedef struct _DATETIME {
    UCHAR hours;
    UCHAR minutes;
    UCHAR seconds;
    UCHAR hundredths;
    UCHAR day;
    UCHAR month;
    USHORT year;
    SHORT timezone;
    UCHAR weekday;
} DATETIME, *PDATETIME;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(TIB2) == 16, "TIB2 is 16 bytes");
static_assert(sizeof(TIB) == 24, "TIB is 24 bytes");
static_assert(sizeof(PIB) == 28, "PIB is 28 bytes");
static_assert(sizeof(DATETIME) == 12, "DATETIME is 12 bytes");
#endif

typedef int(APIENTRY *PFN)(void);
typedef PFN *PPFN;

#define EXIT_THREAD 0
#define EXIT_PROCESS 1

/* DosQueryModuleName etc. report a short buffer so. */
#define ERROR_BAD_LENGTH 24
#define ERROR_BAD_EXE_FORMAT 193
#define ERROR_INVALID_PROCID 303
#define ERROR_INVALID_FREQUENCY 395

OS2_EXTERN_C_BEGIN

APIRET APIENTRY DosGetInfoBlocks(PTIB *pptib, PPIB *pppib);
APIRET APIENTRY DosSleep(ULONG msec);
APIRET APIENTRY DosBeep(ULONG freq, ULONG dur);
APIRET APIENTRY DosGetDateTime(PDATETIME pdt);
VOID APIENTRY DosExit(ULONG action, ULONG result);

APIRET APIENTRY DosLoadModule(PSZ pszName, ULONG cbName, PCSZ pszModname, PHMODULE phmod);
APIRET APIENTRY DosFreeModule(HMODULE hmod);
APIRET APIENTRY DosQueryProcAddr(HMODULE hmod, ULONG ordinal, PCSZ pszName, PFN *ppfn);
APIRET APIENTRY DosQueryModuleHandle(PCSZ pszModname, PHMODULE phmod);
APIRET APIENTRY DosQueryModuleName(HMODULE hmod, ULONG cbName, PCHAR pch);

OS2_EXTERN_C_END

#endif
