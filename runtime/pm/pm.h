// Internals of the guest's Presentation Manager shared by its modules and the system controls.
#pragma once

#include <os2.h>

#include <cstdint>
#include <string>
#include <vector>

namespace os2::pm {

// The calling thread's last error: severity in the high word, as WinGetLastError reports it.
void setError(ERRORID code);
// Sets the error from a server rc (already carrying its severity) or a bare PMERR_ code.
void setErrorFromServer(uint32_t rc);

// The calling thread's PM state.
HAB currentHab();
bool hasQueue();

// Screen size from the session (1024×768 when no session was reached).
int screenWidth();
int screenHeight();

// Windows of this process.
bool isLocal(HWND hwnd);
bool ownedByCallingThread(HWND hwnd);
HAB habOf(HWND hwnd);
// The class of a window of this process, as className() names it; "" for any other window.
std::string localClassName(HWND hwnd);
// The class name a public class atom (WC_FRAME ...) or a name stands for; "" when invalid.
std::string className(PCSZ pszClass);

// The width of each of `count` (at most 256) characters alone, as WinDrawText's DT_QUERYEXTENT
// of it in a wide line gives it, in one request; false when the server could not say.
bool textAdvances(const unsigned char *chars, size_t count, LONG *widths);

// A resource of a module (NULLHANDLE: the executable), or false.
bool findResource(HMODULE hmod, ULONG type, ULONG id, const unsigned char **data, ULONG *size);

// What a window of a class says of its content when the control tool asks (JSON text).
using Describer = bool (*)(HWND hwnd, std::string *json);
void registerDescriber(const std::string &className, Describer describer);

// The window list: entries of FCF_TASKLIST frames, system-wide, in the order they were added.
struct SwitchItem {
    HWND hwnd = NULLHANDLE;
    bool restore = false; // minimized or hidden: switching to it restores it
    std::string title;
};
bool setSwitchEntry(uint32_t what, HWND hwnd, bool restore, const std::string &title);
std::vector<SwitchItem> switchList();

// The accelerator table translation done in WinGetMsg.
bool translateAccelerators(HAB hab, PQMSG pqmsg);

// A sent message runs a window procedure of the calling thread (however it came).
MRESULT callSent(PFNWP proc, HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

} // namespace os2::pm

namespace os2::drag {

// A drag message hands its target a reference to the DRAGINFO; DrgAccessDraginfo claims it for
// the window, and one the window did not claim goes back when its procedure returns.
void messageBegins(ULONG msg, MPARAM mp1);
void messageEnds(ULONG msg);

} // namespace os2::drag

// System window classes register themselves through these, called once per process at the first
// WinInitialize; each module that implements a class defines its function.
void os2_register_frame_classes() __attribute__((weak));
void os2_register_container_class() __attribute__((weak));
void os2_register_drag_support() __attribute__((weak));
bool os2_container_describe(HWND hwnd, std::string *json) __attribute__((weak));
// SC_TASKMANAGER's default: the Window List, on the calling thread.
void os2_show_window_list() __attribute__((weak));
