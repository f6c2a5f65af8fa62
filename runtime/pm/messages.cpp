// Anchor blocks, message queues, sent and posted messages, the default window procedure, timers,
// focus and the other per-thread and system-wide state of Presentation Manager.
#include "pm.h"
#include "windows_table.h"

#include "core/fault.h"
#include "core/journal.h"
#include "core/link.h"
#include "core/perthread.h"
#include "core/postrings.h"
#include "core/sharedstate.h"
#include "core/process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace os2::pm {
namespace {

// Posts held by the thread: taken from its rings, handed over by the server in a batch, or
// posted by the thread to itself. Handed out in order, before anything the server still holds.
struct ThreadState {
    HAB hab = NULLHANDLE;
    HMQ hmq = NULLHANDLE;
    ERRORID lastError = 0;
    int inSend = 0; // how deep this thread is in handling sent messages
    std::deque<os2wire::Qmsg> posted;
    uint32_t capacity = 0;              // posts its queue holds
    uint64_t clockBaseMs = 0;           // the server's clock origin, for QMSG.time
    uint32_t tid = 0;                   // the thread's id, as its windows record it
    int32_t pointerX = 0, pointerY = 0; // where the pointer was at the server's last message
};

// The posts one answer of the server or one look at the rings takes at most.
constexpr uint32_t kBatch = 1024;
// How long a thread that has taken every post looks for another before it sleeps.
constexpr unsigned kSpinMicroseconds = 30;

ThreadState &thisThread() {
    return PerThread<ThreadState>::get();
}

int gScreenWidth = 1024, gScreenHeight = 768;

std::mutex gDescribersLock;
std::map<std::string, Describer> *gDescribers = new std::map<std::string, Describer>;

// The control tool asks a window to describe itself: its class's describer answers.
void describe(const os2wire::DeliverSend &d) {
    LocalWindow w;
    std::string text;
    bool ok = false;
    if (localWindow(d.hwnd, &w)) {
        Describer describer = nullptr;
        {
            std::lock_guard<std::mutex> guard(gDescribersLock);
            auto it = gDescribers->find(w.className);
            if (it != gDescribers->end())
                describer = it->second;
        }
        ok = describer != nullptr && describer(d.hwnd, &text);
    }
    if (text.size() > os2wire::kMaxFrame - 4096)
        text.resize(0), ok = false;
    os2wire::SendResult r{d.sendId, ok ? 1u : 0u};
    std::vector<uint8_t> frame(sizeof r + text.size());
    std::memcpy(frame.data(), &r, sizeof r);
    std::memcpy(frame.data() + sizeof r, text.data(), text.size());
    os2::link::post(os2wire::kOpSendResult, 0, frame.data(), frame.size());
}

// A message sent to one of this thread's windows from elsewhere, while this thread waits.
bool deliver(const os2wire::Header &h, const uint8_t *payload) {
    if (h.op != os2wire::kOpDeliverSend || h.size != sizeof(os2wire::DeliverSend))
        return false;
    os2wire::DeliverSend d;
    std::memcpy(&d, payload, sizeof d);
    if (d.msg == os2wire::kMsgDescribe) {
        describe(d);
        return true;
    }
    uint32_t result = 0;
    if (PFNWP proc = procOf(d.hwnd)) {
        ++thisThread().inSend;
        MRESULT mr =
            callSent(proc, d.hwnd, d.msg, reinterpret_cast<MPARAM>(static_cast<uintptr_t>(d.mp1)),
                     reinterpret_cast<MPARAM>(static_cast<uintptr_t>(d.mp2)));
        --thisThread().inSend;
        result = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mr));
    }
    os2wire::SendResult r{d.sendId, result};
    os2::link::post(os2wire::kOpSendResult, 0, &r, sizeof r);
    return true;
}

// Which thread owns a window of another process, as the server told it once; window handles are
// never reused, so an entry goes stale only when its window goes.
struct Owner {
    uint32_t pid = 0;
    uint32_t tid = 0;
    bool direct = true; // false: that thread has no direct path, send through the server
    bool ring = true;   // false: posts to that thread go through the server
    // The destructions on that thread the ring had counted when this window was last known to
    // exist; kUnknownEpoch before a post looked.
    uint32_t epoch = kUnknownEpoch;
    static constexpr uint32_t kUnknownEpoch = 0xffffffffu;
};

class Owners {
  public:
    std::optional<Owner> find(HWND hwnd) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = byHandle_.find(hwnd);
        if (it == byHandle_.end())
            return std::nullopt;
        return it->second;
    }
    void set(HWND hwnd, const Owner &owner) {
        std::lock_guard<std::mutex> guard(lock_);
        if (byHandle_.size() >= kLimit) // windows gone long ago are not worth tracking
            byHandle_.clear();
        byHandle_[hwnd] = owner;
        changes_.fetch_add(1, std::memory_order_release);
    }
    void forget(HWND hwnd) {
        std::lock_guard<std::mutex> guard(lock_);
        byHandle_.erase(hwnd);
        changes_.fetch_add(1, std::memory_order_release);
    }
    // Bumped with every change, so that a thread may keep the owner it found last.
    uint32_t changes() const { return changes_.load(std::memory_order_acquire); }

  private:
    static constexpr size_t kLimit = 4096;
    std::mutex lock_;
    std::unordered_map<HWND, Owner> byHandle_;
    std::atomic<uint32_t> changes_{0};
};

Owners &owners() {
    static Owners *o = new Owners; // used by every thread until the process ends
    return *o;
}

// What this thread last learnt of this process's windows, kept while the table is unchanged: a
// thread that posts to one window, or takes and dispatches posts to one, looks it up once.
struct KnownWindow {
    HWND hwnd = NULLHANDLE;
    uint32_t changes = 0;
    bool valid = false;
    bool local = false; // one of this process's windows
    bool destroying = false;
    uint32_t tid = 0;
    PFNWP proc = nullptr;
};
constexpr size_t kKnownWindows = 4; // by the handle's low bits: handles are handed out in turn
thread_local KnownWindow tKnownWindows[kKnownWindows];

WindowsTable &gWindowsTable = windowsTable(); // made once, kept until the process ends

const KnownWindow &knownWindow(HWND hwnd) {
    KnownWindow &k = tKnownWindows[hwnd % kKnownWindows];
    WindowsTable &table = gWindowsTable;
    if (k.valid && k.hwnd == hwnd && k.changes == table.changes.load(std::memory_order_acquire))
        return k;
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.byHandle.find(hwnd);
    k.hwnd = hwnd;
    k.changes = table.changes.load(std::memory_order_relaxed);
    k.valid = true;
    k.local = it != table.byHandle.end();
    k.destroying = k.local && it->second.destroying;
    k.tid = k.local ? it->second.tid : 0;
    k.proc = k.local ? it->second.proc : nullptr;
    return k;
}

// As windowThread: 0 for a window that is not one of this process's, or is being destroyed.
uint32_t knownThread(HWND hwnd) {
    const KnownWindow &k = knownWindow(hwnd);
    return k.destroying ? 0 : k.tid;
}

// A message sent straight from another thread to one of this thread's windows.
bool deliverDirect(const os2wire::WinMessage &m, uint32_t, uint32_t *result) {
    const KnownWindow &w = knownWindow(m.hwnd);
    if (!w.local || w.tid != os2::process::threadId())
        return false;
    *result = 0;
    if (PFNWP proc = w.proc) { // copied: what the procedure looks up may reuse the entry
        ++thisThread().inSend;
        MRESULT mr =
            callSent(proc, m.hwnd, m.msg, reinterpret_cast<MPARAM>(static_cast<uintptr_t>(m.mp1)),
                     reinterpret_cast<MPARAM>(static_cast<uintptr_t>(m.mp2)));
        --thisThread().inSend;
        *result = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mr));
    }
    return true;
}

// The owner of another process's window this thread found last, kept while the owners are
// unchanged.
struct KnownOwner {
    HWND hwnd = NULLHANDLE;
    uint32_t changes = 0;
    bool valid = false;
    Owner owner;
};
thread_local KnownOwner tKnownOwner;

std::optional<Owner> ownerOf(HWND hwnd, bool *asked = nullptr) {
    if (const KnownWindow &w = knownWindow(hwnd); w.local)
        return Owner{os2::process::pid(), w.tid, true};
    KnownOwner &known = tKnownOwner;
    uint32_t changes = owners().changes();
    if (known.valid && known.hwnd == hwnd && known.changes == changes)
        return known.owner;
    if (auto cached = owners().find(hwnd)) {
        known = KnownOwner{hwnd, changes, true, *cached};
        return cached;
    }
    if (asked != nullptr)
        *asked = true;
    os2wire::WinRef ref{static_cast<uint32_t>(hwnd), 0};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpWinQuery, &ref, sizeof ref, &a) || a.reply.rc != 0 ||
        a.extraSize < sizeof(os2wire::WinInfo))
        return std::nullopt;
    os2wire::WinInfo info;
    std::memcpy(&info, a.extra, sizeof info);
    Owner owner{info.pid, info.tid, info.pid != 0 && info.tid != 0};
    owner.ring = owner.direct;
    owners().set(hwnd, owner);
    return owner;
}

// First handle the server gives a window; below it lie the desktop and object windows, which
// the server itself resolves.
constexpr HWND kFirstWindow = 0x80000010u;

// A send the server carries because shared objects given to the receiver must reach it first.
struct Deferred {
    uint32_t pid = 0;
    uint32_t gives = 0;
};

// Sends to another thread's window straight to that thread; nullopt when the server must carry
// it instead.
std::optional<MRESULT> sendDirect(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2,
                                  Deferred *deferred) {
    if (hwnd < kFirstWindow || msg == os2wire::kMsgDescribe || thisThread().hmq == NULLHANDLE)
        return std::nullopt;
    std::optional<Owner> owner = ownerOf(hwnd);
    if (!owner || !owner->direct)
        return std::nullopt;
    if (uint32_t pending = os2::link::givesPending(owner->pid)) {
        *deferred = Deferred{owner->pid, pending};
        return std::nullopt;
    }
    os2wire::WinMessage m{static_cast<uint32_t>(hwnd), msg,
                          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mp1)),
                          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mp2))};
    // Once the message is on its way, a receiver busy with its rings' posts is told to look.
    auto hint = [&] {
        if (owner->ring)
            os2::postrings::hintSend(owner->pid, owner->tid, static_cast<uint32_t>(hwnd));
    };
    uint32_t result = 0;
    switch (os2::link::sendDirect(owner->pid, owner->tid, m, &result, hint)) {
    case os2::link::DirectOutcome::Delivered:
        return reinterpret_cast<MRESULT>(static_cast<uintptr_t>(result));
    case os2::link::DirectOutcome::NotThere:
        owners().forget(hwnd); // gone; the server gives the answer for a window that is gone
        return std::nullopt;
    case os2::link::DirectOutcome::Busy:
        return std::nullopt;
    case os2::link::DirectOutcome::Unreachable:
        owner->direct = false;
        owners().set(hwnd, *owner);
        return std::nullopt;
    case os2::link::DirectOutcome::Lost:
        break;
    }
    setError(PMERR_INVALID_HWND);
    return static_cast<MRESULT>(0);
}

// --- posted messages the thread holds ---

// A post as the thread holds it, stamped as the server stamps its own: QMSG.time and the
// nanoseconds past it (`stampNs` past the millisecond `atMs`).
os2wire::Qmsg heldMessage(const ThreadState &st, uint32_t hwnd, uint32_t msg, uint32_t mp1,
                          uint32_t mp2, uint64_t atMs, uint32_t stampNs) {
    os2wire::Qmsg q{};
    q.hwnd = hwnd;
    q.msg = msg;
    q.mp1 = mp1;
    q.mp2 = mp2;
    q.time = static_cast<uint32_t>(atMs - st.clockBaseMs);
    q.x = st.pointerX;
    q.y = st.pointerY;
    q.reserved = os2wire::kQmsgStamped | (stampNs & os2wire::kQmsgStampNs);
    return q;
}

// Whether held post `a` was posted before `b` (QMSG.time wraps after 49 days).
bool postedBefore(const os2wire::Qmsg &a, const os2wire::Qmsg &b) {
    auto ms = static_cast<int32_t>(a.time - b.time);
    return ms != 0 ? ms < 0
                   : (a.reserved & os2wire::kQmsgStampNs) < (b.reserved & os2wire::kQmsgStampNs);
}

// Holds a post in the order of when it was posted, whoever carried it: the rings' posts and the
// server's come apart, and one taken later may have been posted first. Most go last; the others
// are placed by a binary search, so that a sender stamping its posts in the past costs the
// thread a search, not a walk through all it holds.
void holdPost(const os2wire::Qmsg &q) {
    std::deque<os2wire::Qmsg> &posted = thisThread().posted;
    auto before = [](const os2wire::Qmsg &a, const os2wire::Qmsg &b) {
        return (a.reserved & os2wire::kQmsgStamped) && (b.reserved & os2wire::kQmsgStamped) &&
               postedBefore(a, b);
    };
    if (posted.empty() || !before(q, posted.back()))
        posted.push_back(q);
    else
        posted.insert(std::upper_bound(posted.begin(), posted.end(), q, before), q);
}

bool foreignWindow(uint32_t hwnd) {
    uint32_t tid = knownThread(hwnd);
    return tid != 0 && tid != os2::process::threadId();
}

void holdTaken(const os2::postrings::Taken *taken, size_t count) {
    ThreadState &st = thisThread();
    // Thousands of posts come within one millisecond: its span is kept, and only a stamp outside
    // it is converted, in double, not through the 32-bit ABI's call for a 64-bit division
    // (QMSG.time counts milliseconds, and this is right to within one).
    uint64_t msFrom = 1, msTo = 0, atMs = 0;
    bool afterAll = false;
    for (size_t i = 0; i < count; ++i) {
        const os2wire::PostSlot &slot = taken[i].slot;
        uint64_t stamp = (uint64_t{slot.stampHigh} << 32) | slot.stampLow;
        if (stamp < msFrom || stamp >= msTo) {
            atMs = static_cast<uint64_t>(static_cast<double>(stamp) / 1e6);
            msFrom = atMs * 1000000u;
            // The double is right to within one: the millisecond is made exact.
            if (msFrom > stamp) {
                --atMs;
                msFrom -= 1000000u;
            } else if (stamp - msFrom >= 1000000u) {
                ++atMs;
                msFrom += 1000000u;
            }
            msTo = msFrom + 1000000u;
        }
        os2wire::Qmsg m = heldMessage(st, slot.hwnd, slot.msg, slot.mp1, slot.mp2, atMs,
                                      static_cast<uint32_t>(stamp - msFrom));
        // A take comes merged in the order posted: once one goes last, those after it do too.
        if (i == 0)
            afterAll = st.posted.empty() || !(st.posted.back().reserved & os2wire::kQmsgStamped) ||
                       !postedBefore(m, st.posted.back());
        if (afterAll)
            st.posted.push_back(m);
        else
            holdPost(m);
    }
}

// Moves what the rings hold into the thread's posts; how many came.
size_t takeRings() {
    return os2::postrings::take(kBatch, foreignWindow, holdTaken);
}

BOOL postToSelf(uint32_t hwnd, uint32_t msg, uint32_t mp1, uint32_t mp2) {
    // Behind what others posted before.
    takeRings();
    if (thisThread().posted.size() >= thisThread().capacity) {
        setError(PMERR_HEAP_OUT_OF_MEMORY); // a full queue refuses the post
        return FALSE;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    holdPost(heldMessage(thisThread(), hwnd, msg, mp1, mp2,
                         static_cast<uint64_t>(now.tv_sec) * 1000u +
                             static_cast<uint64_t>(now.tv_nsec / 1000000),
                         static_cast<uint32_t>(now.tv_nsec % 1000000)));
    return TRUE;
}

bool isWithin(HWND hwnd, HWND ancestor) {
    // Parents are made before their children, so the chain ends; the bound keeps it so.
    for (int depth = 0; hwnd != NULLHANDLE && depth < 4096; ++depth) {
        if (hwnd == ancestor)
            return true;
        if (hwnd == HWND_DESKTOP || hwnd == 0x80000001u)
            return false;
        hwnd = WinQueryWindow(hwnd, QW_PARENT);
    }
    return false;
}

bool filterMatches(HWND hwndFilter, ULONG first, ULONG last, const os2wire::Qmsg &q) {
    if (hwndFilter != NULLHANDLE && !isWithin(q.hwnd, hwndFilter))
        return false;
    if (first == 0 && last == 0)
        return true;
    if (first <= last)
        return q.msg >= first && q.msg <= last;
    return q.msg >= first || q.msg <= last; // a wrapped range excludes the middle, as in PM
}

// The first held post the filter takes. Posts to windows destroyed since are dropped, as the
// server drops those it holds.
bool takeHeld(HWND hwndFilter, ULONG first, ULONG last, bool remove, os2wire::Qmsg *out) {
    std::deque<os2wire::Qmsg> &posted = thisThread().posted;
    uint32_t me = thisThread().tid;
    for (auto it = posted.begin(); it != posted.end();) {
        if (it->hwnd != 0 && knownThread(it->hwnd) != me) {
            it = it == posted.begin() ? (posted.pop_front(), posted.begin()) : posted.erase(it);
            continue;
        }
        if (filterMatches(hwndFilter, first, last, *it)) {
            *out = *it;
            if (remove && it == posted.begin())
                posted.pop_front();
            else if (remove)
                posted.erase(it);
            return true;
        }
        ++it;
    }
    return false;
}

enum class Asked { Got, Nothing, Gone };

// Asks the server for the next message; with `hold`, every message it answers goes to the
// thread's posts, else the first is *out and the rest are held.
Asked askServer(const os2wire::GetMsgBatch &g, int wakeFd, bool hold, os2wire::Qmsg *out) {
    os2::link::Answer a;
    if (!os2::link::callWakeable(os2wire::kOpWinGetMsgBatch, &g, sizeof g, &a, wakeFd) ||
        a.reply.rc != 0) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_NOT_IN_A_PM_SESSION);
        return Asked::Gone;
    }
    if (a.reply.value[0] == 0 || a.extraSize < sizeof(os2wire::Qmsg))
        return Asked::Nothing;
    size_t n = std::min<size_t>(std::max<uint32_t>(a.reply.value[1], 1),
                                a.extraSize / sizeof(os2wire::Qmsg));
    for (size_t i = 0; i < n; ++i) {
        os2wire::Qmsg q;
        std::memcpy(&q, a.extra + i * sizeof q, sizeof q);
        thisThread().pointerX = q.x;
        thisThread().pointerY = q.y;
        if (i == 0 && !hold)
            *out = q;
        else if (g.remove != 0)
            holdPost(q);
    }
    return hold ? Asked::Nothing : Asked::Got;
}

// Posts to another thread's window through the ring to that thread; nullopt when the server
// must carry it.
std::optional<BOOL> postByRing(HWND hwnd, uint32_t msg, uint32_t mp1, uint32_t mp2) {
    bool asked = false;
    std::optional<Owner> owner = ownerOf(hwnd, &asked);
    if (!owner || !owner->ring || owner->pid == 0 || owner->tid == 0)
        return std::nullopt;
    os2wire::PostSlot slot{static_cast<uint32_t>(hwnd), msg, mp1, mp2, 0};
    // Each recheck follows a window destroyed on that thread. One that destroys windows without
    // end has the last post go in once the window was seen still there, as if posted just before
    // the next destruction: a post through the server would overtake this sender's earlier ones.
    constexpr int kRechecks = 4;
    for (int attempt = 0; attempt <= kRechecks; ++attempt) {
        uint32_t gives = os2::link::givesPending(owner->pid);
        uint32_t *epoch = attempt < kRechecks ? &owner->epoch : nullptr;
        switch (os2::postrings::post(owner->pid, owner->tid, slot, epoch, gives)) {
        case os2::postrings::Sent::Posted:
            if (gives != 0)
                os2::link::givesReached(owner->pid, gives);
            return TRUE;
        case os2::postrings::Sent::Full:
            setError(PMERR_HEAP_OUT_OF_MEMORY);
            return FALSE;
        case os2::postrings::Sent::Refused:
            owners().forget(hwnd);
            setError(PMERR_INVALID_HWND);
            return FALSE;
        case os2::postrings::Sent::NoRing:
            owner->ring = false;
            owners().set(hwnd, *owner);
            return std::nullopt;
        case os2::postrings::Sent::Recheck: {
            // A window of that thread went since this one was last seen: is it still there?
            bool there = asked || knownThread(hwnd) != 0;
            if (!there) {
                os2wire::WinRef ref{static_cast<uint32_t>(hwnd), 0};
                os2::link::Answer a;
                there =
                    os2::link::call(os2wire::kOpWinQuery, &ref, sizeof ref, &a) && a.reply.rc == 0;
            }
            if (!there) {
                owners().forget(hwnd);
                setError(PMERR_INVALID_HWND);
                return FALSE;
            }
            asked = false;
            owners().set(hwnd, *owner);
            continue;
        }
        }
    }
    return std::nullopt;
}

void registerSystemClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        os2::link::setDeliveryHandler(deliver);
        os2::link::setHeldPostsCheck([] { return !thisThread().posted.empty(); });
        os2::link::setDirectHandler(deliverDirect);
        if (os2_register_frame_classes)
            os2_register_frame_classes();
        if (os2_register_container_class)
            os2_register_container_class();
        if (os2_container_describe)
            registerDescriber("#37", os2_container_describe);
        if (os2_register_drag_support)
            os2_register_drag_support();
    });
}

MPARAM mp(uint32_t v) {
    return reinterpret_cast<MPARAM>(static_cast<uintptr_t>(v));
}
uint32_t u32(const void *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

} // namespace

void registerDescriber(const std::string &className, Describer describer) {
    std::lock_guard<std::mutex> guard(gDescribersLock);
    (*gDescribers)[className] = describer;
}

MRESULT callSent(PFNWP proc, HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    // The drag loop gives its DRAGINFO with these two.
    if (msg != DM_DRAGOVER && msg != DM_DROP)
        return proc(hwnd, msg, mp1, mp2);
    os2::drag::messageBegins(msg, mp1);
    MRESULT result = proc(hwnd, msg, mp1, mp2);
    os2::drag::messageEnds(msg);
    return result;
}

void setError(ERRORID code) {
    thisThread().lastError = (code & 0xffff0000u) ? code : (0x00080000u | (code & 0xffff));
}

void setErrorFromServer(uint32_t rc) {
    setError(rc);
}

HAB currentHab() {
    return thisThread().hab;
}
bool hasQueue() {
    return thisThread().hmq != NULLHANDLE;
}
int screenWidth() {
    return gScreenWidth;
}
int screenHeight() {
    return gScreenHeight;
}

} // namespace os2::pm

using namespace os2::pm;

extern "C" {

HAB APIENTRY WinInitialize(ULONG) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinInitialize", &code))
        return NULLHANDLE;
    if (thisThread().hab != NULLHANDLE)
        return thisThread().hab;
    if (!os2::link::available())
        return NULLHANDLE;
    thisThread().hab = os2::process::threadId();
    thisThread().tid = os2::process::threadId();
    registerSystemClasses();
    return thisThread().hab;
}

BOOL APIENTRY WinTerminate(HAB hab) {
    if (hab == NULLHANDLE || hab != thisThread().hab) {
        setError(PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    if (thisThread().hmq != NULLHANDLE)
        WinDestroyMsgQueue(thisThread().hmq);
    thisThread().hab = NULLHANDLE;
    os2::link::closeThread();
    return TRUE;
}

HMQ APIENTRY WinCreateMsgQueue(HAB hab, LONG cmsg) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinCreateMsgQueue", &code)) {
        setError(code ? code : PMERR_NOT_IN_A_PM_SESSION);
        return NULLHANDLE;
    }
    if (hab == NULLHANDLE || hab != thisThread().hab) {
        setError(PMERR_INVALID_PARAMETERS);
        return NULLHANDLE;
    }
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpMsgQueueCreate, nullptr, 0, &a) || a.reply.rc != 0) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_NOT_IN_A_PM_SESSION);
        return NULLHANDLE;
    }
    gScreenWidth = static_cast<int>(a.reply.value[1]);
    gScreenHeight = static_cast<int>(a.reply.value[2]);
    thisThread().clockBaseMs = a.reply.value[3];
    thisThread().capacity = std::max<uint32_t>(a.reply.value[4], 1);
    if (cmsg > 0)
        thisThread().capacity = std::min(thisThread().capacity, static_cast<uint32_t>(cmsg));
    os2wire::MsgQueueSetup setup{static_cast<uint32_t>(std::max<LONG>(cmsg, 0)), 1};
    os2::link::post(os2wire::kOpMsgQueueSetup, os2wire::kNoAnswer, &setup, sizeof setup);
    thisThread().posted.clear();
    thisThread().hmq = a.reply.value[0];
    os2::link::openDirect();
    return thisThread().hmq;
}

BOOL APIENTRY WinDestroyMsgQueue(HMQ hmq) {
    if (hmq == NULLHANDLE || hmq != thisThread().hmq) {
        setError(PMERR_INVALID_HMQ);
        return FALSE;
    }
    // The thread's windows go with its queue.
    std::vector<HWND> mine;
    {
        std::lock_guard<std::mutex> guard(windowsTable().lock);
        for (const auto &[hwnd, w] : windowsTable().byHandle)
            if (w.tid == os2::process::threadId() && !w.destroying)
                mine.push_back(hwnd);
    }
    for (HWND hwnd : mine)
        if (isLocal(hwnd))
            WinDestroyWindow(hwnd);
    os2::link::closeDirect();
    os2::link::Answer a;
    os2::link::call(os2wire::kOpMsgQueueDestroy, nullptr, 0, &a);
    os2::postrings::closeAll();
    thisThread().posted.clear();
    thisThread().hmq = NULLHANDLE;
    return TRUE;
}

ERRORID APIENTRY WinGetLastError(HAB) {
    ERRORID e = thisThread().lastError;
    thisThread().lastError = 0;
    return e;
}

MRESULT APIENTRY WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (const KnownWindow &w = knownWindow(hwnd); w.local && w.tid == os2::process::threadId()) {
        PFNWP proc = w.proc;
        return proc != nullptr ? callSent(proc, hwnd, msg, mp1, mp2) : static_cast<MRESULT>(0);
    }
    Deferred deferred;
    if (std::optional<MRESULT> result = sendDirect(hwnd, msg, mp1, mp2, &deferred))
        return *result;
    os2wire::WinMessage m{static_cast<uint32_t>(hwnd), msg, u32(mp1), u32(mp2)};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpWinSend, &m, sizeof m, &a) || a.reply.rc != 0) {
        setError(PMERR_INVALID_HWND);
        return 0;
    }
    if (a.reply.value[1] == 0) {
        owners().forget(hwnd);
        setError(PMERR_INVALID_HWND);
    } else if (deferred.gives != 0) {
        os2::link::givesReached(deferred.pid, deferred.gives);
    }
    return mp(a.reply.value[0]);
}

BOOL APIENTRY WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinPostMsg", &code)) {
        setError(code ? code : PMERR_INVALID_HWND);
        return FALSE;
    }
    // To itself a thread posts without anyone's help; to others through their rings.
    if (thisThread().hmq != NULLHANDLE &&
        (hwnd == NULLHANDLE || knownThread(hwnd) == os2::process::threadId()))
        return postToSelf(static_cast<uint32_t>(hwnd), msg, u32(mp1), u32(mp2));
    if (hwnd >= kFirstWindow)
        if (std::optional<BOOL> posted = postByRing(hwnd, msg, u32(mp1), u32(mp2)))
            return *posted;
    os2wire::WinMessage m{static_cast<uint32_t>(hwnd), msg, u32(mp1), u32(mp2)};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpWinPost, &m, sizeof m, &a) || a.reply.rc != 0) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HWND);
        return FALSE;
    }
    return TRUE;
}

BOOL APIENTRY WinPostQueueMsg(HMQ hmq, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (hmq != thisThread().hmq) {
        setError(PMERR_INVALID_HMQ);
        return FALSE;
    }
    return WinPostMsg(NULLHANDLE, msg, mp1, mp2);
}

MRESULT APIENTRY WinSendDlgItemMsg(HWND hwndDlg, ULONG idItem, ULONG msg, MPARAM mp1, MPARAM mp2) {
    HWND item = WinWindowFromID(hwndDlg, idItem);
    if (item == NULLHANDLE)
        return 0;
    return WinSendMsg(item, msg, mp1, mp2);
}

BOOL APIENTRY WinInSendMsg(HAB) {
    return thisThread().inSend > 0;
}

static BOOL getOrPeek(PQMSG pqmsg, HWND hwndFilter, ULONG first, ULONG last, ULONG remove,
                      bool wait) {
    if (pqmsg == nullptr) {
        setError(PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    if (thisThread().hmq == NULLHANDLE) {
        setError(PMERR_NO_MSG_QUEUE);
        return FALSE;
    }
    os2wire::GetMsgBatch g{
        static_cast<uint32_t>(hwndFilter), first, last, remove, wait ? 1u : 0u, 0, kBatch, 0};
    os2wire::Qmsg q{};
    Asked asked = Asked::Nothing;
    for (;;) {
        // Sent messages come first: straight ones, then those the server holds, with its posts.
        // Their socket is looked at when a sender said it sent one, and before the rings are.
        unsigned signals = os2::postrings::signals();
        if (thisThread().posted.empty() || (signals & os2::postrings::kSignalSend))
            os2::link::serveSends();
        if (signals & os2::postrings::kSignalAttention) {
            os2wire::GetMsgBatch posts{0, 0, 0, PM_REMOVE, 0, 1, kBatch, 0};
            if (askServer(posts, -1, true, &q) == Asked::Gone) {
                asked = Asked::Gone;
                break;
            }
            // The rings' posts made before the server's go before them.
            takeRings();
        }
        if (takeHeld(hwndFilter, first, last, remove != 0, &q)) {
            asked = Asked::Got;
            break;
        }
        if (takeRings() != 0)
            continue;
        // Nothing posted: input, timers and paint are the server's. A thread with rings looks
        // at them a moment longer, then has their senders wake it while it waits there.
        bool sleeping = false;
        if (wait && os2::postrings::any()) {
            if (os2::postrings::spinFor(kSpinMicroseconds) || !os2::postrings::prepareSleep())
                continue;
            sleeping = true;
        }
        asked = askServer(g, sleeping ? os2::postrings::wakeFd() : -1, false, &q);
        if (sleeping)
            os2::postrings::woke();
        // A post the wait brought while the rings took posts meanwhile goes among them by when
        // it was posted.
        if (asked == Asked::Got && remove != 0 && (q.reserved & os2wire::kQmsgStamped) &&
            os2::postrings::queued()) {
            holdPost(q);
            takeRings();
            continue;
        }
        // A wait ends with nothing only when a ring woke it (or brought the first ring), or
        // what ran meanwhile posted to this thread: it looks at them and waits again. The ring
        // may be gone by now (its sender opened it and ended), which is no reason to end.
        if (asked != Asked::Nothing || !wait)
            break;
    }
    if (asked == Asked::Gone) {
        // The session is gone: end the loop as a WM_QUIT would.
        *pqmsg = QMSG{};
        pqmsg->msg = WM_QUIT;
        return wait ? FALSE : TRUE;
    }
    if (asked == Asked::Nothing)
        return FALSE;
    pqmsg->hwnd = q.hwnd;
    pqmsg->msg = q.msg;
    pqmsg->mp1 = mp(q.mp1);
    pqmsg->mp2 = mp(q.mp2);
    pqmsg->time = q.time;
    pqmsg->ptl.x = q.x;
    pqmsg->ptl.y = q.y;
    pqmsg->reserved = 0;
    if (remove && pqmsg->msg == WM_CHAR)
        translateAccelerators(thisThread().hab, pqmsg);
    return TRUE;
}

BOOL APIENTRY WinGetMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst,
                        ULONG msgFilterLast) {
    if (hab != thisThread().hab || hab == NULLHANDLE) {
        setError(PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    if (!getOrPeek(pqmsg, hwndFilter, msgFilterFirst, msgFilterLast, PM_REMOVE, true))
        return FALSE;
    return pqmsg->msg != WM_QUIT;
}

BOOL APIENTRY WinPeekMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst,
                         ULONG msgFilterLast, ULONG fl) {
    if (hab != thisThread().hab || hab == NULLHANDLE) {
        setError(PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    return getOrPeek(pqmsg, hwndFilter, msgFilterFirst, msgFilterLast, fl & PM_REMOVE, false);
}

MRESULT APIENTRY WinDispatchMsg(HAB, PQMSG pqmsg) {
    if (pqmsg == nullptr || pqmsg->hwnd == NULLHANDLE)
        return 0;
    PFNWP proc = knownWindow(pqmsg->hwnd).proc;
    if (proc == nullptr)
        return 0;
    return proc(pqmsg->hwnd, pqmsg->msg, pqmsg->mp1, pqmsg->mp2);
}

MRESULT APIENTRY WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_CLOSE:
        WinPostMsg(hwnd, WM_QUIT, 0, 0);
        return 0;
    case WM_PAINT: {
        RECTL rcl;
        HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &rcl);
        WinEndPaint(hps);
        return 0;
    }
    case WM_CHAR: {
        // Keys a window leaves go up to its owner, as in PM.
        HWND owner = WinQueryWindow(hwnd, QW_OWNER);
        if (owner != NULLHANDLE && owner != hwnd && owner != 0x80000001u)
            return WinSendMsg(owner, msg, mp1, mp2);
        return 0;
    }
    case WM_SYSCOMMAND:
        if (SHORT1FROMMP(mp1) == SC_CLOSE) {
            WinPostMsg(hwnd, WM_CLOSE, 0, 0);
        } else if (SHORT1FROMMP(mp1) == SC_TASKMANAGER && os2_show_window_list) {
            os2_show_window_list();
        }
        return 0;
    case WM_MENUSELECT:
        // A chosen menu item's command is posted unless the owner says otherwise.
        return MRFROMLONG(TRUE);
    default:
        (void)mp1;
        (void)mp2;
        return 0;
    }
}

ULONG APIENTRY WinStartTimer(HAB, HWND hwnd, ULONG idTimer, ULONG dtTimeout) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinStartTimer", &code)) {
        setError(code ? code : PMERR_INVALID_PARAMETERS);
        return 0;
    }
    os2wire::Timer t{static_cast<uint32_t>(hwnd), idTimer, dtTimeout};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpTimerStart, &t, sizeof t, &a) || a.reply.rc != 0) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HWND);
        return 0;
    }
    return a.reply.value[0];
}

BOOL APIENTRY WinStopTimer(HAB, HWND hwnd, ULONG idTimer) {
    os2wire::Timer t{static_cast<uint32_t>(hwnd), idTimer, 0};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpTimerStop, &t, sizeof t, &a))
        return FALSE;
    return a.reply.value[0] ? TRUE : FALSE;
}

BOOL APIENTRY WinAlarm(HWND, ULONG rgfType) {
    if (rgfType > WA_ERROR) {
        setError(PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    os2::journal::add(os2wire::kJournalAlarm, rgfType, 0);
    return TRUE;
}

LONG APIENTRY WinQuerySysValue(HWND, LONG iSysValue) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinQuerySysValue", &code)) {
        setError(code ? code : PMERR_PARAMETER_OUT_OF_RANGE);
        return 0;
    }
    bool large = screenWidth() >= 1024;
    switch (iSysValue) {
    case SV_CXSCREEN:
    case SV_CXFULLSCREEN:
        return screenWidth();
    case SV_CYSCREEN:
        return screenHeight();
    case SV_CYFULLSCREEN:
        return screenHeight() - WinQuerySysValue(HWND_DESKTOP, SV_CYTITLEBAR);
    case SV_CXICON:
    case SV_CYICON:
    case SV_CXPOINTER:
    case SV_CYPOINTER:
        return large ? 40 : 32;
    case SV_CXSIZEBORDER:
    case SV_CYSIZEBORDER:
        return 4;
    case SV_CXBORDER:
    case SV_CYBORDER:
        return 1;
    case SV_CXDLGFRAME:
    case SV_CYDLGFRAME:
        return 3;
    case SV_CYTITLEBAR:
        return large ? 22 : 20;
    case SV_CXMINMAXBUTTON:
    case SV_CYMINMAXBUTTON:
        return large ? 22 : 20;
    case SV_CYMENU:
        return 20;
    case SV_CXVSCROLL:
    case SV_CYHSCROLL:
        return 18;
    case SV_DBLCLKTIME:
        return 500;
    case SV_CXDBLCLK:
    case SV_CYDBLCLK:
        return 4;
    case SV_CMOUSEBUTTONS:
        return 3;
    case SV_MOUSEPRESENT:
        return 1;
    case SV_SWAPBUTTON:
        return 0;
    case SV_ALARM:
        return 1;
    case SV_CURSORRATE:
        return 530;
    default:
        setError(PMERR_PARAMETER_OUT_OF_RANGE);
        return 0;
    }
}

BOOL APIENTRY WinSetFocus(HWND, HWND hwndNewFocus) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinSetFocus", &code)) {
        setError(code ? code : PMERR_INVALID_HWND);
        return FALSE;
    }
    os2wire::WinRef ref{static_cast<uint32_t>(hwndNewFocus), 0};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpSetFocus, &ref, sizeof ref, &a) || a.reply.rc != 0) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HWND);
        return FALSE;
    }
    HWND old = a.reply.value[0];
    if (old == hwndNewFocus)
        return TRUE;
    if (old != NULLHANDLE)
        WinSendMsg(old, WM_SETFOCUS, MPFROMHWND(hwndNewFocus), MPFROMLONG(FALSE));
    if (hwndNewFocus != NULLHANDLE && hwndNewFocus != HWND_DESKTOP)
        WinSendMsg(hwndNewFocus, WM_SETFOCUS, MPFROMHWND(old), MPFROMLONG(TRUE));
    return TRUE;
}

// Read from the state page where it can be, else asked of the server.
static ULONG queryState(int index) {
    os2wire::statepage::State st;
    if (os2::sharedstate::state(&st)) {
        const uint32_t values[5] = {st.focus, st.active, st.capture,
                                    static_cast<uint32_t>(st.pointerX),
                                    static_cast<uint32_t>(st.pointerY)};
        return values[index];
    }
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpQueryState, nullptr, 0, &a))
        return 0;
    return a.reply.value[index];
}

HWND APIENTRY WinQueryFocus(HWND) {
    return queryState(0);
}
HWND APIENTRY WinQueryActiveWindow(HWND) {
    return queryState(1);
}
HWND APIENTRY WinQueryCapture(HWND) {
    return queryState(2);
}

BOOL APIENTRY WinQueryPointerPos(HWND, PPOINTL pptl) {
    if (pptl == nullptr)
        return FALSE;
    if (os2wire::statepage::State st; os2::sharedstate::state(&st)) {
        pptl->x = st.pointerX;
        pptl->y = st.pointerY;
        return TRUE;
    }
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpQueryState, nullptr, 0, &a))
        return FALSE;
    pptl->x = static_cast<LONG>(a.reply.value[3]);
    pptl->y = static_cast<LONG>(a.reply.value[4]);
    return TRUE;
}

BOOL APIENTRY WinSetPointerPos(HWND, LONG x, LONG y) {
    os2wire::WinFromPoint p{0, x, y, 0};
    os2::link::Answer a;
    return os2::link::call(os2wire::kOpSetPointerPos, &p, sizeof p, &a) && a.reply.rc == 0;
}

static BOOL setSlot(uint16_t op, HWND hwnd) {
    os2wire::WinRef ref{static_cast<uint32_t>(hwnd), 0};
    os2::link::Answer a;
    if (!os2::link::call(op, &ref, sizeof ref, &a) || a.reply.rc != 0) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HWND);
        return FALSE;
    }
    return TRUE;
}

BOOL APIENTRY WinSetActiveWindow(HWND, HWND hwnd) {
    return setSlot(os2wire::kOpSetActive, hwnd);
}

BOOL APIENTRY WinSetCapture(HWND, HWND hwnd) {
    return setSlot(os2wire::kOpSetCapture, hwnd);
}

HMQ APIENTRY WinQueueFromID(HAB, PID, TID) {
    return thisThread().hmq;
}

} // extern "C"
