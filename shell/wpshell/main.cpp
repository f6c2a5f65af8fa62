// wpshell: the Workplace Shell of a session. Its main thread owns the desktop (a folder view
// covering the screen below every other window) and the endpoint of the object functions.
//
// The desktop folder is a directory: $OS2_DESKTOP, else the "desktop" setting of the session's
// settings.json, else Desktop in the session's private drive (C:\Desktop by the default map). The
// shell's saved state and its log (somPrintf output included) are in <session>/shell. One shell
// serves a session; a second one refuses to start. SIGTERM, SIGINT and SIGHUP end it in order
// (state saved, endpoint withdrawn).
#include "endpoint.h"
#include "shell.h"

#include "../pmwp/model.h"

#include "controls/container.h"
#include "kernel/paths.h"
#include "pm/pm.h"
#include "session_path.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

int fail(const std::string &what) {
    wps::log("wpshell cannot start: %s", what.c_str());
    std::fprintf(stderr, "wpshell: %s\n", what.c_str());
    return 1;
}

std::string desktopDirectory(const std::string &session) {
    if (const char *env = std::getenv("OS2_DESKTOP"); env != nullptr && *env)
        return env;
    std::ifstream in(session + "/settings.json");
    if (in) {
        auto j = nlohmann::json::parse(in, nullptr, false);
        if (j.is_object() && j.contains("desktop") && j["desktop"].is_string() &&
            !j["desktop"].get<std::string>().empty()) {
            fs::path p = j["desktop"].get<std::string>();
            return (p.is_absolute() ? p : fs::path(session) / p).string();
        }
    }
    return os2wire::privateDriveDir(session) + "/Desktop";
}

// A session saved before the shell's files moved to C:\OS2 keeps its objects: the old file is
// moved once, and only where the new place has none yet.
void moveEarlierState(const std::string &from, const std::string &to) {
    const std::string before = from + "/state.json", after = to + "/state.json";
    std::error_code ec;
    if (!fs::exists(before, ec) || fs::exists(after, ec))
        return;
    fs::rename(before, after, ec);
    if (ec)
        wps::log("the saved state %s cannot be moved to %s: %s", before.c_str(), after.c_str(),
                 ec.message().c_str());
    else
        wps::log("the saved state moved from %s to %s", before.c_str(), after.c_str());
}

} // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t endings;
    sigemptyset(&endings);
    sigaddset(&endings, SIGTERM);
    sigaddset(&endings, SIGINT);
    sigaddset(&endings, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &endings, nullptr); // every thread inherits it

    std::string session = os2wire::sessionDir();
    // The log and the lock belong to the session; the saved objects and classes live on C:, in
    // C:\OS2, where OS/2 keeps the shell's own files.
    std::string stateDir = session + "/shell";
    std::string savedDir = os2wire::privateDriveDir(session) + "/OS2";
    std::error_code ec;
    fs::create_directories(stateDir, ec);
    wps::setLogFile(stateDir + "/shell.log");
    SOMOutCharRoutine = wps::logCharacter;

    int lockFd = ::open((stateDir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0)
        return fail("another shell serves session " + session);

    std::string desktop = desktopDirectory(session);
    fs::create_directories(desktop, ec);
    char real[PATH_MAX];
    if (::realpath(desktop.c_str(), real) == nullptr || !fs::is_directory(real))
        return fail("the desktop directory " + desktop + " cannot be made");
    desktop = real;
    if (!os2::paths::hostToGuest(desktop))
        return fail("no drive maps the desktop directory " + desktop);

    HAB hab = WinInitialize(0);
    if (hab == NULLHANDLE)
        return fail("Presentation Manager cannot be reached (no session server?)");
    HMQ hmq = WinCreateMsgQueue(hab, 0);
    if (hmq == NULLHANDLE)
        return fail("no message queue");
    if (SOMClassMgrObject == nullptr && somEnvironmentNew() == nullptr)
        return fail("the object model cannot be started");
    // The desktop's container lists its records for the control tool too.
    os2::pm::registerDescriber(os2::pm::className(WC_CONTAINER), os2_container_describe);

    fs::create_directories(savedDir, ec);
    moveEarlierState(stateDir, savedDir);
    wpsh::Shell shell(savedDir, desktop);
    wpsh::Endpoint endpoint;
    std::string problem;
    if (!endpoint.create(shell, &problem))
        return fail(problem);
    HWND hwndEndpoint = endpoint.window();
    shell.requestSave = [hwndEndpoint] {
        WinPostMsg(hwndEndpoint, wpsh::Endpoint::kSaveMessage, 0, 0);
    };
    shell.requestRelease = [hwndEndpoint] {
        WinPostMsg(hwndEndpoint, wpsh::Endpoint::kReleaseMessage, 0, 0);
    };
    if (!shell.start(&problem))
        return fail(problem);
    if (!endpoint.publish(&problem))
        return fail(problem);
    wps::log("Workplace Shell ready: desktop %s, endpoint %#lx, process %d", desktop.c_str(),
             static_cast<unsigned long>(hwndEndpoint), static_cast<int>(::getpid()));

    std::thread([endings, hwndEndpoint] {
        int signal = 0;
        if (sigwait(&endings, &signal) == 0) {
            wps::log("signal %d: the shell ends", signal);
            WinPostMsg(hwndEndpoint, WM_CLOSE, 0, 0);
        }
    }).detach();

    QMSG qmsg;
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0))
        WinDispatchMsg(hab, &qmsg);

    endpoint.unpublish();
    shell.stop();
    wps::log("Workplace Shell ended");
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    std::fflush(nullptr);
    _exit(0); // class libraries' threads end with the process
}
