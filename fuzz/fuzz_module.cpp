// The shared empty string of each fuzz program (every module that uses
// Util::TString defines one); the ordinary test programs get theirs from the
// test fixtures.
#include "Util/tstring.h"

UTIL_DEFINE_MODULE_EMPTY_STRING()
