/* The OS/2 programming interface of this platform. Everything is declared whatever INCL_*
   symbols a program defines; they are accepted for compatibility. */
#ifndef OS2_INCLUDED
#define OS2_INCLUDED

#include "os2def.h"
#include "bseerr.h"
#include "bsedos.h"
#if __has_include("pmwin.h")
#include "pmwin.h"
#endif
#if __has_include("wpobject.h")
#include "wpobject.h"
#endif

#endif
