// Plays the program's side of the agent protocol against the real Orvintal.dll inside the real
// shell, one input line at a time, for tests/e2e/agent_shell_test.cpp. It has the shared layer
// (commdata, heap) with the program's box title, and an object window that stands in for the
// program's frame: it keeps the replies and drop reports that the agent sends it.
//
//   register PATH          WinRegisterObjectClass("Orvintal", PATH)    -> 1|0 errorcode
//   create | destroy H     the agent object "<OrvintalObject>" on the desktop
//   createobj CLASS TITLE SETUP   another object on the desktop (TITLE without blanks)
//   deregister             WinDeregisterObjectClass("Orvintal")
//   query ID               WinQueryObject(ID)                          -> handle
//   open                   HeapCreate and CommdataCreate              -> heap block
//   comm                   the communication window in the block (0: none)
//   frame                  this driver's frame window
//   item                   a zero-filled DRAGITEM block in the shared heap -> address
//   show ADDR              a DRAGITEM's fields: hwndItem ulItemID ... fsSupportedOps
//   send MSG MP1 MP2       WinSendMsg to the communication window     -> result
//   sendto HWND MSG MP1 MP2, post MSG MP1 MP2, postto HWND MSG MP1 MP2
//   burst N HWND MSG MP1 MP2   N posts in a row                        -> how many went
//   free ADDR              HeapFree of a block                         -> done
//   replies                what reached the frame so far, one line, then "end"
//   pid
// Numbers may be decimal or 0x hexadecimal; "frame" stands for the frame window.
#include "probe_commands.h"

#include <os2.h>
#include <process.h>

#include "commdata.h"
#include "heap.h"
#include "protocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

HAB gHab;
HWND gControl;
HWND gFrame;
std::vector<std::string> gReplies;

using probe::say;

unsigned long num(const std::string &s) {
    if (s == "frame")
        return gFrame;
    return std::strtoul(s.c_str(), nullptr, 0);
}

// GCC 12 at -O3 reports a bogus -Wrestrict overlap inside std::string's concatenation with a short
// literal here (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string field(const char *text) {
    return "[" + std::string(text) + "]";
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

MRESULT EXPENTRY frameProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg == UM_DRAGINFO_REPLY) {
        POBJECTDATA p = static_cast<POBJECTDATA>(PVOIDFROMMP(mp1));
        // The record is the program's now: shown, then freed, as the program does.
        gReplies.push_back("reply " + std::to_string(p->fPgmObject) + " " + field(p->szClassName) +
                           " " + field(p->szTitle) + " " + field(p->szExeName) + " " +
                           field(p->szParms) + " " + field(p->szStartupDir));
        HeapFree(p);
        return 0;
    }
    if (msg == UM_BEEN_DROPPED_ON) {
        gReplies.push_back("dropped " + std::to_string(LONGFROMMP(mp1)));
        return 0;
    }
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
    HWND comm = pCommData != nullptr ? pCommData->hwndComm : NULLHANDLE;

    if (cmd == "register") {
        BOOL ok = WinRegisterObjectClass("Orvintal", arg(0).c_str());
        say(std::to_string(ok) + " " + std::to_string(ERRORIDERROR(WinGetLastError(gHab))));
    } else if (cmd == "create") {
        HOBJECT h = WinCreateObject("Orvintal", "Vaskelor DragAgent", "OBJECTID=<OrvintalObject>",
                                    "<WP_DESKTOP>", CO_REPLACEIFEXISTS);
        say(std::to_string(h));
    } else if (cmd == "createobj") {
        HOBJECT h = WinCreateObject(arg(0).c_str(), arg(1).c_str(), arg(2).c_str(), "<WP_DESKTOP>",
                                    CO_REPLACEIFEXISTS);
        say(std::to_string(h));
    } else if (cmd == "deregister") {
        say(std::to_string(WinDeregisterObjectClass("Orvintal")));
    } else if (cmd == "destroy") {
        say(std::to_string(WinDestroyObject(num(arg(0)))));
    } else if (cmd == "query") {
        say(std::to_string(WinQueryObject(arg(0).c_str())));
    } else if (cmd == "open") {
        HeapCreate();
        CommdataCreate();
        say(std::to_string(reinterpret_cast<uintptr_t>(pHeap)) + " " +
            std::to_string(reinterpret_cast<uintptr_t>(pCommData)));
    } else if (cmd == "comm") {
        say(std::to_string(comm));
    } else if (cmd == "frame") {
        say(std::to_string(gFrame));
    } else if (cmd == "item") {
        say(std::to_string(reinterpret_cast<uintptr_t>(HeapAlloc(sizeof(DRAGITEM)))));
    } else if (cmd == "show") {
        PDRAGITEM p = reinterpret_cast<PDRAGITEM>(static_cast<uintptr_t>(num(arg(0))));
        say(std::to_string(p->hwndItem) + " " + std::to_string(p->ulItemID) + " " +
            std::to_string(p->hstrType) + " " + std::to_string(p->hstrRMF) + " " +
            std::to_string(p->fsSupportedOps));
    } else if (cmd == "send" || cmd == "sendto") {
        size_t i = cmd == "sendto" ? 1 : 0;
        HWND to = cmd == "sendto" ? num(arg(0)) : comm;
        MRESULT r =
            WinSendMsg(to, num(arg(i)), MPFROMLONG(num(arg(i + 1))), MPFROMLONG(num(arg(i + 2))));
        say(std::to_string(reinterpret_cast<uintptr_t>(r)));
    } else if (cmd == "postto") {
        say(std::to_string(WinPostMsg(num(arg(0)), num(arg(1)), MPFROMLONG(num(arg(2))),
                                      MPFROMLONG(num(arg(3))))));
    } else if (cmd == "burst") {
        unsigned long n = num(arg(0)), sent = 0;
        for (unsigned long i = 0; i < n; ++i)
            sent += WinPostMsg(num(arg(1)), num(arg(2)), MPFROMLONG(num(arg(3))),
                               MPFROMLONG(num(arg(4))))
                        ? 1
                        : 0;
        say(std::to_string(sent));
    } else if (cmd == "free") {
        HeapFree(reinterpret_cast<PVOID>(static_cast<uintptr_t>(num(arg(0)))));
        say("done");
    } else if (cmd == "post") {
        say(std::to_string(
            WinPostMsg(comm, num(arg(0)), MPFROMLONG(num(arg(1))), MPFROMLONG(num(arg(2))))));
    } else if (cmd == "replies") {
        for (const std::string &r : gReplies)
            say(r);
        gReplies.clear();
        say("end");
    } else if (cmd == "pid") {
        PPIB ppib = nullptr;
        DosGetInfoBlocks(nullptr, &ppib);
        say(std::to_string(ppib->pib_ulpid));
    } else {
        say("unknown");
    }
}

} // namespace

int main() {
    HMQ hmq;
    if (!probe::startPm(&gHab, &hmq))
        return 1;
    WinRegisterClass(gHab, "AgentDriverFrame", frameProc, 0, 0);
    gFrame = WinCreateWindow(HWND_OBJECT, "AgentDriverFrame", "", 0, 0, 0, 0, 0, NULLHANDLE,
                             HWND_TOP, 0, nullptr, nullptr);
    gControl = probe::createCommandWindow(gHab, "AgentDriverControl", command);
    if (!probe::startReader()) {
        say("no-thread");
        return 1;
    }
    say("ready");
    probe::dispatchUntilQuit(gHab);
    CommdataDestroy();
    HeapDestroy();
    WinDestroyMsgQueue(hmq);
    WinTerminate(gHab);
    return 0;
}
