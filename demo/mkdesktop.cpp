// Fills an empty desktop with the demo's sample objects: folders, a data file and program objects.
// Objects that exist already (a second start) are left as they are. An agent object that an
// earlier run left behind (a session stopped at once or killed while the program ran) is removed
// first, so the program starts from scratch and makes its own.
// Usage: mkdesktop.exe ICONDIR        (ICONDIR: where SUN.ICO and the others are, a guest path)
#include <os2.h>

#include <cstdio>
#include <string>

namespace {

struct Sample {
    const char *cls;
    const char *title;
    const char *id;
    const char *setup; // beyond OBJECTID and ICONFILE
    const char *icon;
};

const Sample kSamples[] = {
    {"WPFolder", "Projects", "<DEMO_PROJECTS>", "", "HOUSE.ICO"},
    {"WPFolder", "Archive", "<DEMO_ARCHIVE>", "", "BOOK.ICO"},
    {"WPDataFile", "Readme.txt", "<DEMO_README>", "", "CLOUD.ICO"},
    {"WPProgram", "Editor", "<DEMO_EDITOR>",
     "EXENAME=C:\\OS2\\E.EXE;PARAMETERS=%*;STARTUPDIR=C:\\OS2;", "STAR.ICO"},
    {"WPProgram", "Clock", "<DEMO_CLOCK>", "EXENAME=C:\\OS2\\PMCLOCK.EXE;STARTUPDIR=C:\\;",
     "MOON.ICO"},
    {"WPProgram", "Disk Check", "<DEMO_CHKDSK>",
     "EXENAME=C:\\OS2\\CHKDSK.COM;PARAMETERS=C: /F;STARTUPDIR=C:\\;", "DISK.ICO"},
};

} // namespace

int main(int argc, char **argv) {
    std::string icons = argc > 1 ? argv[1] : "";
    if (!icons.empty() && icons.back() != '\\')
        icons += '\\';
    HAB hab = WinInitialize(0);
    HMQ hmq = WinCreateMsgQueue(hab, 0);
    if (HOBJECT hAgent = WinQueryObject("<OrvintalObject>"); hAgent != NULLHANDLE) {
        BOOL removed = WinDestroyObject(hAgent);
        WinDeregisterObjectClass("Orvintal");
        std::printf("mkdesktop: %s the agent object left from an earlier run\n",
                    removed ? "removed" : "could not remove");
    }
    int made = 0, failed = 0;
    for (const Sample &s : kSamples) {
        if (WinQueryObject(s.id) != NULLHANDLE)
            continue;
        std::string setup = std::string("OBJECTID=") + s.id + ";" + s.setup;
        if (!icons.empty())
            setup += "ICONFILE=" + icons + s.icon + ";";
        if (WinCreateObject(s.cls, s.title, setup.c_str(), "<WP_DESKTOP>", CO_FAILIFEXISTS)) {
            ++made;
        } else {
            ++failed;
            std::fprintf(stderr, "mkdesktop: could not create %s (%s): error 0x%lx\n", s.title,
                         s.cls, WinGetLastError(hab) & 0xffff);
        }
    }
    std::printf("mkdesktop: %d objects created, %d failed\n", made, failed);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    return failed == 0 ? 0 : 1;
}
