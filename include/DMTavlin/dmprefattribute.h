// DMPrefAttribute::IDBPrefAttribute: the in-memory image of one row of
// cf_pref_attribute, the definition of one named preference.
//
// A plain value object owned by one caller; every database operation runs in
// the transaction it is given (or, given none, answers the null-argument
// status). Never commits or rolls back.
#pragma once

#include <cstdint>

#include "DBCore/dbcore.h"
#include "DBMgr/dbmgr.h"
#include "DMTavlin/export.h"
#include "Util/status.h"

namespace DMPrefAttribute {

class DMTAVLIN_API IDBPrefAttribute : public DMDatabase {
public:
    IDBPrefAttribute();
    virtual ~IDBPrefAttribute();

    // Reads the row whose preference_name equals the record's name. No row:
    // -6018 with "DMExtendedError" 100.
    virtual Util::Status Load(DBMgr::DMTransaction* transaction);
    // Rewrites the row whose preference_id equals the record's; no such row: 6042.
    virtual Util::Status Update(DBMgr::DMTransaction* transaction);
    // Inserts the record as a new row and takes its preference_id from the database.
    virtual Util::Status Add(DBMgr::DMTransaction* transaction);

    void Clear();

    std::int32_t GetPreferenceId() const { return preference_id; }
    void SetPreferenceId(std::int32_t id) { preference_id = id; }
    std::int32_t GetCompanyId() const { return company_id; }
    void SetCompanyId(std::int32_t id) { company_id = id; }

    // Text accessors answer DMDatabase::CopyData: negative when not copied.
    // An out buffer holds the field's full size (17 or 2048 bytes).
    std::int32_t GetAbmId(char* out) const;
    std::int32_t GetPreferenceName(char* out) const;
    std::int32_t SetPreferenceName(const char* name);
    std::int32_t GetDescription(char* out) const;
    std::int32_t SetDescription(const char* description);

private:
    // The host variables of one statement (database layer only).
    struct HostVariables;

    DMTAVLIN_LOCAL Util::Status DBAdd(DBMgr::DMTransaction* transaction);
    DMTAVLIN_LOCAL Util::Status DBLoad(DBMgr::DMTransaction* transaction);
    DMTAVLIN_LOCAL Util::Status DBUpdate(DBMgr::DMTransaction* transaction);

    std::int32_t preference_id;
    char abm_id[17];
    char preference_name[2048];
    char description[2048];
    std::int32_t company_id;
};

}  // namespace DMPrefAttribute
