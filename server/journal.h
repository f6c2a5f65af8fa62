// The journal: what a person would have noticed in the session, as JSON lines appended to
// journal.jsonl in the session directory so tools can read it after the fact. The server keeps
// only the latest lines in memory, and the file is rotated by size: when it passes its limit it
// becomes journal.jsonl.1 (replacing the one before) and a new file begins.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

namespace os2server {

class Journal {
  public:
    static constexpr size_t kTailLines = 4096;
    static constexpr uint64_t kDefaultFileLimit = 8u << 20;

    // `fileLimit` is the size past which the file is rotated.
    explicit Journal(const std::string &path, uint64_t fileLimit = kDefaultFileLimit);
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    // Adds an entry; `kind` names it and `fields` carries the rest (pid included by the caller).
    void add(const std::string &kind, nlohmann::json fields);
    // The latest entries, oldest first.
    const std::deque<std::string> &tail() const { return tail_; }

  private:
    void rotate();

    std::string path_;
    uint64_t fileLimit_;
    uint64_t fileSize_ = 0;
    std::FILE *file_ = nullptr;
    std::deque<std::string> tail_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace os2server
