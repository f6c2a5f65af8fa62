/* Presentation Manager standard controls: the container (WC_CONTAINER). Values are OS/2's. */
#ifndef PMSTDDLG_INCLUDED
#define PMSTDDLG_INCLUDED

#include "os2def.h"

/* The drag records are declared by the drag interface; a container notification only carries a
   pointer to one, so an incomplete type is enough here whichever header comes first. */
struct _DRAGINFO;
typedef struct _DRAGINFO *PDRAGINFO;

/* Container errors. */
#ifndef PMERR_NOFILTERED_ITEMS
#define PMERR_NOFILTERED_ITEMS 0x1F02
#define PMERR_COMPARISON_FAILED 0x1F03
#define PMERR_RECORD_CURRENTLY_INSERTED 0x1F04
#define PMERR_FI_CURRENTLY_INSERTED 0x1F05
#endif
#ifndef PMERR_INSUFFICIENT_MEMORY
#define PMERR_INSUFFICIENT_MEMORY 0x203E
#endif

/* Container styles (window style bits). */
#define CCS_EXTENDSEL 0x00000001L
#define CCS_MULTIPLESEL 0x00000002L
#define CCS_SINGLESEL 0x00000004L
#define CCS_AUTOPOSITION 0x00000008L
#define CCS_VERIFYPOINTERS 0x00000010L
#define CCS_READONLY 0x00000020L
#define CCS_MINIRECORDCORE 0x00000040L
#define CCS_MINIICONS 0x00000800L
#define CCS_NOCONTROLPTR 0x00001000L

/* Views and window attributes (CNRINFO flWindowAttr). */
#define CV_TEXT 0x00000001L
#define CV_NAME 0x00000002L
#define CV_ICON 0x00000004L
#define CV_DETAIL 0x00000008L
#define CV_FLOW 0x00000010L
#define CV_MINI 0x00000020L
#define CV_TREE 0x00000040L
#define CV_EXACTLENGTH 0x10000000L

#define CA_CONTAINERTITLE 0x00000200L
#define CA_TITLESEPARATOR 0x00000400L
#define CA_TITLELEFT 0x00000800L
#define CA_TITLERIGHT 0x00001000L
#define CA_TITLECENTER 0x00002000L
#define CA_OWNERDRAW 0x00004000L
#define CA_DETAILSVIEWTITLES 0x00008000L
#define CA_ORDEREDTARGETEMPH 0x00010000L
#define CA_DRAWBITMAP 0x00020000L
#define CA_DRAWICON 0x00040000L
#define CA_TITLEREADONLY 0x00080000L
#define CA_OWNERPAINTBACKGROUND 0x00100000L
#define CA_MIXEDTARGETEMPH 0x00200000L
#define CA_TREELINE 0x00400000L

/* Record attributes and emphasis (flRecordAttr). */
#define CRA_SELECTED 0x00000001L
#define CRA_TARGET 0x00000002L
#define CRA_CURSORED 0x00000004L
#define CRA_INUSE 0x00000008L
#define CRA_FILTERED 0x00000010L
#define CRA_DROPONABLE 0x00000020L
#define CRA_RECORDREADONLY 0x00000040L
#define CRA_EXPANDED 0x00000080L
#define CRA_COLLAPSED 0x00000100L
#define CRA_DISABLED 0x00001000L
#define CRA_SOURCE 0x00004000L
#define CRA_IGNORE 0x00008000L
#define CRA_OWNERFREE 0x00010000L
#define CRA_OWNERDRAW 0x00020000L

/* Container messages. */
#define CM_ALLOCDETAILFIELDINFO 0x0330
#define CM_ALLOCRECORD 0x0331
#define CM_ARRANGE 0x0332
#define CM_ERASERECORD 0x0333
#define CM_FILTER 0x0334
#define CM_FREEDETAILFIELDINFO 0x0335
#define CM_FREERECORD 0x0336
#define CM_HORZSCROLLSPLITWINDOW 0x0337
#define CM_INSERTDETAILFIELDINFO 0x0338
#define CM_INSERTRECORD 0x0339
#define CM_INVALIDATEDETAILFIELDINFO 0x033A
#define CM_INVALIDATERECORD 0x033B
#define CM_PAINTBACKGROUND 0x033C
#define CM_QUERYCNRINFO 0x033D
#define CM_QUERYDETAILFIELDINFO 0x033E
#define CM_QUERYDRAGIMAGE 0x033F
#define CM_QUERYRECORD 0x0340
#define CM_QUERYRECORDEMPHASIS 0x0341
#define CM_QUERYRECORDFROMRECT 0x0342
#define CM_QUERYRECORDRECT 0x0343
#define CM_QUERYVIEWPORTRECT 0x0344
#define CM_REMOVEDETAILFIELDINFO 0x0345
#define CM_REMOVERECORD 0x0346
#define CM_SCROLLWINDOW 0x0347
#define CM_SEARCHSTRING 0x0348
#define CM_SETCNRINFO 0x0349
#define CM_SETRECORDEMPHASIS 0x034A
#define CM_SORTRECORD 0x034B
#define CM_OPENEDIT 0x034C
#define CM_CLOSEEDIT 0x034D
#define CM_COLLAPSETREE 0x034E
#define CM_EXPANDTREE 0x034F
#define CM_QUERYRECORDINFO 0x0350

/* Notification codes (high word of mp1 of WM_CONTROL). */
#define CN_DRAGAFTER 101
#define CN_DRAGLEAVE 102
#define CN_DRAGOVER 103
#define CN_DROP 104
#define CN_DROPHELP 105
#define CN_ENTER 106
#define CN_INITDRAG 107
#define CN_EMPHASIS 108
#define CN_KILLFOCUS 109
#define CN_SCROLL 110
#define CN_QUERYDELTA 111
#define CN_SETFOCUS 112
#define CN_REALLOCPSZ 113
#define CN_BEGINEDIT 114
#define CN_ENDEDIT 115
#define CN_COLLAPSETREE 116
#define CN_EXPANDTREE 117
#define CN_HELP 118
#define CN_CONTEXTMENU 119

/* Record order and z-order of CM_INSERTRECORD, commands of CM_QUERYRECORD and
   CM_QUERYRECORDEMPHASIS (passed where a record pointer goes). */
#define CMA_TOP 0x0001
#define CMA_BOTTOM 0x0002
#define CMA_FIRST 0x0010
#define CMA_LAST 0x0020
#define CMA_END 0x0040
#define CMA_PREV 0x0080
#define CMA_NEXT 0x0100
#define CMA_PARENT 0x0001
#define CMA_FIRSTCHILD 0x0002
#define CMA_LASTCHILD 0x0004

/* Search orders of CM_QUERYRECORD and CM_QUERYRECORDFROMRECT. */
#define CMA_ITEMORDER 0x0001
#define CMA_ZORDER 0x0008
#define CMA_PARTIAL 0x2000
#define CMA_COMPLETE 0x4000

/* Parts of a record (QUERYRECORDRECT fsExtent). */
#define CMA_TREEICON 0x0400
#define CMA_ICON 0x0800
#define CMA_TEXT 0x1000

/* CM_QUERYVIEWPORTRECT and CM_SCROLLWINDOW. */
#define CMA_WINDOW 0x0002
#define CMA_WORKSPACE 0x0004
#define CMA_HORIZONTAL 0x0200
#define CMA_VERTICAL 0x0400

/* Fields of CNRINFO that CM_SETCNRINFO changes (mp2). */
#define CMA_CNRTITLE 0x0001
#define CMA_DELTA 0x0002
#define CMA_FLWINDOWATTR 0x0004
#define CMA_LINESPACING 0x0008
#define CMA_PFIELDINFOLAST 0x0010
#define CMA_PSORTRECORD 0x0020
#define CMA_PTLORIGIN 0x0040
#define CMA_SLBITMAPORICON 0x0080
#define CMA_XVERTSPLITBAR 0x0100
#define CMA_PFIELDINFOOBJECT 0x0200
#define CMA_TREEBITMAP 0x0800
#define CMA_CXTREEINDENT 0x1000
#define CMA_CXTREELINE 0x2000
#define CMA_SLTREEBITMAPORICON 0x4000

/* CM_INVALIDATERECORD flags. */
#define CMA_NOREPOSITION 0x0001
#define CMA_REPOSITION 0x0002
#define CMA_TEXTCHANGED 0x0004
#define CMA_ERASE 0x0008
#define CMA_NOTEXTCHANGED 0x0010
#define CMA_FILTER 0x1000

/* CM_REMOVERECORD flags. */
#define CMA_FREE 0x0001
#define CMA_INVALIDATE 0x0002

/* CM_ARRANGE (mp1). */
#define CMA_ARRANGESTANDARD 0x0000

#pragma pack(push, 4)

typedef struct _TREEITEMDESC {
    HBITMAP hbmExpanded;
    HBITMAP hbmCollapsed;
    HPOINTER hptrExpanded;
    HPOINTER hptrCollapsed;
} TREEITEMDESC, *PTREEITEMDESC;

/* The header of a record when the container has CCS_MINIRECORDCORE. */
typedef struct _MINIRECORDCORE {
    ULONG cb;
    ULONG flRecordAttr;
    POINTL ptlIcon;
    struct _MINIRECORDCORE *preccNextRecord;
    PSZ pszIcon;
    HPOINTER hptrIcon;
} MINIRECORDCORE, *PMINIRECORDCORE;

/* The full record header. */
typedef struct _RECORDCORE {
    ULONG cb;
    ULONG flRecordAttr;
    POINTL ptlIcon;
    struct _RECORDCORE *preccNextRecord;
    PSZ pszIcon;
    HPOINTER hptrIcon;
    HPOINTER hptrMiniIcon;
    HBITMAP hbmBitmap;
    HBITMAP hbmMiniBitmap;
    PTREEITEMDESC pTreeItemDesc;
    PSZ pszText;
    PSZ pszName;
    PSZ pszTree;
} RECORDCORE, *PRECORDCORE;

/* A column of the details view. */
typedef struct _FIELDINFO {
    ULONG cb;
    ULONG flData;
    ULONG flTitle;
    PVOID pTitleData;
    ULONG offStruct;
    PVOID pUserData;
    struct _FIELDINFO *pNextFieldInfo;
    ULONG cxWidth;
} FIELDINFO, *PFIELDINFO;

typedef struct _FIELDINFOINSERT {
    ULONG cb;
    PFIELDINFO pFieldInfoOrder;
    ULONG fInvalidateFieldInfo;
    ULONG cFieldInfoInsert;
} FIELDINFOINSERT, *PFIELDINFOINSERT;

typedef struct _CNRINFO {
    ULONG cb;
    PVOID pSortRecord;
    PFIELDINFO pFieldInfoLast;
    PFIELDINFO pFieldInfoObject;
    PSZ pszCnrTitle;
    ULONG flWindowAttr;
    POINTL ptlOrigin;
    ULONG cDelta;
    ULONG cRecords;
    SIZEL slBitmapOrIcon;
    SIZEL slTreeBitmapOrIcon;
    HBITMAP hbmExpanded;
    HBITMAP hbmCollapsed;
    HPOINTER hptrExpanded;
    HPOINTER hptrCollapsed;
    LONG cyLineSpacing;
    LONG cxTreeIndent;
    LONG cxTreeLine;
    ULONG cFields;
    LONG xVertSplitbar;
} CNRINFO, *PCNRINFO;

typedef struct _RECORDINSERT {
    ULONG cb;
    PRECORDCORE pRecordOrder;
    PRECORDCORE pRecordParent;
    ULONG fInvalidateRecord;
    ULONG zOrder;
    ULONG cRecordsInsert;
} RECORDINSERT, *PRECORDINSERT;

typedef struct _QUERYRECORDRECT {
    ULONG cb;
    PRECORDCORE pRecord;
    ULONG fRightSplitWindow;
    ULONG fsExtent;
} QUERYRECORDRECT, *PQUERYRECORDRECT;

typedef struct _QUERYRECFROMRECT {
    ULONG cb;
    RECTL rect;
    ULONG fsSearch;
} QUERYRECFROMRECT, *PQUERYRECFROMRECT;

typedef struct _SEARCHSTRING {
    ULONG cb;
    PSZ pszSearch;
    ULONG fsPrefix;
    ULONG fsCaseSensitive;
    ULONG usView;
} SEARCHSTRING, *PSEARCHSTRING;

/* CN_INITDRAG: x and y are the pointer in desktop coordinates; cx and cy the offset from the
   pointer to the origin of the record's icon, ready for a drag image's cxOffset and cyOffset. */
typedef struct _CNRDRAGINIT {
    HWND hwndCnr;
    PRECORDCORE pRecord;
    LONG x;
    LONG y;
    LONG cx;
    LONG cy;
} CNRDRAGINIT, *PCNRDRAGINIT;

/* CN_DRAGOVER, CN_DRAGLEAVE, CN_DROP, CN_DROPHELP, CN_DRAGAFTER. */
typedef struct _CNRDRAGINFO {
    PDRAGINFO pDragInfo;
    PRECORDCORE pRecord;
} CNRDRAGINFO, *PCNRDRAGINFO;

typedef struct _NOTIFYRECORDENTER {
    HWND hwndCnr;
    ULONG fKey;
    PRECORDCORE pRecord;
} NOTIFYRECORDENTER, *PNOTIFYRECORDENTER;

typedef struct _NOTIFYRECORDEMPHASIS {
    HWND hwndCnr;
    PRECORDCORE pRecord;
    ULONG fEmphasisMask;
} NOTIFYRECORDEMPHASIS, *PNOTIFYRECORDEMPHASIS;

typedef struct _NOTIFYDELTA {
    HWND hwndCnr;
    ULONG fDelta;
} NOTIFYDELTA, *PNOTIFYDELTA;

typedef struct _NOTIFYSCROLL {
    HWND hwndCnr;
    LONG lScrollInc;
    ULONG fScroll;
} NOTIFYSCROLL, *PNOTIFYSCROLL;

typedef struct _CNREDITDATA {
    ULONG cb;
    HWND hwndCnr;
    PRECORDCORE pRecord;
    PFIELDINFO pFieldInfo;
    PSZ *ppszText;
    ULONG cbText;
    ULONG id;
} CNREDITDATA, *PCNREDITDATA;

#pragma pack(pop)

/* CM_SORTRECORD's comparison (negative, 0, positive as p1 sorts before, with, after p2) and
   CM_FILTER's test (TRUE keeps the record visible). */
typedef SHORT(EXPENTRY FNCNRCOMPARE)(PRECORDCORE p1, PRECORDCORE p2, PVOID pStorage);
typedef FNCNRCOMPARE *PFNCNRCOMPARE;
typedef BOOL(EXPENTRY FNCNRFILTER)(PRECORDCORE p, PVOID pStorage);
typedef FNCNRFILTER *PFNCNRFILTER;

#ifdef __cplusplus
static_assert(sizeof(TREEITEMDESC) == 16, "TREEITEMDESC is 16 bytes");
static_assert(sizeof(MINIRECORDCORE) == 28, "MINIRECORDCORE is 28 bytes");
static_assert(sizeof(RECORDCORE) == 56, "RECORDCORE is 56 bytes");
static_assert(sizeof(FIELDINFO) == 32, "FIELDINFO is 32 bytes");
static_assert(sizeof(FIELDINFOINSERT) == 16, "FIELDINFOINSERT is 16 bytes");
static_assert(sizeof(CNRINFO) == 92, "CNRINFO is 92 bytes");
static_assert(sizeof(RECORDINSERT) == 24, "RECORDINSERT is 24 bytes");
static_assert(sizeof(QUERYRECORDRECT) == 16, "QUERYRECORDRECT is 16 bytes");
static_assert(sizeof(QUERYRECFROMRECT) == 24, "QUERYRECFROMRECT is 24 bytes");
static_assert(sizeof(SEARCHSTRING) == 20, "SEARCHSTRING is 20 bytes");
static_assert(sizeof(CNRDRAGINIT) == 24, "CNRDRAGINIT is 24 bytes");
static_assert(sizeof(CNRDRAGINFO) == 8, "CNRDRAGINFO is 8 bytes");
static_assert(sizeof(NOTIFYRECORDENTER) == 12, "NOTIFYRECORDENTER is 12 bytes");
static_assert(sizeof(NOTIFYRECORDEMPHASIS) == 12, "NOTIFYRECORDEMPHASIS is 12 bytes");
static_assert(sizeof(CNREDITDATA) == 28, "CNREDITDATA is 28 bytes");
static_assert(CMA_CNRTITLE + CMA_FLWINDOWATTR == 5, "title and window attributes are mask 5");
static_assert((CV_ICON | CA_CONTAINERTITLE | CA_TITLESEPARATOR | CA_TITLEREADONLY) == 0x80604,
              "the icon view with a read-only separated title");
#endif

#endif
