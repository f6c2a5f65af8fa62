// OS/2 resource types, accelerator flags and the binary forms the loader and PM read.
#pragma once

#include "Diagnostics.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace os2rc {

// Resource types (RT_*), as OS/2 numbers them.
enum : std::uint16_t {
    RT_POINTER = 1,
    RT_BITMAP = 2,
    RT_MENU = 3,
    RT_DIALOG = 4,
    RT_STRING = 5,
    RT_FONTDIR = 6,
    RT_FONT = 7,
    RT_ACCELTABLE = 8,
    RT_RCDATA = 9,
    RT_MESSAGE = 10,
    RT_DLGINCLUDE = 11,
};

// Accelerator flags (AF_*) of ACCEL.fs.
enum : std::uint16_t {
    AF_CHAR = 0x0001,
    AF_VIRTUALKEY = 0x0002,
    AF_SCANCODE = 0x0004,
    AF_SHIFT = 0x0008,
    AF_CONTROL = 0x0010,
    AF_ALT = 0x0020,
    AF_LONEKEY = 0x0040,
    AF_SYSCOMMAND = 0x0100,
    AF_HELP = 0x0200,
};

// The code page a table gets when the script names none.
constexpr std::uint16_t kDefaultCodePage = 850;

// The VK_* code of a virtual-key name such as "VK_F3".
std::optional<std::uint16_t> virtualKeyCode(std::string_view name);

// "RT_POINTER", or the number of a type OS/2 does not name.
std::string resourceTypeName(std::uint16_t type);

struct Accelerator {
    std::uint16_t fs = 0;
    std::uint16_t key = 0;
    std::uint16_t cmd = 0;
};

// ACCELTABLE: USHORT cAccel, USHORT codepage, then cAccel ACCEL {fs, key, cmd}, little-endian.
std::vector<std::uint8_t> encodeAccelTable(std::uint16_t codePage,
                                           const std::vector<Accelerator> &accelerators);

// The longest string a string table holds: its length byte counts the terminating NUL.
constexpr std::size_t kMaxStringLength = 254;

// A string-table bundle of 16 slots: USHORT codepage, then per slot a length byte (with the
// NUL), the bytes and a NUL. An empty slot is the two bytes 01 00.
std::vector<std::uint8_t> encodeStringBundle(std::uint16_t codePage,
                                             const std::array<std::string, 16> &strings);

struct Resource {
    std::uint16_t type = 0;
    std::uint16_t id = 0;
    std::vector<std::uint8_t> data;
    Location where; // the statement that made it
};

// The resources of one module, unique by (type, id).
class ResourceSet {
  public:
    void add(Resource resource); // CompileError on a second resource with the same type and id
    std::vector<Resource> sorted() const;
    std::size_t size() const { return resources_.size(); }

  private:
    std::map<std::pair<std::uint16_t, std::uint16_t>, Resource> resources_;
};

} // namespace os2rc
