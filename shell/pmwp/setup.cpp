#include "setup.h"

#include "model.h"

#include <os2.h>

namespace wps {

std::optional<Setup> Setup::parse(std::string_view text, std::string *problem) {
    Setup s;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(';', pos);
        std::string_view piece =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        size_t eq = piece.find('=');
        if (!piece.empty() && eq != std::string_view::npos && eq > 0) {
            std::string_view value = piece.substr(eq + 1);
            if (value.size() > CCHMAXSETUPVALUE) {
                if (problem != nullptr)
                    *problem = "the value of " + std::string(piece.substr(0, eq)) + " has " +
                               std::to_string(value.size()) + " characters (at most " +
                               std::to_string(CCHMAXSETUPVALUE) + ")";
                return std::nullopt;
            }
            s.pairs_.push_back({std::string(piece.substr(0, eq)), std::string(value)});
        }
        if (end == std::string_view::npos)
            break;
        pos = end + 1;
    }
    return s;
}

const std::string *Setup::find(std::string_view key) const {
    for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it)
        if (sameText(it->key, key))
            return &it->value;
    return nullptr;
}

bool parseYesNo(const std::string &value, bool *yes) {
    if (sameText(value, "YES")) {
        *yes = true;
        return true;
    }
    if (sameText(value, "NO")) {
        *yes = false;
        return true;
    }
    return false;
}

std::string titleFromSetup(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c == '^')
            c = '\n';
    return out;
}

} // namespace wps
