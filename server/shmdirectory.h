// The server's side of named shared memory that guests find and take themselves
// (wire/shmdirectory.h): the directory it writes and seals against every other writer, the one
// memfd that backs every named object, and each process's takes, which it maps and reads. Without
// sealed memfds there is nothing to hand out: named objects get a memfd each and guests ask.
#pragma once

// The wire header of the same name, which this one would otherwise hide.
#include "../wire/shmdirectory.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace os2server {

class ShmDirectory {
  public:
    ShmDirectory();
    ~ShmDirectory();
    ShmDirectory(const ShmDirectory &) = delete;
    ShmDirectory &operator=(const ShmDirectory &) = delete;

    // Whether the directory and takes can be handed to guests.
    bool shared() const { return dir_ != nullptr; }
    // The memfd backing every named object, each at its own address's offset; -1: none.
    int backingFd() const { return backingFd_; }
    int directoryFd() const { return dirFd_; }
    // The process's takes (made on its first ask); -1 when they cannot be made.
    int takesFd(uint32_t pid);
    void forgetTakes(uint32_t pid);

    // Zeroes a range of the backing: before an object is placed there (whatever was written
    // into it since), and when it goes (its memory back to the system).
    void clear(uint32_t base, uint32_t mappedSize);

    void publish(uint32_t base, uint32_t generation, uint32_t size, uint32_t mappedSize,
                 uint32_t flags, const std::string &name);
    // The first half of letting an object go: its generation cleared, then a full fence, so that
    // a take recorded before is seen by takers() and one recorded after sees the object gone.
    void withdraw(uint32_t base);
    void restore(uint32_t base, uint32_t generation);
    // Out of the index and the records: the name is found no more.
    void remove(uint32_t base);

    // The processes whose takes hold the object of that generation at base (counted or not).
    std::vector<uint32_t> takers(uint32_t base, uint32_t generation) const;
    // Whether the process's take holds it and the server has not counted it yet.
    bool uncounted(uint32_t pid, uint32_t base, uint32_t generation) const;
    // The access the process's take of it asked for (0: no take of it).
    uint32_t takenAccess(uint32_t pid, uint32_t base, uint32_t generation) const;
    // Counts the process's take as its reference: its access taken, or nothing when it gave the
    // take back first.
    std::optional<uint32_t> count(uint32_t pid, uint32_t base, uint32_t generation);

  private:
    struct TakesMapping {
        int fd = -1;
        os2wire::shmdir::Takes *takes = nullptr;
    };
    const os2wire::shmdir::Take *takeAt(uint32_t pid, uint32_t base) const;
    void unlinkIndex(uint32_t slot);

    os2wire::shmdir::Directory *dir_ = nullptr;
    int dirFd_ = -1;
    int backingFd_ = -1;
    std::map<uint32_t, TakesMapping> takes_; // by pid
};

} // namespace os2server
