// The one place a request is checked before it is served: the op must be declared
// (OS2WIRE_REQUESTS in wire.h), its sender's role one that may send it, and its payload the size
// its record and what may follow allow. Then its handler gets the record itself; the handlers
// never look at a frame. What is refused is answered here, the same way for every op.
#include "os2values.h"
#include "pm.h"
#include "request.h"
#include "server.h"

#include <cstring>
#include <string>
#include <type_traits>

namespace os2server {
namespace {

// Which module serves a service's requests.
constexpr bool servedByWindowManager(os2wire::Service service) {
    using os2wire::Service;
    switch (service) {
    case Service::kWindows:
    case Service::kMessages:
    case Service::kDirect:
    case Service::kInput:
    case Service::kTimers:
    case Service::kPaint:
    case Service::kDrag:
    case Service::kWindowList:
        return true;
    case Service::kConnection:
    case Service::kSharedMemory:
    case Service::kQueues:
    case Service::kPointers:
    case Service::kStrings:
    case Service::kScreen:
    case Service::kControl:
        return false;
    }
    return false;
}

// Requests whose handlers change nothing at all (no window marked for publishing, no counter,
// no log): a reader answers them under a shared hold of the state, beside other readers.
constexpr bool onlyReads(uint16_t op) {
    switch (op) {
    case os2wire::kOpPing:
    case os2wire::kOpWinQuery:
    case os2wire::kOpWinRelative:
    case os2wire::kOpWinFromId:
    case os2wire::kOpWinFromPoint:
    case os2wire::kOpMapPoints:
    case os2wire::kOpQueryState:
    case os2wire::kOpSwitchQuery:
        return true;
    default:
        return false;
    }
}

template <os2wire::Service S>
using ServedBy = std::conditional_t<servedByWindowManager(S), WindowManager, Server>;

// What the log calls a malformed request of this op.
std::string kindOf(const os2wire::RequestSpec &declared) {
    if (declared.service == os2wire::Service::kDirect)
        return "direct-send mark";
    return declared.op < os2wire::kOpPmFirst ? "request" : "PM request";
}

const char *roleName(uint32_t role) {
    switch (role) {
    case os2wire::kRoleProcess:
        return "a process";
    case os2wire::kRoleThread:
        return "a thread";
    case os2wire::kRoleControl:
        return "the control tool";
    case os2wire::kRoleViewer:
        return "a viewer";
    }
    return "an unknown role";
}

} // namespace

class Dispatcher {
  public:
    static void dispatch(Server &server, Connection &conn, const os2wire::Header &h,
                         const uint8_t *payload) {
        const os2wire::RequestSpec *declared = os2wire::requestSpec(h.op);
        if (declared == nullptr || !os2wire::mayBeSentBy(declared->roles, conn.role)) {
            refuse(server, conn, h, declared);
            return;
        }
        if (!declared->fits(h.size)) {
            malformed(server, conn, h, *declared);
            return;
        }
        Request rq{server, conn, h.seq,
                   std::span<const uint8_t>(payload + declared->recordSize,
                                            h.size - declared->recordSize)};
        if (!serve(server, h.op, rq, payload))
            malformed(server, conn, h, *declared);
    }

    // Serves a request that only reads, under a shared hold of the state; false when it is not
    // one, or not well formed (the exclusive dispatch then refuses it as it refuses any other),
    // or when the process has objects to map first, which only the exclusive path sends.
    static bool dispatchShared(Server &server, Connection &conn, const os2wire::Header &h,
                               const uint8_t *payload, uint16_t answerFlags) {
        if (!conn.helloDone || h.seq == os2wire::kNoAnswer || !onlyReads(h.op))
            return false;
        const os2wire::RequestSpec *declared = os2wire::requestSpec(h.op);
        if (declared == nullptr || !os2wire::mayBeSentBy(declared->roles, conn.role) ||
            !declared->fits(h.size))
            return false;
        if (conn.process != nullptr && !conn.process->pendingMaps.empty())
            return false;
        Request rq{
            server,
            conn,
            h.seq,
            std::span<const uint8_t>(payload + declared->recordSize, h.size - declared->recordSize),
            true,
            answerFlags};
        // A handler that finds its record makes no sense answered nothing and changed nothing.
        return serve(server, h.op, rq, payload);
    }

  private:
    template <typename Owner> static Owner &owner(Server &server) {
        if constexpr (std::is_same_v<Owner, WindowManager>)
            return *server.pm_;
        else
            return server;
    }

    // Reads the record the op declares and hands it to the handler, whose parameter must be of
    // that very type.
    template <typename Record, typename Owner>
    static bool call(Server &server, bool (Owner::*handler)(const Request &, const Record &),
                     const Request &rq, const uint8_t *payload) {
        Record record{};
        if constexpr (os2wire::kRecordSize<Record> != 0)
            std::memcpy(&record, payload, sizeof record);
        // Timers keep their deadlines in the window manager's heap, which the loop looks at
        // after the wake-up; nothing need be re-armed per request.
        return (owner<Owner>(server).*handler)(rq, record);
    }

    // The handler of each declared op, by its name in the declaration.
    static bool serve(Server &server, uint16_t op, const Request &rq, const uint8_t *payload) {
        switch (op) {
#define OS2SERVER_SERVE(Name, number, handler, service, Record, ...)                               \
    case os2wire::kOp##Name:                                                                       \
        return call<os2wire::Record>(server, &ServedBy<os2wire::Service::k##service>::handler, rq, \
                                     payload);
            OS2WIRE_REQUESTS(OS2SERVER_SERVE)
#undef OS2SERVER_SERVE
        }
        return false;
    }

    // An op nobody serves, or one this connection's role may not send. The control tool's
    // requests are refused to everyone else with ERROR_ACCESS_DENIED; anything else is to them
    // as an op that does not exist.
    static void refuse(Server &server, Connection &conn, const os2wire::Header &h,
                       const os2wire::RequestSpec *declared) {
        const bool control = conn.role != os2wire::kRoleControl &&
                             (declared != nullptr ? declared->roles == os2wire::kControlTool
                                                  : os2wire::isControlOp(h.op));
        if (control)
            server.log("refused control request op " + std::to_string(h.op) + " from pid " +
                       std::to_string(conn.pid) + " (not the control tool)");
        else if (declared != nullptr)
            server.log("refused request op " + std::to_string(h.op) + " (" + declared->handler +
                       ") from pid " + std::to_string(conn.pid) + ": not for " +
                       roleName(conn.role));
        else
            server.log("unknown request op " + std::to_string(h.op) + " from pid " +
                       std::to_string(conn.pid));
        if (h.seq != os2wire::kNoAnswer)
            server.replyRc(conn, h.seq, control ? ERROR_ACCESS_DENIED : ERROR_INVALID_FUNCTION);
    }

    // A request whose payload does not fit its op: answered, and the connection is served on.
    // An op that never answers, or a sender that waits for nothing, has the log alone.
    static void malformed(Server &server, Connection &conn, const os2wire::Header &h,
                          const os2wire::RequestSpec &declared) {
        server.log("malformed " + kindOf(declared) + " op " + std::to_string(h.op) + " (" +
                   declared.handler + ") from pid " + std::to_string(conn.pid));
        if (declared.answer == os2wire::Answer::kNone || h.seq == os2wire::kNoAnswer)
            return;
        server.replyRc(conn, h.seq,
                       h.op < os2wire::kOpPmFirst ? ERROR_INVALID_PARAMETER
                                                  : pmError(PMERR_INVALID_PARAMETERS));
    }
};

void Request::reply(const os2wire::Reply &r, const void *extra, size_t size, const int *fds,
                    int nfds) const {
    if (!shared) {
        server.reply(conn, seq, r, extra, size, fds, nfds);
        return;
    }
    // Nothing the loop holds back can wait in the outlet while the state is held shared: the
    // answer goes now. A peer that is gone is found by its reader.
    os2wire::Part parts[2] = {{&r, sizeof r}, {extra, size}};
    if (conn.outlet->queue(os2wire::kOpReply, answerFlags, seq, parts, size != 0 ? 2 : 1))
        conn.outlet->send();
}

void Request::replyRc(uint32_t rc) const {
    os2wire::Reply r{};
    r.rc = rc;
    reply(r);
}

void Request::replyValue(uint32_t value) const {
    os2wire::Reply r{};
    r.value[0] = value;
    reply(r);
}

bool Request::replyJson(const nlohmann::json &answer) const {
    server.replyJson(conn, seq, answer);
    return true;
}

bool Server::dispatchShared(Connection &conn, const os2wire::Header &h, const uint8_t *payload,
                            uint16_t answerFlags) {
    return Dispatcher::dispatchShared(*this, conn, h, payload, answerFlags);
}

void Server::dispatch(Connection &conn, const os2wire::Header &h, const uint8_t *payload, int *,
                      int) {
    if (!conn.helloDone) {
        hello(conn, h, payload);
        return;
    }
    Dispatcher::dispatch(*this, conn, h, payload);
}

} // namespace os2server
