/* The communication block: a four-byte named shared object in which the agent publishes the
   handle of its communication window for the program. */
#ifndef COMMDATA_H
#define COMMDATA_H

#include <os2.h>
#include "protocol.h"

extern PCOMMDATA pCommData;

VOID CommdataCreate(VOID);
VOID CommdataDestroy(VOID);

#endif
