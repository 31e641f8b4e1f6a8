// Module-wide state of libdmhost_util.
//
// The only state this module keeps between calls is its shared empty string,
// built when the module is loaded. The platform's DLL entry point, which does
// nothing but turn off per-thread attach and detach notifications, has no
// counterpart here beyond that: a shared object receives no such notices.

#include "Util/tstring.h"

UTIL_DEFINE_MODULE_EMPTY_STRING()
