// Errors of the resource compiler: each carries the place in the script that caused it.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace os2rc {

struct Location {
    std::string file; // as shown to the user; empty for the command line
    int line = 0;     // 1-based; 0 when the error concerns a whole file
};

// One error that stops compilation; notes point at related places such as an earlier definition.
class CompileError : public std::runtime_error {
  public:
    CompileError(Location where, const std::string &message);

    CompileError &note(Location where, std::string message);

    const Location &where() const { return where_; }
    const std::string &message() const { return message_; }

    // "file:line: error: message", one line per note after it, each ending in a newline.
    std::string format() const;

  private:
    Location where_;
    std::string message_;
    std::vector<std::pair<Location, std::string>> notes_;
};

std::string formatLocation(const Location &where);

} // namespace os2rc
