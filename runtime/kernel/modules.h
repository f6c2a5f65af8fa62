// The module loader's table, shared by the kernel calls and the resource lookup.
#pragma once

#include <os2def.h>

#include <string>

namespace os2::modules {

HMODULE executableHandle();
// The dlopen handle of a module (the executable for NULLHANDLE); null when unknown.
void *nativeHandle(HMODULE hmod);
// The module's file as a guest path.
bool guestName(HMODULE hmod, std::string *name);

} // namespace os2::modules
