/* Base types and macros of the 32-bit OS/2 programming interface. */
#ifndef OS2DEF_INCLUDED
#define OS2DEF_INCLUDED

#ifdef __cplusplus
#define OS2_EXTERN_C_BEGIN extern "C" {
#define OS2_EXTERN_C_END }
#else
#define OS2_EXTERN_C_BEGIN
#define OS2_EXTERN_C_END
#endif

/* The guest ABI is 32-bit flat; declarations that give a size rely on it. */
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ != 4 && !defined(OS2_HOST_VIEW)
#error "OS/2 declarations are for the 32-bit guest ABI (-m32)"
#endif

#define APIENTRY
#define EXPENTRY
#define _System
#define _Optlink
#define VOID void

typedef unsigned long ULONG;
typedef long LONG;
typedef unsigned short USHORT;
typedef short SHORT;
typedef unsigned char UCHAR;
typedef char CHAR;
typedef unsigned char BYTE;
typedef unsigned long BOOL;
typedef int INT;
typedef unsigned int UINT;

typedef ULONG *PULONG;
typedef LONG *PLONG;
typedef USHORT *PUSHORT;
typedef SHORT *PSHORT;
typedef UCHAR *PUCHAR;
typedef CHAR *PCHAR;
typedef CHAR *PCH;
typedef BYTE *PBYTE;
typedef BOOL *PBOOL;
typedef char *PSZ;
typedef const char *PCSZ;
typedef void *PVOID;
typedef PVOID *PPVOID;

typedef ULONG APIRET;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#ifdef __cplusplus
#define NULL 0
#else
#define NULL ((void *)0)
#endif
#endif

typedef ULONG LHANDLE;
#define NULLHANDLE ((LHANDLE)0)

typedef LHANDLE HMODULE;
typedef HMODULE *PHMODULE;
typedef ULONG PID;
typedef PID *PPID;
typedef ULONG TID;
typedef TID *PTID;
typedef LHANDLE HFILE;
typedef LHANDLE HDIR;
typedef HDIR *PHDIR;
typedef LHANDLE HQUEUE;
typedef HQUEUE *PHQUEUE;
typedef LHANDLE HEV;
typedef HEV *PHEV;
typedef LHANDLE HMTX;

typedef LHANDLE HWND;
typedef HWND *PHWND;
typedef LHANDLE HAB;
typedef HAB *PHAB;
typedef LHANDLE HMQ;
typedef LHANDLE HPS;
typedef LHANDLE HPOINTER;
typedef LHANDLE HBITMAP;
typedef LHANDLE HACCEL;
typedef LHANDLE HOBJECT;
typedef LHANDLE HSTR;
typedef HSTR *PHSTR;

typedef LONG ERRORID;

typedef VOID *MPARAM;
typedef MPARAM *PMPARAM;
typedef VOID *MRESULT;
typedef MRESULT *PMRESULT;

typedef MRESULT(EXPENTRY FNWP)(HWND, ULONG, MPARAM, MPARAM);
typedef FNWP *PFNWP;

typedef struct _POINTL {
    LONG x;
    LONG y;
} POINTL, *PPOINTL;

typedef struct _RECTL {
    LONG xLeft;
    LONG yBottom;
    LONG xRight;
    LONG yTop;
} RECTL, *PRECTL;

typedef struct _SIZEL {
    LONG cx;
    LONG cy;
} SIZEL, *PSIZEL;

typedef struct _RGB {
    BYTE bBlue;
    BYTE bGreen;
    BYTE bRed;
} RGB, *PRGB;

#define MAKEULONG(l, h) ((ULONG)(((USHORT)(l)) | ((ULONG)((USHORT)(h))) << 16))
#define MAKELONG(l, h) ((LONG)MAKEULONG(l, h))
#define MAKEUSHORT(l, h) (((USHORT)(l)) | ((USHORT)(h)) << 8)
#define LOUCHAR(w) ((UCHAR)(w))
#define HIUCHAR(w) ((UCHAR)(((USHORT)(w) >> 8) & 0xff))
#define LOUSHORT(l) ((USHORT)((ULONG)(l)))
#define HIUSHORT(l) ((USHORT)(((ULONG)(l) >> 16) & 0xffff))

#define MPVOID ((MPARAM)0L)
#define MPFROMP(p) ((MPARAM)((ULONG)(p)))
#define MPFROMHWND(hwnd) ((MPARAM)(HWND)(hwnd))
#define MPFROMCHAR(ch) ((MPARAM)(ULONG)(USHORT)(ch))
#define MPFROMSHORT(s) ((MPARAM)(ULONG)(USHORT)(s))
#define MPFROM2SHORT(s1, s2) ((MPARAM)MAKEULONG(s1, s2))
#define MPFROMSH2CH(s, uch1, uch2) ((MPARAM)MAKEULONG(s, MAKEUSHORT(uch1, uch2)))
#define MPFROMLONG(l) ((MPARAM)(ULONG)(l))

#define PVOIDFROMMP(mp) ((VOID *)(mp))
#define HWNDFROMMP(mp) ((HWND)(mp))
#define CHAR1FROMMP(mp) ((UCHAR)((ULONG)(mp)))
#define CHAR2FROMMP(mp) ((UCHAR)((ULONG)(mp) >> 8))
#define CHAR3FROMMP(mp) ((UCHAR)((ULONG)(mp) >> 16))
#define CHAR4FROMMP(mp) ((UCHAR)((ULONG)(mp) >> 24))
#define SHORT1FROMMP(mp) ((USHORT)(ULONG)(mp))
#define SHORT2FROMMP(mp) ((USHORT)((ULONG)(mp) >> 16))
#define LONGFROMMP(mp) ((ULONG)(mp))

#define MRFROMP(p) ((MRESULT)(VOID *)(p))
#define MRFROMSHORT(s) ((MRESULT)(ULONG)(USHORT)(s))
#define MRFROM2SHORT(s1, s2) ((MRESULT)MAKEULONG(s1, s2))
#define MRFROMLONG(l) ((MRESULT)(ULONG)(l))
#define PVOIDFROMMR(mr) ((VOID *)(mr))
#define SHORT1FROMMR(mr) ((USHORT)((ULONG)(mr)))
#define SHORT2FROMMR(mr) ((USHORT)((ULONG)(mr) >> 16))
#define LONGFROMMR(mr) ((ULONG)(mr))

#define CCHMAXPATH 260
#define CCHMAXPATHCOMP 256

#endif
