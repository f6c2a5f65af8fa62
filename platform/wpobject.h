/* The Workplace Shell: the object functions any process may call, the shell's records, and its
   root class WPObject with the metaclass M_WPObject.

   Objects are reached from other processes through persistent object handles (HOBJECT): 0x2xxxx
   for abstract objects (kept in the shell's saved state), 0x3xxxx for file-system objects (files
   and directories). Setup strings are KEY=value pairs separated by semicolons; a value ends at the
   next semicolon and holds at most 259 characters.

   The shell's classes are SOM classes built the way a class library builds its own; their class
   data, class-creation functions and the method procedure types are declared here and in the
   headers included at the end (wpabs.h, wppgm.h, wpfsys.h, wpfolder.h, wpdesk.h, wpdataf.h).
   Class libraries link against the shell's class module PMWP, which exports them. */
#ifndef WPOBJECT_INCLUDED
#define WPOBJECT_INCLUDED

#include "os2def.h"
#include "pmwin.h"
#include "pmdrag.h"
#include "som.h"

/* WinCreateObject flags: what to do when an object with the setup string's OBJECTID exists. */
#define CO_FAILIFEXISTS 0
#define CO_REPLACEIFEXISTS 1
#define CO_UPDATEIFEXISTS 2

/* Errors of the object functions (WinGetLastError's low word). */
#define WPERR_PROTECTED_CLASS 0x1700
#define WPERR_INVALID_CLASS 0x1701
#define WPERR_INVALID_SUPERCLASS 0x1702
#define WPERR_NO_MEMORY 0x1703
#define WPERR_SEMAPHORE_ERROR 0x1704
#define WPERR_BUFFER_TOO_SMALL 0x1705
#define WPERR_CLSLOADMOD_FAILED 0x1706
#define WPERR_CLSPROCADDR_FAILED 0x1707
#define WPERR_OBJWORD_LOCATION 0x1708
#define WPERR_INVALID_OBJECT 0x1709
#define WPERR_MEMORY_CLEANUP 0x170A
#define WPERR_INVALID_MODULE 0x170B
#define WPERR_INVALID_OLDCLASS 0x170C
#define WPERR_INVALID_NEWCLASS 0x170D
#define WPERR_NOT_IMMEDIATE_CHILD 0x170E
#define WPERR_NOT_WORKPLACE_CLASS 0x170F
#define WPERR_CANT_REPLACE_METACLS 0x1710
#define WPERR_INI_FILE_WRITE 0x1711
#define WPERR_INVALID_FOLDER 0x1712
#define WPERR_BUFFER_OVERFLOW 0x1713
#define WPERR_OBJECT_NOT_FOUND 0x1714
#define WPERR_INVALID_HFIND 0x1715
#define WPERR_INVALID_COUNT 0x1716
#define WPERR_INVALID_BUFFER 0x1717
#define WPERR_ALREADY_EXISTS 0x1718
#define WPERR_INVALID_FLAGS 0x1719
#define WPERR_INVALID_OBJECTID 0x1720

/* The longest value of a setup-string key, and of an object's title. */
#define CCHMAXSETUPVALUE 259

/* Icon descriptions (wpQueryIconData, wpSetIconData, wpclsQueryIconData). */
#define ICON_FILE 1
#define ICON_RESOURCE 2
#define ICON_DATA 3
#define ICON_CLEAR 4

/* Class styles (wpclsQueryStyle). */
#define CLSSTYLE_NEVERTEMPLATE 0x00000001L
#define CLSSTYLE_NEVERMOVE 0x00000002L
#define CLSSTYLE_NEVERLINK 0x00000004L
#define CLSSTYLE_NEVERCOPY 0x00000008L
#define CLSSTYLE_DONTTEMPLATE 0x00000010L
#define CLSSTYLE_NEVERDELETE 0x00000040L
#define CLSSTYLE_NEVERPRINT 0x00000080L
#define CLSSTYLE_NEVERDRAG 0x00000100L
#define CLSSTYLE_NEVERVISIBLE 0x00000200L
#define CLSSTYLE_NEVERSETTINGS 0x00000400L
#define CLSSTYLE_NEVERRENAME 0x00000800L
#define CLSSTYLE_NEVERDROPON 0x00001000L

/* Object styles (wpQueryStyle, wpSetStyle); an object starts with its class's style bits. */
#define OBJSTYLE_NOMOVE 0x00000002L
#define OBJSTYLE_NOLINK 0x00000004L
#define OBJSTYLE_NOCOPY 0x00000008L
#define OBJSTYLE_NOTDEFAULTICON 0x00000010L
#define OBJSTYLE_TEMPLATE 0x00000020L
#define OBJSTYLE_NODELETE 0x00000040L
#define OBJSTYLE_NOPRINT 0x00000080L
#define OBJSTYLE_NODRAG 0x00000100L
#define OBJSTYLE_NOTVISIBLE 0x00000200L
#define OBJSTYLE_NOSETTINGS 0x00000400L
#define OBJSTYLE_NORENAME 0x00000800L
#define OBJSTYLE_NODROPON 0x00001000L

/* wpQueryContent. */
#define QC_FIRST 0
#define QC_NEXT 1
#define QC_LAST 2

/* Views of wpOpen. */
#define OPEN_UNKNOWN (-1)
#define OPEN_DEFAULT 0
#define OPEN_CONTENTS 1
#define OPEN_SETTINGS 2
#define OPEN_HELP 3
#define OPEN_RUNNING 4

/* Items of the shell's pop-up menus. A class's own items take ids from WPMENUID_USER on. */
#define WPMENUID_USER 0x6500
#define WPMENUID_OPEN 0x0001
#define WPMENUID_CREATEANOTHER 0x0067
#define WPMENUID_DELETE 0x0079
#define WPMENUID_REFRESH 0x01F7

/* wpDelete: what it asks, and what came of it. */
#define CONFIRM_DELETE 0x0001
#define CONFIRM_DELETEFOLDER 0x0002
#define OK_DELETE 1
#define NO_DELETE 2
#define CANCEL_DELETE 3

/* Program categories and visibility (PROGDETAILS). */
typedef ULONG PROGCATEGORY;
#define PROG_DEFAULT 0
#define PROG_FULLSCREEN 1
#define PROG_WINDOWABLEVIO 2
#define PROG_PM 3
#define PROG_GROUP 5
#define PROG_REAL 4
#define PROG_VDM 4
#define PROG_WINDOWEDVDM 7
#define PROG_DLL 6
#define PROG_PDD 8
#define PROG_VDD 9
#define SHE_VISIBLE 0x00
#define SHE_INVISIBLE 0x01
#define SHE_RESERVED 0xFF
#define SHE_UNPROTECTED 0x00
#define SHE_PROTECTED 0x02

#pragma pack(push, 4)

typedef struct _ICONINFO {
    ULONG cb;         /* size of this record */
    ULONG fFormat;    /* ICON_FILE, ICON_RESOURCE, ICON_DATA or ICON_CLEAR */
    PSZ pszFileName;  /* ICON_FILE: the icon file */
    HMODULE hmod;     /* ICON_RESOURCE: the module holding the icon */
    ULONG resid;      /* ICON_RESOURCE: its resource id (RT_POINTER) */
    ULONG cbIconData; /* ICON_DATA: size of the icon file image */
    PVOID pIconData;  /* ICON_DATA: the icon file image */
} ICONINFO, *PICONINFO;

typedef struct _PROGTYPE {
    PROGCATEGORY progc;
    ULONG fbVisible;
} PROGTYPE, *PPROGTYPE;

/* A program object's details. The strings that wpQueryProgDetails gives lie in the caller's
   buffer behind the record; a string the object has no value for is a null pointer. */
typedef struct _PROGDETAILS {
    ULONG Length; /* size of this record */
    PROGTYPE progt;
    PSZ pszTitle;
    PSZ pszExecutable;
    PSZ pszParameters;
    PSZ pszStartupDir;
    PSZ pszIcon;
    PSZ pszEnvironment; /* NUL-separated, ending in two NULs */
    SWP swpInitial;
} PROGDETAILS, *PPROGDETAILS;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(ICONINFO) == 28, "ICONINFO is 28 bytes");
static_assert(sizeof(PROGTYPE) == 8, "PROGTYPE is 8 bytes");
static_assert(sizeof(PROGDETAILS) == 72, "PROGDETAILS is 72 bytes");
#endif

OS2_EXTERN_C_BEGIN

/* The object functions: requests to the shell, from any process. Each fails (FALSE or
   NULLHANDLE, with the reason for WinGetLastError) when no shell runs in the session. */
BOOL APIENTRY WinRegisterObjectClass(PCSZ pszClassName, PCSZ pszModName);
BOOL APIENTRY WinDeregisterObjectClass(PCSZ pszClassName);
HOBJECT APIENTRY WinCreateObject(PCSZ pszClassName, PCSZ pszTitle, PCSZ pszSetupString,
                                 PCSZ pszLocation, ULONG ulFlags);
BOOL APIENTRY WinDestroyObject(HOBJECT hObject);
/* By object id ("<WP_DESKTOP>") or by the full name of a file or directory. */
HOBJECT APIENTRY WinQueryObject(PCSZ pszObjectID);
BOOL APIENTRY WinSetObjectData(HOBJECT hObject, PCSZ pszSetupString);
/* The full name of a file-system object's file or directory. */
BOOL APIENTRY WinQueryObjectPath(HOBJECT hObject, PSZ pszPathName, ULONG ulSize);

/* Starting a program in the session (the shell's way of running a program object): the
   executable, parameters and start directory of the details, pszParams in place of the
   parameters when given. The program's handle (its process id), or NULLHANDLE with
   PMERR_INVALID_APPL for a file that is no program of this system, PMERR_DOS_ERROR when it
   cannot be started. */
typedef LHANDLE HAPP;
HAPP APIENTRY WinStartApp(HWND hwndNotify, PPROGDETAILS pDetails, PCSZ pszParams, PVOID Reserved,
                          ULONG fbOptions);

OS2_EXTERN_C_END

/* ---- The root class ---- */

typedef SOMAny WPObject;
typedef SOMAny M_WPObject;
typedef SOMAny WPFolder; /* declared fully in wpfolder.h */

/* In a folder view the object's pointer sits in the word two words in front of its core record;
   a drag item of an object carries that record's address in ulItemID. */
#define OBJECT_FROM_PREC(prec) ((WPObject *)(*((PULONG)(prec)-2)))

#define WPObject_MajorVersion 1
#define WPObject_MinorVersion 2
#define M_WPObject_MajorVersion 1
#define M_WPObject_MinorVersion 2

/* Tokens of the methods WPObject introduces, in table order. */
typedef struct WPObjectClassDataStructure {
    SOMAny *classObject;
    somMToken wpSetup;
    somMToken wpSetTitle;
    somMToken wpQueryTitle;
    somMToken wpSetIcon;
    somMToken wpQueryIcon;
    somMToken wpSetIconData;
    somMToken wpQueryIconData;
    somMToken wpQueryHandle;
    somMToken wpSetObjectID;
    somMToken wpQueryObjectID;
    somMToken wpSetStyle;
    somMToken wpQueryStyle;
    somMToken wpQueryFolder;
    somMToken wpFormatDragItem;
    somMToken wpDraggedOverObject;
    somMToken wpDroppedOnObject;
    somMToken wpEndConversation;
    somMToken wpSaveState;
    somMToken wpRestoreState;
    somMToken wpSaveString;
    somMToken wpRestoreString;
    somMToken wpSaveLong;
    somMToken wpRestoreLong;
    somMToken wpSaveData;
    somMToken wpRestoreData;
    somMToken wpSaveImmediate;
    somMToken wpSaveDeferred;
    somMToken wpMoveObject;
    somMToken wpFree;
    somMToken wpOpen;
    somMToken wpCopyObject;
    somMToken wpCreateAnother;
    somMToken wpDelete;
    somMToken wpModifyPopupMenu;
    somMToken wpMenuItemSelected;
} WPObjectClassDataStructure;

/* Tokens of the class methods M_WPObject introduces, in table order. */
typedef struct M_WPObjectClassDataStructure {
    SOMAny *classObject;
    somMToken wpclsInitData;
    somMToken wpclsUnInitData;
    somMToken wpclsQueryTitle;
    somMToken wpclsQueryStyle;
    somMToken wpclsQueryIconData;
    somMToken wpclsQueryIcon;
    somMToken wpclsQueryObject;
    somMToken wpclsNew;
} M_WPObjectClassDataStructure;

SOMEXTERN WPObjectClassDataStructure SOMDLINK WPObjectClassData;
SOMEXTERN somCClassDataStructure SOMDLINK WPObjectCClassData;
SOMEXTERN M_WPObjectClassDataStructure SOMDLINK M_WPObjectClassData;
SOMEXTERN somCClassDataStructure SOMDLINK M_WPObjectCClassData;

SOMEXTERN SOMClass *SOMLINK WPObjectNewClass(integer4 majorVersion, integer4 minorVersion);
SOMEXTERN SOMClass *SOMLINK M_WPObjectNewClass(integer4 majorVersion, integer4 minorVersion);

/* Method procedure types. */
typedef BOOL(SOMLINK *somTD_WPObject_wpSetup)(WPObject *somSelf, PSZ pszSetupString);
typedef BOOL(SOMLINK *somTD_WPObject_wpSetTitle)(WPObject *somSelf, PSZ pszNewTitle);
typedef PSZ(SOMLINK *somTD_WPObject_wpQueryTitle)(WPObject *somSelf);
typedef BOOL(SOMLINK *somTD_WPObject_wpSetIcon)(WPObject *somSelf, HPOINTER hptrNewIcon);
typedef HPOINTER(SOMLINK *somTD_WPObject_wpQueryIcon)(WPObject *somSelf);
typedef BOOL(SOMLINK *somTD_WPObject_wpSetIconData)(WPObject *somSelf, PICONINFO pIconInfo);
typedef ULONG(SOMLINK *somTD_WPObject_wpQueryIconData)(WPObject *somSelf, PICONINFO pIconInfo);
typedef HOBJECT(SOMLINK *somTD_WPObject_wpQueryHandle)(WPObject *somSelf);
typedef BOOL(SOMLINK *somTD_WPObject_wpSetObjectID)(WPObject *somSelf, PSZ pszObjectID);
typedef PSZ(SOMLINK *somTD_WPObject_wpQueryObjectID)(WPObject *somSelf);
typedef BOOL(SOMLINK *somTD_WPObject_wpSetStyle)(WPObject *somSelf, ULONG ulNewStyle);
typedef ULONG(SOMLINK *somTD_WPObject_wpQueryStyle)(WPObject *somSelf);
typedef WPFolder *(SOMLINK *somTD_WPObject_wpQueryFolder)(WPObject *somSelf);
typedef BOOL(SOMLINK *somTD_WPObject_wpFormatDragItem)(WPObject *somSelf, PDRAGITEM pdrgItem);
typedef MRESULT(SOMLINK *somTD_WPObject_wpDraggedOverObject)(WPObject *somSelf,
                                                             WPObject *DraggedOverObject);
typedef BOOL(SOMLINK *somTD_WPObject_wpDroppedOnObject)(WPObject *somSelf,
                                                        WPObject *DroppedOnObject);
typedef MRESULT(SOMLINK *somTD_WPObject_wpEndConversation)(WPObject *somSelf, ULONG ulItemID,
                                                           ULONG flResult);
typedef BOOL(SOMLINK *somTD_WPObject_wpSaveState)(WPObject *somSelf);
typedef BOOL(SOMLINK *somTD_WPObject_wpRestoreState)(WPObject *somSelf, ULONG ulReserved);
typedef BOOL(SOMLINK *somTD_WPObject_wpSaveString)(WPObject *somSelf, PSZ pszClass, ULONG ulKey,
                                                   PSZ pszValue);
typedef BOOL(SOMLINK *somTD_WPObject_wpRestoreString)(WPObject *somSelf, PSZ pszClass, ULONG ulKey,
                                                      PSZ pszValue, PULONG pcbValue);
typedef BOOL(SOMLINK *somTD_WPObject_wpSaveLong)(WPObject *somSelf, PSZ pszClass, ULONG ulKey,
                                                 ULONG ulValue);
typedef BOOL(SOMLINK *somTD_WPObject_wpRestoreLong)(WPObject *somSelf, PSZ pszClass, ULONG ulKey,
                                                    PULONG pulValue);
typedef BOOL(SOMLINK *somTD_WPObject_wpSaveData)(WPObject *somSelf, PSZ pszClass, ULONG ulKey,
                                                 PBYTE pValue, ULONG cbValue);
typedef BOOL(SOMLINK *somTD_WPObject_wpRestoreData)(WPObject *somSelf, PSZ pszClass, ULONG ulKey,
                                                    PBYTE pValue, PULONG pcbValue);
typedef BOOL(SOMLINK *somTD_WPObject_wpSaveImmediate)(WPObject *somSelf);
typedef BOOL(SOMLINK *somTD_WPObject_wpSaveDeferred)(WPObject *somSelf);
typedef BOOL(SOMLINK *somTD_WPObject_wpMoveObject)(WPObject *somSelf, WPFolder *Folder);
typedef BOOL(SOMLINK *somTD_WPObject_wpFree)(WPObject *somSelf);
/* wpOpen opens a view of the object (ulView: OPEN_DEFAULT, OPEN_CONTENTS, OPEN_RUNNING ...): a
   folder's window, a program's program; the view's window, or NULLHANDLE when nothing opened. */
typedef HWND(SOMLINK *somTD_WPObject_wpOpen)(WPObject *somSelf, HWND hwndCnr, ULONG ulView,
                                             ULONG param);
/* wpCopyObject makes a copy of the object (and of its file) in the folder; wpCreateAnother a new
   object of the object's class there, as a template would; null with the error set on failure. */
typedef WPObject *(SOMLINK *somTD_WPObject_wpCopyObject)(WPObject *somSelf, WPFolder *Folder,
                                                         BOOL fLock);
typedef WPObject *(SOMLINK *somTD_WPObject_wpCreateAnother)(WPObject *somSelf, PSZ pszTitle,
                                                            PSZ pszSetupEnv, WPFolder *Folder);
/* wpDelete asks (CONFIRM_DELETE in fConfirmations) and destroys the object: OK_DELETE when it is
   gone, NO_DELETE when the user said no or it cannot go, CANCEL_DELETE when the box was
   cancelled. */
typedef ULONG(SOMLINK *somTD_WPObject_wpDelete)(WPObject *somSelf, ULONG fConfirmations);
/* The object's pop-up menu: wpModifyPopupMenu adds the class's items to hwndMenu (a class that
   overrides it calls its parent first, then adds its own with MM_INSERTITEM, ids from
   WPMENUID_USER on); wpMenuItemSelected carries out a chosen item, TRUE when it was the class's
   (an override hands the items it does not know to its parent). */
typedef BOOL(SOMLINK *somTD_WPObject_wpModifyPopupMenu)(WPObject *somSelf, HWND hwndMenu,
                                                        HWND hwndCnr, ULONG iPosition);
typedef BOOL(SOMLINK *somTD_WPObject_wpMenuItemSelected)(WPObject *somSelf, HWND hwndFrame,
                                                         ULONG ulMenuId);

typedef void(SOMLINK *somTD_M_WPObject_wpclsInitData)(M_WPObject *somSelf);
typedef void(SOMLINK *somTD_M_WPObject_wpclsUnInitData)(M_WPObject *somSelf);
typedef PSZ(SOMLINK *somTD_M_WPObject_wpclsQueryTitle)(M_WPObject *somSelf);
typedef ULONG(SOMLINK *somTD_M_WPObject_wpclsQueryStyle)(M_WPObject *somSelf);
typedef ULONG(SOMLINK *somTD_M_WPObject_wpclsQueryIconData)(M_WPObject *somSelf,
                                                            PICONINFO pIconInfo);
typedef HPOINTER(SOMLINK *somTD_M_WPObject_wpclsQueryIcon)(M_WPObject *somSelf);
typedef WPObject *(SOMLINK *somTD_M_WPObject_wpclsQueryObject)(M_WPObject *somSelf,
                                                               HOBJECT hObject);
typedef WPObject *(SOMLINK *somTD_M_WPObject_wpclsNew)(M_WPObject *somSelf, PSZ pszTitle,
                                                       PSZ pszSetupEnv, WPFolder *Folder,
                                                       BOOL fLock);

/* Calls, with the class test. */
#define _wpSetup(somSelf, psz) SOM_Resolve(somSelf, WPObject, wpSetup)(somSelf, psz)
#define _wpSetTitle(somSelf, psz) SOM_Resolve(somSelf, WPObject, wpSetTitle)(somSelf, psz)
#define _wpQueryTitle(somSelf) SOM_Resolve(somSelf, WPObject, wpQueryTitle)(somSelf)
#define _wpSetIcon(somSelf, hptr) SOM_Resolve(somSelf, WPObject, wpSetIcon)(somSelf, hptr)
#define _wpQueryIcon(somSelf) SOM_Resolve(somSelf, WPObject, wpQueryIcon)(somSelf)
#define _wpSetIconData(somSelf, p) SOM_Resolve(somSelf, WPObject, wpSetIconData)(somSelf, p)
#define _wpQueryIconData(somSelf, p) SOM_Resolve(somSelf, WPObject, wpQueryIconData)(somSelf, p)
#define _wpQueryHandle(somSelf) SOM_Resolve(somSelf, WPObject, wpQueryHandle)(somSelf)
#define _wpSetObjectID(somSelf, psz) SOM_Resolve(somSelf, WPObject, wpSetObjectID)(somSelf, psz)
#define _wpQueryObjectID(somSelf) SOM_Resolve(somSelf, WPObject, wpQueryObjectID)(somSelf)
#define _wpSetStyle(somSelf, fl) SOM_Resolve(somSelf, WPObject, wpSetStyle)(somSelf, fl)
#define _wpQueryStyle(somSelf) SOM_Resolve(somSelf, WPObject, wpQueryStyle)(somSelf)
#define _wpQueryFolder(somSelf) SOM_Resolve(somSelf, WPObject, wpQueryFolder)(somSelf)
#define _wpFormatDragItem(somSelf, p) SOM_Resolve(somSelf, WPObject, wpFormatDragItem)(somSelf, p)
#define _wpDraggedOverObject(somSelf, obj)                                                         \
    SOM_Resolve(somSelf, WPObject, wpDraggedOverObject)(somSelf, obj)
#define _wpDroppedOnObject(somSelf, obj)                                                           \
    SOM_Resolve(somSelf, WPObject, wpDroppedOnObject)(somSelf, obj)
#define _wpEndConversation(somSelf, ulItemID, flResult)                                            \
    SOM_Resolve(somSelf, WPObject, wpEndConversation)(somSelf, ulItemID, flResult)
#define _wpSaveState(somSelf) SOM_Resolve(somSelf, WPObject, wpSaveState)(somSelf)
#define _wpRestoreState(somSelf, ul) SOM_Resolve(somSelf, WPObject, wpRestoreState)(somSelf, ul)
#define _wpSaveString(somSelf, cls, key, psz)                                                      \
    SOM_Resolve(somSelf, WPObject, wpSaveString)(somSelf, cls, key, psz)
#define _wpRestoreString(somSelf, cls, key, psz, pcb)                                              \
    SOM_Resolve(somSelf, WPObject, wpRestoreString)(somSelf, cls, key, psz, pcb)
#define _wpSaveLong(somSelf, cls, key, ul)                                                         \
    SOM_Resolve(somSelf, WPObject, wpSaveLong)(somSelf, cls, key, ul)
#define _wpRestoreLong(somSelf, cls, key, pul)                                                     \
    SOM_Resolve(somSelf, WPObject, wpRestoreLong)(somSelf, cls, key, pul)
#define _wpSaveData(somSelf, cls, key, pb, cb)                                                     \
    SOM_Resolve(somSelf, WPObject, wpSaveData)(somSelf, cls, key, pb, cb)
#define _wpRestoreData(somSelf, cls, key, pb, pcb)                                                 \
    SOM_Resolve(somSelf, WPObject, wpRestoreData)(somSelf, cls, key, pb, pcb)
#define _wpSaveImmediate(somSelf) SOM_Resolve(somSelf, WPObject, wpSaveImmediate)(somSelf)
#define _wpSaveDeferred(somSelf) SOM_Resolve(somSelf, WPObject, wpSaveDeferred)(somSelf)
#define _wpMoveObject(somSelf, folder) SOM_Resolve(somSelf, WPObject, wpMoveObject)(somSelf, folder)
#define _wpFree(somSelf) SOM_Resolve(somSelf, WPObject, wpFree)(somSelf)
#define _wpOpen(somSelf, hwnd, view, param)                                                        \
    SOM_Resolve(somSelf, WPObject, wpOpen)(somSelf, hwnd, view, param)
#define _wpCopyObject(somSelf, folder, lock)                                                       \
    SOM_Resolve(somSelf, WPObject, wpCopyObject)(somSelf, folder, lock)
#define _wpCreateAnother(somSelf, title, setup, folder)                                            \
    SOM_Resolve(somSelf, WPObject, wpCreateAnother)(somSelf, title, setup, folder)
#define _wpDelete(somSelf, fl) SOM_Resolve(somSelf, WPObject, wpDelete)(somSelf, fl)
#define _wpModifyPopupMenu(somSelf, hwndMenu, hwndCnr, pos)                                        \
    SOM_Resolve(somSelf, WPObject, wpModifyPopupMenu)(somSelf, hwndMenu, hwndCnr, pos)
#define _wpMenuItemSelected(somSelf, hwndFrame, id)                                                \
    SOM_Resolve(somSelf, WPObject, wpMenuItemSelected)(somSelf, hwndFrame, id)

#define _wpclsInitData(somSelf) SOM_Resolve(somSelf, M_WPObject, wpclsInitData)(somSelf)
#define _wpclsUnInitData(somSelf) SOM_Resolve(somSelf, M_WPObject, wpclsUnInitData)(somSelf)
#define _wpclsQueryTitle(somSelf) SOM_Resolve(somSelf, M_WPObject, wpclsQueryTitle)(somSelf)
#define _wpclsQueryStyle(somSelf) SOM_Resolve(somSelf, M_WPObject, wpclsQueryStyle)(somSelf)
#define _wpclsQueryIconData(somSelf, p)                                                            \
    SOM_Resolve(somSelf, M_WPObject, wpclsQueryIconData)(somSelf, p)
#define _wpclsQueryIcon(somSelf) SOM_Resolve(somSelf, M_WPObject, wpclsQueryIcon)(somSelf)
#define _wpclsQueryObject(somSelf, hobj)                                                           \
    SOM_Resolve(somSelf, M_WPObject, wpclsQueryObject)(somSelf, hobj)
#define _wpclsNew(somSelf, title, setup, folder, lock)                                             \
    SOM_Resolve(somSelf, M_WPObject, wpclsNew)(somSelf, title, setup, folder, lock)

#include "wpabs.h"
#include "wppgm.h"
#include "wpfsys.h"
#include "wpfolder.h"
#include "wpdesk.h"
#include "wpdataf.h"

#endif
