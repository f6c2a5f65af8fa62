// Resources linked into modules, and accelerator tables.
#include "pm.h"
#include "windows_table.h"

#include "core/fault.h"
#include "kernel/modules.h"

#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <vector>

namespace {

// The layout the resource compiler writes into every module.
struct ResourceEntry {
    unsigned long type;
    unsigned long id;
    unsigned long cb;
    const unsigned char *data;
};
// findResource reaches this through the module's os2_resource_table symbol; entries must point to
// count records, since the search trusts count as its bound.
struct ResourceTable {
    unsigned long magic;
    unsigned long count;
    const ResourceEntry *entries;
};
// A table whose magic differs from this is treated as if the module had no resources.
constexpr unsigned long kResourceMagic = 0x5232534F;

struct AccelTable {
    USHORT codepage = 0;
    std::vector<ACCEL> entries;
};

// One lock guards all the maps. A handle stored in byFrame or byQueue must also be a key of
// tables: WinSetAccelTable checks that before binding, and WinDestroyAccelTable drops the bindings
// together with the table.
struct Accelerators {
    std::mutex lock;
    std::map<HACCEL, AccelTable> tables;
    std::map<HWND, HACCEL> byFrame;
    std::map<HAB, HACCEL> byQueue;
    // Counts up and takes no number back, so the handle of a destroyed table is not soon given to
    // another one.
    HACCEL next = 0x00A00001;
};

// Built on first use and never deleted, so threads still running while static destructors run find
// it intact.
Accelerators &accels() {
    static Accelerators *a = new Accelerators;
    return *a;
}

// Copies a table out of raw bytes laid out as a 2-byte count, a 2-byte codepage and then the ACCEL
// entries. The copy lets the caller's buffer or the module go away afterwards. Returns NULLHANDLE
// for bytes too short and leaves setting the error to the caller.
HACCEL addTable(const unsigned char *data, ULONG size) {
    if (data == nullptr || size < 4)
        return NULLHANDLE;
    USHORT count, codepage;
    std::memcpy(&count, data, 2);
    std::memcpy(&codepage, data + 2, 2);
    // The count comes from the data itself, so it is checked against size before anything is
    // copied. With ACCEL at 6 bytes, a count of 3 needs 4 + 18 = 22 bytes; extra bytes after that
    // are ignored.
    if (size < 4 + static_cast<ULONG>(count) * sizeof(ACCEL))
        return NULLHANDLE;
    AccelTable t;
    t.codepage = codepage;
    t.entries.resize(count);
    std::memcpy(t.entries.data(), data + 4, count * sizeof(ACCEL));
    std::lock_guard<std::mutex> guard(accels().lock);
    HACCEL h = accels().next++;
    accels().tables[h] = std::move(t);
    return h;
}

// Decides whether one table entry answers a WM_CHAR, given its flags, character and virtual key.
// Key releases match nothing, so a command comes from the press alone.
bool keyMatches(const ACCEL &a, USHORT fs, USHORT ch, USHORT vk) {
    if (fs & KC_KEYUP)
        return false;
    const USHORT mods = AF_SHIFT | AF_CONTROL | AF_ALT;
    // The message's KC_ bits are turned into AF_ bits so that they can be compared with the
    // entry's.
    USHORT have = ((fs & KC_SHIFT) ? AF_SHIFT : 0) | ((fs & KC_CTRL) ? AF_CONTROL : 0) |
                  ((fs & KC_ALT) ? AF_ALT : 0);
    if (a.fs & AF_VIRTUALKEY) {
        if (!(fs & KC_VIRTUALKEY) || vk != a.key)
            return false;
        // Virtual keys need exactly the named modifiers: an entry for plain F3 does not answer
        // Shift+F3.
        return (a.fs & mods) == have;
    }
    if (a.fs & AF_SCANCODE)
        return false;
    // Character accelerators ignore case, as PM's do; Shift counts only when the entry names it.
    if (!(fs & KC_CHAR))
        return false;
    // Folds ASCII alone; codes from 128 up must be equal to match.
    auto fold = [](USHORT c) { return c < 128 ? static_cast<USHORT>(std::toupper(c)) : c; };
    if (fold(ch) != fold(a.key))
        return false;
    // An entry for Ctrl+S also takes Ctrl+Shift+S, because Shift is masked out of both sides. An
    // entry that names Shift still fails without it, and Ctrl and Alt must agree exactly.
    USHORT need = a.fs & mods;
    return (have & ~AF_SHIFT) == (need & ~AF_SHIFT) && (!(need & AF_SHIFT) || (have & AF_SHIFT));
}

// The first matching entry in table order wins. It is copied to out because the table may be
// destroyed once the lock is released; out is left untouched on false.
bool lookup(HACCEL h, USHORT fs, USHORT ch, USHORT vk, ACCEL *out) {
    std::lock_guard<std::mutex> guard(accels().lock);
    auto it = accels().tables.find(h);
    if (it == accels().tables.end())
        return false;
    for (const ACCEL &a : it->second.entries)
        if (keyMatches(a, fs, ch, vk)) {
            *out = a;
            return true;
        }
    return false;
}

// Turns the WM_CHAR into a command message in place. Both parameters are overwritten, so callers
// must have read the key out of them first. AF_SYSCOMMAND takes precedence over AF_HELP when an
// entry has both.
void translate(PQMSG pqmsg, HWND frame, const ACCEL &a) {
    pqmsg->hwnd = frame;
    pqmsg->msg = (a.fs & AF_SYSCOMMAND) ? WM_SYSCOMMAND : (a.fs & AF_HELP) ? WM_HELP : WM_COMMAND;
    pqmsg->mp1 = MPFROMSHORT(a.cmd);
    pqmsg->mp2 = MPFROM2SHORT(CMDSRC_ACCELERATOR, FALSE);
}

} // namespace

namespace os2::pm {

// Searches linearly and returns the first entry with this type and id. The data pointer leads to
// the module's own bytes, not a copy, and both outputs are written on success only.
bool findResource(HMODULE hmod, ULONG type, ULONG id, const unsigned char **data, ULONG *size) {
    void *handle = os2::modules::nativeHandle(hmod);
    if (handle == nullptr)
        return false;
    auto *table = static_cast<const ResourceTable *>(::dlsym(handle, "os2_resource_table"));
    if (table == nullptr || table->magic != kResourceMagic)
        return false;
    for (unsigned long i = 0; i < table->count; ++i) {
        if (table->entries[i].type == type && table->entries[i].id == id) {
            *data = table->entries[i].data;
            *size = table->entries[i].cb;
            return true;
        }
    }
    return false;
}

// Expects a WM_CHAR and returns true once it has rewritten it as a command. Tables are tried from
// the most specific to the most general: those bound to windows, then the queue's, then the
// system's.
bool translateAccelerators(HAB hab, PQMSG pqmsg) {
    USHORT fs = SHORT1FROMMP(pqmsg->mp1);
    USHORT ch = SHORT1FROMMP(pqmsg->mp2);
    USHORT vk = SHORT2FROMMP(pqmsg->mp2);
    // Alt pressed and let go with no other key between (KC_LONEKEY) enters or leaves the action
    // bar.
    bool altKey = (fs & KC_VIRTUALKEY) && (vk == VK_ALT || vk == VK_ALTGRAF);
    // No release goes past this block, so the tables below see presses only.
    if (fs & KC_KEYUP) {
        if (!altKey || !(fs & KC_LONEKEY))
            return false;
        HWND top = NULLHANDLE;
        // Climbs until the parent is the desktop (0x80000001) or the object window (0x80000002),
        // leaving top at the last window below it. If a query fails midway, top is the window
        // reached so far.
        for (HWND h = pqmsg->hwnd; h != NULLHANDLE && h != 0x80000001u && h != 0x80000002u;) {
            top = h;
            os2wire::WinInfo info;
            if (!queryInfo(h, &info, nullptr))
                break;
            h = info.parent;
        }
        if (top == NULLHANDLE)
            return false;
        translate(pqmsg, top,
                  ACCEL{AF_VIRTUALKEY | AF_SYSCOMMAND | AF_LONEKEY, VK_ALT, SC_APPMENU});
        return true;
    }

    // The nearest window up the parent chain that has a table, then the queue's table.
    HWND frame = NULLHANDLE;
    HWND top = NULLHANDLE;
    for (HWND h = pqmsg->hwnd; h != NULLHANDLE && h != 0x80000001u && h != 0x80000002u;) {
        top = h;
        ACCEL a;
        HACCEL table = NULLHANDLE;
        {
            // The lock covers this search alone: lookup takes the same mutex, which is not
            // recursive, and queryInfo below waits for the server.
            std::lock_guard<std::mutex> guard(accels().lock);
            auto it = accels().byFrame.find(h);
            if (it != accels().byFrame.end())
                table = it->second;
        }
        if (table != NULLHANDLE && frame == NULLHANDLE && lookup(table, fs, ch, vk, &a)) {
            // The command goes to the window that the table is bound to, not to the one the key
            // was meant for.
            translate(pqmsg, h, a);
            return true;
        }
        os2wire::WinInfo info;
        if (!queryInfo(h, &info, nullptr))
            break;
        h = info.parent;
    }
    HACCEL queueTable = NULLHANDLE;
    {
        std::lock_guard<std::mutex> guard(accels().lock);
        auto it = accels().byQueue.find(hab);
        if (it != accels().byQueue.end())
            queueTable = it->second;
    }
    ACCEL a;
    // The queue's table belongs to no window, so its commands go to the top window found by the
    // climb.
    if (queueTable != NULLHANDLE && top != NULLHANDLE && lookup(queueTable, fs, ch, vk, &a)) {
        translate(pqmsg, top, a);
        return true;
    }
    // The system's own table: the system menu's keys, and F10 for the action bar.
    static constexpr ACCEL kSystem[] = {
        {AF_VIRTUALKEY | AF_ALT | AF_SYSCOMMAND, VK_F4, SC_CLOSE},
        {AF_VIRTUALKEY | AF_ALT | AF_SYSCOMMAND, VK_F5, SC_RESTORE},
        {AF_VIRTUALKEY | AF_ALT | AF_SYSCOMMAND, VK_F7, SC_MOVE},
        {AF_VIRTUALKEY | AF_ALT | AF_SYSCOMMAND, VK_F8, SC_SIZE},
        {AF_VIRTUALKEY | AF_ALT | AF_SYSCOMMAND, VK_F9, SC_MINIMIZE},
        {AF_VIRTUALKEY | AF_ALT | AF_SYSCOMMAND, VK_F10, SC_MAXIMIZE},
        {AF_VIRTUALKEY | AF_ALT | AF_SYSCOMMAND, VK_F11, SC_HIDE},
        {AF_VIRTUALKEY | AF_ALT | AF_SYSCOMMAND, VK_SPACE, SC_SYSMENU},
        {AF_VIRTUALKEY | AF_SYSCOMMAND, VK_F10, SC_APPMENU},
    };
    // No system key uses Ctrl or Shift, so Ctrl+F10 and Shift+F10 stay ordinary keys.
    if (top == NULLHANDLE || !(fs & KC_VIRTUALKEY) || (fs & (KC_CTRL | KC_SHIFT)))
        return false;
    for (const ACCEL &a : kSystem) {
        // Alt must agree both ways, which tells the two F10 entries apart: Alt+F10 gives
        // SC_MAXIMIZE, F10 alone SC_APPMENU.
        bool alt = (a.fs & AF_ALT) != 0;
        if (a.key == vk && alt == ((fs & KC_ALT) != 0)) {
            translate(pqmsg, top, a);
            return true;
        }
    }
    return false;
}

} // namespace os2::pm

using namespace os2::pm;

extern "C" {

APIRET APIENTRY DosGetResource(HMODULE hmod, ULONG idType, ULONG idName, PPVOID ppb) {
    OS2_FAULT_RC("DosGetResource", ERROR_INVALID_PARAMETER);
    if (ppb == nullptr)
        return ERROR_INVALID_PARAMETER;
    const unsigned char *data;
    ULONG size;
    // Asked before the search because findResource answers false both for a bad module and for a
    // missing resource, and the caller gets a different code for each.
    if (os2::modules::nativeHandle(hmod) == nullptr)
        return ERROR_INVALID_HANDLE;
    if (!findResource(hmod, idType, idName, &data, &size))
        return 0x0715; // ERROR_RESOURCE_NOT_FOUND (1813)
    *ppb = const_cast<unsigned char *>(data);
    return NO_ERROR;
}

// DosGetResource hands out a pointer into the module and allocates nothing, so there is nothing to
// release here.
APIRET APIENTRY DosFreeResource(PVOID pb) {
    return pb != nullptr ? NO_ERROR : ERROR_INVALID_PARAMETER;
}

APIRET APIENTRY DosQueryResourceSize(HMODULE hmod, ULONG idt, ULONG idn, PULONG pulsize) {
    OS2_FAULT_RC("DosQueryResourceSize", ERROR_INVALID_PARAMETER);
    const unsigned char *data;
    ULONG size;
    if (pulsize == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (!findResource(hmod, idt, idn, &data, &size))
        return 0x0715;
    *pulsize = size;
    return NO_ERROR;
}

// Finds the table in the module and registers a private copy of it. The error tells a missing
// resource from one whose bytes addTable refuses.
HACCEL APIENTRY WinLoadAccelTable(HAB, HMODULE hmod, ULONG idAccelTable) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinLoadAccelTable", &code)) {
        setError(code ? code : PMERR_RESOURCE_NOT_FOUND);
        return NULLHANDLE;
    }
    const unsigned char *data;
    ULONG size;
    if (!findResource(hmod, RT_ACCELTABLE, idAccelTable, &data, &size)) {
        setError(PMERR_RESOURCE_NOT_FOUND);
        return NULLHANDLE;
    }
    HACCEL h = addTable(data, size);
    if (h == NULLHANDLE)
        setError(PMERR_INVALID_RESOURCE_FORMAT);
    return h;
}

// Relies on ACCELTABLE having the resource's own layout, with count and codepage ahead of the
// entries, so that addTable can read either. The caller must really have cAccel entries behind the
// pointer.
HACCEL APIENTRY WinCreateAccelTable(HAB, PACCELTABLE pAccelTable) {
    if (pAccelTable == nullptr) {
        setError(PMERR_INVALID_PARAMETERS);
        return NULLHANDLE;
    }
    ULONG size = 4 + pAccelTable->cAccel * sizeof(ACCEL);
    return addTable(reinterpret_cast<const unsigned char *>(pAccelTable), size);
}

BOOL APIENTRY WinDestroyAccelTable(HACCEL haccel) {
    std::lock_guard<std::mutex> guard(accels().lock);
    if (accels().tables.erase(haccel) == 0) {
        setError(PMERR_INVALID_HACCEL);
        return FALSE;
    }
    // Bindings go in the same locked step as the table, so no window or queue is left holding a
    // dead handle.
    std::erase_if(accels().byFrame, [haccel](const auto &p) { return p.second == haccel; });
    std::erase_if(accels().byQueue, [haccel](const auto &p) { return p.second == haccel; });
    return TRUE;
}

// Binds a table to a frame, or to the whole queue when hwndFrame is NULLHANDLE. A NULLHANDLE table
// removes the binding, which is why it skips the existence check; the table itself stays
// registered.
BOOL APIENTRY WinSetAccelTable(HAB hab, HACCEL haccel, HWND hwndFrame) {
    std::lock_guard<std::mutex> guard(accels().lock);
    if (haccel != NULLHANDLE && accels().tables.count(haccel) == 0) {
        setError(PMERR_INVALID_HACCEL);
        return FALSE;
    }
    if (hwndFrame == NULLHANDLE) {
        if (haccel == NULLHANDLE)
            accels().byQueue.erase(hab);
        else
            accels().byQueue[hab] = haccel;
    } else if (haccel == NULLHANDLE) {
        accels().byFrame.erase(hwndFrame);
    } else {
        accels().byFrame[hwndFrame] = haccel;
    }
    return TRUE;
}

// Reports the binding of exactly this window or queue, without climbing to parents. NULLHANDLE
// means none and sets no error.
HACCEL APIENTRY WinQueryAccelTable(HAB hab, HWND hwndFrame) {
    std::lock_guard<std::mutex> guard(accels().lock);
    if (hwndFrame == NULLHANDLE) {
        auto it = accels().byQueue.find(hab);
        return it == accels().byQueue.end() ? NULLHANDLE : it->second;
    }
    auto it = accels().byFrame.find(hwndFrame);
    return it == accels().byFrame.end() ? NULLHANDLE : it->second;
}

// Tries the one table given and ignores all bindings and the system's keys; a match is addressed
// to hwnd as passed.
BOOL APIENTRY WinTranslateAccel(HAB, HWND hwnd, HACCEL haccel, PQMSG pqmsg) {
    if (pqmsg == nullptr || pqmsg->msg != WM_CHAR)
        return FALSE;
    ACCEL a;
    if (!lookup(haccel, SHORT1FROMMP(pqmsg->mp1), SHORT1FROMMP(pqmsg->mp2),
                SHORT2FROMMP(pqmsg->mp2), &a))
        return FALSE;
    translate(pqmsg, hwnd, a);
    return TRUE;
}

} // extern "C"
