// The ordinary heap's fault point. Guest programs linked with -Wl,--wrap=malloc (the system code's
// deliverables, see shared/CMakeLists.txt) reach malloc through __wrap_malloc, so that
// OS2_FAULTS="malloc@N" can make their allocations fail. The code of a rule is not used: malloc
// has no return code, it gives null with errno ENOMEM.
//
// libos2 itself is not linked with the wrap, so malloc here is the C library's (or the
// sanitizer's) own: the same function __real_malloc names in a wrapped program, without needing
// the wrap in this library's link.
#include "core/fault.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void *__wrap_malloc(size_t cb) {
    uint32_t code = 0;
    if (::os2::fault::armed() && ::os2::fault::hit("malloc", &code)) {
        errno = ENOMEM;
        return nullptr;
    }
    return std::malloc(cb);
}
