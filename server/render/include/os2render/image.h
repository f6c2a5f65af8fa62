// Pixel images and rectangles in device (top-down) terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace os2render {

// A rectangle of device pixels: x to the right, y DOWN from the top row, as the screen, PNG files
// and the viewer count. PM rectangles (os2wire::draw::Rect) count y up from the bottom instead.
struct DeviceRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool empty() const { return width <= 0 || height <= 0; }
    int right() const { return x + width; }
    int bottom() const { return y + height; }
    bool operator==(const DeviceRect &) const = default;
};

DeviceRect intersect(const DeviceRect &a, const DeviceRect &b);
DeviceRect unite(const DeviceRect &a, const DeviceRect &b); // bounding box; empties ignored

// A borrowed image: argb is straight (not premultiplied) 0xAARRGGBB, top row first, width*height
// pixels; invert (optional, same size) marks pixels that invert what is below them. The hotspot
// is counted from the top-left pixel.
struct ImageView {
    int width = 0;
    int height = 0;
    int hotspotX = 0;
    int hotspotY = 0;
    const uint32_t *argb = nullptr;
    const uint8_t *invert = nullptr;

    bool valid() const { return width > 0 && height > 0 && argb; }
};

// An owned image of the same layout.
struct Image {
    int width = 0;
    int height = 0;
    int hotspotX = 0;
    int hotspotY = 0;
    std::vector<uint32_t> argb;
    std::vector<uint8_t> invert; // empty, or width*height entries

    Image() = default;
    Image(int w, int h) : width(w), height(h), argb(size_t(w) * size_t(h)) {}

    bool empty() const { return width <= 0 || height <= 0; }
    uint32_t &at(int x, int y) { return argb[size_t(y) * size_t(width) + size_t(x)]; }
    uint32_t at(int x, int y) const { return argb[size_t(y) * size_t(width) + size_t(x)]; }
    ImageView view() const {
        return ImageView{width,    height,      hotspotX,
                         hotspotY, argb.data(), invert.empty() ? nullptr : invert.data()};
    }
    static Image copyOf(const ImageView &view);
};

} // namespace os2render
