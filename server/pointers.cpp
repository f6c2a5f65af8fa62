#include "pointers.h"

#include <algorithm>
#include <type_traits>

namespace os2server {

bool Pointers::decodeAt(uint32_t hptr, uint32_t pid, std::span<const uint8_t> bytes,
                        const std::string &source, std::string *error) {
    auto form = os2::icon::IconFile::readChosen(bytes, display_);
    if (!form) {
        *error = form.error();
        return false;
    }
    pointers_[hptr] = Pointer{pid, source, std::move(form->image)};
    return true;
}

std::optional<uint32_t> Pointers::create(uint32_t pid, std::span<const uint8_t> bytes,
                                         const std::string &source, std::string *error) {
    if (!decodeAt(next_, pid, bytes, source, error))
        return std::nullopt;
    return next_++;
}

std::pair<uint32_t, uint32_t> Pointers::reserve(uint32_t pid, uint32_t count) {
    uint32_t held = 0;
    for (const auto &[h, owner] : reserved_)
        held += owner == pid;
    count =
        std::min({count, kReserveBatch, kReservedPerProcess - std::min(held, kReservedPerProcess)});
    // Handles below the system pointers' range only; past it the process names its icons the
    // slow way.
    if (count == 0 || next_ + count > kSystemBase)
        return {0, 0};
    uint32_t first = next_;
    next_ += count;
    for (uint32_t h = first; h < first + count; ++h)
        reserved_[h] = pid;
    return {first, count};
}

bool Pointers::createAt(uint32_t pid, uint32_t hptr, std::span<const uint8_t> bytes,
                        const std::string &source, std::string *error) {
    auto it = reserved_.find(hptr);
    if (it == reserved_.end() || it->second != pid) {
        *error = "handle " + std::to_string(hptr) + " is not one this process reserved";
        return false;
    }
    reserved_.erase(it);
    return decodeAt(hptr, pid, bytes, source, error);
}

std::optional<uint32_t> Pointers::system(uint32_t id) {
    if (id == 0 || id > 64)
        return std::nullopt;
    uint32_t h = kSystemBase + id;
    if (pointers_.count(h) == 0) {
        Pointer p;
        p.source = "system:" + std::to_string(id);
        if (systemImages_) {
            if (auto image = systemImages_(id, os2::icon::systemIconSize(display_)))
                p.image = std::move(*image);
        }
        pointers_[h] = std::move(p);
    }
    return h;
}

bool Pointers::destroy(uint32_t pid, uint32_t hptr) {
    auto it = pointers_.find(hptr);
    if (it == pointers_.end() || it->second.owner == 0 || it->second.owner != pid)
        return false;
    pointers_.erase(it);
    return true;
}

const Pointer *Pointers::find(uint32_t hptr) const {
    auto it = pointers_.find(hptr);
    return it == pointers_.end() ? nullptr : &it->second;
}

size_t Pointers::heldBy(uint32_t pid) const {
    auto mine = [pid](const auto &entry) {
        if constexpr (std::is_same_v<std::decay_t<decltype(entry.second)>, Pointer>)
            return entry.second.owner == pid;
        else
            return entry.second == pid;
    };
    return static_cast<size_t>(std::count_if(pointers_.begin(), pointers_.end(), mine) +
                               std::count_if(reserved_.begin(), reserved_.end(), mine));
}

void Pointers::processEnded(uint32_t pid) {
    std::erase_if(pointers_, [pid](const auto &p) { return p.second.owner == pid; });
    std::erase_if(reserved_, [pid](const auto &r) { return r.second == pid; });
}

nlohmann::json Pointers::describe() const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto &[h, p] : pointers_)
        out.push_back({{"hptr", h},
                       {"pid", p.owner},
                       {"source", p.source},
                       {"width", p.image.width},
                       {"height", p.image.height}});
    return out;
}

} // namespace os2server
