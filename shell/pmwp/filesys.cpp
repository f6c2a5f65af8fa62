// WPFileSystem, WPFolder, WPDesktop and WPDataFile with their metaclasses: objects that are a
// real file or directory.
//
// Decisions:
// - The shell creates, renames, moves and deletes files only as its objects are created,
//   retitled, moved and destroyed; it deletes files and directories only inside the desktop's
//   tree, never the desktop itself.
// - A folder's content is its directory's entries, names starting with "." left out (hidden);
//   wpPopulate brings the content in line with the directory (new entries awakened, objects
//   whose file is gone put to rest) and the desktop's view calls it every few seconds.
// - A data file without an icon of its own shows the one in its .ICON extended attribute (kept
//   as the host's user..ICON attribute, as the kernel keeps every EA), else, named *.ICO, the
//   icon it holds.
// - A copy (wpCopyObject) copies the file or the whole directory and takes the object's saved
//   data with it; it never replaces a file of the same name.
#include "build.h"
#include "model.h"
#include "setup.h"
#include "view.h"

#include "kernel/paths.h"

#include "cp850.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace wps;

WPFileSystemClassDataStructure WPFileSystemClassData;
somCClassDataStructure WPFileSystemCClassData;
M_WPFileSystemClassDataStructure M_WPFileSystemClassData;
somCClassDataStructure M_WPFileSystemCClassData;
WPFolderClassDataStructure WPFolderClassData;
somCClassDataStructure WPFolderCClassData;
M_WPFolderClassDataStructure M_WPFolderClassData;
somCClassDataStructure M_WPFolderCClassData;
WPDesktopClassDataStructure WPDesktopClassData;
somCClassDataStructure WPDesktopCClassData;
M_WPDesktopClassDataStructure M_WPDesktopClassData;
somCClassDataStructure M_WPDesktopCClassData;
WPDataFileClassDataStructure WPDataFileClassData;
somCClassDataStructure WPDataFileCClassData;
M_WPDataFileClassDataStructure M_WPDataFileClassData;
somCClassDataStructure M_WPDataFileCClassData;

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
std::recursive_mutex &lock() {
    return Registry::instance().lock();
}

bool isDirectory(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string parentOf(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string &dir, const std::string &name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// ---- WPFileSystem --------------------------------------------------------------------------

void SOMLINK WPFileSystem_somInit(WPFileSystem *somSelf) {
    *static_cast<FileData **>(somDataResolve(somSelf, WPFileSystemCClassData.instanceDataToken)) =
        new FileData;
    SOM_ParentResolve(SOMObject, WPFileSystemCClassData.parentMtab, somInit)(somSelf);
}

void SOMLINK WPFileSystem_somUninit(WPFileSystem *somSelf) {
    auto **slot =
        static_cast<FileData **>(somDataResolve(somSelf, WPFileSystemCClassData.instanceDataToken));
    if (*slot != nullptr && (*slot)->contentIcon != NULLHANDLE)
        WinDestroyPointer((*slot)->contentIcon);
    delete *slot;
    *slot = nullptr;
    SOM_ParentResolve(SOMObject, WPFileSystemCClassData.parentMtab, somUninit)(somSelf);
}

// The title is the name: a new one renames the file.
BOOL SOMLINK WPFileSystem_wpSetTitle(WPFileSystem *somSelf, PSZ pszNewTitle) {
    if (pszNewTitle == nullptr || !validFileName(pszNewTitle)) {
        setError(PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    std::string from = hostPath(somSelf);
    // A title that spells the present name in CP850 keeps the file as it is, whatever
    // characters of its host name the code page lacks.
    std::string newName = os2wire::cp850::toUtf8(pszNewTitle);
    bool renamed = !from.empty() && exists(from) && nameOf(from) != newName &&
                   os2wire::cp850::fromUtf8(nameOf(from), '_') != pszNewTitle;
    if (renamed) {
        if (effectiveStyle(somSelf) & OBJSTYLE_NORENAME) {
            setError(WPERR_INVALID_OBJECT);
            return FALSE;
        }
        std::string to = join(parentOf(from), newName);
        if (exists(to) || ::rename(from.c_str(), to.c_str()) != 0) {
            log("%s cannot be renamed to %s: %s", from.c_str(), pszNewTitle,
                exists(to) ? "the name is taken" : std::strerror(errno));
            setError(WPERR_ALREADY_EXISTS);
            return FALSE;
        }
    }
    if (!SOM_ParentResolve(WPObject, WPFileSystemCClassData.parentMtab, wpSetTitle)(somSelf,
                                                                                    pszNewTitle)) {
        if (renamed)
            ::rename(join(parentOf(from), newName).c_str(), from.c_str());
        return FALSE;
    }
    if (renamed) {
        Guard g(lock());
        fileData(somSelf)->hostName = newName;
    }
    return TRUE;
}

BOOL SOMLINK WPFileSystem_wpQueryFilename(WPFileSystem *somSelf, PSZ pszFilename, BOOL fQualified) {
    if (pszFilename == nullptr)
        return FALSE;
    std::string name = fQualified ? guestPath(somSelf) : std::string(objectData(somSelf)->title);
    if (name.empty() || name.size() >= CCHMAXPATH)
        return FALSE;
    std::memcpy(pszFilename, name.c_str(), name.size() + 1);
    return TRUE;
}

BOOL SOMLINK WPFileSystem_wpMoveObject(WPFileSystem *somSelf, WPFolder *Folder) {
    if (MoveCheck c = checkMove(somSelf, Folder); c != MoveCheck::Go)
        return c == MoveCheck::AlreadyThere;
    std::string from = hostPath(somSelf);
    std::string to = join(hostPath(Folder), nameOf(from));
    if (exists(to) || ::rename(from.c_str(), to.c_str()) != 0) {
        log("%s cannot move to %s: %s", from.c_str(), to.c_str(),
            exists(to) ? "the name is taken there" : std::strerror(errno));
        setError(WPERR_ALREADY_EXISTS);
        return FALSE;
    }
    if (!SOM_ParentResolve(WPObject, WPFileSystemCClassData.parentMtab, wpMoveObject)(somSelf,
                                                                                      Folder)) {
        ::rename(to.c_str(), from.c_str());
        return FALSE;
    }
    return TRUE;
}

// Destroying the object deletes its file (or directory, with what is left in it).
BOOL SOMLINK WPFileSystem_wpFree(WPFileSystem *somSelf) {
    std::string path = hostPath(somSelf);
    if (somSelf == Registry::instance().desktop() || !insideDesktop(path)) {
        log("%s lies outside the desktop's tree: the shell does not delete it", path.c_str());
        setError(WPERR_INVALID_OBJECT);
        return FALSE;
    }
    if (effectiveStyle(somSelf) & OBJSTYLE_NODELETE) {
        setError(WPERR_INVALID_OBJECT);
        return FALSE;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) {
        log("%s cannot be deleted: %s", path.c_str(), ec.message().c_str());
        setError(WPERR_INVALID_OBJECT);
        return FALSE;
    }
    return SOM_ParentResolve(WPObject, WPFileSystemCClassData.parentMtab, wpFree)(somSelf);
}

// A copy of the file (a directory with everything in it) in the folder, under the same name, and
// the object's saved data with it.
WPObject *SOMLINK WPFileSystem_wpCopyObject(WPFileSystem *somSelf, WPFolder *Folder, BOOL fLock) {
    (void)fLock;
    if (!checkCopy(somSelf, Folder))
        return nullptr;
    std::string from = hostPath(somSelf);
    std::string to = join(hostPath(Folder), nameOf(from));
    if (to == from ||
        (to.size() > from.size() && to.compare(0, from.size() + 1, from + "/") == 0)) {
        setError(WPERR_INVALID_FOLDER); // onto itself, or into its own content
        return nullptr;
    }
    if (exists(to)) {
        log("%s cannot be copied to %s: the name is taken there", from.c_str(), to.c_str());
        setError(WPERR_ALREADY_EXISTS);
        return nullptr;
    }
    std::error_code ec;
    std::filesystem::copy(from, to,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::copy_symlinks,
                          ec);
    if (ec) {
        log("%s cannot be copied to %s: %s", from.c_str(), to.c_str(), ec.message().c_str());
        std::filesystem::remove_all(to, ec);
        setError(WPERR_INVALID_OBJECT);
        return nullptr;
    }
    SavedValues values = copiedState(somSelf);
    WPObject *copy = awaken(SOM_GetClass(somSelf), to, Folder, NULLHANDLE);
    if (copy == nullptr) {
        std::filesystem::remove_all(to, ec);
        return nullptr;
    }
    {
        Guard g(lock());
        objectData(copy)->saved = std::move(values);
    }
    _wpRestoreState(copy, 0);
    updateViews(copy);
    {
        Guard g(lock());
        objectData(copy)->stateDirty = true;
    }
    Registry::instance().changed();
    return copy;
}

PSZ SOMLINK M_WPFileSystem_wpclsQueryTitle(M_WPFileSystem *somSelf) {
    (void)somSelf;
    return const_cast<PSZ>("File System");
}

// A new file-system object: its file (or directory) is made first, under the title as name.
WPObject *SOMLINK M_WPFileSystem_wpclsNew(M_WPFileSystem *somSelf, PSZ pszTitle, PSZ pszSetupEnv,
                                          WPFolder *Folder, BOOL fLock) {
    (void)fLock;
    Registry &r = Registry::instance();
    if (Folder == nullptr || !r.live(Folder) || !isFolder(Folder)) {
        setError(WPERR_INVALID_FOLDER);
        return nullptr;
    }
    if (pszSetupEnv != nullptr && !Setup::parse(pszSetupEnv)) {
        setError(WPERR_BUFFER_OVERFLOW);
        return nullptr;
    }
    std::string name = pszTitle != nullptr && *pszTitle ? pszTitle : _wpclsQueryTitle(somSelf);
    if (!validFileName(name)) {
        setError(PMERR_INVALID_PARAMETERS);
        return nullptr;
    }
    std::string path = join(hostPath(Folder), os2wire::cp850::toUtf8(name));
    bool folder = isFolderClass(somSelf);
    int rc = 0;
    if (folder) {
        rc = ::mkdir(path.c_str(), 0755);
    } else {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        rc = fd < 0 ? -1 : 0;
        if (fd >= 0)
            ::close(fd);
    }
    if (rc != 0) {
        log("%s cannot be created: %s", path.c_str(), std::strerror(errno));
        setError(errno == EEXIST ? WPERR_ALREADY_EXISTS : WPERR_INVALID_FOLDER);
        return nullptr;
    }
    WPObject *obj = newObject(somSelf, name, Folder);
    if (obj != nullptr && pszSetupEnv != nullptr && *pszSetupEnv != '\0' &&
        !_wpSetup(obj, pszSetupEnv)) {
        ERRORID e = takeError();
        std::string now = hostPath(obj);
        discardObject(obj);
        obj = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(now, ec);
        setError(e != 0 ? e : PMERR_INVALID_PARAMETERS);
    } else if (obj == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    if (obj == nullptr)
        return nullptr;
    addToFolder(obj);
    {
        Guard g(lock());
        objectData(obj)->stateDirty = true;
    }
    r.changed();
    return obj;
}

// ---- WPFolder ------------------------------------------------------------------------------

void SOMLINK WPFolder_somInit(WPFolder *somSelf) {
    *static_cast<FolderData **>(somDataResolve(somSelf, WPFolderCClassData.instanceDataToken)) =
        new FolderData;
    SOM_ParentResolve(SOMObject, WPFolderCClassData.parentMtab, somInit)(somSelf);
}

void SOMLINK WPFolder_somUninit(WPFolder *somSelf) {
    auto **slot =
        static_cast<FolderData **>(somDataResolve(somSelf, WPFolderCClassData.instanceDataToken));
    delete *slot;
    *slot = nullptr;
    SOM_ParentResolve(SOMObject, WPFolderCClassData.parentMtab, somUninit)(somSelf);
}

BOOL SOMLINK WPFolder_wpPopulate(WPFolder *somSelf, ULONG ulReserved, PSZ pszPath,
                                 BOOL fFoldersOnly) {
    (void)ulReserved;
    (void)pszPath;
    std::string dir = hostPath(somSelf);
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) {
        log("folder %s cannot be read: %s", dir.c_str(), std::strerror(errno));
        return FALSE;
    }
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return os2::paths::compareNames(a, b) < 0;
    });
    std::vector<WPObject *> gone;
    std::set<std::string> awake;
    {
        Guard g(lock());
        for (WPObject *obj : folderData(somSelf)->content) {
            if (!isFileSystem(obj))
                continue;
            std::string name = nameOf(hostPath(obj));
            if (std::find(names.begin(), names.end(), name) == names.end())
                gone.push_back(obj);
            else
                awake.insert(name);
        }
    }
    for (WPObject *obj : gone) {
        log("%s is gone from %s", objectData(obj)->title, dir.c_str());
        putToRest(obj);
    }
    bool added = !gone.empty();
    for (const std::string &name : names) {
        if (awake.count(name) != 0 || !validFileName(name))
            continue;
        std::string path = join(dir, name);
        if (Registry::instance().pathReserved(path))
            continue; // a dormant object's file waits for its class
        bool isDir = isDirectory(path);
        if (fFoldersOnly && !isDir)
            continue;
        SOMClass *cls = isDir ? WPFolderClassData.classObject : WPDataFileClassData.classObject;
        if (awaken(cls, path, somSelf, NULLHANDLE) != nullptr)
            added = true;
    }
    if (added)
        Registry::instance().changed();
    return TRUE;
}

WPObject *SOMLINK WPFolder_wpQueryContent(WPFolder *somSelf, WPObject *Object, ULONG ulOption) {
    Guard g(lock());
    const std::vector<WPObject *> &content = folderData(somSelf)->content;
    if (content.empty())
        return nullptr;
    switch (ulOption) {
    case QC_FIRST:
        return content.front();
    case QC_LAST:
        return content.back();
    case QC_NEXT: {
        auto it = std::find(content.begin(), content.end(), Object);
        if (it == content.end() || ++it == content.end())
            return nullptr;
        return *it;
    }
    default:
        return nullptr;
    }
}

// Its default view is its window.
HWND SOMLINK WPFolder_wpOpen(WPFolder *somSelf, HWND hwndCnr, ULONG ulView, ULONG param) {
    (void)hwndCnr;
    (void)param;
    if (ulView != OPEN_DEFAULT && ulView != OPEN_CONTENTS) {
        log("%s: no view %lu to open", _wpQueryTitle(somSelf), static_cast<unsigned long>(ulView));
        return NULLHANDLE;
    }
    if (somSelf == Registry::instance().desktop())
        return NULLHANDLE; // the desktop is open as the screen's background
    FolderView *view = FolderView::openWindow(somSelf);
    return view != nullptr ? view->window() : NULLHANDLE;
}

BOOL SOMLINK WPFolder_wpModifyPopupMenu(WPFolder *somSelf, HWND hwndMenu, HWND hwndCnr,
                                        ULONG iPosition) {
    BOOL ok = SOM_ParentResolve(WPObject, WPFolderCClassData.parentMtab,
                                wpModifyPopupMenu)(somSelf, hwndMenu, hwndCnr, iPosition);
    MENUITEM item{};
    item.iPosition = MIT_END;
    item.afStyle = MIS_TEXT;
    item.id = WPMENUID_REFRESH;
    MRESULT at = WinSendMsg(hwndMenu, MM_INSERTITEM, MPFROMP(&item), MPFROMP("~Refresh now"));
    return ok && static_cast<LONG>(LONGFROMMR(at)) != MIT_ERROR;
}

BOOL SOMLINK WPFolder_wpMenuItemSelected(WPFolder *somSelf, HWND hwndFrame, ULONG ulMenuId) {
    if (ulMenuId == WPMENUID_REFRESH) {
        _wpPopulate(somSelf, 0, nullptr, FALSE);
        return TRUE;
    }
    return SOM_ParentResolve(WPObject, WPFolderCClassData.parentMtab,
                             wpMenuItemSelected)(somSelf, hwndFrame, ulMenuId);
}

// A folder goes with its content.
BOOL SOMLINK WPFolder_wpFree(WPFolder *somSelf) {
    if (somSelf == Registry::instance().desktop()) {
        setError(WPERR_INVALID_OBJECT);
        return FALSE;
    }
    closeViews(somSelf);
    std::vector<WPObject *> content;
    {
        Guard g(lock());
        content = folderData(somSelf)->content;
    }
    for (WPObject *obj : content)
        if (Registry::instance().live(obj) && !_wpFree(obj))
            return FALSE;
    return SOM_ParentResolve(WPObject, WPFolderCClassData.parentMtab, wpFree)(somSelf);
}

PSZ SOMLINK M_WPFolder_wpclsQueryTitle(M_WPFolder *somSelf) {
    (void)somSelf;
    return const_cast<PSZ>("Folder");
}

// ---- WPDesktop -----------------------------------------------------------------------------

PSZ SOMLINK M_WPDesktop_wpclsQueryTitle(M_WPDesktop *somSelf) {
    (void)somSelf;
    return const_cast<PSZ>("Desktop");
}

ULONG SOMLINK M_WPDesktop_wpclsQueryStyle(M_WPDesktop *somSelf) {
    return SOM_ParentResolve(M_WPObject, M_WPDesktopCClassData.parentMtab,
                             wpclsQueryStyle)(somSelf) |
           CLSSTYLE_NEVERTEMPLATE | CLSSTYLE_NEVERMOVE | CLSSTYLE_NEVERLINK | CLSSTYLE_NEVERCOPY |
           CLSSTYLE_NEVERDELETE | CLSSTYLE_NEVERDRAG | CLSSTYLE_NEVERRENAME;
}

// ---- WPDataFile ----------------------------------------------------------------------------

// The picture in the file's .ICON extended attribute (the host's user..ICON attribute): an
// EAT_ICON value (type 0xFFF9, a length, the icon file's image) or the bare image.
HPOINTER iconFromAttribute(const std::string &hostFile) {
    ssize_t size = ::getxattr(hostFile.c_str(), "user..ICON", nullptr, 0);
    if (size <= 4 || size > 1024 * 1024)
        return NULLHANDLE;
    std::vector<unsigned char> value(static_cast<size_t>(size));
    size = ::getxattr(hostFile.c_str(), "user..ICON", value.data(), value.size());
    if (size <= 4)
        return NULLHANDLE;
    const unsigned char *image = value.data();
    size_t length = static_cast<size_t>(size);
    if (value[0] == 0xF9 && value[1] == 0xFF) {
        size_t declared = value[2] | (value[3] << 8);
        if (declared + 4 > length)
            return NULLHANDLE;
        image += 4;
        length = declared;
    }
    HPOINTER hptr = iconFromImage(image, static_cast<ULONG>(length));
    if (hptr == NULLHANDLE)
        log("%s: its .ICON attribute holds no icon the shell can read", hostFile.c_str());
    return hptr;
}

HPOINTER SOMLINK WPDataFile_wpQueryIcon(WPDataFile *somSelf) {
    std::string path, host;
    {
        Guard g(lock());
        ObjectData *d = objectData(somSelf);
        FileData *f = fileData(somSelf);
        if (d->icon != NULLHANDLE)
            return d->icon;
        if (f->contentIcon != NULLHANDLE)
            return f->contentIcon;
        size_t n = std::strlen(d->title);
        if (!f->contentIconTried) {
            host = hostPath(somSelf);
            if (n > 4 && sameText(d->title + n - 4, ".ICO"))
                path = guestPath(somSelf);
        }
        f->contentIconTried = true;
    }
    if (!host.empty()) {
        if (HPOINTER hptr = iconFromAttribute(host)) {
            Guard g(lock());
            FileData *f = fileData(somSelf);
            if (f->contentIcon == NULLHANDLE) {
                f->contentIcon = hptr;
                return hptr;
            }
            WinDestroyPointer(hptr);
            return f->contentIcon;
        }
    }
    if (!path.empty()) {
        HPOINTER hptr = WinLoadFileIcon(path.c_str(), FALSE);
        Guard g(lock());
        FileData *f = fileData(somSelf);
        if (f->contentIcon == NULLHANDLE)
            f->contentIcon = hptr;
        else if (hptr != NULLHANDLE)
            WinDestroyPointer(hptr);
        if (f->contentIcon != NULLHANDLE)
            return f->contentIcon;
    }
    return SOM_ParentResolve(WPObject, WPDataFileCClassData.parentMtab, wpQueryIcon)(somSelf);
}

PSZ SOMLINK M_WPDataFile_wpclsQueryTitle(M_WPDataFile *somSelf) {
    (void)somSelf;
    return const_cast<PSZ>("Data File");
}

// ---- the classes ---------------------------------------------------------------------------

#define TOKEN(cls, m) offsetof(cls##ClassDataStructure, m)

const build::Method kWPFileSystemMethods[] = {
    {"wpQueryFilename", build::proc(WPFileSystem_wpQueryFilename),
     TOKEN(WPFileSystem, wpQueryFilename)},
};
const build::Override kWPFileSystemOverrides[] = {
    {"somInit", build::proc(WPFileSystem_somInit)},
    {"somUninit", build::proc(WPFileSystem_somUninit)},
    {"wpSetTitle", build::proc(WPFileSystem_wpSetTitle)},
    {"wpMoveObject", build::proc(WPFileSystem_wpMoveObject)},
    {"wpFree", build::proc(WPFileSystem_wpFree)},
    {"wpCopyObject", build::proc(WPFileSystem_wpCopyObject)},
};
const build::Override kM_WPFileSystemOverrides[] = {
    {"wpclsQueryTitle", build::proc(M_WPFileSystem_wpclsQueryTitle)},
    {"wpclsNew", build::proc(M_WPFileSystem_wpclsNew)},
};
const build::Method kWPFolderMethods[] = {
    {"wpPopulate", build::proc(WPFolder_wpPopulate), TOKEN(WPFolder, wpPopulate)},
    {"wpQueryContent", build::proc(WPFolder_wpQueryContent), TOKEN(WPFolder, wpQueryContent)},
};
const build::Override kWPFolderOverrides[] = {
    {"somInit", build::proc(WPFolder_somInit)},
    {"somUninit", build::proc(WPFolder_somUninit)},
    {"wpFree", build::proc(WPFolder_wpFree)},
    {"wpOpen", build::proc(WPFolder_wpOpen)},
    {"wpModifyPopupMenu", build::proc(WPFolder_wpModifyPopupMenu)},
    {"wpMenuItemSelected", build::proc(WPFolder_wpMenuItemSelected)},
};
const build::Override kM_WPFolderOverrides[] = {
    {"wpclsQueryTitle", build::proc(M_WPFolder_wpclsQueryTitle)},
};
const build::Override kM_WPDesktopOverrides[] = {
    {"wpclsQueryTitle", build::proc(M_WPDesktop_wpclsQueryTitle)},
    {"wpclsQueryStyle", build::proc(M_WPDesktop_wpclsQueryStyle)},
};
const build::Override kWPDataFileOverrides[] = {
    {"wpQueryIcon", build::proc(WPDataFile_wpQueryIcon)},
};
const build::Override kM_WPDataFileOverrides[] = {
    {"wpclsQueryTitle", build::proc(M_WPDataFile_wpclsQueryTitle)},
};

build::TempClassData WPFileSystemtempClassData, M_WPFileSystemtempClassData, WPFoldertempClassData,
    M_WPFoldertempClassData, WPDesktoptempClassData, M_WPDesktoptempClassData,
    WPDataFiletempClassData, M_WPDataFiletempClassData;

#define CDS(x) reinterpret_cast<somClassDataStructure *>(&x)

const build::ClassSpec kWPFileSystem = {
    "WPFileSystem",
    WPFileSystem_MajorVersion,
    WPFileSystem_MinorVersion,
    sizeof(FileData *),
    WPObjectNewClass,
    "WPObject",
    WPObject_MajorVersion,
    WPObject_MinorVersion,
    M_WPFileSystemNewClass,
    "M_WPFileSystem",
    kWPFileSystemMethods,
    std::size(kWPFileSystemMethods),
    kWPFileSystemOverrides,
    std::size(kWPFileSystemOverrides),
    CDS(WPFileSystemClassData),
    &WPFileSystemCClassData,
    &WPFileSystemtempClassData,
};
const build::ClassSpec kM_WPFileSystem = {
    "M_WPFileSystem",
    M_WPFileSystem_MajorVersion,
    M_WPFileSystem_MinorVersion,
    0,
    M_WPObjectNewClass,
    "M_WPObject",
    M_WPObject_MajorVersion,
    M_WPObject_MinorVersion,
    nullptr,
    nullptr,
    nullptr,
    0,
    kM_WPFileSystemOverrides,
    std::size(kM_WPFileSystemOverrides),
    CDS(M_WPFileSystemClassData),
    &M_WPFileSystemCClassData,
    &M_WPFileSystemtempClassData,
};
const build::ClassSpec kWPFolder = {
    "WPFolder",
    WPFolder_MajorVersion,
    WPFolder_MinorVersion,
    sizeof(FolderData *),
    WPFileSystemNewClass,
    "WPFileSystem",
    WPFileSystem_MajorVersion,
    WPFileSystem_MinorVersion,
    M_WPFolderNewClass,
    "M_WPFolder",
    kWPFolderMethods,
    std::size(kWPFolderMethods),
    kWPFolderOverrides,
    std::size(kWPFolderOverrides),
    CDS(WPFolderClassData),
    &WPFolderCClassData,
    &WPFoldertempClassData,
};
const build::ClassSpec kM_WPFolder = {
    "M_WPFolder",
    M_WPFolder_MajorVersion,
    M_WPFolder_MinorVersion,
    0,
    M_WPFileSystemNewClass,
    "M_WPFileSystem",
    M_WPFileSystem_MajorVersion,
    M_WPFileSystem_MinorVersion,
    nullptr,
    nullptr,
    nullptr,
    0,
    kM_WPFolderOverrides,
    std::size(kM_WPFolderOverrides),
    CDS(M_WPFolderClassData),
    &M_WPFolderCClassData,
    &M_WPFoldertempClassData,
};
const build::ClassSpec kWPDesktop = {
    "WPDesktop",
    WPDesktop_MajorVersion,
    WPDesktop_MinorVersion,
    0,
    WPFolderNewClass,
    "WPFolder",
    WPFolder_MajorVersion,
    WPFolder_MinorVersion,
    M_WPDesktopNewClass,
    "M_WPDesktop",
    nullptr,
    0,
    nullptr,
    0,
    CDS(WPDesktopClassData),
    &WPDesktopCClassData,
    &WPDesktoptempClassData,
};
const build::ClassSpec kM_WPDesktop = {
    "M_WPDesktop",
    M_WPDesktop_MajorVersion,
    M_WPDesktop_MinorVersion,
    0,
    M_WPFolderNewClass,
    "M_WPFolder",
    M_WPFolder_MajorVersion,
    M_WPFolder_MinorVersion,
    nullptr,
    nullptr,
    nullptr,
    0,
    kM_WPDesktopOverrides,
    std::size(kM_WPDesktopOverrides),
    CDS(M_WPDesktopClassData),
    &M_WPDesktopCClassData,
    &M_WPDesktoptempClassData,
};
const build::ClassSpec kWPDataFile = {
    "WPDataFile",
    WPDataFile_MajorVersion,
    WPDataFile_MinorVersion,
    0,
    WPFileSystemNewClass,
    "WPFileSystem",
    WPFileSystem_MajorVersion,
    WPFileSystem_MinorVersion,
    M_WPDataFileNewClass,
    "M_WPDataFile",
    nullptr,
    0,
    kWPDataFileOverrides,
    std::size(kWPDataFileOverrides),
    CDS(WPDataFileClassData),
    &WPDataFileCClassData,
    &WPDataFiletempClassData,
};
const build::ClassSpec kM_WPDataFile = {
    "M_WPDataFile",
    M_WPDataFile_MajorVersion,
    M_WPDataFile_MinorVersion,
    0,
    M_WPFileSystemNewClass,
    "M_WPFileSystem",
    M_WPFileSystem_MajorVersion,
    M_WPFileSystem_MinorVersion,
    nullptr,
    nullptr,
    nullptr,
    0,
    kM_WPDataFileOverrides,
    std::size(kM_WPDataFileOverrides),
    CDS(M_WPDataFileClassData),
    &M_WPDataFileCClassData,
    &M_WPDataFiletempClassData,
};

} // namespace

WPS_DEFINE_CLASS(WPFileSystem, kWPFileSystem)
WPS_DEFINE_CLASS(M_WPFileSystem, kM_WPFileSystem)
WPS_DEFINE_CLASS(WPFolder, kWPFolder)
WPS_DEFINE_CLASS(M_WPFolder, kM_WPFolder)
WPS_DEFINE_CLASS(WPDesktop, kWPDesktop)
WPS_DEFINE_CLASS(M_WPDesktop, kM_WPDesktop)
WPS_DEFINE_CLASS(WPDataFile, kWPDataFile)
WPS_DEFINE_CLASS(M_WPDataFile, kM_WPDataFile)

// ---- awakening existing files --------------------------------------------------------------

WPObject *wps::awaken(SOMClass *cls, const std::string &path, WPObject *folder, HOBJECT handle) {
    Registry &r = Registry::instance();
    std::string name = nameOf(path);
    if (cls == nullptr || !validFileName(name)) {
        setError(WPERR_INVALID_CLASS);
        return nullptr;
    }
    if (handle != NULLHANDLE && !r.reserve(handle)) {
        log("saved handle %#lx of %s is taken; it gets a new one",
            static_cast<unsigned long>(handle), path.c_str());
        handle = NULLHANDLE;
    }
    if (handle == NULLHANDLE)
        handle = r.allocate(true);
    if (handle == NULLHANDLE) {
        setError(WPERR_NO_MEMORY);
        return nullptr;
    }
    WPObject *obj = _somNew(cls);
    if (obj == nullptr) {
        r.release(handle);
        setError(WPERR_NO_MEMORY);
        return nullptr;
    }
    {
        Guard g(lock());
        ObjectData *d = objectData(obj);
        d->handle = handle;
        d->folder = folder;
        std::string title = os2wire::cp850::fromUtf8(name, '_');
        std::strncpy(d->title, title.c_str(), sizeof d->title - 1);
        fileData(obj)->hostName = name;
        if (folder == nullptr)
            fileData(obj)->hostDir = parentOf(path);
        r.add(obj);
    }
    if (folder != nullptr)
        addToFolder(obj);
    return obj;
}

bool wps::insideDesktop(const std::string &path) {
    WPObject *desktop = Registry::instance().desktop();
    if (desktop == nullptr)
        return false;
    std::string root = hostPath(desktop);
    return !root.empty() &&
           (path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                             path[root.size()] == '/'));
}

void wps::putToRest(WPObject *obj) {
    Registry &r = Registry::instance();
    if (isFolder(obj)) {
        closeViews(obj);
        std::vector<WPObject *> content;
        {
            Guard g(lock());
            content = folderData(obj)->content;
        }
        for (WPObject *inner : content) {
            if (!r.live(inner))
                continue;
            if (isFileSystem(inner) || r.desktop() == nullptr || !_wpMoveObject(inner, r.desktop()))
                putToRest(inner);
        }
    }
    removeFromFolder(obj);
    discardObject(obj);
}

WPObject *wps::awakenPath(const std::string &path) {
    Registry &r = Registry::instance();
    if (WPObject *obj = r.byPath(path))
        return obj;
    if (!exists(path) || r.pathReserved(path))
        return nullptr;
    std::string parent = parentOf(path);
    WPObject *folder = r.byPath(parent);
    if (folder == nullptr && insideDesktop(parent))
        folder = awakenPath(parent);
    if (folder != nullptr && !isFolder(folder))
        folder = nullptr;
    SOMClass *cls =
        isDirectory(path) ? WPFolderClassData.classObject : WPDataFileClassData.classObject;
    return awaken(cls, path, folder, NULLHANDLE);
}
