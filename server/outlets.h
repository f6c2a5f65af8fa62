// The ways out of the server's connections. Sending an answer wakes the client that sleeps
// waiting for it, and on a virtual machine that wake-up costs the sender tens of microseconds:
// with many clients, most of the single-threaded loop's time. So a busy loop hands its answers
// to a few writer threads, which pay those wake-ups side by side while the loop serves the next
// requests; an event with one answer and nothing behind it still sends it at once. Writers touch
// nothing but outlets: every service stays the loop's alone.
#pragma once

#include "spinwait.h"
#include "frame.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace os2server {

// One connection's frames on their way out, sent in the order they were queued by whichever
// thread sends them, one thread at a time. It owns the socket: the descriptor is closed when
// the last holder (the connection, or a writer still sending for it) lets go, so its number is
// never given to another connection while frames wait for it.
class Outlet {
  public:
    Outlet(int fd, int epollFd)
        : fd_(fd), epollFd_(epollFd), epollData_(static_cast<uint32_t>(fd)) {}
    ~Outlet();
    Outlet(const Outlet &) = delete;
    Outlet &operator=(const Outlet &) = delete;

    // What may wait for a peer that does not read before it is taken for dead: far more than a
    // guest that reads now and then leaves (answers wait for their asker, posts wait in the
    // server's queues, not here), yet a bound on what a stranger can make the server keep.
    static constexpr size_t kOutboxLimit = 8u << 20;

    int fd() const { return fd_; }
    // Queues a frame; descriptors that go with it are duplicated, so they stay open until it is
    // sent. False when the peer is known to be gone or the frame cannot be built; it is dropped.
    // A frame that would take the outbox past kOutboxLimit overflows it: everything waiting is
    // dropped, the socket is shut down (the loop then finds the connection ended) and
    // overflowed() says why. The later pieces of one answer (`Bound::Unchecked`) are the
    // server's own making and only counted.
    enum class Bound { Checked, Unchecked };
    bool queue(uint16_t op, uint16_t flags, uint32_t seq, const os2wire::Part *parts, int nparts,
               const int *fds = nullptr, int nfds = 0, Bound bound = Bound::Checked);
    // The peer left more unread than an outbox holds.
    bool overflowed() const { return overflowed_.load(std::memory_order_relaxed); }
    // Sends what waits, on the calling thread, until the socket is full; nothing when another
    // thread is sending for it (that one sends what came meanwhile too). False when the peer
    // is gone.
    bool send();
    // The socket had room again.
    void resume();
    // Another epoll watches the socket from now on, telling of it with `data`: it leaves the
    // one that watched it and joins that one, for input and, while it waits for room, output.
    void watchFrom(int epollFd, uint64_t data);
    // Given to a writer; false when it is already in one's queue or waits for room, or holds
    // anything but plain answers: what else the loop sends (deliveries, notices, descriptors)
    // leaves in the order the loop made it, as a guest may act on it towards another.
    // Taken: now in a writer's queue; Nothing: nothing for a writer to do (it is in a queue,
    // or waits for room, or holds nothing); Loop: the loop sends it itself.
    enum class Handoff { Taken, Nothing, Loop };
    Handoff schedule();
    void taken(); // the writer took it from its queue
    bool idle();  // nothing waits to go out

  private:
    struct Frame {
        std::vector<uint8_t> bytes;
        std::vector<int> fds;
        bool answer = false; // a plain answer, without descriptors
    };
    static void closeFds(Frame &frame);
    // What a waiting frame costs the server: its bytes and its bookkeeping.
    static size_t held(const Frame &frame) { return sizeof(Frame) + frame.bytes.capacity(); }
    // Drops what waits and takes the buffers back; called with the lock held.
    void dropAll();
    // A sent frame's bytes, kept for a later frame so that a steady stream allocates nothing.
    void recycle(std::vector<uint8_t> &&bytes);
    // Watches for room only while something waits for it; called with the lock held.
    void watch(bool forRoom);

    const int fd_;
    std::mutex lock_;
    int epollFd_;        // who watches the socket,
    uint64_t epollData_; // and what it is called there
    std::deque<Frame> frames_;
    bool sending_ = false;   // a thread is sending for it
    bool scheduled_ = false; // in a writer's queue
    bool stalled_ = false;   // the socket is full: waits for room
    bool watching_ = false;  // epoll tells when there is room
    bool broken_ = false;
    size_t others_ = 0; // frames waiting that are not plain answers
    size_t bytes_ = 0;  // what the frames waiting hold (held()), against kOutboxLimit
    std::atomic<bool> overflowed_{false};
    std::vector<std::vector<uint8_t>> spare_; // buffers of sent frames
    static constexpr size_t kSpareBuffers = 4;
    static constexpr size_t kSpareCapacity = 4096; // larger ones go back to the heap
};

// The writer threads. The loop hands an outlet to one; a writer that runs out of work looks
// for more for a moment (as the loop does) before it sleeps, so a busy loop seldom wakes one.
class Writers {
  public:
    Writers() = default;
    ~Writers() { stop(); }
    Writers(const Writers &) = delete;
    Writers &operator=(const Writers &) = delete;

    // As many as the machine has cores to spare for: none below 4 cores, at most 4.
    void start();
    void stop();
    bool any() const { return !workers_.empty(); }
    // False when the loop must send what the outlet holds itself (see Outlet::schedule), or
    // when every writer sleeps and the caller may not wake one (`mayWake`).
    bool hand(const std::shared_ptr<Outlet> &outlet, bool mayWake);

  private:
    struct Worker {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<std::shared_ptr<Outlet>> queue;
        // Read by the loop on every hand-off: on a line of their own, away from the lock the
        // writer takes.
        alignas(64) std::atomic<size_t> queued{0};
        std::atomic<bool> sleeping{false}; // changed with the lock held, read without it
        bool stopping = false;
        std::thread thread;
    };
    static void run(Worker &worker);
    // Outlets waiting for a writer beyond which another is woken rather than this one burdened.
    static constexpr size_t kBehind = 4;

    std::vector<std::unique_ptr<Worker>> workers_;
};

} // namespace os2server
