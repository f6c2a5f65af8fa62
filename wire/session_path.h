// Where a session lives: $OS2_SESSION, else a per-user default. Used by the guest runtime to find
// the server and by the host programs to serve or script it.
#pragma once

#include "wire.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace os2wire {

inline std::string defaultSessionDir() {
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime)
        return std::string(runtime) + "/os2wps/default";
    return "/tmp/os2wps-" + std::to_string(static_cast<unsigned>(::getuid())) + "/default";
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

} // namespace os2wire
