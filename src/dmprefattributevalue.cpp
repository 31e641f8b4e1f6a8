// DMPrefAttributeValue::IDBPrefAttributeValue, public layer: construction,
// field access, and the single-row and list operations that check the
// transaction, prepare the text fields and hand over to the database layer
// (dmsqlprefattributevalue.cpp). Callers are the preference service and the
// library's users.
#include "DMTavlin/dmprefattributevalue.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "dmsqlprefattributevalue.h"
#include "sqlstatement.h"

namespace DMPrefAttributeValue {

namespace {
constexpr char kModule[] = "src/dmprefattributevalue";

// The record-id block of a run of inserts, ended on every way out.
class MemoryModeBracket {
public:
    explicit MemoryModeBracket(DBMgr::DMTransaction* t) : t_(t) { DMDatabase::BeginMemoryMode(t_); }
    ~MemoryModeBracket() { DMDatabase::EndMemoryMode(t_, true); }
    MemoryModeBracket(const MemoryModeBracket&) = delete;
    MemoryModeBracket& operator=(const MemoryModeBracket&) = delete;

private:
    DBMgr::DMTransaction* t_;
};
}  // namespace

IDBPrefAttributeValue::IDBPrefAttributeValue() {
    // The widths are part of the row's contract with the database and with
    // every caller that sizes its buffers by them.
    static_assert(sizeof(abm_id) == 17 && sizeof(user_name) == 128 &&
                  sizeof(preference_value) == 32000);
    Clear();
}

IDBPrefAttributeValue::~IDBPrefAttributeValue() {}

void IDBPrefAttributeValue::Clear() {
    preference_id = 0;
    abm_id[0] = 0;
    user_name[0] = 0;
    preference_value[0] = 0;
    company_id = 0;
}

std::int32_t IDBPrefAttributeValue::GetAbmId(char* out) const {
    return CopyData(out, abm_id, sizeof(abm_id));
}

std::int32_t IDBPrefAttributeValue::GetUserNameA(char* out) const {
    return CopyData(out, user_name, sizeof(user_name));
}

std::int32_t IDBPrefAttributeValue::SetUserName(const char* name) {
    return CopyData(user_name, name, sizeof(user_name));
}

std::int32_t IDBPrefAttributeValue::GetPreferenceValue(char* out) const {
    return CopyData(out, preference_value, sizeof(preference_value));
}

std::int32_t IDBPrefAttributeValue::SetPreferenceValue(const char* value) {
    return CopyData(preference_value, value, sizeof(preference_value));
}

Util::Status IDBPrefAttributeValue::Load(DBMgr::DMTransaction* transaction) {
    // The pair is searched as set: no trimming.
    return dmsql::RunRecordOperation(
        DMSQL_SITE(kModule, "DMPrefAttributeValue::IDBPrefAttributeValue::Load"), __LINE__,
        transaction, [this](DBMgr::DMTransaction* t) { return DBLoad(t); });
}

Util::Status IDBPrefAttributeValue::BatchLoad(std::vector<Util::TString<>>& values,
                                              DBMgr::DMTransaction* transaction) {
    return dmsql::RunRecordOperation(
        DMSQL_SITE(kModule, "DMPrefAttributeValue::IDBPrefAttributeValue::BatchLoad"), __LINE__,
        transaction, [this, &values](DBMgr::DMTransaction* t) { return DBBatchLoad(values, t); });
}

Util::Status IDBPrefAttributeValue::Update(DBMgr::DMTransaction* transaction) {
    return dmsql::RunRecordOperation(
        DMSQL_SITE(kModule, "DMPrefAttributeValue::IDBPrefAttributeValue::Update"), __LINE__,
        transaction, [this](DBMgr::DMTransaction* t) {
            DBTrim(abm_id);
            DBTrim(user_name);
            DBTrim(preference_value);
            return DBUpdate(t);
        });
}

Util::Status IDBPrefAttributeValue::Add(DBMgr::DMTransaction* transaction) {
    return dmsql::RunRecordOperation(
        DMSQL_SITE(kModule, "DMPrefAttributeValue::IDBPrefAttributeValue::Add"), __LINE__,
        transaction, [this](DBMgr::DMTransaction* t) {
            DBTrim(abm_id);
            DBTrim(user_name);
            DBTrim(preference_value);
            // Not consulted: the insert's status is the answer.
            GetNextAbmId(abm_id, t);
            return DBAdd(t);
        });
}

Util::Status IDBPrefAttributeValue::Delete(DBMgr::DMTransaction* transaction) {
    return dmsql::RunRecordOperation(
        DMSQL_SITE(kModule, "DMPrefAttributeValue::IDBPrefAttributeValue::Delete"), __LINE__,
        transaction, [this](DBMgr::DMTransaction* t) {
            DBTrim(abm_id);
            DBTrim(user_name);
            DBTrim(preference_value);
            return DBDelete(t);
        });
}

Util::Status IDBPrefAttributeValue::BatchAdd(const std::vector<Util::TString<>>& values,
                                             DBMgr::DMTransaction* transaction) {
    return dmsql::RunRecordOperation(
        DMSQL_SITE(kModule, "DMPrefAttributeValue::IDBPrefAttributeValue::BatchAdd"), __LINE__,
        transaction, [this, &values](DBMgr::DMTransaction* t) {
            // Every element must fit the value field with its terminator. A
            // list that holds a longer one is refused whole, before the
            // record changes or a row is written, so that a caller never
            // finds half a list stored or a value cut short.
            for (const Util::TString<>& value : values) {
                if (value.length() >= sizeof(preference_value)) {
                    return dmsql::MakeStatus(dmsql::kSourceTooLong);
                }
            }
            DBTrim(abm_id);
            DBTrim(user_name);
            DBTrim(preference_value);
            if (values.empty()) return Util::Status::GetSucceeded();
            // Ids come from reserved blocks: one reservation per id moves the
            // sequence row once per element, and on a server every such
            // update inside one transaction leaves a row version that each
            // later update and read walks past, so a long list took time
            // growing with the square of its length.
            std::vector<std::array<char, 17>> ids(values.size());
            {
                const MemoryModeBracket bracket(t);
                for (std::array<char, 17>& id : ids) GetNextAbmId(id.data(), t);
            }
            std::size_t added = 0;
            std::int32_t identity = preference_id;
            Util::Status status = AddValueRows(
                t, ValueRows{preference_id, user_name, company_id, values, ids}, &added, &identity);
            // The record is left as inserting the rows one by one leaves it:
            // holding the last row tried, and, after a success, the identity
            // the last insert read.
            const std::size_t last =
                status.Succeeded() ? values.size() - 1 : std::min(added, values.size() - 1);
            std::memcpy(preference_value, values[last].c_str(), values[last].length() + 1);
            std::memcpy(abm_id, ids[last].data(), sizeof abm_id);
            if (status.Succeeded()) preference_id = identity;
            return status;
        });
}

Util::Status IDBPrefAttributeValue::BatchDelete(DBMgr::DMTransaction* transaction) {
    return dmsql::RunRecordOperation(
        DMSQL_SITE(kModule, "DMPrefAttributeValue::IDBPrefAttributeValue::BatchDelete"), __LINE__,
        transaction, [this](DBMgr::DMTransaction* t) {
            DBTrim(abm_id);
            DBTrim(user_name);
            DBTrim(preference_value);
            return DBDeleteAll(t);
        });
}

}  // namespace DMPrefAttributeValue
