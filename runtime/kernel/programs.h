// Programs of this system: which files are ones, and starting them in the session.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace os2::programs {

// Why the host file cannot be run as a program of this system, or nullopt when it can: it must
// exist, be a regular executable file, and be an i386 ELF program (what the guest tool chain
// builds).
std::optional<std::string> whyNotProgram(const std::string &hostPath);

// A parameter string split as a command line is: at blanks, with double quotes grouping.
std::vector<std::string> splitParameters(const std::string &parameters);

} // namespace os2::programs
