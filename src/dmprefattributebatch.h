// DMPrefAttributeBatch: the bulk path behind DBPreferences'
// BatchLoadCompanyDBPreference and BatchUpdateCompanyDBPreference. Internal
// to the library (not exported). Constructed on the caller's stack for one
// call; it has no fields of its own.
//
// The public layer (dmprefattributebatch.cpp) frames each bulk operation; the
// database layer (dmsqlprefattributebatch.cpp) holds the embedded SQL: a
// counted cursor read of the join of cf_pref_attribute and
// cf_pref_attribute_value in array fetches, and a write through the
// connection's temporary table ZelmoAdminGroup.temp_pref_attribute merged
// into both tables by two set-oriented statements.
//
// Every element of a Records vector handed in must be non-null.
//
// Thread-safety: none of its own; each call runs on the caller's thread in
// the transaction that a DBMgr::DMTransactionHelper holds or supplies.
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

    // Largest number of rows one array fetch of the read asks for.
    static constexpr std::int32_t kMaxFetchRows = 6000;

    DMPrefAttributeBatch() = default;
    virtual ~DMPrefAttributeBatch() {}

    // Appends one record per value row that has a definition (names cut to
    // 47, values to 255 characters); records already in `prefs` stay in
    // front, untouched. Works in the transaction a DMTransactionHelper
    // supplies. Answers what DBAttributeBatchRead answers.
    Util::Status AttributeBatchRead(Records& prefs) const;

    // Issues two new record ids per record (attr_abm_id, value_abm_id) in one
    // memory-mode bracket, then writes every record through
    // DBAttributeBatchWrite. -6030 when the helper holds no transaction or it
    // is not valid; the records are then untouched.
    Util::Status AttributeBatchWrite(Records& prefs, DBMgr::DMTransaction* transaction);

    // Sets *count to the number of rows of the join (0 first, and on failure).
    // Generic failure for a missing or invalid transaction, no SQLCA or no
    // descriptor; -6062 prepare, -6031 open; a failed fetch is the generic
    // failure with "DMExtendedError".
    Util::Status DBAttributeBatchCount(std::int32_t* count) const;

    // Counts, appends that many records (preference_id -1, texts empty) and
    // fills them from the cursor in array fetches of at most kMaxFetchRows
    // rows. A failed count appends nothing; after a later failure the records
    // that no fetch reached keep their initial state. -6062 prepare, -6031
    // open, -6022 fetch, -6226 with "DmDinRowCount" when the cursor ends
    // early.
    Util::Status DBAttributeBatchRead(Records& prefs) const;

    // Inserts the first `count` records into the temporary table, one
    // execution of one prepared insert per record; an empty value goes as
    // NULL. -6032 stops at the first failed row (earlier rows stay).
    Util::Status DBAttributeBatchTempWrite(Records& prefs, std::int32_t count,
                                           DBMgr::DMTransaction* transaction);

    // Empties the temporary table, fills it (DBAttributeBatchTempWrite) and
    // runs the definition merge, then the value merge. -6046 no or invalid
    // transaction, -6087 no SQLCA, -6131 (with "DMExtendedError" and
    // "DMExtendedErrorString") when emptying or a merge answers anything but
    // 0 or 100; each failure stops the steps after it.
    Util::Status DBAttributeBatchWrite(Records& prefs, std::int32_t count,
                                       DBMgr::DMTransaction* transaction);
};
