// libpng from and to memory. libpng reports errors by longjmp, so everything with a destructor
// lives in the callers of the functions that call setjmp.
#include "iconfile/png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace os2::icon {

namespace {

struct PngState {
    std::span<const std::uint8_t> in;
    std::size_t pos = 0;
    std::vector<std::uint8_t> *out = nullptr;
    char message[200] = {};
};

void onError(png_structp png, png_const_charp msg) {
    auto *st = static_cast<PngState *>(png_get_error_ptr(png));
    std::snprintf(st->message, sizeof st->message, "%s", msg ? msg : "unknown PNG error");
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void onRead(png_structp png, png_bytep data, png_size_t length) {
    auto *st = static_cast<PngState *>(png_get_io_ptr(png));
    if (length > st->in.size() - st->pos)
        png_error(png, "PNG data is cut off");
    std::memcpy(data, st->in.data() + st->pos, length);
    st->pos += length;
}

void onWrite(png_structp png, png_bytep data, png_size_t length) {
    auto *st = static_cast<PngState *>(png_get_io_ptr(png));
    st->out->insert(st->out->end(), data, data + length);
}

void onFlush(png_structp) {}

// Reads the header and hands back the dimensions; pixels are read by readRows.
bool readPng(PngState &st, int maxDimension, std::vector<std::uint8_t> &pixels,
             std::vector<png_bytep> &rows, png_uint_32 &width, png_uint_32 &height) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, onError, onWarning);
    if (!png) {
        std::snprintf(st.message, sizeof st.message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(st.message, sizeof st.message, "out of memory");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &st, onRead);
    png_set_user_limits(png, png_uint_32(maxDimension), png_uint_32(maxDimension));
    png_set_chunk_cache_max(png, 64);
    png_set_chunk_malloc_max(png, 1 << 20);
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    const int colorType = png_get_color_type(png, info);
    if (png_get_bit_depth(png, info) == 16)
        png_set_strip_16(png);
    if (colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != std::size_t(width) * 4)
        png_error(png, "PNG does not convert to RGBA");
    pixels.resize(std::size_t(width) * height * 4);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = pixels.data() + std::size_t(y) * width * 4;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool writePng(PngState &st, png_uint_32 width, png_uint_32 height, std::vector<png_bytep> &rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, onError, onWarning);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &st, onWrite, onFlush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

bool looksLikePng(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0;
}

Result<Image> decodePng(std::span<const std::uint8_t> bytes, int maxDimension) {
    if (!looksLikePng(bytes))
        return Error{"not a PNG"};
    PngState st;
    st.in = bytes;
    std::vector<std::uint8_t> pixels;
    std::vector<png_bytep> rows;
    png_uint_32 w = 0, h = 0;
    if (!readPng(st, maxDimension, pixels, rows, w, h))
        return Error{std::string("PNG: ") + st.message};
    Image img{int(w), int(h)};
    for (std::size_t i = 0; i < img.argb.size(); ++i) {
        const std::uint8_t *p = pixels.data() + i * 4;
        img.argb[i] = p[3] == 0 ? 0u
                                : std::uint32_t(p[3]) << 24 | std::uint32_t(p[0]) << 16 |
                                      std::uint32_t(p[1]) << 8 | p[2];
    }
    img.hotspotX = int(w) / 2;
    img.hotspotY = int(h) / 2;
    return img;
}

Result<std::vector<std::uint8_t>> encodePng(const Image &image, std::uint32_t invertColor) {
    if (image.width <= 0 || image.height <= 0 ||
        image.argb.size() != std::size_t(image.width) * image.height)
        return Error{"cannot write an empty image"};
    std::vector<std::uint8_t> pixels(image.argb.size() * 4);
    for (std::size_t i = 0; i < image.argb.size(); ++i) {
        std::uint32_t v = image.argb[i];
        if (i < image.invert.size() && image.invert[i])
            v = invertColor;
        pixels[i * 4] = std::uint8_t(v >> 16);
        pixels[i * 4 + 1] = std::uint8_t(v >> 8);
        pixels[i * 4 + 2] = std::uint8_t(v);
        pixels[i * 4 + 3] = std::uint8_t(v >> 24);
    }
    std::vector<png_bytep> rows(std::size_t(image.height));
    for (int y = 0; y < image.height; ++y)
        rows[std::size_t(y)] = pixels.data() + std::size_t(y) * image.width * 4;
    std::vector<std::uint8_t> out;
    PngState st;
    st.out = &out;
    if (!writePng(st, png_uint_32(image.width), png_uint_32(image.height), rows))
        return Error{std::string("PNG: ") + st.message};
    return out;
}

} // namespace os2::icon
