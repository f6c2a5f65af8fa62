// Pointer and icon images: system-wide handles to decoded icons, in the device form the session's
// display calls for. Guests hand over the bytes of icon files and resources; the server decodes
// them (never trusting them) and draws from them.
#pragma once

#include "iconfile/iconfile.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace os2server {

struct Pointer {
    uint32_t owner = 0; // pid; 0 for the system's pointers
    std::string source;
    os2::icon::Image image;
};

class Pointers {
  public:
    explicit Pointers(os2::icon::Display display) : display_(display) {}

    // A handle for the decoded file, or the reason it is not an icon.
    std::optional<uint32_t> create(uint32_t pid, std::span<const uint8_t> bytes,
                                   const std::string &source, std::string *error);
    // Handles set aside for the process to name its own icons by: the first, and how many.
    std::pair<uint32_t, uint32_t> reserve(uint32_t pid, uint32_t count);
    // Decodes the bytes under a handle the process reserved; false (and why) when it cannot.
    bool createAt(uint32_t pid, uint32_t hptr, std::span<const uint8_t> bytes,
                  const std::string &source, std::string *error);
    // The system pointer SPTR_* id; its image comes from the provider.
    std::optional<uint32_t> system(uint32_t id);
    bool destroy(uint32_t pid, uint32_t hptr);
    const Pointer *find(uint32_t hptr) const;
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

  private:
    // The device form of the bytes under the handle; false (and why) when they are no icon.
    bool decodeAt(uint32_t hptr, uint32_t pid, std::span<const uint8_t> bytes,
                  const std::string &source, std::string *error);

    os2::icon::Display display_;
    std::map<uint32_t, Pointer> pointers_;
    std::map<uint32_t, uint32_t> reserved_; // handle → pid, until it is created or the pid ends
    uint32_t next_ = 0x00100001u;
    SystemImages systemImages_;
};

} // namespace os2server
