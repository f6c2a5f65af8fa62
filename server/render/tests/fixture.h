// Shared by the renderer's tests: one text engine (fonts are slow to load), a palette, and a
// pointer table that serves test images by handle.
#pragma once

#include "os2render/renderer.h"

#include <gtest/gtest.h>
#include <map>

namespace os2wire::draw {
inline void PrintTo(const Rect &r, std::ostream *os) {
    *os << "{" << r.xLeft << "," << r.yBottom << " .. " << r.xRight << "," << r.yTop << "}";
}
} // namespace os2wire::draw

namespace os2test {

using namespace os2render;
namespace draw = os2wire::draw;

inline TextEngine &sharedText() {
    static TextEngine engine;
    return engine;
}

class RenderFixture : public ::testing::Test {
  protected:
    RenderFixture() : renderer(sharedText(), palette) {
        lookup = [this](uint32_t hptr, const PointerQuery &q) -> std::optional<ImageView> {
            lastQuery = q;
            auto it = images.find(hptr);
            if (it == images.end())
                return std::nullopt;
            return it->second.view();
        };
    }

    RenderResult paint(Surface &s, const draw::Encoder &e) {
        return renderer.render(s, e.bytes(), lookup);
    }

    // Bounding box (PM coordinates) of pixels differing from the background; empty if none.
    static Rect ink(const Surface &s, uint32_t background) {
        Rect r{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
        for (int y = 0; y < s.height(); ++y)
            for (int x = 0; x < s.width(); ++x)
                if ((s.pixel(x, y) & 0xFFFFFF) != background) {
                    r.xLeft = std::min(r.xLeft, x);
                    r.yBottom = std::min(r.yBottom, y);
                    r.xRight = std::max(r.xRight, x + 1);
                    r.yTop = std::max(r.yTop, y + 1);
                }
        if (r.xLeft == INT32_MAX)
            return Rect{0, 0, 0, 0};
        return r;
    }

    Palette palette;
    Renderer renderer;
    std::map<uint32_t, Image> images;
    PointerQuery lastQuery;
    PointerLookup lookup;
};

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kOpaque = 0xFF000000;

} // namespace os2test
