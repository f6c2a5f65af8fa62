// Reader threads: the connections of guest threads are spread over a few of them after their
// hello, each reader with its own epoll and receive buffer, so that requests which only look at
// the window manager's state are answered side by side instead of one after another on the
// loop. A reader serves what it reads itself: a request that only reads under a shared hold of
// the state lock, anything else under the exclusive hold the loop takes for its own events. So
// a connection's frames are served in the order they came, by one thread, and a request that
// changes something costs no hop to another thread. On a machine of few cores there are none,
// and the loop serves every connection as before.
#pragma once

#include "epollwait.h"
#include "frame.h"
#include "spinwait.h"

#include <pthread.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

struct epoll_event;

namespace os2server {

class Outlet;
struct Connection;

// The server's state, held shared by those who only read it and exclusively by whoever changes
// it. Writers go first: with a reader on every core always holding it, a lock that lets readers
// in while a writer waits (glibc's default) would keep the loop out for as long as they come.
class StateLock {
  public:
    StateLock();
    ~StateLock();
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;

    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

  private:
    pthread_rwlock_t lock_;
};

class Reader;

// One connection in a reader's hands. The socket stays open while the reader may still read
// it (the outlet owns it), so its number cannot name a newer connection meanwhile.
struct ReaderSlot {
    std::shared_ptr<Outlet> outlet;
    int fd = -1;
    // The connection it reads for; looked at only while `closed` is false, with the state lock
    // held, which whoever closes the connection holds exclusively.
    Connection *connection = nullptr;
    std::atomic<bool> closed{false};
    // Which reader reads it: it moves from a busy reader to a quieter one, and is released
    // from whichever holds it, both under this lock.
    std::mutex handover;
    Reader *reader = nullptr;
};

class Readers;

// What a reader woke up to, for the server to judge how busy it is.
struct ReaderWakeup {
    int events = 0;        // how many connections the wake-up found ready
    bool spinning = false; // found while looking again, not asleep
};

class Readers {
  public:
    // The server: it serves what the readers read and closes what ends. Plain callbacks, not
    // virtual functions: the sanitizers check a virtual call by probing memory through a pipe,
    // which fails while the server is out of descriptors, a state it must live through.
    struct Host {
        enum class End { Closed, Malformed, Failed, Overflowed };
        // A whole frame; its descriptors stay the reader's, closed once this returns.
        std::function<void(ReaderSlot &slot, const os2wire::Header &h, const uint8_t *payload,
                           int *fds, int nfds, const ReaderWakeup &wakeup)>
            frame;
        // Nothing more is read from the connection: its peer hung up, its socket failed, it
        // sent what is no frame, or it left more unread than its outlet holds.
        std::function<void(ReaderSlot &slot, End why)> ended;
        // Its socket has room again.
        std::function<void(ReaderSlot &slot)> room;
    };

    Readers() = default;
    ~Readers() { stop(); }
    Readers(const Readers &) = delete;
    Readers &operator=(const Readers &) = delete;

    // How many a machine of `cores` gets when OS2_SERVER_READERS does not say: none below 4
    // cores, else one for every two, at most 8.
    static int defaultCount(int cores);
    // A reader whose wake-ups found this many times in a row more than one connection ready
    // is busy: its clients wait behind each other, and some of them move to quieter readers.
    // Connections that take turns (a send and its answer through the server, a drag's chain of
    // processes) never are, and stay on one reader that is awake for the next of them.
    static constexpr int kBusyWakeups = 8;
    // Starts `count` readers (the default for this machine when negative).
    void start(Host host, int count = -1);
    void stop();
    size_t count() const { return readers_.size(); }
    // Hands the connection's socket to the first reader, beside the others it reads; from now
    // on only one reader at a time reads it. Connections go together until a reader is busy,
    // so that a session of few active threads keeps one reader awake, as one loop was.
    std::shared_ptr<ReaderSlot> adopt(const std::shared_ptr<Outlet> &outlet,
                                      Connection *connection);
    // The connection is closed: its reader reads nothing more from it and lets go of the socket
    // promptly. Called with the state lock held exclusively.
    void release(ReaderSlot &slot);
    // A busy reader hands some of the connections it found ready to the readers that hold the
    // fewest, while they hold fewer than it; called on its own thread, between wake-ups.
    void shed(Reader &from, const std::vector<ReaderSlot *> &ready);

    struct Counts {
        uint64_t frames = 0;      // frames read
        uint64_t wakeups = 0;     // wake-ups that found connections ready
        uint64_t connections = 0; // connections held now
        uint64_t moves = 0;       // connections moved from a busy reader
    };
    Counts counts() const;

  private:
    Host host_;
    std::vector<std::unique_ptr<Reader>> readers_;
    std::atomic<uint64_t> moves_{0};
};

class Reader {
  public:
    Reader(Readers &owner, const Readers::Host &host);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    void start();
    void stop();
    // Takes the slot, which moves to it from the loop or another reader; with its hand-over
    // lock held.
    void adopt(const std::shared_ptr<ReaderSlot> &slot);
    // Lets go of a slot that moves to another reader; with its hand-over lock held.
    std::shared_ptr<ReaderSlot> detach(ReaderSlot &slot);
    // Reads the slot no more and drops it before its next wait; with its hand-over lock held.
    void retire(ReaderSlot &slot);
    size_t held() const { return held_.load(std::memory_order_relaxed); }
    uint64_t frames() const { return frames_.load(std::memory_order_relaxed); }
    uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

  private:
    void run();
    int nextEvents(epoll_event *events, int max, bool *spinning);
    void readable(ReaderSlot &slot, const ReaderWakeup &wakeup);
    void forget(ReaderSlot &slot); // stops watching it; it goes once retired
    void wake();
    void dropRetired();

    Readers &owner_;
    const Readers::Host &host_;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<uint8_t[]> buffer_;
    os2wire::SpinBudget spin_{kServingSpin};
    std::mutex lock_; // guards what follows
    std::unordered_map<ReaderSlot *, std::shared_ptr<ReaderSlot>> slots_;
    std::vector<ReaderSlot *> retired_;
    std::atomic<size_t> held_{0};
    int busy_ = 0; // wake-ups in a row that found more than one connection ready
    std::vector<ReaderSlot *> ready_;
    std::atomic<uint64_t> frames_{0}, wakeups_{0};
};

} // namespace os2server
