// The table of this process's windows, shared by the PM modules of the runtime.
#pragma once

#include "wire.h"

#include <os2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace os2::pm {

struct LocalWindow {
    PFNWP proc = nullptr;
    std::vector<unsigned char> words;
    HAB hab = NULLHANDLE;
    uint32_t tid = 0;
    HWND parent = NULLHANDLE; // as the server names it: the desktop is 0x80000001
    ULONG id = 0;
    ULONG style = 0;
    std::string className;
    bool destroying = false;
};

struct WindowsTable {
    std::mutex lock;
    std::map<HWND, LocalWindow> byHandle;
    // This process's windows by parent, so that a lookup among a parent's children need not ask
    // the server when they are all this process's.
    std::map<HWND, std::vector<HWND>> byParent;
    // Bumped under the lock whenever a window comes, starts to go, goes or gets another
    // procedure, so that a thread may keep what it looked up for as long as it is unchanged.
    std::atomic<uint32_t> changes{0};
};

WindowsTable &windowsTable();
bool localWindow(HWND hwnd, LocalWindow *out);
PFNWP procOf(HWND hwnd);
// The thread of one of this process's windows; 0 for a window that is not one of them.
uint32_t windowThread(HWND hwnd);
bool queryInfo(HWND hwnd, os2wire::WinInfo *info, std::string *text);

} // namespace os2::pm
