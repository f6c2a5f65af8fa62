// The server's state page as this process sees it: mapped read-only on first use, read under
// its sequence locks. Every reader falls back to asking the server when it answers false (no
// page to be had, the writer busy past the bounded retries, a window not in the table).
#pragma once

#include "statepage.h"

#include <cstdint>

namespace os2::sharedstate {

// Focus, active window, capture and pointer position as the server has them now.
bool state(os2wire::statepage::State *out);

// The window's record; false when the table does not hold this window (gone, or its slot is
// another window's): then only the server can say.
bool window(uint32_t hwnd, os2wire::statepage::WindowState *out);

} // namespace os2::sharedstate
