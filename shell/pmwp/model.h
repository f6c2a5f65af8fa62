// The Workplace Shell's object model inside PMWP: what each object keeps, the shell-wide table of
// objects, handles, object ids and folder-view records, and the hooks through which the shell
// program (wpshell) is told of changes.
//
// Decisions:
// - One recursive lock guards the table and every object's data. It is held only around reads
//   and writes of that data, never while a method of a class library runs or while a message is
//   sent to another thread: a class's own thread (Orvintal's communication thread) calls methods
//   of shell objects while the shell's main thread waits for it.
// - Handles are OS/2's: 0x2xxxx for abstract objects, 0x3xxxx for file-system ones, the low word
//   counting up from 1 and never reused while a handle of that value is known (live, dormant or
//   saved).
// - Object ids ("<NAME>") compare without regard to case.
// - A file-system object keeps its name as its title; its host path is its folder's path and the
//   name, or, for an object without a folder object (the desktop itself, a file awakened outside
//   the desktop's tree), the directory it was found in.
#pragma once

#include <os2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wps {

class FolderView;

// What an object saved with wpSaveString, wpSaveLong and wpSaveData: class name → key → bytes.
using SavedValues = std::map<std::string, std::map<ULONG, std::string>>;

// The keys WPObject saves its own data under (class "WPObject").
inline constexpr ULONG kKeyTitle = 1;
inline constexpr ULONG kKeyObjectId = 2;
inline constexpr ULONG kKeyIcon = 3;
inline constexpr ULONG kKeyStyle = 4;
inline constexpr ULONG kKeyPosition = 5; // "x y": where its icon lies in its folder

struct ViewRecord {
    FolderView *view;
    PRECORDCORE record;
};

// WPObject's instance data: one per object.
struct ObjectData {
    HOBJECT handle = NULLHANDLE;
    char title[CCHMAXPATH] = {};    // stable: wpQueryTitle hands out its address
    char objectId[CCHMAXPATH] = {}; // "" when the object has none
    WPObject *folder = nullptr;
    ULONG style = 0;
    HPOINTER icon = NULLHANDLE; // the object's own icon; NULLHANDLE: its class's
    bool iconLoaded = false;    // the shell loaded `icon` and destroys it
    std::string iconSource; // how the icon is found again: "", "file:PATH", "resource:ID,MODULE"
    SavedValues saved;
    bool stateDirty = true; // wpSaveState has to run before the next save
    std::vector<ViewRecord> records;
    bool hasPosition = false; // placed by the user: its icon stays at `position` in its folder
    POINTL position{};        // the icon's lower-left corner in the folder's workspace
    bool live = false;        // in the shell's table
};

// WPFileSystem's instance data.
struct FileData {
    std::string hostDir; // only for an object without a folder object
    // The name on disk, kept as the host spells it: the title is its CP850 spelling, which may
    // have lost characters the code page lacks. Empty: the title's own UTF-8 spelling.
    std::string hostName;
    HPOINTER contentIcon = NULLHANDLE; // an icon file's own picture, once asked for
    bool contentIconTried = false;
};

// WPFolder's instance data.
struct FolderData {
    std::vector<WPObject *> content;
    std::vector<FolderView *> views;
};

// WPProgram's instance data.
struct ProgramData {
    std::string executable, parameters, startupDir, assocFilter, assocType;
    ULONG progType = PROG_DEFAULT;
};

// M_WPObject's instance data: one per class object.
struct ClassData {
    HPOINTER icon = NULLHANDLE;
    bool iconLoaded = false; // the shell loaded it and destroys it with the class
    bool initialised = false;
};

ObjectData *objectData(WPObject *obj);
FileData *fileData(WPObject *obj);
FolderData *folderData(WPObject *obj);
ProgramData *programData(WPObject *obj);
ClassData *classData(SOMClass *cls);

bool isFolder(WPObject *obj);
// The object's style with the bits its class's style imposes on every object of the class.
ULONG effectiveStyle(WPObject *obj);
// Whether an object may go into a folder: refused (the error set) when the folder is no live
// folder, lies inside the object, or the object may not move; nothing to do when it is there.
enum class MoveCheck { Refused, AlreadyThere, Go };
MoveCheck checkMove(WPObject *obj, WPFolder *folder);
// Whether a copy of the object may go into a folder: false (the error set) when the folder is no
// live folder or the object may not be copied.
bool checkCopy(WPObject *obj, WPFolder *folder);
bool isFileSystem(WPObject *obj);
bool isFileSystemClass(SOMClass *cls);
bool isFolderClass(SOMClass *cls);

// The reason the last shell operation of this thread failed, for the object functions' callers.
void setError(ERRORID error);
ERRORID takeError();

// What the shell program learns from the model.
struct Hooks {
    std::function<void()> changed;                          // something to save
    std::function<void()> saveNow;                          // wpSaveImmediate
    std::function<SOMClass *(const std::string &)> classOf; // a class by name, for awakening
};

class Registry {
  public:
    static Registry &instance();

    std::recursive_mutex &lock() { return lock_; }
    Hooks &hooks() { return hooks_; }

    // Handles. `allocate` gives the next one of its kind that no object has and nothing has
    // reserved; `reserve` keeps a known one (restored or dormant) from being given out, false
    // when a live object has it or it is not a shell handle.
    HOBJECT allocate(bool fileSystem);
    bool reserve(HOBJECT handle);
    void release(HOBJECT handle);
    static bool validHandle(HOBJECT handle);
    // The counters, saved so that handles are not given out twice across restarts.
    ULONG nextLow(bool fileSystem) const;
    void setNextLow(bool fileSystem, ULONG low);

    void add(WPObject *obj);
    void remove(WPObject *obj);
    bool live(WPObject *obj) const;
    WPObject *byHandle(HOBJECT handle) const;
    WPObject *byId(std::string_view id) const;
    WPObject *byPath(const std::string &hostPath) const;
    std::vector<WPObject *> all() const;
    // An object id is being changed: false when another object has it.
    bool idFree(std::string_view id, WPObject *except) const;

    // Files of dormant objects: not awakened as objects of another class meanwhile.
    void reservePath(const std::string &hostPath);
    void releasePath(const std::string &hostPath);
    bool pathReserved(const std::string &hostPath) const;

    void addRecord(PRECORDCORE record, WPObject *obj);
    void removeRecord(PRECORDCORE record);
    WPObject *fromRecord(ULONG itemId) const;

    WPObject *desktop() const { return desktop_; }
    void setDesktop(WPObject *obj) { desktop_ = obj; }

    void changed();

  private:
    Registry() = default;
    mutable std::recursive_mutex lock_;
    Hooks hooks_;
    std::map<HOBJECT, WPObject *> byHandle_;
    std::set<HOBJECT> reserved_;
    std::set<WPObject *> live_;
    std::map<PRECORDCORE, WPObject *> records_;
    std::set<std::string> reservedPaths_;
    ULONG next_[2] = {1, 1};
    WPObject *desktop_ = nullptr;
};

// A new object of a class: its handle, title and folder, entered in the table; null with the
// error set when no handle or memory is left. The caller applies the setup and shows it.
WPObject *newObject(SOMClass *cls, const std::string &title, WPObject *folder,
                    HOBJECT handle = NULLHANDLE);
// The saved data a copy of the object starts from: what it saves now, without its object id and
// its place.
SavedValues copiedState(WPObject *obj);
// Undoes newObject for an object that was never shown.
void discardObject(WPObject *obj);

// An object for a file or directory that exists (host path), in `folder` (or, without one, in
// the directory it lies in); `handle` is its saved handle, or NULLHANDLE for a new one.
WPObject *awaken(SOMClass *cls, const std::string &hostPath, WPObject *folder, HOBJECT handle);
// The object of an existing file or directory, awakened with its folders inside the desktop's
// tree when it is not awake yet; null when there is no such file.
WPObject *awakenPath(const std::string &hostPath);
// An object that is to be no more without being destroyed (its file is gone, or its class is
// leaving): out of its folder and the shell's table and freed, nothing deleted. What a folder
// holds goes first: files with it, abstract objects onto the desktop.
void putToRest(WPObject *obj);
// Whether a host path lies in the desktop's directory tree (the desktop itself included).
bool insideDesktop(const std::string &hostPath);

// An icon from an icon file's image in memory (an ICON_DATA record, a .ICON extended attribute);
// NULLHANDLE when it is none.
HPOINTER iconFromImage(const void *data, ULONG size);

// Host path of a file-system object ("" for an abstract one).
std::string hostPath(WPObject *obj);
// Guest path ("C:\DIR\NAME") of a file-system object, or "" when no drive maps it.
std::string guestPath(WPObject *obj);

// Object ids: "<" a name ">", at most 259 characters.
bool validObjectId(std::string_view id);
// A file-system object's name: no path separators or characters OS/2 refuses in names.
bool validFileName(std::string_view name);

// Case-insensitive comparison of ASCII letters.
bool sameText(std::string_view a, std::string_view b);

// A line in the shell's log (set up by the shell program; without it, standard error).
void log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void setLogFile(const std::string &path);
// The character routine the shell gives SOM, so that somPrintf lines reach the log.
int SOMLINK logCharacter(char c);

} // namespace wps
