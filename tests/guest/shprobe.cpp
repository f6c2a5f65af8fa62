// A PM program that stands in for one of the two deliverables around the shared communication
// layer: it contains the real commdata, heap and msg (built twice, as shapp.exe with the program's
// message-box title and as shagent.exe with the agent's), and the end-to-end tests drive those
// functions one input line at a time. Commands run on the main thread, which has the message
// queue Msg needs; a command whose call shows a box answers once the box has been closed.
//
// With the argument "start" the probe says "set", waits for a line "go" and then at once opens
// the heap and the block, as the deliverables do while their windows are being created, before it
// says "ready": the tests start two probes that way within microseconds of each other.
#include "probe_commands.h"

#include <os2.h>
#include <process.h>

#include "commdata.h"
#include "heap.h"
#include "msg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

HAB gHab;
HWND gControl;
std::vector<PVOID> gBlocks; // what "fillheap" took, for "freeall"

using probe::say;

unsigned long num(const std::string &s) {
    return std::strtoul(s.c_str(), nullptr, 0);
}
unsigned long addr(const void *p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}
PBYTE ptr(unsigned long v) {
    return reinterpret_cast<PBYTE>(static_cast<uintptr_t>(v));
}

std::string commText() {
    if (pCommData == nullptr)
        return "null";
    return std::to_string(pCommData->hwndComm);
}

MRESULT EXPENTRY commProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

void command(const std::string &lineText) {
    std::istringstream in(lineText);
    std::string cmd;
    std::vector<std::string> a;
    in >> cmd;
    for (std::string w; in >> w;)
        a.push_back(w);
    auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };

    if (cmd == "heapcreate") {
        HeapCreate();
        say(std::to_string(addr(pHeap)));
    } else if (cmd == "heapdestroy") {
        HeapDestroy();
        say(std::to_string(addr(pHeap)));
    } else if (cmd == "commcreate") {
        CommdataCreate();
        say(std::to_string(addr(pCommData)) + " " + commText());
    } else if (cmd == "commdestroy") {
        CommdataDestroy();
        say(std::to_string(addr(pCommData)));
    } else if (cmd == "commread") {
        say(commText());
    } else if (cmd == "publish") {
        // What the agent's communication window does once it has opened the block.
        HWND hwnd = WinCreateWindow(HWND_OBJECT, "ShprobeComm", "", 0, 0, 0, 0, 0, NULLHANDLE,
                                    HWND_TOP, 0, nullptr, nullptr);
        if (pCommData != nullptr)
            pCommData->hwndComm = hwnd;
        say(std::to_string(hwnd) + " " + commText());
    } else if (cmd == "alloc") {
        PVOID p = HeapAlloc(num(arg(0)));
        say(std::to_string(addr(p)));
    } else if (cmd == "free") {
        HeapFree(ptr(num(arg(0))));
        say("0");
    } else if (cmd == "poke") {
        // poke ADDR COUNT BYTE: what a user of the block writes into it
        std::memset(ptr(num(arg(0))), static_cast<int>(num(arg(2))), num(arg(1)));
        say("0");
    } else if (cmd == "check") {
        // check ADDR COUNT [BYTE]: the size prefix, and whether every byte holds BYTE (0)
        PBYTE p = ptr(num(arg(0)));
        unsigned long count = num(arg(1));
        int want = arg(2).empty() ? 0 : static_cast<int>(num(arg(2)));
        bool all = true;
        for (unsigned long i = 0; i < count && all; ++i)
            all = p[i] == want;
        ULONG prefix;
        std::memcpy(&prefix, p - 4, sizeof prefix);
        say(std::to_string(prefix) + " " + (all ? "1" : "0"));
    } else if (cmd == "fillheap") {
        // Allocates blocks of the given size until the heap refuses one; answers how many.
        unsigned long cb = num(arg(0)), count = 0;
        for (PVOID p; (p = HeapAlloc(cb)) != nullptr; ++count)
            gBlocks.push_back(p);
        say(std::to_string(count));
    } else if (cmd == "freeall") {
        for (PVOID p : gBlocks)
            HeapFree(p);
        say(std::to_string(gBlocks.size()));
        gBlocks.clear();
    } else if (cmd == "msg") {
        // The rest of the line, as the format itself.
        std::string rest = lineText.size() > 4 ? lineText.substr(4) : "";
        Msg(rest.c_str());
        say("0");
    } else if (cmd == "msglong") {
        // A text of the given length: 'a' to 'z' over and over, so that a cut shows where it fell.
        std::string text(num(arg(0)), ' ');
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + i % 26);
        Msg("%s", text.c_str());
        say("0");
    } else if (cmd == "msgfmt") {
        Msg("%s rc(%u) RC(%X)", arg(0).c_str(), static_cast<unsigned>(num(arg(1))),
            static_cast<unsigned>(num(arg(2))));
        say("0");
    } else if (cmd == "pid") {
        PPIB ppib = nullptr;
        DosGetInfoBlocks(nullptr, &ppib);
        say(std::to_string(ppib->pib_ulpid));
    } else if (cmd == "quit") {
        WinPostMsg(NULLHANDLE, WM_QUIT, 0, 0);
        say("1");
    } else {
        say("unknown");
    }
}

} // namespace

// The probes are linked with -Wl,--wrap=DosSubSetMem: with SHPROBE_POOL_SETUP_DELAY_MS set, the
// process that sets up the heap's pool does so that much later, so that a test can hold it in the
// moment between allocating the heap and setting up its pool while the other process attaches.
extern "C" APIRET APIENTRY __real_DosSubSetMem(PVOID pbBase, ULONG flag, ULONG cb);
extern "C" APIRET APIENTRY __wrap_DosSubSetMem(PVOID pbBase, ULONG flag, ULONG cb) {
    const char *delay = std::getenv("SHPROBE_POOL_SETUP_DELAY_MS");
    if (delay != nullptr && (flag & DOSSUB_INIT) != 0)
        DosSleep(std::strtoul(delay, nullptr, 10));
    return __real_DosSubSetMem(pbBase, flag, cb);
}

int main(int argc, char **argv) {
    HMQ hmq;
    if (!probe::startPm(&gHab, &hmq))
        return 1;
    WinRegisterClass(gHab, "ShprobeComm", commProc, 0, 0);
    gControl = probe::createCommandWindow(gHab, "ShprobeControl", command);
    if (argc > 1 && std::strcmp(argv[1], "start") == 0) {
        say("set");
        char go[16];
        if (std::fgets(go, sizeof go, stdin) == nullptr || std::strcmp(go, "go\n") != 0) {
            say("no-go");
            return 1;
        }
        HeapCreate();
        CommdataCreate();
        say("ready " + std::to_string(addr(pHeap)) + " " + std::to_string(addr(pCommData)));
    } else {
        say("ready");
    }
    probe::startReader();
    probe::dispatchUntilQuit(gHab);
    WinDestroyMsgQueue(hmq);
    WinTerminate(gHab);
    return 0;
}
