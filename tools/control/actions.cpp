#include "actions.h"

#include "wire.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <thread>

namespace os2ctl {
namespace {

constexpr unsigned kKcChar = 0x1, kKcVirtualKey = 0x2, kKcKeyUp = 0x40;
constexpr unsigned kWmCommand = 0x20, kDidOk = 1;

bool input(Session &s, const nlohmann::json &event) {
    auto r = s.control(os2wire::kOpCtlInput, event.dump());
    return r && r->value("ok", false);
}

// A moment for the receiving program to take each event, as a hand on a mouse gives it.
void pace() {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

} // namespace

nlohmann::json openBoxes(const Session &s) {
    nlohmann::json open = nlohmann::json::array();
    for (const auto &e : s.journal()) {
        std::string kind = e.value("kind", "");
        if (kind == "msgbox_shown")
            open.push_back({{"hwnd", e["hwnd"]},
                            {"pid", e["pid"]},
                            {"title", e["title"]},
                            {"text", e["text"]}});
        else if (kind == "msgbox_closed")
            for (auto it = open.begin(); it != open.end(); ++it)
                if ((*it)["hwnd"] == e["hwnd"]) {
                    open.erase(it);
                    break;
                }
    }
    // A box goes with its process without a word in the journal: only boxes whose window the
    // server still lists are up. The journal is read first, so a box shown meanwhile is simply
    // not seen yet.
    if (open.empty())
        return open;
    auto listing = s.control(os2wire::kOpCtlWindows);
    if (!listing)
        return nlohmann::json::array();
    std::set<uint32_t> existing;
    for (const auto &w : listing->value("windows", nlohmann::json::array()))
        existing.insert(w["hwnd"].get<uint32_t>());
    nlohmann::json live = nlohmann::json::array();
    for (const auto &box : open)
        if (existing.count(box["hwnd"].get<uint32_t>()))
            live.push_back(box);
    return live;
}

std::optional<nlohmann::json> waitBox(const Session &s, const std::string &text,
                                      std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        for (const auto &box : openBoxes(s))
            if (box["text"].get<std::string>().find(text) != std::string::npos)
                return box;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

bool dismissBox(Session &s, const std::string &text) {
    auto boxes = openBoxes(s);
    for (auto it = boxes.rbegin(); it != boxes.rend(); ++it) {
        if ((*it)["text"].get<std::string>().find(text) == std::string::npos)
            continue;
        nlohmann::json post = {
            {"hwnd", (*it)["hwnd"]}, {"msg", kWmCommand}, {"mp1", kDidOk}, {"mp2", 0}};
        auto r = s.control(os2wire::kOpCtlPost, post.dump());
        return r && r->value("ok", false);
    }
    return false;
}

std::optional<nlohmann::json> waitWindow(Session &s, const std::string &text,
                                         std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (auto list = s.control(os2wire::kOpCtlWindows))
            for (const auto &w : (*list)["windows"])
                if (w["text"].get<std::string>().find(text) != std::string::npos)
                    return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

std::optional<nlohmann::json> waitSettled(Session &s, uint32_t hwnd,
                                          std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (auto list = s.control(os2wire::kOpCtlWindows))
            for (const auto &w : (*list)["windows"])
                if (w["hwnd"] == hwnd && w.value("visible", false) && w["rect"][2] != 0 &&
                    w["timers"].empty())
                    return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

bool waitClassIdle(Session &s, const std::string &windowClass) {
    auto list = s.control(os2wire::kOpCtlWindows);
    if (!list)
        return false;
    bool all = true;
    for (const auto &w : (*list)["windows"])
        if (w["class"] == windowClass)
            all = s.waitIdle(w["hwnd"].get<uint32_t>()) && all;
    return all;
}

namespace {

struct NamedKey {
    const char *name;
    unsigned vk, ch;
};

// OS/2's virtual keys, with the character the key types where it types one.
constexpr NamedKey kNamedKeys[] = {
    {"Backspace", 0x05, 0}, {"Tab", 0x06, '\t'}, {"Enter", 0x08, '\r'}, {"Esc", 0x0F, 0x1b},
    {"Space", 0x10, ' '},   {"PageUp", 0x11, 0}, {"PageDown", 0x12, 0}, {"End", 0x13, 0},
    {"Home", 0x14, 0},      {"Left", 0x15, 0},   {"Up", 0x16, 0},       {"Right", 0x17, 0},
    {"Down", 0x18, 0},      {"Insert", 0x1A, 0}, {"Delete", 0x1B, 0},   {"NumEnter", 0x1E, '\r'},
    {"Alt", 0x0B, 0},
};

bool sameName(const std::string &a, const char *b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && b[i] == 0;
}

} // namespace

std::string keyNames() {
    std::string out = "F1..F24";
    for (const NamedKey &k : kNamedKeys)
        out += std::string(", ") + k.name;
    return out + ", or one character (names in any case)";
}

namespace {

// The virtual key and character of a key name; false for a name that is none.
bool keyCodes(const std::string &name, unsigned *vkOut, unsigned *chOut) {
    unsigned vk = 0, ch = 0;
    const NamedKey *named = nullptr;
    for (const NamedKey &k : kNamedKeys)
        if (sameName(name, k.name))
            named = &k;
    if (named != nullptr) {
        vk = named->vk;
        ch = named->ch;
    } else if (name.size() >= 2 && name.size() <= 3 && (name[0] == 'F' || name[0] == 'f') &&
               std::all_of(name.begin() + 1, name.end(),
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        int n = std::stoi(name.substr(1));
        if (n < 1 || n > 24)
            return false;
        vk = 0x20 + static_cast<unsigned>(n - 1);
    } else if (name.size() == 1) {
        ch = static_cast<unsigned char>(name[0]);
    } else {
        return false;
    }
    *vkOut = vk;
    *chOut = ch;
    return true;
}

} // namespace

bool isKeyName(const std::string &name) {
    unsigned vk, ch;
    return keyCodes(name, &vk, &ch);
}

bool pressKey(Session &s, const std::string &name, bool alt, bool ctrl, bool shift) {
    unsigned vk = 0, ch = 0;
    if (!keyCodes(name, &vk, &ch))
        return false;
    unsigned flags = (vk ? kKcVirtualKey : 0) | (ch ? kKcChar : 0);
    nlohmann::json down = {{"type", "key"}, {"vk", vk},     {"char", ch},    {"flags", flags},
                           {"alt", alt},    {"ctrl", ctrl}, {"shift", shift}};
    nlohmann::json up = down;
    up["flags"] = flags | kKcKeyUp;
    bool ok = input(s, down);
    pace();
    return input(s, up) && ok;
}

bool keyEvent(Session &s, const std::string &modifier, bool down) {
    static const std::map<std::string, unsigned> keys = {
        {"Shift", 0x09}, {"Ctrl", 0x0A}, {"Alt", 0x0B}};
    auto it = keys.find(modifier);
    if (it == keys.end())
        return false;
    unsigned flags = kKcVirtualKey | (down ? 0 : kKcKeyUp);
    return input(s, {{"type", "key"},
                     {"vk", it->second},
                     {"char", 0},
                     {"flags", flags},
                     {"alt", modifier == "Alt" && down},
                     {"ctrl", modifier == "Ctrl" && down},
                     {"shift", modifier == "Shift" && down}});
}

bool movePointer(Session &s, int x, int y) {
    return input(s, {{"type", "move"}, {"x", x}, {"y", y}});
}

bool buttonEvent(Session &s, int button, bool down) {
    return input(s, {{"type", "button"}, {"button", button}, {"down", down}});
}

bool click(Session &s, int x, int y, int button) {
    bool ok = movePointer(s, x, y);
    pace();
    ok = buttonEvent(s, button, true) && ok;
    pace();
    return buttonEvent(s, button, false) && ok;
}

bool wheel(Session &s, int x, int y, int notches) {
    bool ok = movePointer(s, x, y);
    pace();
    return input(s, {{"type", "wheel"}, {"dy", notches}}) && ok;
}

bool drag(Session &s, int x1, int y1, int x2, int y2, int button, bool paced) {
    auto step = [paced] {
        if (paced)
            pace();
    };
    bool ok = movePointer(s, x1, y1);
    step();
    ok = buttonEvent(s, button, true) && ok;
    step();
    const int steps = 12;
    for (int i = 1; i <= steps; ++i) {
        ok = movePointer(s, x1 + (x2 - x1) * i / steps, y1 + (y2 - y1) * i / steps) && ok;
        step();
    }
    step();
    return buttonEvent(s, button, false) && ok;
}

} // namespace os2ctl
