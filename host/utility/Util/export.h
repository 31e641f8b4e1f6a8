// Visibility macros shared by the host components. Every host component is
// its own shared library built with hidden default visibility; these mark the
// few names each one offers to the modules above it.
#pragma once

#define HOST_EXPORT __attribute__((visibility("default")))
#define HOST_HIDDEN __attribute__((visibility("hidden")))

#if defined(DMHOST_BUILDING_UTIL)
#define UTIL_API HOST_EXPORT
#else
#define UTIL_API HOST_EXPORT
#endif
