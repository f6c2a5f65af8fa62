// What os2rc writes: the C source the guest module links, and the build system's depfile.
#pragma once

#include "Os2Resources.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace os2rc {

// 'O','S','2','R' read as a little-endian ULONG.
constexpr unsigned long kResourceTableMagic = 0x5232534FUL;

// A C source defining the module's os2_resource_table; `resources` must be sorted by (type, id).
std::string emitCSource(const std::vector<Resource> &resources, std::string_view scriptName);

// A make-style rule "target: dependencies", escaped for make and Ninja.
std::string formatDepfile(const std::filesystem::path &target,
                          const std::vector<std::filesystem::path> &dependencies);

} // namespace os2rc
