/* Direct manipulation: drag information, drag items, drag images, string handles. */
#ifndef PMDRAG_INCLUDED
#define PMDRAG_INCLUDED

#include "os2def.h"

#define DM_DISCARDOBJECT 0x031F
#define DM_PRINTOBJECT 0x0320
#define DM_DRAGOVERNOTIFY 0x0321
#define DM_RENDERFILE 0x0322
#define DM_FILERENDERED 0x0323
#define DM_DRAGERROR 0x0324
#define DM_EMPHASIZETARGET 0x0325
#define DM_DRAGFILECOMPLETE 0x0326
#define DM_RENDERPREPARE 0x0327
#define DM_RENDERCOMPLETE 0x0328
#define DM_RENDER 0x0329
#define DM_PRINT 0x032A
#define DM_ENDCONVERSATION 0x032B
#define DM_DROPHELP 0x032C
#define DM_DRAGLEAVE 0x032D
#define DM_DRAGOVER 0x032E
#define DM_DROP 0x032F

#define DO_DEFAULT 0xBFFE
#define DO_UNKNOWN 0xBFFF
#define DO_COPYABLE 0x0001
#define DO_MOVEABLE 0x0002
#define DO_LINKABLE 0x0004
#define DO_COPY 0x0010
#define DO_MOVE 0x0020
#define DO_LINK 0x0018
#define DO_CREATE 0x0040

#define DOR_NODROP 0x0000
#define DOR_DROP 0x0001
#define DOR_NODROPOP 0x0002
#define DOR_NEVERDROP 0x0003

#define DRG_ICON 0x00000001L
#define DRG_BITMAP 0x00000002L
#define DRG_POLYGON 0x00000004L
#define DRG_STRETCH 0x00000008L
#define DRG_TRANSPARENT 0x00000010L
#define DRG_CLOSED 0x00000020L

#define DMFL_TARGETSUCCESSFUL 0x0001
#define DMFL_TARGETFAIL 0x0002
#define DMFL_NATIVERENDER 0x0004
#define DMFL_RENDERRETRY 0x0008
#define DMFL_RENDEROK 0x0010
#define DMFL_RENDERFAIL 0x0020

#define DC_OPEN 0x0001
#define DC_REF 0x0002
#define DC_GROUP 0x0004
#define DC_CONTAINER 0x0008
#define DC_PREPARE 0x0010
#define DC_REMOVEABLEMEDIA 0x0020

#define DRM_OS2FILE "DRM_OS2FILE"
#define DRM_PRINT "DRM_PRINT"
#define DRM_DISCARD "DRM_DISCARD"
#define DRM_OBJECT "DRM_OBJECT"
#define DRF_UNKNOWN "DRF_UNKNOWN"
#define DRF_TEXT "DRF_TEXT"
#define DRF_OBJECT "DRF_OBJECT"
#define DRT_TEXT "Plain Text"
#define DRT_UNKNOWN "Unknown"

#pragma pack(push, 2)

typedef struct _DRAGITEM {
    HWND hwndItem;
    ULONG ulItemID;
    HSTR hstrType;
    HSTR hstrRMF;
    HSTR hstrContainerName;
    HSTR hstrSourceName;
    HSTR hstrTargetName;
    SHORT cxOffset;
    SHORT cyOffset;
    USHORT fsControl;
    USHORT fsSupportedOps;
} DRAGITEM, *PDRAGITEM;

typedef struct _DRAGINFO {
    ULONG cbDraginfo;
    USHORT cbDragitem;
    USHORT usOperation;
    HWND hwndSource;
    SHORT xDrop;
    SHORT yDrop;
    USHORT cditem;
    USHORT usReserved;
} DRAGINFO, *PDRAGINFO;

typedef struct _DRAGIMAGE {
    USHORT cb;
    USHORT cptl;
    LHANDLE hImage;
    SIZEL sizlStretch;
    ULONG fl;
    SHORT cxOffset;
    SHORT cyOffset;
} DRAGIMAGE, *PDRAGIMAGE;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(DRAGITEM) == 36, "DRAGITEM is 36 bytes");
static_assert(sizeof(DRAGINFO) == 20, "DRAGINFO is 20 bytes");
static_assert(sizeof(DRAGIMAGE) == 24, "DRAGIMAGE is 24 bytes");
static_assert(__builtin_offsetof(DRAGITEM, ulItemID) == 4, "ulItemID at 4");
static_assert(__builtin_offsetof(DRAGITEM, hstrSourceName) == 20, "hstrSourceName at 20");
static_assert(__builtin_offsetof(DRAGITEM, hstrTargetName) == 24, "hstrTargetName at 24");
static_assert(__builtin_offsetof(DRAGITEM, cxOffset) == 28, "cxOffset at 28");
static_assert(__builtin_offsetof(DRAGITEM, fsControl) == 32, "fsControl at 32");
static_assert(__builtin_offsetof(DRAGITEM, fsSupportedOps) == 34, "fsSupportedOps at 34");
#endif

OS2_EXTERN_C_BEGIN

PDRAGINFO APIENTRY DrgAllocDraginfo(ULONG cditem);
BOOL APIENTRY DrgFreeDraginfo(PDRAGINFO pdinfo);
BOOL APIENTRY DrgAccessDraginfo(PDRAGINFO pdinfo);
BOOL APIENTRY DrgSetDragitem(PDRAGINFO pdinfo, PDRAGITEM pditem, ULONG cbBuffer, ULONG iItem);
PDRAGITEM APIENTRY DrgQueryDragitemPtr(PDRAGINFO pdinfo, ULONG i);
ULONG APIENTRY DrgQueryDragitemCount(PDRAGINFO pdinfo);
BOOL APIENTRY DrgQueryDragitem(PDRAGINFO pdinfo, ULONG cbBuffer, PDRAGITEM pditem, ULONG iItem);
HWND APIENTRY DrgDrag(HWND hwndSource, PDRAGINFO pdinfo, PDRAGIMAGE pdimg, ULONG cdimg,
                      LONG vkTerminate, PVOID pRsvd);
BOOL APIENTRY DrgVerifyRMF(PDRAGITEM pditem, PCSZ pszMech, PCSZ pszFmt);
BOOL APIENTRY DrgVerifyNativeRMF(PDRAGITEM pditem, PCSZ pszRMF);
BOOL APIENTRY DrgVerifyType(PDRAGITEM pditem, PCSZ pszType);
BOOL APIENTRY DrgVerifyTrueType(PDRAGITEM pditem, PCSZ pszType);
HSTR APIENTRY DrgAddStrHandle(PCSZ psz);
BOOL APIENTRY DrgDeleteStrHandle(HSTR hstr);
BOOL APIENTRY DrgDeleteDraginfoStrHandles(PDRAGINFO pdinfo);
ULONG APIENTRY DrgQueryStrName(HSTR hstr, ULONG cbBuffer, PSZ pBuffer);
ULONG APIENTRY DrgQueryStrNameLen(HSTR hstr);

OS2_EXTERN_C_END

#endif
