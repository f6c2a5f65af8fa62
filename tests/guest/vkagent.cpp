// The far end of Vaskelor's agent protocol for the end-to-end tests: a communication window that
// publishes itself in the real communication block and answers the program's requests the way
// the agent's window does (with the real shared heap), and that can also play what the agent
// and the shell may send the program, well formed or not. Every message its window receives is
// logged. Input lines are commands, answered with one line each, as the other probes do.
//
//   publish | unpublish      write the communication window into the block, or 0
//   format on|off            whether UM_FORMAT_DRAGITEM fills the item (answer TRUE)
//   log                      the window's messages so far: "name mp1 mp2;..." ("-" for none)
//   handles                  the source and target string handles of the last formatted item
//   dropped HOBJ [HWND]      send UM_BEEN_DROPPED_ON to HWND (default: the last UM_SET_HWNDDRAG)
//   reply HWND F|T|C|E|P|D   allocate and fill an OBJECTDATA, post UM_DRAGINFO_REPLY to HWND;
//                            '~' in a field stands for "fill the whole field, no terminator"
//   post HWND MSG MP1 MP2    post any message (for replies that are not heap blocks)
//   heapbase                 the shared heap's address in this process and the block's
//   capacity CB              how many blocks of CB bytes the heap could still give (all freed)
//   startdrag RMF...         drag one item per RMF from this process; "dropped TARGET" at the end
//   create C|T|S|L           WinCreateObject(class, title, setup, location, CO_FAILIFEXISTS)
#include "probe_commands.h"

#include <os2.h>
#include <process.h>

#include "commdata.h"
#include "heap.h"
#include "msg.h"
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
HWND gComm;
HWND gHwndDrag;
bool gFormat = true;
HSTR gLastSource, gLastTarget;
std::vector<std::string> gLog;

using probe::say;

unsigned long num(const std::string &s) {
    return std::strtoul(s.c_str(), nullptr, 0);
}
MPARAM mp(unsigned long v) {
    return reinterpret_cast<MPARAM>(static_cast<uintptr_t>(v));
}
unsigned long val(const void *p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

const char *nameOf(ULONG msg) {
    switch (msg) {
    case UM_DRAGINFO_REQUEST:
        return "REQUEST";
    case UM_FORMAT_DRAGITEM:
        return "FORMAT";
    case UM_SET_SOMOBJECT:
        return "SOMOBJECT";
    case UM_BEEN_DROPPED_ON:
        return "DROPPEDON";
    case UM_SET_HWNDDRAG:
        return "HWNDDRAG";
    case UM_DRAGINFO_REPLY:
        return "REPLY";
    case UM_END_CONVERSATION:
        return "END";
    default:
        return nullptr;
    }
}

// Fills a report the way the agent does, from "fPgm|title|class|exe|parms|dir".
POBJECTDATA makeReport(const std::string &fields) {
    std::vector<std::string> f;
    std::stringstream in(fields);
    for (std::string part; std::getline(in, part, '|');)
        f.push_back(part);
    f.resize(6);
    auto *p = static_cast<POBJECTDATA>(HeapAlloc(sizeof(OBJECTDATA)));
    if (p == nullptr)
        return nullptr;
    p->fPgmObject = num(f[0]) != 0;
    auto put = [](char *field, size_t size, const std::string &text) {
        if (text == "~")
            std::memset(field, 'A', size);
        else
            std::snprintf(field, size, "%s", text.c_str());
    };
    put(p->szTitle, sizeof p->szTitle, f[1]);
    put(p->szClassName, sizeof p->szClassName, f[2]);
    put(p->szExeName, sizeof p->szExeName, f[3]);
    put(p->szParms, sizeof p->szParms, f[4]);
    put(p->szStartupDir, sizeof p->szStartupDir, f[5]);
    return p;
}

MRESULT EXPENTRY commProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    const char *name = nameOf(msg);
    if (name == nullptr)
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    gLog.push_back(std::string(name) + " " + std::to_string(val(mp1)) + " " +
                   std::to_string(val(mp2)));
    switch (msg) {
    case UM_FORMAT_DRAGITEM: {
        if (!gFormat)
            return MRFROMLONG(FALSE);
        // What the shell's formatting of a desktop object gives.
        auto *item = static_cast<PDRAGITEM>(PVOIDFROMMP(mp1));
        item->hwndItem = hwnd;
        item->ulItemID = 0x1234;
        item->hstrType = DrgAddStrHandle("Orvintal");
        item->hstrRMF = DrgAddStrHandle("<DRM_OBJECT,DRF_OBJECT>");
        item->hstrContainerName = DrgAddStrHandle("Desktop");
        item->hstrSourceName = gLastSource = DrgAddStrHandle("Drag Agent");
        item->hstrTargetName = gLastTarget = DrgAddStrHandle("Drag Agent");
        item->fsSupportedOps = DO_COPYABLE | DO_MOVEABLE;
        return MRFROMLONG(TRUE);
    }
    case UM_SET_HWNDDRAG:
        gHwndDrag = HWNDFROMMP(mp1);
        return 0;
    case UM_DRAGINFO_REQUEST: {
        POBJECTDATA p = makeReport("0|Item " + std::to_string(val(mp1)) + "|WPDataFile");
        if (p != nullptr)
            WinPostMsg(HWNDFROMMP(mp2), UM_DRAGINFO_REPLY, MPFROMP(p), 0);
        return 0;
    }
    default:
        return 0;
    }
}

void command(const std::string &lineText) {
    std::istringstream in(lineText);
    std::string cmd;
    std::vector<std::string> a;
    in >> cmd;
    for (std::string w; in >> w;)
        a.push_back(w);
    auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };

    if (cmd == "publish") {
        if (pCommData != nullptr)
            pCommData->hwndComm = gComm;
        say(std::to_string(gComm));
    } else if (cmd == "unpublish") {
        if (pCommData != nullptr)
            pCommData->hwndComm = NULLHANDLE;
        say("0");
    } else if (cmd == "create") {
        std::vector<std::string> f;
        std::stringstream parts(lineText.substr(7));
        for (std::string part; std::getline(parts, part, '|');)
            f.push_back(part);
        f.resize(4);
        say(std::to_string(WinCreateObject(f[0].c_str(), f[1].c_str(), f[2].c_str(), f[3].c_str(),
                                           CO_FAILIFEXISTS)));
    } else if (cmd == "format") {
        gFormat = arg(0) == "on";
        say("0");
    } else if (cmd == "log") {
        std::string out;
        for (const auto &e : gLog)
            out += (out.empty() ? "" : ";") + e;
        say(out.empty() ? "-" : out);
    } else if (cmd == "handles") {
        say(std::to_string(gLastSource) + " " + std::to_string(gLastTarget));
    } else if (cmd == "dropped") {
        HWND to = arg(1).empty() ? gHwndDrag : num(arg(1));
        MRESULT r = WinSendMsg(to, UM_BEEN_DROPPED_ON, mp(num(arg(0))), 0);
        say(std::to_string(val(r)));
    } else if (cmd == "reply") {
        std::string fields = lineText.substr(lineText.find(arg(0)) + arg(0).size() + 1);
        POBJECTDATA p = makeReport(fields);
        BOOL ok = p != nullptr && WinPostMsg(num(arg(0)), UM_DRAGINFO_REPLY, MPFROMP(p), 0);
        say(ok ? std::to_string(val(p)) : "0");
    } else if (cmd == "post") {
        say(WinPostMsg(num(arg(0)), num(arg(1)), mp(num(arg(2))), mp(num(arg(3)))) ? "1" : "0");
    } else if (cmd == "heapbase") {
        say(std::to_string(val(pHeap)) + " " + std::to_string(val(pCommData)));
    } else if (cmd == "capacity") {
        // Straight from the pool, so that running out shows no box.
        std::vector<PVOID> taken;
        ULONG cb = num(arg(0)) + sizeof(ULONG);
        for (PVOID p; DosSubAllocMem(pHeap, &p, cb) == NO_ERROR;)
            taken.push_back(p);
        for (PVOID p : taken)
            DosSubFreeMem(pHeap, p, cb);
        say(std::to_string(taken.size()));
    } else if (cmd == "startdrag") {
        PDRAGINFO info = DrgAllocDraginfo(a.size());
        if (info == nullptr) {
            say("alloc-failed");
            return;
        }
        for (ULONG i = 0; i < a.size(); ++i) {
            DRAGITEM item{};
            item.hwndItem = gControl;
            item.ulItemID = 100 + i;
            item.hstrType = DrgAddStrHandle(DRT_UNKNOWN);
            item.hstrRMF = DrgAddStrHandle(a[i].c_str());
            item.hstrSourceName = DrgAddStrHandle(("item" + std::to_string(i)).c_str());
            item.fsSupportedOps = DO_COPYABLE;
            DrgSetDragitem(info, &item, sizeof item, i);
        }
        say("dragging");
        HWND target = DrgDrag(gControl, info, nullptr, 0, VK_ENDDRAG, nullptr);
        if (target == NULLHANDLE) {
            DrgDeleteDraginfoStrHandles(info);
            DrgFreeDraginfo(info);
        }
        say("dropped " + std::to_string(target));
    } else if (cmd == "quit") {
        WinPostMsg(NULLHANDLE, WM_QUIT, 0, 0);
        say("1");
    } else {
        say("unknown");
    }
}

} // namespace

int main() {
    HMQ hmq;
    if (!probe::startPm(&gHab, &hmq))
        return 1;
    WinRegisterClass(gHab, "VkAgentComm", commProc, 0, 0);
    gControl = probe::createCommandWindow(gHab, "VkAgentControl", command);
    gComm = WinCreateWindow(HWND_OBJECT, "VkAgentComm", "", 0, 0, 0, 0, 0, NULLHANDLE, HWND_TOP, 0,
                            nullptr, nullptr);
    // As the agent's window does while it is being created.
    HeapCreate();
    CommdataCreate();
    say("ready " + std::to_string(gComm));
    probe::startReader();
    probe::dispatchUntilQuit(gHab);
    CommdataDestroy();
    HeapDestroy();
    WinDestroyMsgQueue(hmq);
    WinTerminate(gHab);
    return 0;
}
