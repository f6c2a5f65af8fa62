// The Workplace Shell's object functions, as clients of the shell: each call becomes one request
// to the shell's endpoint window (protocol.h), answered on the shell's main thread.
//
// Decisions:
// - With no shell in the session (no endpoint published, or its window gone) every call fails
//   with PMERR_WPDSERVER_NOT_STARTED, and so does a call whose shell ends while it waits.
// - A request whose strings do not fit the largest block is refused here with
//   WPERR_BUFFER_OVERFLOW: the shell never sees a shortened string.
// - Each call can be made to fail by fault injection under its own name.
// - A process keeps one block for its requests, given to the shell once; a request made while
//   another of the process waits (a message handled meanwhile calling the shell), or one too
//   large for it, uses a block of its own, as every request did before.
#include "wps/protocol.h"

#include "core/fault.h"
#include "core/process.h"
#include "pm/pm.h"

#include <os2.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

using os2::wps::Op;
using os2::wps::Request;

struct Strings {
    const char *text[os2::wps::kMaxStrings] = {};
    uint32_t count = 0;
};

// The endpoint window and its process, or false when no shell serves the session.
bool findEndpoint(HWND *hwnd, PID *pid) {
    PVOID p = nullptr;
    if (DosGetNamedSharedMem(&p, os2::wps::kEndpointName, PAG_READ) != NO_ERROR)
        return false;
    HWND h = *static_cast<volatile ULONG *>(p);
    DosFreeMem(p);
    TID tid = 0;
    if (h == NULLHANDLE || !WinQueryWindowProcess(h, pid, &tid))
        return false;
    *hwnd = h;
    return true;
}

bool fail(ERRORID error) {
    os2::pm::setError(error);
    return false;
}

bool give(PVOID block, PID pid) {
    return DosGiveSharedMem(block, pid, PAG_READ | PAG_WRITE) == NO_ERROR;
}

// The block this process keeps for its requests to the shell.
class KeptBlock {
  public:
    // The block, given to the shell's process `shell`, for the caller alone until release();
    // null when another request has it or no block can be had.
    PVOID claim(PID shell) {
        std::lock_guard<std::mutex> guard(lock_);
        if (owner_ != os2::process::pid()) {
            // A child made by fork holds no block the shell was given.
            owner_ = os2::process::pid();
            block_ = nullptr;
            busy_ = false;
        }
        if (busy_)
            return nullptr;
        if (block_ != nullptr && shell_ != shell)
            dropLocked(); // another shell serves the session now
        if (block_ == nullptr) {
            PVOID b = nullptr;
            if (DosAllocSharedMem(&b, nullptr, os2::wps::kKeptSize,
                                  PAG_COMMIT | PAG_READ | PAG_WRITE | OBJ_GIVEABLE) != NO_ERROR)
                return nullptr;
            if (!give(b, shell)) {
                DosFreeMem(b);
                return nullptr;
            }
            block_ = b;
            shell_ = shell;
        }
        busy_ = true;
        return block_;
    }

    // Ends the caller's use; a block the shell did not answer through is freed, so that the next
    // request starts from a new one.
    void release(bool answered) {
        std::lock_guard<std::mutex> guard(lock_);
        busy_ = false;
        if (!answered)
            dropLocked();
    }

  private:
    void dropLocked() {
        DosFreeMem(block_);
        block_ = nullptr;
        shell_ = 0;
    }

    std::mutex lock_;
    PVOID block_ = nullptr;
    PID shell_ = 0;
    uint32_t owner_ = 0;
    bool busy_ = false;
};

KeptBlock &keptBlock() {
    static KeptBlock *kept = new KeptBlock; // for the process's whole life
    return *kept;
}

// Carries out one request; false with the PM error set when it failed, else the shell's result
// in *result (and its text answer in *answer when asked for).
bool request(const char *name, Op op, ULONG flags, HOBJECT handle, const Strings &strings,
             uint32_t *result, std::string *answer = nullptr) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit(name, &code))
        return fail(code ? code : PMERR_WPDSERVER_NOT_STARTED);
    size_t size = sizeof(Request);
    size_t lengths[os2::wps::kMaxStrings] = {};
    for (uint32_t i = 0; i < strings.count; ++i) {
        if (strings.text[i] == nullptr)
            continue;
        lengths[i] = strnlen(strings.text[i], os2::wps::kMaxRequest);
        size += lengths[i] + 1;
    }
    size += os2::wps::kAnswerRoom;
    if (size > os2::wps::kMaxRequest)
        return fail(WPERR_BUFFER_OVERFLOW);
    HWND endpoint = NULLHANDLE;
    PID pid = 0;
    if (!findEndpoint(&endpoint, &pid))
        return fail(PMERR_WPDSERVER_NOT_STARTED);

    PVOID block = size <= os2::wps::kKeptSize ? keptBlock().claim(pid) : nullptr;
    const bool kept = block != nullptr;
    if (!kept && DosAllocSharedMem(&block, nullptr, static_cast<ULONG>(size),
                                   PAG_COMMIT | PAG_READ | PAG_WRITE | OBJ_GIVEABLE) != NO_ERROR)
        return fail(WPERR_NO_MEMORY);
    auto *base = static_cast<char *>(block);
    std::memset(base, 0, size);
    auto *req = static_cast<Request *>(block);
    req->magic = kept ? os2::wps::kKeptMagic : os2::wps::kRequestMagic;
    req->size = static_cast<uint32_t>(size);
    req->op = static_cast<uint32_t>(op);
    req->flags = flags;
    req->handle = handle;
    req->stringCount = strings.count;
    size_t at = sizeof(Request);
    for (uint32_t i = 0; i < strings.count; ++i) {
        if (strings.text[i] == nullptr)
            continue;
        req->offset[i] = static_cast<uint32_t>(at);
        req->length[i] = static_cast<uint32_t>(lengths[i]);
        std::memcpy(base + at, strings.text[i], lengths[i]);
        at += lengths[i] + 1;
    }
    req->answerOffset = static_cast<uint32_t>(at);
    req->answerSize = os2::wps::kAnswerRoom;
    req->error = PMERR_WPDSERVER_NOT_STARTED;

    auto send = [&] {
        MRESULT mr = WinSendMsg(endpoint, os2::wps::kRequestMessage, MPFROMP(block), 0);
        return reinterpret_cast<uintptr_t>(mr) == os2::wps::kAnswered;
    };
    bool answered = false;
    if (kept)
        // A refused request was not carried out: the shell let go of the block, and takes it
        // again once it is given again.
        answered = send() || (give(block, pid) && send());
    else if (give(block, pid))
        answered = send();
    uint32_t error = req->error;
    *result = req->result;
    if (answered && answer != nullptr && req->answerLength < req->answerSize)
        answer->assign(base + req->answerOffset, req->answerLength);
    if (kept)
        keptBlock().release(answered);
    else
        DosFreeMem(block);
    if (!answered)
        return fail(PMERR_WPDSERVER_NOT_STARTED);
    if (*result == 0)
        return fail(error != 0 ? error : WPERR_INVALID_OBJECT);
    return true;
}

Strings strings(std::initializer_list<PCSZ> list) {
    Strings s;
    for (PCSZ p : list)
        s.text[s.count++] = p;
    return s;
}

} // namespace

extern "C" {

BOOL APIENTRY WinRegisterObjectClass(PCSZ pszClassName, PCSZ pszModName) {
    uint32_t result = 0;
    return request("WinRegisterObjectClass", Op::registerClass, 0, 0,
                   strings({pszClassName, pszModName}), &result)
               ? TRUE
               : FALSE;
}

BOOL APIENTRY WinDeregisterObjectClass(PCSZ pszClassName) {
    uint32_t result = 0;
    return request("WinDeregisterObjectClass", Op::deregisterClass, 0, 0, strings({pszClassName}),
                   &result)
               ? TRUE
               : FALSE;
}

HOBJECT APIENTRY WinCreateObject(PCSZ pszClassName, PCSZ pszTitle, PCSZ pszSetupString,
                                 PCSZ pszLocation, ULONG ulFlags) {
    uint32_t result = 0;
    if (!request("WinCreateObject", Op::createObject, ulFlags, 0,
                 strings({pszClassName, pszTitle, pszSetupString, pszLocation}), &result))
        return NULLHANDLE;
    return result;
}

BOOL APIENTRY WinDestroyObject(HOBJECT hObject) {
    uint32_t result = 0;
    return request("WinDestroyObject", Op::destroyObject, 0, hObject, Strings{}, &result) ? TRUE
                                                                                          : FALSE;
}

HOBJECT APIENTRY WinQueryObject(PCSZ pszObjectID) {
    uint32_t result = 0;
    if (!request("WinQueryObject", Op::queryObject, 0, 0, strings({pszObjectID}), &result))
        return NULLHANDLE;
    return result;
}

BOOL APIENTRY WinSetObjectData(HOBJECT hObject, PCSZ pszSetupString) {
    uint32_t result = 0;
    return request("WinSetObjectData", Op::setObjectData, 0, hObject, strings({pszSetupString}),
                   &result)
               ? TRUE
               : FALSE;
}

BOOL APIENTRY WinQueryObjectPath(HOBJECT hObject, PSZ pszPathName, ULONG ulSize) {
    uint32_t result = 0;
    std::string path;
    if (pszPathName == nullptr || ulSize == 0) {
        fail(PMERR_INVALID_PARAMETERS);
        return FALSE;
    }
    if (!request("WinQueryObjectPath", Op::queryObjectPath, 0, hObject, Strings{}, &result, &path))
        return FALSE;
    if (path.size() + 1 > ulSize) {
        fail(WPERR_BUFFER_TOO_SMALL);
        return FALSE;
    }
    std::memcpy(pszPathName, path.c_str(), path.size() + 1);
    return TRUE;
}

} // extern "C"
