// A guest program the end-to-end tests drive through its standard streams: each input line is one
// kernel call (or a small sequence), each output line "RC VALUE..." its outcome.
#include <os2.h>
#include <process.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

PVOID ptr(unsigned long v) { return reinterpret_cast<PVOID>(static_cast<uintptr_t>(v)); }
unsigned long num(const std::string &s) { return std::strtoul(s.c_str(), nullptr, 0); }
unsigned long addr(PVOID p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

void say(APIRET rc, const std::string &rest = "") {
    std::printf("%lu%s%s\n", rc, rest.empty() ? "" : " ", rest.c_str());
    std::fflush(stdout);
}

std::string hex(unsigned long v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%lx", v);
    return b;
}

std::mutex gLock;
std::vector<unsigned long> gThreadIds;

void reportThread(void *arg) {
    PTIB ptib = nullptr;
    DosGetInfoBlocks(&ptib, nullptr);
    {
        std::lock_guard<std::mutex> guard(gLock);
        gThreadIds.push_back(ptib->tib_ptib2->tib2_ultid);
    }
    DosSleep(static_cast<ULONG>(reinterpret_cast<uintptr_t>(arg)));
}

} // namespace

int main() {
    char line[4096];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::istringstream in(line);
        std::string cmd;
        std::vector<std::string> a;
        in >> cmd;
        for (std::string w; in >> w;)
            a.push_back(w);
        auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
        if (cmd == "exit") {
            return static_cast<int>(num(arg(0)));
        } else if (cmd == "pid") {
            PPIB ppib = nullptr;
            DosGetInfoBlocks(nullptr, &ppib);
            say(0, std::to_string(ppib->pib_ulpid));
        } else if (cmd == "alloc-named" || cmd == "alloc") {
            PVOID p = nullptr;
            APIRET rc = cmd == "alloc" ? DosAllocSharedMem(&p, nullptr, num(arg(0)), num(arg(1)))
                                       : DosAllocSharedMem(&p, arg(0).c_str(), num(arg(1)), num(arg(2)));
            say(rc, hex(addr(p)));
        } else if (cmd == "get-named") {
            PVOID p = nullptr;
            APIRET rc = DosGetNamedSharedMem(&p, arg(0).c_str(), num(arg(1)));
            say(rc, hex(addr(p)));
        } else if (cmd == "give") {
            say(DosGiveSharedMem(ptr(num(arg(0))), num(arg(1)), num(arg(2))));
        } else if (cmd == "free") {
            say(DosFreeMem(ptr(num(arg(0)))));
        } else if (cmd == "write") {
            std::strcpy(static_cast<char *>(ptr(num(arg(0)))), arg(1).c_str());
            say(0);
        } else if (cmd == "read") {
            say(0, static_cast<char *>(ptr(num(arg(0)))));
        } else if (cmd == "query") {
            ULONG cb = num(arg(1)), fl = 0;
            APIRET rc = DosQueryMem(ptr(num(arg(0))), &cb, &fl);
            say(rc, std::to_string(cb) + " " + hex(fl));
        } else if (cmd == "queue-create") {
            HQUEUE hq = 0;
            APIRET rc = DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, arg(0).c_str());
            say(rc, std::to_string(hq));
        } else if (cmd == "queue-open") {
            HQUEUE hq = 0;
            PID owner = 0;
            APIRET rc = DosOpenQueue(&owner, &hq, arg(0).c_str());
            say(rc, std::to_string(hq) + " " + std::to_string(owner));
        } else if (cmd == "queue-write") {
            say(DosWriteQueue(num(arg(0)), num(arg(1)), num(arg(2)), ptr(num(arg(3))), num(arg(4))));
        } else if (cmd == "queue-read") {
            REQUESTDATA rq{};
            ULONG cb = 0;
            PVOID p = nullptr;
            BYTE prio = 0;
            APIRET rc = DosReadQueue(num(arg(0)), &rq, &cb, &p, 0,
                                     arg(1) == "nowait" ? DCWW_NOWAIT : DCWW_WAIT, &prio, 0);
            say(rc, std::to_string(rq.ulData) + " " + std::to_string(cb) + " " + hex(addr(p)) + " " +
                        std::to_string(prio) + " " + std::to_string(rq.pid));
        } else if (cmd == "queue-close") {
            say(DosCloseQueue(num(arg(0))));
        } else if (cmd == "subset") {
            say(DosSubSetMem(ptr(num(arg(0))), num(arg(1)), num(arg(2))));
        } else if (cmd == "suballoc") {
            PVOID p = nullptr;
            APIRET rc = DosSubAllocMem(ptr(num(arg(0))), &p, num(arg(1)));
            say(rc, hex(addr(p)));
        } else if (cmd == "subfree") {
            say(DosSubFreeMem(ptr(num(arg(0))), ptr(num(arg(1))), num(arg(2))));
        } else if (cmd == "subunset") {
            say(DosSubUnsetMem(ptr(num(arg(0)))));
        } else if (cmd == "subhammer") {
            // Allocates and frees blocks of varying sizes, checking each block keeps its pattern.
            PVOID pool = ptr(num(arg(0)));
            unsigned long rounds = num(arg(1));
            unsigned seed = static_cast<unsigned>(num(arg(2)));
            std::vector<std::pair<unsigned char *, ULONG>> held;
            APIRET bad = 0;
            for (unsigned long i = 0; i < rounds && bad == 0; ++i) {
                seed = seed * 1103515245u + 12345u;
                if (held.size() < 8 && (seed >> 16) % 3 != 0) {
                    ULONG size = 8 + (seed >> 8) % 200;
                    PVOID p = nullptr;
                    APIRET rc = DosSubAllocMem(pool, &p, size);
                    if (rc == 0) {
                        std::memset(p, static_cast<int>(seed & 0xff) | 1, size);
                        held.emplace_back(static_cast<unsigned char *>(p), size);
                    } else if (rc != ERROR_DOSSUB_NOMEM) {
                        bad = rc;
                    }
                } else if (!held.empty()) {
                    auto [p, size] = held.back();
                    held.pop_back();
                    for (ULONG k = 1; k < size; ++k)
                        if (p[k] != p[0])
                            bad = 9999; // someone else wrote into our block
                    APIRET rc = DosSubFreeMem(pool, p, size);
                    if (rc != 0)
                        bad = rc;
                }
            }
            for (auto [p, size] : held)
                DosSubFreeMem(pool, p, size);
            say(bad);
        } else if (cmd == "threads") {
            int n = static_cast<int>(num(arg(0)));
            std::string ids;
            for (int i = 0; i < n; ++i) {
                int tid = _beginthread(reportThread, nullptr, 65536,
                                       reinterpret_cast<void *>(static_cast<uintptr_t>(num(arg(1)))));
                ids += (ids.empty() ? "" : " ") + std::to_string(tid);
            }
            say(0, ids);
        } else if (cmd == "tid") {
            PTIB ptib = nullptr;
            DosGetInfoBlocks(&ptib, nullptr);
            say(0, std::to_string(ptib->tib_ptib2->tib2_ultid));
        } else if (cmd == "load") {
            char failed[260] = "";
            HMODULE hmod = 0;
            APIRET rc = DosLoadModule(failed, sizeof failed, arg(0).c_str(), &hmod);
            say(rc, std::to_string(hmod) + " " + (failed[0] ? failed : "-"));
        } else if (cmd == "call") {
            PFN pfn = nullptr;
            APIRET rc = DosQueryProcAddr(num(arg(0)), 0, arg(1).c_str(), &pfn);
            say(rc, rc == 0 ? std::to_string(pfn()) : "-");
        } else if (cmd == "modname") {
            char name[260] = "";
            ULONG hmod = arg(0) == "self" ? 0 : num(arg(0));
            if (arg(0) == "self") {
                PPIB ppib = nullptr;
                DosGetInfoBlocks(nullptr, &ppib);
                hmod = ppib->pib_hmte;
            }
            APIRET rc = DosQueryModuleName(hmod, arg(1).empty() ? sizeof name : num(arg(1)), name);
            say(rc, name[0] ? name : "-");
        } else if (cmd == "free-module") {
            say(DosFreeModule(num(arg(0))));
        } else if (cmd == "beep") {
            say(DosBeep(num(arg(0)), num(arg(1))));
        } else if (cmd == "disk") {
            ULONG drive = 0, map = 0;
            APIRET rc = DosQueryCurrentDisk(&drive, &map);
            char dir[260] = "";
            ULONG cb = sizeof dir;
            DosQueryCurrentDir(0, reinterpret_cast<PBYTE>(dir), &cb);
            say(rc, std::string(1, static_cast<char>('@' + drive)) + ": " + (dir[0] ? dir : "-"));
        } else {
            say(ERROR_INVALID_FUNCTION, "unknown command " + cmd);
        }
    }
    return 0;
}
