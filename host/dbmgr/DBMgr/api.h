// The export macro of the database manager's shared library.
#pragma once

#include "Util/export.h"

#if defined(DMHOST_BUILDING_DBMGR)
#define DBMGR_API HOST_EXPORT
#else
#define DBMGR_API HOST_IMPORT
#endif
