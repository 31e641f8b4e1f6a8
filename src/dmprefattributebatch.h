// DMPrefAttributeBatch: the bulk path behind DBPreferences'
// BatchLoadCompanyDBPreference and BatchUpdateCompanyDBPreference. Internal
// to the library (not exported). Constructed on the caller's stack for one
// call; it has no fields of its own.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <vector>

#include "DBCore/dbcore.h"
#include "DBMgr/dbmgr.h"
#include "DMTavlin/dbpreferencetag.h"
#include "Util/status.h"

class DMPrefAttributeBatch : public DMDatabase {
public:
    using Records = std::vector<boost::shared_ptr<DBPreferenceTag>>;

    DMPrefAttributeBatch() = default;
    virtual ~DMPrefAttributeBatch() {}

    // Appends one record per joined value row; see the statements in
    // dmsqlprefattributebatch.cpp.
    Util::Status AttributeBatchRead(Records& prefs) const;
    // Issues two record ids per record, fills the temporary table and merges
    // it into both preference tables.
    Util::Status AttributeBatchWrite(Records& prefs, DBMgr::DMTransaction* transaction);

    Util::Status DBAttributeBatchCount(std::int32_t* count) const;
    Util::Status DBAttributeBatchRead(Records& prefs) const;
    Util::Status DBAttributeBatchTempWrite(Records& prefs, std::int32_t count,
                                           DBMgr::DMTransaction* transaction);
    Util::Status DBAttributeBatchWrite(Records& prefs, std::int32_t count,
                                       DBMgr::DMTransaction* transaction);
};
