// Shared helpers of the os2rc tests: a scratch folder of scripts and byte comparisons.
#pragma once

#include "Compiler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace os2rc::test {

using Bytes = std::vector<std::uint8_t>;

// A fresh temporary folder, removed again with everything in it.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "os2rc-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::filesystem::path &path() const { return root_; }

    std::filesystem::path write(const std::string &name, const std::string &content) const {
        std::filesystem::path file = root_ / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

  private:
    std::filesystem::path root_;
};

inline std::string toString(const Bytes &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

inline Bytes words(std::initializer_list<std::uint16_t> values) {
    Bytes out;
    for (std::uint16_t v : values) {
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return out;
}

inline std::optional<Bytes> find(const CompileOutput &out, std::uint16_t type, std::uint16_t id) {
    for (const Resource &r : out.resources) {
        if (r.type == type && r.id == id) {
            return r.data;
        }
    }
    return std::nullopt;
}

// The smallest file that passes as an OS/2 colour icon: its type tag and a header's worth.
inline std::string tinyIcon(char fill = 'x') {
    return "CI" + std::string(24, fill);
}

// Compiles main.rc, written with the given text into `dir`.
inline CompileOutput compileText(const ScratchDir &dir, const std::string &script,
                                 std::vector<std::filesystem::path> includeDirs = {},
                                 std::vector<std::pair<std::string, std::string>> defines = {}) {
    CompileOptions options;
    options.script = dir.write("main.rc", script);
    options.includeDirs = std::move(includeDirs);
    options.defines = std::move(defines);
    return compileScript(options);
}

// The text of the error a script causes, with the folder left out of file names; "" when the
// script compiles.
inline std::string errorOf(const ScratchDir &dir, const std::string &script) {
    try {
        compileText(dir, script);
    } catch (const CompileError &error) {
        std::string text = error.format();
        const std::string prefix = dir.path().string() + "/";
        for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix)) {
            text.erase(at, prefix.size());
        }
        return text;
    }
    return "";
}

} // namespace os2rc::test
