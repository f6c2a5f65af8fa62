// Pictures the icon tool reads and writes: PNG, and a text format meant to be edited by hand
// and diffed in git.
//
// The text format, one item per line ('#' starts a comment line):
//     os2icon-picture 32x32          magic and size; "cpp=2" after it for two characters a pixel
//     hotspot 16 15                  optional, counted from the top-left pixel
//     color K 000000                 a pixel code and its colour (RRGGBB), or
//     color . transparent            ... "transparent" or "invert" (inverts the screen)
//     pixels                         then exactly one line per pixel row
//     ....KKKK....
// Built in (redefinable) one-character codes: '.' and ' ' transparent, '~' invert, and the 16
// colours of the OS/2 palette: K black, b dark blue, g dark green, c dark cyan, r dark red,
// m dark magenta, y brown, D dark grey, L pale grey, B blue, G green, C cyan, R red,
// M magenta, Y yellow, W white. A row shorter than the width ends in transparent pixels, since
// editors strip trailing blanks.
#pragma once

#include "iconfile/iconfile.h"

#include <string>
#include <string_view>

namespace os2::icon::tool {

Result<Image> parseTextPicture(std::string_view text);
std::string formatTextPicture(const Image &image);

// Reads a .png or a text picture (any other name), by its content.
Result<Image> readPicture(const std::string &path);
Result<bool> writeFile(const std::string &path, std::span<const std::uint8_t> data);

// One form of "os2icon make": PICTURE:WxHxD[@DWxDH][,ptr][,mono][,hot=XxY]
struct FormSpec {
    std::string picture;
    int width = 0;
    int height = 0;
    int bitCount = 0;
    int displayWidth = 0;
    int displayHeight = 0;
    bool pointer = false;
    bool mono = false;
    bool hotspotGiven = false;
    int hotspotX = 0;
    int hotspotY = 0;
};

Result<FormSpec> parseFormSpec(std::string_view form);

// Loads the picture of a form and checks it against the form's size.
Result<WriteForm> loadForm(const FormSpec &form);

} // namespace os2::icon::tool
