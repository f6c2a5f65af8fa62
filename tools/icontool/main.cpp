// os2icon: makes OS/2 icon files from pictures, and shows and renders any icon file.
#include "picture.h"

#include "iconfile/png.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <optional>

namespace icon = os2::icon;
using icon::Error;
using icon::Result;

namespace {

struct Background {
    bool checker = false;
    std::optional<std::uint32_t> colour; // none: keep transparency
};

Result<Background> parseBackground(const std::string &s) {
    Background b;
    if (s.empty() || s == "none")
        return b;
    if (s == "checker") {
        b.checker = true;
        return b;
    }
    unsigned rgb = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), rgb, 16);
    if (s.size() != 6 || ec != std::errc() || p != s.data() + s.size())
        return Error{"background \"" + s + "\" is not none, checker or RRGGBB"};
    b.colour = rgb;
    return b;
}

Result<icon::Display> parseDisplay(const std::string &s, std::uint64_t colors) {
    icon::Display d;
    d.colors = colors;
    const auto x = s.find('x');
    if (x == std::string::npos)
        return Error{"display \"" + s + "\" is not WIDTHxHEIGHT"};
    try {
        d.width = std::stoi(s.substr(0, x));
        d.height = std::stoi(s.substr(x + 1));
    } catch (const std::exception &) {
        return Error{"display \"" + s + "\" is not WIDTHxHEIGHT"};
    }
    if (d.width <= 0 || d.height <= 0)
        return Error{"display \"" + s + "\" is not WIDTHxHEIGHT"};
    return d;
}

// The picture as a person sees it over the background, enlarged by scale.
icon::Image compose(const icon::Image &img, int scale, const Background &bg) {
    icon::Image out(img.width * scale, img.height * scale);
    out.hotspotX = img.hotspotX * scale;
    out.hotspotY = img.hotspotY * scale;
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            const int sx = x / scale, sy = y / scale;
            std::uint32_t under = 0;
            const bool haveUnder = bg.checker || bg.colour;
            if (bg.checker)
                under = ((x / 4 + y / 4) % 2) ? 0xFFFFFFFFu : 0xFFB8C8D8u;
            else if (bg.colour)
                under = 0xFF000000u | *bg.colour;
            const std::uint32_t px = img.at(sx, sy);
            std::uint32_t v;
            if (img.inverts(sx, sy)) {
                v = haveUnder ? (under ^ 0x00FFFFFFu) : 0xFFFF00FFu;
            } else if (!haveUnder) {
                v = px;
            } else {
                const std::uint32_t a = px >> 24;
                auto mix = [&](int shift) {
                    const std::uint32_t f = (px >> shift) & 0xFF, b = (under >> shift) & 0xFF;
                    return ((f * a + b * (255 - a)) / 255) << shift;
                };
                v = 0xFF000000u | mix(16) | mix(8) | mix(0);
            }
            out.at(x, y) = v;
        }
    }
    return out;
}

int fail(const std::string &message) {
    std::fprintf(stderr, "os2icon: %s\n", message.c_str());
    return 1;
}

std::string formLine(std::size_t i, const icon::Form &f, bool chosen) {
    char buf[160];
    const std::string display =
        f.info.displayWidth || f.info.displayHeight
            ? std::to_string(f.info.displayWidth) + "x" + std::to_string(f.info.displayHeight)
            : "any";
    std::snprintf(buf, sizeof buf,
                  "%c %2zu  %-3s  %3dx%-3d  %2d bpp  display %-9s  hotspot %d,%d  %s",
                  chosen ? '*' : ' ', i, icon::kindName(f.info.kind), f.info.width, f.info.height,
                  f.info.bitCount, display.c_str(), f.image.hotspotX, f.image.hotspotY,
                  icon::encodingName(f.info.encoding));
    return buf;
}

const char *formatName(icon::FileFormat f) {
    switch (f) {
    case icon::FileFormat::Os2Single:
        return "OS/2 icon (single form)";
    case icon::FileFormat::Os2Array:
        return "OS/2 bitmap array";
    case icon::FileFormat::Windows:
        return "Windows icon";
    }
    return "?";
}

// Selects a form: by index, or by the device-form rule for a display.
struct Selection {
    std::string display = "1024x768";
    std::uint64_t colors = 256;
    int form = -1;
    int size = 0;

    void add(CLI::App *cmd) {
        cmd->add_option("--display", display, "display WIDTHxHEIGHT the form is chosen for")
            ->capture_default_str();
        cmd->add_option("--colors", colors, "colours the display shows")->capture_default_str();
        cmd->add_option("--form", form, "take this form (index as 'show' lists) instead");
        cmd->add_option("--size", size, "nominal icon size to choose for (e.g. 16 or 20)");
    }
    Result<std::size_t> pick(const icon::IconFile &file) const {
        if (form >= 0) {
            if (std::size_t(form) >= file.forms().size())
                return Error{"the file has no form " + std::to_string(form)};
            return std::size_t(form);
        }
        auto d = parseDisplay(display, colors);
        if (!d)
            return Error{d.error()};
        return file.choose(*d, size > 0 ? std::optional<int>(size) : std::nullopt);
    }
};

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"os2icon: OS/2 icon files from pictures, and a look into any icon file"};
    app.require_subcommand(1);

    std::string out, file, bgText;
    std::vector<std::string> forms, files;
    bool v2 = false, single = false;
    int scale = 1;
    Selection sel;

    auto *make = app.add_subcommand("make", "write an OS/2 icon file from pictures");
    make->add_option("OUT", out, "icon file to write")->required();
    make->add_option("FORM", forms,
                     "PICTURE:WxHxD[@DISPLAYWxH][,ptr][,mono][,hot=XxY] for each device form")
        ->required();
    make->add_flag("--v2", v2, "write OS/2 2.x headers (BITMAPINFOHEADER2) instead of 1.x");
    make->add_flag("--single", single, "write one form without a bitmap array header");

    auto *show = app.add_subcommand("show", "list the forms of an icon file");
    show->add_option("FILE", file)->required();
    sel.add(show);

    auto *png = app.add_subcommand("png", "render the chosen form to PNG");
    png->add_option("FILE", file)->required();
    png->add_option("OUT", out)->required();
    png->add_option("--scale", scale, "enlarge each pixel")->check(CLI::Range(1, 32));
    png->add_option("--background", bgText, "none, checker or RRGGBB");
    sel.add(png);

    auto *text = app.add_subcommand("text", "write the chosen form, or a PNG, as a text picture");
    text->add_option("FILE", file, "icon file or PNG")->required();
    text->add_option("OUT", out)->required();
    sel.add(text);

    auto *sheet = app.add_subcommand("sheet", "render every form of several files on one PNG");
    sheet->add_option("OUT", out)->required();
    sheet->add_option("FILE", files)->required();
    sheet->add_option("--scale", scale, "enlarge each pixel")->check(CLI::Range(1, 32));
    sheet->add_option("--background", bgText, "none, checker or RRGGBB");

    CLI11_PARSE(app, argc, argv);

    if (make->parsed()) {
        std::vector<icon::WriteForm> wf;
        for (const std::string &s : forms) {
            auto form = icon::tool::parseFormSpec(s);
            if (!form)
                return fail(form.error());
            auto f = icon::tool::loadForm(*form);
            if (!f)
                return fail(f.error());
            wf.push_back(std::move(*f));
        }
        icon::WriteOptions opt;
        opt.encoding = v2 ? icon::Encoding::Os2V2 : icon::Encoding::Os2V1;
        opt.array = !single;
        auto bytes = icon::writeOs2(wf, opt);
        if (!bytes)
            return fail(bytes.error());
        // Read it back: what we cannot read, nobody should be handed.
        if (auto check = icon::IconFile::parse(*bytes); !check)
            return fail("internal error, the written icon does not read back: " + check.error());
        auto w = icon::tool::writeFile(out, *bytes);
        return w ? 0 : fail(w.error());
    }

    if (sheet->parsed()) {
        auto bg = parseBackground(bgText.empty() ? "checker" : bgText);
        if (!bg)
            return fail(bg.error());
        std::vector<std::vector<icon::Image>> rowsOf;
        int width = 0, height = 0;
        const int gap = 4 * scale;
        for (const std::string &f : files) {
            auto ic = icon::IconFile::load(f);
            if (!ic)
                return fail(ic.error());
            std::vector<icon::Image> row;
            int w = gap, h = 0;
            for (const icon::Form &form : ic->forms()) {
                row.push_back(compose(form.image, scale, *bg));
                w += row.back().width + gap;
                h = std::max(h, row.back().height);
            }
            width = std::max(width, w);
            height += h + gap;
            rowsOf.push_back(std::move(row));
        }
        icon::Image canvas(width, height + gap);
        for (auto &px : canvas.argb)
            px = 0xFF606060u;
        int y = gap;
        for (const auto &row : rowsOf) {
            int x = gap, h = 0;
            for (const icon::Image &im : row) {
                for (int yy = 0; yy < im.height; ++yy)
                    for (int xx = 0; xx < im.width; ++xx)
                        canvas.at(x + xx, y + yy) = im.at(xx, yy);
                x += im.width + gap;
                h = std::max(h, im.height);
            }
            y += h + gap;
        }
        auto bytes = icon::encodePng(canvas);
        if (!bytes)
            return fail(bytes.error());
        auto w = icon::tool::writeFile(out, *bytes);
        return w ? 0 : fail(w.error());
    }

    // show, png and text read one file.
    if (text->parsed()) {
        auto pic = icon::tool::readPicture(file);
        std::optional<icon::Image> image;
        if (pic && file.size() > 4 && file.substr(file.size() - 4) == ".png")
            image = std::move(*pic);
        if (!image) {
            auto ic = icon::IconFile::load(file);
            if (!ic)
                return fail(ic.error());
            auto i = sel.pick(*ic);
            if (!i)
                return fail(i.error());
            image = ic->forms()[*i].image;
        }
        const std::string t = icon::tool::formatTextPicture(*image);
        auto w = icon::tool::writeFile(
            out, std::span(reinterpret_cast<const std::uint8_t *>(t.data()), t.size()));
        return w ? 0 : fail(w.error());
    }

    auto ic = icon::IconFile::load(file);
    if (!ic)
        return fail(ic.error());
    auto chosen = sel.pick(*ic);
    if (!chosen)
        return fail(chosen.error());
    if (show->parsed()) {
        std::printf("%s: %s, %zu form%s (* = chosen for %s, %llu colours)\n", file.c_str(),
                    formatName(ic->format()), ic->forms().size(),
                    ic->forms().size() == 1 ? "" : "s", sel.display.c_str(),
                    static_cast<unsigned long long>(sel.colors));
        for (std::size_t i = 0; i < ic->forms().size(); ++i)
            std::printf("%s\n", formLine(i, ic->forms()[i], i == *chosen).c_str());
        return 0;
    }
    auto bg = parseBackground(bgText);
    if (!bg)
        return fail(bg.error());
    auto bytes = icon::encodePng(compose(ic->forms()[*chosen].image, scale, *bg));
    if (!bytes)
        return fail(bytes.error());
    auto w = icon::tool::writeFile(out, *bytes);
    return w ? 0 : fail(w.error());
}
