// Process-wide state of the guest runtime: the shared arena, small thread ids, the thread and
// process information blocks.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace os2::process {

// Whether the shared arena could be reserved at start-up; without it no shared memory works.
bool arenaReserved();
bool inArena(uint32_t address, uint32_t size = 1);
// Gives an arena range back to the reservation (after unmapping a shared object).
void unreserve(uint32_t base, uint32_t size);

// The calling thread's small id: 1 for the main thread, the lowest free id for others.
uint32_t threadId();
// Ends the calling thread's claim on its id (called when a runtime-started thread ends).
void releaseThreadId();

std::string executableHostPath();

// The process's id, read once and again in the child after a fork; getpid() costs a system call
// every time, and the calls of a busy thread ask for it several times each.
uint32_t pid();

} // namespace os2::process
