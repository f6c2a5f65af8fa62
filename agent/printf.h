/* The library's own printf: formatted lines go to the debug print queue "\QUEUES\PRINTF32" when
   a queue viewer has created it, and nowhere otherwise. It takes the place of the standard
   printf everywhere in the library, with the standard declaration, so callers need nothing but
   this header. */
#ifndef PRINTF_H
#define PRINTF_H

#include <stdio.h>

#endif
