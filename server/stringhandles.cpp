/*
 * Maps each distinct text to one handle and counts who holds it. Two maps lead from handle to
 * entry and from text to handle, and must gain and lose entries together; perProcess_ repeats each
 * process's total so that heldBy() need not walk the handles. The last reference to go removes the
 * handle.
 */
#include "stringhandles.h"

#include "os2render/cp850.h"

namespace os2server {

uint32_t StringHandles::add(uint32_t pid, const std::string &text) {
    auto it = byText_.find(text);
    uint32_t h;
    if (it != byText_.end()) {
        h = it->second;
    } else {
        h = next_++;
        handles_[h].text = text;
        byText_[text] = h;
    }
    handles_[h].holders[pid] += 1;
    ++perProcess_[pid];
    return h;
}

bool StringHandles::remove(uint32_t pid, uint32_t hstr) {
    auto it = handles_.find(hstr);
    if (it == handles_.end())
        return false;
    auto &holders = it->second.holders;
    auto mine = holders.find(pid);
    // With no share of its own, the caller's delete is charged to the lowest pid holding the
    // handle. If pid 1 added a text twice and pid 2 deletes it, pid 1 drops from 2 to 1.
    if (mine == holders.end())
        mine = holders.begin();
    if (mine != holders.end()) {
        if (auto share = perProcess_.find(mine->first);
            share != perProcess_.end() && --share->second == 0)
            perProcess_.erase(share);
        if (--mine->second == 0)
            holders.erase(mine);
    }
    dropIfUnused(hstr);
    return true;
}

uint32_t StringHandles::heldBy(uint32_t pid) const {
    auto it = perProcess_.find(pid);
    return it == perProcess_.end() ? 0 : it->second;
}

std::optional<std::string> StringHandles::text(uint32_t hstr) const {
    auto it = handles_.find(hstr);
    if (it == handles_.end())
        return std::nullopt;
    return it->second.text;
}

void StringHandles::dropIfUnused(uint32_t hstr) {
    auto it = handles_.find(hstr);
    if (it != handles_.end() && it->second.holders.empty()) {
        // This must come first, since the key is read from the entry that the next line destroys.
        byText_.erase(it->second.text);
        handles_.erase(it);
    }
}

void StringHandles::processEnded(uint32_t pid) {
    perProcess_.erase(pid);
    std::vector<uint32_t> touched;
    for (auto &[h, e] : handles_)
        if (e.holders.erase(pid) != 0)
            touched.push_back(h);
    // Dropped in a second pass, because erasing from handles_ inside the loop above would
    // invalidate its iterator.
    for (uint32_t h : touched)
        dropIfUnused(h);
}

nlohmann::json StringHandles::describe() const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto &[h, e] : handles_) {
        nlohmann::json holders = nlohmann::json::object();
        for (const auto &[pid, count] : e.holders)
            holders[std::to_string(pid)] = count;
        out.push_back(
            {{"hstr", h}, {"text", os2render::cp850ToUtf8(e.text)}, {"holders", holders}});
    }
    return out;
}

} // namespace os2server
