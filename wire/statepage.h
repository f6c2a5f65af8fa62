// The state page: what only the server changes, published for every guest to read without a
// round trip: focus, the active window, capture, the pointer's position, and a table of windows
// (handle, owner, relations, style, rectangle, how many children). The server alone writes it;
// guests map it read-only (a memfd sealed against every later writable mapping and against
// resizing).
//
// Each part is guarded by its own sequence lock (wire/seqlock.h); a reader that finds the writer
// busy every time asks the server instead. A window's slot is its
// handle modulo kWindowSlots and holds that handle only while the window lives; a window whose
// slot another window holds is not in the table, and its readers ask the server.
//
// Fixed-width fields only, every size asserted: the i386 guests and the x86-64 server agree.
#pragma once

#include "seqlock.h"

#include <cstddef>
#include <cstdint>

namespace os2wire::statepage {

constexpr uint32_t kMagic = 0x50415453;  // "STAP"
constexpr uint32_t kWindowSlots = 16384; // a power of two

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

// A window's record if the table holds it.
inline bool readWindow(const Page &page, uint32_t hwnd, WindowState *out) {
    if (hwnd == 0)
        return false;
    const WindowSlot &slot = page.windows[slotOf(hwnd)];
    return seqlock::read(&slot.seq, &slot.window, out) && out->hwnd == hwnd;
}

} // namespace os2wire::statepage
