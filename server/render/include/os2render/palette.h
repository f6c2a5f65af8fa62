// Colour resolution: CLR_* indices of the default logical colour table, SYSCLR_* system colours
// (with the OS/2 2.x defaults) and plain RGB.
#pragma once

#include "draw.h"

#include <array>
#include <cstdint>

namespace os2render {

using os2wire::draw::Color;
using os2wire::draw::ColorTarget;

class Palette {
  public:
    Palette(); // the OS/2 2.x defaults

    // 0x00RRGGBB of a colour as the given role sees it (CLR_DEFAULT differs by role). Indices
    // that are neither CLR_* nor SYSCLR_* resolve like CLR_DEFAULT and make valid false.
    uint32_t resolve(Color color, ColorTarget role, bool *valid = nullptr) const;
    uint32_t index(int32_t index, ColorTarget role = ColorTarget::Foreground,
                   bool *valid = nullptr) const;

    uint32_t sysColor(int32_t sysclr) const; // 0 for an index outside SYSCLR_*
    bool setSysColor(int32_t sysclr, uint32_t rgb);

    static uint32_t defaultSysColor(int32_t sysclr);

  private:
    std::array<uint32_t, 41> sys_{};
};

} // namespace os2render
