// WinStartApp: a program object's program started as a process of the session.
//
// Decisions:
// - The program inherits the caller's session (OS2_SESSION, drives, LIBPATH) but not its fault
//   injection, which is per process; its standard output and error go to
//   <session>/logs/<name>.log.
// - Every attempt is in the journal ("program_start": the executable, the process id or 0, and
//   why it failed), since a person sees a program come up or not.
// - A thread of the caller waits for each started program, so none is left a zombie.
#include "kernel/programs.h"

#include "core/fault.h"
#include "core/journal.h"
#include "kernel/paths.h"
#include "pm/pm.h"
#include "wire.h"

#include <os2.h>

#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char **environ;

namespace os2::programs {

std::optional<std::string> whyNotProgram(const std::string &hostPath) {
    struct stat st {};
    if (::stat(hostPath.c_str(), &st) != 0)
        return std::string("the file does not exist");
    if (!S_ISREG(st.st_mode))
        return std::string("it is not a file");
    int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string("it cannot be read: ") + std::strerror(errno);
    Elf32_Ehdr h{};
    ssize_t n = ::read(fd, &h, sizeof h);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof h) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 ||
        h.e_ident[EI_CLASS] != ELFCLASS32 || h.e_machine != EM_386 ||
        (h.e_type != ET_EXEC && h.e_type != ET_DYN))
        return std::string("it is not a program of this system");
    if (::access(hostPath.c_str(), X_OK) != 0)
        return std::string("it may not be run");
    return std::nullopt;
}

std::vector<std::string> splitParameters(const std::string &parameters) {
    std::vector<std::string> out;
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : parameters) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord)
                out.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        out.push_back(word);
    return out;
}

} // namespace os2::programs

namespace {

std::string text(PCSZ p) {
    return p != nullptr ? std::string(p) : std::string();
}

// The host path of a guest path that exists, or "".
std::string hostOf(const std::string &guest) {
    os2::paths::HostPath hp = os2::paths::guestToHost(guest);
    return hp && hp.found ? hp.host : std::string();
}

HAPP refuse(const std::string &exe, ERRORID error, const std::string &why) {
    os2::journal::add(os2wire::kJournalProgramStart, 0, error, exe.c_str(), why.c_str());
    os2::pm::setError(error);
    return NULLHANDLE;
}

} // namespace

extern "C" {

HAPP APIENTRY WinStartApp(HWND hwndNotify, PPROGDETAILS pDetails, PCSZ pszParams, PVOID Reserved,
                          ULONG fbOptions) {
    (void)hwndNotify;
    (void)Reserved;
    (void)fbOptions;
    uint32_t code = 0;
    std::string guestExe = pDetails != nullptr ? text(pDetails->pszExecutable) : "";
    if (os2::fault::armed() && os2::fault::hit("WinStartApp", &code))
        return refuse(guestExe, code ? code : PMERR_DOS_ERROR, "the system refused to start it");
    if (pDetails == nullptr || guestExe.empty())
        return refuse(guestExe, PMERR_INVALID_PARAMETERS, "no program is named");
    std::string exe = hostOf(guestExe);
    if (exe.empty())
        return refuse(guestExe, PMERR_INVALID_APPL, "the file does not exist");
    if (auto why = os2::programs::whyNotProgram(exe))
        return refuse(guestExe, PMERR_INVALID_APPL, *why);
    std::string dir;
    if (pDetails->pszStartupDir != nullptr && *pDetails->pszStartupDir != '\0') {
        dir = hostOf(pDetails->pszStartupDir);
        struct stat st {};
        if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return refuse(guestExe, PMERR_DOS_ERROR,
                          std::string("its start directory ") + pDetails->pszStartupDir +
                              " does not exist");
    }
    std::vector<std::string> args{exe};
    for (std::string &a : os2::programs::splitParameters(
             pszParams != nullptr ? text(pszParams) : text(pDetails->pszParameters)))
        args.push_back(std::move(a));
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char *> env;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, "OS2_FAULTS=", 11) != 0)
            env.push_back(*e);
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const char *session = std::getenv("OS2_SESSION");
    std::string log;
    if (session != nullptr && *session != '\0') {
        std::error_code ec;
        std::filesystem::create_directories(std::string(session) + "/logs", ec);
        log = std::string(session) + "/logs/" + std::filesystem::path(exe).stem().string() + ".log";
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return refuse(guestExe, PMERR_DOS_ERROR, std::strerror(rc));
    os2::journal::add(os2wire::kJournalProgramStart, static_cast<uint32_t>(pid), 0,
                      guestExe.c_str(), "");
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return static_cast<HAPP>(pid);
}

} // extern "C"
