#include "os2render/pointers.h"

#include "cairo_util.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>

namespace os2render {
namespace {

constexpr int kIds[] = {sptr::kArrow,
                        sptr::kText,
                        sptr::kWait,
                        sptr::kSize,
                        sptr::kMove,
                        sptr::kSizeNWSE,
                        sptr::kSizeNESW,
                        sptr::kSizeWE,
                        sptr::kSizeNS,
                        sptr::kAppIcon,
                        sptr::kIconInformation,
                        sptr::kIconQuestion,
                        sptr::kIconError,
                        sptr::kIconWarning,
                        sptr::kIllegal,
                        sptr::kFile,
                        sptr::kFolder,
                        sptr::kMultFile,
                        sptr::kProgram};

// Pixel art: 'X' black, 'o' white, '*' inverts the screen, anything else is transparent.
// The arrow's tip is its hotspot.
constexpr std::string_view kArrowArt[] = {
    "X",           "XX",           "XoX",           "XooX",         "XoooX",
    "XooooX",      "XoooooX",      "XooooooX",      "XoooooooX",    "XooooooooX",
    "XoooooooooX", "XooooooooooX", "XoooooooXXXXX", "XoooXoooX",    "XooX XoooX",
    "XoX  XoooX",  "XX    XoooX",  "X     XoooX",   "       XoooX", "       XoooX",
    "        XXX",
};

constexpr std::string_view kTextArt[] = {
    "ooooo ooooo", "oXXXXoXXXXo", "ooooXXXoooo", "   oXXXo",    "    oXo",    "    oXo",
    "    oXo",     "    oXo",     "    oXo",     "    oXo",     "    oXo",    "    oXo",
    "    oXo",     "    oXo",     "   oooXooo",  "   oXXXXXo",  "   oooXooo", "    oXo",
    "    oXo",     "    oXo",     "    oXo",     "    oXo",     "    oXo",    "    oXo",
    "   oXXXo",    "ooooXXXoooo", "oXXXXoXXXXo", "ooooo ooooo",
};

Image fromArt(std::span<const std::string_view> art, int size, int left, int top) {
    Image image(size, size);
    image.invert.assign(size_t(size) * size_t(size), 0);
    for (size_t y = 0; y < art.size() && int(y) + top < size; ++y)
        for (size_t x = 0; x < art[y].size() && int(x) + left < size; ++x) {
            int px = int(x) + left, py = int(y) + top;
            switch (art[y][x]) {
            case 'X':
                image.at(px, py) = 0xFF000000;
                break;
            case 'o':
                image.at(px, py) = 0xFFFFFFFF;
                break;
            case '*':
                image.invert[size_t(py) * size_t(size) + size_t(px)] = 1;
                break;
            default:
                break;
            }
        }
    return image;
}

// Draws with Cairo onto a size x size canvas whose user units are 1/32 of it.
Image drawn(int size, bool antialias, const std::function<void(cairo_t *)> &paint) {
    SurfacePtr s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
    {
        CairoPtr cr(cairo_create(s.get()));
        cairo_set_antialias(cr.get(), antialias ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
        cairo_scale(cr.get(), size / 32.0, size / 32.0);
        cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_ROUND);
        paint(cr.get());
    }
    cairo_surface_flush(s.get());
    Image image(size, size);
    const unsigned char *data = cairo_image_surface_get_data(s.get());
    int stride = cairo_image_surface_get_stride(s.get());
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            uint32_t p;
            std::memcpy(&p, data + size_t(y) * size_t(stride) + size_t(x) * 4, 4);
            uint32_t a = p >> 24;
            if (a == 0) {
                image.at(x, y) = 0;
                continue;
            }
            auto ch = [&](int sh) {
                return std::min(255u, (((p >> sh) & 0xFF) * 255 + a / 2) / a);
            };
            image.at(x, y) = (a << 24) | (ch(16) << 16) | (ch(8) << 8) | ch(0);
        }
    return image;
}

void rgb(cairo_t *cr, uint32_t c) {
    setRgb(cr, c);
}

// A white shape with a black edge, as OS/2's pointers are.
void outlined(cairo_t *cr, double edge = 1.0) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 2 * edge + 0.5);
    cairo_stroke_preserve(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
}

// A double-headed arrow along the x axis, centred at the origin, half-length len.
void doubleArrow(cairo_t *cr, double len) {
    const double head = 5, half = 4.5, shaft = 1.5;
    cairo_move_to(cr, -len, 0);
    cairo_line_to(cr, -len + head, -half);
    cairo_line_to(cr, -len + head, -shaft);
    cairo_line_to(cr, len - head, -shaft);
    cairo_line_to(cr, len - head, -half);
    cairo_line_to(cr, len, 0);
    cairo_line_to(cr, len - head, half);
    cairo_line_to(cr, len - head, shaft);
    cairo_line_to(cr, -len + head, shaft);
    cairo_line_to(cr, -len + head, half);
    cairo_close_path(cr);
}

Image sizePointer(int size, double degrees) {
    Image image = drawn(size, false, [&](cairo_t *cr) {
        cairo_translate(cr, 16, 16);
        cairo_rotate(cr, degrees * M_PI / 180);
        doubleArrow(cr, 11);
        outlined(cr);
    });
    image.hotspotX = image.hotspotY = size / 2;
    return image;
}

Image movePointer(int size, double len) {
    Image image = drawn(size, false, [&](cairo_t *cr) {
        cairo_translate(cr, 16, 16);
        const double head = 5, half = 4.5, shaft = 1.5;
        // One outline around all four arrows, so the crossing stays white.
        for (int k = 0; k < 4; ++k) {
            double c = std::cos(k * M_PI / 2), s = std::sin(k * M_PI / 2);
            auto to = [&](double x, double y) { cairo_line_to(cr, x * c - y * s, x * s + y * c); };
            to(shaft, -shaft);
            to(len - head, -shaft);
            to(len - head, -half);
            to(len, 0);
            to(len - head, half);
            to(len - head, shaft);
        }
        cairo_close_path(cr);
        outlined(cr);
    });
    image.hotspotX = image.hotspotY = size / 2;
    return image;
}

Image waitPointer(int size) {
    Image image = drawn(size, false, [](cairo_t *cr) {
        cairo_arc(cr, 16, 16, 12, 0, 2 * M_PI);
        outlined(cr, 1.2);
        rgb(cr, 0x000000);
        for (int h = 0; h < 12; ++h) {
            double a = h * M_PI / 6;
            double r0 = (h % 3 == 0) ? 8.5 : 9.5;
            cairo_move_to(cr, 16 + r0 * std::cos(a), 16 + r0 * std::sin(a));
            cairo_line_to(cr, 16 + 10.5 * std::cos(a), 16 + 10.5 * std::sin(a));
        }
        cairo_set_line_width(cr, 1.2);
        cairo_stroke(cr);
        cairo_set_line_width(cr, 2);
        cairo_move_to(cr, 16, 16);
        cairo_line_to(cr, 16, 8); // minute hand at twelve
        cairo_move_to(cr, 16, 16);
        cairo_line_to(cr, 21, 19); // hour hand near four
        cairo_stroke(cr);
    });
    image.hotspotX = image.hotspotY = size / 2;
    return image;
}

Image illegalPointer(int size) {
    Image image = drawn(size, false, [](cairo_t *cr) {
        // White halo, black rim, red ring and bar: visible on any background.
        cairo_arc(cr, 16, 16, 13.5, 0, 2 * M_PI);
        rgb(cr, 0xFFFFFF);
        cairo_fill(cr);
        cairo_arc(cr, 16, 16, 12.5, 0, 2 * M_PI);
        rgb(cr, 0x000000);
        cairo_fill(cr);
        cairo_arc(cr, 16, 16, 11.5, 0, 2 * M_PI);
        rgb(cr, 0xD00000);
        cairo_fill(cr);
        cairo_arc(cr, 16, 16, 8, 0, 2 * M_PI);
        rgb(cr, 0xFFFFFF);
        cairo_fill(cr);
        cairo_save(cr);
        cairo_translate(cr, 16, 16);
        cairo_rotate(cr, M_PI / 4);
        cairo_rectangle(cr, -9, -2, 18, 4);
        rgb(cr, 0xD00000);
        cairo_fill(cr);
        cairo_restore(cr);
    });
    image.hotspotX = image.hotspotY = size / 2;
    return image;
}

// ---- icons (antialiased, 32 units across) -----------------------------------------------------

void discIcon(cairo_t *cr, uint32_t fill, uint32_t rim) {
    cairo_arc(cr, 17, 17, 13.5, 0, 2 * M_PI); // drop shadow
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
    cairo_fill(cr);
    cairo_arc(cr, 15.5, 15.5, 13.5, 0, 2 * M_PI);
    rgb(cr, rim);
    cairo_fill(cr);
    cairo_arc(cr, 15.5, 15.5, 12.3, 0, 2 * M_PI);
    rgb(cr, fill);
    cairo_fill(cr);
    // A soft highlight in the upper left, as a lit sphere.
    cairo_pattern_t *hl = cairo_pattern_create_radial(11, 10, 1, 13, 12, 12);
    cairo_pattern_add_color_stop_rgba(hl, 0, 1, 1, 1, 0.55);
    cairo_pattern_add_color_stop_rgba(hl, 1, 1, 1, 1, 0);
    cairo_arc(cr, 15.5, 15.5, 12.3, 0, 2 * M_PI);
    cairo_set_source(cr, hl);
    cairo_fill(cr);
    cairo_pattern_destroy(hl);
}

void informationIcon(cairo_t *cr) {
    discIcon(cr, 0x1F5FC8, 0x0A2A64);
    rgb(cr, 0xFFFFFF);
    cairo_arc(cr, 15.5, 8.8, 2.1, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_move_to(cr, 12.3, 13.2);
    cairo_line_to(cr, 17.4, 13.2);
    cairo_line_to(cr, 17.4, 22.4);
    cairo_line_to(cr, 19.4, 22.4);
    cairo_line_to(cr, 19.4, 24.4);
    cairo_line_to(cr, 11.8, 24.4);
    cairo_line_to(cr, 11.8, 22.4);
    cairo_line_to(cr, 13.8, 22.4);
    cairo_line_to(cr, 13.8, 15.2);
    cairo_line_to(cr, 12.3, 15.2);
    cairo_close_path(cr);
    cairo_fill(cr);
}

void questionIcon(cairo_t *cr) {
    discIcon(cr, 0x2E8B3A, 0x0F3D16);
    rgb(cr, 0xFFFFFF);
    cairo_set_line_width(cr, 3.4);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // The hook: over the top from the left, down the right, into the stem.
    cairo_arc(cr, 15.5, 11.6, 4.6, M_PI * 1.05, M_PI * 2.25);
    cairo_curve_to(cr, 16.6, 16.0, 15.5, 16.4, 15.5, 19.0);
    cairo_stroke(cr);
    cairo_arc(cr, 15.5, 23.6, 2.1, 0, 2 * M_PI);
    cairo_fill(cr);
}

void warningIcon(cairo_t *cr) {
    auto triangle = [&](double dx, double dy, double grow) {
        cairo_move_to(cr, 16 + dx, 2.5 + dy - grow);
        cairo_line_to(cr, 30 + dx + grow, 28 + dy + grow * 0.6);
        cairo_line_to(cr, 2 + dx - grow, 28 + dy + grow * 0.6);
        cairo_close_path(cr);
    };
    triangle(1, 1, 0);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
    cairo_fill(cr);
    triangle(0, 0, 0);
    rgb(cr, 0x000000);
    cairo_set_line_width(cr, 2);
    cairo_stroke_preserve(cr);
    rgb(cr, 0xFFD21F);
    cairo_fill(cr);
    rgb(cr, 0x000000);
    cairo_move_to(cr, 14.3, 10);
    cairo_line_to(cr, 17.7, 10);
    cairo_line_to(cr, 16.9, 20);
    cairo_line_to(cr, 15.1, 20);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_arc(cr, 16, 23.6, 1.9, 0, 2 * M_PI);
    cairo_fill(cr);
}

void errorIcon(cairo_t *cr) {
    auto octagon = [&](double cx, double cy, double r) {
        for (int k = 0; k < 8; ++k) {
            double a = M_PI / 8 + k * M_PI / 4;
            cairo_line_to(cr, cx + r * std::cos(a), cy + r * std::sin(a));
        }
        cairo_close_path(cr);
    };
    octagon(17, 17, 14);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
    cairo_fill(cr);
    octagon(15.5, 15.5, 14);
    rgb(cr, 0x5A0000);
    cairo_fill(cr);
    octagon(15.5, 15.5, 12.6);
    rgb(cr, 0xD01818);
    cairo_fill(cr);
    rgb(cr, 0xFFFFFF);
    cairo_set_line_width(cr, 3.6);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, 10.5, 10.5);
    cairo_line_to(cr, 20.5, 20.5);
    cairo_move_to(cr, 20.5, 10.5);
    cairo_line_to(cr, 10.5, 20.5);
    cairo_stroke(cr);
}

void windowShape(cairo_t *cr, double x, double y, double w, double h, uint32_t client) {
    cairo_rectangle(cr, x + 1, y + 1, w, h);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
    cairo_fill(cr);
    cairo_rectangle(cr, x, y, w, h);
    rgb(cr, 0xCCCCCC);
    cairo_fill_preserve(cr);
    rgb(cr, 0x000000);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_rectangle(cr, x + 1.5, y + 1.5, w - 3, 4);
    rgb(cr, 0x000080);
    cairo_fill(cr);
    cairo_rectangle(cr, x + 1.5, y + 6.5, w - 3, h - 8);
    rgb(cr, client);
    cairo_fill(cr);
}

void appIcon(cairo_t *cr) {
    windowShape(cr, 3.5, 5.5, 25, 21, 0xFFFFFF);
}

void programIcon(cairo_t *cr) {
    windowShape(cr, 3.5, 5.5, 25, 21, 0x000000);
    rgb(cr, 0xC0C0C0);
    cairo_rectangle(cr, 6, 14, 6, 1.5);
    cairo_rectangle(cr, 13, 14, 1.5, 1.5);
    cairo_rectangle(cr, 6, 18, 10, 1.5);
    cairo_fill(cr);
}

void page(cairo_t *cr, double x, double y, double w, double h) {
    const double ear = 6;
    auto outline = [&](double dx, double dy) {
        cairo_move_to(cr, x + dx, y + dy);
        cairo_line_to(cr, x + w - ear + dx, y + dy);
        cairo_line_to(cr, x + w + dx, y + ear + dy);
        cairo_line_to(cr, x + w + dx, y + h + dy);
        cairo_line_to(cr, x + dx, y + h + dy);
        cairo_close_path(cr);
    };
    outline(1, 1);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
    cairo_fill(cr);
    outline(0, 0);
    rgb(cr, 0xFFFFFF);
    cairo_fill_preserve(cr);
    rgb(cr, 0x000000);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_move_to(cr, x + w - ear, y);
    cairo_line_to(cr, x + w - ear, y + ear);
    cairo_line_to(cr, x + w, y + ear);
    rgb(cr, 0xC8C8C8);
    cairo_fill_preserve(cr);
    rgb(cr, 0x000000);
    cairo_stroke(cr);
    rgb(cr, 0x7890B0);
    for (double ly = y + ear + 3; ly < y + h - 2; ly += 3) {
        cairo_rectangle(cr, x + 3, ly, w - 6, 1);
    }
    cairo_fill(cr);
}

void fileIcon(cairo_t *cr) {
    page(cr, 7.5, 3.5, 17, 24);
}

void multFileIcon(cairo_t *cr) {
    page(cr, 12.5, 2.5, 15, 20);
    page(cr, 9, 5.5, 15, 20);
    page(cr, 5.5, 8.5, 15, 20);
}

void folderIcon(cairo_t *cr) {
    auto body = [&](double dx, double dy) {
        cairo_move_to(cr, 2.5 + dx, 8.5 + dy);
        cairo_line_to(cr, 11 + dx, 8.5 + dy);
        cairo_line_to(cr, 13 + dx, 6 + dy);
        cairo_line_to(cr, 20 + dx, 6 + dy);
        cairo_line_to(cr, 21.5 + dx, 8.5 + dy);
        cairo_line_to(cr, 29.5 + dx, 8.5 + dy);
        cairo_line_to(cr, 29.5 + dx, 26.5 + dy);
        cairo_line_to(cr, 2.5 + dx, 26.5 + dy);
        cairo_close_path(cr);
    };
    body(1, 1);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
    cairo_fill(cr);
    body(0, 0);
    rgb(cr, 0xE0B040);
    cairo_fill_preserve(cr);
    rgb(cr, 0x5A4000);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    // The front flap, a little lighter.
    cairo_rectangle(cr, 2.5, 12.5, 27, 14);
    rgb(cr, 0xF4CE62);
    cairo_fill_preserve(cr);
    rgb(cr, 0x5A4000);
    cairo_stroke(cr);
}

} // namespace

std::span<const int> systemPointerIds() {
    return kIds;
}

bool isSystemPointer(int id) {
    return std::find(std::begin(kIds), std::end(kIds), id) != std::end(kIds);
}

bool isSystemIcon(int id) {
    return isSystemPointer(id) && (id >= sptr::kAppIcon && id != sptr::kIllegal);
}

int defaultSystemSize(int id) {
    return isSystemIcon(id) ? 40 : 32;
}

Image systemPointer(int id, int size) {
    if (!isSystemPointer(id))
        return {};
    size = size <= 0 ? defaultSystemSize(id) : std::clamp(size, 8, 256);
    if (isSystemIcon(id)) {
        void (*paint)(cairo_t *) = nullptr;
        switch (id) {
        case sptr::kAppIcon:
            paint = appIcon;
            break;
        case sptr::kIconInformation:
            paint = informationIcon;
            break;
        case sptr::kIconQuestion:
            paint = questionIcon;
            break;
        case sptr::kIconError:
            paint = errorIcon;
            break;
        case sptr::kIconWarning:
            paint = warningIcon;
            break;
        case sptr::kFile:
            paint = fileIcon;
            break;
        case sptr::kFolder:
            paint = folderIcon;
            break;
        case sptr::kMultFile:
            paint = multFileIcon;
            break;
        case sptr::kProgram:
            paint = programIcon;
            break;
        default:
            return {};
        }
        Image image = drawn(size, true, paint);
        image.hotspotX = image.hotspotY = size / 2;
        return image;
    }
    switch (id) {
    case sptr::kArrow: {
        Image art = fromArt(kArrowArt, 32, 0, 0);
        art.hotspotX = art.hotspotY = 0;
        if (size == 32)
            return art;
        // Other sizes: nearest-neighbour, so the art stays crisp.
        Image out(size, size);
        out.invert.assign(size_t(size) * size_t(size), 0);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                out.at(x, y) = art.at(x * 32 / size, y * 32 / size);
        return out;
    }
    case sptr::kText: {
        Image art = fromArt(kTextArt, 32, 10, 2);
        art.hotspotX = 15;
        art.hotspotY = 16;
        if (size == 32)
            return art;
        Image out(size, size);
        out.invert.assign(size_t(size) * size_t(size), 0);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                out.at(x, y) = art.at(x * 32 / size, y * 32 / size);
        out.hotspotX = 15 * size / 32;
        out.hotspotY = 16 * size / 32;
        return out;
    }
    case sptr::kWait:
        return waitPointer(size);
    case sptr::kSize:
        return movePointer(size, 10);
    case sptr::kMove:
        return movePointer(size, 13);
    case sptr::kSizeNWSE:
        return sizePointer(size, 45);
    case sptr::kSizeNESW:
        return sizePointer(size, -45);
    case sptr::kSizeWE:
        return sizePointer(size, 0);
    case sptr::kSizeNS:
        return sizePointer(size, 90);
    case sptr::kIllegal:
        return illegalPointer(size);
    default:
        return {};
    }
}

} // namespace os2render
