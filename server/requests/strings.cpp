// The string-handle requests (HSTR): adding a string, letting go of one, and reading one.
#include "os2values.h"
#include "server.h"

namespace os2server {

// Adds, removes and reads string handles in one table; adding and removing go by the caller's pid,
// while reading goes by the handle alone.
bool Server::strAdd(const Request &rq, const NoRecord &) {
    std::string text = rq.text();
    // A text as long as the tail filled it to the last byte, leaving no room for an ending zero.
    // "abc" must therefore arrive as 4 bytes, and an empty tail fails too.
    if (text.size() == rq.tail.size() || text.size() > StringHandles::kMaxLength)
        return false;
    if (strings_.heldBy(rq.conn.pid) >= limits_.stringHandles) {
        log("string handle refused: pid " + std::to_string(rq.conn.pid) + " holds its limit of " +
            std::to_string(limits_.stringHandles));
        rq.replyRc(pmError(PMERR_HEAP_OUT_OF_MEMORY));
        return true;
    }
    rq.replyValue(strings_.add(rq.conn.pid, text));
    return true;
}

bool Server::strDelete(const Request &rq, const os2wire::WinRef &ref) {
    bool removed = strings_.remove(rq.conn.pid, ref.hwnd);
    rq.replyRc(removed ? 0 : pmError(PMERR_INVALID_PARAMETERS));
    return true;
}

bool Server::strQuery(const Request &rq, const os2wire::WinRef &ref) {
    auto text = strings_.text(ref.hwnd);
    if (!text)
        return rq.refuse(pmError(PMERR_INVALID_PARAMETERS));
    // The extra byte is the string's ending zero.
    rq.reply(os2wire::Reply{}, text->c_str(), text->size() + 1);
    return true;
}

} // namespace os2server
