#include "picture.h"

#include "iconfile/png.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace os2::icon::tool {

namespace {

constexpr std::uint32_t kTransparent = 0;
constexpr std::uint32_t kInvert = 1; // not a colour: alpha 0 with a low bit set

struct Builtin {
    char code;
    std::uint32_t rgb;
};
// Codes for the 16 palette colours, in palette order.
constexpr Builtin kBuiltin[16] = {
    {'K', 0x000000}, {'b', 0x000080}, {'g', 0x008000}, {'c', 0x008080},
    {'r', 0x800000}, {'m', 0x800080}, {'y', 0x808000}, {'D', 0x808080},
    {'L', 0xCCCCCC}, {'B', 0x0000FF}, {'G', 0x00FF00}, {'C', 0x00FFFF},
    {'R', 0xFF0000}, {'M', 0xFF00FF}, {'Y', 0xFFFF00}, {'W', 0xFFFFFF},
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool parseInt(std::string_view s, int &out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// "WxH" with both in 1..kMaxDimension.
bool parseSize(std::string_view s, int &w, int &h) {
    const auto x = s.find('x');
    return x != std::string_view::npos && parseInt(s.substr(0, x), w) &&
           parseInt(s.substr(x + 1), h) && w > 0 && h > 0 && w <= kMaxDimension &&
           h <= kMaxDimension;
}

Error at(int line, const std::string &what) {
    return Error{"line " + std::to_string(line) + ": " + what};
}

} // namespace

Result<Image> parseTextPicture(std::string_view text) {
    std::map<std::string, std::uint32_t> codes;
    codes["."] = kTransparent;
    codes[" "] = kTransparent;
    codes["~"] = kInvert;
    for (const Builtin &b : kBuiltin)
        codes[std::string(1, b.code)] = 0xFF000000u | b.rgb;

    int width = 0, height = 0, cpp = 1, lineNo = 0;
    bool haveSize = false, inPixels = false, haveHotspot = false;
    int hotX = 0, hotY = 0;
    std::vector<std::string> rows;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view raw = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (!raw.empty() && raw.back() == '\r')
            raw.remove_suffix(1);
        if (inPixels) {
            if (int(rows.size()) == height) {
                if (!trim(raw).empty() && raw.front() != '#')
                    return at(lineNo, "more pixel rows than the height " + std::to_string(height));
                continue;
            }
            if (raw.size() > std::size_t(width * cpp))
                return at(lineNo, "row is wider than " + std::to_string(width) + " pixels");
            rows.emplace_back(raw);
            continue;
        }
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#')
            continue;
        std::istringstream words{std::string(line)};
        std::string word;
        words >> word;
        if (!haveSize) {
            if (word != "os2icon-picture")
                return at(lineNo, "a picture starts with \"os2icon-picture WxH\"");
            std::string size, option;
            words >> size;
            if (!parseSize(size, width, height))
                return at(lineNo, "size \"" + size + "\" is not WxH within 1.." +
                                      std::to_string(kMaxDimension));
            while (words >> option) {
                if (option == "cpp=1" || option == "cpp=2")
                    cpp = option.back() - '0';
                else
                    return at(lineNo, "unknown option \"" + option + "\"");
            }
            haveSize = true;
        } else if (word == "hotspot") {
            std::string x, y;
            words >> x >> y;
            if (!parseInt(x, hotX) || !parseInt(y, hotY) || hotX < 0 || hotY < 0 || hotX >= width ||
                hotY >= height)
                return at(lineNo, "hotspot must be two numbers inside the picture");
            haveHotspot = true;
        } else if (word == "color") {
            // The code is the text between "color " and the next blank, exactly cpp characters.
            const std::string_view rest = line.substr(5);
            if (rest.size() < std::size_t(cpp) + 2 || rest[0] != ' ')
                return at(lineNo, "color line is \"color CODE RRGGBB\"");
            const std::string code(rest.substr(1, std::size_t(cpp)));
            const std::string_view value = trim(rest.substr(1 + std::size_t(cpp)));
            if (rest[1 + std::size_t(cpp)] != ' ' && rest[1 + std::size_t(cpp)] != '\t')
                return at(lineNo, "a pixel code is " + std::to_string(cpp) + " character(s)");
            if (value == "transparent") {
                codes[code] = kTransparent;
            } else if (value == "invert") {
                codes[code] = kInvert;
            } else {
                unsigned rgb = 0;
                auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), rgb, 16);
                if (value.size() != 6 || ec != std::errc() || p != value.data() + value.size())
                    return at(lineNo, "colour \"" + std::string(value) + "\" is not RRGGBB");
                codes[code] = 0xFF000000u | rgb;
            }
        } else if (word == "pixels") {
            inPixels = true;
        } else {
            return at(lineNo, "unknown line \"" + std::string(word) + "\"");
        }
    }
    if (!haveSize)
        return Error{"empty picture"};
    if (int(rows.size()) != height)
        return Error{"picture has " + std::to_string(rows.size()) + " pixel rows, not " +
                     std::to_string(height)};
    Image img(width, height);
    img.hotspotX = haveHotspot ? hotX : width / 2;
    img.hotspotY = haveHotspot ? hotY : height / 2;
    for (int y = 0; y < height; ++y) {
        const std::string &row = rows[std::size_t(y)];
        if (row.size() % std::size_t(cpp) != 0)
            return Error{"pixel row " + std::to_string(y + 1) + " splits a pixel code"};
        for (int x = 0; x < width; ++x) {
            const std::size_t o = std::size_t(x * cpp);
            std::uint32_t v = kTransparent;
            if (o < row.size()) {
                auto it = codes.find(row.substr(o, std::size_t(cpp)));
                if (it == codes.end())
                    return Error{"pixel row " + std::to_string(y + 1) + ": unknown code \"" +
                                 row.substr(o, std::size_t(cpp)) + "\""};
                v = it->second;
            }
            if (v == kInvert)
                img.invert[std::size_t(y) * width + x] = 1;
            else
                img.at(x, y) = v;
        }
    }
    return img;
}

std::string formatTextPicture(const Image &image) {
    // Palette colours keep their built-in codes; the rest get codes in order of appearance.
    static constexpr std::string_view kPool =
        "0123456789adefhijklnopqstuvwxzAEFHIJNOPQSTUVXZ!$%&*+-/:;<=>?@^_`|{}()[],'\"\\";
    std::map<std::uint32_t, std::string> names;
    std::vector<std::uint32_t> order;
    for (std::size_t i = 0; i < image.argb.size(); ++i) {
        if (image.invert[i] || (image.argb[i] >> 24) < 0x80)
            continue;
        const std::uint32_t c = image.argb[i] & 0xFFFFFFu;
        if (names.emplace(c, std::string()).second)
            order.push_back(c);
    }
    std::size_t custom = 0;
    for (std::uint32_t c : order) {
        for (const Builtin &b : kBuiltin)
            if (b.rgb == c)
                names[c] = std::string(1, b.code);
        if (names[c].empty())
            ++custom;
    }
    const int cpp = custom > kPool.size() ? 2 : 1;
    std::ostringstream out;
    out << "os2icon-picture " << image.width << "x" << image.height;
    if (cpp == 2)
        out << " cpp=2";
    out << "\nhotspot " << image.hotspotX << " " << image.hotspotY << "\n";
    std::size_t next = 0;
    for (std::uint32_t c : order) {
        std::string &n = names[c];
        if (cpp == 2) {
            n = std::string(1, kPool[next / kPool.size()]) + kPool[next % kPool.size()];
            ++next;
        } else if (n.empty()) {
            n = std::string(1, kPool[next++]);
        } else {
            continue; // built-in code
        }
        char buf[40];
        std::snprintf(buf, sizeof buf, "color %s %06X\n", n.c_str(), c);
        out << buf;
    }
    const std::string clear(std::size_t(cpp), '.'), inv(std::size_t(cpp), '~');
    if (cpp == 2)
        out << "color .. transparent\ncolor ~~ invert\n";
    out << "pixels\n";
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const std::size_t i = std::size_t(y) * image.width + x;
            if (image.invert[i])
                out << inv;
            else if ((image.argb[i] >> 24) < 0x80)
                out << clear;
            else
                out << names[image.argb[i] & 0xFFFFFFu];
        }
        out << "\n";
    }
    return out.str();
}

namespace {

Result<std::vector<std::uint8_t>> readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Error{"cannot open " + path};
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    if (in.bad())
        return Error{"cannot read " + path};
    return data;
}

} // namespace

Result<Image> readPicture(const std::string &path) {
    auto data = readAll(path);
    if (!data)
        return Error{data.error()};
    Result<Image> img = looksLikePng(*data)
                            ? decodePng(*data)
                            : parseTextPicture(std::string_view(
                                  reinterpret_cast<const char *>(data->data()), data->size()));
    if (!img)
        return Error{path + ": " + img.error()};
    return img;
}

Result<bool> writeFile(const std::string &path, std::span<const std::uint8_t> data) {
    // Write beside the target and rename, so a failed build never leaves half an icon.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return Error{"cannot create " + tmp};
        out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
        out.close();
        if (!out) {
            std::remove(tmp.c_str());
            return Error{"cannot write " + tmp};
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return Error{"cannot rename " + tmp + " to " + path};
    }
    return true;
}

Result<FormSpec> parseFormSpec(std::string_view form) {
    FormSpec f;
    const auto colon = form.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return Error{"form \"" + std::string(form) + "\" is not PICTURE:WxHxD[@WxH][,options]"};
    f.picture = std::string(form.substr(0, colon));
    std::string_view format = form.substr(colon + 1);
    std::string_view opts;
    if (const auto c = format.find(','); c != std::string_view::npos) {
        opts = format.substr(c + 1);
        format = format.substr(0, c);
    }
    std::string_view display;
    if (const auto a = format.find('@'); a != std::string_view::npos) {
        display = format.substr(a + 1);
        format = format.substr(0, a);
    }
    // WxHxD
    const auto x1 = format.find('x');
    const auto x2 = x1 == std::string_view::npos ? x1 : format.find('x', x1 + 1);
    if (x2 == std::string_view::npos || !parseInt(format.substr(0, x1), f.width) ||
        !parseInt(format.substr(x1 + 1, x2 - x1 - 1), f.height) ||
        !parseInt(format.substr(x2 + 1), f.bitCount) || f.width <= 0 || f.height <= 0 ||
        f.width > kMaxDimension || f.height > kMaxDimension)
        return Error{"form \"" + std::string(form) + "\": \"" + std::string(format) +
                     "\" is not WIDTHxHEIGHTxDEPTH"};
    if (f.bitCount != 1 && f.bitCount != 4 && f.bitCount != 8 && f.bitCount != 24)
        return Error{"form \"" + std::string(form) + "\": depth must be 1, 4, 8 or 24"};
    if (!display.empty()) {
        const auto x = display.find('x');
        if (x == std::string_view::npos || !parseInt(display.substr(0, x), f.displayWidth) ||
            !parseInt(display.substr(x + 1), f.displayHeight) || f.displayWidth <= 0 ||
            f.displayHeight <= 0 || f.displayWidth > 0xFFFF || f.displayHeight > 0xFFFF)
            return Error{"form \"" + std::string(form) + "\": display \"" + std::string(display) +
                         "\" is not WIDTHxHEIGHT"};
    }
    while (!opts.empty()) {
        const auto c = opts.find(',');
        const std::string_view o = opts.substr(0, c);
        opts = c == std::string_view::npos ? std::string_view() : opts.substr(c + 1);
        if (o == "ptr") {
            f.pointer = true;
        } else if (o == "mono") {
            f.mono = true;
        } else if (o.substr(0, 4) == "hot=") {
            const auto v = o.substr(4);
            const auto x = v.find('x');
            if (x == std::string_view::npos || !parseInt(v.substr(0, x), f.hotspotX) ||
                !parseInt(v.substr(x + 1), f.hotspotY) || f.hotspotX < 0 || f.hotspotY < 0 ||
                f.hotspotX >= f.width || f.hotspotY >= f.height)
                return Error{"form \"" + std::string(form) + "\": hotspot \"" + std::string(v) +
                             "\" is not XxY inside the form"};
            f.hotspotGiven = true;
        } else {
            return Error{"form \"" + std::string(form) + "\": unknown option \"" + std::string(o) +
                         "\""};
        }
    }
    if (f.mono && f.bitCount != 1)
        return Error{"form \"" + std::string(form) + "\": a mono form has depth 1"};
    return f;
}

Result<WriteForm> loadForm(const FormSpec &form) {
    auto img = readPicture(form.picture);
    if (!img)
        return Error{img.error()};
    if (img->width != form.width || img->height != form.height)
        return Error{form.picture + " is " + std::to_string(img->width) + "x" +
                     std::to_string(img->height) + ", not " + std::to_string(form.width) + "x" +
                     std::to_string(form.height)};
    WriteForm w;
    w.image = std::move(*img);
    w.bitCount = form.bitCount;
    w.kind = form.mono ? (form.pointer ? Kind::MonoPointer : Kind::MonoIcon)
                       : (form.pointer ? Kind::ColorPointer : Kind::ColorIcon);
    w.displayWidth = form.displayWidth;
    w.displayHeight = form.displayHeight;
    w.centreHotspot = !form.hotspotGiven;
    if (form.hotspotGiven) {
        w.image.hotspotX = form.hotspotX;
        w.image.hotspotY = form.hotspotY;
    }
    return w;
}

} // namespace os2::icon::tool
