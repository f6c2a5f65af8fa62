/* This platform's own calls, for which OS/2 has none. Not part of <os2.h>: a program that uses one
   includes this header and says so, since it will not build against another OS/2. */
#ifndef OS2PLAT_INCLUDED
#define OS2PLAT_INCLUDED

#include "os2def.h"

OS2_EXTERN_C_BEGIN

/* The block of the sub-allocation pool at pbBase that contains pb: its address and size (a
   multiple of 8) when it was handed out by DosSubAllocMem and not given back. The pool's own
   bookkeeping and its free space lie in no block: ERROR_INVALID_ADDRESS. A pool this process has
   not set up with DosSubSetMem is ERROR_INVALID_PARAMETER. */
APIRET APIENTRY Os2SubQueryBlock(PVOID pbBase, PVOID pb, PPVOID ppBlock, PULONG pcbBlock);

OS2_EXTERN_C_END

#endif
