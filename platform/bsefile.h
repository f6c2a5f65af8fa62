/* Kernel file-system services: drives, current directories, directory searches. */
#ifndef BSEFILE_INCLUDED
#define BSEFILE_INCLUDED

#include "os2def.h"

#include <stddef.h>

/* File attributes; a search finds "may have" attributes in the low byte, "must have" ones above. */
#define FILE_NORMAL 0x0000
#define FILE_READONLY 0x0001
#define FILE_HIDDEN 0x0002
#define FILE_SYSTEM 0x0004
#define FILE_DIRECTORY 0x0010
#define FILE_ARCHIVED 0x0020

#define MUST_HAVE_READONLY (FILE_READONLY << 8)
#define MUST_HAVE_HIDDEN (FILE_HIDDEN << 8)
#define MUST_HAVE_SYSTEM (FILE_SYSTEM << 8)
#define MUST_HAVE_DIRECTORY (FILE_DIRECTORY << 8)
#define MUST_HAVE_ARCHIVED (FILE_ARCHIVED << 8)

#define HDIR_SYSTEM ((HDIR)1)
#define HDIR_CREATE ((HDIR)-1)

#define FIL_STANDARD 1
#define FIL_QUERYEASIZE 2
#define FIL_QUERYEASFROMLIST 3
#define FIL_QUERYFULLNAME 5

#pragma pack(2)

typedef struct _FDATE {
    USHORT day : 5;
    USHORT month : 4;
    USHORT year : 7; /* years since 1980 */
} FDATE, *PFDATE;

typedef struct _FTIME {
    USHORT twosecs : 5;
    USHORT minutes : 6;
    USHORT hours : 5;
} FTIME, *PFTIME;

typedef struct _FILEFINDBUF3 {
    ULONG oNextEntryOffset; /* 0 in the last entry of a buffer */
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
    ULONG cbFile;
    ULONG cbFileAlloc;
    ULONG attrFile;
    UCHAR cchName;
    CHAR achName[CCHMAXPATHCOMP];
} FILEFINDBUF3, *PFILEFINDBUF3;

typedef struct _FILEFINDBUF4 {
    ULONG oNextEntryOffset;
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
    ULONG cbFile;
    ULONG cbFileAlloc;
    ULONG attrFile;
    ULONG cbList; /* bytes the file's extended attributes take as a list */
    UCHAR cchName;
    CHAR achName[CCHMAXPATHCOMP];
} FILEFINDBUF4, *PFILEFINDBUF4;

typedef struct _FILESTATUS3 {
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
    ULONG cbFile;
    ULONG cbFileAlloc;
    ULONG attrFile;
} FILESTATUS3, *PFILESTATUS3;

#pragma pack()

#ifdef __cplusplus
#define OS2_BSEFILE_ASSERT(e, m) static_assert(e, m)
#else
#define OS2_BSEFILE_ASSERT(e, m) _Static_assert(e, m)
#endif
OS2_BSEFILE_ASSERT(sizeof(FDATE) == 2 && sizeof(FTIME) == 2, "FDATE/FTIME are 16-bit words");
OS2_BSEFILE_ASSERT(sizeof(FILEFINDBUF3) == 286, "FILEFINDBUF3 is 286 bytes");
OS2_BSEFILE_ASSERT(offsetof(FILEFINDBUF3, oNextEntryOffset) == 0, "FILEFINDBUF3 layout");
OS2_BSEFILE_ASSERT(offsetof(FILEFINDBUF3, fdateCreation) == 4, "FILEFINDBUF3 layout");
OS2_BSEFILE_ASSERT(offsetof(FILEFINDBUF3, ftimeCreation) == 6, "FILEFINDBUF3 layout");
OS2_BSEFILE_ASSERT(offsetof(FILEFINDBUF3, fdateLastAccess) == 8, "FILEFINDBUF3 layout");
OS2_BSEFILE_ASSERT(offsetof(FILEFINDBUF3, ftimeLastAccess) == 10, "FILEFINDBUF3 layout");
OS2_BSEFILE_ASSERT(offsetof(FILEFINDBUF3, fdateLastWrite) == 12, "FILEFINDBUF3 layout");
OS2_BSEFILE_ASSERT(offsetof(FILEFINDBUF3, ftimeLastWrite) == 14, "FILEFINDBUF3 layout");
OS2_BSEFILE_ASSERT(offsetof(FILEFINDBUF3, cbFile) == 16, "FILEFINDBUF3 layout");
OS2_BSEFILE_ASSERT(offsetof(FILEFINDBUF3, cbFileAlloc) == 20, "FILEFINDBUF3 layout");
OS2_BSEFILE_ASSERT(offsetof(FILEFINDBUF3, attrFile) == 24, "FILEFINDBUF3 layout");
OS2_BSEFILE_ASSERT(offsetof(FILEFINDBUF3, cchName) == 28, "FILEFINDBUF3 layout");
OS2_BSEFILE_ASSERT(offsetof(FILEFINDBUF3, achName) == 29, "FILEFINDBUF3 layout");
OS2_BSEFILE_ASSERT(sizeof(FILEFINDBUF4) == 290, "FILEFINDBUF4 is 290 bytes");
OS2_BSEFILE_ASSERT(offsetof(FILEFINDBUF4, cbList) == 28, "FILEFINDBUF4 layout");
OS2_BSEFILE_ASSERT(offsetof(FILEFINDBUF4, cchName) == 32, "FILEFINDBUF4 layout");
OS2_BSEFILE_ASSERT(offsetof(FILEFINDBUF4, achName) == 33, "FILEFINDBUF4 layout");
OS2_BSEFILE_ASSERT(sizeof(FILESTATUS3) == 24, "FILESTATUS3 is 24 bytes");
#undef OS2_BSEFILE_ASSERT

OS2_EXTERN_C_BEGIN

APIRET APIENTRY DosFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf,
                             ULONG cbBuf, PULONG pcFileNames, ULONG ulInfoLevel);
APIRET APIENTRY DosFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames);
APIRET APIENTRY DosFindClose(HDIR hDir);

APIRET APIENTRY DosQueryCurrentDisk(PULONG pdisknum, PULONG plogical);
APIRET APIENTRY DosSetDefaultDisk(ULONG disknum);
APIRET APIENTRY DosQueryCurrentDir(ULONG disknum, PBYTE pBuf, PULONG pcbBuf);
APIRET APIENTRY DosSetCurrentDir(PCSZ pszDir);

APIRET APIENTRY DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf,
                                 ULONG cbInfoBuf);

OS2_EXTERN_C_END

#endif
