/* heap: size-prefixed, zero-filled blocks in one sub-allocation pool that both processes share
   at the same address. */
#include <os2.h>
#include <os2plat.h>
#include <string.h>

#include "heap.h"
#include "msg.h"

#define HEAP_NAME "\\SHAREMEM\\HULMARSK\\VASKELOR\\HEAP.MEM"
#define HEAP_SIZE 0xC000

/* The block's size is kept in front of it, so that the other process can free it. */
static ULONG cbExtra = sizeof(ULONG);

PBYTE pHeap = NULL;

VOID HeapCreate(VOID) {
    BOOL fAlloced = TRUE;
    ULONG fl;
    APIRET rc;

    rc = DosGetNamedSharedMem((PPVOID)&pHeap, HEAP_NAME, PAG_READ | PAG_WRITE);
    if (rc == NO_ERROR)
        fAlloced = FALSE;
    else if (rc == ERROR_FILE_NOT_FOUND) {
        /* Not committed: the sub-allocator commits pages as blocks need them. */
        rc = DosAllocSharedMem((PPVOID)&pHeap, HEAP_NAME, HEAP_SIZE, PAG_READ | PAG_WRITE);
        if (rc)
            Msg("HeapCreate DosAllocSharedMem failed! rc:%u", rc);
    } else
        Msg("HeapCreate DosGetNamedSharedMem failed! rc:%u", rc);

    if (rc == NO_ERROR) {
        /* Only the process that made the object sets up the pool; the other attaches to it, and
           the kernel serialises the two. */
        fl = DOSSUB_SPARSE_OBJ | DOSSUB_SERIALIZE;
        if (fAlloced)
            fl |= DOSSUB_INIT;
        rc = DosSubSetMem(pHeap, fl, HEAP_SIZE);
        if (rc)
            Msg("DosSubSetMem failed! rc:%u", rc);
    }
}

PVOID HeapAlloc(ULONG cb) {
    ULONG cbBlock = cb + cbExtra;
    PBYTE pBlock = NULL;
    APIRET rc;

    if (!pHeap) {
        Msg("HeapAlloc NO HEAP!");
        return NULL;
    }

    rc = DosSubAllocMem(pHeap, (PPVOID)&pBlock, cbBlock);
    if (rc) {
        Msg("HeapAlloc DosSubAllocMem rc(%u)", rc);
        return NULL;
    }

    /* The pool hands back memory the other process may have scribbled on. */
    memset(pBlock, 0, cbBlock);
    *(PULONG)pBlock = cb;
    return pBlock + cbExtra;
}

VOID HeapFree(PVOID pBlock) {
    /* Computed as a number: the block may well be a null pointer handed in by mistake. */
    PBYTE pb = (PBYTE)((ULONG)pBlock - cbExtra);
    ULONG cbRegion = 1;
    ULONG flMem;
    APIRET rc;

    /* Reading the size prefix of an address that isn't there would bring the process down. */
    rc = DosQueryMem(pb, &cbRegion, &flMem);
    if (rc) {
        Msg("HeapFree DosQueryMem rc(%u)", rc);
        return;
    }

    rc = DosSubFreeMem(pHeap, pb, *(PULONG)pb + cbExtra);
    if (rc)
        Msg("HeapFree DosSubFreeMem rc(%u)", rc);
}

VOID HeapDestroy(VOID) {
    /* Nothing useful can be done about a failure here: the process is letting go anyway. */
    if (pHeap) {
        DosSubUnsetMem(pHeap);
        DosFreeMem(pHeap);
    }
}

/* Whether pBlock is the data of a block that this heap handed out and nobody has freed, with room
   for cb bytes: an address that came in a message from another process is used only then. The
   pool's own bookkeeping knows its blocks; OS/2 has no call that asks it, so this is the
   platform's own. */
BOOL HeapIsBlock(PVOID pBlock, ULONG cb) {
    PVOID pStart = NULL;
    ULONG cbBlock = 0;
    ULONG ulPrefix = (ULONG)pBlock - cbExtra;

    if (!pHeap || (ULONG)pBlock < cbExtra)
        return FALSE;
    if (Os2SubQueryBlock(pHeap, (PVOID)ulPrefix, &pStart, &cbBlock) != NO_ERROR)
        return FALSE;
    if ((ULONG)pStart != ulPrefix || cbBlock < cbExtra || cb > cbBlock - cbExtra)
        return FALSE;
    /* The size the block was asked for: never more than the block itself holds. */
    return *(PULONG)pStart >= cb && *(PULONG)pStart <= cbBlock - cbExtra;
}
