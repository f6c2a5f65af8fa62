// The guest's side of named shared memory it finds and takes without asking the server
// (wire/shmdirectory.h): the server's directory, read-only; this process's takes; and the one
// descriptor that backs every named object. The callers hold the memory module's lock, which
// orders this process's takes among its threads.
#pragma once

#include "shmdirectory.h"

#include <cstdint>
#include <string>

namespace os2::shmtakes {

// Whether this process finds and takes named objects itself: the three are fetched from the
// server on the first call (one round trip, made by whichever thread comes first; the others ask
// the server meanwhile). False when the server has none to give, or fault injection refuses
// "ShmDirectory": then every open asks the server, as before.
bool ready();

// The named object the directory has under `name` (the server's spelling).
bool find(const std::string &name, os2wire::shmdir::Found *out);

// Records this process's take of what find() found, with PAG_* `access`, and checks that the
// object is still there; false when it went meanwhile, with nothing left recorded: the server
// must then answer.
bool take(const os2wire::shmdir::Found &found, uint32_t access);

// Erases this process's take at `base`; false when the server had counted it as a reference of
// this process's, which the server must then hear the free of.
bool giveBack(uint32_t base);

// The descriptor backing every named object (open for the process's life), or -1 before ready().
int backing();

} // namespace os2::shmtakes
