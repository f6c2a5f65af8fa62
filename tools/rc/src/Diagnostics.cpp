#include "Diagnostics.hpp"

namespace os2rc {

std::string formatLocation(const Location &where) {
    std::string text = where.file.empty() ? std::string("<command line>") : where.file;
    if (where.line > 0) {
        text += ':';
        text += std::to_string(where.line);
    }
    return text;
}

CompileError::CompileError(Location where, const std::string &message)
    : std::runtime_error(formatLocation(where) + ": error: " + message), where_(std::move(where)),
      message_(message) {}

CompileError &CompileError::note(Location where, std::string message) {
    notes_.emplace_back(std::move(where), std::move(message));
    return *this;
}

std::string CompileError::format() const {
    std::string text = formatLocation(where_) + ": error: " + message_ + "\n";
    for (const auto &[where, message] : notes_) {
        text += formatLocation(where) + ": note: " + message + "\n";
    }
    return text;
}

} // namespace os2rc
