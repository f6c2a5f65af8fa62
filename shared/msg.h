/* The message reporter: every failure reaches the user through here, in a message box that
   carries the deliverable's own title. */
#ifndef MSG_H
#define MSG_H

#include <os2.h>

VOID Msg(PCSZ szFormat, ...);

#endif
