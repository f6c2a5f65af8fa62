// WPObject and M_WPObject: what every object and every class of the shell can do.
#include "build.h"
#include "model.h"
#include "setup.h"
#include "view.h"

#include "kernel/paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace wps;

// Implements the two root classes of the shell as SOM method procedures and describes them in the
// tables that the class builder reads. Each object's state is an ObjectData, and each class's a
// ClassData, reached through one pointer in the SOM instance and guarded by the registry's lock.
// Creation runs from wpclsNew through newObject and wpSetup to addToFolder; wpFree and
// discardObject undo it. Changes mark the object's state dirty and notify the registry. Saving
// goes through an in-memory map of values by class name and key, which wpSaveState fills and
// wpRestoreState reads back.
WPObjectClassDataStructure WPObjectClassData;
somCClassDataStructure WPObjectCClassData;
M_WPObjectClassDataStructure M_WPObjectClassData;
somCClassDataStructure M_WPObjectCClassData;

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
// One recursive mutex covers the registry, the objects and the classes. It has to be recursive
// because code that holds it calls methods that take it again: wpRestoreString, for instance, can
// be entered by a caller that already has a Guard.
std::recursive_mutex &lock() {
    return Registry::instance().lock();
}

// Style bits that a class style and an object style share.
constexpr ULONG kSharedStyleBits = OBJSTYLE_NOMOVE | OBJSTYLE_NOLINK | OBJSTYLE_NOCOPY |
                                   OBJSTYLE_NODELETE | OBJSTYLE_NOPRINT | OBJSTYLE_NODRAG |
                                   OBJSTYLE_NOTVISIBLE | OBJSTYLE_NOSETTINGS | OBJSTYLE_NORENAME |
                                   OBJSTYLE_NODROPON;

// Pairs a setup key with the style bit it controls, so that wpSetup handles the yes/no keys in one
// loop.
struct StyleKey {
    const char *key;
    ULONG bit;
};
// The bits here are the same ones as in kSharedStyleBits. A new style key needs an entry here to
// be settable from a setup string, and a bit there if a class style is to impose it too.
constexpr StyleKey kStyleKeys[] = {
    {"NOCOPY", OBJSTYLE_NOCOPY},         {"NODELETE", OBJSTYLE_NODELETE},
    {"NODRAG", OBJSTYLE_NODRAG},         {"NODROP", OBJSTYLE_NODROPON},
    {"NOLINK", OBJSTYLE_NOLINK},         {"NOMOVE", OBJSTYLE_NOMOVE},
    {"NOPRINT", OBJSTYLE_NOPRINT},       {"NORENAME", OBJSTYLE_NORENAME},
    {"NOSETTINGS", OBJSTYLE_NOSETTINGS}, {"NOTVISIBLE", OBJSTYLE_NOTVISIBLE},
};

// The name under which this class files its own values in the saved map. wpSaveState,
// wpRestoreState and copiedState must agree on it, or saved values are no longer found.
const char kClassName[] = "WPObject";

// An icon from its saved source; NULLHANDLE when it cannot be had.
HPOINTER loadIcon(const std::string &source) {
    // The prefix is five characters long, so the file name starts at offset 5. The same "file:"
    // and "resource:" forms are stored in iconSource and saved, so changing them makes saved icons
    // unreadable.
    if (source.rfind("file:", 0) == 0)
        return WinLoadFileIcon(source.c_str() + 5, FALSE);
    if (source.rfind("resource:", 0) == 0) {
        std::string rest = source.substr(9);
        size_t comma = rest.find(',');
        // Only the first comma separates the two parts; later ones belong to the module name.
        if (comma == std::string::npos)
            return NULLHANDLE;
        char *end = nullptr;
        unsigned long id = std::strtoul(rest.c_str(), &end, 10);
        // The number must end exactly at the comma and lie within 1 to 65535. For
        // "resource:12,MYDLL" the rest is "12,MYDLL", the comma is at index 2 and parsing stops
        // there, so id 12 is accepted; "12x,MYDLL" stops short of the comma and is refused.
        if (end != rest.c_str() + comma || id == 0 || id > 0xFFFF)
            return NULLHANDLE;
        HMODULE hmod = NULLHANDLE;
        char failed[CCHMAXPATH];
        if (DosLoadModule(failed, sizeof failed, rest.c_str() + comma + 1, &hmod) != NO_ERROR)
            return NULLHANDLE;
        HPOINTER hptr = WinLoadPointer(HWND_DESKTOP, hmod, id);
        DosFreeModule(hmod); // the image lives on in the system's pointer
        return hptr;
    }
    return NULLHANDLE;
}

} // namespace

// An icon file's image in memory, read through a temporary file.
HPOINTER wps::iconFromImage(const void *data, ULONG size) {
    // An empty image yields no icon, and no temporary file is made for it.
    if (data == nullptr || size == 0)
        return NULLHANDLE;
    char name[] = "/tmp/wpshell-icon-XXXXXX";
    // mkstemp creates the file and replaces the X characters in name, so the later calls work with
    // the real, unique path.
    int fd = ::mkstemp(name);
    if (fd < 0)
        return NULLHANDLE;
    // A short write counts as failure, so a truncated image is never handed to the icon loader.
    bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    HPOINTER hptr = NULLHANDLE;
    // The loader takes a guest path, so the host name of the temporary file is translated first.
    // The file can be removed only after loading; the removal below also runs when writing or
    // translating failed.
    if (written)
        if (auto guest = os2::paths::hostToGuest(name))
            hptr = WinLoadFileIcon(guest->c_str(), FALSE);
    ::unlink(name);
    return hptr;
}

namespace {

// Replaces the object's own icon (NULLHANDLE: its class's again).
void setOwnIcon(WPObject *self, HPOINTER hptr, bool loaded, const std::string &source) {
    // The caller says in loaded whether the object owns the new handle and must destroy it later.
    // The old handle and its ownership are remembered here so that the old icon can be released
    // after the swap.
    HPOINTER old;
    bool oldLoaded;
    {
        // Handle, ownership and source change together under the lock, so no reader that holds it
        // sees a new icon with the old source.
        Guard g(lock());
        ObjectData *d = objectData(self);
        old = d->icon;
        oldLoaded = d->iconLoaded;
        d->icon = hptr;
        d->iconLoaded = loaded;
        d->iconSource = source;
        d->stateDirty = true;
    }
    updateViews(self);
    // Views are updated before the old icon is destroyed, so they can let go of it first. An icon
    // that was merely passed in is left alone, and setting the same handle again must not destroy
    // the icon now in use.
    if (oldLoaded && old != NULLHANDLE && old != hptr)
        WinDestroyPointer(old);
}

// The usual last step of a change: marks the object for saving, then tells the registry once the
// lock has been released. setOwnIcon sets the dirty mark but does not notify the registry, which
// is why its callers call this as well.
void changed(WPObject *self) {
    {
        Guard g(lock());
        objectData(self)->stateDirty = true;
    }
    Registry::instance().changed();
}

// ---- WPObject ------------------------------------------------------------------------------

void SOMLINK WPObject_somInit(WPObject *somSelf) {
    *static_cast<ObjectData **>(somDataResolve(somSelf, WPObjectCClassData.instanceDataToken)) =
        new ObjectData;
    // The ObjectData is in place before the parent's initialiser runs, so methods reached from
    // there already find it.
    SOM_ParentResolve(SOMObject, WPObjectCClassData.parentMtab, somInit)(somSelf);
}

// Releases the object's own state before the parent's part is torn down. The icon is destroyed
// only if the object loaded it, and the slot is cleared so that a second pass finds nothing to
// free.
void SOMLINK WPObject_somUninit(WPObject *somSelf) {
    auto **slot =
        static_cast<ObjectData **>(somDataResolve(somSelf, WPObjectCClassData.instanceDataToken));
    if (*slot != nullptr) {
        if ((*slot)->iconLoaded && (*slot)->icon != NULLHANDLE)
            WinDestroyPointer((*slot)->icon);
        delete *slot;
        *slot = nullptr;
    }
    SOM_ParentResolve(SOMObject, WPObjectCClassData.parentMtab, somUninit)(somSelf);
}

// Applies the pairs of a setup string in order. A pair that fails sets the error and makes the
// result FALSE, but the pairs after it are still applied, so FALSE does not mean that nothing
// changed. Keys unknown here are passed over without an error, which lets a derived class handle
// its own. A null string succeeds and does nothing.
BOOL SOMLINK WPObject_wpSetup(WPObject *somSelf, PSZ pszSetupString) {
    if (pszSetupString == nullptr)
        return TRUE;
    std::string problem;
    auto setup = Setup::parse(pszSetupString, &problem);
    if (!setup) {
        // A string that does not parse is refused as a whole, before any pair has been applied.
        setError(WPERR_BUFFER_OVERFLOW);
        return FALSE;
    }
    BOOL ok = TRUE;
    // Set by the icon keys only. Title, object id and style go through methods that report their
    // change themselves.
    bool touched = false;
    for (const SetupPair &p : setup->pairs()) {
        if (sameText(p.key, "TITLE")) {
            std::string title = titleFromSetup(p.value);
            if (!_wpSetTitle(somSelf, title.data()))
                ok = FALSE;
        } else if (sameText(p.key, "OBJECTID")) {
            if (!_wpSetObjectID(somSelf, const_cast<PSZ>(p.value.c_str())))
                ok = FALSE;
        } else if (sameText(p.key, "ICONFILE")) {
            // An empty ICONFILE takes the object's own icon away, so wpQueryIcon falls back to the
            // class's.
            if (p.value.empty()) {
                setOwnIcon(somSelf, NULLHANDLE, false, "");
                touched = true;
                continue;
            }
            HPOINTER hptr = WinLoadFileIcon(p.value.c_str(), FALSE);
            if (hptr == NULLHANDLE) {
                log("%s: ICONFILE=%s is no icon the shell can read", _wpQueryTitle(somSelf),
                    p.value.c_str());
                setError(PMERR_INVALID_PARAMETERS);
                ok = FALSE;
                continue;
            }
            // The source is kept beside the handle because a handle means nothing in a later
            // session; wpSaveState writes the source and wpRestoreState loads the icon from it
            // again.
            setOwnIcon(somSelf, hptr, true, "file:" + p.value);
            touched = true;
        } else if (sameText(p.key, "ICONRESOURCE")) {
            // ICONRESOURCE=id,module
            std::string source = "resource:" + p.value;
            HPOINTER hptr = loadIcon(source);
            if (hptr == NULLHANDLE) {
                setError(PMERR_RESOURCE_NOT_FOUND);
                ok = FALSE;
                continue;
            }
            setOwnIcon(somSelf, hptr, true, source);
            touched = true;
        } else {
            for (const StyleKey &k : kStyleKeys) {
                if (!sameText(p.key, k.key))
                    continue;
                bool yes = false;
                // A value that is neither yes nor no leaves the style as it was.
                if (!parseYesNo(p.value, &yes)) {
                    setError(PMERR_INVALID_PARAMETERS);
                    ok = FALSE;
                    break;
                }
                // The style is read and written through the methods, so overrides take part. With
                // NOMOVE=YES the bit is added to the current style, with NOMOVE=NO it is masked
                // out, and the other bits stay as they are.
                ULONG style = _wpQueryStyle(somSelf);
                _wpSetStyle(somSelf, yes ? (style | k.bit) : (style & ~k.bit));
                break;
            }
        }
    }
    if (touched)
        changed(somSelf);
    return ok;
}

// Refuses a null title and one longer than CCHMAXSETUPVALUE before anything is copied, leaving the
// old title. The views are updated after the lock is released.
BOOL SOMLINK WPObject_wpSetTitle(WPObject *somSelf, PSZ pszNewTitle) {
    if (pszNewTitle == nullptr || std::strlen(pszNewTitle) > CCHMAXSETUPVALUE) {
        setError(WPERR_BUFFER_OVERFLOW);
        return FALSE;
    }
    {
        Guard g(lock());
        ObjectData *d = objectData(somSelf);
        std::strcpy(d->title, pszNewTitle);
    }
    changed(somSelf);
    updateViews(somSelf);
    return TRUE;
}

// Returns a pointer into the object's own data, not a copy. It ends with the object, and a later
// wpSetTitle overwrites the text behind it, so a caller that needs the title for longer must copy
// it.
PSZ SOMLINK WPObject_wpQueryTitle(WPObject *somSelf) {
    return objectData(somSelf)->title;
}

// The handle stays the caller's: it is stored as not loaded, so the object never destroys it. With
// no source recorded it is not saved either, and is gone after a restore.
BOOL SOMLINK WPObject_wpSetIcon(WPObject *somSelf, HPOINTER hptrNewIcon) {
    setOwnIcon(somSelf, hptrNewIcon, false, "");
    changed(somSelf);
    return TRUE;
}

// The object's own icon wins. The lock is dropped before the class is asked, because that may load
// an icon.
HPOINTER SOMLINK WPObject_wpQueryIcon(WPObject *somSelf) {
    {
        Guard g(lock());
        ObjectData *d = objectData(somSelf);
        if (d->icon != NULLHANDLE)
            return d->icon;
    }
    return _wpclsQueryIcon(SOM_GetClass(somSelf));
}

// Sets the icon from a description in one of several formats. File and resource icons get a source
// that can be saved; ICON_DATA leaves the source empty, so such an icon lasts only as long as the
// object is in memory. On failure the present icon stays.
BOOL SOMLINK WPObject_wpSetIconData(WPObject *somSelf, PICONINFO pIconInfo) {
    if (pIconInfo == nullptr) {
        setError(PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    HPOINTER hptr = NULLHANDLE;
    std::string source;
    switch (pIconInfo->fFormat) {
    case ICON_CLEAR:
        setOwnIcon(somSelf, NULLHANDLE, false, "");
        changed(somSelf);
        return TRUE;
    case ICON_FILE:
        // Leaving the switch without a handle leads to the common error return below.
        if (pIconInfo->pszFileName == nullptr)
            break;
        source = std::string("file:") + pIconInfo->pszFileName;
        hptr = loadIcon(source);
        break;
    case ICON_RESOURCE: {
        char module[CCHMAXPATH] = {};
        // The source names the module instead of its handle, as handles differ between runs. If
        // the name cannot be found, the icon is still loaded and shown, but has no source to save.
        if (DosQueryModuleName(pIconInfo->hmod, sizeof module, module) == NO_ERROR)
            source = "resource:" + std::to_string(pIconInfo->resid) + "," + module;
        hptr = WinLoadPointer(HWND_DESKTOP, pIconInfo->hmod, pIconInfo->resid);
        break;
    }
    case ICON_DATA:
        hptr = iconFromImage(pIconInfo->pIconData, pIconInfo->cbIconData);
        break;
    default:
        break;
    }
    if (hptr == NULLHANDLE) {
        setError(PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    setOwnIcon(somSelf, hptr, true, source);
    changed(somSelf);
    return TRUE;
}

// The object's icon as an ICONINFO: the size needed, filled when the record is given and holds
// that much (an icon file's name goes behind the record).
ULONG SOMLINK WPObject_wpQueryIconData(WPObject *somSelf, PICONINFO pIconInfo) {
    std::string source;
    {
        Guard g(lock());
        source = objectData(somSelf)->iconSource;
    }
    // Sources without the file prefix, the empty one included, are answered by the class.
    if (source.rfind("file:", 0) != 0)
        return _wpclsQueryIconData(SOM_GetClass(somSelf), pIconInfo);
    std::string file = source.substr(5);
    // Room for the record, the name and its terminating zero: an eight-character name needs
    // sizeof(ICONINFO) + 9 bytes.
    ULONG needed = static_cast<ULONG>(sizeof(ICONINFO) + file.size() + 1);
    // cb is the size of the caller's whole buffer, not just of the record. If it is too small
    // nothing is written, and the returned size lets the caller try again with enough room.
    if (pIconInfo != nullptr && pIconInfo->cb >= needed) {
        pIconInfo->fFormat = ICON_FILE;
        pIconInfo->pszFileName = reinterpret_cast<PSZ>(pIconInfo + 1);
        std::memcpy(pIconInfo->pszFileName, file.c_str(), file.size() + 1);
        pIconInfo->hmod = NULLHANDLE;
        pIconInfo->resid = 0;
        pIconInfo->cbIconData = 0;
        pIconInfo->pIconData = nullptr;
    }
    return needed;
}

HOBJECT SOMLINK WPObject_wpQueryHandle(WPObject *somSelf) {
    Guard g(lock());
    return objectData(somSelf)->handle;
}

// Null or an empty string clears the id. Otherwise the id must be well formed and not in use by
// another object; setting the object's own id again is accepted because idFree is told which
// object asks.
BOOL SOMLINK WPObject_wpSetObjectID(WPObject *somSelf, PSZ pszObjectID) {
    std::string id = pszObjectID != nullptr ? pszObjectID : "";
    if (!id.empty() && !validObjectId(id)) {
        setError(WPERR_INVALID_OBJECTID);
        return FALSE;
    }
    {
        // The check and the write share one lock, so two threads cannot both find the same id free
        // and take it.
        Guard g(lock());
        if (!id.empty() && !Registry::instance().idFree(id, somSelf)) {
            setError(WPERR_ALREADY_EXISTS);
            return FALSE;
        }
        std::strcpy(objectData(somSelf)->objectId, id.c_str());
    }
    changed(somSelf);
    return TRUE;
}

// An object without an id gives null rather than an empty string. Otherwise the pointer leads into
// the object's own data, as with wpQueryTitle.
PSZ SOMLINK WPObject_wpQueryObjectID(WPObject *somSelf) {
    ObjectData *d = objectData(somSelf);
    return d->objectId[0] != '\0' ? d->objectId : nullptr;
}

// Replaces the whole style word. To change one bit, read the style first and combine, as wpSetup
// does.
BOOL SOMLINK WPObject_wpSetStyle(WPObject *somSelf, ULONG ulNewStyle) {
    {
        Guard g(lock());
        objectData(somSelf)->style = ulNewStyle;
    }
    changed(somSelf);
    return TRUE;
}

// The object's own bits only; use effectiveStyle to decide what is allowed, since the class can
// forbid things too.
ULONG SOMLINK WPObject_wpQueryStyle(WPObject *somSelf) {
    Guard g(lock());
    return objectData(somSelf)->style;
}

WPFolder *SOMLINK WPObject_wpQueryFolder(WPObject *somSelf) {
    Guard g(lock());
    return objectData(somSelf)->folder;
}

// Describes the object for a drag, using its record in the first view that shows it. The item is
// built in a local and copied out at the end, so the caller's record is untouched when this
// returns FALSE.
BOOL SOMLINK WPObject_wpFormatDragItem(WPObject *somSelf, PDRAGITEM pdrgItem) {
    if (pdrgItem == nullptr)
        return FALSE;
    HWND hwndView = NULLHANDLE;
    PRECORDCORE record = nullptr;
    std::string title, container;
    {
        // What is needed is copied under the lock, which is released before the style methods and
        // the drag functions are called.
        Guard g(lock());
        ObjectData *d = objectData(somSelf);
        if (d->records.empty())
            return FALSE; // not in any view: nothing a drop could find again
        hwndView = d->records.front().view->window();
        record = d->records.front().record;
        title = d->title;
        if (d->folder != nullptr)
            container = guestPath(d->folder);
    }
    ULONG style = effectiveStyle(somSelf);
    // A container name has to end in a backslash so that the source name can be appended:
    // "C:\Desktop" becomes "C:\Desktop\", while a root that already ends in one is kept. An object
    // without a folder has an empty name here.
    if (!container.empty() && container.back() != '\\')
        container += '\\';
    DRAGITEM item{};
    item.hwndItem = hwndView;
    // The item id is the record's address, which identifies the object within the view named by
    // hwndItem.
    item.ulItemID = reinterpret_cast<ULONG>(record);
    item.hstrType = DrgAddStrHandle(DRT_UNKNOWN);
    item.hstrRMF = DrgAddStrHandle(kObjectRmf);
    item.hstrContainerName = DrgAddStrHandle(container.c_str());
    item.hstrSourceName = DrgAddStrHandle(title.c_str());
    item.hstrTargetName = DrgAddStrHandle(title.c_str());
    item.fsControl = isFolder(somSelf) ? DC_CONTAINER : 0;
    // Each forbidding style bit removes one operation: with NOMOVE and NOLINK set, only
    // DO_COPYABLE remains.
    item.fsSupportedOps = static_cast<USHORT>(((style & OBJSTYLE_NOMOVE) ? 0 : DO_MOVEABLE) |
                                              ((style & OBJSTYLE_NOCOPY) ? 0 : DO_COPYABLE) |
                                              ((style & OBJSTYLE_NOLINK) ? 0 : DO_LINKABLE));
    // Without the mechanism string no target could render the item. The other handles are already
    // allocated by now, so they are released before giving up.
    if (item.hstrRMF == NULLHANDLE) {
        DrgDeleteStrHandle(item.hstrType);
        DrgDeleteStrHandle(item.hstrContainerName);
        DrgDeleteStrHandle(item.hstrSourceName);
        DrgDeleteStrHandle(item.hstrTargetName);
        return FALSE;
    }
    *pdrgItem = item;
    return TRUE;
}

// Folders take objects (moved into them); nothing else does. An object is never dropped on
// itself, nor a folder into its own content.
MRESULT SOMLINK WPObject_wpDraggedOverObject(WPObject *somSelf, WPObject *DraggedOverObject) {
    if (DraggedOverObject == nullptr || DraggedOverObject == somSelf ||
        !isFolder(DraggedOverObject))
        return MRFROM2SHORT(DOR_NODROP, 0);
    if (effectiveStyle(somSelf) & OBJSTYLE_NOMOVE)
        return MRFROM2SHORT(DOR_NODROP, 0);
    // Walks from the target up through its folders. Dragging A over A\B visits B and then A, which
    // is the dragged object, so the drop is refused; it would cut the branch off from the desktop.
    // checkMove makes the same test for the actual move.
    Guard g(lock());
    for (WPObject *f = DraggedOverObject; f != nullptr; f = objectData(f)->folder)
        if (f == somSelf)
            return MRFROM2SHORT(DOR_NEVERDROP, 0);
    return MRFROM2SHORT(DOR_DROP, DO_MOVE);
}

// Not handled here: the folder it was dropped on moves it in.
BOOL SOMLINK WPObject_wpDroppedOnObject(WPObject *somSelf, WPObject *DroppedOnObject) {
    (void)somSelf;
    (void)DroppedOnObject;
    return FALSE;
}

MRESULT SOMLINK WPObject_wpEndConversation(WPObject *somSelf, ULONG ulItemID, ULONG flResult) {
    (void)somSelf;
    (void)ulItemID;
    (void)flResult;
    return 0;
}

// Puts the object's state into the saved map; nothing is written to disk here. A derived class
// that adds values of its own has to call its parent, or these are not refreshed. The first value
// that cannot be saved ends the sequence with FALSE.
BOOL SOMLINK WPObject_wpSaveState(WPObject *somSelf) {
    std::string title, id, icon, position;
    ULONG style;
    {
        // The values are copied under the lock and saved after it is released, since the save
        // calls are methods that may be overridden.
        Guard g(lock());
        ObjectData *d = objectData(somSelf);
        title = d->title;
        id = d->objectId;
        icon = d->iconSource;
        style = d->style;
        // Stored as text such as "120 45". Without a position the string stays empty, and it is
        // saved all the same, so that it replaces an older position in the map. The same goes for
        // a cleared id or icon.
        if (d->hasPosition)
            position = std::to_string(d->position.x) + " " + std::to_string(d->position.y);
    }
    PSZ cls = const_cast<PSZ>(kClassName);
    return _wpSaveString(somSelf, cls, kKeyTitle, title.data()) &&
           _wpSaveString(somSelf, cls, kKeyObjectId, id.data()) &&
           _wpSaveString(somSelf, cls, kKeyIcon, icon.data()) &&
           _wpSaveLong(somSelf, cls, kKeyStyle, style) &&
           _wpSaveString(somSelf, cls, kKeyPosition, position.data());
}

// Reads the state back from the saved map. Each value stands alone: one that is missing leaves the
// present setting, and a bad id, position or icon is logged and skipped, so the result is TRUE
// regardless.
BOOL SOMLINK WPObject_wpRestoreState(WPObject *somSelf, ULONG ulReserved) {
    (void)ulReserved;
    PSZ cls = const_cast<PSZ>(kClassName);
    char text[CCHMAXPATH];
    ULONG cb = sizeof text;
    // A file-system object's title is its name, which it already has.
    if (!isFileSystem(somSelf) && _wpRestoreString(somSelf, cls, kKeyTitle, text, &cb)) {
        Guard g(lock());
        std::strcpy(objectData(somSelf)->title, text);
    }
    // wpRestoreString overwrites cb with the length it used or needed, so the full buffer size is
    // set again before each string.
    cb = sizeof text;
    if (_wpRestoreString(somSelf, cls, kKeyObjectId, text, &cb) && text[0] != '\0') {
        Guard g(lock());
        // The id may have been taken since it was saved, so it is checked again under the lock
        // that also covers the copy.
        if (validObjectId(text) && Registry::instance().idFree(text, somSelf))
            std::strcpy(objectData(somSelf)->objectId, text);
        else
            log("%s: saved object id %s is taken or malformed; dropped", objectData(somSelf)->title,
                text);
    }
    cb = sizeof text;
    if (_wpRestoreString(somSelf, cls, kKeyPosition, text, &cb) && text[0] != '\0') {
        long x = 0, y = 0;
        char extra = 0;
        // Exactly two numbers must be read. "120 45" gives 2 and is accepted, "120" gives 1, and
        // "120 45 x" gives 3 because the extra character is matched; trailing blanks do no harm.
        // Both coordinates must lie between -99999 and 99999.
        if (std::sscanf(text, "%ld %ld %c", &x, &y, &extra) == 2 && x > -100000 && x < 100000 &&
            y > -100000 && y < 100000) {
            Guard g(lock());
            objectData(somSelf)->hasPosition = true;
            objectData(somSelf)->position = POINTL{x, y};
        } else {
            log("%s: saved position \"%s\" is malformed; it is placed anew",
                objectData(somSelf)->title, text);
        }
    }
    ULONG style = 0;
    if (_wpRestoreLong(somSelf, cls, kKeyStyle, &style)) {
        Guard g(lock());
        objectData(somSelf)->style = style;
    }
    cb = sizeof text;
    if (_wpRestoreString(somSelf, cls, kKeyIcon, text, &cb) && text[0] != '\0') {
        HPOINTER hptr = loadIcon(text);
        if (hptr != NULLHANDLE)
            setOwnIcon(somSelf, hptr, true, text);
        else
            log("%s: its icon %s cannot be loaded; the class icon is shown",
                objectData(somSelf)->title, text);
    }
    // The dirty mark is cleared last because setOwnIcon above sets it. State just read needs no
    // saving; wpCopyObject, which restores into a new object, calls changed afterwards to have it
    // saved.
    Guard g(lock());
    objectData(somSelf)->stateDirty = false;
    return TRUE;
}

// Common end of the save methods. Values are filed by class name and then by key, so classes in
// one line of descent can use the same key numbers without clashing. A later value for the same
// key replaces the earlier one.
bool saveBytes(WPObject *self, PSZ pszClass, ULONG key, std::string value) {
    if (pszClass == nullptr || *pszClass == '\0')
        return false;
    // Only meaningful inside wpSaveState, which the shell runs before it writes its state.
    Guard g(lock());
    objectData(self)->saved[pszClass][key] = std::move(value);
    return true;
}

// Returns a pointer into the map, or null when there is no such value. The caller must hold the
// lock for as long as it uses the pointer. Lookup uses find, so asking for a missing class or key
// adds no empty entry.
const std::string *savedBytes(WPObject *self, PSZ pszClass, ULONG key) {
    if (pszClass == nullptr)
        return nullptr;
    ObjectData *d = objectData(self);
    auto c = d->saved.find(pszClass);
    if (c == d->saved.end())
        return nullptr;
    auto v = c->second.find(key);
    return v == c->second.end() ? nullptr : &v->second;
}

// A null value is saved as an empty string; it does not remove the key.
BOOL SOMLINK WPObject_wpSaveString(WPObject *somSelf, PSZ pszClass, ULONG ulKey, PSZ pszValue) {
    return saveBytes(somSelf, pszClass, ulKey, pszValue != nullptr ? pszValue : "");
}

BOOL SOMLINK WPObject_wpRestoreString(WPObject *somSelf, PSZ pszClass, ULONG ulKey, PSZ pszValue,
                                      PULONG pcbValue) {
    Guard g(lock());
    const std::string *v = savedBytes(somSelf, pszClass, ulKey);
    if (v == nullptr || pcbValue == nullptr)
        return FALSE;
    // The length runs to the first zero byte and includes it, so "Clock" needs 6 bytes.
    ULONG needed = static_cast<ULONG>(std::strlen(v->c_str()) + 1);
    // Without a buffer this is a size query: it succeeds and reports the bytes needed.
    if (pszValue == nullptr) {
        *pcbValue = needed;
        return TRUE;
    }
    // A buffer that is too small is left unwritten, and the needed size tells the caller what to
    // bring next time.
    if (*pcbValue < needed) {
        *pcbValue = needed;
        return FALSE;
    }
    std::memcpy(pszValue, v->c_str(), needed);
    *pcbValue = needed;
    return TRUE;
}

// Numbers are kept as decimal text in the same map as strings, and wpRestoreLong parses them back.
BOOL SOMLINK WPObject_wpSaveLong(WPObject *somSelf, PSZ pszClass, ULONG ulKey, ULONG ulValue) {
    return saveBytes(somSelf, pszClass, ulKey, std::to_string(ulValue));
}

BOOL SOMLINK WPObject_wpRestoreLong(WPObject *somSelf, PSZ pszClass, ULONG ulKey, PULONG pulValue) {
    Guard g(lock());
    const std::string *v = savedBytes(somSelf, pszClass, ulKey);
    // The largest 32-bit value, 4294967295, has ten digits, so anything longer cannot be valid.
    if (v == nullptr || pulValue == nullptr || v->empty() || v->size() > 10)
        return FALSE;
    char *end = nullptr;
    unsigned long long n = std::strtoull(v->c_str(), &end, 10);
    // The whole text must be a number that fits 32 bits. "4294967296" passes the length test but
    // fails here, and so does "-1", which strtoull wraps to a huge value. The caller's variable is
    // written only after all checks.
    if (*end != '\0' || n > 0xFFFFFFFFull)
        return FALSE;
    *pulValue = static_cast<ULONG>(n);
    return TRUE;
}

BOOL SOMLINK WPObject_wpSaveData(WPObject *somSelf, PSZ pszClass, ULONG ulKey, PBYTE pValue,
                                 ULONG cbValue) {
    if (pValue == nullptr && cbValue != 0)
        return FALSE;
    return saveBytes(somSelf, pszClass, ulKey,
                     std::string(reinterpret_cast<const char *>(pValue), cbValue));
}

// Same protocol as wpRestoreString, but the size is the stored byte count: zero bytes inside the
// data are kept and no terminator is added.
BOOL SOMLINK WPObject_wpRestoreData(WPObject *somSelf, PSZ pszClass, ULONG ulKey, PBYTE pValue,
                                    PULONG pcbValue) {
    Guard g(lock());
    const std::string *v = savedBytes(somSelf, pszClass, ulKey);
    if (v == nullptr || pcbValue == nullptr)
        return FALSE;
    ULONG needed = static_cast<ULONG>(v->size());
    if (pValue == nullptr) {
        *pcbValue = needed;
        return TRUE;
    }
    if (*pcbValue < needed) {
        *pcbValue = needed;
        return FALSE;
    }
    std::memcpy(pValue, v->data(), needed);
    *pcbValue = needed;
    return TRUE;
}

// Marks the object, then has the shell save at once through the saveNow hook. Where no hook is set
// the object simply stays marked, and the result is still TRUE.
BOOL SOMLINK WPObject_wpSaveImmediate(WPObject *somSelf) {
    {
        Guard g(lock());
        objectData(somSelf)->stateDirty = true;
    }
    if (Registry::instance().hooks().saveNow)
        Registry::instance().hooks().saveNow();
    return TRUE;
}

BOOL SOMLINK WPObject_wpSaveDeferred(WPObject *somSelf) {
    changed(somSelf);
    return TRUE;
}

BOOL SOMLINK WPObject_wpMoveObject(WPObject *somSelf, WPFolder *Folder) {
    // A move to the folder the object is already in succeeds without doing anything; a refusal
    // returns FALSE with the error set by checkMove.
    if (MoveCheck c = checkMove(somSelf, Folder); c != MoveCheck::Go)
        return c == MoveCheck::AlreadyThere;
    // The object leaves its old folder while its folder field still names that one, and joins the
    // new folder after the field has been changed. Keep this order.
    removeFromFolder(somSelf);
    {
        Guard g(lock());
        objectData(somSelf)->folder = Folder;
        objectData(somSelf)->hasPosition = false; // a place in the old folder means nothing here
    }
    addToFolder(somSelf);
    changed(somSelf);
    return TRUE;
}

// Nothing to open for an object of no particular kind.
HWND SOMLINK WPObject_wpOpen(WPObject *somSelf, HWND hwndCnr, ULONG ulView, ULONG param) {
    (void)hwndCnr;
    (void)param;
    log("%s: no view %lu to open", _wpQueryTitle(somSelf), static_cast<unsigned long>(ulView));
    return NULLHANDLE;
}

// A copy of an abstract object: the same class and saved data, a handle of its own, no object
// id (ids are unique) and no place yet.
WPObject *SOMLINK WPObject_wpCopyObject(WPObject *somSelf, WPFolder *Folder, BOOL fLock) {
    (void)fLock;
    if (!checkCopy(somSelf, Folder))
        return nullptr;
    // copiedState lets the source save itself first, so the copy gets its present state, and
    // leaves out the object id and the position.
    SavedValues values = copiedState(somSelf);
    std::string title = objectData(somSelf)->title;
    WPObject *copy = newObject(SOM_GetClass(somSelf), title, Folder);
    if (copy == nullptr)
        return nullptr;
    {
        Guard g(lock());
        // The values go into the new object's map and are then applied by wpRestoreState, so a
        // derived class restores its own part too. The copy is added to the folder only after
        // that, with its state complete.
        objectData(copy)->saved = std::move(values);
    }
    _wpRestoreState(copy, 0);
    addToFolder(copy);
    changed(copy);
    return copy;
}

// Another object of the class, made the way the class makes new ones.
WPObject *SOMLINK WPObject_wpCreateAnother(WPObject *somSelf, PSZ pszTitle, PSZ pszSetupEnv,
                                           WPFolder *Folder) {
    return _wpclsNew(SOM_GetClass(somSelf), pszTitle, pszSetupEnv, Folder, FALSE);
}

// An item at the end of a pop-up menu; false when the menu refuses it.
bool addMenuItem(HWND hwndMenu, USHORT id, const char *text) {
    MENUITEM item{};
    item.iPosition = MIT_END;
    item.afStyle = MIS_TEXT;
    item.id = id;
    MRESULT at = WinSendMsg(hwndMenu, MM_INSERTITEM, MPFROMP(&item), MPFROMP(text));
    // The menu answers with the position of the new item, or with a negative code on error.
    return static_cast<LONG>(LONGFROMMR(at)) >= 0;
}

// Open, Create another (unless the class makes no templates) and Delete (unless the object may
// not go); the desktop, open as the screen's background, has nothing to open.
BOOL SOMLINK WPObject_wpModifyPopupMenu(WPObject *somSelf, HWND hwndMenu, HWND hwndCnr,
                                        ULONG iPosition) {
    (void)hwndCnr;
    (void)iPosition;
    bool ok = true;
    // In this and the next steps the item is added before ok is tested, so one refused item does
    // not keep the later ones out of the menu.
    if (somSelf != Registry::instance().desktop())
        ok = addMenuItem(hwndMenu, WPMENUID_OPEN, "~Open") && ok;
    if (!(_wpclsQueryStyle(SOM_GetClass(somSelf)) & CLSSTYLE_NEVERTEMPLATE))
        ok = addMenuItem(hwndMenu, WPMENUID_CREATEANOTHER, "Create ~another") && ok;
    if (!(effectiveStyle(somSelf) & OBJSTYLE_NODELETE))
        ok = addMenuItem(hwndMenu, WPMENUID_DELETE, "~Delete...") && ok;
    return ok;
}

// A title for another object of the class in the folder: the class's title, numbered when a file
// of that name is there already.
std::string anotherTitle(WPObject *self, WPObject *folder) {
    PSZ classTitle = _wpclsQueryTitle(SOM_GetClass(self));
    std::string base =
        classTitle != nullptr && *classTitle ? classTitle : _somGetName(SOM_GetClass(self));
    // Only file-system objects need distinct names, because their title is a file name in the
    // folder.
    if (!isFileSystem(self))
        return base;
    std::string dir = hostPath(folder);
    // Tries the bare title first and then numbers from 2: with "Folder" and "Folder 2" present the
    // result is "Folder 3". After 999 attempts the bare title is returned, and creating the object
    // has to deal with the clash.
    for (int n = 1; n < 1000; ++n) {
        std::string title = n == 1 ? base : base + " " + std::to_string(n);
        if (::access((dir + "/" + title).c_str(), F_OK) != 0)
            return title;
    }
    return base;
}

// TRUE means the item was recognised, not that its action succeeded; other ids return FALSE so
// that a derived class can tell they are still open.
BOOL SOMLINK WPObject_wpMenuItemSelected(WPObject *somSelf, HWND hwndFrame, ULONG ulMenuId) {
    (void)hwndFrame;
    switch (ulMenuId) {
    case WPMENUID_OPEN:
        _wpOpen(somSelf, NULLHANDLE, OPEN_DEFAULT, 0);
        return TRUE;
    case WPMENUID_DELETE:
        _wpDelete(somSelf, CONFIRM_DELETE);
        return TRUE;
    case WPMENUID_CREATEANOTHER: {
        WPObject *folder = objectData(somSelf)->folder;
        // An object outside any folder has no place where another could be put.
        if (folder == nullptr)
            return TRUE;
        std::string title = anotherTitle(somSelf, folder);
        if (_wpCreateAnother(somSelf, title.data(), nullptr, folder) == nullptr) {
            ERRORID e = takeError();
            // An ERRORID carries the severity in its high word; the mask leaves the error code, so
            // 0x00081001 is shown as 4097.
            std::string text = "Another " + title + " cannot be created (error " +
                               std::to_string(e & 0xFFFF) + ").";
            WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, text.c_str(), "Create another", 0,
                          MB_OK | MB_ERROR | MB_MOVEABLE);
        }
        return TRUE;
    }
    default:
        return FALSE;
    }
}

// The user's way to delete: checks the style, asks if confirmation is requested, then has wpFree
// do the work. With neither confirmation flag set no question is put. The result tells apart an
// object that stays (NO_DELETE) from a cancelled operation (CANCEL_DELETE).
ULONG SOMLINK WPObject_wpDelete(WPObject *somSelf, ULONG fConfirmations) {
    if (effectiveStyle(somSelf) & OBJSTYLE_NODELETE) {
        std::string text = std::string("\"") + _wpQueryTitle(somSelf) + "\" cannot be deleted.";
        WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, text.c_str(), "Delete", 0,
                      MB_OK | MB_WARNING | MB_MOVEABLE);
        return NO_DELETE;
    }
    if (fConfirmations & (CONFIRM_DELETE | CONFIRM_DELETEFOLDER)) {
        std::string text =
            std::string("Are you sure you want to delete \"") + _wpQueryTitle(somSelf) + "\"?";
        if (isFolder(somSelf))
            text += "\nEverything in the folder is deleted with it.";
        ULONG answer = WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, text.c_str(), "Delete", 0,
                                     MB_YESNOCANCEL | MB_QUERY | MB_MOVEABLE);
        // A box that could not be shown counts as Cancel, so nothing is deleted without an answer.
        if (answer == MBID_CANCEL || answer == MBID_ERROR)
            return CANCEL_DELETE;
        if (answer != MBID_YES)
            return NO_DELETE;
    }
    // The box ran a message loop: the object may have gone meanwhile.
    if (!Registry::instance().live(somSelf))
        return OK_DELETE;
    if (!_wpFree(somSelf)) {
        ERRORID e = takeError();
        std::string text = std::string("\"") + _wpQueryTitle(somSelf) +
                           "\" could not be deleted (error " + std::to_string(e & 0xFFFF) + ").";
        WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, text.c_str(), "Delete", 0,
                      MB_OK | MB_ERROR | MB_MOVEABLE);
        return NO_DELETE;
    }
    return OK_DELETE;
}

// Destroys the object without asking. The style is checked first, so a refusal leaves the object
// untouched; after a TRUE result somSelf must not be used again.
BOOL SOMLINK WPObject_wpFree(WPObject *somSelf) {
    if (effectiveStyle(somSelf) & OBJSTYLE_NODELETE) {
        setError(WPERR_INVALID_OBJECT);
        return FALSE;
    }
    removeFromFolder(somSelf);
    HOBJECT handle;
    {
        // The handle is read before the object goes, and released only after the object is out of
        // the registry. Both happen under one lock, so the number cannot be given out again while
        // it still leads to this object.
        Guard g(lock());
        handle = objectData(somSelf)->handle;
        Registry::instance().remove(somSelf);
        Registry::instance().release(handle);
    }
    Registry::instance().changed();
    // Frees the memory last and ends in WPObject_somUninit, which destroys the icon and the
    // ObjectData.
    _somFree(somSelf);
    return TRUE;
}

// ---- M_WPObject ----------------------------------------------------------------------------

void SOMLINK M_WPObject_somInit(M_WPObject *somSelf) {
    *static_cast<ClassData **>(somDataResolve(somSelf, M_WPObjectCClassData.instanceDataToken)) =
        new ClassData;
    SOM_ParentResolve(SOMObject, M_WPObjectCClassData.parentMtab, somInit)(somSelf);
}

void SOMLINK M_WPObject_somUninit(M_WPObject *somSelf) {
    auto **slot =
        static_cast<ClassData **>(somDataResolve(somSelf, M_WPObjectCClassData.instanceDataToken));
    if (*slot != nullptr) {
        if ((*slot)->iconLoaded && (*slot)->icon != NULLHANDLE)
            WinDestroyPointer((*slot)->icon);
        delete *slot;
        *slot = nullptr;
    }
    SOM_ParentResolve(SOMObject, M_WPObjectCClassData.parentMtab, somUninit)(somSelf);
}

void SOMLINK M_WPObject_wpclsInitData(M_WPObject *somSelf) {
    Guard g(lock());
    classData(somSelf)->initialised = true;
}

// Puts the class data back to its unloaded state. Handle and ownership are cleared under the lock,
// so M_WPObject_somUninit does not destroy the same icon a second time, and a later wpclsQueryIcon
// loads it afresh.
void SOMLINK M_WPObject_wpclsUnInitData(M_WPObject *somSelf) {
    HPOINTER icon = NULLHANDLE;
    {
        Guard g(lock());
        ClassData *cd = classData(somSelf);
        if (cd->iconLoaded)
            icon = cd->icon;
        cd->icon = NULLHANDLE;
        cd->iconLoaded = false;
        cd->initialised = false;
    }
    if (icon != NULLHANDLE)
        WinDestroyPointer(icon);
}

// The default title is the SOM class name, which belongs to the class object; derived classes
// override this to give a readable one.
PSZ SOMLINK M_WPObject_wpclsQueryTitle(M_WPObject *somSelf) {
    return _somGetName(somSelf);
}

// No style bits by default, so effectiveStyle of an object is then just its own style.
ULONG SOMLINK M_WPObject_wpclsQueryStyle(M_WPObject *somSelf) {
    (void)somSelf;
    return 0;
}

// No icon data of its own: the class's icon is the system's for its kind of object.
ULONG SOMLINK M_WPObject_wpclsQueryIconData(M_WPObject *somSelf, PICONINFO pIconInfo) {
    (void)somSelf;
    (void)pIconInfo;
    return 0;
}

// Finds the class's icon on first use and caches it in the ClassData. The lock is not held while
// loading, because wpclsQueryIconData may be overridden and loading can take time; the cache is
// therefore checked again before the result is stored.
HPOINTER SOMLINK M_WPObject_wpclsQueryIcon(M_WPObject *somSelf) {
    {
        Guard g(lock());
        ClassData *cd = classData(somSelf);
        if (cd->icon != NULLHANDLE)
            return cd->icon;
    }
    struct {
        ICONINFO info;
        char file[CCHMAXPATH];
    } buffer{};
    buffer.info.cb = sizeof(ICONINFO);
    HPOINTER hptr = NULLHANDLE;
    bool loaded = false;
    // Zero means the class describes no icon, which leads straight to the system's icon below.
    ULONG cb = _wpclsQueryIconData(somSelf, &buffer.info);
    if (cb != 0) {
        switch (buffer.info.fFormat) {
        case ICON_RESOURCE:
            hptr = WinLoadPointer(HWND_DESKTOP, buffer.info.hmod, buffer.info.resid);
            break;
        case ICON_FILE:
            if (buffer.info.pszFileName != nullptr)
                hptr = WinLoadFileIcon(buffer.info.pszFileName, FALSE);
            break;
        case ICON_DATA:
            hptr = iconFromImage(buffer.info.pIconData, buffer.info.cbIconData);
            break;
        default:
            break;
        }
        // Marks the handle as the class's own to destroy. It stays false for a system pointer,
        // which is shared and must not be destroyed.
        loaded = hptr != NULLHANDLE;
        if (!loaded)
            log("class %s: its icon (format %lu) cannot be loaded; the system's is shown",
                _somGetName(somSelf), static_cast<unsigned long>(buffer.info.fFormat));
    }
    if (hptr == NULLHANDLE) {
        // The folder test comes first because folders are file-system objects as well and would
        // otherwise get the file icon. The program class is compared only once its class object
        // exists.
        LONG sptr = isFolderClass(somSelf)       ? SPTR_FOLDER
                    : isFileSystemClass(somSelf) ? SPTR_FILE
                    : WPProgramClassData.classObject != nullptr &&
                            _somDescendedFrom(somSelf, WPProgramClassData.classObject)
                        ? SPTR_PROGRAM
                        : SPTR_APPICON;
        hptr = WinQuerySysPointer(HWND_DESKTOP, sptr, FALSE);
    }
    Guard g(lock());
    ClassData *cd = classData(somSelf);
    // The icon stored first stays, since callers may already be using it; a duplicate loaded here
    // is destroyed.
    if (cd->icon != NULLHANDLE) { // another thread was quicker
        if (loaded)
            WinDestroyPointer(hptr);
        return cd->icon;
    }
    cd->icon = hptr;
    cd->iconLoaded = loaded;
    return hptr;
}

WPObject *SOMLINK M_WPObject_wpclsQueryObject(M_WPObject *somSelf, HOBJECT hObject) {
    (void)somSelf;
    return Registry::instance().byHandle(hObject);
}

// A new object of the class in the folder: its handle, title and setup, then shown there.
WPObject *SOMLINK M_WPObject_wpclsNew(M_WPObject *somSelf, PSZ pszTitle, PSZ pszSetupEnv,
                                      WPFolder *Folder, BOOL fLock) {
    (void)fLock;
    Registry &r = Registry::instance();
    if (Folder == nullptr || !r.live(Folder) || !isFolder(Folder)) {
        setError(WPERR_INVALID_FOLDER);
        return nullptr;
    }
    // The setup string is parsed here just to reject a bad one before an object exists; wpSetup
    // parses it again to apply it.
    if (pszSetupEnv != nullptr && !Setup::parse(pszSetupEnv)) {
        setError(WPERR_BUFFER_OVERFLOW);
        return nullptr;
    }
    std::string title = pszTitle != nullptr && *pszTitle ? pszTitle : "";
    // A null or empty title falls back to the class title, and to the SOM class name if there is
    // none.
    if (title.empty()) {
        PSZ classTitle = _wpclsQueryTitle(somSelf);
        title = classTitle != nullptr ? classTitle : _somGetName(somSelf);
    }
    if (title.size() > CCHMAXSETUPVALUE) {
        setError(WPERR_BUFFER_OVERFLOW);
        return nullptr;
    }
    WPObject *obj = newObject(somSelf, title, Folder);
    if (obj == nullptr)
        return nullptr;
    if (pszSetupEnv != nullptr && *pszSetupEnv != '\0' && !_wpSetup(obj, pszSetupEnv)) {
        // The error is taken out before the object is discarded, so that clean-up cannot replace
        // it, and is then set again. If setup failed without naming an error, a general one is
        // reported.
        ERRORID e = takeError();
        discardObject(obj);
        setError(e != 0 ? e : PMERR_INVALID_PARAMETERS);
        return nullptr;
    }
    // The object joins the folder only after setup has succeeded, so views never show one that is
    // about to be discarded.
    addToFolder(obj);
    changed(obj);
    return obj;
}

} // namespace

// Has the object save itself and returns a copy of its whole map, including what derived classes
// saved. Only the id and the position in this class's part are dropped: ids must be unique, and
// the position belongs to the original.
SavedValues wps::copiedState(WPObject *obj) {
    _wpSaveState(obj);
    Guard g(lock());
    SavedValues values = objectData(obj)->saved;
    auto own = values.find(kClassName);
    if (own != values.end()) {
        own->second.erase(kKeyObjectId);
        own->second.erase(kKeyPosition);
    }
    return values;
}

// Decides whether a move may go ahead without changing anything. Refused comes with an error set,
// Go and AlreadyThere without one.
MoveCheck wps::checkMove(WPObject *obj, WPFolder *folder) {
    if (folder == nullptr || !Registry::instance().live(folder) || !isFolder(folder) ||
        folder == obj) {
        setError(WPERR_INVALID_FOLDER);
        return MoveCheck::Refused;
    }
    {
        Guard g(lock());
        // Climbs from the target to the top. Moving A into A\B reaches A on the second step and is
        // refused, as the folders would then contain each other in a ring and walks like this one
        // would never end.
        for (WPObject *f = folder; f != nullptr; f = objectData(f)->folder)
            if (f == obj) {
                setError(WPERR_INVALID_FOLDER);
                return MoveCheck::Refused;
            }
        // Tested before the style, so that moving an object to where it already is succeeds even
        // when it may not be moved.
        if (objectData(obj)->folder == folder)
            return MoveCheck::AlreadyThere;
    }
    if (effectiveStyle(obj) & OBJSTYLE_NOMOVE) {
        setError(WPERR_INVALID_OBJECT);
        return MoveCheck::Refused;
    }
    return MoveCheck::Go;
}

// Needs a live folder and an object whose style permits copying. Unlike checkMove it accepts the
// object's present folder, since a copy may sit beside its original.
bool wps::checkCopy(WPObject *obj, WPFolder *folder) {
    if (folder == nullptr || !Registry::instance().live(folder) || !isFolder(folder)) {
        setError(WPERR_INVALID_FOLDER);
        return false;
    }
    if (effectiveStyle(obj) & OBJSTYLE_NOCOPY) {
        setError(WPERR_INVALID_OBJECT);
        return false;
    }
    return true;
}

// What the object may do, counting both its own style and its class's. The bits are joined with
// OR, so an object cannot lift a ban its class imposes. The mask keeps out class-only bits such as
// CLSSTYLE_NEVERTEMPLATE, which would mean something else in an object style.
ULONG wps::effectiveStyle(WPObject *obj) {
    return _wpQueryStyle(obj) | (_wpclsQueryStyle(SOM_GetClass(obj)) & kSharedStyleBits);
}

// Makes and registers an object but does not show it: the caller finishes it and calls
// addToFolder, or gives it up with discardObject. A given handle is used if it is free, otherwise
// a new one is allocated, so the caller must not assume it got the one it asked for.
WPObject *wps::newObject(SOMClass *cls, const std::string &title, WPObject *folder,
                         HOBJECT handle) {
    Registry &r = Registry::instance();
    if (handle != NULLHANDLE && !r.reserve(handle)) {
        log("handle %#lx is taken; %s gets a new one", static_cast<unsigned long>(handle),
            title.c_str());
        handle = NULLHANDLE;
    }
    if (handle == NULLHANDLE)
        handle = r.allocate(isFileSystemClass(cls));
    if (handle == NULLHANDLE) {
        setError(WPERR_NO_MEMORY);
        return nullptr;
    }
    WPObject *obj = _somNew(cls);
    if (obj == nullptr) {
        // The handle was reserved before the object was made, so it has to be given back when that
        // fails.
        r.release(handle);
        setError(WPERR_NO_MEMORY);
        return nullptr;
    }
    Guard g(lock());
    // somInit ran inside _somNew, so the ObjectData exists by now. The fields are filled before
    // r.add makes the object findable.
    ObjectData *d = objectData(obj);
    d->handle = handle;
    d->folder = folder;
    std::strncpy(d->title, title.c_str(), sizeof d->title - 1);
    r.add(obj);
    return obj;
}

// Undoes newObject for an object that was never added to its folder. It ignores the style, so even
// an object whose setup forbade deletion goes away, and it does not notify the registry of a
// change.
void wps::discardObject(WPObject *obj) {
    {
        Guard g(lock());
        Registry &r = Registry::instance();
        HOBJECT handle = objectData(obj)->handle;
        r.remove(obj);
        r.release(handle);
    }
    _somFree(obj);
}

namespace {

// ---- the classes ---------------------------------------------------------------------------

#define TOKEN(cls, m) offsetof(cls##ClassDataStructure, m)

// Each entry gives a method's name, its procedure and the offset of its token in the class data
// structure. The offset must belong to the same method as the name, or calls through that token
// reach the wrong procedure.
const build::Method kWPObjectMethods[] = {
    {"wpSetup", build::proc(WPObject_wpSetup), TOKEN(WPObject, wpSetup)},
    {"wpSetTitle", build::proc(WPObject_wpSetTitle), TOKEN(WPObject, wpSetTitle)},
    {"wpQueryTitle", build::proc(WPObject_wpQueryTitle), TOKEN(WPObject, wpQueryTitle)},
    {"wpSetIcon", build::proc(WPObject_wpSetIcon), TOKEN(WPObject, wpSetIcon)},
    {"wpQueryIcon", build::proc(WPObject_wpQueryIcon), TOKEN(WPObject, wpQueryIcon)},
    {"wpSetIconData", build::proc(WPObject_wpSetIconData), TOKEN(WPObject, wpSetIconData)},
    {"wpQueryIconData", build::proc(WPObject_wpQueryIconData), TOKEN(WPObject, wpQueryIconData)},
    {"wpQueryHandle", build::proc(WPObject_wpQueryHandle), TOKEN(WPObject, wpQueryHandle)},
    {"wpSetObjectID", build::proc(WPObject_wpSetObjectID), TOKEN(WPObject, wpSetObjectID)},
    {"wpQueryObjectID", build::proc(WPObject_wpQueryObjectID), TOKEN(WPObject, wpQueryObjectID)},
    {"wpSetStyle", build::proc(WPObject_wpSetStyle), TOKEN(WPObject, wpSetStyle)},
    {"wpQueryStyle", build::proc(WPObject_wpQueryStyle), TOKEN(WPObject, wpQueryStyle)},
    {"wpQueryFolder", build::proc(WPObject_wpQueryFolder), TOKEN(WPObject, wpQueryFolder)},
    {"wpFormatDragItem", build::proc(WPObject_wpFormatDragItem), TOKEN(WPObject, wpFormatDragItem)},
    {"wpDraggedOverObject", build::proc(WPObject_wpDraggedOverObject),
     TOKEN(WPObject, wpDraggedOverObject)},
    {"wpDroppedOnObject", build::proc(WPObject_wpDroppedOnObject),
     TOKEN(WPObject, wpDroppedOnObject)},
    {"wpEndConversation", build::proc(WPObject_wpEndConversation),
     TOKEN(WPObject, wpEndConversation)},
    {"wpSaveState", build::proc(WPObject_wpSaveState), TOKEN(WPObject, wpSaveState)},
    {"wpRestoreState", build::proc(WPObject_wpRestoreState), TOKEN(WPObject, wpRestoreState)},
    {"wpSaveString", build::proc(WPObject_wpSaveString), TOKEN(WPObject, wpSaveString)},
    {"wpRestoreString", build::proc(WPObject_wpRestoreString), TOKEN(WPObject, wpRestoreString)},
    {"wpSaveLong", build::proc(WPObject_wpSaveLong), TOKEN(WPObject, wpSaveLong)},
    {"wpRestoreLong", build::proc(WPObject_wpRestoreLong), TOKEN(WPObject, wpRestoreLong)},
    {"wpSaveData", build::proc(WPObject_wpSaveData), TOKEN(WPObject, wpSaveData)},
    {"wpRestoreData", build::proc(WPObject_wpRestoreData), TOKEN(WPObject, wpRestoreData)},
    {"wpSaveImmediate", build::proc(WPObject_wpSaveImmediate), TOKEN(WPObject, wpSaveImmediate)},
    {"wpSaveDeferred", build::proc(WPObject_wpSaveDeferred), TOKEN(WPObject, wpSaveDeferred)},
    {"wpMoveObject", build::proc(WPObject_wpMoveObject), TOKEN(WPObject, wpMoveObject)},
    {"wpFree", build::proc(WPObject_wpFree), TOKEN(WPObject, wpFree)},
    {"wpOpen", build::proc(WPObject_wpOpen), TOKEN(WPObject, wpOpen)},
    {"wpCopyObject", build::proc(WPObject_wpCopyObject), TOKEN(WPObject, wpCopyObject)},
    {"wpCreateAnother", build::proc(WPObject_wpCreateAnother), TOKEN(WPObject, wpCreateAnother)},
    {"wpDelete", build::proc(WPObject_wpDelete), TOKEN(WPObject, wpDelete)},
    {"wpModifyPopupMenu", build::proc(WPObject_wpModifyPopupMenu),
     TOKEN(WPObject, wpModifyPopupMenu)},
    {"wpMenuItemSelected", build::proc(WPObject_wpMenuItemSelected),
     TOKEN(WPObject, wpMenuItemSelected)},
};
// Methods inherited from SOMObject that get a new procedure. They need no offset, as their tokens
// belong to the parent class.
const build::Override kWPObjectOverrides[] = {
    {"somInit", build::proc(WPObject_somInit)},
    {"somUninit", build::proc(WPObject_somUninit)},
};

// The class methods, laid out like the table above but with offsets into M_WPObject's own
// structure.
const build::Method kM_WPObjectMethods[] = {
    {"wpclsInitData", build::proc(M_WPObject_wpclsInitData), TOKEN(M_WPObject, wpclsInitData)},
    {"wpclsUnInitData", build::proc(M_WPObject_wpclsUnInitData),
     TOKEN(M_WPObject, wpclsUnInitData)},
    {"wpclsQueryTitle", build::proc(M_WPObject_wpclsQueryTitle),
     TOKEN(M_WPObject, wpclsQueryTitle)},
    {"wpclsQueryStyle", build::proc(M_WPObject_wpclsQueryStyle),
     TOKEN(M_WPObject, wpclsQueryStyle)},
    {"wpclsQueryIconData", build::proc(M_WPObject_wpclsQueryIconData),
     TOKEN(M_WPObject, wpclsQueryIconData)},
    {"wpclsQueryIcon", build::proc(M_WPObject_wpclsQueryIcon), TOKEN(M_WPObject, wpclsQueryIcon)},
    {"wpclsQueryObject", build::proc(M_WPObject_wpclsQueryObject),
     TOKEN(M_WPObject, wpclsQueryObject)},
    {"wpclsNew", build::proc(M_WPObject_wpclsNew), TOKEN(M_WPObject, wpclsNew)},
};
const build::Override kM_WPObjectOverrides[] = {
    {"somInit", build::proc(M_WPObject_somInit)},
    {"somUninit", build::proc(M_WPObject_somUninit)},
};

build::TempClassData WPObjecttempClassData, M_WPObjecttempClassData;

// The instance data is a single pointer, which somInit fills with a heap-allocated ObjectData.
// M_WPObject is named as the metaclass, which is what gives the class object methods such as
// wpclsNew.
const build::ClassSpec kWPObject = {
    "WPObject",
    WPObject_MajorVersion,
    WPObject_MinorVersion,
    sizeof(ObjectData *),
    SOMObjectNewClass,
    "SOMObject",
    SOMObject_MajorVersion,
    SOMObject_MinorVersion,
    M_WPObjectNewClass,
    "M_WPObject",
    kWPObjectMethods,
    std::size(kWPObjectMethods),
    kWPObjectOverrides,
    std::size(kWPObjectOverrides),
    reinterpret_cast<somClassDataStructure *>(&WPObjectClassData),
    &WPObjectCClassData,
    &WPObjecttempClassData,
};

// The metaclass descends from SOMClass and names no metaclass of its own. Its instances are class
// objects, and the pointer in each leads to the ClassData made in M_WPObject_somInit.
const build::ClassSpec kM_WPObject = {
    "M_WPObject",
    M_WPObject_MajorVersion,
    M_WPObject_MinorVersion,
    sizeof(ClassData *),
    SOMClassNewClass,
    "SOMClass",
    SOMClass_MajorVersion,
    SOMClass_MinorVersion,
    nullptr,
    nullptr,
    kM_WPObjectMethods,
    std::size(kM_WPObjectMethods),
    kM_WPObjectOverrides,
    std::size(kM_WPObjectOverrides),
    reinterpret_cast<somClassDataStructure *>(&M_WPObjectClassData),
    &M_WPObjectCClassData,
    &M_WPObjecttempClassData,
};

} // namespace

WPS_DEFINE_CLASS(WPObject, kWPObject)
WPS_DEFINE_CLASS(M_WPObject, kM_WPObject)
