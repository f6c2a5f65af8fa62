// A program for a program object to start: its frame's title says what it was started with (its
// arguments, each in brackets, and its current directory), so a test can see both on the screen.
// It ends when the frame is closed.
#include <os2.h>

#include <string>

int main(int argc, char **argv) {
    HAB hab = WinInitialize(0);
    HMQ hmq = WinCreateMsgQueue(hab, 0);
    if (hmq == NULLHANDLE)
        return 1;
    std::string title = "Started";
    for (int i = 1; i < argc; ++i)
        title += std::string(" [") + argv[i] + "]";
    ULONG disk = 0, map = 0;
    char dir[CCHMAXPATH] = {};
    ULONG cb = sizeof dir;
    if (DosQueryCurrentDisk(&disk, &map) == NO_ERROR &&
        DosQueryCurrentDir(0, reinterpret_cast<PBYTE>(dir), &cb) == NO_ERROR)
        title += std::string(" in ") + static_cast<char>('A' + disk - 1) + ":\\" + dir;
    ULONG fcf = FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER;
    HWND frame = WinCreateStdWindow(HWND_DESKTOP, 0, &fcf, nullptr, title.c_str(), 0, NULLHANDLE, 0,
                                    nullptr);
    if (frame == NULLHANDLE)
        return 1;
    WinSetWindowPos(frame, HWND_TOP, 520, 80, 480, 100,
                    SWP_MOVE | SWP_SIZE | SWP_SHOW | SWP_ZORDER | SWP_ACTIVATE);
    QMSG qmsg;
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0))
        WinDispatchMsg(hab, &qmsg);
    WinDestroyWindow(frame);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    return 0;
}
