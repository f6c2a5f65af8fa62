// The shared-memory requests: DosAllocSharedMem, DosGetNamedSharedMem, DosGetSharedMem,
// DosGiveSharedMem, DosFreeMem and DosQueryMem of a shared object.
#include "os2values.h"
#include "server.h"

namespace os2server {

bool Server::shmAlloc(const Request &rq, const os2wire::ShmAlloc &req) {
    const uint32_t pid = rq.conn.pid;
    ShmObject *obj = nullptr;
    std::string name = fieldString(req.name, sizeof req.name);
    uint32_t rc = shm_.allocate(pid, req.size, req.flags, name, &obj);
    std::string upper;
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
    if (r.rc == NO_ERROR && req.pid != pid)
        target->pendingMaps.push_back(obj->base);
    rq.reply(r);
    return true;
}

bool Server::shmFree(const Request &rq, const os2wire::ShmAddress &req) {
    const uint32_t pid = rq.conn.pid;
    ShmObject *obj = shm_.find(req.base);
    if (obj == nullptr || obj->base != req.base || obj->holders.count(pid) == 0)
        return rq.refuse(ERROR_INVALID_ADDRESS);
    os2wire::Reply r{};
    uint32_t remaining = obj->holders[pid] - 1;
    r.rc = shm_.release(pid, req.base);
    r.value[0] = remaining; // 0: this process no longer holds it and may unmap
    rq.reply(r);
    return true;
}

bool Server::shmQuery(const Request &rq, const os2wire::ShmAddress &req) {
    const uint32_t pid = rq.conn.pid;
    ShmObject *obj = shm_.find(req.base);
    if (obj == nullptr || obj->holders.count(pid) == 0)
        return rq.refuse(ERROR_INVALID_ADDRESS);
    os2wire::Reply r{};
    r.value[0] = obj->base;
    r.value[1] = obj->size;
    r.value[2] = obj->access[pid];
    r.value[3] = obj->flags;
    rq.reply(r, nullptr, 0, &obj->fd, 1);
    return true;
}

} // namespace os2server
