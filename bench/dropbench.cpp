// dropbench: how long a drop takes to show, from the release of mouse button 2 to its effect, in
// the demo's session (Vaskelor in D:\ICONS, the sample desktop). Gesture 1 drags an icon onto the
// folder "Projects" until the shell shows the folder with it; gesture 2 drops the program object
// "Editor" on the window until the program's report box is up. Each drag starts from rest. Prints
// the median, the 99th percentile and the longest of each, and the 99th percentile over the median.
#include "actions.h"
#include "session.h"
#include "wire.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Polls every 20 ms for up to 30 seconds and returns a copy of the first matching entry. The list
// is asked for at least once, and a failed request only means another try. The copy keeps the
// rectangle of that moment and does not follow later moves.
std::optional<json> windowWhere(os2ctl::Session &s, const std::function<bool(const json &)> &p) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    do {
        if (auto list = s.control(os2wire::kOpCtlWindows))
            for (const auto &w : (*list)["windows"])
                if (p(w))
                    return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return std::nullopt;
}

// The screen point in the middle of a container record's icon.
std::optional<std::pair<int, int>> iconCentre(os2ctl::Session &s, const json &container,
                                              const std::string &title) {
    // The record is described afresh on each call, but the window's origin comes from the entry
    // passed in, so that entry must still match where the window is.
    auto r = s.control(os2wire::kOpCtlDescribe, json{{"hwnd", container["hwnd"]}}.dump());
    if (!r || !r->is_array())
        return std::nullopt;
    for (const auto &rec : *r) {
        if (rec.value("text", "") != title)
            continue;
        // A record's box holds two corners relative to the window, so its middle is half their sum
        // plus the window's origin: a window at x 100 with a box from 20 to 52 gives 136. A record
        // without an icon box uses its whole rectangle.
        const json &box = rec.contains("icon") ? rec["icon"] : rec["rect"];
        return std::make_pair(
            container["rect"][0].get<int>() + (box[0].get<int>() + box[2].get<int>()) / 2,
            container["rect"][1].get<int>() + (box[1].get<int>() + box[3].get<int>()) / 2);
    }
    return std::nullopt;
}

// An empty result covers a failed listing, a missing folder and a folder without an icon entry
// alike; the polling loop in main takes it as not changed yet.
std::string folderIcon(os2ctl::Session &s) {
    if (auto listing = s.shellObjects())
        for (const auto &o : (*listing)["objects"])
            if (o.value("title", "") == "Projects")
                return o.value("icon", "");
    return "";
}

// Counts every showing in the journal, not the boxes open now, so main compares against a count
// taken just before the drag.
size_t boxesShown(const os2ctl::Session &s) {
    size_t n = 0;
    for (const auto &e : s.journal())
        n += e.value("kind", "") == "msgbox_shown";
    return n;
}

// Drags with the release sent last, and returns when it was sent.
Clock::time_point dragFrom(os2ctl::Session &s, std::pair<int, int> from, std::pair<int, int> to,
                           bool paced) {
    os2ctl::movePointer(s, from.first, from.second);
    os2ctl::buttonEvent(s, 2, true);
    const int steps = 12;
    // Multiplying before dividing keeps the steps even in whole numbers and makes the last one
    // land exactly on the target: from 100 to 215 the first stop is 109 and the twelfth 215.
    for (int i = 1; i <= steps; ++i) {
        os2ctl::movePointer(s, from.first + (to.first - from.first) * i / steps,
                            from.second + (to.second - from.second) * i / steps);
        if (paced)
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    // The clock is read before the release is sent, so the cost of sending it is part of the
    // measured time.
    auto released = Clock::now();
    os2ctl::buttonEvent(s, 2, false);
    return released;
}

struct Summary {
    double median, p99, longest;
};

// Needs at least one time, which main ensures. A quantile is the sorted element at q times the
// count, rounded down, without interpolation: of 200 times, 0.5 takes index 100 and 0.99 index
// 198.
Summary summarise(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
    };
    return {at(0.5), at(0.99), ms.back()};
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"Release-to-effect times of both gestures in the demo's session"};
    int drops = 100;
    bool unpaced = false;
    app.add_option("--drops", drops, "drops of each gesture (default 100)");
    app.add_flag("--unpaced", unpaced, "send each drag's events without a pause");
    CLI11_PARSE(app, argc, argv);
    if (drops < 1)
        drops = 1;

    const fs::path demo = fs::path(os2ctl::Session::guestBinDir()).parent_path() / "demo";
    os2ctl::Session s;
    s.settings().drives['D'] = demo.string();
    std::string error;
    if (!s.startServer(&error)) {
        std::fprintf(stderr, "dropbench: %s\n", error.c_str());
        return 1;
    }
    auto shell = s.startShell({}, &error);
    if (!shell) {
        std::fprintf(stderr, "dropbench: %s\n", error.c_str());
        return 1;
    }
    const std::string guest = os2ctl::Session::guestBinDir();
    // The sample desktop has to be in place before the folder and the program object are looked up
    // on it.
    s.run(guest + "/mkdesktop.exe", {"D:\\ICONS\\"})->wait(std::chrono::seconds(60));
    os2ctl::RunOptions inIcons;
    inIcons.cwd = (demo / "icons").string();
    auto program = s.run(guest + "/Vaskelor.exe", {}, inIcons);
    auto frame =
        windowWhere(s, [](const json &w) { return w["text"] == "PM/WPS Drag/Drop Sample"; });
    if (!frame || !os2ctl::waitSettled(s, (*frame)["hwnd"], std::chrono::seconds(30)) ||
        !os2ctl::waitClassIdle(s, "CommWindow")) {
        std::fprintf(stderr, "dropbench: the program did not come up with its agent\n");
        return 1;
    }
    const uint32_t frameHwnd = (*frame)["hwnd"];
    auto container = windowWhere(
        s, [&](const json &w) { return w["parent"] == frameHwnd && w["id"] == 0x8008; });
    // The process check keeps out the program's own container. A window's rectangle holds a width
    // in its third place, unlike a record's box, so this asks for at least 640 across.
    auto desktop = windowWhere(s, [&](const json &w) {
        return w["class"] == "#37" && w["pid"] != (*frame)["pid"] && w["rect"][2].get<int>() >= 640;
    });
    if (!container || !desktop) {
        std::fprintf(stderr, "dropbench: no container or desktop\n");
        return 1;
    }
    auto settle = [&] {
        s.waitIdle(frameHwnd);
        s.waitIdle((*desktop)["hwnd"]);
    };
    // The names alternate so that each drop changes the folder's icon. With one name, the folder
    // would match from the second round on before the drop had any effect.
    const std::vector<std::string> icons{"SUN.ICO", "MOON.ICO"};
    auto folder = iconCentre(s, *desktop, "Projects");
    auto editor = iconCentre(s, *desktop, "Editor");
    std::pair<int, int> window{(*container)["rect"][0].get<int>() +
                                   (*container)["rect"][2].get<int>() - 20,
                               (*container)["rect"][1].get<int>() + 20};
    if (!folder || !editor) {
        std::fprintf(stderr, "dropbench: the sample desktop is not there\n");
        return 1;
    }

    std::vector<double> toFolder, toBox;
    // Limits each wait; a drop whose effect never shows is still recorded, at about 30000 ms.
    const auto bound = std::chrono::seconds(30);
    for (int i = 0; i < drops; ++i) {
        const std::string &name = icons[i % icons.size()];
        // Looked up again each round, while the drop targets were located once above. A missing
        // icon ends the run with the times gathered so far.
        auto from = iconCentre(s, *container, name);
        if (!from)
            break;
        settle();
        auto released = dragFrom(s, *from, *folder, !unpaced);
        // Asks again without a pause, so a sleep's length does not blur the measured time.
        while (folderIcon(s).find(name) == std::string::npos && Clock::now() - released < bound)
            ;
        toFolder.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - released).count());

        settle();
        size_t shown = boxesShown(s);
        released = dragFrom(s, *editor, window, !unpaced);
        while (boxesShown(s) == shown && Clock::now() - released < bound)
            ;
        toBox.push_back(std::chrono::duration<double, std::milli>(Clock::now() - released).count());
        os2ctl::dismissBox(s, "Object Name: Editor");
        // The next round begins only once no box is open, or when the limit has passed.
        for (auto until = Clock::now() + bound;
             !os2ctl::openBoxes(s).empty() && Clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (toFolder.empty() || toBox.empty()) {
        std::fprintf(stderr, "dropbench: no drop was made\n");
        return 1;
    }
    for (auto [label, times] : {std::pair{"icon onto folder, release to folder changed", toFolder},
                                std::pair{"object onto window, release to box shown   ", toBox}}) {
        Summary m = summarise(times);
        std::printf("%s (%s, %zu drops): median %.1f ms, 99th percentile %.1f ms, longest %.1f ms, "
                    "99th / median %.2f\n",
                    label, unpaced ? "unpaced" : "paced", times.size(), m.median, m.p99, m.longest,
                    m.p99 / m.median);
    }
    s.stop();
    return 0;
}
