// Rendering mechanism and format strings: "<DRM_OS2FILE,DRF_TEXT>,(DRM_A,DRM_B)x(DRF_C,DRF_D)".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace os2::drag {

// The (mechanism, format) pairs an RMF string offers, in order, cross products expanded; nullopt
// when the string does not follow the syntax.
std::optional<std::vector<std::pair<std::string, std::string>>> parseRmf(std::string_view rmf);

// The comma-separated types of a hstrType string, blanks around each trimmed.
std::vector<std::string> parseTypes(std::string_view types);

} // namespace os2::drag
