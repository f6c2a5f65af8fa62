// The window list's requests: the entries FCF_TASKLIST frames add, change and remove, and the
// list the Window List shows.
#include "os2values.h"
#include "pm.h"
#include "server.h"

#include <algorithm>

namespace os2server {

// Keeps one entry for each window in the switch list and hands the whole list out in the order
// entries were first added. Adding and changing are the same step: an entry is made if the window
// has none, then its flags and title are overwritten. Removing a window that has no entry still
// succeeds. Only the process that owns a window may touch its entry.
bool WindowManager::switchEntry(const Request &rq, const os2wire::SwitchEntry &e) {
    std::string title = rq.text(os2wire::kMaxSwitchTitle);
    Window *w = window(e.hwnd);
    if (w == nullptr || w->pid != rq.conn.pid)
        return rq.refuse(pmError(PMERR_INVALID_HWND));
    auto at = std::find_if(switchList_.begin(), switchList_.end(),
                           [&](const SwitchItem &i) { return i.hwnd == e.hwnd; });
    if (e.what == os2wire::kSwitchRemove) {
        if (at != switchList_.end())
            switchList_.erase(at);
    } else if (e.what == os2wire::kSwitchAdd || e.what == os2wire::kSwitchChange) {
        if (at == switchList_.end())
            at = switchList_.insert(switchList_.end(), SwitchItem{e.hwnd, 0, rq.conn.pid, ""});
        at->flags = e.flags;
        at->title = title;
    } else {
        rq.replyRc(pmError(PMERR_INVALID_PARAMETERS));
        return true;
    }
    rq.replyRc(0);
    return true;
}

bool WindowManager::switchQuery(const Request &rq, const NoRecord &) {
    os2wire::Reply r{};
    std::vector<uint8_t> out;
    for (const SwitchItem &i : switchList_) {
        // Each record is a fixed SwitchEntry followed by its title and a zero. Titles vary in
        // length, so the next record starts right after that zero, at no particular alignment.
        os2wire::SwitchEntry e{0, i.hwnd, i.flags, i.pid};
        const auto *p = reinterpret_cast<const uint8_t *>(&e);
        out.insert(out.end(), p, p + sizeof e);
        out.insert(out.end(), i.title.begin(), i.title.end());
        out.push_back(0);
    }
    r.value[0] = static_cast<uint32_t>(switchList_.size());
    rq.reply(r, out.data(), out.size());
    return true;
}

} // namespace os2server
