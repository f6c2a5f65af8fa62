/*
 * Keeps a system-wide table of icon handles and supplies the pixels behind them. Icon bytes go
 * through keep(), which yields either a packed device form or a decoded image, and the result is
 * filed under a handle from takeSingle() or one set aside earlier by reserve(). image() unpacks
 * and decodes a packed form on demand and caches it; decoded_, recent_ and decodedBytes_ must
 * change together. When a handle dies, its table entry and cached image go before release() makes
 * the number available again.
 */
#include "pointers.h"

#include "packbits.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace os2server {

// A held image counts four bytes a pixel plus its inversion mask: 1024 pixels with a 1024 byte
// mask make 5120. Otherwise only the packed bits count.
size_t Pointer::keptBytes() const {
    return held ? held->argb.size() * 4 + held->invert.size() : bits.size();
}

// The map holds a weak reference and its own copy of the bytes as key, so an entry does not keep a
// header alive. A live match is returned; an expired one falls through and is overwritten under
// the same key.
std::shared_ptr<const std::vector<uint8_t>> Pointers::shareHeader(std::vector<uint8_t> header) {
    auto it = headers_.find(header);
    if (it != headers_.end())
        if (auto shared = it->second.lock())
            return shared;
    auto shared = std::make_shared<const std::vector<uint8_t>>(header);
    headers_[std::move(header)] = shared;
    return shared;
}

void Pointers::dropUnusedHeaders() {
    std::erase_if(headers_, [](const auto &h) { return h.second.expired(); });
}

// Builds the Pointer without touching pointers_ or taking a handle, so on failure a caller has
// only its own bookkeeping to undo.
std::optional<Pointer> Pointers::keep(uint32_t pid, std::span<const uint8_t> bytes,
                                      const std::string &source, std::string *error) {
    Pointer p;
    p.owner = pid;
    p.source = source;
    if (auto forms = os2::icon::checkOs2(bytes)) {
        const os2::icon::FormInfo &chosen = (*forms)[os2::icon::chooseForm(*forms, display_)];
        auto form = os2::icon::extractFormParts(bytes, chosen);
        if (!form) {
            *error = form.error();
            return std::nullopt;
        }
        const std::vector<uint8_t> &file = form->file;
        // bitsAt splits the file: at 100 in a file of 600 bytes, bytes 0 to 99 become the shared
        // header and the other 500 are packed. image() joins the two in the same order.
        p.header = shareHeader(std::vector<uint8_t>(file.begin(), file.begin() + form->bitsAt));
        p.bits = packbits::pack(std::span<const uint8_t>(file).subspan(form->bitsAt));
        p.width = chosen.width;
        p.height = chosen.height;
        p.hotspotX = chosen.hotspotX;
        p.hotspotY = chosen.hotspotY;
        return p;
    }
    // Not an OS/2 file: a Windows icon is decoded (and kept) now; anything else gets the reader's
    // reason, the same it gives for a damaged OS/2 file.
    auto decoded = os2::icon::IconFile::readChosen(bytes, display_);
    if (!decoded) {
        *error = decoded.error();
        return std::nullopt;
    }
    auto image = std::make_shared<os2::icon::Image>(std::move(decoded->image));
    p.width = image->width;
    p.height = image->height;
    p.hotspotX = image->hotspotX;
    p.hotspotY = image->hotspotY;
    p.held = std::move(image);
    return p;
}

std::shared_ptr<const os2::icon::Image> Pointers::image(uint32_t hptr) {
    auto it = pointers_.find(hptr);
    if (it == pointers_.end())
        return nullptr;
    const Pointer &p = it->second;
    // An entry without a header cannot be decoded later: it has a held image or no pixels at all.
    // A held image of zero width counts as none.
    if (p.held || p.header == nullptr)
        return p.held && p.held->width > 0 ? p.held : nullptr;
    // A hit moves its node to the front of recent_. Splicing keeps list iterators valid, so the
    // one stored in the entry needs no update.
    if (auto d = decoded_.find(hptr); d != decoded_.end()) {
        recent_.splice(recent_.begin(), recent_, d->second.recent);
        return d->second.image;
    }
    // The form was checked whole when it was kept, and is only bytes of ours since.
    std::vector<uint8_t> file(*p.header);
    file.reserve(p.header->size() + p.bits.size() * 4);
    packbits::unpack(p.bits, &file);
    auto form = os2::icon::IconFile::readChosen(file, display_);
    if (!form)
        return nullptr;
    auto image = std::make_shared<const os2::icon::Image>(std::move(form->image));
    const uint64_t bytes = uint64_t(image->argb.size()) * 4 + image->invert.size();
    recent_.push_front(hptr);
    decoded_[hptr] = Decoded{image, recent_.begin(), bytes};
    // The total has to rise before the loop, which evicts from the least recently painted end.
    // With a limit of 327680 and 320000 in use, adding 20480 gives 340480, so at least 12800 bytes
    // must go.
    decodedBytes_ += bytes;
    // The one just decoded stays even when it alone is over the limit: it is being painted.
    while (decodedBytes_ > decodedLimit_ && recent_.size() > 1)
        forgetDecoded(recent_.back());
    return image;
}

// A handle that is not cached is ignored, so callers need not check first. Images already handed
// out live on through their shared pointers.
void Pointers::forgetDecoded(uint32_t hptr) {
    auto d = decoded_.find(hptr);
    if (d == decoded_.end())
        return;
    decodedBytes_ -= d->second.bytes;
    recent_.erase(d->second.recent);
    decoded_.erase(d);
}

// Gives a block index, or nullopt once all kBlocks are in use. Growing blocks_ can move its
// elements, so a pointer from blockOf() must not be kept across this call.
std::optional<uint32_t> Pointers::takeBlock(BlockUse use) {
    // Fresh blocks first, then the longest free: a released handle is reused as late as can be.
    uint32_t block;
    if (blocks_.size() < kBlocks) {
        block = static_cast<uint32_t>(blocks_.size());
        blocks_.emplace_back();
    } else if (!freeBlocks_.empty()) {
        block = freeBlocks_.front();
        freeBlocks_.pop_front();
    } else {
        return std::nullopt;
    }
    blocks_[block] = Block{};
    blocks_[block].use = use;
    return block;
}

// Handle 0x00100205 lies 0x205 past kFirstHandle, which is block 2, index 5. System handles and
// blocks not yet handed out give null.
Pointers::Block *Pointers::blockOf(uint32_t hptr) {
    if (hptr < kFirstHandle || hptr >= kSystemBase)
        return nullptr;
    uint32_t block = (hptr - kFirstHandle) / kReserveBatch;
    return block < blocks_.size() ? &blocks_[block] : nullptr;
}

std::optional<uint32_t> Pointers::takeSingle() {
    if (!freeSingles_.empty()) {
        uint32_t h = freeSingles_.front();
        freeSingles_.pop_front();
        return h;
    }
    // singlesNext_ starts at kReserveBatch, so the first call takes a block. If none can be had it
    // stays there, and the next call tries again.
    if (singlesNext_ == kReserveBatch) {
        auto block = takeBlock(BlockUse::Singles);
        if (!block)
            return std::nullopt;
        singlesBlock_ = *block;
        singlesNext_ = 0;
    }
    return kFirstHandle + singlesBlock_ * kReserveBatch + singlesNext_++;
}

void Pointers::release(uint32_t hptr) {
    Block *b = blockOf(hptr);
    if (b == nullptr)
        return;
    if (b->use == BlockUse::Singles) {
        // Single handles come back one by one; their block remains a Singles block for good.
        freeSingles_.push_back(hptr);
    } else if (b->use == BlockUse::Reserved && b->live > 0 && --b->live == 0) {
        // The last live handle frees the whole block. The owner is the key into reservedBlocks_,
        // so that entry is removed before the Block is cleared.
        uint32_t block = (hptr - kFirstHandle) / kReserveBatch;
        if (auto it = reservedBlocks_.find(b->owner); it != reservedBlocks_.end()) {
            it->second.erase(block);
            if (it->second.empty())
                reservedBlocks_.erase(it);
        }
        *b = Block{};
        freeBlocks_.push_back(block);
    }
}

// The bytes are checked before a handle is taken, so a refused icon uses none up. exhausted is set
// only when handles run out, which lets the caller tell that from bad bytes.
std::optional<uint32_t> Pointers::create(uint32_t pid, std::span<const uint8_t> bytes,
                                         const std::string &source, std::string *error,
                                         bool *exhausted) {
    auto kept = keep(pid, bytes, source, error);
    if (!kept)
        return std::nullopt;
    auto hptr = takeSingle();
    if (!hptr) {
        *error = "no pointer handle is left";
        if (exhausted != nullptr)
            *exhausted = true;
        return std::nullopt;
    }
    forgetDecoded(*hptr);
    pointers_[*hptr] = std::move(*kept);
    ++made_[pid];
    return hptr;
}

// The count is cut to one batch and to what the process may still have waiting: with 4000 waiting,
// a request for 256 gets 4096 - 4000 = 96. Created handles no longer count against this limit.
std::pair<uint32_t, uint32_t> Pointers::reserve(uint32_t pid, uint32_t count) {
    uint32_t held = waiting_.count(pid) ? waiting_[pid] : 0;
    count =
        std::min({count, kReserveBatch, kReservedPerProcess - std::min(held, kReservedPerProcess)});
    if (count == 0)
        return {0, 0};
    // Without a block the process names its icons the slow way.
    auto block = takeBlock(BlockUse::Reserved);
    if (!block)
        return {0, 0};
    Block &b = blocks_[*block];
    b.owner = pid;
    // live covers only the handles granted. After a grant of 96 the block's other 160 have no
    // waiting bit, so createAt() refuses them.
    b.live = static_cast<uint16_t>(count);
    for (uint32_t i = 0; i < count; ++i)
        b.waiting.set(i);
    reservedBlocks_[pid].insert(*block);
    waiting_[pid] = held + count;
    return {kFirstHandle + *block * kReserveBatch, count};
}

bool Pointers::createAt(uint32_t pid, uint32_t hptr, std::span<const uint8_t> bytes,
                        const std::string &source, std::string *error) {
    Block *b = blockOf(hptr);
    // For a handle below kFirstHandle the unsigned subtraction wraps, but the null block ends the
    // test below before the index is used.
    const uint32_t index = (hptr - kFirstHandle) % kReserveBatch;
    if (b == nullptr || b->use != BlockUse::Reserved || b->owner != pid ||
        !b->waiting.test(index)) {
        *error = "handle " + std::to_string(hptr) + " is not one this process reserved";
        return false;
    }
    // live stays as it is, because it counts created handles as well; only release() lowers it.
    b->waiting.reset(index);
    if (--waiting_[pid] == 0)
        waiting_.erase(pid);
    // A handle whose bytes are no icon names nothing from now on, and is released as such.
    auto kept = keep(pid, bytes, source, error);
    if (!kept) {
        release(hptr);
        return false;
    }
    forgetDecoded(hptr);
    pointers_[hptr] = std::move(*kept);
    ++made_[pid];
    return true;
}

// Ids 1 to 64 become 0x00F00001 to 0x00F00040. The entry is made at the first request and reused,
// even if no image was supplied then. Its owner stays 0, which destroy() refuses.
std::optional<uint32_t> Pointers::system(uint32_t id) {
    if (id == 0 || id > 64)
        return std::nullopt;
    uint32_t h = kSystemBase + id;
    if (pointers_.count(h) == 0) {
        Pointer p;
        p.source = "system:" + std::to_string(id);
        if (systemImages_) {
            if (auto image = systemImages_(id, os2::icon::systemIconSize(display_))) {
                p.width = image->width;
                p.height = image->height;
                p.hotspotX = image->hotspotX;
                p.hotspotY = image->hotspotY;
                p.held = std::make_shared<const os2::icon::Image>(std::move(*image));
            }
        }
        pointers_[h] = std::move(p);
    }
    return h;
}

bool Pointers::destroy(uint32_t pid, uint32_t hptr) {
    auto it = pointers_.find(hptr);
    if (it == pointers_.end() || it->second.owner == 0 || it->second.owner != pid)
        return false;
    // Noted now because the erase below ends the iterator. The header sweep walks the whole map,
    // so a single destroy runs it only above 64 entries.
    const bool sharedHeader = it->second.header != nullptr;
    if (auto made = made_.find(pid); made != made_.end() && --made->second == 0)
        made_.erase(made);
    pointers_.erase(it);
    forgetDecoded(hptr);
    release(hptr);
    if (sharedHeader && headers_.size() > 64)
        dropUnusedHeaders();
    return true;
}

const Pointer *Pointers::find(uint32_t hptr) const {
    auto it = pointers_.find(hptr);
    return it == pointers_.end() ? nullptr : &it->second;
}

size_t Pointers::heldBy(uint32_t pid) const {
    auto made = made_.find(pid);
    size_t held = made == made_.end() ? 0 : made->second;
    // Handles reserved and not yet created count too.
    if (auto it = waiting_.find(pid); it != waiting_.end())
        held += it->second;
    return held;
}

void Pointers::processEnded(uint32_t pid) {
    std::vector<uint32_t> freed;
    std::erase_if(pointers_, [&](const auto &p) {
        bool mine = p.second.owner == pid;
        if (mine)
            freed.push_back(p.first);
        return mine;
    });
    made_.erase(pid);
    // What it reserved and never created goes back with its blocks.
    if (auto it = reservedBlocks_.find(pid); it != reservedBlocks_.end()) {
        // The handles are collected first and released afterwards, since release() edits
        // reservedBlocks_ and may erase the very set walked here.
        for (uint32_t block : it->second)
            for (uint32_t i = 0; i < kReserveBatch; ++i)
                if (blocks_[block].waiting.test(i)) {
                    blocks_[block].waiting.reset(i);
                    freed.push_back(kFirstHandle + block * kReserveBatch + i);
                }
    }
    waiting_.erase(pid);
    for (uint32_t h : freed) {
        forgetDecoded(h);
        release(h);
    }
    dropUnusedHeaders();
}

nlohmann::json Pointers::describe() const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto &[h, p] : pointers_)
        out.push_back({{"hptr", h},
                       {"pid", p.owner},
                       {"source", p.source},
                       {"width", p.width},
                       {"height", p.height},
                       {"kept", p.keptBytes()},
                       {"decoded", p.held != nullptr || decoded_.count(h) != 0}});
    return out;
}

} // namespace os2server
