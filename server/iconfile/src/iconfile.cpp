#include "detail.h"
#include "iconfile/png.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace os2::icon {

const char *kindName(Kind kind) {
    switch (kind) {
    case Kind::MonoIcon:
        return "IC";
    case Kind::ColorIcon:
        return "CI";
    case Kind::MonoPointer:
        return "PT";
    case Kind::ColorPointer:
        return "CP";
    case Kind::WindowsIcon:
        return "ICO";
    case Kind::WindowsCursor:
        return "CUR";
    }
    return "?";
}

const char *encodingName(Encoding encoding) {
    switch (encoding) {
    case Encoding::Os2V1:
        return "os2-1.x";
    case Encoding::Os2V2:
        return "os2-2.x";
    case Encoding::WinBmp:
        return "win-bmp";
    case Encoding::WinPng:
        return "win-png";
    }
    return "?";
}

Result<IconFile> IconFile::parse(std::span<const std::uint8_t> bytes) {
    const detail::Bytes b(bytes);
    if (b.size() < 6)
        return Error{b.size() == 0 ? "empty file" : "file too short for an icon"};
    IconFile file;
    Result<std::vector<Form>> forms = Error{};
    if (*b.u16(0) == 0 && (*b.u16(2) == 1 || *b.u16(2) == 2)) {
        file.format_ = FileFormat::Windows;
        forms = detail::parseWindows(b);
    } else {
        forms = detail::parseOs2(b, file.format_);
    }
    if (!forms)
        return Error{forms.error()};
    file.forms_ = std::move(*forms);
    return file;
}

Result<Form> IconFile::readChosen(std::span<const std::uint8_t> bytes, const Display &display,
                                  std::optional<int> iconSize) {
    const detail::Bytes b(bytes);
    if (b.size() < 6 || (*b.u16(0) == 0 && (*b.u16(2) == 1 || *b.u16(2) == 2))) {
        // Windows files (and what is too short to tell) take the full reader.
        auto file = parse(bytes);
        if (!file)
            return Error{file.error()};
        return file->chosen(display, iconSize);
    }
    auto infos = checkOs2(bytes);
    if (!infos)
        return Error{infos.error()};
    return detail::readOs2Form(b, (*infos)[chooseForm(*infos, display, iconSize)]);
}

Result<IconFile> IconFile::load(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Error{"cannot open " + path};
    // Icons are small; reading more than this is a waste before the parser refuses anyway.
    constexpr std::size_t kMaxFile = 16u << 20;
    std::vector<std::uint8_t> data;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        data.insert(data.end(), buf, buf + in.gcount());
        if (data.size() > kMaxFile)
            return Error{path + " is too large for an icon file"};
    }
    if (in.bad())
        return Error{"cannot read " + path};
    auto r = parse(data);
    if (!r)
        return Error{path + ": " + r.error()};
    return r;
}

std::size_t IconFile::choose(const Display &display, std::optional<int> iconSize) const {
    std::vector<FormInfo> infos;
    infos.reserve(forms_.size());
    for (const Form &f : forms_)
        infos.push_back(f.info);
    return chooseForm(infos, display, iconSize);
}

} // namespace os2::icon
