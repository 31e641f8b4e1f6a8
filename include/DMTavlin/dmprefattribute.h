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

class DMTAVLIN_CLASS IDBPrefAttribute : public DMDatabase {
public:
    DMTAVLIN_MEMBER IDBPrefAttribute();
    DMTAVLIN_MEMBER virtual ~IDBPrefAttribute();

    // Every database operation: a transaction that is held but not valid
    // answers -6030 and changes nothing; no transaction or no SQLCA answers
    // Util::Status::GetNullPtrArg(). A statement failure carries the SQLCODE
    // as "DMExtendedError".

    // Reads the row whose preference_name (as set, untrimmed) equals the
    // record's name. Columns that come back NULL leave their fields as they
    // were. No row: -6018 with "DMExtendedError" 100, and every field but the
    // name is reset to 0 or empty.
    DMTAVLIN_MEMBER virtual Util::Status Load(DBMgr::DMTransaction* transaction);
    // Trims the texts and rewrites name, description and company id of the
    // row whose preference_id equals the record's (abm_id is never written);
    // no such row, or preference_id 0: 6042, which is positive.
    DMTAVLIN_MEMBER virtual Util::Status Update(DBMgr::DMTransaction* transaction);
    // Trims the texts, issues a new abm_id and inserts the record as a new
    // row (an empty text is stored as NULL); on success preference_id holds
    // the identity that the database gave the row.
    DMTAVLIN_MEMBER virtual Util::Status Add(DBMgr::DMTransaction* transaction);

    DMTAVLIN_MEMBER void Clear();

    std::int32_t GetPreferenceId() const { return preference_id; }
    void SetPreferenceId(std::int32_t id) { preference_id = id; }
    std::int32_t GetCompanyId() const { return company_id; }
    void SetCompanyId(std::int32_t id) { company_id = id; }

    // Text accessors answer DMDatabase::CopyData: negative when not copied.
    // An out buffer holds the field's full size (17 or 2048 bytes).
    DMTAVLIN_MEMBER std::int32_t GetAbmId(char* out) const;
    DMTAVLIN_MEMBER std::int32_t GetPreferenceName(char* out) const;
    DMTAVLIN_MEMBER std::int32_t SetPreferenceName(const char* name);
    DMTAVLIN_MEMBER std::int32_t GetDescription(char* out) const;
    DMTAVLIN_MEMBER std::int32_t SetDescription(const char* description);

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
