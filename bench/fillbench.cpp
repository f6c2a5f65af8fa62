// Vaskelor filling its window from a folder of many icon files, against the floor: one process
// listing the same folder, reading every icon file and decoding it with the server's icon reader,
// for the display the server draws on.
//
//   fillbench [--count N] [--runs R] [--folder DIR] [--keep] [--wrap "CMD ARGS"]
//
// The folder holds N copies of the real OS/2 icons in shared/testdata (cycling through them, so
// every size and depth they come in is there), made once unless --folder names one already made.
// Runs interleave: the floor, then the program in a fresh session with the Workplace Shell up (as
// a user starts it), from launch until its window is on the screen with every record in and its
// thread back waiting for messages, its paint done. Prints each median and the ratio; the last
// line, "FILL_MS FLOOR_MS", is for bench/run.sh. --wrap starts the program under another one
// (strace -f -c -o FILE, perf record -o FILE --), to see where its time goes; then the
// session folder is printed to stderr, so a profiler can find the server that serves it.
#include "actions.h"
#include "iconfile/iconfile.h"
#include "measure.h"
#include "session.h"
#include "wire.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kTitle = "PM/WPS Drag/Drop Sample";
// The server's display, whose device form both sides decode.
constexpr os2::icon::Display kDisplay{1024, 768, 256};

using os2bench::median;
using os2bench::ms;

bool endsWithIco(const char *name) {
    size_t n = std::strlen(name);
    return n >= 4 && strcasecmp(name + n - 4, ".ico") == 0;
}

// The floor: list, read, decode; the number of icons decoded, and the time.
std::pair<long, double> floorRun(const std::string &dir) {
    auto start = Clock::now();
    long decoded = 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return {0, 0};
    std::vector<uint8_t> bytes;
    while (dirent *e = readdir(d)) {
        if (!endsWithIco(e->d_name))
            continue;
        int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {};
        if (fstat(fd, &st) == 0 && st.st_size > 0) {
            bytes.resize(static_cast<size_t>(st.st_size));
            if (read(fd, bytes.data(), bytes.size()) == st.st_size &&
                os2::icon::IconFile::readChosen(bytes, kDisplay))
                ++decoded;
        }
        close(fd);
    }
    closedir(d);
    return {decoded, ms(Clock::now() - start)};
}

// A wrapper named without a folder is looked up on PATH, as a shell would.
std::string onPath(const std::string &name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return name;
}

// The program's frame once it is shown, and the process it belongs to.
unsigned long shownFrame(os2ctl::Session &s, int pid, int *owner) {
    auto list = s.control(os2wire::kOpCtlWindows);
    if (!list)
        return 0;
    for (const auto &w : (*list)["windows"])
        if ((pid == 0 || w["pid"] == pid) && w["parent"] == 0x80000001u && w["text"] == kTitle &&
            w.value("visible", false)) {
            *owner = w["pid"].get<int>();
            return w["hwnd"].get<unsigned long>();
        }
    return 0;
}

// The program from launch to its filled window, in ms; negative when it did not get there.
double fillRun(const std::string &dir, const std::vector<std::string> &wrap) {
    os2ctl::Session session;
    session.settings().drives['D'] = dir;
    std::string error;
    std::unique_ptr<os2ctl::Program> shell;
    if (!session.startServer(&error) || !(shell = session.startShell({}, &error))) {
        std::fprintf(stderr, "fillbench: %s\n", error.c_str());
        return -1;
    }
    os2ctl::RunOptions options;
    options.cwd = dir;
    std::string exe = os2ctl::Session::guestBinDir() + "/Vaskelor.exe";
    std::vector<std::string> args;
    if (!wrap.empty()) {
        args.assign(wrap.begin() + 1, wrap.end());
        args.push_back(exe);
        exe = onPath(wrap.front());
        std::fprintf(stderr, "fillbench: session %s\n", session.dir().c_str());
    }
    auto start = Clock::now();
    auto program = session.run(exe, args, options, &error);
    if (!program) {
        std::fprintf(stderr, "fillbench: %s\n", error.c_str());
        return -1;
    }
    double took = -1;
    int guest = 0;
    for (auto deadline = start + std::chrono::minutes(3); Clock::now() < deadline;) {
        if (program->wait(std::chrono::milliseconds(0))) {
            std::fprintf(stderr, "fillbench: the program ended before its window was filled\n");
            break;
        }
        if (!os2ctl::openBoxes(session).empty()) {
            std::fprintf(stderr, "fillbench: the program reported: %s\n",
                         os2ctl::openBoxes(session).dump().c_str());
            break;
        }
        // Under --wrap the program is a child of the wrapper, with a pid of its own.
        unsigned long frame = shownFrame(session, wrap.empty() ? program->pid() : 0, &guest);
        if (frame == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // The window shows before its records go in; once the thread has taken every message
        // and waits again, every record is in and the paint they caused is done.
        if (session.waitIdle(static_cast<uint32_t>(frame)))
            took = ms(Clock::now() - start);
        if (!os2ctl::openBoxes(session).empty())
            took = -1;
        break;
    }
    // A wrapper (strace -c, perf record) writes what it gathered when the program it runs ends,
    // not when the session's end kills the wrapper: the program is ended first, and the wrapper
    // given time to write.
    if (!wrap.empty() && guest > 0 && !program->wait(std::chrono::milliseconds(0))) {
        ::kill(guest, SIGTERM);
        program->wait(std::chrono::seconds(30));
    }
    session.stop();
    return took;
}

std::string makeFolder(long count) {
    const fs::path testdata = fs::path(OS2_TESTDATA_DIR) / "os2-icons";
    std::vector<fs::path> icons;
    if (fs::is_directory(testdata))
        for (const auto &e : fs::directory_iterator(testdata))
            icons.push_back(e.path());
    std::sort(icons.begin(), icons.end());
    if (icons.empty()) {
        std::fprintf(stderr, "fillbench: no real icons at %s\n", testdata.c_str());
        return {};
    }
    fs::path dir = fs::temp_directory_path() / ("fillbench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (long i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "I%05ld.ICO", i);
        fs::copy_file(icons[static_cast<size_t>(i) % icons.size()], dir / name,
                      fs::copy_options::overwrite_existing);
    }
    return dir.string();
}

} // namespace

int main(int argc, char **argv) {
    long count = 10000;
    int runs = 5;
    std::string folder;
    bool keep = false;
    std::vector<std::string> wrap;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--count" && i + 1 < argc)
            count = std::max(1L, std::atol(argv[++i]));
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--folder" && i + 1 < argc)
            folder = argv[++i];
        else if (a == "--keep")
            keep = true;
        else if (a == "--wrap" && i + 1 < argc) {
            std::istringstream words(argv[++i]);
            for (std::string w; words >> w;)
                wrap.push_back(w);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--count N] [--runs R] [--folder DIR] [--keep] "
                         "[--wrap \"CMD ARGS\"]\n",
                         argv[0]);
            return 2;
        }
    }
    const bool made = folder.empty();
    if (made && (folder = makeFolder(count)).empty())
        return 2;
    std::vector<double> floors, fills, ratios;
    long decoded = 0;
    for (int r = 0; r < runs; ++r) {
        auto [n, t] = floorRun(folder);
        decoded = n;
        floors.push_back(t);
        double f = fillRun(folder, wrap);
        if (f >= 0) {
            fills.push_back(f);
            ratios.push_back(f / t);
            std::fprintf(stderr, "fillbench: round %d: floor %.1f ms, fill %.1f ms, ratio %.2f\n",
                         r + 1, t, f, f / t);
        }
    }
    if (made && !keep)
        fs::remove_all(folder);
    else
        std::fprintf(stderr, "fillbench: the folder is %s\n", folder.c_str());
    if (fills.empty()) {
        std::fprintf(stderr, "fillbench: the program never filled its window\n");
        return 1;
    }
    const double fill = median(fills), floor = median(floors);
    std::printf("%ld icons: floor (list + read + decode, one process) median %.1f ms; Vaskelor "
                "launch to filled window median %.1f ms (%zu of %d runs); ratio %.2f\n",
                decoded, floor, fill, fills.size(), runs, fill / floor);
    // Each round's ratio against the floor measured just before it: how far one round strays.
    std::printf("each round's ratio: median %.2f, lowest %.2f, highest %.2f\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    std::printf("%.1f %.1f\n", fill, floor);
    return 0;
}
