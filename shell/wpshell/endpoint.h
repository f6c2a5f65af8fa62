// The endpoint of the object functions: an object window of the shell's main thread (class
// "wpShellEndpoint") whose handle the shell publishes in the named shared object of
// runtime/wps/protocol.h, and which answers the control tool's `describe` with the shell's
// objects and classes.
//
// Decisions:
// - A request is taken only from a block that this process can see, that begins its shared
//   object, and whose header, strings and answer room lie inside it; it is copied out before it
//   is read, so the client cannot change it underneath. Anything else is refused (the send
//   answers 0) and the block is left alone.
// - A block marked as kept stays with the shell after its answer, for its client's next
//   requests; of those the shell holds the most recently used kKeptBlocks, and lets the others
//   go, as it lets go of every block not so marked once it has answered.
// - The window's text becomes "Workplace Shell" once the handle is published: whoever waits for
//   the shell can watch for that.
#pragma once

#include "shell.h"

#include <os2.h>

#include <string>
#include <vector>

namespace wpsh {

class Endpoint {
  public:
    static constexpr const char *kClass = "wpShellEndpoint";
    static constexpr ULONG kSaveMessage = WM_USER + 1;
    static constexpr ULONG kReleaseMessage = WM_USER + 2;

    // The window; it serves nothing until publish().
    bool create(Shell &shell, std::string *problem);
    bool publish(std::string *problem);
    void unpublish();
    HWND window() const { return hwnd_; }

  private:
    static MRESULT EXPENTRY proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
    MRESULT serve(PVOID block);
    // After answering through `block`: kept for more requests, or let go of.
    void answered(PVOID block, bool keep);

    Shell *shell_ = nullptr;
    HWND hwnd_ = NULLHANDLE;
    PVOID published_ = nullptr;
    std::vector<PVOID> kept_; // the kept blocks, the most recently used last
};

} // namespace wpsh
