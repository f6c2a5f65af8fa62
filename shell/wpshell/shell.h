// The Workplace Shell process's own state: its classes, the desktop and its view, the saved
// state, objects whose class is not loaded (dormant), and the object functions it serves.
//
// Decisions:
// - Every request is carried out on the main thread; the state is saved before the answer goes
//   back, so an object the caller was told about survives a crash of the shell right after.
// - Objects of a class that is not loaded (its library failed at start, or the class was
//   deregistered while it had objects) are dormant: kept in the saved state with their handles
//   and brought back when the class is registered again.
// - A location is an object id ("<WP_DESKTOP>"), or the full name of a directory; it must be a
//   folder. WinQueryObject takes an object id or the full name of any file or directory.
// - The object functions refuse the shell's base classes (WPObject, WPFileSystem) and a second
//   desktop; WPAbstract, WPProgram, WPFolder, WPDataFile and registered classes are created.
#pragma once

#include "classes.h"
#include "store.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace wps {
class FolderView;
}

namespace wpsh {

struct Answer {
    ULONG value = 0; // BOOL or HOBJECT; 0 is a failure
    ERRORID error = 0;
    std::string text; // WinQueryObjectPath
};

class Shell {
  public:
    Shell(std::string stateDir, std::string desktopDir);

    // Builds the classes, restores the saved state and the desktop, opens the desktop's view.
    bool start(std::string *problem);
    // Saves and lets the registered classes end.
    void stop();

    Answer registerClass(const std::string &name, const std::string &module);
    Answer deregisterClass(const std::string &name);
    Answer createObject(const std::string &cls, const std::string &title, const char *setup,
                        const std::string &location, ULONG flags);
    Answer destroyObject(HOBJECT handle);
    Answer queryObject(const std::string &idOrPath);
    Answer setObjectData(HOBJECT handle, const char *setup);
    Answer queryObjectPath(HOBJECT handle);

    // Releases the classes deregistered since the last call (posted by the endpoint).
    void releasePending();
    // Saves when something changed since the last save.
    void saveIfChanged();
    void save();

    // The shell's objects and classes, for the control tool.
    nlohmann::json listing() const;

    // How the shell asks its main thread to save later (the endpoint posts itself a message).
    std::function<void()> requestSave;
    std::function<void()> requestRelease;

  private:
    void restore(State &state);
    WPObject *restoreObject(const SavedObject &saved);
    void restoreDormant(const std::string &className);
    SavedObject snapshot(WPObject *obj);
    WPObject *folderAt(const std::string &location) const;
    void changed();

    std::string stateDir_, desktopDir_;
    Store store_;
    ClassList classes_;
    std::vector<SavedObject> dormant_;
    std::vector<Release> pending_;
    wps::FolderView *desktopView_ = nullptr;
    std::atomic<bool> dirty_{false};
    std::atomic<bool> savePosted_{false};
    std::thread::id mainThread_;
    int depth_ = 0; // requests being served (nested ones included)
};

} // namespace wpsh
