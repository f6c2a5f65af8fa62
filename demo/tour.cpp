// os2tour: the demo's guided tour for a session without a display. It performs both gestures
// through the control tool as a person would with the mouse, says what happened, and writes
// screenshots.
#include "actions.h"
#include "session.h"
#include "wire.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

namespace {

using nlohmann::json;

std::optional<json> windowWhere(os2ctl::Session &s, const std::function<bool(const json &)> &p) {
    auto list = s.control(os2wire::kOpCtlWindows);
    if (!list)
        return std::nullopt;
    for (const auto &w : (*list)["windows"])
        if (p(w))
            return w;
    return std::nullopt;
}

std::optional<json> waitWindowWhere(os2ctl::Session &s, const std::function<bool(const json &)> &p,
                                    std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto w = windowWhere(s, p))
            return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

json records(os2ctl::Session &s, unsigned hwnd) {
    auto r = s.control(os2wire::kOpCtlDescribe, json{{"hwnd", hwnd}}.dump());
    return r && r->is_array() ? *r : json::array();
}

// Screen point at the middle of a record's icon (containers describe in window coordinates).
std::optional<std::pair<int, int>> iconCentre(os2ctl::Session &s, const json &container,
                                              const std::string &title) {
    for (const auto &rec : records(s, container["hwnd"].get<unsigned>())) {
        if (rec.value("text", "") != title)
            continue;
        const json &r = rec.contains("icon") ? rec["icon"] : rec["rect"];
        int x = container["rect"][0].get<int>() + (r[0].get<int>() + r[2].get<int>()) / 2;
        int y = container["rect"][1].get<int>() + (r[1].get<int>() + r[3].get<int>()) / 2;
        return std::make_pair(x, y);
    }
    return std::nullopt;
}

size_t boxCount(const os2ctl::Session &s) {
    size_t n = 0;
    for (const auto &e : s.journal())
        n += e.value("kind", "") == "msgbox_shown";
    return n;
}

// The icon source of the shell object with this title once it names `want` (or at the end of
// the time, whatever it is then).
std::string waitIcon(os2ctl::Session &s, const std::string &title, const std::string &want,
                     std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string icon;
    do {
        if (auto shell = s.shellObjects(); shell && shell->contains("objects"))
            for (const auto &o : (*shell)["objects"])
                if (o.value("title", "") == title)
                    icon = o.value("icon", "");
        if (icon.find(want) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return icon;
}

void shot(os2ctl::Session &s, const std::string &dir, const std::string &name) {
    std::string path = (std::filesystem::absolute(dir) / name).string();
    auto r = s.control(os2wire::kOpCtlScreenshot, json{{"path", path}}.dump());
    if (r && r->value("ok", false))
        std::printf("  screenshot: %s\n", path.c_str());
}

std::string shown(const std::string &text) {
    std::string out = "    | ";
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += "    | ";
    }
    return out;
}

// A shell object dropped on the program's window: the box it shows, closed again.
bool dropOnWindow(os2ctl::Session &s, const json &desktop, const json &container,
                  const std::string &object, const std::string &shots, const std::string &name) {
    auto from = iconCentre(s, desktop, object);
    if (!from) {
        std::printf("  FAILED: no object \"%s\" on the desktop\n", object.c_str());
        return false;
    }
    int x = container["rect"][0].get<int>() + container["rect"][2].get<int>() * 3 / 4;
    int y = container["rect"][1].get<int>() + 20;
    std::printf("- dragging \"%s\" from the desktop onto the program's window\n", object.c_str());
    os2ctl::drag(s, from->first, from->second, x, y, 2);
    auto box = os2ctl::waitBox(s, "Object Name: " + object + "\n", std::chrono::seconds(10));
    if (!box) {
        std::printf("  FAILED: no report appeared\n");
        return false;
    }
    std::printf("  the program reports, in a box titled \"%s\":\n%s\n",
                (*box)["title"].get<std::string>().c_str(),
                shown((*box)["text"].get<std::string>()).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the box paints itself
    shot(s, shots, name);
    os2ctl::dismissBox(s, "Object Name: " + object + "\n");
    for (int i = 0; i < 50 && !os2ctl::openBoxes(s).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"The demo's guided tour: both gestures, performed and reported"};
    std::string session, shots = "demo-shots";
    app.add_option("--session", session, "The session directory")->required();
    app.add_option("--shots", shots, "Where the screenshots go");
    CLI11_PARSE(app, argc, argv);
    std::filesystem::create_directories(shots);
    os2ctl::Session s(session);

    auto frame = waitWindowWhere(
        s, [](const json &w) { return w.value("text", "") == "PM/WPS Drag/Drop Sample"; },
        std::chrono::seconds(30));
    if (!frame) {
        std::fprintf(stderr, "os2tour: the program's window did not come up\n");
        return 1;
    }
    unsigned frameHwnd = (*frame)["hwnd"].get<unsigned>();
    // The handshake is over once the frame's timer stops and the agent has read its post.
    frame = os2ctl::waitSettled(s, frameHwnd, std::chrono::seconds(30));
    if (!frame || !os2ctl::waitClassIdle(s, "CommWindow")) {
        std::fprintf(stderr, "os2tour: the program's handshake with its agent did not end\n");
        return 1;
    }
    auto container = windowWhere(s, [&](const json &w) {
        return w["parent"].get<unsigned>() == frameHwnd && w["id"].get<unsigned>() == 0x8008;
    });
    unsigned shellPid = 0;
    auto desktop = windowWhere(s, [&](const json &w) {
        bool full = w["class"] == "#37" && w["rect"][2].get<int>() >= 640 &&
                    w["pid"].get<unsigned>() != (*frame)["pid"].get<unsigned>();
        if (full)
            shellPid = w["pid"].get<unsigned>();
        return full;
    });
    if (!container || !desktop) {
        std::fprintf(stderr, "os2tour: the program's container or the desktop is missing\n");
        return 1;
    }
    shot(s, shots, "1-desktop.png");

    // Each gesture must give what it shows; the tour ends non-zero when one does not.
    int failures = 0;
    std::printf("- dragging SUN.ICO from the program's window onto the folder \"Projects\"\n");
    auto sun = iconCentre(s, *container, "SUN.ICO");
    auto folder = iconCentre(s, *desktop, "Projects");
    if (sun && folder) {
        size_t boxesBefore = boxCount(s);
        os2ctl::drag(s, sun->first, sun->second, folder->first, folder->second, 2);
        std::string icon = waitIcon(s, "Projects", "SUN.ICO", std::chrono::seconds(10));
        if (icon.find("SUN.ICO") != std::string::npos) {
            std::printf("  the shell's folder \"Projects\" now has the icon %s\n", icon.c_str());
        } else {
            std::printf("  FAILED: the folder \"Projects\" did not take the icon (it has %s)\n",
                        icon.empty() ? "none" : icon.c_str());
            ++failures;
        }
        auto journal = s.journal();
        size_t seen = 0;
        for (const auto &e : journal)
            if (e.value("kind", "") == "msgbox_shown" && seen++ >= boxesBefore) {
                std::printf("  FAILED: a box says: %s\n", e["text"].get<std::string>().c_str());
                ++failures;
            }
        shot(s, shots, "2-icon-changed.png");
        for (const auto &box : os2ctl::openBoxes(s))
            os2ctl::dismissBox(s, box["text"].get<std::string>());
    } else {
        std::printf("  FAILED: SUN.ICO or \"Projects\" not found\n");
        ++failures;
    }
    if (!dropOnWindow(s, *desktop, *container, "Editor", shots, "3-program-dropped.png"))
        ++failures;
    if (!dropOnWindow(s, *desktop, *container, "Archive", shots, "4-folder-dropped.png"))
        ++failures;
    if (failures > 0) {
        std::fflush(stdout); // after the lines that tell which
        std::fprintf(stderr, "os2tour: %d of the gestures did not give what they show\n", failures);
        return 1;
    }
    std::printf("\nTo see and use the desktop yourself, attach a viewer:\n"
                "    build/bin/os2view --session %s\n",
                session.c_str());
    (void)shellPid;
    return 0;
}
