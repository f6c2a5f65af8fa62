// Pointer and icon images: system-wide handles to icons, in the device form the session's display
// calls for. Guests hand over the bytes of icon files and resources; the server checks them whole
// at once (never trusting them), so a damaged file is refused when it is loaded, and decodes the
// form it draws when a paint first needs it.
#pragma once

#include "iconfile/iconfile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace os2server {

// An icon is kept as the one form of its file the display shows, taken out of the file: its
// headers and palettes, shared by every icon that has the same (icons of one program mostly do),
// and its bits, run-length packed. Its pixels are decoded when a paint first needs them. Only what
// cannot be taken apart (the system's pointers, Windows icons) keeps its decoded image for good.
struct Pointer {
    uint32_t owner = 0; // pid; 0 for the system's pointers
    std::string source;
    int width = 0, height = 0;
    int hotspotX = 0, hotspotY = 0;                     // from the top-left pixel
    std::shared_ptr<const std::vector<uint8_t>> header; // the form's headers and palettes
    std::vector<uint8_t> bits;                          // its bitmaps, packed
    std::shared_ptr<const os2::icon::Image> held;
    // The bytes kept for this icon alone (the shared headers not counted).
    size_t keptBytes() const;
};

class Pointers {
  public:
    // Decoded images kept at most: as many pixels as the screen has (four bytes of colour and one
    // of the inversion mask each), so every icon the screen can show at once stays decoded, and a
    // folder of ten thousand costs memory only for those that were painted lately.
    static uint64_t decodedLimitFor(const os2::icon::Display &display) {
        return std::max<uint64_t>(uint64_t(display.width) * uint64_t(display.height) * 5,
                                  64 * 64 * 5 * 16);
    }
    explicit Pointers(os2::icon::Display display, uint64_t decodedLimit = 0)
        : display_(display), decodedLimit_(decodedLimit ? decodedLimit : decodedLimitFor(display)) {
    }

    // A handle for the decoded file, or the reason it is not an icon (or that no handle is left).
    std::optional<uint32_t> create(uint32_t pid, std::span<const uint8_t> bytes,
                                   const std::string &source, std::string *error,
                                   bool *exhausted = nullptr);
    // Handles set aside for the process to name its own icons by: the first, and how many;
    // {0, 0} when the process holds its share or no handle is left.
    std::pair<uint32_t, uint32_t> reserve(uint32_t pid, uint32_t count);
    // Decodes the bytes under a handle the process reserved; false (and why) when it cannot.
    bool createAt(uint32_t pid, uint32_t hptr, std::span<const uint8_t> bytes,
                  const std::string &source, std::string *error);
    // The system pointer SPTR_* id; its image comes from the provider.
    std::optional<uint32_t> system(uint32_t id);
    bool destroy(uint32_t pid, uint32_t hptr);
    const Pointer *find(uint32_t hptr) const;
    // The pixels of a handle, decoded now when no paint needed them lately; null for a handle that
    // names nothing or has no pixels. The image stays valid as long as the caller holds it.
    std::shared_ptr<const os2::icon::Image> image(uint32_t hptr);
    // What the decoded images take now, in bytes, and how many there are.
    uint64_t decodedBytes() const { return decodedBytes_; }
    size_t decodedCount() const { return decoded_.size(); }
    // How many handles the process holds: pointers made and not destroyed, and reservations.
    size_t heldBy(uint32_t pid) const;
    void processEnded(uint32_t pid);
    nlohmann::json describe() const;

    // Who draws the system pointers (the renderer); without one they have no pixels.
    using SystemImages = std::function<std::optional<os2::icon::Image>(uint32_t id, int size)>;
    void setSystemImages(SystemImages provider) { systemImages_ = std::move(provider); }

    static constexpr uint32_t kSystemBase = 0x00F00000u;
    // Most handles one request reserves, and most one process may hold reserved at a time.
    static constexpr uint32_t kReserveBatch = 256;
    static constexpr uint32_t kReservedPerProcess = 4096;
    // Handles a process may name lie below the system pointers', in blocks of one batch.
    static constexpr uint32_t kFirstHandle = 0x00100000u;
    static constexpr uint32_t kBlocks = (kSystemBase - kFirstHandle) / kReserveBatch;

  private:
    // A block of handles: a batch reserved for one process, or the server's own for pointers
    // created one at a time. A reserved block is used again once every handle in it is
    // released, a single handle once it is; blocks never used go first and then the longest
    // free, so a handle a process let go of does not soon name somebody else's picture.
    enum class BlockUse : uint8_t { Free, Reserved, Singles };
    struct Block {
        BlockUse use = BlockUse::Free;
        uint32_t owner = 0;                 // Reserved: the process it was set aside for
        uint16_t live = 0;                  // Reserved: handles still reserved or created
        std::bitset<kReserveBatch> waiting; // Reserved: handles reserved and not yet created
    };
    std::optional<uint32_t> takeBlock(BlockUse use);
    // A handle that names nothing any more, whether it was created or only reserved.
    void release(uint32_t hptr);
    std::optional<uint32_t> takeSingle();
    Block *blockOf(uint32_t hptr);
    // What is kept of an icon file: its device form taken out, or (a Windows file) its pixels;
    // nullopt, and why, when the bytes are no icon.
    std::optional<Pointer> keep(uint32_t pid, std::span<const uint8_t> bytes,
                                const std::string &source, std::string *error);
    void forgetDecoded(uint32_t hptr);
    // One copy of each distinct header for all the icons that have it.
    std::shared_ptr<const std::vector<uint8_t>> shareHeader(std::vector<uint8_t> header);
    void dropUnusedHeaders();

    os2::icon::Display display_;
    std::map<uint32_t, Pointer> pointers_;
    std::vector<Block> blocks_; // every block handed out so far
    std::deque<uint32_t> freeBlocks_;
    std::deque<uint32_t> freeSingles_;
    uint32_t singlesBlock_ = 0, singlesNext_ = kReserveBatch; // the single handles not yet used
    std::map<uint32_t, std::set<uint32_t>> reservedBlocks_;   // pid → its reserved blocks
    std::map<uint32_t, uint32_t> waiting_; // pid → handles it reserved and has not created yet
    // pid → pointers it made and has not destroyed: the quota is asked for with every batch of
    // handles, and counting them in the table would cost a walk over every icon of the system.
    std::unordered_map<uint32_t, size_t> made_;
    SystemImages systemImages_;
    // Decoded forms, the most recently painted first.
    struct Decoded {
        std::shared_ptr<const os2::icon::Image> image;
        std::list<uint32_t>::iterator recent;
        uint64_t bytes = 0;
    };
    std::map<std::vector<uint8_t>, std::weak_ptr<const std::vector<uint8_t>>> headers_;
    uint64_t decodedLimit_;
    uint64_t decodedBytes_ = 0;
    std::unordered_map<uint32_t, Decoded> decoded_;
    std::list<uint32_t> recent_;
};

} // namespace os2server
