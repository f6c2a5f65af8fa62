// The shared-memory registry: named and giveable objects in the shared arena, one address for
// every process, reference-counted per holding process. A process may also hold a named object
// through a take it recorded itself (shmdirectory.h), which the registry counts among the
// object's holders the moment it would otherwise let the object go.
#pragma once

#include "shmdirectory.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace os2server {

struct ShmObject {
    uint32_t base = 0;
    uint32_t size = 0;       // as asked for
    uint32_t mappedSize = 0; // whole pages
    uint32_t flags = 0;      // allocation flags
    std::string name;        // upper-cased; empty for unnamed objects
    uint32_t generation = 0; // which object this is, of all that were ever placed
    int fd = -1;             // the object's memory, at `offset`
    uint32_t offset = 0;
    bool ownsFd = true;                   // false: the descriptor backing every named object
    std::map<uint32_t, uint32_t> holders; // pid → how many times it holds the object
    std::map<uint32_t, uint32_t> access;  // pid → PAG_* access it was given
    ~ShmObject();
};

class SharedMemory {
  public:
    // Each returns an OS/2 return code; on success *object is the object concerned.
    uint32_t allocate(uint32_t pid, uint32_t size, uint32_t flags, const std::string &name,
                      ShmObject **object);
    uint32_t getNamed(uint32_t pid, const std::string &name, uint32_t flags, ShmObject **object);
    uint32_t getGettable(uint32_t pid, uint32_t base, uint32_t flags, ShmObject **object);
    // Gives `to` access; the caller arranges for the object to be mapped there.
    uint32_t give(uint32_t from, uint32_t base, uint32_t to, uint32_t flags, ShmObject **object);
    uint32_t release(uint32_t pid, uint32_t base);
    // The object containing `address`, if any.
    ShmObject *find(uint32_t address);
    // Whether the process holds the object, counted or through a take of its own.
    bool holds(uint32_t pid, const ShmObject &object) const;
    // The PAG_* access the process holds it with (0: none).
    uint32_t accessOf(uint32_t pid, const ShmObject &object) const;
    // The processes that hold the object only through a take the registry has not counted.
    std::vector<uint32_t> uncountedTakers(const ShmObject &object) const;
    void processEnded(uint32_t pid);
    const std::map<uint32_t, std::unique_ptr<ShmObject>> &objects() const { return objects_; }
    ShmDirectory &directory() { return directory_; }

  private:
    uint32_t placeObject(uint32_t size);
    void dropIfUnheld(uint32_t base);
    std::map<uint32_t, std::unique_ptr<ShmObject>> objects_; // by base
    ShmDirectory directory_;
    uint32_t generations_ = 0;
};

// OS/2 names of shared objects are case-insensitive; `prefix` is e.g. "\\SHAREMEM\\".
bool normaliseName(const std::string &in, const char *prefix, std::string *out);

} // namespace os2server
