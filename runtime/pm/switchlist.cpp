// The window list's entries: the server keeps them for the whole session, so any process can
// show the Window List and switch to another process's frame.
#include "pm.h"

#include "core/link.h"
#include "wire.h"

#include <cstring>

namespace os2::pm {

bool setSwitchEntry(uint32_t what, HWND hwnd, bool restore, const std::string &title) {
    os2wire::SwitchEntry e{what, static_cast<uint32_t>(hwnd), restore ? os2wire::kSwitchRestore : 0,
                           0};
    std::string text = title.substr(0, os2wire::kMaxSwitchTitle - 1);
    os2wire::Part parts[2] = {{&e, sizeof e}, {text.c_str(), text.size() + 1}};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpSwitchEntry, parts, 2, &a) || a.reply.rc != 0) {
        setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HWND);
        return false;
    }
    return true;
}

std::vector<SwitchItem> switchList() {
    std::vector<SwitchItem> out;
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpSwitchQuery, nullptr, 0, &a) || a.reply.rc != 0)
        return out;
    size_t at = 0;
    while (at + sizeof(os2wire::SwitchEntry) <= a.extraSize) {
        os2wire::SwitchEntry e;
        std::memcpy(&e, a.extra + at, sizeof e);
        at += sizeof e;
        const char *text = reinterpret_cast<const char *>(a.extra + at);
        size_t len = strnlen(text, a.extraSize - at);
        out.push_back({e.hwnd, (e.flags & os2wire::kSwitchRestore) != 0, std::string(text, len)});
        at += len + 1;
    }
    return out;
}

} // namespace os2::pm
