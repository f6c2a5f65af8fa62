// The object functions' protocol between a client process and the Workplace Shell (wpshell).
//
// The shell publishes the handle of its endpoint window, an object window of its main thread, in
// the named shared object kEndpointName (one 32-bit word, written once the window exists). A
// client puts its request into a giveable shared block (a Request header followed by the
// request's strings and room for a text answer), gives the block to the shell's process and
// sends kRequestMessage to the endpoint with the block's address in mp1. The shell copies the
// request out, carries it out on its main thread (also while that thread waits in a send of its
// own), writes the answer into the header, releases its access to the block and returns
// kAnswered. The client reads the answer and frees the block.
//
// A client that keeps its block for the requests that follow marks it kKeptMagic: the shell then
// keeps its access after answering, so the next request costs the client neither an allocation
// nor a give, and the shell no release. The shell keeps the blocks of its most recent clients
// only (kKeptBlocks); one it let go of, or never saw, it refuses (the send answers 0), and the
// client gives it again and sends once more. A refused request was not carried out, so it never
// runs twice.
#pragma once

#include <os2.h>

#include <cstddef>
#include <cstdint>

namespace os2::wps {

inline constexpr const char *kEndpointName = "\\SHAREMEM\\WPSHELL\\ENDPOINT.MEM";
inline constexpr ULONG kRequestMessage = WM_USER + 0x0E00;
inline constexpr uint32_t kRequestMagic = 0x51535057; // "WPSQ"
inline constexpr uint32_t kKeptMagic = 0x4B535057;    // "WPSK", a block kept for more requests
inline constexpr uintptr_t kAnswered = 0x41535057;    // "WPSA", the endpoint's reply
// The largest request block: a request whose strings do not fit is refused by the client.
inline constexpr uint32_t kMaxRequest = 64 * 1024;
inline constexpr uint32_t kMaxStrings = 4;
inline constexpr uint32_t kAnswerRoom = CCHMAXPATH;
// The size of a kept block (one page): a request that does not fit goes in a block of its own.
inline constexpr uint32_t kKeptSize = 4096;
// How many clients' kept blocks the shell holds on to; the least recently used goes first.
inline constexpr size_t kKeptBlocks = 32;

enum class Op : uint32_t {
    registerClass = 1,   // strings: class, module
    deregisterClass = 2, // strings: class
    createObject = 3,    // strings: class, title, setup, location; flags
    destroyObject = 4,   // handle
    queryObject = 5,     // strings: object id or path
    setObjectData = 6,   // handle; strings: setup
    queryObjectPath = 7, // handle; the answer text is the path
};

struct Request {
    uint32_t magic;
    uint32_t size; // of the whole block
    uint32_t op;
    uint32_t flags;
    uint32_t handle;
    uint32_t stringCount;
    // Each string lies at its offset in the block, `length` bytes followed by a NUL; a string
    // that was not given (a null pointer) has offset 0.
    uint32_t offset[kMaxStrings];
    uint32_t length[kMaxStrings];
    uint32_t answerOffset; // room for the text answer
    uint32_t answerSize;
    // Written by the shell.
    uint32_t result; // BOOL or HOBJECT
    uint32_t error;  // the PM error when the call failed, severity in the high word
    uint32_t answerLength;
};
static_assert(sizeof(Request) == 76, "Request is 76 bytes");
static_assert(offsetof(Request, result) == 64, "the answer follows the request");

} // namespace os2::wps
