// Icon and pointer files: the OS/2 formats (single icons and bitmap arrays, both header
// generations) and Windows .ico files, read from untrusted bytes; and the OS/2 writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace os2::icon {

// Largest width or height of a form we accept; anything larger is not an icon but an attack.
inline constexpr int kMaxDimension = 512;
// Most forms one file may hold; a real icon has a handful.
inline constexpr int kMaxForms = 64;

struct Error {
    std::string message;
};

// A value or the reason there is none (std::expected is C++23).
template <class T> class Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    explicit operator bool() const { return v_.index() == 0; }
    bool ok() const { return v_.index() == 0; }
    T &value() & { return std::get<0>(v_); }
    const T &value() const & { return std::get<0>(v_); }
    T &&value() && { return std::get<0>(std::move(v_)); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    const std::string &error() const { return std::get<1>(v_).message; }

  private:
    std::variant<T, Error> v_;
};

enum class Kind : std::uint8_t {
    MonoIcon,      // OS/2 "IC"
    ColorIcon,     // OS/2 "CI"
    MonoPointer,   // OS/2 "PT"
    ColorPointer,  // OS/2 "CP"
    WindowsIcon,   // .ico entry
    WindowsCursor, // .cur entry
};

enum class Encoding : std::uint8_t {
    Os2V1,  // 12-byte BITMAPINFOHEADER, RGB triples
    Os2V2,  // BITMAPINFOHEADER2 (16..64 bytes), RGB2 quads
    WinBmp, // Windows BITMAPINFOHEADER with AND mask
    WinPng, // PNG entry of a Windows icon
};

enum class FileFormat : std::uint8_t { Os2Single, Os2Array, Windows };

const char *kindName(Kind kind);
const char *encodingName(Encoding encoding);

// Pixels of one form, top row first. argb is straight (not premultiplied) 0xAARRGGBB;
// alpha 0 is transparent. invert marks pixels that invert the screen below them (their argb is
// transparent). The hotspot is counted from the top-left pixel.
struct Image {
    int width = 0;
    int height = 0;
    int hotspotX = 0;
    int hotspotY = 0;
    std::vector<std::uint32_t> argb;
    std::vector<std::uint8_t> invert;

    Image() = default;
    Image(int w, int h)
        : width(w), height(h), argb(std::size_t(w) * h), invert(std::size_t(w) * h) {}
    std::uint32_t &at(int x, int y) { return argb[std::size_t(y) * width + x]; }
    std::uint32_t at(int x, int y) const { return argb[std::size_t(y) * width + x]; }
    bool inverts(int x, int y) const { return invert[std::size_t(y) * width + x] != 0; }
    bool operator==(const Image &) const = default;
};

struct FormInfo {
    Kind kind = Kind::ColorIcon;
    Encoding encoding = Encoding::Os2V1;
    int width = 0;
    int height = 0;
    int bitCount = 0;     // of the colour bitmap (1 for mono forms)
    int displayWidth = 0; // the display this form is made for; 0 = any display
    int displayHeight = 0;
    std::size_t offset = 0; // of the form's header in the file
    int hotspotX = 0;       // OS/2 forms: as the decoded Image will have it (from the top left)
    int hotspotY = 0;
};

struct Form {
    FormInfo info;
    Image image;
};

// What the session's screen can show.
struct Display {
    int width = 1024;
    int height = 768;
    std::uint64_t colors = 256; // distinct colours, e.g. 16, 256, 65536, 1 << 24
};

// The colours the session's screen shows: the server draws every icon in the device form for
// them, and a guest picks that form by the same rule.
inline constexpr std::uint64_t kSessionColors = 256;

// The size of a system icon on this display: 40 on 1024x768-class displays, 32 below.
int systemIconSize(const Display &display);

class IconFile {
  public:
    // Reads and decodes every form; any inconsistency makes the whole file unreadable.
    static Result<IconFile> parse(std::span<const std::uint8_t> bytes);
    static Result<IconFile> load(const std::string &path);

    // The device form for this display, decoded; every other form is checked as parse checks it
    // but its pixels are not decoded. What a window shows of an icon file needs no more.
    static Result<Form> readChosen(std::span<const std::uint8_t> bytes, const Display &display,
                                   std::optional<int> iconSize = {});

    FileFormat format() const { return format_; }
    const std::vector<Form> &forms() const { return forms_; }

    // Index of the device form for this display (see choose.cpp for the rule); iconSize asks
    // for another nominal size than the system icon's (e.g. 16 or 20 for mini icons).
    std::size_t choose(const Display &display, std::optional<int> iconSize = {}) const;
    const Form &chosen(const Display &display, std::optional<int> iconSize = {}) const {
        return forms_[choose(display, iconSize)];
    }

  private:
    FileFormat format_ = FileFormat::Os2Single;
    std::vector<Form> forms_;
};

// Checks an OS/2 icon or pointer file as parse does but decodes no pixels: the descriptions of its
// forms, or why it is unreadable. Windows files are refused here (parse reads those). A file that
// passes is one parse and readChosen accept, whatever the display.
Result<std::vector<FormInfo>> checkOs2(std::span<const std::uint8_t> bytes);

// One form of an OS/2 file (as checkOs2 describes it) as a file of its own: its headers, palettes
// and bits and nothing else, which parse reads to the same picture. A display needs only its
// device form of a file, and this is a fraction of the file's size.
Result<std::vector<std::uint8_t>> extractForm(std::span<const std::uint8_t> bytes,
                                              const FormInfo &form);

// The same file, with where its bits begin: what lies before is its headers and palettes, which
// many forms share, and what follows is its masks' and colours' bits.
struct ExtractedForm {
    std::vector<std::uint8_t> file;
    std::size_t bitsAt = 0;
};
Result<ExtractedForm> extractFormParts(std::span<const std::uint8_t> bytes, const FormInfo &form);

// The device-form rule on bare descriptions, for callers that list forms themselves.
std::size_t chooseForm(std::span<const FormInfo> forms, const Display &display,
                       std::optional<int> iconSize = {});

// ---- writer -------------------------------------------------------------------------------

struct WriteForm {
    Image image;      // hotspot taken from here unless centreHotspot
    int bitCount = 4; // 1, 4, 8 or 24; forced to 1 for mono kinds
    Kind kind = Kind::ColorIcon;
    int displayWidth = 0;
    int displayHeight = 0;
    bool centreHotspot = true;
};

struct WriteOptions {
    Encoding encoding = Encoding::Os2V1; // Os2V1 or Os2V2
    bool array = true;                   // BA chain; false allows exactly one form
};

Result<std::vector<std::uint8_t>> writeOs2(std::span<const WriteForm> forms,
                                           const WriteOptions &options = {});

// The 16-colour palette OS/2 icons use (0xRRGGBB, index order of the device palette).
extern const std::uint32_t kVgaPalette[16];

} // namespace os2::icon
