// The shell's saved state: its registered classes and its objects, in C:\OS2\state.json (the
// session's private C: folder).
//
// Decisions:
// - The state is written whole to a temporary file beside it, flushed to disk, and renamed over
//   the old one (and the directory flushed), so a crash leaves either the old state or the new.
// - A file that is not a state of this format (bad JSON, wrong shape, duplicate handles, a
//   string that is not text) is not used and never overwritten: it is renamed aside to
//   state.json.corrupt-<time>, the reason goes to the shell's log, and the shell starts empty.
// - Strings are the objects' bytes; in the file each byte is one character U+0000..U+00FF, so
//   titles in the system's code page survive unchanged.
#pragma once

#include "../pmwp/model.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace wpsh {

struct SavedClass {
    std::string name;
    std::string module;
};

struct SavedObject {
    HOBJECT handle = NULLHANDLE;
    std::string className;
    std::string path;            // a file-system object's host path
    HOBJECT folder = NULLHANDLE; // an abstract object's folder
    wps::SavedValues values;
    bool fileSystem() const { return (handle & 0xFFFF0000u) == 0x30000u; }
};

struct State {
    std::vector<SavedClass> classes;
    std::vector<SavedObject> objects;
    ULONG nextAbstract = 1;
    ULONG nextFileSystem = 1;
};

nlohmann::json toJson(const State &state);
// nullopt, with the reason, when the JSON is no state.
std::optional<State> fromJson(const nlohmann::json &j, std::string *problem);

// Bytes as JSON text and back (nullopt for a character above U+00FF).
std::string bytesToText(const std::string &bytes);
std::optional<std::string> textToBytes(const std::string &text);

class Store {
  public:
    explicit Store(std::string dir);
    const std::string &file() const { return file_; }
    // The saved state; an empty one when there is none, or when it was corrupt (then renamed
    // aside and reported).
    State load();
    bool save(const State &state);

  private:
    std::string dir_;
    std::string file_;
    bool blocked_ = false;
};

} // namespace wpsh
