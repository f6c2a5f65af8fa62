#include "postrings.h"

#include "fault.h"
#include "link.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os2::postrings {
namespace {

using os2wire::ringWord;

// Receiving: what the server said of each ring is trusted, the ring's own words are not.
struct Inbound {
    uint32_t id = 0;
    uint32_t senderPid = 0;
    void *map = nullptr;
    size_t bytes = 0;
    os2wire::PostRingHeader *header = nullptr;
    const os2wire::PostSlot *slots = nullptr;
    uint32_t mask = 0;
    uint32_t capacity = 0;
    uint32_t head = 0; // ours; the one in the ring only tells the sender how far we are
    bool gone = false; // the sender ended
};

class Inbox {
  public:
    ~Inbox() { closeAll(); }

    void arrived(const os2wire::PostRingNew &n, int memoryFd, int wakeFd) {
        bool sound = n.slots >= 16 && n.slots <= os2wire::kPostRingMaxSlots &&
                     (n.slots & (n.slots - 1)) == 0 && n.capacity >= 1 && n.capacity <= n.slots;
        size_t bytes = os2wire::postRingBytes(n.slots);
        struct stat st {};
        sound = sound && ::fstat(memoryFd, &st) == 0 && static_cast<size_t>(st.st_size) >= bytes;
        void *map = sound ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memoryFd, 0)
                          : MAP_FAILED;
        ::close(memoryFd);
        if (wakeFd_ < 0)
            wakeFd_ = wakeFd;
        else if (wakeFd >= 0)
            ::close(wakeFd); // the same eventfd again
        if (map == MAP_FAILED)
            return; // the sender's posts come to nothing until it learns the ring is dropped
        Inbound in;
        in.id = n.ring;
        in.senderPid = n.senderPid;
        in.map = map;
        in.bytes = bytes;
        in.header = static_cast<os2wire::PostRingHeader *>(map);
        in.slots = reinterpret_cast<const os2wire::PostSlot *>(static_cast<uint8_t *>(map) +
                                                               os2wire::kPostRingSlotsAt);
        in.mask = n.slots - 1;
        in.capacity = n.capacity;
        in.head = ringWord(in.header->head).load(std::memory_order_acquire);
        rings_.push_back(in);
    }

    void gone(uint32_t id) {
        for (Inbound &in : rings_)
            if (in.id == id)
                in.gone = true;
        retireDrained();
    }

    bool any() const { return !rings_.empty(); }

    bool queued() const {
        for (const Inbound &in : rings_)
            if (ringWord(in.header->tail).load(std::memory_order_acquire) != in.head)
                return true;
        return false;
    }

    bool attention() {
        bool any = false;
        for (const Inbound &in : rings_)
            if (ringWord(in.header->attention).load(std::memory_order_relaxed) != 0) {
                ringWord(in.header->attention).store(0, std::memory_order_relaxed);
                any = true;
            }
        return any;
    }

    // The rings' posts merged by their stamps, as they would stand in one queue.
    bool sendHinted() {
        bool any = false;
        for (const Inbound &in : rings_)
            if (ringWord(in.header->sendHint).load(std::memory_order_relaxed) != 0) {
                ringWord(in.header->sendHint).store(0, std::memory_order_relaxed);
                any = true;
            }
        return any;
    }

    size_t take(std::vector<Taken> *out, size_t max, ForeignWindow foreign) {
        struct Cursor {
            uint32_t tail = 0;
            bool ready = false; // `next` holds the post at the ring's head
            os2wire::PostSlot next{};
            uint32_t bad = 0;
        };
        std::vector<Cursor> cursors(rings_.size());
        for (size_t i = 0; i < rings_.size(); ++i) {
            Inbound &in = rings_[i];
            cursors[i].tail = ringWord(in.header->tail).load(std::memory_order_acquire);
            if (cursors[i].tail - in.head > in.capacity)
                cursors[i].bad = os2wire::kRingBadIndex;
        }
        size_t taken = 0;
        while (taken < max) {
            size_t best = rings_.size();
            uint64_t bestStamp = 0;
            for (size_t i = 0; i < rings_.size(); ++i) {
                Inbound &in = rings_[i];
                Cursor &c = cursors[i];
                if (c.bad != 0 || in.head == c.tail)
                    continue;
                if (!c.ready) {
                    std::memcpy(&c.next, &in.slots[in.head & in.mask], sizeof c.next);
                    if (c.next.hwnd != 0 && foreign(c.next.hwnd)) {
                        c.bad = os2wire::kRingBadWindow;
                        continue;
                    }
                    c.ready = true;
                }
                uint64_t stamp = (uint64_t{c.next.stampHigh} << 32) | c.next.stampLow;
                if (best == rings_.size() || stamp < bestStamp) {
                    best = i;
                    bestStamp = stamp;
                }
            }
            if (best == rings_.size())
                break;
            Inbound &in = rings_[best];
            Cursor &c = cursors[best];
            // Objects given before this post are mapped before anyone sees it.
            if (c.next.flags & os2wire::kSlotAfterGive)
                os2::link::absorbFrames();
            out->push_back(Taken{c.next, in.senderPid});
            c.ready = false;
            ++in.head;
            ++taken;
        }
        for (size_t i = 0; i < rings_.size(); ++i)
            ringWord(rings_[i].header->head).store(rings_[i].head, std::memory_order_release);
        for (size_t i = rings_.size(); i-- > 0;)
            if (cursors[i].bad != 0)
                drop(i, cursors[i].bad);
        retireDrained();
        return taken;
    }

    bool prepareSleep() {
        for (const Inbound &in : rings_)
            ringWord(in.header->sleeping).store(1, std::memory_order_seq_cst);
        sleeping_ = true;
        if (!queued())
            return true;
        woke();
        return false;
    }

    bool rearm() { return sleeping_ ? !queued() : prepareSleep(); }

    void woke() {
        sleeping_ = false;
        for (const Inbound &in : rings_)
            ringWord(in.header->sleeping).store(0, std::memory_order_relaxed);
        if (wakeFd_ >= 0) {
            uint64_t count = 0;
            while (::read(wakeFd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
            }
        }
    }

    int wakeFd() const { return wakeFd_; }

    void closeAll() {
        for (const Inbound &in : rings_)
            ::munmap(in.map, in.bytes);
        rings_.clear();
        if (wakeFd_ >= 0)
            ::close(wakeFd_);
        wakeFd_ = -1;
    }

  private:
    void drop(size_t index, uint32_t reason) {
        os2wire::PostRingRef ref{rings_[index].id, reason};
        os2::link::post(os2wire::kOpPostRingBad, os2wire::kNoAnswer, &ref, sizeof ref);
        ::munmap(rings_[index].map, rings_[index].bytes);
        rings_.erase(rings_.begin() + static_cast<std::ptrdiff_t>(index));
    }

    void retireDrained() {
        std::erase_if(rings_, [](const Inbound &in) {
            if (!in.gone || ringWord(in.header->tail).load(std::memory_order_acquire) != in.head)
                return false;
            ::munmap(in.map, in.bytes);
            return true;
        });
    }

    std::vector<Inbound> rings_;
    int wakeFd_ = -1;
    bool sleeping_ = false;
};

thread_local Inbox tInbox;

// Sending: one ring per receiving thread, shared by this process's threads.
struct Outbound {
    uint32_t id = 0;
    void *map = nullptr;
    size_t bytes = 0;
    os2wire::PostRingHeader *header = nullptr;
    os2wire::PostSlot *slots = nullptr;
    uint32_t mask = 0;
    uint32_t capacity = 0;
    int wakeFd = -1;
    std::mutex lock; // this process's threads append one at a time
    ~Outbound() {
        if (map != nullptr)
            ::munmap(map, bytes);
        if (wakeFd >= 0)
            ::close(wakeFd);
    }
};

class Outbox {
  public:
    // The ring to that thread, opened at the first post; null with *why when there is none.
    std::shared_ptr<Outbound> ring(uint32_t pid, uint32_t tid, uint32_t hwnd, Sent *why) {
        uint64_t key = (static_cast<uint64_t>(pid) << 32) | tid;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (auto it = rings_.find(key); it != rings_.end()) {
                if (!it->second)
                    *why = Sent::NoRing;
                return it->second;
            }
        }
        std::shared_ptr<Outbound> out = open(hwnd, pid, tid, why);
        if (!out && *why == Sent::Refused)
            return nullptr;
        std::lock_guard<std::mutex> guard(lock_);
        auto [it, added] = rings_.emplace(key, out);
        if (!it->second)
            *why = Sent::NoRing;
        return it->second; // another thread's, if it opened one meanwhile
    }

    void forget(uint32_t pid, uint32_t tid) {
        std::lock_guard<std::mutex> guard(lock_);
        rings_.erase((static_cast<uint64_t>(pid) << 32) | tid);
    }

  private:
    static std::shared_ptr<Outbound> open(uint32_t hwnd, uint32_t pid, uint32_t tid, Sent *why) {
        // "PostRing" refused by fault injection: this process posts through the server.
        uint32_t code = 0;
        if (os2::fault::armed() && os2::fault::hit("PostRing", &code)) {
            *why = Sent::NoRing;
            return nullptr;
        }
        os2wire::PostRingOpen o{hwnd, 0};
        os2::link::Answer a;
        bool ok = os2::link::call(os2wire::kOpPostRingOpen, &o, sizeof o, &a);
        int memoryFd = a.fd, wakeFd = a.fd2;
        auto closeFds = [&] {
            if (memoryFd >= 0)
                ::close(memoryFd);
            if (wakeFd >= 0)
                ::close(wakeFd);
        };
        constexpr uint32_t kInvalidWindow = 0x00081001u;
        if (!ok || a.reply.rc == kInvalidWindow) {
            closeFds();
            *why = Sent::Refused;
            return nullptr;
        }
        uint32_t slots = a.reply.value[1], capacity = a.reply.value[2];
        if (a.reply.rc != 0 || memoryFd < 0 || wakeFd < 0 || slots < 16 ||
            slots > os2wire::kPostRingMaxSlots || (slots & (slots - 1)) != 0 || capacity == 0 ||
            capacity > slots || a.reply.value[3] != pid || a.reply.value[4] != tid) {
            closeFds();
            *why = Sent::NoRing;
            return nullptr;
        }
        auto out = std::make_shared<Outbound>();
        out->bytes = os2wire::postRingBytes(slots);
        void *map = ::mmap(nullptr, out->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memoryFd, 0);
        ::close(memoryFd);
        out->wakeFd = wakeFd;
        if (map == MAP_FAILED) {
            *why = Sent::NoRing;
            return nullptr;
        }
        out->id = a.reply.value[0];
        out->map = map;
        out->header = static_cast<os2wire::PostRingHeader *>(map);
        out->slots = reinterpret_cast<os2wire::PostSlot *>(static_cast<uint8_t *>(map) +
                                                           os2wire::kPostRingSlotsAt);
        out->mask = slots - 1;
        out->capacity = capacity;
        return out;
    }

    std::mutex lock_;
    std::map<uint64_t, std::shared_ptr<Outbound>> rings_; // null: post through the server
};

Outbox &outbox() {
    static Outbox *o = new Outbox; // used by every thread until the process ends
    return *o;
}

} // namespace

void ringArrived(const os2wire::PostRingNew &ring, int memoryFd, int wakeFd) {
    tInbox.arrived(ring, memoryFd, wakeFd);
}

void ringGone(uint32_t ring) {
    tInbox.gone(ring);
}

bool any() {
    return tInbox.any();
}

bool queued() {
    return tInbox.queued();
}

bool attention() {
    return tInbox.attention();
}

size_t take(std::vector<Taken> *out, size_t max, ForeignWindow foreign) {
    return tInbox.take(out, max, foreign);
}

bool sendHinted() {
    return tInbox.sendHinted();
}

void hintSend(uint32_t pid, uint32_t tid, uint32_t hwnd) {
    Sent why = Sent::Posted;
    if (std::shared_ptr<Outbound> ring = outbox().ring(pid, tid, hwnd, &why))
        ringWord(ring->header->sendHint).store(1, std::memory_order_seq_cst);
}

bool spinFor(unsigned microseconds) {
    if (!tInbox.any())
        return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (tInbox.queued())
                return true;
            __builtin_ia32_pause();
        }
        if (std::chrono::steady_clock::now() >= until)
            return false;
    }
}

bool prepareSleep() {
    return tInbox.prepareSleep();
}

void woke() {
    tInbox.woke();
}

bool rearm() {
    return tInbox.rearm();
}

int wakeFd() {
    return tInbox.wakeFd();
}

void closeAll() {
    tInbox.closeAll();
}

Sent post(uint32_t pid, uint32_t tid, const os2wire::PostSlot &slot, uint32_t *epoch,
          uint32_t gives) {
    Sent why = Sent::Posted;
    std::shared_ptr<Outbound> ring = outbox().ring(pid, tid, slot.hwnd, &why);
    if (!ring)
        return why;
    os2wire::PostRingHeader *head = ring->header;
    if (ringWord(head->closed).load(std::memory_order_acquire) != 0) {
        outbox().forget(pid, tid);
        return Sent::Refused;
    }
    uint32_t now = ringWord(head->epoch).load(std::memory_order_acquire);
    if (now != *epoch) {
        *epoch = now;
        return Sent::Recheck;
    }
    os2wire::PostSlot s = slot;
    s.flags = 0;
    if (gives != 0) {
        os2wire::PostRingRef ref{ring->id, 0};
        os2::link::Answer a;
        if (!os2::link::call(os2wire::kOpPostGiven, &ref, sizeof ref, &a) || a.reply.rc != 0) {
            outbox().forget(pid, tid);
            return Sent::Refused;
        }
        s.flags |= os2wire::kSlotAfterGive;
    }
    {
        std::lock_guard<std::mutex> guard(ring->lock);
        uint32_t tail = ringWord(head->tail).load(std::memory_order_relaxed);
        if (tail - ringWord(head->head).load(std::memory_order_acquire) >= ring->capacity)
            return Sent::Full;
        // Stamped inside the lock, so a ring's stamps never go back.
        auto stamp = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count());
        s.stampLow = static_cast<uint32_t>(stamp);
        s.stampHigh = static_cast<uint32_t>(stamp >> 32);
        ring->slots[tail & ring->mask] = s;
        ringWord(head->tail).store(tail + 1, std::memory_order_seq_cst);
    }
    // Published before the look at the receiver's flag, which it sets before its last look at
    // the ring: one of the two sees the other.
    if (ringWord(head->sleeping).load(std::memory_order_seq_cst) != 0 &&
        ringWord(head->sleeping).exchange(0) != 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(ring->wakeFd, &one, sizeof one);
    }
    return Sent::Posted;
}

} // namespace os2::postrings
