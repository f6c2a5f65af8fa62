// The window manager: every window's identity, geometry and z-order, every PM thread's message
// queue, and the routing of sent and posted messages, input, timers and paint between them.
//
// A thread's server-side state is a stack of what it is doing: waiting (in WinGetMsg, WinPeekMsg
// or WinSendMsg) or running a window procedure for a message sent to it. Sent messages are
// delivered only while its top is a wait, so a thread handles messages sent to it while its own
// send waits (A → B → A cannot deadlock), and replies come back strictly in nesting order.
#pragma once

#include "directpairs.h"
#include "postrings.h"
#include "request.h"
#include "statepage.h"
#include "timers.h"
#include "wire.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace os2server {

class Server;
struct Connection;

struct UpdateRect {
    int32_t xLeft, yBottom, xRight, yTop;
};

inline bool emptyRect(const UpdateRect &r) {
    return r.xLeft >= r.xRight || r.yBottom >= r.yTop;
}

inline bool containsRect(const UpdateRect &outer, const UpdateRect &inner) {
    return inner.xLeft >= outer.xLeft && inner.xRight <= outer.xRight &&
           inner.yBottom >= outer.yBottom && inner.yTop <= outer.yTop;
}

struct Window {
    uint32_t hwnd = 0;
    uint32_t pid = 0;
    uint32_t tid = 0;
    Connection *thread = nullptr; // the owning thread's connection; null for system windows
    uint32_t parent = 0;
    uint32_t owner = 0;
    uint32_t id = 0;
    uint32_t style = 0;
    uint32_t classStyle = 0;
    int32_t x = 0, y = 0, cx = 0, cy = 0;
    std::string className;
    std::string text;
    std::vector<uint32_t> children; // front (top of the z-order) first
    bool destroying = false;
    // What needs painting, in window coordinates: `updateWhole`, or these rectangles (a few;
    // more are merged into their bounds). `paintRegion` is what its last WinBeginPaint got.
    bool updateWhole = false;
    std::vector<UpdateRect> update;
    std::vector<UpdateRect> paintRegion;
};

class WindowManager {
  public:
    WindowManager(Server &server, int screenWidth, int screenHeight);

    int screenWidth() const { return screenWidth_; }
    int screenHeight() const { return screenHeight_; }

    void connectionClosed(Connection &conn);
    // Every connection of that process has gone.
    void processEnded(uint32_t pid);

    // Writes what changed since last time into the state page: focus, activation, capture, the
    // pointer, and the windows touched or made. Called before anything goes out to a guest, so
    // whoever hears from the server finds the page as new as what it heard.
    void publishChanges();

    // Timers: the next deadline, and firing what is due.
    std::optional<std::chrono::steady_clock::time_point> nextDeadline() const;
    void fireTimers();

    const os2wire::DragState &dragState() const { return dragState_; }
    // The update region a window's painting is clipped to (its last WinBeginPaint); empty when
    // the window is unknown.
    std::vector<UpdateRect> paintRegion(uint32_t hwnd) const;

    // The windows the screen shows, bottom of the z-order first, in screen coordinates, each
    // clipped to its ancestors.
    struct Visible {
        uint32_t hwnd;
        int32_t x, y, cx, cy;
        int32_t clipLeft, clipBottom, clipRight, clipTop;
    };
    std::vector<Visible> visibleWindows() const;
    bool windowSize(uint32_t hwnd, int32_t *cx, int32_t *cy) const;
    bool windowExists(uint32_t hwnd) const { return windows_.count(hwnd) != 0; }
    // The process of a window (0 for the system's own and for none).
    uint32_t windowProcess(uint32_t hwnd) const;
    // Whether the window was made by the thread on this connection.
    bool ownedByThread(uint32_t hwnd, const Connection &conn) const;
    void pointerPosition(int32_t *x, int32_t *y) const {
        *x = pointerX_;
        *y = pointerY_;
    }

    // Sends the server carried from guest threads, and the pairs it made for direct sends.
    nlohmann::json sendStats() const;

    static constexpr uint32_t kDesktop = 0x80000001u;
    static constexpr uint32_t kObject = 0x80000002u;

  private:
    // One handler per request (OS2WIRE_REQUESTS in wire.h), called by the dispatcher with the
    // request's record once its size and its sender's role are checked. Each answers its request
    // (now, or once what it waits for happens); false when the record makes no sense, which the
    // dispatcher answers as malformed.
    friend class Dispatcher;
    using NoRecord = os2wire::NoRecord;

    // Windows (requests/windows.cpp).
    bool winCreate(const Request &rq, const os2wire::WinCreate &c);
    bool winDestroy(const Request &rq, const os2wire::WinRef &ref);
    bool winDestroyDone(const Request &rq, const os2wire::WinRef &ref);
    bool winSetPos(const Request &rq, const os2wire::WinSetPos &s);
    bool winSetText(const Request &rq, const os2wire::WinRef &ref);
    bool winQuery(const Request &rq, const os2wire::WinRef &ref);
    bool winRelative(const Request &rq, const os2wire::WinRelative &rel);
    bool winFromId(const Request &rq, const os2wire::WinRelative &rel);
    bool winFromPoint(const Request &rq, const os2wire::WinFromPoint &fp);
    bool mapPoints(const Request &rq, const os2wire::MapPoints &mp);
    bool enable(const Request &rq, const os2wire::WinRef &ref);
    bool ctlWindows(const Request &rq, const NoRecord &);
    // Message queues, sends and posts (requests/messages.cpp).
    bool msgQueueCreate(const Request &rq, const NoRecord &);
    bool msgQueueDestroy(const Request &rq, const NoRecord &);
    bool winSend(const Request &rq, const os2wire::WinMessage &m);
    bool sendResult(const Request &rq, const os2wire::SendResult &res);
    bool winPost(const Request &rq, const os2wire::WinMessage &m);
    bool winGetMsg(const Request &rq, const os2wire::GetMsg &g);
    bool directBegin(const Request &rq, const os2wire::DirectMark &mark);
    bool directEnd(const Request &rq, const os2wire::DirectMark &mark);
    bool ctlPost(const Request &rq, const NoRecord &);
    bool ctlDescribe(const Request &rq, const NoRecord &);
    bool ctlIdle(const Request &rq, const NoRecord &);
    bool ctlQuit(const Request &rq, const NoRecord &);
    // The rings that carry posts straight to a thread (requests/postrings.cpp).
    bool postRingOpen(const Request &rq, const os2wire::PostRingOpen &o);
    bool postRingBad(const Request &rq, const os2wire::PostRingRef &ref);
    bool postGiven(const Request &rq, const os2wire::PostRingRef &ref);
    // Moves the posts published into a ring its receiver could not map into the queue, in order.
    void carryPosts(PostRings::Ring &ring);
    bool msgQueueSetup(const Request &rq, const os2wire::MsgQueueSetup &setup);
    bool winGetMsgBatch(const Request &rq, const os2wire::GetMsgBatch &g);
    bool winGetMsgCancel(const Request &rq, const os2wire::GetMsgCancel &c);
    // Socket pairs for direct sends to a thread no socket of which can be named
    // (requests/directpairs.cpp).
    bool directPairOpen(const Request &rq, const os2wire::DirectPairOpen &o);
    // Input, focus, activation and capture (requests/input.cpp).
    bool setFocus(const Request &rq, const os2wire::WinRef &ref);
    bool setActive(const Request &rq, const os2wire::WinRef &ref);
    bool setCapture(const Request &rq, const os2wire::WinRef &ref);
    bool queryState(const Request &rq, const NoRecord &);
    bool setPointerPos(const Request &rq, const os2wire::WinFromPoint &p);
    bool dragState(const Request &rq, const os2wire::DragState &d);
    bool ctlInput(const Request &rq, const NoRecord &);
    // Timers (requests/timers.cpp).
    bool timerStart(const Request &rq, const os2wire::Timer &t);
    bool timerStop(const Request &rq, const os2wire::Timer &t);
    // Update regions (requests/paint.cpp).
    bool invalidate(const Request &rq, const os2wire::Invalidate &inv);
    bool validate(const Request &rq, const os2wire::Invalidate &inv);
    bool beginPaint(const Request &rq, const os2wire::WinRef &ref);
    // The window list (requests/windowlist.cpp).
    bool switchEntry(const Request &rq, const os2wire::SwitchEntry &e);
    bool switchQuery(const Request &rq, const NoRecord &);
    // What a focus, activation or capture request names: 0 for the desktop or none; false for a
    // window that does not exist.
    bool targetOf(uint32_t hwnd, uint32_t *target);

    struct SendRecord {
        uint32_t id = 0;
        Connection *sender = nullptr;
        uint32_t senderSeq = 0;
        uint32_t senderPid = 0;
        os2wire::WinMessage message{};
        bool forControl = false; // the sender is the control tool: answer with the text
    };
    struct StackEntry {
        // DirectRun / DirectWait mirror a thread's direct sends: running one blocks the waits
        // below it like a delivery; awaiting one takes deliveries like WaitSend, never completing.
        enum Kind { WaitMsg, WaitSend, Delivery, DirectRun, DirectWait } kind;
        uint32_t seq = 0;         // the request to answer (waits)
        os2wire::GetMsg filter{}; // WaitMsg
        uint32_t sendId = 0;      // WaitSend: our send; Delivery: the one we run
        bool resultReady = false; // WaitSend
        uint32_t result = 0;
        uint32_t delivered = 0;
        uint32_t batchMax = 1;  // WaitMsg: posts one answer may carry
        bool postsOnly = false; // WaitMsg: answered at once, with posts or nothing
        bool cancelled = false; // WaitMsg: the thread went to take its rings' posts
    };
    // The stack entry a direct-send mark stands for; none for a kind the protocol does not have.
    static std::optional<StackEntry::Kind> directKind(const os2wire::DirectMark &mark);
    struct TimerState {
        uint32_t hwnd;
        uint32_t id;
        std::chrono::milliseconds period;
        std::chrono::steady_clock::time_point due;
        bool pending = false;   // fired and not yet retrieved
        Deadlines::Key key = 0; // its deadline in `timers_` while it is not pending
    };
    struct Queue {
        Connection *conn = nullptr;
        uint32_t pid = 0, tid = 0;
        uint32_t hmq = 0;
        uint32_t capacity = 0;   // posts it holds at most; 0: the session's limit
        bool takesRings = false; // its thread takes posts from rings
        std::deque<os2wire::Qmsg> posts;
        std::deque<os2wire::Qmsg> input;
        std::deque<uint32_t> incoming; // send ids
        std::vector<StackEntry> stack;
        std::vector<TimerState> timers;
        std::set<uint32_t> invalid;                                 // windows needing WM_PAINT
        std::vector<std::pair<Connection *, uint32_t>> idleWaiters; // control requests
    };

    // Timers of a queue, each with its deadline in `timers_`: a restart replaces the one of the
    // same window and id; a tick taken from the queue waits one period for the next.
    void startTimer(Queue &q, uint32_t hwnd, uint32_t id, std::chrono::milliseconds period);
    bool stopTimer(Queue &q, uint32_t hwnd, uint32_t id);
    void dropTimers(Queue &q, const std::function<bool(const TimerState &)> &which);
    void timerTaken(TimerState &t, Clock::time_point now);

    Queue &queueOf(Connection &conn);
    Queue *queueForWindow(uint32_t hwnd);
    // A window to look at or change: it is published again with the next change.
    Window *window(uint32_t hwnd);
    // A window only to look at: nothing is marked for publishing, so requests that only read
    // may use it side by side under a shared hold of the state.
    const Window *find(uint32_t hwnd) const;
    uint32_t resolve(uint32_t hwnd) const; // HWND_DESKTOP / HWND_OBJECT to real handles
    bool isDescendant(uint32_t hwnd, uint32_t ancestor) const;
    void screenOrigin(const Window &w, int32_t *x, int32_t *y) const;
    bool visibleOnScreen(const Window &w) const;
    uint32_t windowAt(uint32_t parent, int32_t x, int32_t y, bool children) const;
    uint32_t topLevelOf(uint32_t hwnd) const;

    void reply(Connection &conn, uint32_t seq, const os2wire::Reply &r, const void *extra = nullptr,
               size_t size = 0);
    void replyRc(Connection &conn, uint32_t seq, uint32_t rc);
    // Advances a queue whose state changed: delivers a send, completes a wait.
    void pump(Queue &q);
    bool takeMessage(Queue &q, const os2wire::GetMsg &f, os2wire::Qmsg *out);
    bool matches(const os2wire::GetMsg &f, uint32_t hwnd, uint32_t msg) const;
    void finishSend(uint32_t sendId, uint32_t result, uint32_t delivered,
                    const std::string &text = "");
    void completeSendWait(Queue &q, uint32_t sendId, uint32_t result, uint32_t delivered);
    void post(Queue &q, const os2wire::Qmsg &m, bool isInput);
    // A send or a post arrived for the queue's thread.
    void arrived(Queue &q);
    uint32_t capacityOf(const Queue &q) const;
    // Posts waiting for the queue's thread, at the server and in its rings.
    size_t postsWaiting(const Queue &q) const;
    // Where QMSG.time counts from: the steady clock's reading (ms) at the server's start.
    uint64_t clockBaseMs() const;
    // Gives a post the moment it was posted (CLOCK_MONOTONIC ns) as QMSG.time and its stamp.
    void stampPost(os2wire::Qmsg &m, uint64_t stampNs) const;
    bool takePost(Queue &q, const os2wire::GetMsg &f, os2wire::Qmsg *out);
    // Answers a thread's WaitMsg with the message found (and, for a batch, the posts after it).
    void answerWait(Queue &q, const os2wire::Qmsg &first, bool fromPosts);
    void getMsg(const Request &rq, const os2wire::GetMsgBatch &g);
    os2wire::Qmsg makeMsg(uint32_t hwnd, uint32_t msg, uint32_t mp1, uint32_t mp2) const;
    // Forgets the windows and everything inside them with one pass over each table, so that a
    // process of many windows, or one deep chain of them, ends in time linear in its windows.
    void forgetWindows(const std::vector<uint32_t> &roots);
    void invalidateTree(uint32_t hwnd);
    // Adds to a window's update region (null: all of it) and asks its thread to paint.
    void invalidateWindow(Window &w, const UpdateRect *rect);
    void invalidateChildren(Window &w, const UpdateRect *rect);
    // Puts a child into its parent's z-order: HWND_TOP, HWND_BOTTOM, or behind a sibling.
    static void placeAmongSiblings(Window &parent, uint32_t hwnd, uint32_t behind);

    // Input from the control tool or the viewer waits in the system queue for its turn: an event
    // goes to a window only once every thread that took input from the one before has come back
    // for its next message, so that what it did in answer (capture for a drag, focus, a box)
    // decides where the next event goes, as in PM.
    struct RawInput {
        enum Kind { Move, Button, Key, Wheel } kind = Move;
        int32_t x = 0, y = 0;                         // Move; Wheel: notches across and up
        int number = 0;                               // Button
        bool down = false;                            // Button
        uint32_t flags = 0, ch = 0, vk = 0, scan = 0; // Key
    };
    bool queueInput(const RawInput &in); // false when the queue is full of keys and buttons
    void routeInput();
    // The thread asks for its next message: with its input all taken, it is done with it.
    void inputTaken(Queue &q, bool caughtUp);
    void releaseInput(Queue *q);
    // Routes one event at once (what the system queue hands on).
    void pointerMoved(int32_t x, int32_t y);
    void button(int button, bool down);
    void key(uint32_t flags, uint32_t ch, uint32_t vk, uint32_t scan);
    // Notches of a mouse wheel (positive: away from the user, or to the right).
    void wheel(int vertical, int horizontal);
    void mouseMessage(uint32_t msg, uint32_t target, uint32_t flags);
    // A message the system itself sends (nobody waits for the answer).
    void notify(uint32_t hwnd, uint32_t msg, uint32_t mp1, uint32_t mp2);
    // Makes a top-level window the active one, telling the old and the new one, as PM does.
    void activate(uint32_t top);
    uint32_t activationTarget(uint32_t hwnd) const;
    bool canActivate(uint32_t hwnd) const;
    // After the active window was destroyed or hidden: its owner, or the frontmost window.
    void activateSuccessor(uint32_t gone, uint32_t owner);
    // System keys the server itself answers (Alt+Esc, Alt+Tab, Ctrl+Esc); true when taken.
    bool systemKey(uint32_t flags, uint32_t vk);
    bool enabledChain(uint32_t hwnd) const;

    // Logs a request refused because the window belongs to another thread or process.
    void refused(const Connection &conn, const char *what, const Window &w) const;
    // Quotas: whether the process may make one more window; how many timers it runs.
    bool windowAllowed(uint32_t pid);
    size_t timerCount(uint32_t pid) const;

    nlohmann::json describe(const Window &w, int32_t screenX, int32_t screenY, bool visible) const;
    nlohmann::json timersOf(const Window &w) const; // the ids of its running timers

    Server &server_;
    PostRings rings_;
    DirectPairs pairs_;
    uint64_t sendsCarried_ = 0;
    int screenWidth_, screenHeight_;
    std::map<uint32_t, Window> windows_;
    std::map<uint32_t, uint32_t> windowsOf_; // pid → windows it holds
    std::map<Connection *, std::unique_ptr<Queue>> queues_;
    Deadlines timers_; // every queue's timers that are not pending
    std::unordered_map<Deadlines::Key, Queue *> timerQueues_;
    Deadlines::Key nextTimerKey_ = 1;
    std::map<uint32_t, SendRecord> sends_;
    uint32_t nextHwnd_ = 0x80000010u;
    uint32_t nextSend_ = 1;
    uint32_t nextHmq_ = 1;
    uint32_t focus_ = 0, active_ = 0, capture_ = 0;
    int forgetting_ = 0;       // how deep forgetWindows is
    uint32_t lastKeyDown_ = 0; // the key pressed last and not yet let go (for KC_LONEKEY)
    struct SwitchItem {
        uint32_t hwnd = 0, flags = 0, pid = 0;
        std::string title;
    };
    std::vector<SwitchItem> switchList_; // in the order the entries were added
    struct {
        bool pending = false;
        uint32_t gone = 0, owner = 0;
    } successor_;
    int32_t pointerX_ = 0, pointerY_ = 0;
    uint32_t buttons_ = 0; // bit n-1 for button n
    struct DragStart {
        uint32_t hwnd = 0;
        int32_t x = 0, y = 0;
        bool started = false;
    } drag2_;
    struct LastClick {
        uint32_t hwnd = 0;
        int button = 0;
        int32_t x = 0, y = 0;
        std::chrono::steady_clock::time_point at{};
    } lastClick_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::deque<RawInput> systemInput_;
    std::set<Queue *> inputHolders_; // took input from the event routed last, not done with it
    std::chrono::steady_clock::time_point inputHeldSince_{};
    bool routing_ = false;
    os2wire::DragState dragState_{};
    // The state page: windows that may have changed since it was written, the handles below
    // which every window made was written, and the state it holds.
    std::vector<uint32_t> touched_;
    uint32_t publishedUpTo_ = 0;
    os2wire::statepage::State published_{};
    bool statePublished_ = false;
    uint32_t dragOwner_ = 0; // pid of the process whose drag the screen shows
};

} // namespace os2server
