/* The C runtime's thread start, as OS/2 compilers provide it. */
#ifndef OS2_PROCESS_H_INCLUDED
#define OS2_PROCESS_H_INCLUDED

#include "os2def.h"

OS2_EXTERN_C_BEGIN

/* Starts a thread running start(arg) on a stack of stack_size bytes (allocated by the runtime
   when stack is NULL); returns the new thread's id, or -1. */
int _beginthread(void (*start)(void *), void *stack, unsigned stack_size, void *arg);
void _endthread(void);

OS2_EXTERN_C_END

#endif
