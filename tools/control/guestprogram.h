// Whether a host file is one of this platform's programs: an i386 ELF executable linked with the
// guest runtime. `os2ctl run` asks before it starts anything, as Wine's loader does.
#pragma once

#include <optional>
#include <string>

namespace os2ctl {

// nullopt for a guest program; otherwise why the file is not one ("not found", "a directory",
// "a Linux program", "a library", ...), for a message of the form "PATH is not an OS/2 program".
std::optional<std::string> whyNotGuestProgram(const std::string &path);

} // namespace os2ctl
