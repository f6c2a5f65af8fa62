/* Kernel services. */
#ifndef BSEDOS_INCLUDED
#define BSEDOS_INCLUDED

#include "os2def.h"
#include "bseerr.h"
#include "bsememf.h"
#include "bsetask.h"
#include "bsequeue.h"
#if __has_include("bsefile.h")
#include "bsefile.h"
#endif

#endif
