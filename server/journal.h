// The journal: what a person would have noticed in the session, as JSON lines, kept in memory and
// appended to journal.jsonl in the session directory so tools can read it after the fact.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace os2server {

// Opens a file of the session's record for appending, readable by this user only.
std::FILE *openPrivate(const std::string &path);

class Journal {
  public:
    explicit Journal(const std::string &path);
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    // Adds an entry; `kind` names it and `fields` carries the rest (pid included by the caller).
    void add(const std::string &kind, nlohmann::json fields);
    const std::vector<std::string> &lines() const { return lines_; }

  private:
    std::FILE *file_ = nullptr;
    std::vector<std::string> lines_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace os2server
