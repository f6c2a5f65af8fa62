// Fault injection: makes chosen platform calls fail on demand, per process.
//
// OS2_FAULTS holds a list separated by ';' of CALL@WHEN=CODE, for example
//   DosFindFirst@1=18;WinCreateWindow@2-3=0x1001;DosSubAllocMem@4+=311;DosBeep@*=87
// WHEN counts the calls of CALL in this process from 1: N, N-M, N+ or * (every call). CODE is the
// return code a kernel call gives, or the PM error a window call leaves for WinGetLastError; 0 means
// the call's natural failure code. With OS2_FAULTS unset a check costs one load and one branch.
#pragma once
#include <cstdint>

namespace os2::fault {

bool enabled() noexcept;

// Counts this call of `call`; true when it is to fail, with the code to fail with in *code.
bool hit(const char *call, uint32_t *code) noexcept;

} // namespace os2::fault

// Early-return helper for kernel calls: `OS2_FAULT_RC("DosFoo");` returns the injected code.
#define OS2_FAULT_RC(name, natural)                                                                \
    do {                                                                                           \
        uint32_t os2FaultCode_ = 0;                                                                \
        if (::os2::fault::enabled() && ::os2::fault::hit(name, &os2FaultCode_))                   \
            return os2FaultCode_ ? os2FaultCode_ : (natural);                                      \
    } while (0)
