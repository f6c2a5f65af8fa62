// Setup strings: KEY=value pairs separated by semicolons.
//
// Decisions:
// - A value runs to the next semicolon; there is no escape for one. Empty pairs (";;") and
//   pieces without "=" are skipped. Keys compare without regard to case.
// - A value longer than 259 characters refuses the whole string: nothing of it is applied.
// - Keys a class does not know are ignored; every class's wpSetup takes what it knows and hands
//   the string on to its parent's.
// - In a title ("TITLE=", and the title of WinCreateObject) "^" stands for a line break.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wps {

struct SetupPair {
    std::string key;
    std::string value;
};

class Setup {
  public:
    // nullopt, with the reason in *problem, when the string is refused.
    static std::optional<Setup> parse(std::string_view text, std::string *problem = nullptr);

    // The value of a key (the last one when it is given more than once), or null.
    const std::string *find(std::string_view key) const;
    const std::vector<SetupPair> &pairs() const { return pairs_; }

  private:
    std::vector<SetupPair> pairs_;
};

// "YES" or "NO" (any case); false for anything else.
bool parseYesNo(const std::string &value, bool *yes);

// A title as the object functions give it: "^" becomes a line break.
std::string titleFromSetup(std::string_view text);

} // namespace wps
