// Finds the files a script names: includes and resource files, OS/2 style names included.
#pragma once

#include "Diagnostics.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os2rc {

struct SearchDir {
    std::filesystem::path dir;
    std::string display; // how files found here are named in messages
};

struct FoundFile {
    std::filesystem::path path; // to open
    std::string display;        // to show
};

// Looks `name` up in each folder in turn. Backslashes separate folders as on OS/2, and a name
// whose case differs from the file's is still found (the scripts come from a case-blind system),
// unless several files then match.
std::optional<FoundFile> findFile(std::string_view name, const std::vector<SearchDir> &dirs,
                                  const Location &where);

// The whole file, or a CompileError naming it and the reason.
std::string readWholeFile(const std::filesystem::path &path, const std::string &display,
                          const Location &where);

} // namespace os2rc
