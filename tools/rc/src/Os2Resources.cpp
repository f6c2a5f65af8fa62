#include "Os2Resources.hpp"

namespace os2rc {

namespace {

void putWord(std::vector<std::uint8_t> &out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

struct NamedKey {
    const char *name;
    std::uint16_t code;
};

constexpr NamedKey kVirtualKeys[] = {
    {"VK_BUTTON1", 0x01},   {"VK_BUTTON2", 0x02},  {"VK_BUTTON3", 0x03}, {"VK_BREAK", 0x04},
    {"VK_BACKSPACE", 0x05}, {"VK_TAB", 0x06},      {"VK_BACKTAB", 0x07}, {"VK_NEWLINE", 0x08},
    {"VK_SHIFT", 0x09},     {"VK_CTRL", 0x0A},     {"VK_ALT", 0x0B},     {"VK_ALTGRAF", 0x0C},
    {"VK_PAUSE", 0x0D},     {"VK_CAPSLOCK", 0x0E}, {"VK_ESC", 0x0F},     {"VK_SPACE", 0x10},
    {"VK_PAGEUP", 0x11},    {"VK_PAGEDOWN", 0x12}, {"VK_END", 0x13},     {"VK_HOME", 0x14},
    {"VK_LEFT", 0x15},      {"VK_UP", 0x16},       {"VK_RIGHT", 0x17},   {"VK_DOWN", 0x18},
    {"VK_PRINTSCRN", 0x19}, {"VK_INSERT", 0x1A},   {"VK_DELETE", 0x1B},  {"VK_SCRLLOCK", 0x1C},
    {"VK_NUMLOCK", 0x1D},   {"VK_ENTER", 0x1E},    {"VK_SYSRQ", 0x1F},   {"VK_ENDDRAG", 0x38},
};

} // namespace

std::optional<std::uint16_t> virtualKeyCode(std::string_view name) {
    for (const NamedKey &key : kVirtualKeys) {
        if (name == key.name) {
            return key.code;
        }
    }
    // VK_F1 is 0x20, and the function keys follow in order up to VK_F24.
    if (name.size() >= 5 && name.size() <= 6 && name.substr(0, 4) == "VK_F" && name[4] != '0') {
        unsigned n = 0;
        for (char c : name.substr(4)) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (n >= 1 && n <= 24) {
            return static_cast<std::uint16_t>(0x20 + n - 1);
        }
    }
    return std::nullopt;
}

std::string resourceTypeName(std::uint16_t type) {
    static const char *const kNames[] = {
        nullptr,      "RT_POINTER", "RT_BITMAP",     "RT_MENU",   "RT_DIALOG",  "RT_STRING",
        "RT_FONTDIR", "RT_FONT",    "RT_ACCELTABLE", "RT_RCDATA", "RT_MESSAGE", "RT_DLGINCLUDE"};
    if (type >= 1 && type <= RT_DLGINCLUDE) {
        return kNames[type];
    }
    return "type " + std::to_string(type);
}

std::vector<std::uint8_t> encodeAccelTable(std::uint16_t codePage,
                                           const std::vector<Accelerator> &accelerators) {
    std::vector<std::uint8_t> out;
    out.reserve(4 + accelerators.size() * 6);
    putWord(out, static_cast<std::uint16_t>(accelerators.size()));
    putWord(out, codePage);
    for (const Accelerator &a : accelerators) {
        putWord(out, a.fs);
        putWord(out, a.key);
        putWord(out, a.cmd);
    }
    return out;
}

std::vector<std::uint8_t> encodeStringBundle(std::uint16_t codePage,
                                             const std::array<std::string, 16> &strings) {
    std::vector<std::uint8_t> out;
    putWord(out, codePage);
    for (const std::string &s : strings) {
        out.push_back(static_cast<std::uint8_t>(s.size() + 1));
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }
    return out;
}

void ResourceSet::add(Resource resource) {
    auto key = std::make_pair(resource.type, resource.id);
    auto existing = resources_.find(key);
    if (existing != resources_.end()) {
        throw CompileError(resource.where,
                           "duplicate resource: " + resourceTypeName(resource.type) + " " +
                               std::to_string(resource.id) + " is already defined")
            .note(existing->second.where, "the first definition is here");
    }
    resources_.emplace(key, std::move(resource));
}

std::vector<Resource> ResourceSet::sorted() const {
    std::vector<Resource> out;
    out.reserve(resources_.size());
    for (const auto &[key, resource] : resources_) {
        out.push_back(resource);
    }
    return out;
}

} // namespace os2rc
