/*
 * Builds the memfd in a fixed order, size, mapping, then seals, since F_SEAL_GROW would make a
 * later ftruncate fail.
 */
#include "sealedmemory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace os2server {

int sealedMemory(const char *name, size_t size, int seals, void **mapping) {
    // Without MFD_ALLOW_SEALING the memfd starts out with F_SEAL_SEAL, and F_ADD_SEALS below
    // fails.
    int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    void *mem = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0 && mapping != nullptr)
        mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    bool mapped = mapping == nullptr || mem != MAP_FAILED;
    if (!mapped || ::fcntl(fd, F_ADD_SEALS, seals) != 0) {
        if (mem != MAP_FAILED)
            ::munmap(mem, size);
        ::close(fd);
        return -1;
    }
    // Written only on success, so a failed call leaves the caller's pointer untouched.
    if (mapping != nullptr)
        *mapping = mem;
    return fd;
}

} // namespace os2server
