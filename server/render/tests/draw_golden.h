// A small batch and its bytes written out by hand: both ABIs' encoders must produce exactly this.
#pragma once

#include "draw.h"

#include <cstdint>
#include <vector>

namespace draw_golden {

inline std::vector<uint8_t> encodeSample() {
    os2wire::draw::Encoder e;
    e.setColor(os2wire::draw::clr::kRed);
    e.move(10, -1);
    e.text(1, 2, "Hi\xFF");
    e.pointer(5, 6, 0x12345678u, os2wire::draw::dp::kMini, 20, 20);
    e.resetClip();
    return e.bytes();
}

inline const std::vector<uint8_t> kSampleBytes = {
    0x01, 0x00, 0x0C, 0x00,                         // SetColor, 12 bytes
    0x00, 0x00, 0x00, 0x00,                         //   foreground
    0x02, 0x00, 0x00, 0x00,                         //   CLR_RED
    0x00, 0x00, 0x00, 0x00,                         //   an index
    0x0A, 0x00, 0x08, 0x00,                         // Move, 8 bytes
    0x0A, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, //   (10, -1)
    0x1E, 0x00, 0x10, 0x00,                         // Text, 15 bytes padded to 16
    0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, //   (1, 2)
    0x03, 0x00, 0x00, 0x00,                         //   3 bytes
    0x48, 0x69, 0xFF, 0x00,                         //   "Hi" NBSP, pad
    0x28, 0x00, 0x18, 0x00,                         // Pointer, 24 bytes
    0x05, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, //   (5, 6)
    0x78, 0x56, 0x34, 0x12,                         //   hptr
    0x04, 0x00, 0x00, 0x00,                         //   DP_MINI
    0x14, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, //   20 x 20
    0x15, 0x00, 0x00, 0x00,                         // ResetClip, no payload
};

} // namespace draw_golden
