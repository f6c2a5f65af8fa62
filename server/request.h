// A request as its handler gets it, once the dispatcher has checked its size against its
// declaration (OS2WIRE_REQUESTS in wire.h) and that its sender's role may send it: the handler is
// given the record itself, and this, for the connection, the seq to answer and what followed.
#pragma once

#include <algorithm>
#include "wire.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace os2server {

struct Connection;
class Server;

struct Request {
    Server &server;
    Connection &conn;
    uint32_t seq;
    std::span<const uint8_t> tail; // the payload after the record
    // Served by a reader under a shared hold of the state, beside others: its answer goes out
    // at once, carrying these flags, and the handler may change nothing.
    bool shared = false;
    uint16_t answerFlags = 0;

    // The answer, to this request's seq.
    void reply(const os2wire::Reply &r, const void *extra = nullptr, size_t size = 0,
               const int *fds = nullptr, int nfds = 0) const;
    void replyRc(uint32_t rc) const;
    // An answer of one value (value[0]) and rc 0.
    void replyValue(uint32_t value) const;
    // The control tool's answer; true, for the handler to return.
    bool replyJson(const nlohmann::json &answer) const;
    // Answers an error; true, for the handler to return: the request was well formed.
    bool refuse(uint32_t rc) const {
        replyRc(rc);
        return true;
    }

    // The first NUL-terminated string after the record, at most `limit` bytes; without a NUL, all
    // of what follows.
    std::string text(size_t limit = SIZE_MAX) const {
        if (tail.empty())
            return {};
        const char *chars = reinterpret_cast<const char *>(tail.data());
        return std::string(chars, strnlen(chars, std::min(tail.size(), limit)));
    }
    std::string_view bytes() const {
        return {reinterpret_cast<const char *>(tail.data()), tail.size()};
    }
};

// A fixed-size name field, which a hostile client may leave unterminated.
inline std::string fieldString(const char *field, size_t size) {
    return std::string(field, strnlen(field, size));
}

} // namespace os2server
