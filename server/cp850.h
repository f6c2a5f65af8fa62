// Guest text is code page 850 (the OS/2 default for Western Europe); host tools speak UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace os2server {

std::string cp850ToUtf8(std::string_view text);

} // namespace os2server
