// The sequence lock of the pages the server publishes and guests map read-only (the state page,
// the named objects' directory). One writer, the server: it makes the counter odd, writes, and
// makes it even again. A reader copies what it wants between two reads of an even, unchanged
// counter and tries again a bounded number of times, then asks the server instead, so that a
// writer that stalls (or dies) halfway keeps no reader looping and hands none a torn record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace os2wire::seqlock {

// A reader that finds the writer busy this many times in a row gives up.
constexpr int kReadTries = 256;

// The records are made of 32-bit words only, copied one word at a time with atomic accesses, so
// neither side's compiler may tear or cache them.
template <typename T> void storeWords(T *to, const T &from) {
    static_assert(sizeof(T) % 4 == 0);
    uint32_t words[sizeof(T) / 4];
    std::memcpy(words, &from, sizeof words);
    auto *out = reinterpret_cast<uint32_t *>(to);
    for (size_t i = 0; i < sizeof(T) / 4; ++i)
        __atomic_store_n(&out[i], words[i], __ATOMIC_RELAXED);
}

template <typename T> void loadWords(const T *from, T *to) {
    static_assert(sizeof(T) % 4 == 0);
    uint32_t words[sizeof(T) / 4];
    const auto *in = reinterpret_cast<const uint32_t *>(from);
    for (size_t i = 0; i < sizeof(T) / 4; ++i)
        words[i] = __atomic_load_n(&in[i], __ATOMIC_RELAXED);
    std::memcpy(to, words, sizeof words);
}

// The writer's side, for as long as it lives: what it guards changes only meanwhile. One writer,
// so the counter needs no read-modify-write.
class Writing {
  public:
    explicit Writing(uint32_t *seq) : seq_(seq), start_(__atomic_load_n(seq, __ATOMIC_RELAXED)) {
        __atomic_store_n(seq_, start_ + 1, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_RELEASE);
    }
    ~Writing() { __atomic_store_n(seq_, start_ + 2, __ATOMIC_RELEASE); }
    Writing(const Writing &) = delete;
    Writing &operator=(const Writing &) = delete;

  private:
    uint32_t *seq_;
    uint32_t start_;
};

template <typename T> void publish(uint32_t *seq, T *field, const T &value) {
    Writing writing(seq);
    storeWords(field, value);
}

// The reader's side: runs `look`, which reads the guarded words with relaxed atomic loads only,
// until one run saw no write; false when the writer was busy every time.
template <typename Look> bool read(const uint32_t *seq, Look look) {
    for (int tries = 0; tries < kReadTries; ++tries) {
        uint32_t before = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
        if ((before & 1) != 0) {
            __builtin_ia32_pause();
            continue;
        }
        look();
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(seq, __ATOMIC_RELAXED) == before)
            return true;
    }
    return false;
}

template <typename T> bool read(const uint32_t *seq, const T *field, T *out) {
    return read(seq, [&] { loadWords(field, out); });
}

} // namespace os2wire::seqlock
