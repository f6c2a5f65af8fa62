// Start-up benchmark of Vaskelor: the time from launching the program in a fresh session until
// its window is on the screen with one record for every icon file of the start directory, for
// start directories of 1,000 and 10,000 icon files (copies of one small icon). Prints the median
// of several runs for each size and the ratio of the two medians.
//
//   vaskelor_bench [--runs N] [--sizes 1000,10000] [--icon FILE]
//
// Without a Workplace Shell in the session the program reports that it can't register and
// create its agent before it builds its window; those boxes are closed as soon as they appear
// and the time they stood open is reported apart ("boxes"), so "window" is the program's own
// work from its last box to the filled window. The window is filled when the program's thread,
// back in its message loop, first answers a request sent to its frame.
#include "actions.h"
#include "measure.h"
#include "session.h"
#include "wire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kTitle = "PM/WPS Drag/Drop Sample";

struct Run {
    double total = 0; // launch → filled window, ms
    double boxes = 0; // launch → last box before the window closed, ms
    bool ok = false;
};

using os2bench::median;
using os2bench::ms;

// The program's frame once it is on the screen, 0 before.
unsigned long shownFrame(os2ctl::Session &s, int pid) {
    auto list = s.control(os2wire::kOpCtlWindows);
    if (!list)
        return 0;
    for (const auto &w : (*list)["windows"])
        if (w["pid"] == pid && w["id"] == 1 && w["parent"] == 0x80000001u && w["text"] == kTitle &&
            w.value("visible", false))
            return w["hwnd"].get<unsigned long>();
    return 0;
}

// The records of the frame's container, or -1.
long recordCount(os2ctl::Session &s, unsigned long frame) {
    auto list = s.control(os2wire::kOpCtlWindows);
    if (!list)
        return -1;
    for (const auto &w : (*list)["windows"]) {
        if (w["parent"] != frame || w["id"] != 0x8008)
            continue;
        auto records =
            s.control(os2wire::kOpCtlDescribe,
                      "{\"hwnd\":" + std::to_string(w["hwnd"].get<unsigned long>()) + "}");
        if (records && records->is_array())
            return static_cast<long>(records->size());
    }
    return -1;
}

// The listing of every record of a large container does not fit one control answer; up to here
// the count is checked record by record, beyond it by the absence of any report.
constexpr long kCountableRecords = 5000;

Run runOnce(const std::string &exe, const std::string &dir, long count) {
    Run run;
    os2ctl::Session session;
    session.settings().drives['D'] = dir;
    std::string error;
    if (!session.startServer(&error)) {
        std::fprintf(stderr, "server: %s\n", error.c_str());
        return run;
    }
    os2ctl::RunOptions options;
    options.cwd = dir;
    auto start = Clock::now();
    auto program = session.run(exe, {}, options);
    auto deadline = start + std::chrono::minutes(5);
    while (Clock::now() < deadline) {
        if (!os2ctl::openBoxes(session).empty()) {
            run.boxes = ms(Clock::now() - start);
            os2ctl::dismissBox(session, "");
            continue;
        }
        if (auto code = program->wait(std::chrono::milliseconds(0))) {
            std::fprintf(stderr, "the program ended with %d\n", *code);
            break;
        }
        unsigned long frame = shownFrame(session, program->pid());
        if (frame == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // The window is shown before the icons go in; the program's thread answers a request
        // sent to its frame only once it is back in its message loop, with every record in.
        session.control(os2wire::kOpCtlDescribe, "{\"hwnd\":" + std::to_string(frame) + "}");
        run.total = ms(Clock::now() - start);
        if (!os2ctl::openBoxes(session).empty()) {
            std::fprintf(stderr, "%ld icons: the program reported a failure\n", count);
            break;
        }
        long records = count <= kCountableRecords ? recordCount(session, frame) : count;
        run.ok = records == count;
        if (!run.ok)
            std::fprintf(stderr, "%ld icons: %ld records\n", count, records);
        break;
    }
    if (!run.ok)
        for (const auto &e : session.journal())
            if (e.value("kind", "") == "msgbox_shown")
                std::fprintf(stderr, "  box: %s\n", e.value("text", "").c_str());
    session.stop();
    return run;
}

} // namespace

int main(int argc, char **argv) {
    int runs = 5;
    std::vector<long> sizes{1000, 10000};
    std::string icon = VASKELOR_ICON;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            std::stringstream in(argv[++i]);
            for (std::string n; std::getline(in, n, ',');)
                sizes.push_back(std::atol(n.c_str()));
        } else if (a == "--icon" && i + 1 < argc)
            icon = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--runs N] [--sizes 1000,10000] [--icon FILE]\n",
                         argv[0]);
            return 2;
        }
    }
    std::string exe = std::string(OS2_GUEST_BIN_DIR) + "/Vaskelor.exe";
    if (!fs::exists(exe) || !fs::exists(icon)) {
        std::fprintf(stderr, "needs %s and %s\n", exe.c_str(), icon.c_str());
        return 2;
    }

    std::vector<double> medians;
    for (long count : sizes) {
        fs::path dir = fs::temp_directory_path() / ("vaskelor-bench-" + std::to_string(::getpid()) +
                                                    "-" + std::to_string(count));
        fs::create_directories(dir);
        for (long i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "I%05ld.ICO", i);
            fs::copy_file(icon, dir / name, fs::copy_options::overwrite_existing);
        }
        std::vector<double> totals, windows;
        for (int r = 0; r < runs; ++r) {
            Run run = runOnce(exe, dir.string(), count);
            if (!run.ok) {
                std::fprintf(stderr, "%ld icons: run %d did not show its window in time\n", count,
                             r + 1);
                continue;
            }
            totals.push_back(run.total);
            windows.push_back(run.total - run.boxes);
        }
        fs::remove_all(dir);
        double m = median(totals);
        medians.push_back(m);
        std::printf("%6ld icons: median %.1f ms launch to filled window (%.1f ms after the last "
                    "box), %zu of %d runs\n",
                    count, m, median(windows), totals.size(), runs);
    }
    if (medians.size() == 2 && medians[0] > 0)
        std::printf("ratio %ld/%ld icons: %.2f\n", sizes[1], sizes[0], medians[1] / medians[0]);
    return 0;
}
