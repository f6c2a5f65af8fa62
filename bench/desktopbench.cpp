// How soon a file created on the host shows in an open folder window: the shell following the
// directory through inotify against the same shell reading it every two seconds (inotify made
// unavailable by fault injection). Interleaved runs; medians and their ratio.
// Usage: desktopbench [ROUNDS]   (host program; finds the guest programs beside its own build)
#include "actions.h"
#include "measure.h"
#include "session.h"
#include "session_path.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using os2bench::median;

bool shown(os2ctl::Session &s, const std::string &title) {
    auto j = s.shellObjects();
    if (j)
        for (const auto &o : (*j)["objects"])
            if (o.value("title", "") == title && o.contains("rect"))
                return true;
    return false;
}

// One shell (inotify or not) with the folder "Projects" open; milliseconds from each file's
// creation to its icon in the window.
std::vector<double> measure(bool inotify, int files, int round) {
    os2ctl::Session s;
    std::vector<double> out;
    if (!s.startServer())
        return out;
    std::string desktop = os2wire::privateDriveDir(s.dir()) + "/Desktop";
    fs::create_directories(desktop + "/Projects");
    os2ctl::RunOptions o;
    if (!inotify)
        o.env["OS2_FAULTS"] = "inotify_init1@*=38";
    auto shell = s.startShell(o);
    if (!shell)
        return out;
    // Open the folder: select its icon, then Enter.
    for (auto deadline = Clock::now() + std::chrono::seconds(10);
         !shown(s, "Projects") && Clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto j = s.shellObjects();
    for (const auto &obj : (*j)["objects"])
        if (obj.value("title", "") == "Projects") {
            auto r = obj["rect"];
            os2ctl::click(s, (r[0].get<int>() + r[2].get<int>()) / 2,
                          (r[1].get<int>() + r[3].get<int>()) / 2);
            os2ctl::pressKey(s, "Enter");
        }
    if (!os2ctl::waitWindow(s, "Projects", std::chrono::seconds(10)))
        return out;
    for (int i = 0; i < files; ++i) {
        std::string name = "f" + std::to_string(round) + "-" + std::to_string(i) + ".txt";
        auto t0 = Clock::now();
        std::ofstream(desktop + "/Projects/" + name) << "x";
        while (!shown(s, name) && Clock::now() - t0 < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    s.stop();
    return out;
}

} // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    constexpr int kFiles = 5;
    std::vector<double> watched, polled;
    for (int r = 0; r < rounds; ++r) {
        for (double ms : measure(true, kFiles, r))
            watched.push_back(ms);
        for (double ms : measure(false, kFiles, r))
            polled.push_back(ms);
    }
    if (watched.empty() || polled.empty()) {
        std::fprintf(stderr, "desktopbench: a session could not be set up\n");
        return 1;
    }
    double w = median(watched), p = median(polled);
    std::printf("file created on the host -> shown in the open folder (median of %zu, ms)\n",
                watched.size());
    std::printf("  inotify          %8.1f\n  two-second read  %8.1f   (%.1fx the inotify time)\n",
                w, p, p / w);
    return 0;
}
