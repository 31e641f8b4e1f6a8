// DMPrefAttribute::IDBPrefAttribute, public layer: construction, field
// access, and the operations that check the transaction, prepare the text
// fields and hand over to the database layer (dmsqlprefattribute.cpp).
// Callers are the preference service and the library's users.
#include "DMTavlin/dmprefattribute.h"

#include "sqlstatement.h"

namespace DMPrefAttribute {

namespace {
constexpr char kModule[] = "src/dmprefattribute";
}  // namespace

IDBPrefAttribute::IDBPrefAttribute() {
    // The widths are part of the row's contract with the database and with
    // every caller that sizes its buffers by them.
    static_assert(sizeof(abm_id) == 17 && sizeof(preference_name) == 2048 &&
                  sizeof(description) == 2048);
    Clear();
}

IDBPrefAttribute::~IDBPrefAttribute() {}

void IDBPrefAttribute::Clear() {
    preference_id = 0;
    abm_id[0] = 0;
    preference_name[0] = 0;
    description[0] = 0;
    company_id = 0;
}

std::int32_t IDBPrefAttribute::GetAbmId(char* out) const {
    return CopyData(out, abm_id, sizeof(abm_id));
}

std::int32_t IDBPrefAttribute::GetPreferenceName(char* out) const {
    return CopyData(out, preference_name, sizeof(preference_name));
}

std::int32_t IDBPrefAttribute::SetPreferenceName(const char* name) {
    return CopyData(preference_name, name, sizeof(preference_name));
}

std::int32_t IDBPrefAttribute::GetDescription(char* out) const {
    return CopyData(out, description, sizeof(description));
}

std::int32_t IDBPrefAttribute::SetDescription(const char* text) {
    return CopyData(description, text, sizeof(description));
}

Util::Status IDBPrefAttribute::Load(DBMgr::DMTransaction* transaction) {
    // The name is searched as set: no trimming.
    return dmsql::RunRecordOperation(DMSQL_SITE(kModule, "DMPrefAttribute::IDBPrefAttribute::Load"),
                                     __LINE__, transaction,
                                     [this](DBMgr::DMTransaction* t) { return DBLoad(t); });
}

Util::Status IDBPrefAttribute::Update(DBMgr::DMTransaction* transaction) {
    return dmsql::RunRecordOperation(
        DMSQL_SITE(kModule, "DMPrefAttribute::IDBPrefAttribute::Update"), __LINE__, transaction,
        [this](DBMgr::DMTransaction* t) {
            DBTrim(abm_id);
            DBTrim(preference_name);
            DBTrim(description);
            return DBUpdate(t);
        });
}

Util::Status IDBPrefAttribute::Add(DBMgr::DMTransaction* transaction) {
    return dmsql::RunRecordOperation(DMSQL_SITE(kModule, "DMPrefAttribute::IDBPrefAttribute::Add"),
                                     __LINE__, transaction, [this](DBMgr::DMTransaction* t) {
                                         DBTrim(abm_id);
                                         DBTrim(preference_name);
                                         DBTrim(description);
                                         // Not consulted: without an id the insert still runs
                                         // (abm_id is then sent as NULL) and its status is the
                                         // answer.
                                         GetNextAbmId(abm_id, t);
                                         return DBAdd(t);
                                     });
}

}  // namespace DMPrefAttribute
