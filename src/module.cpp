// Module-wide state of libDMTavlin.
//
// The only state this library keeps between calls is its shared empty
// string, built when the module is loaded; every Util::TString that the
// library hands out empty points at it. The platform's DLL entry point, which
// only turned off per-thread attach and detach notifications, has no
// counterpart here beyond that: a shared object receives no such notices.

#include "Util/tstring.h"

UTIL_DEFINE_MODULE_EMPTY_STRING()
