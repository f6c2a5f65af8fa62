// What both the fuzz target and the mutation test do with one input.
#pragma once

#include "iconfile/iconfile.h"

#include <cstdlib>

namespace os2::icon::fuzz {

// Reads the input and, when it is an icon, uses everything a caller would; returns whether it
// read. A result that breaks the library's promises aborts, so both harnesses catch it. Writing
// what was read back out costs far more than reading it (the palette search above all), so the
// fuzz target asks for that only of some inputs and spends its minute on the reader.
inline bool exercise(std::span<const std::uint8_t> data, bool writeBack = true) {
    auto file = IconFile::parse(data);
    // The guest's quick check and the one-form reader agree with the whole reader.
    const bool checked = checkOs2(data).ok();
    auto alone = IconFile::readChosen(data, Display{});
    if (alone.ok() != file.ok() || (checked && !file.ok()))
        std::abort();
    if (!file) {
        if (file.error().empty())
            std::abort();
        return false;
    }
    if (checked != (file->format() != FileFormat::Windows) ||
        !(alone->image == file->chosen(Display{}).image))
        std::abort();
    if (file->forms().empty())
        std::abort();
    std::uint64_t sum = 0;
    for (const Form &f : file->forms()) {
        const Image &img = f.image;
        if (img.width <= 0 || img.height <= 0 || img.width > kMaxDimension ||
            img.height > kMaxDimension || img.width != f.info.width ||
            img.height != f.info.height || img.argb.size() != std::size_t(img.width) * img.height ||
            img.invert.size() != img.argb.size() || img.hotspotX < 0 || img.hotspotX >= img.width ||
            img.hotspotY < 0 || img.hotspotY >= img.height)
            std::abort();
        for (std::uint32_t px : img.argb)
            sum += px;
    }
    // Each form of an OS/2 file taken out on its own reads as the same picture: the server keeps
    // icons so and decodes them only when it paints them.
    if (checked)
        for (const Form &f : file->forms()) {
            auto alone = extractForm(data, f.info);
            if (!alone)
                std::abort();
            auto again = IconFile::parse(*alone);
            if (!again || again->forms().size() != 1 || !(again->forms()[0].image == f.image) ||
                f.info.hotspotX != f.image.hotspotX || f.info.hotspotY != f.image.hotspotY)
                std::abort();
        }
    for (const Display &d : {Display{1024, 768, 256}, Display{800, 600, 16}, Display{640, 480, 2}})
        if (file->choose(d) >= file->forms().size() || file->choose(d, 16) >= file->forms().size())
            std::abort();
    // Reading every pixel once makes sanitizers check the whole image.
    asm volatile("" : : "r"(sum));
    if (!writeBack)
        return true;
    // What we read, we can write as an OS/2 icon again.
    std::vector<WriteForm> out;
    for (const Form &f : file->forms())
        // Palette search is costly on large pictures; those go back as true colour.
        out.push_back({f.image, f.image.argb.size() > 64 * 64 ? 24 : 8, Kind::ColorIcon,
                       f.info.displayWidth, f.info.displayHeight, false});
    auto bytes = writeOs2(out);
    if (!bytes || !IconFile::parse(*bytes))
        std::abort();
    return true;
}

} // namespace os2::icon::fuzz
