/*
 * Publishes the desktop state and a table of window records in one page that guests can read
 * without a call to the server. Each window hashes to a single slot with its own sequence lock, so
 * writing one window does not disturb readers of another. When sealing fails, the same methods
 * work on a private heap page.
 */
#include "statepage.h"

#include "sealedmemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace os2server {
namespace sp = os2wire::statepage;

StatePage::StatePage() {
    // The server's own writable mapping is made before the seals, which leave it be and refuse
    // every later one, whoever asks and whatever descriptor they reopen.
    void *mem = nullptr;
    int fd = sealedMemory("os2-state", sizeof(sp::Page), kSizeSeals | F_SEAL_FUTURE_WRITE, &mem);
    if (fd >= 0) {
        page_ = static_cast<sp::Page *>(mem);
        fd_ = fd;
        shared_ = true;
    } else {
        page_ = new sp::Page{};
    }
    // The magic goes last with release order, so whoever sees it also sees the slot count.
    __atomic_store_n(&page_->header.windowSlots, sp::kWindowSlots, __ATOMIC_RELAXED);
    __atomic_store_n(&page_->header.magic, sp::kMagic, __ATOMIC_RELEASE);
}

StatePage::~StatePage() {
    if (shared_) {
        ::munmap(page_, sizeof(sp::Page));
        ::close(fd_);
    } else {
        delete page_;
    }
}

void StatePage::setState(const sp::State &state) {
    os2wire::seqlock::publish(&page_->header.seq, &page_->header.state, state);
}

bool StatePage::setWindow(const sp::WindowState &window) {
    sp::WindowSlot &slot = page_->windows[sp::slotOf(window.hwnd)];
    uint32_t holder = __atomic_load_n(&slot.window.hwnd, __ATOMIC_RELAXED);
    // There is no probing: a second window that maps to an occupied slot is refused until
    // forgetWindow() frees it.
    if (holder != 0 && holder != window.hwnd)
        return false;
    // An unchanged record is not published again, which spares readers a needless retry.
    if (holder == window.hwnd && std::memcmp(&slot.window, &window, sizeof window) == 0)
        return true;
    os2wire::seqlock::publish(&slot.seq, &slot.window, window);
    return true;
}

void StatePage::forgetWindow(uint32_t hwnd) {
    sp::WindowSlot &slot = page_->windows[sp::slotOf(hwnd)];
    if (__atomic_load_n(&slot.window.hwnd, __ATOMIC_RELAXED) != hwnd)
        return;
    os2wire::seqlock::publish(&slot.seq, &slot.window, sp::WindowState{});
}

bool StatePage::holds(uint32_t hwnd) const {
    return __atomic_load_n(&page_->windows[sp::slotOf(hwnd)].window.hwnd, __ATOMIC_RELAXED) == hwnd;
}

} // namespace os2server
