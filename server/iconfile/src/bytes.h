// Bounds-checked little-endian access to untrusted bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace os2::icon::detail {

class Bytes {
  public:
    explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t size() const { return data_.size(); }
    const std::uint8_t *data() const { return data_.data(); }
    bool has(std::size_t offset, std::size_t count) const {
        return offset <= data_.size() && count <= data_.size() - offset;
    }
    std::optional<std::uint8_t> u8(std::size_t o) const {
        if (!has(o, 1))
            return std::nullopt;
        return data_[o];
    }
    std::optional<std::uint16_t> u16(std::size_t o) const {
        if (!has(o, 2))
            return std::nullopt;
        return std::uint16_t(data_[o] | data_[o + 1] << 8);
    }
    std::optional<std::uint32_t> u32(std::size_t o) const {
        if (!has(o, 4))
            return std::nullopt;
        return std::uint32_t(data_[o]) | std::uint32_t(data_[o + 1]) << 8 |
               std::uint32_t(data_[o + 2]) << 16 | std::uint32_t(data_[o + 3]) << 24;
    }
    // A sub-span, or an empty optional when it does not lie wholly inside.
    std::optional<std::span<const std::uint8_t>> slice(std::size_t o, std::size_t count) const {
        if (!has(o, count))
            return std::nullopt;
        return data_.subspan(o, count);
    }
    std::span<const std::uint8_t> all() const { return data_; }

  private:
    std::span<const std::uint8_t> data_;
};

// Bytes per row of a bitmap padded to 32 bits, as both platforms store them.
inline std::size_t rowStride(std::size_t width, unsigned bitCount) {
    return (width * bitCount + 31) / 32 * 4;
}

} // namespace os2::icon::detail
