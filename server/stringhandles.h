// String handles (HSTR): system-wide, reference-counted; each process's share is tracked so a
// leak shows in the listing and a process that ends gives its share back.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace os2server {

class StringHandles {
  public:
    static constexpr size_t kMaxLength = 32 * 1024;

    // The same text gives the same handle, counted once more.
    uint32_t add(uint32_t pid, const std::string &text);
    // A delete counts against the caller's share first, then against anyone's (handles are
    // commonly made in one process and deleted in another).
    bool remove(uint32_t pid, uint32_t hstr);
    std::optional<std::string> text(uint32_t hstr) const;
    // How many adds of the process are not deleted yet.
    uint32_t heldBy(uint32_t pid) const;
    void processEnded(uint32_t pid);
    nlohmann::json describe() const;

  private:
    struct Entry {
        std::string text;
        std::map<uint32_t, uint32_t> holders; // pid → count
    };
    void dropIfUnused(uint32_t hstr);
    std::map<uint32_t, Entry> handles_;
    std::map<std::string, uint32_t> byText_;
    std::map<uint32_t, uint32_t> perProcess_; // pid → its share over all handles
    uint32_t next_ = 0x00C00001u;
};

} // namespace os2server
