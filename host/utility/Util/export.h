// Export macros shared by the host components. Every host component is its
// own shared library (a .so built with hidden default visibility on Linux, a
// DLL on Windows) and offers only the names it marks to the modules above it.
// This header is the one place that knows how each platform marks them:
//   - ELF: visibility("default") on what is offered, "hidden" on the rest.
//   - PE: __declspec(dllexport) while building the module that defines the
//     name, __declspec(dllimport) in the modules that use it; nothing is
//     exported unless marked, so HOST_HIDDEN has nothing to do.
// Each component defines DMHOST_BUILDING_<NAME> while it is built and picks
// its own macro from these (UTIL_API below, SQLCLIENT_API, DBMGR_API...).
//
// A class that keeps members of its own (HOST_HIDDEN) cannot be marked as a
// whole on PE, where that would export every member: such a class carries
// HOST_CLASS_VISIBLE and each offered member HOST_MEMBER(its module's macro).
// On ELF the class is marked and carries its vtable and typeinfo along; on PE
// the module lists those in its .def file.
#pragma once

#if defined(_WIN32)
#define HOST_EXPORT __declspec(dllexport)
#define HOST_IMPORT __declspec(dllimport)
#define HOST_HIDDEN
#define HOST_CLASS_VISIBLE
#define HOST_MEMBER(api) api
#else
#define HOST_EXPORT __attribute__((visibility("default")))
#define HOST_IMPORT __attribute__((visibility("default")))
#define HOST_HIDDEN __attribute__((visibility("hidden")))
#define HOST_CLASS_VISIBLE HOST_EXPORT
#define HOST_MEMBER(api)
#endif

#if defined(DMHOST_BUILDING_UTIL)
#define UTIL_API HOST_EXPORT
#else
#define UTIL_API HOST_IMPORT
#endif
