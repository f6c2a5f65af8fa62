#include "pointers.h"

namespace os2server {

std::optional<uint32_t> Pointers::create(uint32_t pid, std::span<const uint8_t> bytes,
                                         const std::string &source, std::string *error) {
    auto form = os2::icon::IconFile::readChosen(bytes, display_);
    if (!form) {
        *error = form.error();
        return std::nullopt;
    }
    uint32_t h = next_++;
    pointers_[h] = Pointer{pid, source, std::move(form->image)};
    return h;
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

void Pointers::processEnded(uint32_t pid) {
    std::erase_if(pointers_, [pid](const auto &p) { return p.second.owner == pid; });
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
