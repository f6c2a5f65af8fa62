#include "os2render/surface.h"

#include "cairo_util.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace os2render {

DeviceRect intersect(const DeviceRect &a, const DeviceRect &b) {
    int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    int x1 = std::min(a.right(), b.right()), y1 = std::min(a.bottom(), b.bottom());
    if (x1 <= x0 || y1 <= y0)
        return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

DeviceRect unite(const DeviceRect &a, const DeviceRect &b) {
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    int x1 = std::max(a.right(), b.right()), y1 = std::max(a.bottom(), b.bottom());
    return {x0, y0, x1 - x0, y1 - y0};
}

Image Image::copyOf(const ImageView &view) {
    Image image;
    if (!view.valid())
        return image;
    image = Image(view.width, view.height);
    image.hotspotX = view.hotspotX;
    image.hotspotY = view.hotspotY;
    size_t n = size_t(view.width) * size_t(view.height);
    std::copy(view.argb, view.argb + n, image.argb.begin());
    if (view.invert)
        image.invert.assign(view.invert, view.invert + n);
    return image;
}

namespace {

int clampSize(int v) {
    return std::clamp(v, 0, kMaxSurfaceSize);
}

uint32_t unpremultiply(uint32_t p) {
    uint32_t a = p >> 24;
    if (a == 0)
        return 0;
    if (a == 255)
        return p;
    auto ch = [&](int shift) { return std::min(255u, (((p >> shift) & 0xFF) * 255 + a / 2) / a); };
    return (a << 24) | (ch(16) << 16) | (ch(8) << 8) | ch(0);
}

cairo_status_t appendBytes(void *closure, const unsigned char *data, unsigned int length) {
    auto *out = static_cast<std::vector<uint8_t> *>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

SurfacePtr surfaceOf(const Image &image) {
    return colourSurface(image.view());
}

bool writeBytes(const std::string &path, const std::vector<uint8_t> &bytes, std::string *error) {
    if (bytes.empty()) {
        if (error)
            *error = "nothing to write (empty image)";
        return false;
    }
    std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        if (error)
            *error = tmp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace

Surface::Surface(int width, int height, uint32_t rgb)
    : width_(clampSize(width)), height_(clampSize(height)) {
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_);
    damage_ = cairo_region_create();
    fill(rgb);
}

Surface::~Surface() {
    release();
}

void Surface::release() {
    if (surface_)
        cairo_surface_destroy(surface_);
    if (damage_)
        cairo_region_destroy(damage_);
    surface_ = nullptr;
    damage_ = nullptr;
}

Surface::Surface(Surface &&other) noexcept
    : width_(other.width_), height_(other.height_), surface_(other.surface_),
      damage_(other.damage_) {
    other.surface_ = nullptr;
    other.damage_ = nullptr;
    other.width_ = other.height_ = 0;
}

Surface &Surface::operator=(Surface &&other) noexcept {
    if (this != &other) {
        release();
        width_ = other.width_;
        height_ = other.height_;
        surface_ = other.surface_;
        damage_ = other.damage_;
        other.surface_ = nullptr;
        other.damage_ = nullptr;
        other.width_ = other.height_ = 0;
    }
    return *this;
}

void Surface::fill(uint32_t rgb) {
    if (!surface_)
        return;
    CairoPtr cr(cairo_create(surface_));
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    setRgb(cr.get(), rgb);
    cairo_paint(cr.get());
    cairo_surface_flush(surface_);
    damageAll();
}

void Surface::resize(int width, int height, uint32_t rgb) {
    width = clampSize(width);
    height = clampSize(height);
    if (!surface_) {
        *this = Surface(width, height, rgb);
        return;
    }
    if (width == width_ && height == height_)
        return;
    cairo_surface_t *next = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    {
        CairoPtr cr(cairo_create(next));
        cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
        setRgb(cr.get(), rgb);
        cairo_paint(cr.get());
        // The old bottom row stays the bottom row.
        cairo_rectangle(cr.get(), 0, height - height_, width_, height_);
        cairo_clip(cr.get());
        cairo_set_source_surface(cr.get(), surface_, 0, height - height_);
        cairo_paint(cr.get());
    }
    cairo_surface_flush(next);
    cairo_surface_destroy(surface_);
    surface_ = next;
    width_ = width;
    height_ = height;
    cairo_region_destroy(damage_);
    damage_ = cairo_region_create();
    damageAll();
}

uint32_t Surface::pixel(int x, int y, Origin origin) const {
    // Bounds first: flipping a row far outside would overflow.
    if (!surface_ || x < 0 || y < 0 || x >= width_ || y >= height_)
        return 0;
    if (origin == Origin::Pm)
        y = height_ - 1 - y;
    cairo_surface_flush(surface_);
    const unsigned char *data = cairo_image_surface_get_data(surface_);
    int stride = cairo_image_surface_get_stride(surface_);
    uint32_t p;
    std::memcpy(&p, data + size_t(y) * size_t(stride) + size_t(x) * 4, 4);
    return unpremultiply(p);
}

Image Surface::toImage(const DeviceRect &area) const {
    DeviceRect a = intersect(area, bounds());
    Image image(a.width, a.height);
    if (a.empty() || !surface_)
        return Image();
    cairo_surface_flush(surface_);
    const unsigned char *data = cairo_image_surface_get_data(surface_);
    int stride = cairo_image_surface_get_stride(surface_);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            uint32_t p;
            std::memcpy(&p, data + size_t(a.y + y) * size_t(stride) + size_t(a.x + x) * 4, 4);
            image.at(x, y) = unpremultiply(p);
        }
    return image;
}

Image Surface::toImage() const {
    return toImage(bounds());
}

std::vector<uint8_t> encodePng(const Image &image) {
    std::vector<uint8_t> out;
    if (image.empty())
        return out;
    SurfacePtr s = surfaceOf(image);
    if (cairo_surface_write_to_png_stream(s.get(), appendBytes, &out) != CAIRO_STATUS_SUCCESS)
        out.clear();
    return out;
}

std::vector<uint8_t> Surface::encodePng() const {
    std::vector<uint8_t> out;
    if (!surface_ || width_ == 0 || height_ == 0)
        return out;
    cairo_surface_flush(surface_);
    if (cairo_surface_write_to_png_stream(surface_, appendBytes, &out) != CAIRO_STATUS_SUCCESS)
        out.clear();
    return out;
}

bool Surface::writePng(const std::string &path, std::string *error) const {
    return writeBytes(path, encodePng(), error);
}

bool Surface::writePng(const std::string &path, const DeviceRect &area, std::string *error) const {
    return writeBytes(path, os2render::encodePng(toImage(area)), error);
}

DeviceRect Surface::toDevice(const Rect &pm) const {
    return deviceRect(height_, pm);
}

Rect Surface::toPm(const DeviceRect &d) const {
    return Rect{d.x, height_ - d.bottom(), d.right(), height_ - d.y};
}

void Surface::addDamage(const DeviceRect &area) {
    DeviceRect a = intersect(area, bounds());
    if (a.empty() || !damage_)
        return;
    cairo_rectangle_int_t r{a.x, a.y, a.width, a.height};
    cairo_region_union_rectangle(damage_, &r);
}

bool Surface::damaged() const {
    return damage_ && !cairo_region_is_empty(damage_);
}

std::vector<DeviceRect> Surface::takeDamage() {
    std::vector<DeviceRect> out;
    if (!damage_)
        return out;
    int n = cairo_region_num_rectangles(damage_);
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(damage_, i, &r);
        out.push_back({r.x, r.y, r.width, r.height});
    }
    cairo_region_destroy(damage_);
    damage_ = cairo_region_create();
    return out;
}

} // namespace os2render
