// What every PM test probe shares: a reader thread turns each line of standard input into a
// command message for an object window on the PM thread, so commands run inside the message loop;
// the end of input posts WM_QUIT.
#pragma once

#include <os2.h>
#include <process.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace probe {

constexpr ULONG UM_COMMAND = WM_USER + 100;

using Handler = void (*)(const std::string &line);

inline Handler gHandler = nullptr;
inline HWND gWindow = NULLHANDLE;

inline MRESULT EXPENTRY commandProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg == UM_COMMAND) {
        auto *text = static_cast<std::string *>(PVOIDFROMMP(mp1));
        gHandler(*text);
        delete text;
        return 0;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

inline void readLines(void *) {
    char line[4096];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        WinPostMsg(gWindow, UM_COMMAND, new std::string(line), 0);
    }
    WinPostMsg(gWindow, WM_QUIT, 0, 0);
}

// Registers the command window's class and makes the window; NULLHANDLE when PM refuses.
inline HWND createCommandWindow(HAB hab, const char *className, Handler handler) {
    gHandler = handler;
    WinRegisterClass(hab, className, commandProc, 0, 0);
    gWindow = WinCreateWindow(HWND_OBJECT, className, "", 0, 0, 0, 0, 0, NULLHANDLE, HWND_TOP, 0,
                              nullptr, nullptr);
    return gWindow;
}

// One line of the probe's answer, at once: the test reads it as it comes.
inline void say(const std::string &text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// PM for the probe's thread; false, with "no-pm" said, when there is none.
inline bool startPm(HAB *hab, HMQ *hmq) {
    *hab = WinInitialize(0);
    *hmq = WinCreateMsgQueue(*hab, 0);
    if (*hab == NULLHANDLE || *hmq == NULLHANDLE) {
        say("no-pm");
        return false;
    }
    return true;
}

// Runs the message loop until WM_QUIT (the end of input, or a "quit" command).
inline void dispatchUntilQuit(HAB hab) {
    QMSG qmsg;
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0))
        WinDispatchMsg(hab, &qmsg);
}

// Starts the reader; false when the thread cannot be started.
inline bool startReader() {
    return _beginthread(readLines, nullptr, 65536, nullptr) != -1;
}

} // namespace probe
