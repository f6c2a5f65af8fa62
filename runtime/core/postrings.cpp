#include "postrings.h"

#include "batch.h"
#include "fault.h"
#include "link.h"
#include "perthread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace os2::postrings {
namespace {

using os2wire::ringWord;

// CLOCK_MONOTONIC in ns: the stamp every sender puts on its posts and the receiver's horizon.
uint64_t stampNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t stampOf(const os2wire::PostSlot &slot) {
    return (uint64_t{slot.stampHigh} << 32) | slot.stampLow;
}

// Whether ring index `a` comes before `b` (indices wrap; a ring holds far fewer than 2^31).
bool before(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}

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
    // The tail as the last pass read it: those posts were published before this pass began.
    uint32_t seen = 0;
    // Posts below this index were published before the server's frames were last handled, so
    // the objects given before them are mapped.
    uint32_t givesMappedBelow = 0;
    bool gone = false; // the sender ended
    int wakeFd = -1;   // the receiver's end of the ring's wake socket, watched through the epoll
};

// One ring's share of a pass: the posts published when the pass read its tail.
struct Cursor {
    uint32_t ring = 0; // index into the rings
    uint32_t at = 0;   // the next post to look at
    uint32_t tail = 0;
    uint32_t bad = 0; // why the ring is dropped after the pass; 0 while it is sound
    uint64_t stamp = 0;
    os2wire::PostSlot next{}; // the post at `at`, copied out and checked
};

// How far ahead of the post it copies out a pass asks for a ring's slots: four cache lines.
constexpr uint32_t kPrefetchAhead = 8;

// The guest's i386 baseline knows no prefetch, but every processor it runs on (the host is
// x86-64) has SSE's.
inline void prefetch(const void *at) {
    asm volatile("prefetchnta %0" : : "m"(*static_cast<const char *>(at)));
}

// The merge orders the rings' next posts by one 64-bit key each: the stamp above, the cursor's
// index (its ring's place, first made first) below, so keys never tie and a compare is one
// comparison the processor makes without a branch. Stamps count nanoseconds since boot; from
// 2^58 (nine years up) on they tie and go by ring.
constexpr unsigned kCursorBits = 6;
constexpr uint32_t kMaxCursors = 1u << kCursorBits;
constexpr uint64_t kLatestStamp = (uint64_t{1} << (64 - kCursorBits)) - 1;
constexpr uint64_t kNoPost = ~uint64_t{0};

inline uint64_t mergeKey(uint64_t stamp, uint32_t cursor) {
    return (std::min(stamp, kLatestStamp) << kCursorBits) | cursor;
}

// A tournament of the cursors' keys whose nodes keep the loser of each match: the winner is the
// earliest post, and after it is taken only the matches on its own path are played again, each
// a compare and two selects. A heap's sift compares siblings as well, and with the senders'
// posts interleaved its branches go either way at random, which cost more than the compares.
class Tournament {
  public:
    // Keys 0..count-1 (count <= kMaxCursors); kNoPost for a cursor with nothing.
    void start(const uint64_t *keys, uint32_t count) {
        leaves_ = 1;
        while (leaves_ < count)
            leaves_ <<= 1;
        keys_.assign(leaves_, kNoPost);
        std::copy(keys, keys + count, keys_.begin());
        losers_.assign(leaves_, 0);
        // Winners of each node bottom-up, in the upper half of a scratch array.
        winners_.assign(2 * leaves_, 0);
        for (uint32_t i = 0; i < leaves_; ++i)
            winners_[leaves_ + i] = i;
        for (uint32_t node = leaves_; node-- > 1;) {
            uint32_t a = winners_[2 * node], b = winners_[2 * node + 1];
            bool bWins = keys_[b] < keys_[a];
            winners_[node] = bWins ? b : a;
            losers_[node] = bWins ? a : b;
        }
        winner_ = leaves_ > 1 ? winners_[1] : 0;
    }
    uint32_t winner() const { return winner_; }
    bool done() const { return keys_[winner_] == kNoPost; }
    // The winner's cursor has a new key (its next post, or kNoPost).
    void replay(uint64_t key) {
        uint32_t candidate = winner_;
        keys_[candidate] = key;
        for (uint32_t node = (candidate + leaves_) >> 1; node >= 1; node >>= 1) {
            uint32_t loser = losers_[node];
            // Selected through a mask: the compiler would branch on the select, and the branch
            // goes either way at random.
            uint32_t swap = 0u - static_cast<uint32_t>(keys_[loser] < keys_[candidate]);
            uint32_t both = (loser ^ candidate) & swap;
            losers_[node] = loser ^ both;
            candidate ^= both;
        }
        winner_ = candidate;
    }

  private:
    uint32_t leaves_ = 1;
    uint32_t winner_ = 0;
    std::vector<uint64_t> keys_;
    std::vector<uint32_t> losers_;
    std::vector<uint32_t> winners_;
};

class Inbox {
  public:
    ~Inbox() { closeAll(); }

    void arrived(const os2wire::PostRingNew &n, int memoryFd, int wakeFd, int inboxFd) {
        bool sound = n.slots >= 16 && n.slots <= os2wire::kPostRingMaxSlots &&
                     (n.slots & (n.slots - 1)) == 0 && n.capacity >= 1 && n.capacity <= n.slots;
        size_t bytes = os2wire::postRingBytes(n.slots);
        // "PostRingMap" by fault injection: the map fails, as out of address space.
        uint32_t code = 0;
        bool refused = os2::fault::armed() && os2::fault::hit("PostRingMap", &code);
        void *map = sound && !refused && mapInbox(inboxFd)
                        ? os2::link::mapSent(memoryFd, bytes, PROT_READ | PROT_WRITE)
                        : nullptr;
        ::close(memoryFd);
        if (inboxFd >= 0)
            ::close(inboxFd);
        // Past what one pass merges (the server hands no more), a ring is one it cannot take.
        if (map == nullptr || rings_.size() >= kMaxCursors || !watch(wakeFd)) {
            if (map != nullptr)
                ::munmap(map, bytes);
            if (wakeFd >= 0)
                ::close(wakeFd);
            // Its sender may have posted into it already: the server takes those posts over.
            os2wire::PostRingRef ref{n.ring, os2wire::kRingUnmapped};
            os2::link::post(os2wire::kOpPostRingBad, os2wire::kNoAnswer, &ref, sizeof ref);
            return;
        }
        Inbound in;
        in.wakeFd = wakeFd;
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
        in.seen = in.head;
        in.givesMappedBelow = in.head;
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

    unsigned signals() {
        unsigned flags = 0;
        // The server counts on the thread's own page; the thread keeps how far it has looked.
        if (inbox_ != nullptr) {
            uint32_t now = __atomic_load_n(&inbox_->attention, __ATOMIC_ACQUIRE);
            if (now != attentionSeen_) {
                attentionSeen_ = now;
                flags |= kSignalAttention;
            }
        }
        // Looked at on every message: the hints are read together, and cleared only when one is up.
        uint32_t hints = 0;
        for (const Inbound &in : rings_)
            hints |= ringWord(in.header->sendHint).load(std::memory_order_relaxed);
        if (hints == 0)
            return flags;
        for (const Inbound &in : rings_) {
            if (ringWord(in.header->sendHint).load(std::memory_order_relaxed) != 0) {
                ringWord(in.header->sendHint).store(0, std::memory_order_relaxed);
                flags |= kSignalSend;
            }
        }
        return flags;
    }

    size_t take(size_t max, ForeignWindow foreign, TakenSink sink) {
        size_t taken = 0;
        while (taken < max) {
            Pass pass = takeOnce(max - taken, foreign, sink);
            taken += pass.taken;
            if (!pass.givesFirst)
                break;
            // The objects given before that post come in the server's frames, sent before its
            // sender published it; what runs meanwhile may use this inbox as it likes.
            std::vector<std::pair<uint32_t, uint32_t>> marks;
            for (const Inbound &in : rings_)
                marks.emplace_back(in.id, in.seen);
            os2::link::absorbFrames();
            for (const auto &[id, below] : marks)
                for (Inbound &in : rings_)
                    if (in.id == id && before(in.givesMappedBelow, below))
                        in.givesMappedBelow = below;
        }
        return taken;
    }

    bool prepareSleep() {
        bool quiet = true;
        for (const Inbound &in : rings_)
            quiet = os2wire::announceSleep(*in.header, in.head) && quiet;
        sleeping_ = true;
        if (quiet)
            return true;
        woke();
        return false;
    }

    bool rearm() { return sleeping_ ? !queued() : prepareSleep(); }

    void woke() {
        sleeping_ = false;
        for (const Inbound &in : rings_)
            ringWord(in.header->sleeping).store(0, std::memory_order_relaxed);
        if (epoll_ < 0)
            return;
        // Only the wake sockets that woke it are read. An honest sender sends one wake per
        // sleep; what more a hostile one sends is taken a bounded number at a time.
        epoll_event ready[kMaxWatched];
        int n = ::epoll_wait(epoll_, ready, kMaxWatched, 0);
        for (int i = 0; i < n; ++i) {
            char wake[16];
            for (int k = 0; k < kWakesPerLook; ++k)
                if (::recv(ready[i].data.fd, wake, sizeof wake, MSG_DONTWAIT) < 0)
                    break;
        }
    }

    // What a sleeping thread waits on: readable while any ring's wake socket is.
    int wakeFd() const { return epoll_; }

    void closeAll() {
        for (const Inbound &in : rings_)
            release(in);
        rings_.clear();
        if (inbox_ != nullptr)
            ::munmap(const_cast<os2wire::PostInbox *>(inbox_), os2wire::kPostInboxBytes);
        inbox_ = nullptr;
        attentionSeen_ = 0;
        if (epoll_ >= 0)
            ::close(epoll_);
        epoll_ = -1;
    }

  private:
    struct Pass {
        size_t taken = 0;
        bool givesFirst = false; // it stopped at a post whose given objects must be mapped first
    };

    // One pass over the rings: each ring's tail read once, its published posts copied out one by
    // one, the rings' merged by their stamps, each ring's head written back once.
    Pass takeOnce(size_t max, ForeignWindow foreign, TakenSink sink) {
        Pass pass;
        // A post that another ring publishes after its tail is read below was stamped after this
        // moment, so one taken now may come before it only if stamped before this moment too:
        // otherwise a post made after another returned could overtake it.
        merging_ = rings_.size() > 1;
        horizon_ = merging_ ? stampNow() : 0;
        cursors_.clear();
        for (uint32_t i = 0; i < rings_.size(); ++i) {
            Inbound &in = rings_[i];
            Cursor c;
            c.ring = i;
            c.at = in.head;
            c.tail = ringWord(in.header->tail).load(std::memory_order_acquire);
            if (c.tail - in.head > in.capacity) {
                c.bad = os2wire::kRingBadIndex;
            } else if (c.tail == in.head) {
                in.seen = c.tail;
                continue;
            }
            cursors_.push_back(c);
        }
        lastHwnd_ = 0;
        lastForeign_ = false;
        uint32_t count = static_cast<uint32_t>(cursors_.size());
        firstKeys_.resize(count);
        for (uint32_t k = 0; k < count; ++k)
            firstKeys_[k] = fetch(cursors_[k], foreign) ? mergeKey(cursors_[k].stamp, k) : kNoPost;
        merge_.start(firstKeys_.data(), count);
        // As many slots as it can fill, written in place rather than pushed one by one.
        size_t available = 0;
        for (const Cursor &c : cursors_)
            if (c.bad == 0)
                available += c.tail - c.at;
        size_t want = std::min(max, available);
        if (taken_.size() < want)
            taken_.resize(want);
        size_t n = 0;
        while (n < want && !merge_.done()) {
            uint32_t k = merge_.winner();
            Cursor &c = cursors_[k];
            Inbound &in = rings_[c.ring];
            if ((c.next.flags & os2wire::kSlotAfterGive) && !before(c.at, in.givesMappedBelow)) {
                pass.givesFirst = true;
                break;
            }
            taken_[n].slot = c.next;
            taken_[n].senderPid = in.senderPid;
            ++n;
            ++c.at;
            merge_.replay(fetch(c, foreign) ? mergeKey(c.stamp, k) : kNoPost);
        }
        pass.taken = n;
        for (const Cursor &c : cursors_) {
            Inbound &in = rings_[c.ring];
            in.seen = c.tail;
            if (c.at != in.head) {
                in.head = c.at;
                ringWord(in.header->head).store(in.head, std::memory_order_release);
            }
        }
        for (size_t k = cursors_.size(); k-- > 0;)
            if (cursors_[k].bad != 0)
                drop(cursors_[k].ring, cursors_[k].bad);
        retireDrained();
        if (n != 0)
            sink(taken_.data(), n);
        return pass;
    }

    // Copies the cursor's next post out of the ring and checks it; false when the ring has no
    // more for this pass (or is spoilt).
    bool fetch(Cursor &c, ForeignWindow foreign) {
        if (c.bad != 0 || c.at == c.tail)
            return false;
        const Inbound &in = rings_[c.ring];
        // The posts further on are still in their sender's cache: asked for early, they are
        // here by the time the merge comes to them.
        if (c.tail - c.at > kPrefetchAhead)
            prefetch(&in.slots[(c.at + kPrefetchAhead) & in.mask]);
        std::memcpy(&c.next, &in.slots[c.at & in.mask], sizeof c.next);
        uint32_t hwnd = c.next.hwnd;
        if (hwnd != 0 && hwnd != lastHwnd_) {
            lastHwnd_ = hwnd;
            lastForeign_ = foreign(hwnd);
        }
        if (hwnd != 0 && lastForeign_) {
            c.bad = os2wire::kRingBadWindow;
            return false;
        }
        c.stamp = stampOf(c.next);
        // A post there at the last pass was published before this one began, whatever its
        // sender wrote into its stamp: a stamp from the future holds it back one pass at most.
        if (merging_ && before(c.at, in.seen))
            c.stamp = std::min(c.stamp, horizon_);
        else if (merging_ && c.stamp >= horizon_)
            return false; // the next pass takes it
        return true;
    }

    void drop(size_t index, uint32_t reason) {
        os2wire::PostRingRef ref{rings_[index].id, reason};
        os2::link::post(os2wire::kOpPostRingBad, os2wire::kNoAnswer, &ref, sizeof ref);
        release(rings_[index]);
        rings_.erase(rings_.begin() + static_cast<std::ptrdiff_t>(index));
    }

    void retireDrained() {
        std::erase_if(rings_, [this](const Inbound &in) {
            if (!in.gone || ringWord(in.header->tail).load(std::memory_order_acquire) != in.head)
                return false;
            release(in);
            return true;
        });
    }

    // The server hands a thread a ring per sending process, up to this many.
    static constexpr int kMaxWatched = 64;
    static constexpr int kWakesPerLook = 16;

    // Maps the thread's inbox page, handed with every ring, the first time; false when it cannot.
    // Read only: the thread keeps its own count of what it has seen there.
    bool mapInbox(int fd) {
        if (inbox_ != nullptr)
            return true;
        if (fd < 0)
            return false;
        void *page = os2::link::mapSent(fd, os2wire::kPostInboxBytes, PROT_READ);
        if (page == nullptr)
            return false;
        inbox_ = static_cast<const os2wire::PostInbox *>(page);
        if (inbox_->magic == os2wire::kPostInboxMagic)
            return true;
        ::munmap(page, os2wire::kPostInboxBytes);
        inbox_ = nullptr;
        return false;
    }

    // Adds a ring's wake socket to what a sleeping thread waits on; false when it cannot.
    bool watch(int fd) {
        if (fd < 0)
            return false;
        if (epoll_ < 0)
            epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        return epoll_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
    }

    // Taken out of the epoll before it is closed: the sender and the server hold the same open
    // file, which would otherwise stay watched.
    void release(const Inbound &in) {
        ::munmap(in.map, in.bytes);
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, in.wakeFd, nullptr);
        ::close(in.wakeFd);
    }

    std::vector<Inbound> rings_;
    const os2wire::PostInbox *inbox_ = nullptr;
    uint32_t attentionSeen_ = 0; // a count it never saw: the first look asks the server
    int epoll_ = -1;
    bool sleeping_ = false;
    // A pass's working state, kept to spare the allocations.
    std::vector<Cursor> cursors_;
    std::vector<uint64_t> firstKeys_;
    Tournament merge_;
    std::vector<Taken> taken_;
    bool merging_ = false; // the pass merges several rings, up to its horizon
    uint64_t horizon_ = 0;
    uint32_t lastHwnd_ = 0; // the window the pass last checked, and what it found
    bool lastForeign_ = false;
};

Inbox &inbox() {
    return PerThread<Inbox>::get();
}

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
    // Under the lock: posts published so far, and how far the receiver had taken when last
    // looked; its head is read again only when the ring seems full, so the sender's appends do
    // not pull the receiver's cache line over on every post.
    uint32_t tail = 0;
    uint32_t knownHead = 0;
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
        changes_.fetch_add(1, std::memory_order_release);
        return it->second; // another thread's, if it opened one meanwhile
    }

    void forget(uint32_t pid, uint32_t tid) {
        std::lock_guard<std::mutex> guard(lock_);
        rings_.erase((static_cast<uint64_t>(pid) << 32) | tid);
        changes_.fetch_add(1, std::memory_order_release);
    }

    // Bumped whenever a ring is opened or forgotten, so that a thread may keep the one it used
    // last for as long as nothing changed.
    uint32_t changes() const { return changes_.load(std::memory_order_acquire); }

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
        out->tail = ringWord(out->header->tail).load(std::memory_order_acquire);
        out->knownHead = ringWord(out->header->head).load(std::memory_order_acquire);
        return out;
    }

    std::mutex lock_;
    std::map<uint64_t, std::shared_ptr<Outbound>> rings_; // null: post through the server
    std::atomic<uint32_t> changes_{0};
};

Outbox &outbox() {
    static Outbox *o = new Outbox; // used by every thread until the process ends
    return *o;
}

// The ring this thread posted through last: a thread that posts to one receiver again and again
// finds it without the process's lock. Holding it keeps it mapped however long it is kept.
struct LastRing {
    uint64_t key = 0;
    uint32_t changes = 0;
    Sent why = Sent::Posted;
    std::shared_ptr<Outbound> ring;
};

// The ring to that thread (or null, with *why), as ring() of the outbox.
const std::shared_ptr<Outbound> &ringTo(uint32_t pid, uint32_t tid, uint32_t hwnd, Sent *why) {
    uint64_t key = (static_cast<uint64_t>(pid) << 32) | tid;
    LastRing &last = PerThread<LastRing>::get();
    uint32_t changes = outbox().changes();
    if (last.key != key || last.changes != changes || (!last.ring && last.why == Sent::Refused)) {
        Sent found = Sent::Posted;
        std::shared_ptr<Outbound> ring = outbox().ring(pid, tid, hwnd, &found);
        // Opening one changed the outbox; what this thread found is still what it holds.
        last.changes = found == Sent::Refused ? changes : outbox().changes();
        last.key = key;
        last.why = found;
        last.ring = std::move(ring);
    }
    if (!last.ring)
        *why = last.why;
    return last.ring;
}

} // namespace

void ringArrived(const os2wire::PostRingNew &ring, int memoryFd, int wakeFd, int inboxFd) {
    inbox().arrived(ring, memoryFd, wakeFd, inboxFd);
}

void ringGone(uint32_t ring) {
    inbox().gone(ring);
}

bool any() {
    return inbox().any();
}

bool queued() {
    return inbox().queued();
}

unsigned signals() {
    return inbox().signals();
}

size_t take(size_t max, ForeignWindow foreign, TakenSink sink) {
    return inbox().take(max, foreign, sink);
}

void hintSend(uint32_t pid, uint32_t tid, uint32_t hwnd) {
    Sent why = Sent::Posted;
    if (const std::shared_ptr<Outbound> &ring = ringTo(pid, tid, hwnd, &why))
        ringWord(ring->header->sendHint).store(1, std::memory_order_seq_cst);
}

// About 0.3 us between looks on current processors (a pause lasts tens of cycles to a hundred).
constexpr int kPausesPerLook = 8;

bool spinFor(unsigned microseconds) {
    Inbox &in = inbox();
    if (!in.any())
        return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    for (;;) {
        // Every look at a tail takes its cache line from the sender that writes it next; a look
        // every few hundred nanoseconds lets a busy sender append several posts in between.
        for (int i = 0; i < 8; ++i) {
            if (in.queued())
                return true;
            for (int p = 0; p < kPausesPerLook; ++p)
                __builtin_ia32_pause();
        }
        if (std::chrono::steady_clock::now() >= until)
            return false;
    }
}

bool prepareSleep() {
    return inbox().prepareSleep();
}

void woke() {
    inbox().woke();
}

bool rearm() {
    return inbox().rearm();
}

int wakeFd() {
    return inbox().wakeFd();
}

void closeAll() {
    inbox().closeAll();
}

Sent post(uint32_t pid, uint32_t tid, const os2wire::PostSlot &slot, uint32_t *epoch,
          uint32_t gives) {
    // The receiver may use at once what this process made in frames it still holds.
    os2::batch::flush();
    Sent why = Sent::Posted;
    const std::shared_ptr<Outbound> *found = &ringTo(pid, tid, slot.hwnd, &why);
    if (!*found)
        return why;
    if (ringWord((*found)->header->closed).load(std::memory_order_acquire) != 0) {
        // That queue is gone. Thread ids are reused, so the window may be one of a later thread
        // with the same ids: the server, asked for a ring again, tells which.
        outbox().forget(pid, tid);
        found = &ringTo(pid, tid, slot.hwnd, &why);
        if (!*found)
            return why;
        if (ringWord((*found)->header->closed).load(std::memory_order_acquire) != 0) {
            outbox().forget(pid, tid);
            return Sent::Refused;
        }
    }
    Outbound &ring = **found;
    os2wire::PostRingHeader *head = ring.header;
    // "PostRingRecheck" by fault injection: a window of that thread was destroyed meanwhile.
    if (epoch != nullptr) {
        uint32_t now = ringWord(head->epoch).load(std::memory_order_acquire);
        uint32_t code = 0;
        if (now != *epoch || (os2::fault::armed() && os2::fault::hit("PostRingRecheck", &code))) {
            *epoch = now;
            return Sent::Recheck;
        }
    }
    os2wire::PostSlot s = slot;
    s.flags = 0;
    // What runs while this thread waits for the server may post elsewhere and so replace the
    // ring this thread holds: this post keeps its own.
    std::shared_ptr<Outbound> kept;
    if (gives != 0) {
        kept = *found;
        os2wire::PostRingRef ref{ring.id, 0};
        os2::link::Answer a;
        if (!os2::link::call(os2wire::kOpPostGiven, &ref, sizeof ref, &a) || a.reply.rc != 0) {
            outbox().forget(pid, tid);
            return Sent::Refused;
        }
        s.flags |= os2wire::kSlotAfterGive;
    }
    bool wake = false, closed = false;
    {
        std::lock_guard<std::mutex> guard(ring.lock);
        uint32_t tail = ring.tail;
        if (tail - ring.knownHead >= ring.capacity) {
            ring.knownHead = ringWord(head->head).load(std::memory_order_acquire);
            if (tail - ring.knownHead >= ring.capacity)
                return Sent::Full;
        }
        // Stamped inside the lock, so a ring's stamps never go back.
        uint64_t stamp = stampNow();
        s.stampLow = static_cast<uint32_t>(stamp);
        s.stampHigh = static_cast<uint32_t>(stamp >> 32);
        ring.slots[tail & ring.mask] = s;
        ring.tail = tail + 1;
        wake = os2wire::publishTail(*head, tail + 1);
        // After the tail, as the server closes before it reads the tail: one of the two sees the
        // other's word.
        closed = ringWord(head->closed).load(std::memory_order_seq_cst) != 0;
    }
    if (wake) {
        const char one = 1;
        // Never waits, whatever the receiver did to its end: a full socket means the receiver
        // has wakes enough already.
        [[maybe_unused]] ssize_t n =
            ::send(ring.wakeFd, &one, sizeof one, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (closed) {
        // Closed meanwhile: if the server took the ring over it may have read the tail before
        // this post, and takes it when asked for the ring again; if the queue went, the window
        // went with it and the post with them.
        kept = *found;
        outbox().forget(pid, tid);
        Sent again = Sent::Posted;
        if (!ringTo(pid, tid, slot.hwnd, &again) && again == Sent::Refused)
            return Sent::Refused;
    }
    return Sent::Posted;
}

} // namespace os2::postrings
