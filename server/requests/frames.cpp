// Frames a guest held back and sent in one: each is checked and served as if it had come on its
// own, in order, by the dispatcher. They wait for no answer, so none is given; the first that is
// not a whole frame ends the batch, and the log says so.
#include "server.h"

namespace os2server {

bool Server::frames(const Request &rq, const NoRecord &) {
    const int fd = rq.conn.fd;
    const uint64_t serial = rq.conn.serial;
    std::span<const uint8_t> rest = rq.tail;
    while (!rest.empty()) {
        os2wire::Header h{};
        if (rest.size() < sizeof h)
            return false;
        std::memcpy(&h, rest.data(), sizeof h);
        if (h.magic != os2wire::kMagic || h.size > rest.size() - sizeof h ||
            h.seq != os2wire::kNoAnswer || h.op == os2wire::kOpFrames)
            return false;
        dispatch(rq.conn, h, rest.data() + sizeof h, nullptr, 0);
        rest = rest.subspan(sizeof h + h.size);
        // A request may end its own connection; what followed it is not served then.
        if (live(fd, serial) == nullptr)
            return true;
    }
    return true;
}

} // namespace os2server
