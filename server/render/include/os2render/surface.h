// A window's pixels (or the screen's): a Cairo ARGB32 image surface with PM and device views.
#pragma once

#include "draw.h"
#include "os2render/image.h"

#include <cairo.h>
#include <cstdint>
#include <string>
#include <vector>

namespace os2render {

using os2wire::draw::Rect;

// Largest width or height of a surface; a bigger request is clamped (Cairo's own limit is 32767).
inline constexpr int kMaxSurfaceSize = 8192;

// How pixel coordinates are counted: Pm from the bottom-left pixel with y up (as window
// procedures see it), Device from the top-left pixel with y down (as PNG files and the viewer).
enum class Origin { Pm, Device };

class Surface {
  public:
    explicit Surface(int width = 0, int height = 0, uint32_t rgb = 0xFFFFFF);
    ~Surface();
    Surface(Surface &&other) noexcept;
    Surface &operator=(Surface &&other) noexcept;
    Surface(const Surface &) = delete;
    Surface &operator=(const Surface &) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    cairo_surface_t *cairo() const { return surface_; }

    // Keeps the pixels anchored at the PM origin (the lower-left corner), as a window keeps
    // its contents when it is resized; new area is filled with rgb. The whole surface is damaged.
    void resize(int width, int height, uint32_t rgb = 0xFFFFFF);
    void fill(uint32_t rgb);

    // 0xAARRGGBB (straight alpha) of one pixel; 0 outside the surface.
    uint32_t pixel(int x, int y, Origin origin = Origin::Pm) const;
    Image toImage() const;
    Image toImage(const DeviceRect &area) const;

    // PNG of the surface (or of an area of it, device coordinates). False and a reason on error.
    bool writePng(const std::string &path, std::string *error = nullptr) const;
    bool writePng(const std::string &path, const DeviceRect &area,
                  std::string *error = nullptr) const;
    std::vector<uint8_t> encodePng() const;

    DeviceRect bounds() const { return DeviceRect{0, 0, width_, height_}; }
    DeviceRect toDevice(const Rect &pm) const;
    Rect toPm(const DeviceRect &device) const;

    // What changed since the last takeDamage(), in device coordinates, for whoever shows it.
    void addDamage(const DeviceRect &area);
    void damageAll() { addDamage(bounds()); }
    bool damaged() const;
    std::vector<DeviceRect> takeDamage();

  private:
    void release();

    int width_ = 0;
    int height_ = 0;
    cairo_surface_t *surface_ = nullptr;
    cairo_region_t *damage_ = nullptr;
};

// The PNG encoding of an image (straight ARGB, top row first).
std::vector<uint8_t> encodePng(const Image &image);

} // namespace os2render
