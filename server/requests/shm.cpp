// The shared-memory requests: DosAllocSharedMem, DosGetNamedSharedMem, DosGetSharedMem,
// DosGiveSharedMem, DosFreeMem and DosQueryMem of a shared object, and the directory through
// which guests find and take named objects themselves.
#include "os2values.h"
#include "server.h"

namespace os2server {

// Serves shared memory by looking objects up by name or address, letting the object table decide
// on the caller's rights, and answering with the object or a refusal. Descriptors travel with the
// replies, so a guest can map what it is told about. Giving an object to another process also
// leaves its base in that process's pendingMaps. The last two handlers share the directory's own
// memory instead of an object, and refuse when there is none to share.
bool Server::shmAlloc(const Request &rq, const os2wire::ShmAlloc &req) {
    const uint32_t pid = rq.conn.pid;
    ShmObject *obj = nullptr;
    std::string name = fieldString(req.name, sizeof req.name);
    uint32_t rc = shm_.allocate(pid, req.size, req.flags, name, &obj);
    std::string upper;
    // The name's claim is let go before rc is looked at, so a failed allocation does not leave the
    // name claimed.
    if (!name.empty() && normaliseName(name, "\\SHAREMEM\\", &upper))
        releaseClaim(upper, pid);
    if (rc != NO_ERROR)
        return rq.refuse(rc);
    replyObject(rq.conn, rq.seq, *obj);
    return true;
}

bool Server::shmGetNamed(const Request &rq, const os2wire::ShmGetNamed &req) {
    openNamed(rq.conn, rq.seq, req);
    return true;
}

bool Server::shmGet(const Request &rq, const os2wire::ShmAddress &req) {
    ShmObject *obj = nullptr;
    if (uint32_t rc = shm_.getGettable(rq.conn.pid, req.base, req.flags, &obj); rc != NO_ERROR)
        return rq.refuse(rc);
    replyObject(rq.conn, rq.seq, *obj);
    return true;
}

bool Server::shmGive(const Request &rq, const os2wire::ShmGive &req) {
    const uint32_t pid = rq.conn.pid;
    Process *target = process(req.pid);
    if (target == nullptr)
        return rq.refuse(ERROR_INVALID_PROCID);
    ShmObject *obj = nullptr;
    os2wire::Reply r{};
    r.rc = shm_.give(pid, req.base, req.pid, req.flags, &obj);
    // Queued only once the gift has succeeded, because obj is set by that call. A process giving
    // to itself gets no entry.
    if (r.rc == NO_ERROR && req.pid != pid)
        target->pendingMaps.push_back(obj->base);
    rq.reply(r);
    return true;
}

bool Server::shmFree(const Request &rq, const os2wire::ShmAddress &req) {
    const uint32_t pid = rq.conn.pid;
    ShmObject *obj = shm_.find(req.base);
    // Only the exact base will do here, not an address within the object. The holder test also
    // matters for the next step, where indexing holders with an absent pid would insert an entry.
    if (obj == nullptr || obj->base != req.base || obj->holders.count(pid) == 0)
        return rq.refuse(ERROR_INVALID_ADDRESS);
    os2wire::Reply r{};
    // Worked out before the release, after which obj is not touched again. A count of 3 answers 2,
    // and a count of 1 answers 0.
    uint32_t remaining = obj->holders[pid] - 1;
    r.rc = shm_.release(pid, req.base);
    r.value[0] = remaining; // 0: this process no longer holds it and may unmap
    rq.reply(r);
    return true;
}

bool Server::shmQuery(const Request &rq, const os2wire::ShmAddress &req) {
    const uint32_t pid = rq.conn.pid;
    ShmObject *obj = shm_.find(req.base);
    // Unlike shmFree, this does not compare the base, so the reply states the object's own base
    // along with its size.
    if (obj == nullptr || !shm_.holds(pid, *obj))
        return rq.refuse(ERROR_INVALID_ADDRESS);
    os2wire::Reply r{};
    r.value[0] = obj->base;
    r.value[1] = obj->size;
    r.value[2] = shm_.accessOf(pid, *obj);
    r.value[3] = obj->flags;
    r.value[4] = obj->offset;
    rq.reply(r, nullptr, 0, &obj->fd, 1);
    return true;
}

bool Server::shmDirectory(const Request &rq, const NoRecord &) {
    ShmDirectory &directory = shm_.directory();
    if (!directory.shared())
        return rq.refuse(ERROR_NOT_SUPPORTED); // the guest asks for every named object instead
    // The order is fixed for the receiver: the directory first, the backing memory second, with
    // their sizes in value[0] and value[1] likewise.
    int fds[2] = {directory.directoryFd(), directory.backingFd()};
    os2wire::Reply r{};
    r.value[0] = static_cast<uint32_t>(sizeof(os2wire::shmdir::Directory));
    r.value[1] = os2wire::kArenaSize;
    rq.reply(r, nullptr, 0, fds, 2);
    return true;
}

bool Server::shmTakes(const Request &rq, const NoRecord &) {
    int takes = rq.conn.process != nullptr ? shm_.directory().takesFd(rq.conn.pid) : -1;
    if (takes < 0)
        return rq.refuse(ERROR_NOT_SUPPORTED);
    os2wire::Reply r{};
    r.value[0] = static_cast<uint32_t>(sizeof(os2wire::shmdir::Takes));
    rq.reply(r, nullptr, 0, &takes, 1);
    return true;
}

} // namespace os2server
