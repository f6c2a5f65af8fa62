/* The communication thread and its object window "CommWindow", which serve the program's
   requests inside the shell's process. */
#ifndef COMMWIN_H
#define COMMWIN_H

#include <os2.h>

VOID CommwinCreate(PVOID somClass);
VOID CommwinDestroy(VOID);

#endif
