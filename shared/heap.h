/* The shared heap: a 48 KB named shared object, sub-allocated by the kernel, that carries the
   records crossing between the program and the agent. */
#ifndef HEAP_H
#define HEAP_H

#include <os2.h>

extern PBYTE pHeap;

VOID HeapCreate(VOID);
PVOID HeapAlloc(ULONG cb);
VOID HeapFree(PVOID pBlock);
VOID HeapDestroy(VOID);
BOOL HeapIsBlock(PVOID pBlock, ULONG cb);

#endif
