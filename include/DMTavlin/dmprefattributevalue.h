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

class DMTAVLIN_API IDBPrefAttributeValue : public DMDatabase {
public:
    IDBPrefAttributeValue();
    virtual ~IDBPrefAttributeValue();

    // Reads the one row of (preference_id, user_name): none -6018, several -6218.
    virtual Util::Status Load(DBMgr::DMTransaction* transaction);
    // Appends every value of (preference_id, user_name) to `values`, keeping
    // what the vector held.
    virtual Util::Status BatchLoad(std::vector<Util::TString>& values,
                                   DBMgr::DMTransaction* transaction);
    // Rewrites every row of (preference_id, user_name); none: -6018.
    virtual Util::Status Update(DBMgr::DMTransaction* transaction);
    // Inserts the record as a new row (an empty user name: the company value).
    virtual Util::Status Add(DBMgr::DMTransaction* transaction);

    // Deletes every row of (preference_id, user_name); none: 6042.
    Util::Status Delete(DBMgr::DMTransaction* transaction);
    // Inserts one row per element under the record's preference_id and user
    // name; stops at the first failed insert. An element of 32000 bytes or
    // more refuses the whole call (-6015) before anything is inserted.
    Util::Status BatchAdd(const std::vector<Util::TString>& values,
                          DBMgr::DMTransaction* transaction);
    // Deletes every value of the record's user, under every preference; the
    // company-wide rows never match.
    Util::Status BatchDelete(DBMgr::DMTransaction* transaction);

    void Clear();

    std::int32_t GetPreferenceId() const { return preference_id; }
    void SetPreferenceId(std::int32_t id) { preference_id = id; }
    std::int32_t GetCompanyId() const { return company_id; }
    void SetCompanyId(std::int32_t id) { company_id = id; }

    // Text accessors answer DMDatabase::CopyData: negative when not copied.
    // An out buffer holds the field's full size (17, 128 or 32000 bytes).
    std::int32_t GetAbmId(char* out) const;
    std::int32_t GetUserNameA(char* out) const;
    std::int32_t SetUserName(const char* name);
    std::int32_t GetPreferenceValue(char* out) const;
    std::int32_t SetPreferenceValue(const char* value);

private:
    // The host variables of one statement (database layer only).
    struct HostVariables;

    DMTAVLIN_LOCAL Util::Status DBAdd(DBMgr::DMTransaction* transaction);
    DMTAVLIN_LOCAL Util::Status DBLoad(DBMgr::DMTransaction* transaction);
    DMTAVLIN_LOCAL Util::Status DBUpdate(DBMgr::DMTransaction* transaction);
    DMTAVLIN_LOCAL Util::Status DBDelete(DBMgr::DMTransaction* transaction);
    DMTAVLIN_LOCAL Util::Status DBBatchLoad(std::vector<Util::TString>& values,
                                            DBMgr::DMTransaction* transaction);
    DMTAVLIN_LOCAL Util::Status DBDeleteAll(DBMgr::DMTransaction* transaction);

    std::int32_t preference_id;
    char abm_id[17];
    char user_name[128];
    char preference_value[32000];
    std::int32_t company_id;
};

}  // namespace DMPrefAttributeValue
