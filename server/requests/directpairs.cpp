// The socket pairs the server brokers for direct sends: a sending thread that cannot name the
// receiving thread's socket asks for a pair to it; the receiver gets one end, with the sender's
// pid and tid, over its own connection, and the sender the other in the answer.
#include "os2values.h"
#include "pm.h"
#include "server.h"

#include <unistd.h>

namespace os2server {

bool WindowManager::directPairOpen(const Request &rq, const os2wire::DirectPairOpen &o) {
    // Only a thread can be named to the receiver as the one at the other end.
    if (rq.conn.role != os2wire::kRoleThread)
        return rq.refuse(pmError(PMERR_INVALID_PARAMETERS));
    Connection *receiver = nullptr;
    if (Process *p = server_.process(o.pid); p != nullptr)
        for (Connection *c : p->threads)
            if (c->tid == o.tid)
                if (auto q = queues_.find(c); q != queues_.end() && q->second->hmq != 0)
                    receiver = c;
    // A thread that has ended, or never had a queue, or is none of this session's, takes no
    // sends at all; the sender's send goes to the server, which answers it.
    if (receiver == nullptr || receiver == &rq.conn)
        return rq.refuse(pmError(PMERR_NO_MSG_QUEUE));
    DirectPairs::Made made;
    DirectPairs::Refusal why = DirectPairs::Refusal::kNone;
    if (!pairs_.make(rq.conn, *receiver, &made, &why)) {
        server_.log(
            "direct pair from pid " + std::to_string(rq.conn.pid) + " thread " +
            std::to_string(rq.conn.tid) + " to pid " + std::to_string(o.pid) + " thread " +
            std::to_string(o.tid) + " refused: " +
            (why == DirectPairs::Refusal::kQuota
                 ? "the receiver has " + std::to_string(DirectPairs::kPairsPerReceiver) + " pairs"
                 : std::string("no descriptors")));
        return rq.refuse(pmError(PMERR_HEAP_OUT_OF_MEMORY));
    }
    // The receiver hears of its end before the sender can send on the other.
    os2wire::DirectPairNew n{made.id, rq.conn.pid, rq.conn.tid, 0};
    os2wire::Part part{&n, sizeof n};
    bool handed =
        server_.sendTo(*receiver, os2wire::kOpDirectPairNew, 0, &part, 1, &made.receiverEnd, 1);
    ::close(made.receiverEnd);
    if (!handed) {
        ::close(made.senderEnd);
        pairs_.unmake(made.id);
        server_.log("direct pair to pid " + std::to_string(o.pid) + " thread " +
                    std::to_string(o.tid) + " refused: its connection takes nothing now");
        return rq.refuse(pmError(PMERR_HEAP_OUT_OF_MEMORY));
    }
    os2wire::Reply r{};
    r.value[0] = made.id;
    r.value[1] = o.pid;
    r.value[2] = o.tid;
    rq.reply(r, nullptr, 0, &made.senderEnd, 1);
    ::close(made.senderEnd);
    return true;
}

nlohmann::json WindowManager::sendStats() const {
    return {{"carried", sendsCarried_},
            {"pairs_open", pairs_.open()},
            {"pairs_made", pairs_.made()},
            {"pairs_refused", pairs_.refused()}};
}

} // namespace os2server
