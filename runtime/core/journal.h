// Journal entries from this process (beeps, alarms, message boxes) for the session's server.
#pragma once

#include <cstdint>

namespace os2::journal {

void add(uint32_t kind, uint32_t a, uint32_t b, const char *text1 = "", const char *text2 = "");

} // namespace os2::journal
