// Named shared objects, found and taken without a round trip to the server.
//
// Three shared objects the server makes, handed to a guest together (kOpShmDirectory):
//
// - The directory: every named object's record, at the place in the arena where it starts, and
//   an index by name. The server alone writes it; guests map it read-only (sealed as the state
//   page is). The index and the records' fields are guarded by one sequence lock
//   (wire/seqlock.h); a record's `generation` is also read alone, as the check that a take holds.
// - The named objects' backing: one memfd spanning the arena, each named object the range at the
//   offset of its own address, so a process that holds that descriptor maps any named object
//   without being sent one. A name reaches every process anyway (DosGetNamedSharedMem asks for no
//   rights), so this descriptor gives no process more than it could have.
// - The process's takes: a page the process writes and the server reads, a take for every
//   place in the arena. A process that opens a named object it does not hold yet records the
//   take here instead of asking the server, and erases it again when it frees its last
//   reference; the server counts a take among its holders only when it must (see below).
//
// Why a take is safe without the server. The server lets an object go only when no process it
// counts holds it; before that it clears the record's generation and then reads every process's
// take of that place. A taker records its take (generation, then state) and then reads the
// record's generation again. Each side stores before it loads, with a full fence between, so at
// least one of them sees the other's store: either the server sees the take, counts it
// (kCounted, with one compare-and-swap on the state) and keeps the object, or the taker sees the
// generation gone and withdraws its take (one compare-and-swap too) before it has mapped
// anything, and asks the server, which answers as the object now stands.
//
// Why giving a take back is safe without the server. While the server counts no take of an
// object, some process it counts holds it (it counts a take the moment it would otherwise let
// the object go). So a taker whose compare-and-swap clears a take that was not counted was not
// the last holder: the name stays found for everyone, as it must. A taker that finds its take
// counted clears it and tells the server, which lets the object go, if it was the last, before
// it answers: nobody who learns of the free afterwards finds the name. Either way the taker makes
// the object unreachable at its address first, so the server never places another object where
// some process can still reach the old one.
//
// A process can write only its own takes, so a hostile one can make the server count it as a
// holder (as opening the object would) but never drop another process's reference. The server
// bounds every index it reads there and trusts no state beyond the object it looks for.
//
// Fixed-width fields only, every size asserted: the i386 guests and the x86-64 server agree.
#pragma once

#include "seqlock.h"
#include "wire.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace os2wire::shmdir {

constexpr uint32_t kMagic = 0x444d4853;      // "SHMD"
constexpr uint32_t kTakesMagic = 0x4b415453; // "STAK"
// One record and one take for every place an object can start.
constexpr uint32_t kPlaces = kArenaSize / kArenaGranule;
constexpr uint32_t kIndexSlots = 2 * kPlaces; // a power of two: the index is at most half full
constexpr uint32_t kNameBytes = 264;          // OS/2's 259 characters, NUL, padding to a word
static_assert((kIndexSlots & (kIndexSlots - 1)) == 0);

struct Header {
    uint32_t magic;
    uint32_t places;
    uint32_t indexSlots;
    uint32_t seq; // of the index and every record's fields
    uint32_t reserved[12];
};
static_assert(sizeof(Header) == 64);

struct Record {
    uint32_t generation;   // of the named object starting here; 0: none
    uint32_t size;         // as asked for
    uint32_t mappedSize;   // whole pages
    uint32_t flags;        // allocation flags
    uint32_t hash;         // of the name
    uint32_t length;       // of the name
    char name[kNameBytes]; // the server's spelling (upper case, backslashes), zero-padded
};
static_assert(sizeof(Record) == 288);

struct Directory {
    Header header;
    uint32_t index[kIndexSlots]; // 1 + the place of a record, or 0: free
    Record records[kPlaces];
};
static_assert(offsetof(Directory, index) == 64);
static_assert(offsetof(Directory, records) == 64 + 4 * kIndexSlots);
static_assert(sizeof(Directory) == 64 + 4 * kIndexSlots + 288 * kPlaces);

// A take's state: kTaken with the access taken (PAG_READ, PAG_WRITE, PAG_EXECUTE) in the bits at
// kAccessShift; kCounted added by the server when it counts the take as a holder's reference.
constexpr uint32_t kTaken = 1;
constexpr uint32_t kCounted = 2;
constexpr uint32_t kAccessShift = 4;
constexpr uint32_t kAccessMask = 7;

struct Take {
    uint32_t generation; // the taker's: of the object it took
    uint32_t state;      // 0: no take
};
static_assert(sizeof(Take) == 8);

struct Takes {
    uint32_t magic;
    uint32_t places;
    uint32_t pid; // whose takes these are
    uint32_t reserved[13];
    Take takes[kPlaces];
};
static_assert(offsetof(Takes, takes) == 64);
static_assert(sizeof(Takes) == 64 + 8 * kPlaces);

constexpr uint32_t placeOf(uint32_t base) {
    return (base - kArenaBase) / kArenaGranule;
}
constexpr uint32_t baseOf(uint32_t place) {
    return kArenaBase + place * kArenaGranule;
}
// A named object's offset in the named objects' descriptor.
constexpr uint32_t offsetOf(uint32_t base) {
    return base - kArenaBase;
}

// FNV-1a of the server's spelling of a name.
inline uint32_t hashName(const char *name, size_t length) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < length; ++i)
        h = (h ^ static_cast<unsigned char>(name[i])) * 16777619u;
    return h;
}

struct Found {
    uint32_t place;
    uint32_t generation;
    uint32_t size;
    uint32_t mappedSize;
};

// A guest's lookup of a name in the server's spelling (shorter than kNameBytes): false when
// there is no such record, or the writer was busy every time; the server then answers.
inline bool find(const Directory &d, const char *name, size_t length, Found *out) {
    if (length == 0 || length >= kNameBytes)
        return false;
    uint32_t wanted[kNameBytes / 4] = {};
    std::memcpy(wanted, name, length);
    const uint32_t words = static_cast<uint32_t>(length + 4) / 4; // through the NUL
    const uint32_t hash = hashName(name, length);
    bool found = false;
    auto look = [&] {
        found = false;
        for (uint32_t probe = 0; probe < kIndexSlots && !found; ++probe) {
            uint32_t entry =
                __atomic_load_n(&d.index[(hash + probe) & (kIndexSlots - 1)], __ATOMIC_RELAXED);
            if (entry == 0 || entry > kPlaces)
                break;
            const Record &r = d.records[entry - 1];
            if (__atomic_load_n(&r.hash, __ATOMIC_RELAXED) != hash ||
                __atomic_load_n(&r.length, __ATOMIC_RELAXED) != length)
                continue;
            const auto *have = reinterpret_cast<const uint32_t *>(r.name);
            uint32_t w = 0;
            while (w < words && __atomic_load_n(&have[w], __ATOMIC_RELAXED) == wanted[w])
                ++w;
            if (w != words)
                continue;
            out->place = entry - 1;
            out->generation = __atomic_load_n(&r.generation, __ATOMIC_RELAXED);
            out->size = __atomic_load_n(&r.size, __ATOMIC_RELAXED);
            out->mappedSize = __atomic_load_n(&r.mappedSize, __ATOMIC_RELAXED);
            found = true;
        }
    };
    return seqlock::read(&d.header.seq, look) && found && out->generation != 0;
}

} // namespace os2wire::shmdir
