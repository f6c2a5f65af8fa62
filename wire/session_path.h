// Where a session lives: $OS2_SESSION, else a per-user default. Used by the guest runtime to find
// the server and by the host programs to serve or script it.
#pragma once

#include "wire.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os2wire {

inline std::string defaultSessionDir() {
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime)
        return std::string(runtime) + "/os2wps/default";
    const char *tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
    return base + "/os2wps-" + std::to_string(static_cast<unsigned>(::getuid())) + "/default";
}

inline std::string sessionDir() {
    if (const char *dir = std::getenv("OS2_SESSION"); dir != nullptr && *dir)
        return dir;
    return defaultSessionDir();
}

inline std::string socketPath(const std::string &session) {
    return session + "/" + kSocketName;
}

// The session's private folder that its default map gives the letter C:, as Wine's prefix does.
inline constexpr const char *kPrivateDriveName = "drive_c";

inline std::string privateDriveDir(const std::string &session) {
    return session + "/" + kPrivateDriveName;
}

namespace detail {

inline std::string octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

// A folder above the session: whoever may replace its entries may replace the session.
inline bool safeAncestor(const std::string &path, uid_t me, std::string *error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (st.st_uid != me && st.st_uid != 0) {
        *error = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        *error = path + " is writable by others (mode " + octal(st.st_mode) + ")";
        return false;
    }
    return true;
}

} // namespace detail

// Makes the session folder where it is missing (each new folder private to this user) and
// refuses, as ssh refuses a loose key, one that another user could take over: the folder must
// belong to this user and be writable by nobody else, every folder above it must belong to this
// user or to root and be writable by nobody else unless sticky (as /tmp is), and no symbolic link
// on the way may belong to anyone else. False with the reason in *error.
inline bool secureSessionDir(const std::string &dir, std::string *error) {
    if (dir.empty()) {
        *error = "no session folder given";
        return false;
    }
    std::string absolute = dir;
    if (absolute[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            *error = std::string("cannot resolve ") + dir + ": " + std::strerror(errno);
            return false;
        }
        absolute = std::string(cwd) + "/" + dir;
    }
    const uid_t me = ::geteuid();
    for (size_t at = absolute.find('/', 1);; at = absolute.find('/', at + 1)) {
        std::string prefix = absolute.substr(0, at);
        if (!prefix.empty() && prefix.back() != '/') {
            if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
                *error = "cannot make " + prefix + ": " + std::strerror(errno);
                return false;
            }
            struct stat link {};
            if (::lstat(prefix.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != me &&
                link.st_uid != 0) {
                *error = prefix + " is a link that belongs to another user (uid " +
                         std::to_string(link.st_uid) + ")";
                return false;
            }
        }
        if (at == std::string::npos)
            break;
    }
    char real[PATH_MAX];
    if (::realpath(absolute.c_str(), real) == nullptr) {
        *error = "cannot resolve " + absolute + ": " + std::strerror(errno);
        return false;
    }
    std::string resolved = real;
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = resolved + " is not a folder";
        return false;
    }
    if (st.st_uid != me) {
        *error = "session folder " + resolved + " belongs to another user (uid " +
                 std::to_string(st.st_uid) + "); refusing it";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = "session folder " + resolved + " is writable by others (mode " +
                 detail::octal(st.st_mode) + "); refusing it (chmod go-w)";
        return false;
    }
    for (size_t cut = resolved.rfind('/'); cut != std::string::npos && cut > 0;
         cut = resolved.rfind('/', cut - 1)) {
        std::string parent = resolved.substr(0, cut);
        std::string why;
        if (!detail::safeAncestor(parent, me, &why)) {
            *error = "session folder " + resolved + " is not safe: " + why;
            return false;
        }
    }
    return true;
}

// True when the peer of a connected socket runs as this user: a server (or guest) of anyone else
// is never spoken to, whoever made the socket file.
inline bool peerIsThisUser(int fd, uid_t *peer = nullptr) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    if (peer != nullptr)
        *peer = cred.uid;
    return cred.uid == ::geteuid();
}

} // namespace os2wire
