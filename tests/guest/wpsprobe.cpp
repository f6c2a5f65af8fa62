// A client of the Workplace Shell for the end-to-end tests: each input line is one call of the
// object functions, made on a PM thread with a message queue as a program makes it, answered
// with one line. Fields are separated by '|'; "~" stands for a null string.
//
//   register|CLASS|MODULE              -> RESULT ERROR
//   deregister|CLASS                   -> RESULT ERROR MILLISECONDS
//   create|CLASS|TITLE|SETUP|LOCATION|FLAGS -> HOBJECT ERROR
//   query|ID-OR-PATH                   -> HOBJECT ERROR
//   set|HOBJECT|SETUP                  -> RESULT ERROR
//   destroy|HOBJECT                    -> RESULT ERROR
//   path|HOBJECT                       -> RESULT ERROR PATH
//   drag|ITEMID,ITEMID...              -> "dragging", then "dropped HWND" when the drag ends:
//                                         items offering DRM_OBJECT/DRF_OBJECT with these ulItemIDs
//   raw|MP1                            -> the endpoint's reply to a request message with this mp1
//   rawblock|KIND                      -> the reply to a request in a damaged block: badmagic,
//                                         badstring (a string past the block's end), nogive
//                                         (a block the shell was not given)
//   keptflood|N                        -> how many of N queries, each in a block of its own marked
//                                         as kept, the shell answered
//   pid                                -> this process's id
//   quit
//
// Numbers are printed in hexadecimal (0x...); ERROR is WinGetLastError's low word. Without a
// session server the calls are made on the main thread without PM ("no-pm" is said first).
#include "wps/protocol.h"

#include <os2.h>
#include <process.h>

#include <iostream>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr ULONG UM_COMMAND = WM_USER + 100;

HAB gHab;
HWND gControl;
HWND gSource;

void say(const std::string &text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

std::string hex(unsigned long v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%lx", v);
    return buf;
}

unsigned long num(const std::string &s) {
    return std::strtoul(s.c_str(), nullptr, 0);
}

std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t bar = line.find('|', pos);
        out.push_back(line.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
        if (bar == std::string::npos)
            return out;
        pos = bar + 1;
    }
}

const char *str(const std::vector<std::string> &f, size_t i) {
    if (i >= f.size() || f[i] == "~")
        return nullptr;
    return f[i].c_str();
}

std::string error() {
    return hex(ERRORIDERROR(WinGetLastError(gHab)));
}

HWND endpoint(PID *pid) {
    PVOID p = nullptr;
    if (DosGetNamedSharedMem(&p, os2::wps::kEndpointName, PAG_READ) != NO_ERROR)
        return NULLHANDLE;
    HWND hwnd = *static_cast<ULONG *>(p);
    DosFreeMem(p);
    TID tid;
    return WinQueryWindowProcess(hwnd, pid, &tid) ? hwnd : NULLHANDLE;
}

// A query of the desktop object laid out in `block` of `size` bytes, as a client lays one out.
os2::wps::Request *desktopQuery(void *block, ULONG size, uint32_t magic) {
    std::memset(block, 0, size);
    auto *req = static_cast<os2::wps::Request *>(block);
    req->magic = magic;
    req->size = size;
    req->op = static_cast<uint32_t>(os2::wps::Op::queryObject);
    req->stringCount = 1;
    req->offset[0] = sizeof(os2::wps::Request);
    req->length[0] = 12;
    std::memcpy(static_cast<char *>(block) + req->offset[0], "<WP_DESKTOP>", 13);
    req->answerOffset = 512;
    req->answerSize = 260;
    return req;
}

// A request the client library would never make, sent to the shell as it is.
std::string hostileBlock(const std::string &kind) {
    PID pid = 0;
    HWND hwnd = endpoint(&pid);
    if (hwnd == NULLHANDLE)
        return "no-shell";
    PVOID block = nullptr;
    const ULONG size = 4096;
    if (DosAllocSharedMem(&block, nullptr, size, PAG_COMMIT | PAG_READ | PAG_WRITE | OBJ_GIVEABLE))
        return "no-memory";
    auto *req = desktopQuery(block, size, os2::wps::kRequestMagic);
    if (kind == "badmagic")
        req->magic = 0x12345678;
    else if (kind == "badstring")
        req->offset[0] = size - 4;
    if (kind != "nogive")
        DosGiveSharedMem(block, pid, PAG_READ | PAG_WRITE);
    MRESULT mr = WinSendMsg(hwnd, os2::wps::kRequestMessage, MPFROMP(block), 0);
    std::string answer = hex(reinterpret_cast<uintptr_t>(mr)) + " " + hex(req->result);
    DosFreeMem(block);
    return answer;
}

// Queries in blocks of their own, each marked as kept, as N other clients would make them; this
// process lets go of each block once it is answered, so only the shell holds them then.
std::string keptFlood(unsigned long n) {
    PID pid = 0;
    HWND hwnd = endpoint(&pid);
    if (hwnd == NULLHANDLE)
        return "no-shell";
    unsigned long answered = 0;
    for (unsigned long i = 0; i < n; ++i) {
        PVOID block = nullptr;
        if (DosAllocSharedMem(&block, nullptr, os2::wps::kKeptSize,
                              PAG_COMMIT | PAG_READ | PAG_WRITE | OBJ_GIVEABLE))
            return "no-memory";
        auto *req = desktopQuery(block, os2::wps::kKeptSize, os2::wps::kKeptMagic);
        DosGiveSharedMem(block, pid, PAG_READ | PAG_WRITE);
        MRESULT mr = WinSendMsg(hwnd, os2::wps::kRequestMessage, MPFROMP(block), 0);
        if (reinterpret_cast<uintptr_t>(mr) == os2::wps::kAnswered && req->result != 0)
            ++answered;
        DosFreeMem(block);
    }
    return std::to_string(answered);
}

void command(const std::string &line) {
    std::vector<std::string> f = fields(line);
    const std::string &cmd = f[0];
    WinGetLastError(gHab);
    if (cmd == "register") {
        BOOL ok = WinRegisterObjectClass(str(f, 1), str(f, 2));
        say(hex(ok) + " " + error());
    } else if (cmd == "deregister") {
        auto start = std::chrono::steady_clock::now();
        BOOL ok = WinDeregisterObjectClass(str(f, 1));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        say(hex(ok) + " " + error() + " " + std::to_string(ms));
    } else if (cmd == "create") {
        HOBJECT h = WinCreateObject(str(f, 1), str(f, 2), str(f, 3), str(f, 4),
                                    f.size() > 5 ? num(f[5]) : 0);
        say(hex(h) + " " + error());
    } else if (cmd == "query") {
        HOBJECT h = WinQueryObject(str(f, 1));
        say(hex(h) + " " + error());
    } else if (cmd == "set") {
        BOOL ok = WinSetObjectData(f.size() > 1 ? num(f[1]) : 0, str(f, 2));
        say(hex(ok) + " " + error());
    } else if (cmd == "destroy") {
        BOOL ok = WinDestroyObject(f.size() > 1 ? num(f[1]) : 0);
        say(hex(ok) + " " + error());
    } else if (cmd == "path") {
        char path[CCHMAXPATH] = "";
        BOOL ok = WinQueryObjectPath(f.size() > 1 ? num(f[1]) : 0, path, sizeof path);
        say(hex(ok) + " " + error() + " " + path);
    } else if (cmd == "drag" && gSource != NULLHANDLE) {
        std::vector<ULONG> ids;
        std::string list = f.size() > 1 ? f[1] : "";
        for (size_t pos = 0; pos <= list.size();) {
            size_t comma = list.find(',', pos);
            ids.push_back(num(list.substr(pos, comma == std::string::npos ? comma : comma - pos)));
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
        PDRAGINFO info = DrgAllocDraginfo(static_cast<ULONG>(ids.size()));
        if (info == nullptr) {
            say("alloc-failed");
            return;
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            DRAGITEM item{};
            item.hwndItem = gSource;
            item.ulItemID = ids[i];
            item.hstrType = DrgAddStrHandle(DRT_UNKNOWN);
            item.hstrRMF = DrgAddStrHandle("<DRM_OBJECT,DRF_OBJECT>");
            item.hstrSourceName = DrgAddStrHandle("hostile");
            item.fsSupportedOps = DO_COPYABLE | DO_MOVEABLE;
            DrgSetDragitem(info, &item, sizeof item, static_cast<ULONG>(i));
        }
        say("dragging");
        HWND target = DrgDrag(gSource, info, nullptr, 0, VK_ENDDRAG, nullptr);
        if (target == NULLHANDLE) {
            DrgDeleteDraginfoStrHandles(info);
            DrgFreeDraginfo(info);
        }
        say("dropped " + hex(target));
    } else if (cmd == "raw") {
        PID pid = 0;
        HWND hwnd = endpoint(&pid);
        MRESULT mr = WinSendMsg(hwnd, os2::wps::kRequestMessage, MPFROMLONG(num(f.at(1))), 0);
        say(hex(reinterpret_cast<uintptr_t>(mr)));
    } else if (cmd == "rawblock") {
        say(hostileBlock(f.size() > 1 ? f[1] : ""));
    } else if (cmd == "keptflood") {
        say(keptFlood(num(f.at(1))));
    } else if (cmd == "pid") {
        PPIB ppib = nullptr;
        PTIB ptib = nullptr;
        DosGetInfoBlocks(&ptib, &ppib);
        say(std::to_string(ppib != nullptr ? ppib->pib_ulpid : 0));
    } else if (cmd == "quit") {
        WinPostMsg(NULLHANDLE, WM_QUIT, 0, 0);
        say("1");
    } else {
        say("unknown");
    }
}

MRESULT EXPENTRY controlProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg == UM_COMMAND) {
        std::string *text = static_cast<std::string *>(PVOIDFROMMP(mp1));
        command(*text);
        delete text;
        return 0;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

void reader(void *) {
    std::string line;
    while (std::getline(std::cin, line))
        WinPostMsg(gControl, UM_COMMAND, new std::string(line), 0);
    WinPostMsg(gControl, WM_QUIT, 0, 0);
}

} // namespace

int main() {
    gHab = WinInitialize(0);
    HMQ hmq = gHab != NULLHANDLE ? WinCreateMsgQueue(gHab, 0) : NULLHANDLE;
    if (hmq == NULLHANDLE) {
        say("no-pm");
        std::string line;
        while (std::getline(std::cin, line))
            command(line);
        return 0;
    }
    WinRegisterClass(gHab, "WpsProbeControl", controlProc, 0, 0);
    WinRegisterClass(gHab, "WpsProbeSource", WinDefWindowProc, 0, 0);
    gControl = WinCreateWindow(HWND_OBJECT, "WpsProbeControl", "", 0, 0, 0, 0, 0, NULLHANDLE,
                               HWND_TOP, 0, nullptr, nullptr);
    gSource = WinCreateWindow(HWND_DESKTOP, "WpsProbeSource", "probe source", WS_VISIBLE, 980, 0,
                              40, 40, NULLHANDLE, HWND_TOP, 0, nullptr, nullptr);
    say("ready");
    _beginthread(reader, nullptr, 65536, nullptr);
    QMSG qmsg;
    while (WinGetMsg(gHab, &qmsg, NULLHANDLE, 0, 0))
        WinDispatchMsg(gHab, &qmsg);
    WinDestroyMsgQueue(hmq);
    WinTerminate(gHab);
    return 0;
}
