// Fault injection: makes chosen platform calls fail on demand, per process.
//
// OS2_FAULTS holds a list separated by ';' of CALL@WHEN=CODE, for example
//   DosFindFirst@1=18;WinCreateWindow@2-3=0x1001;DosSubAllocMem@4+=311;DosBeep@*=87
// WHEN counts the calls of CALL in this process from 1: N, N-M, N+ or * (every call). CODE is the
// return code a kernel call gives, or the PM error a window call leaves for WinGetLastError; 0
// means the call's natural failure code. The setting is read on the first check, so a program may
// still set it before its first platform call.
#pragma once
#include <cstdint>

namespace os2::fault {

bool enabled() noexcept;

// Counts this call of `call`; true when it is to fail, with the code to fail with in *code.
bool hit(const char *call, uint32_t *code) noexcept;

namespace detail {
// What OS2_FAULTS said: kUnread until the first check, then kOff or kOn. Hidden, so that libos2's
// own calls test it with one load and no call; code outside libos2 uses enabled().
enum : uint8_t { kUnread = 0, kOff = 1, kOn = 2 };
[[gnu::visibility("hidden")]] extern uint8_t g_state;
} // namespace detail

// Inside libos2 only: enabled() as one load and one branch once the setting has been read.
[[gnu::always_inline]] inline bool armed() noexcept {
    uint8_t state = __atomic_load_n(&detail::g_state, __ATOMIC_RELAXED);
    if (state == detail::kOff) [[likely]]
        return false;
    return state == detail::kOn || enabled();
}

} // namespace os2::fault

// Early-return helper for libos2's kernel calls: `OS2_FAULT_RC("DosFoo", natural);` returns the
// injected code.
#define OS2_FAULT_RC(name, natural)                                                                \
    do {                                                                                           \
        uint32_t os2FaultCode_ = 0;                                                                \
        if (::os2::fault::armed() && ::os2::fault::hit(name, &os2FaultCode_))                      \
            return os2FaultCode_ ? os2FaultCode_ : (natural);                                      \
    } while (0)
