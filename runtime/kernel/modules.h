// The module loader's table, shared by the kernel calls and the resource lookup.
#pragma once

#include <os2def.h>

#include <chrono>
#include <string>

namespace os2::modules {

HMODULE executableHandle();
// The dlopen handle of a module (the executable for NULLHANDLE); null when unknown.
void *nativeHandle(HMODULE hmod);
// The module's file as a guest path.
bool guestName(HMODULE hmod, std::string *name);
// The module's description (its module definition's DESCRIPTION, the exported string
// os2_module_description); false when it has none.
bool description(HMODULE hmod, std::string *text);

// The loaded module whose code `address` lies in; NULLHANDLE for code of no module of the table
// (the runtime's own, the C library's).
HMODULE moduleOf(const void *address);

// Threads started from a module's code (by _beginthread) that have not ended yet. A module is
// unloaded only once none is left: a thread still running in unloaded code would crash the
// process.
void threadStarted(HMODULE hmod);
void threadEnded(HMODULE hmod);
unsigned threadsRunning(HMODULE hmod);
// Waits until no thread of the module runs any more, at most `timeout`; the count left.
unsigned waitThreadsEnded(HMODULE hmod, std::chrono::milliseconds timeout);

} // namespace os2::modules
