// This test program's shared empty string: it links the utility library
// alone, without the shared fixtures that define it for the other programs.

#include "Util/tstring.h"

UTIL_DEFINE_MODULE_EMPTY_STRING()
