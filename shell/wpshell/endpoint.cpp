#include "endpoint.h"

#include "../pmwp/model.h"

#include "pm/pm.h"
#include "wps/protocol.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace wpsh {
namespace {

using os2::wps::Op;
using os2::wps::Request;

// The one shell of the process, for the describer, which has no room for a pointer of its own.
Shell *gShell = nullptr;

bool describe(HWND, std::string *json) {
    if (gShell == nullptr)
        return false;
    *json = gShell->listing().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return true;
}

ERRORID withSeverity(ERRORID e) {
    return (e & 0xFFFF0000u) != 0 ? e : ((SEVERITY_ERROR << 16) | (e & 0xFFFF));
}

} // namespace

bool Endpoint::create(Shell &shell, std::string *problem) {
    shell_ = &shell;
    HAB hab = WinInitialize(0);
    if (!WinRegisterClass(hab, kClass, proc, 0, sizeof(PVOID))) {
        *problem = "the endpoint's window class cannot be registered";
        return false;
    }
    hwnd_ = WinCreateWindow(HWND_OBJECT, kClass, "", 0, 0, 0, 0, 0, NULLHANDLE, HWND_TOP, 0,
                            nullptr, nullptr);
    if (hwnd_ == NULLHANDLE) {
        *problem = "the endpoint window cannot be made";
        return false;
    }
    WinSetWindowPtr(hwnd_, QWL_USER, this);
    gShell = &shell;
    os2::pm::registerDescriber(kClass, describe);
    return true;
}

bool Endpoint::publish(std::string *problem) {
    PVOID p = nullptr;
    APIRET rc = DosAllocSharedMem(&p, os2::wps::kEndpointName, sizeof(ULONG),
                                  PAG_COMMIT | PAG_READ | PAG_WRITE);
    if (rc == ERROR_ALREADY_EXISTS)
        rc = DosGetNamedSharedMem(&p, os2::wps::kEndpointName, PAG_READ | PAG_WRITE);
    if (rc != NO_ERROR) {
        *problem = "the endpoint cannot be published (rc " + std::to_string(rc) + ")";
        return false;
    }
    published_ = p;
    *static_cast<volatile ULONG *>(p) = hwnd_;
    WinSetWindowText(hwnd_, "Workplace Shell");
    return true;
}

void Endpoint::unpublish() {
    if (published_ == nullptr)
        return;
    *static_cast<volatile ULONG *>(published_) = NULLHANDLE;
    DosFreeMem(published_);
    published_ = nullptr;
    for (PVOID block : kept_)
        DosFreeMem(block);
    kept_.clear();
}

void Endpoint::answered(PVOID block, bool keep) {
    auto it = std::find(kept_.begin(), kept_.end(), block);
    if (it != kept_.end())
        kept_.erase(it);
    else if (keep && kept_.size() == os2::wps::kKeptBlocks) {
        DosFreeMem(kept_.front()); // its client gives it again when it next asks
        kept_.erase(kept_.begin());
    }
    if (keep)
        kept_.push_back(block);
    else
        DosFreeMem(block); // the client gave it to us for this request
}

MRESULT EXPENTRY Endpoint::proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    auto *self = static_cast<Endpoint *>(WinQueryWindowPtr(hwnd, QWL_USER));
    if (self == nullptr)
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    switch (msg) {
    case os2::wps::kRequestMessage:
        return self->published_ != nullptr ? self->serve(PVOIDFROMMP(mp1)) : 0;
    case kSaveMessage:
        self->shell_->saveIfChanged();
        return 0;
    case kReleaseMessage:
        self->shell_->releasePending();
        return 0;
    case WM_CLOSE:
        WinPostMsg(NULLHANDLE, WM_QUIT, 0, 0);
        return 0;
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

MRESULT Endpoint::serve(PVOID block) {
    if (block == nullptr || block == published_)
        return 0;
    ULONG cb = 0, flags = 0;
    if (DosQueryMem(block, &cb, &flags) != NO_ERROR || (flags & PAG_SHARED) == 0 ||
        (flags & PAG_BASE) == 0 || cb < sizeof(Request)) {
        wps::log("a request at %p is not in a shared block of its own: refused", block);
        return 0;
    }
    Request head;
    std::memcpy(&head, block, sizeof head);
    const bool keep = head.magic == os2::wps::kKeptMagic;
    if ((head.magic != os2::wps::kRequestMagic && !keep) || head.size < sizeof(Request) ||
        head.size > cb || head.size > os2::wps::kMaxRequest ||
        head.stringCount > os2::wps::kMaxStrings || head.answerOffset < sizeof(Request) ||
        head.answerSize > head.size || head.answerOffset > head.size - head.answerSize) {
        wps::log("a malformed request at %p: refused", block);
        return 0;
    }
    std::vector<char> copy(head.size);
    std::memcpy(copy.data(), block, head.size);
    std::optional<std::string> strings[os2::wps::kMaxStrings];
    for (uint32_t i = 0; i < head.stringCount; ++i) {
        if (head.offset[i] == 0)
            continue;
        if (head.offset[i] < sizeof(Request) || head.length[i] >= head.size ||
            head.offset[i] > head.size - head.length[i] - 1 ||
            copy[head.offset[i] + head.length[i]] != '\0' ||
            std::memchr(copy.data() + head.offset[i], '\0', head.length[i]) != nullptr) {
            wps::log("a request with a malformed string at %p: refused", block);
            return 0;
        }
        strings[i] = std::string(copy.data() + head.offset[i], head.length[i]);
    }
    auto text = [&](uint32_t i) -> const std::string * {
        return i < head.stringCount && strings[i] ? &*strings[i] : nullptr;
    };
    Answer a;
    const ERRORID missing = PMERR_INVALID_PARAMETERS;
    switch (static_cast<Op>(head.op)) {
    case Op::registerClass:
        a = text(0) && text(1) ? shell_->registerClass(*text(0), *text(1)) : Answer{0, missing};
        break;
    case Op::deregisterClass:
        a = text(0) ? shell_->deregisterClass(*text(0)) : Answer{0, missing};
        break;
    case Op::createObject:
        a = text(0) && text(3)
                ? shell_->createObject(*text(0), text(1) ? *text(1) : "",
                                       text(2) ? text(2)->c_str() : nullptr, *text(3), head.flags)
                : Answer{0, text(0) ? WPERR_INVALID_FOLDER : WPERR_INVALID_CLASS};
        break;
    case Op::destroyObject:
        a = shell_->destroyObject(head.handle);
        break;
    case Op::queryObject:
        a = text(0) ? shell_->queryObject(*text(0)) : Answer{0, WPERR_OBJECT_NOT_FOUND};
        break;
    case Op::setObjectData:
        a = shell_->setObjectData(head.handle, text(0) ? text(0)->c_str() : nullptr);
        break;
    case Op::queryObjectPath:
        a = shell_->queryObjectPath(head.handle);
        break;
    default:
        a = Answer{0, PMERR_INVALID_PARAMETERS};
        break;
    }
    auto *req = static_cast<Request *>(block);
    req->result = a.value;
    req->error = a.value != 0 ? 0 : withSeverity(a.error != 0 ? a.error : WPERR_INVALID_OBJECT);
    req->answerLength = 0;
    if (!a.text.empty() && a.text.size() < head.answerSize) {
        auto *base = static_cast<char *>(block);
        std::memcpy(base + head.answerOffset, a.text.c_str(), a.text.size() + 1);
        req->answerLength = static_cast<uint32_t>(a.text.size());
    }
    answered(block, keep);
    return MRFROMLONG(os2::wps::kAnswered);
}

} // namespace wpsh
