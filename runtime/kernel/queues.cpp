// System queues, served by the session's server.
#include "core/fault.h"
#include "core/link.h"

#include <os2.h>

#include <cstring>

namespace {

bool copyName(PCSZ name, char (&field)[260]) {
    size_t len = std::strlen(name);
    if (len >= sizeof field)
        return false;
    std::memcpy(field, name, len + 1);
    return true;
}

uint32_t address(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

APIRET readOrPeek(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData, PPVOID ppbuf, ULONG element,
                  BOOL nowait, PBYTE ppriority, bool peek, ULONG *elementOut) {
    if (pRequest == nullptr || pcbData == nullptr || ppbuf == nullptr)
        return ERROR_INVALID_PARAMETER;
    os2wire::QueueRead req{hq, element, nowait ? 1u : 0u, peek ? 1u : 0u};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpQueueRead, &req, sizeof req, &a))
        return ERROR_QUE_INVALID_HANDLE;
    if (a.reply.rc != NO_ERROR)
        return a.reply.rc;
    pRequest->ulData = a.reply.value[0];
    pRequest->pid = a.reply.value[4];
    *pcbData = a.reply.value[1];
    *ppbuf = reinterpret_cast<PVOID>(static_cast<uintptr_t>(a.reply.value[2]));
    if (ppriority != nullptr)
        *ppriority = static_cast<BYTE>(a.reply.value[3]);
    if (elementOut != nullptr)
        *elementOut = element;
    return NO_ERROR;
}

APIRET simple(uint16_t op, HQUEUE hq, ULONG *value) {
    os2wire::QueueHandle req{hq};
    os2::link::Answer a;
    if (!os2::link::call(op, &req, sizeof req, &a))
        return ERROR_QUE_INVALID_HANDLE;
    if (value != nullptr)
        *value = a.reply.value[0];
    return a.reply.rc;
}

} // namespace

extern "C" {

APIRET APIENTRY DosCreateQueue(PHQUEUE phq, ULONG priority, PCSZ pszName) {
    OS2_FAULT_RC("DosCreateQueue", ERROR_QUE_NO_MEMORY);
    if (phq == nullptr || pszName == nullptr)
        return ERROR_INVALID_PARAMETER;
    os2wire::QueueCreate req{};
    req.priority = priority;
    if (!copyName(pszName, req.name))
        return ERROR_QUE_INVALID_NAME;
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpQueueCreate, &req, sizeof req, &a))
        return ERROR_QUE_NO_MEMORY;
    if (a.reply.rc == NO_ERROR)
        *phq = a.reply.value[0];
    return a.reply.rc;
}

APIRET APIENTRY DosOpenQueue(PPID ppid, PHQUEUE phq, PCSZ pszName) {
    OS2_FAULT_RC("DosOpenQueue", ERROR_QUE_NAME_NOT_EXIST);
    if (ppid == nullptr || phq == nullptr || pszName == nullptr)
        return ERROR_INVALID_PARAMETER;
    os2wire::QueueOpen req{};
    if (!copyName(pszName, req.name))
        return ERROR_QUE_INVALID_NAME;
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpQueueOpen, &req, sizeof req, &a))
        return ERROR_QUE_NAME_NOT_EXIST; // no session, so no queue of that name
    if (a.reply.rc == NO_ERROR) {
        *phq = a.reply.value[0];
        *ppid = a.reply.value[1];
    }
    return a.reply.rc;
}

APIRET APIENTRY DosWriteQueue(HQUEUE hq, ULONG request, ULONG cbData, PVOID pbData,
                              ULONG priority) {
    OS2_FAULT_RC("DosWriteQueue", ERROR_QUE_NO_MEMORY);
    os2wire::QueueWrite req{hq, request, cbData, address(pbData), priority};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpQueueWrite, &req, sizeof req, &a))
        return ERROR_QUE_INVALID_HANDLE;
    return a.reply.rc;
}

APIRET APIENTRY DosReadQueue(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData, PPVOID ppbuf,
                             ULONG element, BOOL wait, PBYTE ppriority, HEV) {
    OS2_FAULT_RC("DosReadQueue", ERROR_QUE_INVALID_HANDLE);
    return readOrPeek(hq, pRequest, pcbData, ppbuf, element, wait == DCWW_NOWAIT, ppriority, false,
                      nullptr);
}

APIRET APIENTRY DosPeekQueue(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData, PPVOID ppbuf,
                             PULONG pelement, BOOL nowait, PBYTE ppriority, HEV) {
    OS2_FAULT_RC("DosPeekQueue", ERROR_QUE_INVALID_HANDLE);
    ULONG element = pelement != nullptr ? *pelement : 0;
    return readOrPeek(hq, pRequest, pcbData, ppbuf, element, nowait == DCWW_NOWAIT, ppriority, true,
                      pelement);
}

APIRET APIENTRY DosQueryQueue(HQUEUE hq, PULONG pcbEntries) {
    OS2_FAULT_RC("DosQueryQueue", ERROR_QUE_INVALID_HANDLE);
    if (pcbEntries == nullptr)
        return ERROR_INVALID_PARAMETER;
    return simple(os2wire::kOpQueueQuery, hq, pcbEntries);
}

APIRET APIENTRY DosPurgeQueue(HQUEUE hq) {
    OS2_FAULT_RC("DosPurgeQueue", ERROR_QUE_INVALID_HANDLE);
    return simple(os2wire::kOpQueuePurge, hq, nullptr);
}

APIRET APIENTRY DosCloseQueue(HQUEUE hq) {
    OS2_FAULT_RC("DosCloseQueue", ERROR_QUE_INVALID_HANDLE);
    return simple(os2wire::kOpQueueClose, hq, nullptr);
}

} // extern "C"
