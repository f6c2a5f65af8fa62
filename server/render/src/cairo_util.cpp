#include "cairo_util.h"

#include <cstring>

namespace os2render {

void maskHalftone(cairo_t *cr) {
    SurfacePtr checker(cairo_image_surface_create(CAIRO_FORMAT_A8, 2, 2));
    cairo_surface_flush(checker.get());
    unsigned char *d = cairo_image_surface_get_data(checker.get());
    int stride = cairo_image_surface_get_stride(checker.get());
    d[0] = 0xFF;
    d[1] = 0;
    d[stride] = 0;
    d[stride + 1] = 0xFF;
    cairo_surface_mark_dirty(checker.get());
    PatternPtr pattern(cairo_pattern_create_for_surface(checker.get()));
    cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_REPEAT);
    cairo_pattern_set_filter(pattern.get(), CAIRO_FILTER_NEAREST);
    // Anchor the pattern in device space whatever the user transformation is.
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    cairo_pattern_set_matrix(pattern.get(), &m);
    cairo_mask(cr, pattern.get());
}

SurfacePtr colourSurface(const ImageView &image, bool invertColours) {
    SurfacePtr s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height));
    cairo_surface_flush(s.get());
    unsigned char *data = cairo_image_surface_get_data(s.get());
    int stride = cairo_image_surface_get_stride(s.get());
    for (int y = 0; y < image.height; ++y) {
        auto *row = reinterpret_cast<uint32_t *>(data + size_t(y) * size_t(stride));
        for (int x = 0; x < image.width; ++x) {
            size_t i = size_t(y) * size_t(image.width) + size_t(x);
            uint32_t p = image.argb[i];
            uint32_t a = p >> 24;
            if (a == 0 || (image.invert && image.invert[i])) {
                row[x] = 0;
                continue;
            }
            if (invertColours)
                p ^= 0x00FFFFFFu;
            uint32_t r = ((p >> 16) & 0xFF) * a / 255;
            uint32_t g = ((p >> 8) & 0xFF) * a / 255;
            uint32_t b = (p & 0xFF) * a / 255;
            row[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(s.get());
    return s;
}

SurfacePtr invertMaskSurface(const ImageView &image) {
    if (!image.invert)
        return nullptr;
    bool any = false;
    for (size_t i = 0, n = size_t(image.width) * size_t(image.height); i < n && !any; ++i)
        any = image.invert[i] != 0;
    if (!any)
        return nullptr;
    SurfacePtr s(cairo_image_surface_create(CAIRO_FORMAT_A8, image.width, image.height));
    cairo_surface_flush(s.get());
    unsigned char *data = cairo_image_surface_get_data(s.get());
    int stride = cairo_image_surface_get_stride(s.get());
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            data[size_t(y) * size_t(stride) + size_t(x)] =
                image.invert[size_t(y) * size_t(image.width) + size_t(x)] ? 0xFF : 0;
    cairo_surface_mark_dirty(s.get());
    return s;
}

namespace {

// Integral enlargements keep pixel art sharp; anything else is resampled smoothly.
cairo_filter_t filterFor(int from, int to) {
    return (to >= from && to % from == 0) ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD;
}

} // namespace

void drawImage(cairo_t *cr, const ImageView &image, double x, double y, int w, int h, bool halftone,
               bool invertColours, double alpha) {
    if (!image.valid() || w <= 0 || h <= 0)
        return;
    cairo_save(cr);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, double(w) / image.width, double(h) / image.height);
    cairo_filter_t filter = (filterFor(image.width, w) == CAIRO_FILTER_NEAREST &&
                             filterFor(image.height, h) == CAIRO_FILTER_NEAREST)
                                ? CAIRO_FILTER_NEAREST
                                : CAIRO_FILTER_GOOD;

    SurfacePtr colour = colourSurface(image, invertColours);
    PatternPtr pattern(cairo_pattern_create_for_surface(colour.get()));
    cairo_pattern_set_filter(pattern.get(), filter);
    cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_PAD);
    cairo_set_source(cr, pattern.get());
    if (halftone) {
        cairo_push_group(cr);
        cairo_set_source(cr, pattern.get());
        cairo_paint(cr);
        cairo_pop_group_to_source(cr);
        cairo_identity_matrix(cr);
        maskHalftone(cr);
    } else if (alpha < 1.0) {
        cairo_paint_with_alpha(cr, alpha);
    } else {
        cairo_paint(cr);
    }

    if (SurfacePtr mask = invertMaskSurface(image)) {
        cairo_set_operator(cr, CAIRO_OPERATOR_DIFFERENCE);
        cairo_set_source_rgb(cr, 1, 1, 1);
        PatternPtr maskPattern(cairo_pattern_create_for_surface(mask.get()));
        cairo_pattern_set_filter(maskPattern.get(), CAIRO_FILTER_NEAREST);
        if (halftone)
            cairo_push_group(cr);
        cairo_mask(cr, maskPattern.get());
        if (halftone) {
            cairo_pop_group_to_source(cr);
            cairo_identity_matrix(cr);
            maskHalftone(cr);
        }
    }
    cairo_restore(cr);
}

} // namespace os2render
