#include "sharedstate.h"

#include "fault.h"
#include "link.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace os2::sharedstate {
namespace sp = os2wire::statepage;
namespace {

enum Status : int { kUnknown, kFetching, kMapped, kNone };

std::atomic<int> gStatus{kUnknown};
const sp::Page *gPage = nullptr;

const sp::Page *fetch() {
    uint32_t code = 0;
    // "StatePage" refused by fault injection: this process asks the server for everything.
    if (os2::fault::armed() && os2::fault::hit("StatePage", &code))
        return nullptr;
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpStatePage, nullptr, 0, &a))
        return nullptr;
    int fd = a.fd;
    if (a.reply.rc != 0 || fd < 0) {
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    void *mem = os2::link::mapSent(fd, sizeof(sp::Page), PROT_READ);
    ::close(fd);
    if (mem == nullptr)
        return nullptr;
    const auto *page = static_cast<const sp::Page *>(mem);
    if (__atomic_load_n(&page->header.magic, __ATOMIC_ACQUIRE) != sp::kMagic ||
        __atomic_load_n(&page->header.windowSlots, __ATOMIC_RELAXED) != sp::kWindowSlots) {
        ::munmap(mem, sizeof(sp::Page));
        return nullptr;
    }
    return page;
}

// The page, or null. Fetching it waits for the server, and while a thread waits it may run a
// window procedure that asks again: that one, like any other thread meanwhile, asks the server.
const sp::Page *page() {
    int status = gStatus.load(std::memory_order_acquire);
    if (status == kMapped)
        return gPage;
    if (status != kUnknown)
        return nullptr;
    if (!gStatus.compare_exchange_strong(status, kFetching, std::memory_order_acq_rel))
        return nullptr;
    const sp::Page *p = fetch();
    gPage = p;
    gStatus.store(p != nullptr ? kMapped : kNone, std::memory_order_release);
    return p;
}

} // namespace

bool state(sp::State *out) {
    const sp::Page *p = page();
    return p != nullptr && os2wire::seqlock::read(&p->header.seq, &p->header.state, out);
}

bool window(uint32_t hwnd, sp::WindowState *out) {
    const sp::Page *p = page();
    return p != nullptr && sp::readWindow(*p, hwnd, out);
}

} // namespace os2::sharedstate
