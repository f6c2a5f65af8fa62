// The system server: one per session. Owns everything that is system-wide in OS/2 and routes
// between guest processes. One epoll loop thread serves the connections that have not said hello,
// the control tool's and viewers', timers and signals; the guest threads' connections are read by
// a few reader threads (readers.h), which answer requests that only read side by side. Whoever
// changes anything holds the state lock exclusively, so services need no locks of their own and
// every request is handled atomically; writer threads (outlets.h) only send what was made.
#pragma once

#include "display.h"
#include "journal.h"
#include "outlets.h"
#include "quotas.h"
#include "pm.h"
#include "readers.h"
#include "pointers.h"
#include "stringhandles.h"
#include "statepage.h"
#include "timers.h"
#include "queues.h"
#include "request.h"
#include "shm.h"
#include "spinwait.h"
#include "wire.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct epoll_event;

namespace os2server {

struct Process;

struct Connection {
    int fd = -1; // the outlet's socket, which names the connection while it is open
    uint32_t role = 0;
    uint32_t pid = 0;
    uint32_t tid = 0;
    Process *process = nullptr;
    bool helloDone = false;
    std::string exe;
    // Its frames on their way out, in order; it closes the socket once nobody needs it.
    std::shared_ptr<Outlet> outlet;
    // The reader that reads it, once a guest thread's connection said hello; null while the
    // loop reads it.
    std::shared_ptr<ReaderSlot> reading;
    bool deferred = false;    // has frames in the outlet held back until the event is done
    bool senderSpins = false; // its latest request's sender looks for the answer, not asleep
    // Connections that have not said hello yet are bounded in number and time; the oldest goes
    // first. One accepted on the server's reserve of descriptors may only be a control tool's or
    // a viewer's.
    uint64_t serial = 0;
    std::chrono::steady_clock::time_point acceptedAt{};
    bool onReserve = false;
};

struct Process {
    uint32_t pid = 0;
    std::string exe;
    Connection *lifetime = nullptr;
    std::vector<Connection *> threads;
    std::vector<uint32_t> pendingMaps; // bases of objects to map before anything else arrives
};

// A reply that waits for an event (a queue element, a sent message's result, ...).
struct PendingReply {
    Connection *conn = nullptr;
    uint32_t seq = 0;
};

class Server {
  public:
    explicit Server(std::string sessionDir);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds the session's socket; false with a message in *error when another server owns it.
    bool start(std::string *error);
    int run();
    void requestStop() { stopping_ = true; }

    // Frames to a connection. Objects given to the connection's process are mapped first, so a
    // guest sees every object given to it before it sees what was sent after the give.
    bool sendTo(Connection &conn, uint16_t op, uint32_t seq, const os2wire::Part *parts, int nparts,
                const int *fds = nullptr, int nfds = 0);
    bool reply(Connection &conn, uint32_t seq, const os2wire::Reply &r, const void *extra = nullptr,
               size_t extraSize = 0, const int *fds = nullptr, int nfds = 0);
    bool replyRc(Connection &conn, uint32_t seq, uint32_t rc);
    // A text answer of any size: in one frame, or in pieces that wait for room on the socket.
    void replyText(Connection &conn, uint32_t seq, const std::string &text, uint32_t rc = 0);
    // A control tool's answer: the JSON as text, anything not UTF-8 in it replaced.
    void replyJson(Connection &conn, uint32_t seq, const nlohmann::json &answer);

    Journal &journal() { return *journal_; }
    const Limits &limits() const { return limits_; }
    Pointers &pointers() { return *pointers_; }
    Process *process(uint32_t pid);
    // The connection open on `fd` if it is still the one of that serial (a closed connection's
    // descriptor number may already name a newer one); null when it is gone.
    Connection *live(int fd, uint64_t serial);
    const std::string &sessionDir() const { return sessionDir_; }
    void log(const std::string &line);
    // The server's own deadlines changed (name claims, opens waiting on them, connections
    // without a hello, a pause in accepting): they are looked at again before the next wait.
    void timersChanged() { ownDeadlinesChanged_ = true; }
    // What guests read without asking: focus, activation, capture, the pointer, windows.
    StatePage &statePage() { return *statePage_; }
    // Windows that are gone: what was drawn for them goes at once, viewer or not.
    void windowsForgotten(const std::vector<uint32_t> &hwnds);

    // Maps the objects given to the connection's process there now.
    void flushMaps(Connection &conn);

  private:
    void accept();
    // A connection without a hello closed to make room; false when there is none.
    bool dropOldestSilent();
    // The oldest connection still waiting for its hello; drops the stale entries before it.
    Connection *firstSilent();
    void expireSilent();
    void refillReserve();
    void pauseListening(bool paused);
    void readable(Connection &conn);
    // A guest thread's connection that said hello goes to a reader, if there are any.
    void handOver(Connection &conn);
    // What the readers read (Readers::Host): requests that only read are served under a
    // shared hold of the state, anything else exclusively, as one of the loop's events.
    void frame(ReaderSlot &slot, const os2wire::Header &h, const uint8_t *payload, int *fds,
               int nfds, const ReaderWakeup &wakeup);
    void ended(ReaderSlot &slot, Readers::Host::End why);
    void room(ReaderSlot &slot);
    // Serves a request that only reads (dispatch.cpp); false when it is not one.
    bool dispatchShared(Connection &conn, const os2wire::Header &h, const uint8_t *payload,
                        uint16_t answerFlags);
    // The next events: looked for without sleeping for a moment after a wake-up that found work
    // (a client's next request is often only microseconds behind its answer, and a server that
    // does not sleep is not woken), then waited for.
    int nextEvents(epoll_event *events, int max, bool *spinning);
    // The earliest of every deadline; the timer descriptor is armed for it after each wake-up.
    std::optional<Clock::time_point> nextDeadline();
    void deadlinesDue();
    // What goes out while the server handles one event waits until the event is done and the
    // state page written, as an X server flushes its clients' output once per dispatch: a
    // request's answer may go out before activation or focus followed it, and whoever hears
    // from the server must find the page as new as the whole of what the event did.
    class EventOutput {
      public:
        explicit EventOutput(Server &server) : server_(server) { server_.deferring_ = true; }
        ~EventOutput() {
            server_.flushDeferred();
            server_.deferring_ = false;
        }
        EventOutput(const EventOutput &) = delete;
        EventOutput &operator=(const EventOutput &) = delete;

      private:
        Server &server_;
    };
    // Publishes the state page, then sends what the event held back.
    void flushDeferred();
    bool deferring_ = false;
    std::vector<std::pair<int, uint64_t>> deferred_; // fd and serial of connections with output
    // A frame queued for the connection goes with the event's output, or now outside an event.
    void queued(Connection &conn);
    void markDeferred(Connection &conn);
    // Sends what waits for the connection: now, or through a writer while the loop has more to
    // do. False when the peer is gone.
    bool flushOutlet(Connection &conn, bool busy);
    Writers writers_;
    int eventsInWakeup_ = 0; // how many events the current wake-up brought
    // A wake-up with this many events keeps a request waiting behind others for longer than a
    // guest's spin (50 us at about 5 us each): its answer says so (kFrameServerBehind).
    static constexpr int kBehindEvents = 10;
    bool wokeWithoutSleep_ = false; // the loop found them while looking again, not asleep
    void closeConnection(Connection *conn);
    void processEnded(Process &process);
    // A frame from a connection: its hello, or a request for the dispatcher (dispatch.cpp).
    void dispatch(Connection &conn, const os2wire::Header &h, const uint8_t *payload, int *fds,
                  int nfds);
    void hello(Connection &conn, const os2wire::Header &h, const uint8_t *payload);
    void answerQueueRead(Connection &conn, uint32_t seq, const os2wire::QueueRead &req);
    void wakeQueueReaders(uint32_t queueHandleOwnerPid);

    // One handler per request (OS2WIRE_REQUESTS in wire.h), called by the dispatcher with the
    // request's record once its size and its sender's role are checked. Each answers its request
    // (now, or once what it waits for happens); false when the record makes no sense, which the
    // dispatcher answers as malformed.
    friend class Dispatcher;
    using NoRecord = os2wire::NoRecord;
    // The connection itself and the session (requests/control.cpp).
    bool ping(const Request &rq, const NoRecord &);
    bool journal(const Request &rq, const os2wire::Journal &j);
    // The state page's sealed descriptor, for a guest to map read-only.
    bool mapStatePage(const Request &rq, const NoRecord &);
    // Frames a guest held back and sent together, each served as if it had come alone
    // (requests/frames.cpp).
    bool frames(const Request &rq, const NoRecord &);
    bool ctlStatus(const Request &rq, const NoRecord &);
    bool ctlShutdown(const Request &rq, const NoRecord &);
    bool ctlProcesses(const Request &rq, const NoRecord &);
    bool ctlHoldings(const Request &rq, const NoRecord &);
    // Shared memory (requests/shm.cpp).
    bool shmAlloc(const Request &rq, const os2wire::ShmAlloc &req);
    bool shmGetNamed(const Request &rq, const os2wire::ShmGetNamed &req);
    bool shmGive(const Request &rq, const os2wire::ShmGive &req);
    bool shmFree(const Request &rq, const os2wire::ShmAddress &req);
    bool shmQuery(const Request &rq, const os2wire::ShmAddress &req);
    bool shmGet(const Request &rq, const os2wire::ShmAddress &req);
    bool shmDirectory(const Request &rq, const NoRecord &);
    bool shmTakes(const Request &rq, const NoRecord &);
    // Queues (requests/queues.cpp).
    bool queueCreate(const Request &rq, const os2wire::QueueCreate &req);
    bool queueOpen(const Request &rq, const os2wire::QueueOpen &req);
    bool queueWrite(const Request &rq, const os2wire::QueueWrite &req);
    bool queueRead(const Request &rq, const os2wire::QueueRead &req);
    bool queueClose(const Request &rq, const os2wire::QueueHandle &req);
    bool queueQuery(const Request &rq, const os2wire::QueueHandle &req);
    bool queuePurge(const Request &rq, const os2wire::QueueHandle &req);
    // Pointers (requests/pointers.cpp).
    bool pointerFromData(const Request &rq, const os2wire::PointerData &d);
    bool pointerSystem(const Request &rq, const os2wire::WinRef &ref);
    bool pointerDestroy(const Request &rq, const os2wire::WinRef &ref);
    bool pointerInfo(const Request &rq, const os2wire::WinRef &ref);
    bool pointerReserve(const Request &rq, const os2wire::WinRef &ref);
    // String handles (requests/strings.cpp).
    bool strAdd(const Request &rq, const NoRecord &);
    bool strDelete(const Request &rq, const os2wire::WinRef &ref);
    bool strQuery(const Request &rq, const os2wire::WinRef &ref);
    // Drawing, text layout and the screen (requests/screen.cpp).
    bool paint(const Request &rq, const os2wire::Paint &p);
    bool textQuery(const Request &rq, const os2wire::TextQuery &q);
    bool textAdvances(const Request &rq, const NoRecord &);
    bool viewerAttach(const Request &rq, const NoRecord &);
    bool viewerFrame(const Request &rq, const NoRecord &);
    bool ctlScreenshot(const Request &rq, const NoRecord &);
    bool ctlPixel(const Request &rq, const NoRecord &);

    std::string sessionDir_;
    // Held exclusively by the loop for each wake-up's events and by a reader for a request that
    // changes anything; shared by readers answering requests that only read.
    StateLock stateLock_;
    Readers readers_;
    std::mutex logLock_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    int epollFd_ = -1;
    int signalFd_ = -1;
    TimerClock clock_;
    bool ownDeadlinesChanged_ = true;
    std::optional<Clock::time_point> ownDeadline_;
    os2wire::SpinBudget idleSpin_{kServingSpin};
    bool stopping_ = false;
    // By descriptor number, which the kernel keeps small and dense: every event looks one up.
    std::vector<std::unique_ptr<Connection>> connections_;
    size_t openConnections_ = 0;
    Connection *byFd(int fd) {
        return fd >= 0 && static_cast<size_t>(fd) < connections_.size() ? connections_[fd].get()
                                                                        : nullptr;
    }
    static constexpr size_t kMaxSilent = 64;
    static constexpr std::chrono::seconds kHelloTimeout{5};
    static constexpr size_t kReserveFds = 8;
    static constexpr int kAcceptBurst = 32;
    std::deque<std::pair<int, uint64_t>> silent_; // fd and serial, oldest first; some stale
    size_t silentCount_ = 0;
    uint64_t nextSerial_ = 1;
    std::vector<int> reserve_; // descriptors held open so that a control tool can still get in
    bool listenPaused_ = false;
    uint64_t wakeups_ = 0, refused_ = 0;
    std::map<uint32_t, std::unique_ptr<Process>> processes_;
    std::unique_ptr<Journal> journal_;
    Limits limits_;
    std::FILE *log_ = nullptr;
    SharedMemory shm_;
    Queues queues_;
    std::unique_ptr<WindowManager> pm_;
    std::unique_ptr<Pointers> pointers_;
    StringHandles strings_;
    std::unique_ptr<Display> display_;
    std::unique_ptr<StatePage> statePage_;
    struct WaitingRead {
        Connection *conn;
        uint32_t seq;
        os2wire::QueueRead req;
    };
    std::vector<WaitingRead> waitingReads_;
    // Opening a named object that does not exist yet leaves the name to the asker for a moment,
    // so that "open, else allocate" by two processes at once ends with one object: the other
    // process's open waits until the asker has allocated (or given up), then finds it. The
    // moment is the name's, counted from the first ask: asking again does not make it longer,
    // and nobody waits on a name for more than one such moment.
    static constexpr std::chrono::milliseconds kClaimTime{250};
    struct NameClaim {
        uint32_t pid;
        std::chrono::steady_clock::time_point until;
    };
    std::map<std::string, NameClaim> nameClaims_;
    struct WaitingOpen {
        Connection *conn;
        uint32_t seq;
        os2wire::ShmGetNamed req;
        std::chrono::steady_clock::time_point since;
    };
    std::vector<WaitingOpen> waitingOpens_;
    void openNamed(Connection &conn, uint32_t seq, const os2wire::ShmGetNamed &req,
                   std::optional<std::chrono::steady_clock::time_point> waitingSince = {});
    // The answer that hands a shared object over: its base, size, access and descriptor.
    void replyObject(Connection &conn, uint32_t seq, ShmObject &obj);
    void releaseClaim(const std::string &name, uint32_t pid);
    void expireClaims();
    std::vector<uint8_t> buffer_;
};

} // namespace os2server
