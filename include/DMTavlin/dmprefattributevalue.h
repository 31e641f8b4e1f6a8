// DMPrefAttributeValue::IDBPrefAttributeValue: the in-memory image of one row
// of cf_pref_attribute_value, the value of one preference for the whole
// company (empty user name) or for one user, and the list operations over
// every row of a (preference_id, user_name) pair.
//
// A plain value object owned by one caller; every database operation runs in
// the transaction it is given. Never commits or rolls back.
#pragma once

#include <cstdint>
#include <vector>

#include "DBCore/dbcore.h"
#include "DBMgr/dbmgr.h"
#include "DMTavlin/export.h"
#include "Util/status.h"
#include "Util/tstring.h"

namespace DMPrefAttributeValue {

class DMTAVLIN_CLASS IDBPrefAttributeValue : public DMDatabase {
public:
    DMTAVLIN_MEMBER IDBPrefAttributeValue();
    DMTAVLIN_MEMBER virtual ~IDBPrefAttributeValue();

    // Every database operation: a transaction that is held but not valid
    // answers -6030 and changes nothing; no transaction or no SQLCA answers
    // Util::Status::GetNullPtrArg(). A statement failure carries the SQLCODE
    // as "DMExtendedError". An empty user_name selects the company-wide row
    // (user_name NULL), never a row stored under an empty name.

    // Reads the one row of (preference_id, user_name), both as set
    // (untrimmed): none -6018 (abm_id, value and company id reset), several
    // -6218. Columns that come back NULL leave their fields as they were.
    DMTAVLIN_MEMBER virtual Util::Status Load(DBMgr::DMTransaction* transaction);
    // Appends every value of (preference_id, user_name) to `values`, in the
    // database's order, keeping what the vector held; a NULL or empty value
    // is appended as an empty string. On failure what was appended stays.
    DMTAVLIN_MEMBER virtual Util::Status BatchLoad(std::vector<Util::TString<>>& values,
                                                   DBMgr::DMTransaction* transaction);
    // Trims the texts and rewrites every row of (preference_id, user_name);
    // none: -6018.
    DMTAVLIN_MEMBER virtual Util::Status Update(DBMgr::DMTransaction* transaction);
    // Trims the texts, issues a new abm_id and inserts the record as a new
    // row (an empty user name: the company value; an empty value: NULL).
    // preference_id then holds what the database answers as the identity
    // of the insert, which for this table is 0.
    DMTAVLIN_MEMBER virtual Util::Status Add(DBMgr::DMTransaction* transaction);

    // Deletes every row of (preference_id, user_name); none: 6042.
    DMTAVLIN_MEMBER Util::Status Delete(DBMgr::DMTransaction* transaction);
    // Inserts one row per element under the record's preference_id, user
    // name and company id, each with its own abm_id; stops at the first
    // failed insert (the rows before it stay). An element of 32000 bytes or
    // more refuses the whole call (-6015) before anything is inserted or
    // changed. Afterwards preference_value holds the last value tried and
    // preference_id what the last insert answered as its identity.
    DMTAVLIN_MEMBER Util::Status BatchAdd(const std::vector<Util::TString<>>& values,
                                          DBMgr::DMTransaction* transaction);
    // Deletes every value of the record's user, under every preference; the
    // company-wide rows never match.
    DMTAVLIN_MEMBER Util::Status BatchDelete(DBMgr::DMTransaction* transaction);

    DMTAVLIN_MEMBER void Clear();

    std::int32_t GetPreferenceId() const { return preference_id; }
    void SetPreferenceId(std::int32_t id) { preference_id = id; }
    std::int32_t GetCompanyId() const { return company_id; }
    void SetCompanyId(std::int32_t id) { company_id = id; }

    // Text accessors answer DMDatabase::CopyData: negative when not copied.
    // An out buffer holds the field's full size (17, 128 or 32000 bytes).
    DMTAVLIN_MEMBER std::int32_t GetAbmId(char* out) const;
    DMTAVLIN_MEMBER std::int32_t GetUserNameA(char* out) const;
    DMTAVLIN_MEMBER std::int32_t SetUserName(const char* name);
    DMTAVLIN_MEMBER std::int32_t GetPreferenceValue(char* out) const;
    DMTAVLIN_MEMBER std::int32_t SetPreferenceValue(const char* value);

private:
    // The host variables of one statement (database layer only).
    struct HostVariables;

    DMTAVLIN_LOCAL Util::Status DBAdd(DBMgr::DMTransaction* transaction);
    DMTAVLIN_LOCAL Util::Status DBLoad(DBMgr::DMTransaction* transaction);
    DMTAVLIN_LOCAL Util::Status DBUpdate(DBMgr::DMTransaction* transaction);
    DMTAVLIN_LOCAL Util::Status DBDelete(DBMgr::DMTransaction* transaction);
    DMTAVLIN_LOCAL Util::Status DBBatchLoad(std::vector<Util::TString<>>& values,
                                            DBMgr::DMTransaction* transaction);
    DMTAVLIN_LOCAL Util::Status DBDeleteAll(DBMgr::DMTransaction* transaction);

    std::int32_t preference_id;
    char abm_id[17];
    char user_name[128];
    char preference_value[32000];
    std::int32_t company_id;
};

}  // namespace DMPrefAttributeValue
