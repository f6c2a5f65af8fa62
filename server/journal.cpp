#include "journal.h"

#include <cstdio>
#include <ctime>
#include <sys/stat.h>

namespace os2server {

Journal::Journal(const std::string &path, uint64_t fileLimit)
    : path_(path), fileLimit_(fileLimit), file_(std::fopen(path.c_str(), "a")) {
    struct stat st {};
    if (file_ != nullptr && ::fstat(fileno(file_), &st) == 0)
        fileSize_ = static_cast<uint64_t>(st.st_size);
}

Journal::~Journal() {
    if (file_ != nullptr)
        std::fclose(file_);
}

void Journal::rotate() {
    std::fclose(file_);
    // A reader that has the old file open goes on reading it to its end under the new name.
    std::rename(path_.c_str(), (path_ + ".1").c_str());
    file_ = std::fopen(path_.c_str(), "a");
    fileSize_ = 0;
}

void Journal::add(const std::string &kind, nlohmann::json fields) {
    auto elapsed = std::chrono::steady_clock::now() - start_;
    fields["kind"] = kind;
    fields["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    fields["time"] = static_cast<long long>(std::time(nullptr));
    // Texts from guests are code page 850 bytes, not UTF-8; never let one abort the server.
    std::string line = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (file_ != nullptr) {
        if (fileSize_ > 0 && fileSize_ + line.size() + 1 > fileLimit_)
            rotate();
        if (file_ != nullptr) {
            std::fputs(line.c_str(), file_);
            std::fputc('\n', file_);
            std::fflush(file_);
            fileSize_ += line.size() + 1;
        }
    }
    tail_.push_back(std::move(line));
    if (tail_.size() > kTailLines)
        tail_.pop_front();
}

} // namespace os2server
