// The server's side of the state page (wire/statepage.h): one memfd the server maps writable
// and seals, so that every guest can map it read-only and none can write to it, resize it or
// lift the seals. Without sealed memfds the page lives in the server alone and guests are
// refused it: they ask the server, as before.
#pragma once

// The wire header of the same name, which this one would otherwise hide.
#include "../wire/statepage.h"

#include <cstdint>

namespace os2server {

class StatePage {
  public:
    StatePage();
    ~StatePage();
    StatePage(const StatePage &) = delete;
    StatePage &operator=(const StatePage &) = delete;

    // The descriptor to hand a guest (-1: none to give; the guest asks the server instead).
    int guestFd() const { return fd_; }

    void setState(const os2wire::statepage::State &state);

    // A window's record; false when its slot is another living window's.
    bool setWindow(const os2wire::statepage::WindowState &window);
    // The window is gone: its slot is freed if it held it.
    void forgetWindow(uint32_t hwnd);
    // Whether the table holds this window now.
    bool holds(uint32_t hwnd) const;

  private:
    os2wire::statepage::Page *page_ = nullptr;
    int fd_ = -1;
    bool shared_ = false;
};

} // namespace os2server
