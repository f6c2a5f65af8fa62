// Small Cairo helpers shared by the renderer's parts (private to the library).
#pragma once

#include "draw.h"
#include "os2render/image.h"

#include <cairo.h>
#include <cstdint>
#include <memory>

namespace os2render {

inline void setRgb(cairo_t *cr, uint32_t rgb) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                         (rgb & 0xFF) / 255.0);
}

// A PM rectangle (exclusive right and top) of a surface surfaceHeight high, in device space.
inline DeviceRect deviceRect(int surfaceHeight, const os2wire::draw::Rect &r) {
    return DeviceRect{r.xLeft, surfaceHeight - r.yTop, r.xRight - r.xLeft, r.yTop - r.yBottom};
}

inline void addDeviceRect(cairo_t *cr, int surfaceHeight, const os2wire::draw::Rect &r) {
    if (r.empty())
        return;
    DeviceRect d = deviceRect(surfaceHeight, r);
    cairo_rectangle(cr, d.x, d.y, d.width, d.height);
}

struct SurfaceDeleter {
    void operator()(cairo_surface_t *s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

struct PatternDeleter {
    void operator()(cairo_pattern_t *p) const { cairo_pattern_destroy(p); }
};
using PatternPtr = std::unique_ptr<cairo_pattern_t, PatternDeleter>;

struct CairoDeleter {
    void operator()(cairo_t *c) const { cairo_destroy(c); }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;

struct RegionDeleter {
    void operator()(cairo_region_t *r) const { cairo_region_destroy(r); }
};
using RegionPtr = std::unique_ptr<cairo_region_t, RegionDeleter>;

// Paints the current source through OS/2's halftone: every other pixel, in a checkerboard
// anchored at the device origin.
void maskHalftone(cairo_t *cr);

// The colour part of an image as a premultiplied Cairo surface (inverting pixels left out),
// optionally with its colours inverted (DP_INVERTED).
SurfacePtr colourSurface(const ImageView &image, bool invertColours = false);
// The invert mask as an A8 surface, or null when the image has no inverting pixel.
SurfacePtr invertMaskSurface(const ImageView &image);

// Draws an image with its top-left corner at device (x, y), scaled to w x h: the colour part
// over the destination, then the invert mask as a difference with white.
void drawImage(cairo_t *cr, const ImageView &image, double x, double y, int w, int h, bool halftone,
               bool invertColours, double alpha = 1.0);

} // namespace os2render
