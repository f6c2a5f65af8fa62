// Direct manipulation. The drag information lives in the shared arena and is given to every
// process whose window the drag visits; string handles are the server's. DrgDrag runs the drag
// as a modal loop with the pointer captured, dispatching everything else of the thread meanwhile.
#include "rmf.h"

#include "core/fault.h"
#include "core/link.h"
#include "kernel/memory.h"
#include "pm/pm.h"

#include <os2.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Keeps the count within the 16 bits of cditem and the product in sizeFor far from overflow.
constexpr ULONG kMaxItems = 4096;
constexpr ULONG kShareFlags = PAG_READ | PAG_WRITE;

// The items follow the header directly in one block, so three items take the header plus three
// times sizeof(DRAGITEM).
ULONG sizeFor(ULONG items) {
    return sizeof(DRAGINFO) + items * sizeof(DRAGITEM);
}

// A DRAGINFO this process can see and whose bookkeeping is consistent.
bool valid(PDRAGINFO p) {
    if (p == nullptr)
        return false;
    // The first query covers the header alone: p must be the base of a shared object with room for
    // a DRAGINFO before any field is read.
    ULONG cb = sizeof(DRAGINFO), fl = 0;
    if (DosQueryMem(p, &cb, &fl) != NO_ERROR || (fl & PAG_SHARED) == 0 || (fl & PAG_BASE) == 0 ||
        cb < sizeof(DRAGINFO))
        return false;
    // Asking for far more than a drag needs makes the query report how far the memory really runs
    // from p, which the sizes claimed in the header are then held against.
    ULONG whole = 0x7fffffff;
    if (DosQueryMem(p, &whole, &fl) != NO_ERROR)
        return false;
    // Count and sizes must agree exactly: a block with cditem 2 has to carry sizeFor(2) in
    // cbDraginfo.
    return p->cbDragitem == sizeof(DRAGITEM) && p->cditem <= kMaxItems &&
           p->cbDraginfo == sizeFor(p->cditem) && whole >= p->cbDraginfo;
}

// Fetches a handle's text from the server. A null handle, a failed call or a reply without data
// gives false and leaves *out alone.
bool strText(HSTR h, std::string *out) {
    if (h == NULLHANDLE)
        return false;
    os2wire::WinRef ref{static_cast<uint32_t>(h), 0};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpStrQuery, &ref, sizeof ref, &a) || a.reply.rc != 0 ||
        a.extraSize == 0)
        return false;
    // The text ends at the first nul or at the end of the reply, so a reply without a nul is not
    // read past its end.
    out->assign(reinterpret_cast<const char *>(a.extra),
                strnlen(reinterpret_cast<const char *>(a.extra), a.extraSize));
    return true;
}

// Tells the server what to show for the drag and which window and information it concerns. The
// answer is ignored: a failure here does not stop the drag.
void setDragState(bool active, HPOINTER image, LONG cx, LONG cy, bool allowed,
                  HWND target = NULLHANDLE, PDRAGINFO info = nullptr) {
    os2wire::DragState d{active ? 1u : 0u,
                         static_cast<uint32_t>(image),
                         cx,
                         cy,
                         allowed ? 1u : 0u,
                         static_cast<uint32_t>(target),
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info))};
    os2::link::Answer a;
    os2::link::call(os2wire::kOpDragState, &d, sizeof d, &a);
}

// Needs no handling of its own, because DrgDrag's loop picks the tracker's queued messages out
// before they are dispatched.
MRESULT EXPENTRY trackProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

const char *kTrackClass = "#DragTracker";

void registerTracker(HAB hab) {
    // The class is registered once for the process; later drags, from whichever thread, pass
    // straight through.
    static std::once_flag once;
    std::call_once(once, [hab] { WinRegisterClass(hab, kTrackClass, trackProc, 0, 0); });
}

// The drag messages this thread is running, innermost last, and whether the window claimed the
// reference each one brought.
struct Handed {
    uint32_t base;
    bool claimed;
};
// A stack, because a window handling one drag message may run another before it returns; per
// thread, so entries need no lock.
thread_local std::vector<Handed> tHanded;

uint32_t baseOf(const void *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// One drag in progress: who is under the pointer, and what it last answered.
struct DragRun {
    HWND source;
    PDRAGINFO info;
    HWND target = NULLHANDLE;
    // The target's last answer to DM_DRAGOVER. It stays at DOR_NEVERDROP until a target has
    // answered, and drop goes ahead only on DOR_DROP.
    USHORT lastDrop = DOR_NEVERDROP;
    HPOINTER image = NULLHANDLE;
    LONG cx = 0, cy = 0;

    // Lets the window's process reach the drag information, whose address is all the message
    // carries. Nothing is given when the window's process cannot be found.
    void giveTo(HWND hwnd) {
        PID pid = 0;
        TID tid = 0;
        if (WinQueryWindowProcess(hwnd, &pid, &tid))
            DosGiveSharedMem(info, pid, kShareFlags);
    }

    // Ends the visit to the current target. With no target it sends nothing, so calling it twice
    // gives one DM_DRAGLEAVE.
    void leave() {
        if (target != NULLHANDLE)
            WinSendMsg(target, DM_DRAGLEAVE, info, 0);
        target = NULLHANDLE;
        lastDrop = DOR_NEVERDROP;
    }

    void over(LONG x, LONG y) {
        POINTL pt{x, y};
        HWND hwnd = WinWindowFromPoint(HWND_DESKTOP, &pt, TRUE);
        // The old target hears DM_DRAGLEAVE before the new one hears DM_DRAGOVER, and its answer
        // is forgotten with it.
        if (hwnd != target)
            leave();
        target = hwnd;
        if (target != NULLHANDLE) {
            info->xDrop = static_cast<SHORT>(x);
            info->yDrop = static_cast<SHORT>(y);
            info->hwndSource = source;
            // Given anew for each message, even to the same target, because messageEnds returns
            // the reference a message brought unless the window claimed it.
            giveTo(target);
            MRESULT r = WinSendMsg(target, DM_DRAGOVER, info, MPFROM2SHORT(x, y));
            lastDrop = SHORT1FROMMR(r);
        }
        // Sent also when no window is under the pointer, so the image keeps following; lastDrop is
        // then DOR_NEVERDROP and the drop shows as not allowed.
        setDragState(true, image, cx, cy, lastDrop == DOR_DROP, target, info);
    }

    // Finishes the drag at the button's release and returns the window that got DM_DROP. If the
    // last answer was not DOR_DROP, the target only hears that the drag left, and the result is
    // NULLHANDLE.
    HWND drop(LONG x, LONG y) {
        if (target == NULLHANDLE || lastDrop != DOR_DROP) {
            leave();
            return NULLHANDLE;
        }
        info->xDrop = static_cast<SHORT>(x);
        info->yDrop = static_cast<SHORT>(y);
        // This reference is the one the target can keep by calling DrgAccessDraginfo while it
        // handles DM_DROP.
        giveTo(target);
        HWND dropped = target;
        // The image goes before the target acts on the drop, so a message box it shows
        // meanwhile does not sit under a frozen drag image.
        setDragState(false, NULLHANDLE, 0, 0, false);
        // The send returns only after the target has handled the drop, so this process's own
        // reference is given up after that. The caller must not touch info once drop has returned
        // a window.
        WinSendMsg(dropped, DM_DROP, info, 0);
        // From the drop on, the drag information is the target's.
        DosFreeMem(info);
        return dropped;
    }
};

} // namespace

namespace os2::drag {

// Records the drag information a message names before its window procedure runs. Each call needs a
// matching messageEnds on the same thread, since the entries form a stack.
void messageBegins(ULONG, MPARAM mp1) {
    tHanded.push_back(Handed{baseOf(mp1), false});
}

void messageEnds(ULONG) {
    if (tHanded.empty())
        return;
    // Taken off the stack before anything is freed, so the enclosing message's entry is innermost
    // again.
    Handed h = tHanded.back();
    tHanded.pop_back();
    // Only a reference that really came with the message is given back: a message from anyone
    // else, naming an object this process holds for its own reasons, frees nothing.
    if (!h.claimed && os2::memory::claimGift(h.base))
        DosFreeMem(reinterpret_cast<PVOID>(static_cast<uintptr_t>(h.base)));
}

} // namespace os2::drag

extern "C" {

PDRAGINFO APIENTRY DrgAllocDraginfo(ULONG cditem) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("DrgAllocDraginfo", &code)) {
        os2::pm::setError(code ? code : PMERR_HEAP_OUT_OF_MEMORY);
        return nullptr;
    }
    // An empty drag is refused as well as one above the limit, before any memory is allocated.
    if (cditem == 0 || cditem > kMaxItems) {
        os2::pm::setError(PMERR_PARAMETER_OUT_OF_RANGE);
        return nullptr;
    }
    PVOID p = nullptr;
    // OBJ_GIVEABLE is what lets DragRun hand the block to other processes with DosGiveSharedMem
    // later.
    if (DosAllocSharedMem(&p, nullptr, sizeFor(cditem),
                          PAG_COMMIT | PAG_READ | PAG_WRITE | OBJ_GIVEABLE) != NO_ERROR) {
        os2::pm::setError(PMERR_HEAP_OUT_OF_MEMORY);
        return nullptr;
    }
    // Zeroed items have null string handles, so DrgDeleteDraginfoStrHandles skips those the caller
    // never filled in.
    std::memset(p, 0, sizeFor(cditem));
    auto *info = static_cast<PDRAGINFO>(p);
    // These sizes and the count are what valid() compares in every later call; a program that
    // changes them makes the block unusable here.
    info->cbDraginfo = sizeFor(cditem);
    info->cbDragitem = sizeof(DRAGITEM);
    info->usOperation = DO_DEFAULT;
    info->cditem = static_cast<USHORT>(cditem);
    return info;
}

BOOL APIENTRY DrgFreeDraginfo(PDRAGINFO pdinfo) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("DrgFreeDraginfo", &code)) {
        os2::pm::setError(code ? code : PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    // The check comes first, so a pointer that is not a consistent DRAGINFO never reaches
    // DosFreeMem.
    if (!valid(pdinfo) || DosFreeMem(pdinfo) != NO_ERROR) {
        os2::pm::setError(PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    return TRUE;
}

BOOL APIENTRY DrgAccessDraginfo(PDRAGINFO pdinfo) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("DrgAccessDraginfo", &code)) {
        os2::pm::setError(code ? code : PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    if (!valid(pdinfo)) {
        os2::pm::setError(PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    // The reference the drag message brought is the window's now, to free with DrgFreeDraginfo.
    for (auto it = tHanded.rbegin(); it != tHanded.rend(); ++it) {
        // Searched from the innermost message outwards, so when nested messages name the same
        // block the current one's reference is claimed. A second call during that message finds it
        // claimed and takes nothing more.
        if (it->base == baseOf(pdinfo)) {
            if (!it->claimed)
                it->claimed = os2::memory::claimGift(it->base);
            break;
        }
    }
    return TRUE;
}

// The buffer must be exactly one DRAGITEM long and the index below cditem: with three items, 0 to
// 2 are accepted.
BOOL APIENTRY DrgSetDragitem(PDRAGINFO pdinfo, PDRAGITEM pditem, ULONG cbBuffer, ULONG iItem) {
    if (!valid(pdinfo) || pditem == nullptr || cbBuffer != sizeof(DRAGITEM) ||
        iItem >= pdinfo->cditem) {
        os2::pm::setError(PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    std::memcpy(DrgQueryDragitemPtr(pdinfo, iItem), pditem, sizeof(DRAGITEM));
    return TRUE;
}

// The result points into the shared block itself, so writes through it are seen by the other
// processes holding the block, and it is of no use once the block is freed. Index 2 lies two items
// past the end of the header.
PDRAGITEM APIENTRY DrgQueryDragitemPtr(PDRAGINFO pdinfo, ULONG i) {
    if (!valid(pdinfo) || i >= pdinfo->cditem) {
        os2::pm::setError(PMERR_INVALID_PARAMETERS);
        return nullptr;
    }
    return reinterpret_cast<PDRAGITEM>(reinterpret_cast<char *>(pdinfo) + sizeof(DRAGINFO) +
                                       i * sizeof(DRAGITEM));
}

// Information that fails the check counts as no items, and no error is set.
ULONG APIENTRY DrgQueryDragitemCount(PDRAGINFO pdinfo) {
    return valid(pdinfo) ? pdinfo->cditem : 0;
}

// Copies the item out, so the caller's copy outlives the block. A larger buffer is accepted, but
// only one DRAGITEM is written.
BOOL APIENTRY DrgQueryDragitem(PDRAGINFO pdinfo, ULONG cbBuffer, PDRAGITEM pditem, ULONG iItem) {
    PDRAGITEM item = DrgQueryDragitemPtr(pdinfo, iItem);
    if (item == nullptr || pditem == nullptr || cbBuffer < sizeof(DRAGITEM))
        return FALSE;
    std::memcpy(pditem, item, sizeof(DRAGITEM));
    return TRUE;
}

HSTR APIENTRY DrgAddStrHandle(PCSZ psz) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("DrgAddStrHandle", &code))
        return NULLHANDLE;
    if (psz == nullptr)
        return NULLHANDLE;
    size_t len = std::strlen(psz);
    char nul = 0;
    // The text and its terminator go as two parts, which avoids building a joined copy; an empty
    // string still sends one byte.
    os2wire::Part parts[2] = {{psz, len}, {&nul, 1}};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpStrAdd, parts, 2, &a) || a.reply.rc != 0) {
        // A process holding its limit of handles hears so; anything else is the string's fault.
        if (a.reply.rc == (0x00080000u | PMERR_HEAP_OUT_OF_MEMORY))
            os2::pm::setErrorFromServer(a.reply.rc);
        else
            os2::pm::setError(PMERR_INVALID_STRING_PARM);
        return NULLHANDLE;
    }
    return a.reply.value[0];
}

// A null handle is refused without asking the server.
BOOL APIENTRY DrgDeleteStrHandle(HSTR hstr) {
    if (hstr == NULLHANDLE)
        return FALSE;
    os2wire::WinRef ref{static_cast<uint32_t>(hstr), 0};
    os2::link::Answer a;
    return os2::link::call(os2wire::kOpStrDelete, &ref, sizeof ref, &a) && a.reply.rc == 0;
}

BOOL APIENTRY DrgDeleteDraginfoStrHandles(PDRAGINFO pdinfo) {
    if (!valid(pdinfo)) {
        os2::pm::setError(PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    for (ULONG i = 0; i < pdinfo->cditem; ++i) {
        PDRAGITEM item = DrgQueryDragitemPtr(pdinfo, i);
        // Each handle is nulled in the item after its deletion, so a second pass over the same
        // information deletes nothing twice. A deletion that fails does not stop the rest.
        for (HSTR *h : {&item->hstrType, &item->hstrRMF, &item->hstrContainerName,
                        &item->hstrSourceName, &item->hstrTargetName}) {
            if (*h != NULLHANDLE)
                DrgDeleteStrHandle(*h);
            *h = NULLHANDLE;
        }
    }
    return TRUE;
}

ULONG APIENTRY DrgQueryStrName(HSTR hstr, ULONG cbBuffer, PSZ pBuffer) {
    std::string text;
    if (pBuffer == nullptr || cbBuffer == 0 || !strText(hstr, &text))
        return 0;
    // One byte is kept for the terminator: a ten-character name and a buffer of 4 give three
    // characters, a nul and the result 3.
    ULONG n = std::min<ULONG>(static_cast<ULONG>(text.size()), cbBuffer - 1);
    std::memcpy(pBuffer, text.data(), n);
    pBuffer[n] = '\0';
    return n;
}

// The length leaves out the terminator, so a buffer for DrgQueryStrName needs one byte more. A
// result of 0 stands for a failed lookup as well as for an empty string.
ULONG APIENTRY DrgQueryStrNameLen(HSTR hstr) {
    std::string text;
    return strText(hstr, &text) ? static_cast<ULONG>(text.size()) : 0;
}

// True when one of the item's pairs matches both names. A null mechanism or format matches
// whatever the pair has there, but both given must match in the same pair.
BOOL APIENTRY DrgVerifyRMF(PDRAGITEM pditem, PCSZ pszMech, PCSZ pszFmt) {
    std::string rmf;
    if (pditem == nullptr || !strText(pditem->hstrRMF, &rmf))
        return FALSE;
    auto pairs = os2::drag::parseRmf(rmf);
    if (!pairs)
        return FALSE;
    for (const auto &[mech, fmt] : *pairs)
        if ((pszMech == nullptr || mech == pszMech) && (pszFmt == nullptr || fmt == pszFmt))
            return TRUE;
    return FALSE;
}

// The native pair is the first one in the item's own list. If the item lists pairs P and Q, a
// caller naming only Q gets FALSE, and one naming Q and P gets TRUE.
BOOL APIENTRY DrgVerifyNativeRMF(PDRAGITEM pditem, PCSZ pszRMF) {
    std::string rmf;
    if (pditem == nullptr || pszRMF == nullptr || !strText(pditem->hstrRMF, &rmf))
        return FALSE;
    auto native = os2::drag::parseRmf(rmf);
    auto offered = os2::drag::parseRmf(pszRMF);
    if (!native || !offered || native->empty())
        return FALSE;
    for (const auto &pair : *offered)
        if (pair == native->front())
            return TRUE;
    return FALSE;
}

// One type in common is enough: an item with types A and B matches a request for B and C.
BOOL APIENTRY DrgVerifyType(PDRAGITEM pditem, PCSZ pszType) {
    std::string types;
    if (pditem == nullptr || pszType == nullptr || !strText(pditem->hstrType, &types))
        return FALSE;
    for (const auto &t : os2::drag::parseTypes(types))
        for (const auto &want : os2::drag::parseTypes(pszType))
            if (t == want)
                return TRUE;
    return FALSE;
}

// Only the first type in the item's list counts, and pszType is compared whole rather than parsed
// as a list.
BOOL APIENTRY DrgVerifyTrueType(PDRAGITEM pditem, PCSZ pszType) {
    std::string types;
    if (pditem == nullptr || pszType == nullptr || !strText(pditem->hstrType, &types))
        return FALSE;
    auto all = os2::drag::parseTypes(types);
    return !all.empty() && all.front() == pszType;
}

// Runs the drag from an invisible tracker window that holds focus and capture. Its mouse and key
// messages steer DragRun until the button is released, Esc is pressed or WM_QUIT arrives; then
// capture, image and focus are put back. Returns the window dropped on, or NULLHANDLE when there
// was no drop.
HWND APIENTRY DrgDrag(HWND hwndSource, PDRAGINFO pdinfo, PDRAGIMAGE pdimg, ULONG cdimg,
                      LONG vkTerminate, PVOID) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("DrgDrag", &code)) {
        os2::pm::setError(code ? code : PMERR_INVALID_PARAMETERS);
        return NULLHANDLE;
    }
    HAB hab = os2::pm::currentHab();
    // The thread needs a message queue because the drag lives in the WinGetMsg loop below.
    if (!valid(pdinfo) || hab == NULLHANDLE || !os2::pm::hasQueue()) {
        os2::pm::setError(PMERR_INVALID_PARAMETERS);
        return NULLHANDLE;
    }
    registerTracker(hab);
    // Owned by the source, so taking the focus leaves the source's frame active.
    HWND trackOwner = WinIsWindow(hab, hwndSource) ? hwndSource : NULLHANDLE;
    // It has no size and sits at the desktop's origin, so the mouse positions it receives are
    // desktop coordinates as they stand.
    HWND tracker = WinCreateWindow(HWND_DESKTOP, kTrackClass, "", 0, 0, 0, 0, 0, trackOwner,
                                   HWND_BOTTOM, 0, nullptr, nullptr);
    if (tracker == NULLHANDLE)
        return NULLHANDLE;
    DragRun run{hwndSource, pdinfo};
    // Only the first image is looked at, and only if it is an icon; otherwise the drag runs with a
    // null image.
    if (pdimg != nullptr && cdimg > 0 && (pdimg->fl & DRG_ICON)) {
        run.image = pdimg->hImage;
        run.cx = pdimg->cxOffset;
        run.cy = pdimg->cyOffset;
    }
    pdinfo->hwndSource = hwndSource;
    // The button that ends the drag: the one that started it (mouse button 2) unless named.
    ULONG upMessage = WM_BUTTON2UP;
    if (vkTerminate == VK_BUTTON1)
        upMessage = WM_BUTTON1UP;
    else if (vkTerminate == VK_BUTTON3)
        upMessage = WM_BUTTON3UP;
    // Remembered before the tracker takes the focus. The focus brings it the keys, the capture the
    // mouse messages.
    HWND oldFocus = WinQueryFocus(HWND_DESKTOP);
    WinSetFocus(HWND_DESKTOP, tracker);
    WinSetCapture(HWND_DESKTOP, tracker);
    POINTL pt{};
    WinQueryPointerPos(HWND_DESKTOP, &pt);
    // The window already under the pointer is asked at once, so a release without any movement
    // still has an answer to go by.
    run.over(pt.x, pt.y);
    HWND result = NULLHANDLE;
    bool quit = false;
    QMSG qmsg;
    for (;;) {
        if (!WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) {
            quit = true; // the thread is asked to end: the drag is cancelled, WM_QUIT kept
            run.leave();
            break;
        }
        if (qmsg.hwnd == tracker) {
            // The cast to SHORT keeps the sign: 0xFFFF becomes -1, not 65535.
            LONG x = static_cast<SHORT>(SHORT1FROMMP(qmsg.mp1));
            LONG y = static_cast<SHORT>(SHORT2FROMMP(qmsg.mp1));
            if (qmsg.msg == WM_MOUSEMOVE) {
                run.over(x, y);
            } else if (qmsg.msg == upMessage) {
                // The drop goes to the target of the last over and relies on its last answer; it
                // does not ask again at the release.
                result = run.drop(x, y);
                break;
            } else if (qmsg.msg == WM_CHAR && !(SHORT1FROMMP(qmsg.mp1) & KC_KEYUP) &&
                       (SHORT1FROMMP(qmsg.mp1) & KC_VIRTUALKEY) &&
                       SHORT2FROMMP(qmsg.mp2) == VK_ESC) {
                run.leave();
                break;
            } else if (qmsg.msg == WM_CHAR && (SHORT1FROMMP(qmsg.mp1) & KC_VIRTUALKEY) &&
                       (SHORT2FROMMP(qmsg.mp2) == VK_CTRL || SHORT2FROMMP(qmsg.mp2) == VK_SHIFT)) {
                // Ctrl held asks for a copy, Shift for a move: the target is asked again.
                bool down = !(SHORT1FROMMP(qmsg.mp1) & KC_KEYUP);
                // Releasing either key goes back to the default operation, even if the other is
                // still held.
                USHORT op = !down                               ? DO_DEFAULT
                            : SHORT2FROMMP(qmsg.mp2) == VK_CTRL ? DO_COPY
                                                                : DO_MOVE;
                // A held key repeats its key-down message; the unchanged operation keeps the
                // target from being asked each time.
                if (op != pdinfo->usOperation) {
                    pdinfo->usOperation = op;
                    WinQueryPointerPos(HWND_DESKTOP, &pt);
                    // The pointer has not moved, so over is called by hand to get the target's
                    // answer to the new operation.
                    run.over(pt.x, pt.y);
                }
            }
            continue;
        }
        // Messages for the thread's other windows run as usual, so they go on working during the
        // drag.
        WinDispatchMsg(hab, &qmsg);
    }
    WinSetCapture(HWND_DESKTOP, NULLHANDLE);
    // Takes the image away after a cancelled drag; after a completed drop it repeats what drop has
    // already sent.
    setDragState(false, NULLHANDLE, 0, 0, false);
    // The window that had the focus may have been destroyed while the loop ran.
    if (oldFocus != NULLHANDLE && WinIsWindow(hab, oldFocus))
        WinSetFocus(HWND_DESKTOP, oldFocus);
    WinDestroyWindow(tracker);
    // WinGetMsg took WM_QUIT off the queue, so it is posted again for the caller's own message
    // loop to end on, after everything here is put back.
    if (quit)
        WinPostMsg(NULLHANDLE, WM_QUIT, 0, 0);
    return result;
}

} // extern "C"
