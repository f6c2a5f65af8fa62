// The state page: what only the server changes, published for every guest to read without a
// round trip: focus, the active window, capture, the pointer's position, and a table of windows
// (handle, owner, relations, style, rectangle, how many children). The server alone writes it;
// guests map it read-only (a memfd sealed against every later writable mapping and against
// resizing).
//
// Each part is guarded by its own sequence lock: the writer makes its counter odd, writes, makes
// it even again; a reader copies the part between two reads of an even, unchanged counter and
// tries again a bounded number of times, then asks the server instead. A window's slot is its
// handle modulo kWindowSlots and holds that handle only while the window lives; a window whose
// slot another window holds is not in the table, and its readers ask the server.
//
// Fixed-width fields only, every size asserted: the i386 guests and the x86-64 server agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace os2wire::statepage {

constexpr uint32_t kMagic = 0x50415453;  // "STAP"
constexpr uint32_t kWindowSlots = 16384; // a power of two
// A reader that finds the writer busy this many times in a row asks the server.
constexpr int kReadTries = 256;

struct State {
    uint32_t focus;
    uint32_t active;
    uint32_t capture;
    int32_t pointerX, pointerY; // PM coordinates: from the screen's lower-left corner
};
static_assert(sizeof(State) == 20);

struct Header {
    uint32_t magic;
    uint32_t windowSlots;
    uint32_t seq; // of `state`
    State state;
    uint32_t reserved[8];
};
static_assert(sizeof(Header) == 64);

struct WindowState {
    uint32_t hwnd; // 0: a free slot
    uint32_t pid, tid;
    uint32_t parent, owner;
    uint32_t id;
    uint32_t style;
    int32_t x, y, cx, cy; // relative to the parent
    // Whoever made them: a process that knows this many of them knows every one.
    uint32_t children;
};
static_assert(sizeof(WindowState) == 48);

struct WindowSlot {
    uint32_t seq; // of `window`
    WindowState window;
};
static_assert(sizeof(WindowSlot) == 52);

struct Page {
    Header header;
    WindowSlot windows[kWindowSlots];
};
static_assert(sizeof(Page) == 64 + 52 * kWindowSlots);
static_assert(offsetof(Page, windows) == 64);

constexpr uint32_t slotOf(uint32_t hwnd) {
    return hwnd & (kWindowSlots - 1);
}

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

// The server's side: one writer, so the counter needs no read-modify-write.
template <typename T> void publish(uint32_t *seq, T *field, const T &value) {
    uint32_t s = __atomic_load_n(seq, __ATOMIC_RELAXED);
    __atomic_store_n(seq, s + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    storeWords(field, value);
    __atomic_store_n(seq, s + 2, __ATOMIC_RELEASE);
}

// A guest's side: false when the writer was busy every time (or is gone halfway through).
template <typename T> bool read(const uint32_t *seq, const T *field, T *out) {
    for (int tries = 0; tries < kReadTries; ++tries) {
        uint32_t before = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
        if ((before & 1) != 0) {
            __builtin_ia32_pause();
            continue;
        }
        loadWords(field, out);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(seq, __ATOMIC_RELAXED) == before)
            return true;
    }
    return false;
}

// A window's record if the table holds it.
inline bool readWindow(const Page &page, uint32_t hwnd, WindowState *out) {
    if (hwnd == 0)
        return false;
    const WindowSlot &slot = page.windows[slotOf(hwnd)];
    return read(&slot.seq, &slot.window, out) && out->hwnd == hwnd;
}

} // namespace os2wire::statepage
