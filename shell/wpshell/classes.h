// The shell's classes: its own (built in PMWP) and those registered from class libraries.
//
// Registering a class loads its library with the system loader (a full path, or a bare name
// found on the LIBPATH; the loader runs _DLL_InitTerm), finds <Class>NewClass, calls it with
// versions 0 and 0, checks that what it made is a Workplace Shell class of that name, and
// initialises it with the metaclass's wpclsInitData. Any failure unloads the library again and
// gives the reason as a WPERR_* code; the shell goes on.
//
// Deregistering takes the class out at once; releasing it (its objects freed, wpclsUnInitData,
// its class objects freed, the library unloaded) comes afterwards, so that the caller does not
// wait for the class's own clean-up. The class objects and the library go only once every thread
// the library started has ended (5 s after wpclsUnInitData at most); otherwise the shell's log
// says so and both stay.
#pragma once

#include <os2.h>

#include <string>
#include <vector>

namespace wpsh {

struct ClassEntry {
    std::string name;
    std::string module; // as registered; "" for the shell's own classes
    HMODULE hmod = NULLHANDLE;
    SOMClass *cls = nullptr; // null while its library cannot be loaded
    bool builtin = false;
};

// What is left to do for a class that was taken out.
struct Release {
    std::string name;
    SOMClass *cls = nullptr;
    SOMClass *meta = nullptr; // the class's own metaclass, freed after it; null if shared
    HMODULE hmod = NULLHANDLE;
    std::vector<WPObject *> objects; // out of the table already; freed first
};

class ClassList {
  public:
    void addBuiltin(SOMClass *cls);
    // Loads a class library's class (see above); false with the reason in *error. A class that
    // is loaded already is left as it is, and says so in *already.
    bool load(const std::string &name, const std::string &module, ERRORID *error,
              bool *already = nullptr);
    // A saved class whose library could not be loaded at start: kept, to be tried again.
    void keepUnavailable(const std::string &name, const std::string &module);
    // Takes a registered class out; false with the reason when it cannot be.
    bool take(const std::string &name, Release *release, ERRORID *error);
    void release(Release &release);

    const ClassEntry *find(const std::string &name) const;
    SOMClass *loaded(const std::string &name) const;
    const std::vector<ClassEntry> &entries() const { return entries_; }

  private:
    std::vector<ClassEntry> entries_;
};

} // namespace wpsh
