// Export macros of the preference library, on the host's platform switch
// (Util/export.h): the library offers exactly its exported classes and
// functions and keeps its workers, guard and batch class to itself.
//   DMTAVLIN_API     a free function of the interface (the flat exports);
//   DMTAVLIN_CLASS   a class of the interface;
//   DMTAVLIN_MEMBER  each offered member of such a class;
//   DMTAVLIN_LOCAL   a member that stays inside the library.
#pragma once

#include "Util/export.h"

#if defined(DMTAVLIN_BUILDING_LIBRARY)
#define DMTAVLIN_API HOST_EXPORT
#else
#define DMTAVLIN_API HOST_IMPORT
#endif
#define DMTAVLIN_CLASS HOST_CLASS_VISIBLE
#define DMTAVLIN_MEMBER HOST_MEMBER(DMTAVLIN_API)
#define DMTAVLIN_LOCAL HOST_HIDDEN
