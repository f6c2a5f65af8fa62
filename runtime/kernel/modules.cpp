// The module loader: class libraries and other DLLs are ELF shared objects named as OS/2 names
// them (NAME.DLL). A bare name is searched on the session's LIBPATH (OS2_LIBPATH, guest paths
// separated by ';'; without it, the executable's directory). _DLL_InitTerm(hmod, 0) runs after
// loading and (hmod, 1) before unloading; a module loaded again gets its handle back, counted.
// A module's description is the string it exports as os2_module_description
// (os2_module_description() in cmake). DosFreeModule refuses, with ERROR_INVALID_ACCESS, to
// unload a module while a thread started from its code still runs.
#include "modules.h"

#include "core/fault.h"
#include "core/process.h"
#include "kernel/paths.h"

#include <os2.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace os2::modules {
namespace {

using InitTerm = ULONG (*)(ULONG, ULONG);

// One row of the loader's table. hostPath is the identity on which a repeated load is matched,
// while guestPath is what callers are told. handle comes from a single dlopen however large uses
// grows, so it is closed once, when uses reaches zero.
struct Module {
    std::string hostPath;
    std::string guestPath;
    void *handle = nullptr;
    unsigned uses = 0;
};

class Loader {
  public:
    std::recursive_mutex lock; // _DLL_InitTerm may load further modules
    std::map<HMODULE, Module> modules;
    // Handles count upwards and a freed one is not put back: the executable takes 0x1000 and the
    // first library loaded takes 0x1001.
    HMODULE next = 0x1000;
    HMODULE executable = 0;
    // Threads a module started and that still run; a lock of its own, as threads end while the
    // loader's lock is held for a long _DLL_InitTerm.
    std::mutex threadLock;
    std::condition_variable threadEnd;
    std::map<HMODULE, unsigned> threads;

    // Enters the executable as an ordinary row so that name and handle lookups find it too. Its
    // guest path falls back to the host path when no drive covers the file, and dlopen(nullptr)
    // gives the handle of the main program.
    Loader() {
        Module exe;
        exe.hostPath = os2::process::executableHostPath();
        exe.guestPath = os2::paths::hostToGuest(exe.hostPath).value_or(exe.hostPath);
        exe.handle = ::dlopen(nullptr, RTLD_NOW);
        exe.uses = 1;
        executable = next++;
        modules[executable] = exe;
    }
};

Loader &loader() {
    static Loader *l = new Loader; // modules stay loaded until the process ends
    return *l;
}

bool isFile(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool hasPathPart(const std::string &name) {
    return name.find_first_of("\\/:") != std::string::npos;
}

// Adds .DLL only when the last component has no dot. In C:\V1.2\TOOL the dot at index 5 lies
// before the last separator at index 7, so it belongs to a directory and the result is
// C:\V1.2\TOOL.DLL.
std::string withExtension(const std::string &name) {
    size_t slash = name.find_last_of("\\/:");
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return name + ".DLL";
    return name;
}

std::vector<std::string> libpath() {
    std::vector<std::string> dirs;
    const char *env = std::getenv("OS2_LIBPATH");
    std::string list = env != nullptr ? env : "";
    size_t pos = 0;
    while (pos <= list.size() && !list.empty()) {
        size_t end = list.find(';', pos);
        std::string dir =
            list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!dir.empty())
            dirs.push_back(dir);
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    // Reached with an unset or empty list, and also with one made of semicolons alone. For an
    // executable C:\APP\MAIN.EXE the fallback is C:\APP, cut before the last backslash.
    if (dirs.empty()) {
        std::string exe = loader().modules[loader().executable].guestPath;
        size_t slash = exe.find_last_of('\\');
        if (slash != std::string::npos)
            dirs.push_back(exe.substr(0, slash));
    }
    return dirs;
}

// Finds the module's file: a path is taken as given, a bare name is looked up on LIBPATH.
bool locate(const std::string &name, std::string *hostPath, std::string *guestPath) {
    std::string file = withExtension(name);
    if (hasPathPart(name)) {
        auto host = os2::paths::guestToHost(file);
        if (!host || !isFile(host.host))
            return false;
        *hostPath = host.host;
        *guestPath = host.guest;
        return true;
    }
    for (const std::string &dir : libpath()) {
        std::string candidate = dir;
        // Without the separator an entry C: plus NAME.DLL would become C:NAME.DLL, which
        // guestToHost resolves against the drive's current directory instead of its root.
        if (!candidate.empty() && candidate.back() != '\\' && candidate.back() != '/')
            candidate += '\\';
        candidate += file;
        auto host = os2::paths::guestToHost(candidate);
        if (host && isFile(host.host)) {
            *hostPath = host.host;
            *guestPath = host.guest;
            return true;
        }
    }
    return false;
}

// Cuts the name to what fits and ends it with a null: ten characters into an eight-byte buffer
// leave seven and the terminator. A null buffer or a size of zero writes nothing, and that check
// also keeps size - 1 from wrapping.
void reportName(PSZ buffer, ULONG size, const std::string &name) {
    if (buffer == nullptr || size == 0)
        return;
    size_t n = std::min<size_t>(name.size(), size - 1);
    std::memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
}

} // namespace

HMODULE executableHandle() {
    return loader().executable;
}

void *nativeHandle(HMODULE hmod) {
    Loader &l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    auto it = l.modules.find(hmod == NULLHANDLE ? l.executable : hmod);
    return it == l.modules.end() ? nullptr : it->second.handle;
}

bool description(HMODULE hmod, std::string *text) {
    void *handle = nativeHandle(hmod);
    if (handle == nullptr || hmod == loader().executable)
        return false;
    // Looked up in the module itself: a lookup through the handle would also find the string of
    // a module it links.
    auto *found = static_cast<const char *>(::dlsym(handle, "os2_module_description"));
    Dl_info info{};
    if (found == nullptr || ::dladdr(found, &info) == 0 || info.dli_fname == nullptr)
        return false;
    // RTLD_NOLOAD yields a handle only for an object already loaded, and the same object gives the
    // same handle, so comparing it with the module's own tells where the string lives. It still
    // takes a reference, which dlclose gives back.
    void *owner = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (owner != nullptr)
        ::dlclose(owner);
    if (owner != handle)
        return false;
    *text = std::string(found, strnlen(found, 255));
    return true;
}

bool guestName(HMODULE hmod, std::string *name) {
    Loader &l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    auto it = l.modules.find(hmod);
    if (it == l.modules.end())
        return false;
    *name = it->second.guestPath;
    return true;
}

// dladdr turns the address into the file of the object containing it, a no-load dlopen turns that
// file into a handle, and the handle is searched for in the table. Code of the executable yields
// NULLHANDLE too, a value that threadStarted and threadEnded ignore.
HMODULE moduleOf(const void *address) {
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return NULLHANDLE;
    void *handle = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return NULLHANDLE;
    ::dlclose(handle);
    Loader &l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    for (const auto &[h, m] : l.modules)
        if (m.handle == handle && h != l.executable)
            return h;
    return NULLHANDLE;
}

void threadStarted(HMODULE hmod) {
    if (hmod == NULLHANDLE)
        return;
    Loader &l = loader();
    std::lock_guard<std::mutex> guard(l.threadLock);
    ++l.threads[hmod];
}

// A module without an entry is ignored, so the count cannot drop below zero. Waiters are woken at
// each end, not just the last; waitThreadsEnded checks again and goes on sleeping while threads
// remain.
void threadEnded(HMODULE hmod) {
    if (hmod == NULLHANDLE)
        return;
    Loader &l = loader();
    std::lock_guard<std::mutex> guard(l.threadLock);
    auto it = l.threads.find(hmod);
    if (it == l.threads.end())
        return;
    if (--it->second == 0)
        l.threads.erase(it);
    l.threadEnd.notify_all();
}

unsigned threadsRunning(HMODULE hmod) {
    Loader &l = loader();
    std::lock_guard<std::mutex> guard(l.threadLock);
    auto it = l.threads.find(hmod);
    return it == l.threads.end() ? 0 : it->second;
}

unsigned waitThreadsEnded(HMODULE hmod, std::chrono::milliseconds timeout) {
    Loader &l = loader();
    std::unique_lock<std::mutex> guard(l.threadLock);
    // Waiting releases threadLock, without which no thread could record its end. After a timeout
    // the count is read under the lock again, so the result is what is left at that moment.
    l.threadEnd.wait_for(guard, timeout, [&] { return l.threads.count(hmod) == 0; });
    auto it = l.threads.find(hmod);
    return it == l.threads.end() ? 0 : it->second;
}

} // namespace os2::modules

using namespace os2::modules;

extern "C" {

APIRET APIENTRY DosLoadModule(PSZ pszName, ULONG cbName, PCSZ pszModname, PHMODULE phmod) {
    OS2_FAULT_RC("DosLoadModule", ERROR_FILE_NOT_FOUND);
    if (pszModname == nullptr || phmod == nullptr || *pszModname == '\0')
        return ERROR_INVALID_PARAMETER;
    std::string name(pszModname);
    if (name.size() >= CCHMAXPATH) {
        reportName(pszName, cbName, name);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    std::string hostPath, guestPath;
    if (!locate(name, &hostPath, &guestPath)) {
        reportName(pszName, cbName, name);
        return ERROR_FILE_NOT_FOUND;
    }
    Loader &l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    char resolved[PATH_MAX];
    // Symbolic links and different spellings of a path lead to one canonical file, so the loop
    // below finds a module already loaded under another name. Then only uses grows, and
    // _DLL_InitTerm does not run again.
    std::string canonical = ::realpath(hostPath.c_str(), resolved) ? resolved : hostPath;
    for (auto &[h, m] : l.modules) {
        if (m.hostPath == canonical) {
            ++m.uses;
            *phmod = h;
            return NO_ERROR;
        }
    }
    void *handle = ::dlopen(canonical.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        reportName(pszName, cbName, guestPath);
        return ERROR_BAD_EXE_FORMAT;
    }
    HMODULE hmod = l.next++;
    // The row goes in before _DLL_InitTerm runs, so the routine can already look up its own handle
    // and name; the recursive lock lets it call back on this thread. A return of zero means
    // failure and undoes both the row and the dlopen.
    l.modules[hmod] = Module{canonical, guestPath, handle, 1};
    if (auto init = reinterpret_cast<InitTerm>(::dlsym(handle, "_DLL_InitTerm"))) {
        if (init(hmod, 0) == 0) {
            l.modules.erase(hmod);
            ::dlclose(handle);
            reportName(pszName, cbName, guestPath);
            return ERROR_INIT_ROUTINE_FAILED;
        }
    }
    *phmod = hmod;
    return NO_ERROR;
}

APIRET APIENTRY DosFreeModule(HMODULE hmod) {
    OS2_FAULT_RC("DosFreeModule", ERROR_INVALID_HANDLE);
    Loader &l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    auto it = l.modules.find(hmod);
    if (it == l.modules.end() || hmod == l.executable)
        return ERROR_INVALID_HANDLE;
    // Only the release that would unload looks at threads: with uses at 2 the call just counts
    // down to 1, running threads or not. threadLock is taken here inside the loader's lock, so
    // code holding threadLock must not ask for the loader's lock, or the two could deadlock.
    if (it->second.uses == 1 && threadsRunning(hmod) != 0)
        return ERROR_INVALID_ACCESS; // its code still runs: unloading it would crash the process
    if (--it->second.uses > 0)
        return NO_ERROR;
    void *handle = it->second.handle;
    if (auto term = reinterpret_cast<InitTerm>(::dlsym(handle, "_DLL_InitTerm")))
        term(hmod, 1);
    // The row is removed after the termination routine, so that the routine can still ask for its
    // own name.
    l.modules.erase(it);
    ::dlclose(handle);
    return NO_ERROR;
}

APIRET APIENTRY DosQueryProcAddr(HMODULE hmod, ULONG ordinal, PCSZ pszName, PFN *ppfn) {
    OS2_FAULT_RC("DosQueryProcAddr", ERROR_PROC_NOT_FOUND);
    if (ppfn == nullptr)
        return ERROR_INVALID_PARAMETER;
    void *handle = nativeHandle(hmod);
    if (handle == nullptr)
        return ERROR_INVALID_HANDLE;
    if (pszName == nullptr || ordinal != 0)
        return ERROR_PROC_NOT_FOUND; // modules export by name here
    void *sym = ::dlsym(handle, pszName);
    if (sym == nullptr)
        return ERROR_PROC_NOT_FOUND;
    *ppfn = reinterpret_cast<PFN>(sym);
    return NO_ERROR;
}

APIRET APIENTRY DosQueryModuleHandle(PCSZ pszModname, PHMODULE phmod) {
    OS2_FAULT_RC("DosQueryModuleHandle", ERROR_MOD_NOT_FOUND);
    if (pszModname == nullptr || phmod == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::string want = withExtension(pszModname);
    auto upper = [](std::string s) {
        for (char &c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    bool byPath = hasPathPart(want);
    Loader &l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    for (const auto &[h, m] : l.modules) {
        std::string have = m.guestPath;
        // A bare name is compared with the last component alone, so helper becomes helper.DLL and
        // matches C:\APP\HELPER.DLL; a name with a path must equal the whole stored guest path.
        // Case is ignored in both.
        if (!byPath) {
            size_t slash = have.find_last_of('\\');
            have = slash == std::string::npos ? have : have.substr(slash + 1);
        }
        if (upper(have) == upper(want)) {
            *phmod = h;
            return NO_ERROR;
        }
    }
    return ERROR_MOD_NOT_FOUND;
}

APIRET APIENTRY DosQueryModuleName(HMODULE hmod, ULONG cbName, PCHAR pch) {
    OS2_FAULT_RC("DosQueryModuleName", ERROR_INVALID_HANDLE);
    std::string name;
    if (!guestName(hmod, &name))
        return ERROR_INVALID_HANDLE;
    if (pch == nullptr || cbName < name.size() + 1)
        return ERROR_BAD_LENGTH;
    std::memcpy(pch, name.c_str(), name.size() + 1);
    return NO_ERROR;
}

} // extern "C"
