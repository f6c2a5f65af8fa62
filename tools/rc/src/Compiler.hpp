// Compiles one OS/2 resource script into the resources of a module.
#pragma once

#include "Os2Resources.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace os2rc {

struct CompileOptions {
    std::filesystem::path script;
    std::vector<std::filesystem::path> includeDirs;
    std::vector<std::pair<std::string, std::string>> defines; // -D NAME=VALUE, in order
};

struct CompileOutput {
    std::vector<Resource> resources;                 // sorted by (type, id)
    std::vector<std::filesystem::path> dependencies; // every file read, absolute
    std::vector<std::string> warnings;
};

// Throws CompileError for anything wrong with the script or the files it names.
CompileOutput compileScript(const CompileOptions &options);

} // namespace os2rc
