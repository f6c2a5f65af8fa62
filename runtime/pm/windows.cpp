// Windows of this process: classes, window procedures, window words, and the server's view of
// every window (geometry, text, relations), which is system-wide.
#include "pm.h"
#include "windows_table.h"

#include "core/fault.h"
#include "core/link.h"
#include "core/sharedstate.h"
#include "core/process.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace os2::pm {
namespace {

// What WinRegisterClass records under a name. WinCreateWindow copies proc and cbWindowData into
// the new window, so registering the name again changes later windows and leaves existing ones as
// they are.
struct WindowClass {
    PFNWP proc = nullptr;
    ULONG style = 0;
    ULONG cbWindowData = 0;
};

// Registered classes by the name className returns, so a class given by number sits here under a
// key such as "#3". Hold lock for any access to byName.
class Classes {
  public:
    std::mutex lock;
    std::map<std::string, WindowClass> byName;
};

Classes &classes() {
    static Classes *c = new Classes;
    return *c;
}

// Asks the server about a window of any process. The answer is a WinInfo followed by the window's
// text. On failure the thread's error is set, with PMERR_INVALID_HWND standing in when the server
// gave no code, and the outputs are untouched.
bool serverQuery(HWND hwnd, os2wire::WinInfo *info, std::string *text = nullptr) {
    os2wire::WinRef ref{hwnd, 0};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpWinQuery, &ref, sizeof ref, &a) || a.reply.rc != 0 ||
        a.extraSize < sizeof *info) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HWND);
        return false;
    }
    std::memcpy(info, a.extra, sizeof *info);
    // The text is bounded by what is left of the answer, so a missing terminator cannot carry the
    // read past its end.
    if (text != nullptr)
        text->assign(reinterpret_cast<const char *>(a.extra + sizeof *info),
                     strnlen(reinterpret_cast<const char *>(a.extra + sizeof *info),
                             a.extraSize - sizeof *info));
    return true;
}

// A window's place, relations and style: from the state page when it holds the window, else
// asked of the server (which also says why not, in the thread's error).
// The handle the server and the state page know a window by.
uint32_t serverHandle(HWND hwnd) {
    return hwnd == HWND_DESKTOP  ? 0x80000001u
           : hwnd == HWND_OBJECT ? 0x80000002u
                                 : static_cast<uint32_t>(hwnd);
}

bool windowState(HWND hwnd, os2wire::statepage::WindowState *out) {
    if (os2::sharedstate::window(serverHandle(hwnd), out))
        return true;
    // The slow path costs a round trip to the server. It fills in just the fields listed below;
    // children is not among them, so code that needs the child count reads the state page
    // directly, as localChildFromId does.
    os2wire::WinInfo info;
    if (!serverQuery(hwnd, &info))
        return false;
    *out = os2wire::statepage::WindowState{info.hwnd,  info.pid, info.tid,   info.parent,
                                           info.owner, info.id,  info.style, info.x,
                                           info.y,     info.cx,  info.cy};
    return true;
}

} // namespace

// The one table of this process's windows, shared by all its threads and guarded by its lock. It
// is never deleted, so it outlives static destructors.
WindowsTable &windowsTable() {
    static WindowsTable *t = new WindowsTable;
    return *t;
}

// GCC 12 at -O3 reports a bogus -Wrestrict overlap inside std::string's concatenation of a short
// literal (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// Gives the key under which a class is registered. A pointer value with 0xffff in its upper half
// is a number rather than an address: 0xffff0003 becomes "#3". Real names may have 1 to 63
// characters; null, empty or longer ones give "", which WinRegisterClass refuses.
std::string className(PCSZ pszClass) {
    uintptr_t v = reinterpret_cast<uintptr_t>(pszClass);
    if (pszClass == nullptr)
        return "";
    // Must come before strnlen, since such a value points to no string and reading through it
    // would fault.
    if ((v & 0xffff0000u) == 0xffff0000u)
        return "#" + std::to_string(v & 0xffff);
    size_t len = strnlen(pszClass, 64);
    return len == 0 || len >= 64 ? "" : std::string(pszClass, len);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool isLocal(HWND hwnd) {
    std::lock_guard<std::mutex> guard(windowsTable().lock);
    return windowsTable().byHandle.count(hwnd) != 0;
}

// True for the thread that created the window. A window of another process is not in the table and
// gives false.
bool ownedByCallingThread(HWND hwnd) {
    std::lock_guard<std::mutex> guard(windowsTable().lock);
    auto it = windowsTable().byHandle.find(hwnd);
    return it != windowsTable().byHandle.end() && it->second.tid == os2::process::threadId();
}

HAB habOf(HWND hwnd) {
    std::lock_guard<std::mutex> guard(windowsTable().lock);
    auto it = windowsTable().byHandle.find(hwnd);
    return it == windowsTable().byHandle.end() ? NULLHANDLE : it->second.hab;
}

// Hands out a copy, so the caller can use it without the lock, but later changes such as a new
// procedure do not show in it. WinDestroyWindow therefore takes a fresh copy for each handle.
bool localWindow(HWND hwnd, LocalWindow *out) {
    std::lock_guard<std::mutex> guard(windowsTable().lock);
    auto it = windowsTable().byHandle.find(hwnd);
    if (it == windowsTable().byHandle.end())
        return false;
    *out = it->second;
    return true;
}

// Gives 0 for a window already marked destroying, as for an unknown one, although its entry is
// still in the table. procOf makes no such distinction, so the procedure can still be found while
// WM_DESTROY is handled.
uint32_t windowThread(HWND hwnd) {
    std::lock_guard<std::mutex> guard(windowsTable().lock);
    auto it = windowsTable().byHandle.find(hwnd);
    return it == windowsTable().byHandle.end() || it->second.destroying ? 0 : it->second.tid;
}

PFNWP procOf(HWND hwnd) {
    std::lock_guard<std::mutex> guard(windowsTable().lock);
    auto it = windowsTable().byHandle.find(hwnd);
    return it == windowsTable().byHandle.end() ? nullptr : it->second.proc;
}

// Goes straight to the server even for local windows; callers that need only place, relations or
// style use windowState, which tries the state page first.
bool queryInfo(HWND hwnd, os2wire::WinInfo *info, std::string *text) {
    return serverQuery(hwnd, info, text);
}

std::string localClassName(HWND hwnd) {
    LocalWindow w;
    return localWindow(hwnd, &w) ? w.className : std::string();
}

} // namespace os2::pm

using namespace os2::pm;

namespace {

uint32_t handleOf(HWND h) {
    return static_cast<uint32_t>(h);
}

// Drops one of this process's windows from the table; the table's lock is held.
void forgetLocked(HWND hwnd) {
    // byHandle and byParent describe the same windows and have to change together. The parent is
    // read from the entry, so the sibling list is cleaned before the entry is erased, and an
    // emptied list is removed with its key.
    WindowsTable &table = windowsTable();
    auto it = table.byHandle.find(hwnd);
    if (it == table.byHandle.end())
        return;
    if (auto siblings = table.byParent.find(it->second.parent); siblings != table.byParent.end()) {
        std::erase(siblings->second, hwnd);
        if (siblings->second.empty())
            table.byParent.erase(siblings);
    }
    table.byHandle.erase(it);
}

// WinWindowFromID without the server, when the state page shows that every child of the parent
// is one of this process's and that at most one of them has the id (the server picks the
// topmost of several, and only it knows their order); false when only the server can tell.
bool localChildFromId(uint32_t parent, ULONG id, HWND *found) {
    namespace sp = os2wire::statepage;
    // The child count is read before and after the search, and the answer holds only if the two
    // agree. On false, found may already have been written and must be ignored.
    sp::WindowState before;
    if (!os2::sharedstate::window(parent, &before))
        return false;
    *found = NULLHANDLE;
    if (before.children == 0)
        return true;
    std::vector<HWND> mine;
    {
        std::lock_guard<std::mutex> guard(windowsTable().lock);
        auto it = windowsTable().byParent.find(parent);
        // Fewer local children than the state page counts means that some belong to another
        // process. With 3 children on the page and 2 in the table, the server has to be asked.
        if (it == windowsTable().byParent.end() || it->second.size() < before.children)
            return false;
        // Copied so that the state page is read without holding the table's lock.
        mine = it->second;
    }
    uint32_t known = 0, matches = 0;
    for (HWND c : mine) {
        sp::WindowState child;
        // A window that has gone from the page or now has another parent is not counted. This
        // leaves known short if it was one of the children, which sends the caller to the server.
        if (!os2::sharedstate::window(static_cast<uint32_t>(c), &child) || child.parent != parent)
            continue;
        ++known;
        if (child.id == id) {
            *found = c;
            ++matches;
        }
    }
    // Counted against a parent that has not changed meanwhile.
    sp::WindowState after;
    // True with no match is a full answer as well: found is NULLHANDLE and WinWindowFromID returns
    // that without asking the server.
    return known == before.children && matches <= 1 && os2::sharedstate::window(parent, &after) &&
           after.children == before.children;
}

// Rectangle-free notifications of a position change, sent to the window as PM does.
void notifyPosition(HWND hwnd, const os2wire::Reply &old, LONG x, LONG y, LONG cx, LONG cy,
                    ULONG fl) {
    // The server's reply holds the state before the change: x, y, cx, cy and style in values 0 to
    // 4. Comparing with it keeps calls that change nothing silent.
    LONG ox = static_cast<LONG>(old.value[0]), oy = static_cast<LONG>(old.value[1]);
    LONG ocx = static_cast<LONG>(old.value[2]), ocy = static_cast<LONG>(old.value[3]);
    bool wasVisible = (old.value[4] & WS_VISIBLE) != 0;
    if ((fl & SWP_SHOW) && !wasVisible)
        WinSendMsg(hwnd, WM_SHOW, MPFROMLONG(TRUE), 0);
    if ((fl & SWP_HIDE) && wasVisible)
        WinSendMsg(hwnd, WM_SHOW, MPFROMLONG(FALSE), 0);
    // WM_SIZE carries the old size first and the new one second. Going from 100 by 50 to 200 by 50
    // sends (100, 50) and (200, 50); setting 100 by 50 again sends nothing.
    if ((fl & SWP_SIZE) && (cx != ocx || cy != ocy))
        WinSendMsg(hwnd, WM_SIZE, MPFROM2SHORT(ocx, ocy), MPFROM2SHORT(cx, cy));
    if ((fl & SWP_MOVE) && (x != ox || y != oy))
        WinSendMsg(hwnd, WM_MOVE, 0, 0);
}

} // namespace

extern "C" {

BOOL APIENTRY WinRegisterClass(HAB hab, PCSZ pszClassName, PFNWP pfnWndProc, ULONG flStyle,
                               ULONG cbWindowData) {
    uint32_t code = 0;
    // Fault injection: when an armed fault hits this call, it fails before changing anything, with
    // the fault's code or, if that is zero, the default named here. The other entry points with
    // this block work alike.
    if (os2::fault::armed() && os2::fault::hit("WinRegisterClass", &code)) {
        setError(code ? code : PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    std::string name = className(pszClassName);
    if (hab == NULLHANDLE || name.empty() || cbWindowData > 1024) {
        setError(name.empty() ? PMERR_INVALID_STRING_PARM : PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(classes().lock);
    // Registering a name again replaces the earlier class without an error.
    classes().byName[name] = WindowClass{pfnWndProc, flStyle, cbWindowData};
    return TRUE;
}

// Creates the window on the server, enters it in this process's table, then runs its procedure
// with WM_CREATE. The order matters: the procedure may call back with the new handle, so both
// sides must know the window by then. WM_SIZE and WM_SHOW follow once creation has been accepted.
HWND APIENTRY WinCreateWindow(HWND hwndParent, PCSZ pszClass, PCSZ pszName, ULONG flStyle, LONG x,
                              LONG y, LONG cx, LONG cy, HWND hwndOwner, HWND hwndInsertBehind,
                              ULONG id, PVOID pCtlData, PVOID pPresParams) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinCreateWindow", &code)) {
        setError(code ? code : PMERR_INVALID_PARAMETERS);
        return NULLHANDLE;
    }
    if (!hasQueue()) {
        setError(PMERR_NO_MSG_QUEUE);
        return NULLHANDLE;
    }
    std::string name = className(pszClass);
    WindowClass cls;
    {
        // The class is copied and the lock released before the server call and WM_CREATE, because
        // the procedure may itself register classes or create windows, and this mutex is not
        // recursive.
        std::lock_guard<std::mutex> guard(classes().lock);
        auto it = classes().byName.find(name);
        if (it == classes().byName.end()) {
            setError(PMERR_INVALID_PARAMETERS);
            return NULLHANDLE;
        }
        cls = it->second;
    }
    os2wire::WinCreate req{};
    req.parent = handleOf(hwndParent);
    req.owner = handleOf(hwndOwner);
    req.behind = handleOf(hwndInsertBehind);
    req.id = id;
    // These class bits become part of the window's own style; the full class style travels
    // separately in classStyle.
    req.style = flStyle | (cls.style & (CS_CLIPCHILDREN | CS_CLIPSIBLINGS | CS_PARENTCLIP |
                                        CS_SAVEBITS | CS_SYNCPAINT));
    req.x = x;
    req.y = y;
    req.cx = cx;
    req.cy = cy;
    req.classStyle = cls.style;
    // req was zeroed and the last byte is left alone, so the name is terminated even when it is
    // cut.
    std::strncpy(req.className, name.c_str(), sizeof req.className - 1);
    const char *text = pszName != nullptr ? pszName : "";
    // Text is cut at 32768 bytes. A cut text has no terminator of its own, so the nul goes as a
    // separate part.
    size_t textLen = std::min<size_t>(std::strlen(text), 32 * 1024);
    char nul = 0;
    os2wire::Part parts[3] = {{&req, sizeof req}, {text, textLen}, {&nul, 1}};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpWinCreate, parts, 3, &a) || a.reply.rc != 0) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_NOT_IN_A_PM_SESSION);
        return NULLHANDLE;
    }
    HWND hwnd = a.reply.value[0];
    {
        // Nothing that calls a window procedure may run in this block, since table lookups such as
        // procOf take the same lock.
        std::lock_guard<std::mutex> guard(windowsTable().lock);
        LocalWindow w;
        w.proc = cls.proc;
        w.words.assign(cls.cbWindowData, 0);
        w.hab = currentHab();
        w.tid = os2::process::threadId();
        // Kept in the server's form so that byParent has one key per parent: a window made under
        // HWND_DESKTOP and one made under 0x80000001 land in the same list.
        w.parent = serverHandle(hwndParent);
        w.id = id;
        w.style = req.style;
        w.className = name;
        windowsTable().byParent[w.parent].push_back(hwnd);
        windowsTable().byHandle[hwnd] = w;
        // Raised after the new entry is written. With release order, a reader that sees the new
        // count through an acquire load also sees the writes made before it.
        windowsTable().changes.fetch_add(1, std::memory_order_release);
    }
    CREATESTRUCT cs{};
    cs.pPresParams = pPresParams;
    cs.pCtlData = pCtlData;
    cs.id = id;
    cs.hwndInsertBehind = hwndInsertBehind;
    cs.hwndOwner = hwndOwner;
    cs.cy = cy;
    cs.cx = cx;
    cs.y = y;
    cs.x = x;
    cs.flStyle = req.style;
    cs.pszText = const_cast<PSZ>(text);
    cs.pszClass = const_cast<PSZ>(pszClass);
    cs.hwndParent = hwndParent;
    PFNWP proc = cls.proc;
    // A TRUE answer to WM_CREATE refuses the window.
    if (proc != nullptr && proc(hwnd, WM_CREATE, pCtlData, &cs) != 0) {
        // The procedure's own reason (a missing resource, say) is the one the caller gets.
        ERRORID reason = WinGetLastError(currentHab());
        WinDestroyWindow(hwnd);
        setError(reason != 0 ? reason : PMERR_INVALID_PARAMETERS);
        return NULLHANDLE;
    }
    // The procedure may destroy its own window during WM_CREATE and still answer 0, so the handle
    // is checked again before any more messages are sent to it.
    if (!WinIsWindow(currentHab(), hwnd))
        return NULLHANDLE; // destroyed while it was being created
    // The old size is given as 0 by 0, because the window had none before.
    if (cx != 0 || cy != 0)
        WinSendMsg(hwnd, WM_SIZE, 0, MPFROM2SHORT(cx, cy));
    if (flStyle & WS_VISIBLE)
        WinSendMsg(hwnd, WM_SHOW, MPFROMLONG(TRUE), 0);
    return hwnd;
}

// Destroys a window in steps: the server names the windows affected, those of this process get
// WM_DESTROY, the server is told that this is done, and the entries are dropped from the table.
// Handles stay valid for the procedures until the last two steps.
BOOL APIENTRY WinDestroyWindow(HWND hwnd) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinDestroyWindow", &code)) {
        setError(code ? code : PMERR_INVALID_HWND);
        return FALSE;
    }
    os2wire::WinRef ref{handleOf(hwnd), 0};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpWinDestroy, &ref, sizeof ref, &a) || a.reply.rc != 0) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HWND);
        return FALSE;
    }
    // The server's answer is a plain array of 32-bit handles, so 12 bytes mean three windows.
    std::vector<uint32_t> order(a.extraSize / sizeof(uint32_t));
    std::memcpy(order.data(), a.extra, order.size() * sizeof(uint32_t));
    // WM_DESTROY goes to the window, then to its children, while all of them still exist.
    for (uint32_t h : order) {
        LocalWindow w;
        // Skips windows of other processes, which are not in this table, and those already marked.
        // A WM_DESTROY handler that destroys one of these windows itself thus causes no second
        // WM_DESTROY.
        if (!localWindow(h, &w) || w.destroying)
            continue;
        {
            // Marked before the message goes out, and the lock is released again first, because
            // the procedure will call functions that take it.
            std::lock_guard<std::mutex> guard(windowsTable().lock);
            windowsTable().byHandle[h].destroying = true;
            windowsTable().changes.fetch_add(1, std::memory_order_release);
        }
        if (w.proc != nullptr)
            WinSendMsg(h, WM_DESTROY, 0, 0);
    }
    os2::link::Answer done;
    // Sent after the last WM_DESTROY, since the handlers may still query their windows. The result
    // is not looked at: the local entries go either way.
    os2::link::call(os2wire::kOpWinDestroyDone, &ref, sizeof ref, &done);
    {
        std::lock_guard<std::mutex> guard(windowsTable().lock);
        for (uint32_t h : order)
            forgetLocked(h);
        windowsTable().changes.fetch_add(1, std::memory_order_release);
    }
    return TRUE;
}

// Replaces the procedure of this one window, not of its class, and returns the old one so that the
// new procedure can pass messages on to it. Only windows of this process can be subclassed.
PFNWP APIENTRY WinSubclassWindow(HWND hwnd, PFNWP pfnwp) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinSubclassWindow", &code)) {
        setError(code ? code : PMERR_INVALID_HWND);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(windowsTable().lock);
    auto it = windowsTable().byHandle.find(hwnd);
    if (it == windowsTable().byHandle.end() || pfnwp == nullptr) {
        setError(pfnwp == nullptr ? PMERR_INVALID_PARAMETERS : PMERR_INVALID_HWND);
        return nullptr;
    }
    PFNWP old = it->second.proc;
    it->second.proc = pfnwp;
    // Counted because the procedure has changed; the setters for style, id and window words below
    // do not touch the counter.
    windowsTable().changes.fetch_add(1, std::memory_order_release);
    return old;
}

// Writes the style or a 4-byte window word of a local window. The style is changed in this table
// only; the server is not told.
BOOL APIENTRY WinSetWindowULong(HWND hwnd, LONG index, ULONG ul) {
    std::lock_guard<std::mutex> guard(windowsTable().lock);
    auto it = windowsTable().byHandle.find(hwnd);
    if (it == windowsTable().byHandle.end()) {
        setError(PMERR_INVALID_HWND);
        return FALSE;
    }
    if (index == QWL_STYLE) {
        it->second.style = ul;
        return TRUE;
    }
    // QWL_STYLE is negative and must be handled above, since this test refuses negative indexes.
    // With 8 bytes of window data, index 4 is the last that fits: 4 + 4 = 8, while 5 + 4 = 9 is
    // refused.
    if (index < 0 || static_cast<size_t>(index) + 4 > it->second.words.size()) {
        setError(PMERR_PARAMETER_OUT_OF_RANGE);
        return FALSE;
    }
    // Copied as bytes because the index need not be a multiple of 4.
    std::memcpy(it->second.words.data() + index, &ul, 4);
    return TRUE;
}

// Works for windows of this process only. A return of 0 may be the stored value or a failure; on
// failure the thread's error has been set.
ULONG APIENTRY WinQueryWindowULong(HWND hwnd, LONG index) {
    std::lock_guard<std::mutex> guard(windowsTable().lock);
    auto it = windowsTable().byHandle.find(hwnd);
    if (it == windowsTable().byHandle.end()) {
        setError(PMERR_INVALID_HWND);
        return 0;
    }
    if (index == QWL_STYLE)
        return it->second.style;
    if (index == QWP_PFNWP)
        return static_cast<ULONG>(reinterpret_cast<uintptr_t>(it->second.proc));
    if (index < 0 || static_cast<size_t>(index) + 4 > it->second.words.size()) {
        setError(PMERR_PARAMETER_OUT_OF_RANGE);
        return 0;
    }
    ULONG v;
    std::memcpy(&v, it->second.words.data() + index, 4);
    return v;
}

// The 2-byte counterpart of WinSetWindowULong, with QWS_ID in place of the style. The id is
// changed in this process's table and not on the server.
BOOL APIENTRY WinSetWindowUShort(HWND hwnd, LONG index, USHORT us) {
    std::lock_guard<std::mutex> guard(windowsTable().lock);
    auto it = windowsTable().byHandle.find(hwnd);
    if (it == windowsTable().byHandle.end()) {
        setError(PMERR_INVALID_HWND);
        return FALSE;
    }
    if (index == QWS_ID) {
        it->second.id = us;
        return TRUE;
    }
    if (index < 0 || static_cast<size_t>(index) + 2 > it->second.words.size()) {
        setError(PMERR_PARAMETER_OUT_OF_RANGE);
        return FALSE;
    }
    std::memcpy(it->second.words.data() + index, &us, 2);
    return TRUE;
}

USHORT APIENTRY WinQueryWindowUShort(HWND hwnd, LONG index) {
    {
        // This block ends before the fallback below, so the lock is not held while the server may
        // be asked. For a local window the table's answer is final, including an index out of
        // range.
        std::lock_guard<std::mutex> guard(windowsTable().lock);
        auto it = windowsTable().byHandle.find(hwnd);
        if (it != windowsTable().byHandle.end()) {
            if (index == QWS_ID)
                return static_cast<USHORT>(it->second.id);
            if (index < 0 || static_cast<size_t>(index) + 2 > it->second.words.size()) {
                setError(PMERR_PARAMETER_OUT_OF_RANGE);
                return 0;
            }
            USHORT v;
            std::memcpy(&v, it->second.words.data() + index, 2);
            return v;
        }
    }
    os2wire::statepage::WindowState info;
    // Another process's window words cannot be reached from here; its id can, because the state
    // page and the server both carry it.
    if (index == QWS_ID && windowState(hwnd, &info))
        return static_cast<USHORT>(info.id);
    setError(PMERR_INVALID_HWND);
    return 0;
}

// A pointer is kept as a 4-byte word, so it takes 4 bytes of window data and obeys the same range
// check as any ULONG.
BOOL APIENTRY WinSetWindowPtr(HWND hwnd, LONG index, PVOID p) {
    return WinSetWindowULong(hwnd, index, static_cast<ULONG>(reinterpret_cast<uintptr_t>(p)));
}

PVOID APIENTRY WinQueryWindowPtr(HWND hwnd, LONG index) {
    return reinterpret_cast<PVOID>(static_cast<uintptr_t>(WinQueryWindowULong(hwnd, index)));
}

// The server holds the text, so it is changed there first, and the window is told only after the
// server has accepted it. A null pszText sets an empty text.
BOOL APIENTRY WinSetWindowText(HWND hwnd, PCSZ pszText) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinSetWindowText", &code)) {
        setError(code ? code : PMERR_INVALID_HWND);
        return FALSE;
    }
    const char *text = pszText != nullptr ? pszText : "";
    os2wire::WinRef ref{handleOf(hwnd), 0};
    size_t len = std::min<size_t>(std::strlen(text), 32 * 1024);
    char nul = 0;
    os2wire::Part parts[3] = {{&ref, sizeof ref}, {text, len}, {&nul, 1}};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpWinSetText, parts, 3, &a) || a.reply.rc != 0) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HWND);
        return FALSE;
    }
    // The window hears of it, so a frame can pass its new title on to the title bar.
    WNDPARAMS wp{};
    wp.fsStatus = 0x0001; // WPM_TEXT
    wp.cchText = static_cast<ULONG>(len);
    wp.pszText = const_cast<PSZ>(text);
    WinSendMsg(hwnd, WM_SETWINDOWPARAMS, &wp, 0);
    return TRUE;
}

// Returns the number of characters copied, without the terminator. A 10-character text in a buffer
// of 5 gives 4 characters and a nul, and returns 4. A result of 0 means an empty text, no usable
// buffer or an unknown window.
LONG APIENTRY WinQueryWindowText(HWND hwnd, LONG cchBufferMax, PCH pchBuffer) {
    os2wire::WinInfo info;
    std::string text;
    if (!queryInfo(hwnd, &info, &text))
        return 0;
    if (pchBuffer == nullptr || cchBufferMax <= 0)
        return 0;
    LONG n = std::min<LONG>(static_cast<LONG>(text.size()), cchBufferMax - 1);
    std::memcpy(pchBuffer, text.data(), static_cast<size_t>(n));
    pchBuffer[n] = '\0';
    return n;
}

LONG APIENTRY WinQueryWindowTextLength(HWND hwnd) {
    os2wire::WinInfo info;
    std::string text;
    return queryInfo(hwnd, &info, &text) ? static_cast<LONG>(text.size()) : 0;
}

// The server applies the change and replies with the earlier state, which notifyPosition needs to
// work out which messages to send. They go out after the change, so the procedure sees the new
// geometry if it asks.
BOOL APIENTRY WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, LONG x, LONG y, LONG cx, LONG cy,
                              ULONG fl) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinSetWindowPos", &code)) {
        setError(code ? code : PMERR_INVALID_HWND);
        return FALSE;
    }
    os2wire::WinSetPos req{handleOf(hwnd), handleOf(hwndInsertBehind), x, y, cx, cy, fl};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpWinSetPos, &req, sizeof req, &a) || a.reply.rc != 0) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HWND);
        return FALSE;
    }
    os2wire::Reply old = a.reply;
    notifyPosition(hwnd, old, x, y, cx, cy, fl);
    return TRUE;
}

BOOL APIENTRY WinQueryWindowPos(HWND hwnd, PSWP pswp) {
    os2wire::statepage::WindowState info;
    if (pswp == nullptr || !windowState(hwnd, &info))
        return FALSE;
    *pswp = SWP{};
    pswp->x = info.x;
    pswp->y = info.y;
    pswp->cx = info.cx;
    pswp->cy = info.cy;
    pswp->hwnd = hwnd;
    pswp->fl = (info.style & WS_VISIBLE) ? SWP_SHOW : SWP_HIDE;
    return TRUE;
}

// The rectangle is in the window's own coordinates: the origin is always 0, 0, and the size gives
// the right and top edges.
BOOL APIENTRY WinQueryWindowRect(HWND hwnd, PRECTL prclDest) {
    os2wire::statepage::WindowState info;
    if (prclDest == nullptr || !windowState(hwnd, &info))
        return FALSE;
    prclDest->xLeft = 0;
    prclDest->yBottom = 0;
    prclDest->xRight = info.cx;
    prclDest->yTop = info.cy;
    return TRUE;
}

// The zeros for place and size have no effect on the messages, because neither SWP_MOVE nor
// SWP_SIZE is set.
BOOL APIENTRY WinShowWindow(HWND hwnd, BOOL fShow) {
    return WinSetWindowPos(hwnd, NULLHANDLE, 0, 0, 0, 0, fShow ? SWP_SHOW : SWP_HIDE);
}

BOOL APIENTRY WinEnableWindow(HWND hwnd, BOOL fEnable) {
    os2wire::WinRef ref{handleOf(hwnd), fEnable ? 1u : 0u};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpEnable, &ref, sizeof ref, &a) || a.reply.rc != 0) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HWND);
        return FALSE;
    }
    // The reply's first value is the earlier enabled state, so enabling an enabled window sends no
    // WM_ENABLE.
    if ((a.reply.value[0] != 0) != (fEnable != 0))
        WinSendMsg(hwnd, WM_ENABLE, MPFROMLONG(fEnable), 0);
    return TRUE;
}

BOOL APIENTRY WinIsWindow(HAB, HWND hwnd) {
    if (hwnd == HWND_DESKTOP || hwnd == HWND_OBJECT)
        return TRUE;
    os2wire::statepage::WindowState info;
    return windowState(hwnd, &info) ? TRUE : FALSE;
}

BOOL APIENTRY WinIsWindowVisible(HWND hwnd) {
    // A window counts as visible when it and all its ancestors up to the desktop have WS_VISIBLE.
    // A chain that ends at the object window or at no parent is not on screen. The limit of 64
    // levels ends the walk should the parents change into a loop while it runs.
    for (int depth = 0; depth < 64; ++depth) {
        os2wire::statepage::WindowState info;
        if (!windowState(hwnd, &info) || (info.style & WS_VISIBLE) == 0)
            return FALSE;
        if (info.parent == 0x80000001u)
            return TRUE;
        if (info.parent == 0x80000002u || info.parent == 0)
            return FALSE;
        hwnd = info.parent;
    }
    return FALSE;
}

BOOL APIENTRY WinIsWindowEnabled(HWND hwnd) {
    os2wire::statepage::WindowState info;
    return windowState(hwnd, &info) && (info.style & WS_DISABLED) == 0;
}

HWND APIENTRY WinQueryWindow(HWND hwnd, LONG cmd) {
    // Parent and owner are in the state page; the z-order is the server's alone.
    if (os2wire::statepage::WindowState w;
        (cmd == QW_PARENT || cmd == QW_OWNER || cmd == QW_FRAMEOWNER) &&
        os2::sharedstate::window(handleOf(hwnd), &w))
        return cmd == QW_PARENT ? w.parent : w.owner;
    os2wire::WinRelative rel{handleOf(hwnd), static_cast<uint32_t>(cmd)};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpWinRelative, &rel, sizeof rel, &a) || a.reply.rc != 0) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HWND);
        return NULLHANDLE;
    }
    return a.reply.value[0];
}

HWND APIENTRY WinWindowFromID(HWND hwndParent, ULONG id) {
    if (HWND found; localChildFromId(serverHandle(hwndParent), id, &found))
        return found;
    os2wire::WinRelative rel{handleOf(hwndParent), id};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpWinFromId, &rel, sizeof rel, &a) || a.reply.rc != 0) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HWND);
        return NULLHANDLE;
    }
    return a.reply.value[0];
}

HWND APIENTRY WinWindowFromPoint(HWND hwnd, PPOINTL pptl, BOOL fChildren) {
    if (pptl == nullptr)
        return NULLHANDLE;
    os2wire::WinFromPoint fp{handleOf(hwnd), pptl->x, pptl->y, fChildren ? 1u : 0u};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpWinFromPoint, &fp, sizeof fp, &a))
        return NULLHANDLE;
    // The server finds the window, since it alone knows the z-order across processes.
    return a.reply.value[0];
}

// Converts points between two windows' coordinates on the server. The caller's array is rewritten
// only after a complete answer, so a failure leaves it unchanged.
BOOL APIENTRY WinMapWindowPoints(HWND hwndFrom, HWND hwndTo, PPOINTL prgptl, LONG cwpt) {
    if (prgptl == nullptr || cwpt < 0 || cwpt > 4096)
        return FALSE;
    os2wire::MapPoints mp{handleOf(hwndFrom), handleOf(hwndTo), static_cast<uint32_t>(cwpt)};
    // Points travel as x, y pairs of 32-bit integers: 3 points make 6 numbers and 24 bytes, and
    // the answer must have that same length.
    std::vector<int32_t> points(static_cast<size_t>(cwpt) * 2);
    for (LONG i = 0; i < cwpt; ++i) {
        points[2 * i] = prgptl[i].x;
        points[2 * i + 1] = prgptl[i].y;
    }
    os2wire::Part parts[2] = {{&mp, sizeof mp}, {points.data(), points.size() * 4}};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpMapPoints, parts, 2, &a) || a.reply.rc != 0 ||
        a.extraSize != points.size() * 4) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HWND);
        return FALSE;
    }
    std::memcpy(points.data(), a.extra, a.extraSize);
    for (LONG i = 0; i < cwpt; ++i) {
        prgptl[i].x = points[2 * i];
        prgptl[i].y = points[2 * i + 1];
    }
    return TRUE;
}

HAB APIENTRY WinQueryAnchorBlock(HWND hwnd) {
    HAB hab = habOf(hwnd);
    // A window of another process has no anchor block here, so the caller's own is returned.
    return hab != NULLHANDLE ? hab : currentHab();
}

HWND APIENTRY WinQueryDesktopWindow(HAB, HWND) {
    // The same value serverHandle gives for HWND_DESKTOP, so the result can be compared with
    // parents read from the state page.
    return 0x80000001u;
}
HWND APIENTRY WinQueryObjectWindow(HWND) {
    return 0x80000002u;
}

// Either output may be null when the caller wants just the other one.
BOOL APIENTRY WinQueryWindowProcess(HWND hwnd, PPID ppid, PTID ptid) {
    os2wire::statepage::WindowState info;
    if (!windowState(hwnd, &info))
        return FALSE;
    if (ppid != nullptr)
        *ppid = info.pid;
    if (ptid != nullptr)
        *ptid = info.tid;
    return TRUE;
}

LONG APIENTRY WinQueryClassName(HWND hwnd, LONG cchMax, PCH pch) {
    os2wire::WinInfo info;
    if (pch == nullptr || cchMax <= 0 || !queryInfo(hwnd, &info, nullptr))
        return 0;
    // The field has a fixed size and may be full with no terminator, so its length is bounded by
    // that size.
    std::string name(info.className, strnlen(info.className, sizeof info.className));
    // One byte is kept for the nul: with cchMax 1 the result is an empty string and a return of 0.
    LONG n = std::min<LONG>(static_cast<LONG>(name.size()), cchMax - 1);
    std::memcpy(pch, name.data(), static_cast<size_t>(n));
    pch[n] = '\0';
    return n;
}

} // extern "C"
