// The container control's entry points for the rest of the runtime. The PM core registers the
// class at WinInitialize (os2_register_container_class, declared in pm/pm.h); the control tool's
// route asks for a container's records here.
#pragma once

#include <os2.h>

#include <string>

// The records of a container window of this process, in item order, as a JSON array:
// [{"text": the record's icon-view text, "hptrIcon": its icon handle, "attr": flRecordAttr,
//   "rect": [xLeft, yBottom, xRight, yTop] of icon and text in window coordinates, "icon": the
//   icon alone, "emphasis": the names of its emphasis bits}]. False when `hwnd` is not one.
// Safe to call from any thread.
bool os2_container_describe(HWND hwnd, std::string *json);
