#include "FileFinder.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace os2rc {

namespace fs = std::filesystem;

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// GCC 12 at -O3 reports a bogus -Wrestrict overlap inside std::string's concatenation of a short
// literal in the error message below (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// Resolves each component of `relative` below `base`, exactly or else ignoring case.
std::optional<fs::path> resolve(const fs::path &base, const fs::path &relative,
                                const Location &where) {
    fs::path current = base;
    for (const fs::path &part : relative) {
        fs::path exact = current / part;
        std::error_code ec;
        if (part == "." || part == ".." || fs::exists(exact, ec)) {
            current = exact;
            continue;
        }
        std::vector<fs::path> matches;
        for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
            if (equalsIgnoreCase(it->path().filename().string(), part.string())) {
                matches.push_back(it->path());
            }
        }
        if (matches.empty()) {
            return std::nullopt;
        }
        if (matches.size() > 1) {
            std::sort(matches.begin(), matches.end());
            throw CompileError(where, "'" + part.string() +
                                          "' matches several files that differ "
                                          "only in case, such as '" +
                                          matches[0].string() + "' and '" + matches[1].string() +
                                          "'");
        }
        current = matches.front();
    }
    return current;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace

std::optional<FoundFile> findFile(std::string_view name, const std::vector<SearchDir> &dirs,
                                  const Location &where) {
    std::string portable(name);
    std::replace(portable.begin(), portable.end(), '\\', '/');
    fs::path wanted(portable);
    std::error_code ec;
    if (wanted.is_absolute()) {
        auto found = resolve(wanted.root_path(), wanted.relative_path(), where);
        if (found && fs::is_regular_file(*found, ec)) {
            return FoundFile{*found, found->string()};
        }
        return std::nullopt;
    }
    for (const SearchDir &dir : dirs) {
        auto found = resolve(dir.dir, wanted, where);
        if (found && fs::is_regular_file(*found, ec)) {
            fs::path shown = fs::path(dir.display) / found->lexically_relative(dir.dir);
            return FoundFile{*found, shown.lexically_normal().string()};
        }
    }
    return std::nullopt;
}

std::string readWholeFile(const fs::path &path, const std::string &display, const Location &where) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw CompileError(where, "cannot open '" + display + "': " + std::strerror(errno));
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        throw CompileError(where, "cannot read '" + display + "': " + std::strerror(errno));
    }
    return content.str();
}

} // namespace os2rc
