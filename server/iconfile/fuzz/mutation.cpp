// iconfile_mutation: runs the reader over real and generated icons and a few thousand
// deterministic mutations of each (bit flips, truncations, header field overwrites, spliced
// bytes), so every build, sanitised ones included, shows that bad input never crashes it.
//
//   iconfile_mutation [--per-seed N] [--write-seeds DIR] [DIR|FILE]... [--replay DIR|FILE...]
//
// Inputs after --replay (the fuzz corpus kept in the tree: mostly not icons at all) are read once
// each, unmutated; they may be refused, but none may break the reader's promises.
#include "exercise.h"
#include "seeds.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace fs = std::filesystem;
using namespace os2::icon;

namespace {

constexpr std::uint32_t kInteresting[] = {
    0,       1,          2,          0x7F,       0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF,
    0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 12,   16,   40,    64,     513,    0x4142};

std::vector<std::uint8_t> mutate(const std::vector<std::uint8_t> &in, std::mt19937 &rng) {
    std::vector<std::uint8_t> b = in;
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::size_t(rng() % n); };
    // Headers sit in the first hundreds of bytes; aim half the edits there.
    auto where = [&]() {
        return rng() % 2 ? pick(std::min<std::size_t>(b.size(), 256)) : pick(b.size());
    };
    const int edits = 1 + int(rng() % 3);
    for (int e = 0; e < edits && !b.empty(); ++e) {
        switch (rng() % 7) {
        case 0: // bit flip
            b[where()] ^= std::uint8_t(1u << (rng() % 8));
            break;
        case 1: // byte
            b[where()] = std::uint8_t(kInteresting[pick(std::size(kInteresting))]);
            break;
        case 2:
        case 3: { // 16- or 32-bit field
            const std::size_t w = rng() % 2 ? 2 : 4;
            if (b.size() < w)
                break;
            std::size_t at = where();
            at = std::min(at, b.size() - w);
            std::uint32_t v = kInteresting[pick(std::size(kInteresting))];
            if (rng() % 4 == 0)
                v = std::uint32_t(b.size() + pick(9)) - 4; // offsets near the end
            for (std::size_t i = 0; i < w; ++i)
                b[at + i] = std::uint8_t(v >> (8 * i));
            break;
        }
        case 4: // truncation
            b.resize(pick(b.size()));
            break;
        case 5: { // delete or duplicate a run
            const std::size_t at = pick(b.size()), n = 1 + pick(16);
            if (rng() % 2)
                b.erase(b.begin() + std::ptrdiff_t(at),
                        b.begin() + std::ptrdiff_t(std::min(b.size(), at + n)));
            else
                b.insert(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at),
                         b.begin() + std::ptrdiff_t(std::min(b.size(), at + n)));
            break;
        }
        default: // copy a run from elsewhere over a header
            if (b.size() > 8) {
                const std::size_t from = pick(b.size() - 4),
                                  to = pick(std::min<std::size_t>(b.size() - 4, 128));
                std::memmove(&b[to], &b[from], 4);
            }
        }
    }
    return b;
}

bool readFile(const fs::path &p, std::vector<std::uint8_t> &out) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

int main(int argc, char **argv) {
    int perSeed = 150;
    std::string seedDir;
    std::vector<fuzz::Seed> seeds = fuzz::generatedSeeds();
    std::vector<fuzz::Seed> replays;
    std::vector<fuzz::Seed> *into = &seeds;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--replay") {
            into = &replays;
        } else if (a == "--per-seed" && i + 1 < argc) {
            perSeed = std::atoi(argv[++i]);
        } else if (a == "--write-seeds" && i + 1 < argc) {
            seedDir = argv[++i];
        } else {
            std::error_code ec;
            std::vector<fs::path> paths;
            if (fs::is_directory(a, ec)) {
                for (const auto &e : fs::directory_iterator(a, ec))
                    if (e.is_regular_file())
                        paths.push_back(e.path());
            } else if (fs::is_regular_file(a, ec)) {
                paths.push_back(a);
            } else {
                std::printf("iconfile_mutation: %s is absent, skipped\n", a.c_str());
            }
            std::sort(paths.begin(), paths.end());
            for (const fs::path &p : paths) {
                std::vector<std::uint8_t> data;
                if (!readFile(p, data)) {
                    std::fprintf(stderr, "iconfile_mutation: cannot read %s\n", p.c_str());
                    return 1;
                }
                into->emplace_back(p.filename().string(), std::move(data));
            }
        }
    }
    if (!seedDir.empty()) {
        fs::create_directories(seedDir);
        for (const auto &[name, data] : seeds) {
            std::ofstream out(fs::path(seedDir) / name, std::ios::binary);
            out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
        }
        return 0;
    }

    int failed = 0;
    std::size_t inputs = 0, read = 0;
    for (const auto &[name, data] : seeds) {
        // Every seed must read as it is; only its mutations may be refused.
        if (!fuzz::exercise(data)) {
            std::printf("FAILED: seed %s does not read: %s\n", name.c_str(),
                        IconFile::parse(data).error().c_str());
            ++failed;
            continue;
        }
        std::mt19937 rng(std::uint32_t(std::hash<std::string>{}(name)&0xFFFFFFFF) ^ 0x1C0u);
        for (int i = 0; i < perSeed; ++i) {
            ++inputs;
            read += fuzz::exercise(mutate(data, rng)) ? 1 : 0;
        }
    }
    std::size_t replayRead = 0;
    for (const auto &replay : replays)
        replayRead += fuzz::exercise(replay.second) ? 1 : 0;
    std::printf("iconfile_mutation: %zu seeds, %zu mutated inputs, %zu read as icons, %zu "
                "refused with an error; %zu corpus inputs replayed, %zu read as icons\n",
                seeds.size(), inputs, read, inputs - read, replays.size(), replayRead);
    std::printf("%zu passed, %d failed\n", seeds.size() - std::size_t(failed), failed);
    return failed == 0 ? 0 : 1;
}
