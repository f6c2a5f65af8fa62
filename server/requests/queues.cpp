// The queue requests: DosCreateQueue, DosOpenQueue, DosWriteQueue, DosReadQueue and
// DosPeekQueue, DosCloseQueue, DosQueryQueue and DosPurgeQueue.
#include "os2values.h"
#include "server.h"

namespace os2server {

// Answers the queue calls by passing each to the queue table with the caller's pid and sending
// back the code it returns, with values where the call has them. A refusal travels as a reply just
// as success does, so the handlers return true either way. Creating is checked against a
// per-process limit before the table is asked. Reading is handed on whole, with the connection and
// sequence number its answer belongs to.
bool Server::queueCreate(const Request &rq, const os2wire::QueueCreate &req) {
    const uint32_t pid = rq.conn.pid;
    if (queues_.ownedBy(pid) >= limits_.queues) {
        log("queue refused: pid " + std::to_string(pid) + " holds its limit of " +
            std::to_string(limits_.queues));
        rq.replyRc(ERROR_QUE_NO_MEMORY);
        return true;
    }
    os2wire::Reply r{};
    r.rc = queues_.create(pid, fieldString(req.name, sizeof req.name), req.priority, &r.value[0]);
    rq.reply(r);
    return true;
}

bool Server::queueOpen(const Request &rq, const os2wire::QueueOpen &req) {
    os2wire::Reply r{};
    r.rc =
        queues_.open(rq.conn.pid, fieldString(req.name, sizeof req.name), &r.value[0], &r.value[1]);
    rq.reply(r);
    return true;
}

bool Server::queueWrite(const Request &rq, const os2wire::QueueWrite &req) {
    const uint32_t pid = rq.conn.pid;
    QueueElement e{0, req.request, req.length, req.address, req.priority, pid};
    os2wire::Reply r{};
    r.rc = queues_.write(pid, req.handle, e);
    rq.reply(r);
    // A failed write added nothing to read, so only a successful one wakes readers. They are found
    // through the queue's owner, since the writer may be another process.
    if (r.rc == NO_ERROR)
        wakeQueueReaders(queues_.ownerOf(req.handle));
    return true;
}

bool Server::queueRead(const Request &rq, const os2wire::QueueRead &req) {
    answerQueueRead(rq.conn, rq.seq, req);
    return true;
}

bool Server::queueQuery(const Request &rq, const os2wire::QueueHandle &req) {
    os2wire::Reply r{};
    r.rc = queues_.count(rq.conn.pid, req.handle, &r.value[0]);
    rq.reply(r);
    return true;
}

bool Server::queuePurge(const Request &rq, const os2wire::QueueHandle &req) {
    rq.replyRc(queues_.purge(rq.conn.pid, req.handle));
    return true;
}

bool Server::queueClose(const Request &rq, const os2wire::QueueHandle &req) {
    rq.replyRc(queues_.close(rq.conn.pid, req.handle));
    return true;
}

} // namespace os2server
