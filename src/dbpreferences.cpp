// DBPreferences, the preference service that the host application calls,
// and the flat exports that forward to it.
//
// Every operation runs one fixed frame: it opens a reporting scope, starts
// from the generic failed status, takes one transaction from a
// DMTransactionHelper for the whole call (a read call asks for a read
// transaction: readtransaction.h), refuses to work on a CIndex file
// (or with no company file open), upper-cases the preference name on its own
// copy and then drives the two record classes: the definition
// (DMPrefAttribute::IDBPrefAttribute, found by name, created on first write)
// and the value rows (DMPrefAttributeValue::IDBPrefAttributeValue, found by
// preference id and user name). Each record operation's status replaces the
// result; every exit hands the result to the scope with its own line.
//
// Below this file sit only the record classes and the host libraries; no
// statement is written here. The bulk entry points hand over to
// DMPrefAttributeBatch and do nothing else.
#include "DMTavlin/dbpreferences.h"

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <utility>

#include "DBMgr/dbmgr.h"
#include "DMTavlin/dmprefattribute.h"
#include "DMTavlin/dmprefattributevalue.h"
#include "DMTavlin/dmtavlin_flat.h"
#include "Util/diagnostics.h"
#include "Util/memory.h"
#include "dmprefattributebatch.h"
#include "readtransaction.h"
#include "sqlstatement.h"

// The flat exports reach the private workers through this one friend; it is
// not exported (hidden visibility) and holds nothing.
struct DBPreferencesAccess {
    static Util::Status GetDBPreference(Util::TString<> name, Util::TString<>& value,
                                        DBPreferences::PrefType type) {
        return DBPreferences::GetDBPreference(std::move(name), value, type);
    }
    static Util::Status SetDBPreference(Util::TString<> name, const Util::TString<>& value,
                                        DBPreferences::PrefType type) {
        return DBPreferences::SetDBPreference(std::move(name), value, type);
    }
    static Util::Status GetDBPreference(Util::TString<> name, std::vector<Util::TString<>>& values,
                                        DBPreferences::PrefType type) {
        return DBPreferences::GetDBPreference(std::move(name), values, type);
    }
    static Util::Status SetDBPreference(Util::TString<> name,
                                        const std::vector<Util::TString<>>& values,
                                        DBPreferences::PrefType type) {
        return DBPreferences::SetDBPreference(std::move(name), values, type);
    }
};

namespace {

constexpr char kSourceFile[] = "src/dbpreferences";

// The one place that names the sticky report settings.
constexpr char kStickyPrefix[] = "REPORTS.STICKY";
constexpr char kStickyFormat[] = "%s.%s.%s.%d";

// Width of the value record's value field, terminator included: a single
// value passes through a buffer of this size, so it holds at most 31999 bytes.
constexpr std::size_t kValueBufferSize = 32000;

// Where an operation reports: its qualified name and full signature.
struct Site {
    const char* function;
    const char* signature;
};

constexpr Site kGetSingle{"DBPreferences::GetDBPreference",
                          "Util::Status DBPreferences::GetDBPreference(Util::TString<> name, "
                          "Util::TString<>& value, DBPreferences::PrefType type)"};
constexpr Site kSetSingle{"DBPreferences::SetDBPreference",
                          "Util::Status DBPreferences::SetDBPreference(Util::TString<> name, "
                          "const Util::TString<>& value, DBPreferences::PrefType type)"};
constexpr Site kGetList{"DBPreferences::GetDBPreference",
                        "Util::Status DBPreferences::GetDBPreference(Util::TString<> name, "
                        "std::vector<Util::TString<>>& values, DBPreferences::PrefType type)"};
constexpr Site kSetList{
    "DBPreferences::SetDBPreference",
    "Util::Status DBPreferences::SetDBPreference(Util::TString<> name, "
    "const std::vector<Util::TString<>>& values, DBPreferences::PrefType type)"};
constexpr Site kGetForUser{
    "DBPreferences::GetDBPreferenceForUser",
    "Util::Status DBPreferences::GetDBPreferenceForUser(Util::TString<> name, "
    "Util::TString<>& value, Util::TString<> userName)"};
constexpr Site kSetForUser{
    "DBPreferences::SetDBPreferenceForUser",
    "Util::Status DBPreferences::SetDBPreferenceForUser(Util::TString<> name, "
    "const Util::TString<>& value, Util::TString<> userName)"};
constexpr Site kBatchLoad{"DBPreferences::BatchLoadCompanyDBPreference",
                          "Util::Status DBPreferences::BatchLoadCompanyDBPreference("
                          "std::vector<boost::shared_ptr<DBPreferenceTag>>& prefs)"};
constexpr Site kBatchUpdate{"DBPreferences::BatchUpdateCompanyDBPreference",
                            "Util::Status DBPreferences::BatchUpdateCompanyDBPreference("
                            "std::vector<boost::shared_ptr<DBPreferenceTag>>& prefs)"};
constexpr Site kGuard{"InCIndex", "bool InCIndex()"};
constexpr Site kPurge{"DeleteAllDBPreferenceForUser",
                      "void DeleteAllDBPreferenceForUser(const Util::TString<> userName)"};

Util::SourceContext At(const Site& site, std::int32_t line) {
    return Util::SourceContext(kSourceFile, line, site.function, site.signature);
}

// The library's assertion: hands the negated condition to the functor, which
// reports a failed one and never stops the program; answers the condition.
bool Assert(Util::Ops::AssertFunctor& functor, bool condition, const char* format, ...) {
    va_list args;
    va_start(args, format);
    functor.ProcessAssertMessage(!condition, format, args);
    va_end(args);
    return condition;
}

// True when the open file is a CIndex file, which holds no preferences. With
// no file open there is nothing to ask: the answer is false, and the callers
// refuse the call for that reason of their own.
bool InCIndex() {
    DBMgr::IDBFileMgr* fileMgr = DBMgr::DBManager::GetActiveFileMgr();
    Util::Ops::AssertFunctor functor(Util::GetOps(), kSourceFile, __LINE__, kGuard.function,
                                     kGuard.signature, Util::Ops::kEventAssert);
    if (fileMgr == nullptr) return false;
    const bool cindex = fileMgr->GetFileType() == DBMgr::kCIndexFile;
    Assert(functor, !cindex, "Why a DBPreferences method is called on CIndex file?");
    return cindex;
}

// The guard of the frame: true when the call must end with the generic failed
// status, on a CIndex file or with no company file open. Otherwise leaves the
// active file manager in `fileMgr`.
bool Refused(DBMgr::IDBFileMgr*& fileMgr) {
    if (InCIndex()) return true;
    fileMgr = DBMgr::DBManager::GetActiveFileMgr();
    return fileMgr == nullptr;
}

// True for a name that no read could ever find again: empty or nothing but
// blanks, which the definition's add trims away entirely.
bool BlankName(const char* name, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (name[i] != ' ') return false;
    }
    return true;
}
bool BlankName(const Util::TString<>& name) {
    return BlankName(name.c_str(), name.length());
}

// Upper-cases `name` in place over its whole length, after making its block
// private so that the caller's string (which shares it) keeps its case.
void UpperCase(Util::TString<>& name) {
    char* text = name.MakeWritable();
    const std::size_t n = name.length();
    for (std::size_t i = 0; i < n; ++i) {
        text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    }
}

// Whose value rows an operation addresses: the signed-in user's (stored as the
// file manager names them), the company's (no user name), or a named user's
// (stored in the file manager's encoding).
class Owner {
public:
    static Owner Of(DBPreferences::PrefType type) {
        return Owner(type == DBPreferences::UserPref ? Kind::kSignedIn : Kind::kCompany, nullptr);
    }
    static Owner Named(const Util::TString<>& userName) { return Owner(Kind::kNamed, &userName); }

    // Sets the record's user name; answers the setter (negative: not stored).
    std::int32_t ApplyTo(DMPrefAttributeValue::IDBPrefAttributeValue& record,
                         DBMgr::IDBFileMgr& fileMgr) const {
        switch (kind_) {
            case Kind::kSignedIn:
                return record.SetUserName(fileMgr.GetCurrentUserName());
            case Kind::kCompany:
                return record.SetUserName(nullptr);
            case Kind::kNamed:
                break;
        }
        Util::TString<> encoded = DBMgr::IDBFileMgr::EncodeUserName(named_->c_str());
        const std::int32_t set = record.SetUserName(encoded.c_str());
        encoded.Release();
        return set;
    }

private:
    enum class Kind { kSignedIn, kCompany, kNamed };
    Owner(Kind kind, const Util::TString<>* named) : kind_(kind), named_(named) {}

    Kind kind_;
    const Util::TString<>* named_;
};

// Armed once a write call has passed its argument checks: when the call
// ends in failure, whatever it wrote before the failure is undone, so a
// failed write leaves the stored values as they were, a list never half
// replaced. The transaction decides how far back that goes: a helper that
// began it rolls it all back; one that joined a transaction its caller holds
// goes back only to the savepoint it marked, and the caller keeps its earlier
// work. Declared after the helper, so it acts before the helper ends.
class UndoOnFailure {
public:
    UndoOnFailure(const DBMgr::DMTransactionHelper& helper, const Util::Status& result)
        : transaction_(helper.GetTransaction()), result_(result) {}
    UndoOnFailure(const UndoOnFailure&) = delete;
    UndoOnFailure& operator=(const UndoOnFailure&) = delete;
    ~UndoOnFailure() {
        if (!result_.Succeeded() && transaction_ != nullptr) transaction_->OnFatalError();
    }

private:
    DBMgr::DMTransaction* transaction_;
    const Util::Status& result_;
};

// The single-value read: the definition by name, then the owner's value row.
// `value` changes only on success.
Util::Status ReadSingle(const Site& site, Util::TString<> name, Util::TString<>& value,
                        const Owner& owner) {
    Util::LocalOps ops(At(site, __LINE__));
    Util::Status result = Util::Status::GetFailed();
    const ReadTransaction helper;
    // Nothing past the text's terminator is ever read from the buffer, and
    // the value's copy brings its own terminator: filling all of it would
    // cost more than the rest of the read together.
    char buffer[kValueBufferSize];
    buffer[0] = 0;

    DBMgr::IDBFileMgr* fileMgr = nullptr;
    if (Refused(fileMgr)) return ops.ReportStatus(result, __LINE__);
    if (BlankName(name)) return ops.ReportStatus(result, __LINE__);
    UpperCase(name);
    DMPrefAttribute::IDBPrefAttribute attribute;
    DMPrefAttributeValue::IDBPrefAttributeValue record;

    if (attribute.SetPreferenceName(name.c_str()) < 0) return ops.ReportStatus(result, __LINE__);
    result = attribute.Load(helper.GetTransaction());
    if (!result.Succeeded()) return ops.ReportStatus(result, __LINE__);

    record.SetPreferenceId(attribute.GetPreferenceId());
    if (owner.ApplyTo(record, *fileMgr) < 0) {
        result = Util::Status::GetFailed();
        return ops.ReportStatus(result, __LINE__);
    }
    result = record.Load(helper.GetTransaction());
    if (!result.Succeeded()) return ops.ReportStatus(result, __LINE__);

    if (record.GetPreferenceValue(buffer) < 0) {
        result = Util::Status::GetFailed();
        return ops.ReportStatus(result, __LINE__);
    }
    // An empty buffer gives the shared empty string.
    value.Assign(buffer, std::strlen(buffer));
    return ops.ReportStatus(result, __LINE__);
}

// The single-value write: creates the definition on first write, then adds or
// updates the owner's value row.
Util::Status WriteSingle(const Site& site, Util::TString<> name, const Util::TString<>& value,
                         const Owner& owner) {
    Util::LocalOps ops(At(site, __LINE__));
    Util::Status result = Util::Status::GetFailed();
    DBMgr::DMTransactionHelper helper(nullptr, nullptr);
    // As in the read: nothing past the terminator is ever read.
    char buffer[kValueBufferSize];
    buffer[0] = 0;

    DBMgr::IDBFileMgr* fileMgr = nullptr;
    if (Refused(fileMgr)) return ops.ReportStatus(result, __LINE__);
    if (BlankName(name)) return ops.ReportStatus(result, __LINE__);
    // Checked before anything is read, so that a refused value leaves no
    // definition behind.
    if (value.length() >= kValueBufferSize) {
        result = dmsql::MakeStatus(dmsql::kSourceTooLong);
        return ops.ReportStatus(result, __LINE__);
    }
    std::memcpy(buffer, value.c_str(), value.length());
    buffer[value.length()] = 0;
    UpperCase(name);
    DMPrefAttribute::IDBPrefAttribute attribute;
    DMPrefAttributeValue::IDBPrefAttributeValue record;

    if (attribute.SetPreferenceName(name.c_str()) < 0) return ops.ReportStatus(result, __LINE__);
    const UndoOnFailure undo(helper, result);
    result = attribute.Load(helper.GetTransaction());
    if (result.GetStatusCode() == dmsql::kNoRows.code) {
        result = attribute.Add(helper.GetTransaction());
    }
    if (!result.Succeeded()) return ops.ReportStatus(result, __LINE__);

    record.SetPreferenceId(attribute.GetPreferenceId());
    if (owner.ApplyTo(record, *fileMgr) < 0) {
        result = Util::Status::GetFailed();
        return ops.ReportStatus(result, __LINE__);
    }
    // A found row fills the record, old value included; the new value then
    // replaces that in the record whatever the load answered.
    result = record.Load(helper.GetTransaction());
    const Util::Status loaded = result;
    if (record.SetPreferenceValue(buffer) < 0) {
        result = Util::Status::GetFailed();
        return ops.ReportStatus(result, __LINE__);
    }
    if (loaded.GetStatusCode() == dmsql::kNoRows.code) {
        result = record.Add(helper.GetTransaction());
    } else if (loaded.Succeeded()) {
        result = record.Update(helper.GetTransaction());
    }
    return ops.ReportStatus(result, __LINE__);
}

// printf-style text through the host's formatter; empty when it gives none.
__attribute__((format(printf, 1, 2))) Util::TString<> Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = Util::FormatStringV(format, args);
    va_end(args);
    Util::TString<> out;
    if (text != nullptr) {
        out = text;
        Util::GetMemoryManager().Free(text);
    }
    return out;
}

Util::TString<> StickyName(const char* first, const char* second, int number) {
    return Format(kStickyFormat, kStickyPrefix, first, second, number);
}

}  // namespace

// --- Single values --------------------------------------------------------------

Util::Status DBPreferences::GetCompanyDBPreference(Util::TString<> name, Util::TString<>& value) {
    return GetDBPreference(std::move(name), value, CompanyPref);
}

Util::Status DBPreferences::GetUserDBPreference(Util::TString<> name, Util::TString<>& value) {
    return GetDBPreference(std::move(name), value, UserPref);
}

Util::Status DBPreferences::SetCompanyDBPreference(Util::TString<> name,
                                                   const Util::TString<>& value) {
    return SetDBPreference(std::move(name), value, CompanyPref);
}

Util::Status DBPreferences::SetUserDBPreference(Util::TString<> name,
                                                const Util::TString<>& value) {
    return SetDBPreference(std::move(name), value, UserPref);
}

Util::Status DBPreferences::GetDBPreference(Util::TString<> name, Util::TString<>& value,
                                            PrefType type) {
    return ReadSingle(kGetSingle, std::move(name), value, Owner::Of(type));
}

Util::Status DBPreferences::SetDBPreference(Util::TString<> name, const Util::TString<>& value,
                                            PrefType type) {
    return WriteSingle(kSetSingle, std::move(name), value, Owner::Of(type));
}

// --- Lists ----------------------------------------------------------------------

Util::Status DBPreferences::GetCompanyDBPreference(Util::TString<> name,
                                                   std::vector<Util::TString<>>& values) {
    return GetDBPreference(std::move(name), values, CompanyPref);
}

Util::Status DBPreferences::GetUserDBPreference(Util::TString<> name,
                                                std::vector<Util::TString<>>& values) {
    return GetDBPreference(std::move(name), values, UserPref);
}

Util::Status DBPreferences::SetCompanyDBPreference(Util::TString<> name,
                                                   const std::vector<Util::TString<>>& values) {
    return SetDBPreference(std::move(name), values, CompanyPref);
}

Util::Status DBPreferences::SetUserDBPreference(Util::TString<> name,
                                                const std::vector<Util::TString<>>& values) {
    return SetDBPreference(std::move(name), values, UserPref);
}

Util::Status DBPreferences::GetDBPreference(Util::TString<> name,
                                            std::vector<Util::TString<>>& values, PrefType type) {
    Util::LocalOps ops(At(kGetList, __LINE__));
    Util::Status result = Util::Status::GetFailed();
    const ReadTransaction helper;

    DBMgr::IDBFileMgr* fileMgr = nullptr;
    if (Refused(fileMgr)) return ops.ReportStatus(result, __LINE__);
    if (BlankName(name)) return ops.ReportStatus(result, __LINE__);
    UpperCase(name);
    // From here on the vector holds only what this call puts into it.
    values.clear();
    DMPrefAttribute::IDBPrefAttribute attribute;
    DMPrefAttributeValue::IDBPrefAttributeValue record;

    if (attribute.SetPreferenceName(name.c_str()) < 0) return ops.ReportStatus(result, __LINE__);
    result = attribute.Load(helper.GetTransaction());
    if (!result.Succeeded()) return ops.ReportStatus(result, __LINE__);

    record.SetPreferenceId(attribute.GetPreferenceId());
    if (Owner::Of(type).ApplyTo(record, *fileMgr) < 0) {
        result = Util::Status::GetFailed();
        return ops.ReportStatus(result, __LINE__);
    }
    result = record.BatchLoad(values, helper.GetTransaction());
    return ops.ReportStatus(result, __LINE__);
}

Util::Status DBPreferences::SetDBPreference(Util::TString<> name,
                                            const std::vector<Util::TString<>>& values,
                                            PrefType type) {
    Util::LocalOps ops(At(kSetList, __LINE__));
    Util::Status result = Util::Status::GetFailed();
    DBMgr::DMTransactionHelper helper(nullptr, nullptr);

    DBMgr::IDBFileMgr* fileMgr = nullptr;
    if (Refused(fileMgr)) return ops.ReportStatus(result, __LINE__);
    if (BlankName(name)) return ops.ReportStatus(result, __LINE__);
    // The old list goes before the new one is added: an element that cannot
    // be stored must refuse the call while the old list is still whole.
    for (const Util::TString<>& value : values) {
        if (value.length() >= kValueBufferSize) {
            result = dmsql::MakeStatus(dmsql::kSourceTooLong);
            return ops.ReportStatus(result, __LINE__);
        }
    }
    UpperCase(name);
    DMPrefAttribute::IDBPrefAttribute attribute;
    DMPrefAttributeValue::IDBPrefAttributeValue record;

    if (attribute.SetPreferenceName(name.c_str()) < 0) return ops.ReportStatus(result, __LINE__);
    const UndoOnFailure undo(helper, result);
    result = attribute.Load(helper.GetTransaction());
    if (result.GetStatusCode() == dmsql::kNoRows.code) {
        result = attribute.Add(helper.GetTransaction());
    }
    if (!result.Succeeded()) return ops.ReportStatus(result, __LINE__);

    record.SetPreferenceId(attribute.GetPreferenceId());
    if (Owner::Of(type).ApplyTo(record, *fileMgr) < 0) {
        result = Util::Status::GetFailed();
        return ops.ReportStatus(result, __LINE__);
    }
    result = record.Delete(helper.GetTransaction());
    // 6042: there was no old list, which is no reason to stop.
    if (!result.Succeeded() && result.GetStatusCode() != dmsql::kNoRecord.code) {
        return ops.ReportStatus(result, __LINE__);
    }
    result = record.BatchAdd(values, helper.GetTransaction());
    return ops.ReportStatus(result, __LINE__);
}

// --- Named users ----------------------------------------------------------------

Util::Status DBPreferences::GetDBPreferenceForUser(Util::TString<> name, Util::TString<>& value,
                                                   Util::TString<> userName) {
    return ReadSingle(kGetForUser, std::move(name), value, Owner::Named(userName));
}

Util::Status DBPreferences::SetDBPreferenceForUser(Util::TString<> name,
                                                   const Util::TString<>& value,
                                                   Util::TString<> userName) {
    return WriteSingle(kSetForUser, std::move(name), value, Owner::Named(userName));
}

// --- Sticky report settings ---------------------------------------------------------

Util::TString<> DBPreferences::GetStickyReportPreference(const char* first, const char* second,
                                                         int number) {
    Util::TString<> result;
    // A failed read leaves `result` empty, which is this function's answer
    // for every failure; the status has been reported inside.
    GetDBPreference(StickyName(first, second, number), result, UserPref);
    return result;
}

bool DBPreferences::GetStickyReportPreferenceBool(const char* first, const char* second, int number,
                                                  bool defaultValue) {
    const Util::TString<> text = GetStickyReportPreference(first, second, number);
    if (text.empty()) return defaultValue;
    return text.c_str()[0] == 'Y';
}

void DBPreferences::SetStickyReportPreference(const char* first, const char* second, int number,
                                              const char* value) {
    const Util::TString<> text(value);
    SetDBPreference(StickyName(first, second, number), text, UserPref);
}

void DBPreferences::SetStickyReportPreferenceBool(const char* first, const char* second, int number,
                                                  bool value) {
    SetStickyReportPreference(first, second, number, value ? "Y" : "N");
}

// --- Bulk -----------------------------------------------------------------------

Util::Status DBPreferences::BatchLoadCompanyDBPreference(
    std::vector<boost::shared_ptr<DBPreferenceTag>>& prefs) {
    Util::LocalOps ops(At(kBatchLoad, __LINE__));
    Util::Status status = Util::Status::GetFailed();
    const DMPrefAttributeBatch batch;
    status = batch.AttributeBatchRead(prefs);
    return ops.ReportStatus(status, __LINE__);
}

Util::Status DBPreferences::BatchUpdateCompanyDBPreference(
    std::vector<boost::shared_ptr<DBPreferenceTag>>& prefs) {
    Util::LocalOps ops(At(kBatchUpdate, __LINE__));
    Util::Status status = Util::Status::GetFailed();
    for (const boost::shared_ptr<DBPreferenceTag>& pref : prefs) {
        const char* text = pref != nullptr ? pref->preference_name : "";
        if (BlankName(text, ::strnlen(text, sizeof pref->preference_name))) {
            return ops.ReportStatus(status, __LINE__);
        }
    }
    DBMgr::DMTransactionHelper helper(nullptr, nullptr);
    const UndoOnFailure undo(helper, status);
    DMPrefAttributeBatch batch;
    status = batch.AttributeBatchWrite(prefs, helper.GetTransaction());
    return ops.ReportStatus(status, __LINE__);
}

// --- Flat exports ---------------------------------------------------------------
// Each forwards copies of its by-value strings, assigns the answer to the
// caller's status (overwriting it) and drops its own strings.

extern "C" {

void GetCompanyDBPreference(Util::Status& status, Util::TString<> name, Util::TString<>& value) {
    status = DBPreferencesAccess::GetDBPreference(name, value, DBPreferences::CompanyPref);
    name.Release();
}

void GetCompanyDBPreferenceArray(Util::Status& status, Util::TString<> name,
                                 std::vector<Util::TString<>>& values) {
    status = DBPreferencesAccess::GetDBPreference(name, values, DBPreferences::CompanyPref);
    name.Release();
}

void GetUserDBPreference(Util::Status& status, Util::TString<> name, Util::TString<>& value) {
    status = DBPreferencesAccess::GetDBPreference(name, value, DBPreferences::UserPref);
    name.Release();
}

void GetUserDBPreferenceArray(Util::Status& status, Util::TString<> name,
                              std::vector<Util::TString<>>& values) {
    status = DBPreferencesAccess::GetDBPreference(name, values, DBPreferences::UserPref);
    name.Release();
}

void SetCompanyDBPreference(Util::Status& status, Util::TString<> name,
                            const Util::TString<>& value) {
    status = DBPreferencesAccess::SetDBPreference(name, value, DBPreferences::CompanyPref);
    name.Release();
}

void SetCompanyDBPreferenceArray(Util::Status& status, Util::TString<> name,
                                 const std::vector<Util::TString<>>& values) {
    status = DBPreferencesAccess::SetDBPreference(name, values, DBPreferences::CompanyPref);
    name.Release();
}

void SetUserDBPreference(Util::Status& status, Util::TString<> name, const Util::TString<>& value) {
    status = DBPreferencesAccess::SetDBPreference(name, value, DBPreferences::UserPref);
    name.Release();
}

void SetUserDBPreferenceArray(Util::Status& status, Util::TString<> name,
                              const std::vector<Util::TString<>>& values) {
    status = DBPreferencesAccess::SetDBPreference(name, values, DBPreferences::UserPref);
    name.Release();
}

void GetDBPreferenceForUser(Util::Status& status, Util::TString<> name, Util::TString<>& value,
                            Util::TString<> userName) {
    status = DBPreferences::GetDBPreferenceForUser(name, value, userName);
    name.Release();
    userName.Release();
}

void SetDBPreferenceForUser(Util::Status& status, Util::TString<> name,
                            const Util::TString<>& value, Util::TString<> userName) {
    status = DBPreferences::SetDBPreferenceForUser(name, value, userName);
    name.Release();
    userName.Release();
}

// The purge has a smaller frame of its own: no reporting scope and no status
// for the caller; a failure shows only as a message naming the user as the
// caller gave it.
void DeleteAllDBPreferenceForUser(const Util::TString<> userName) {
    if (InCIndex()) return;
    Util::Status status = Util::Status::GetFailed();
    DMPrefAttributeValue::IDBPrefAttributeValue record;
    DBMgr::DMTransactionHelper helper(nullptr, nullptr);
    // With no company file open nothing can be deleted: the failed status
    // stands and the message says so.
    if (DBMgr::DBManager::GetActiveFileMgr() != nullptr) {
        Util::TString<> encoded = DBMgr::IDBFileMgr::EncodeUserName(userName.c_str());
        const std::int32_t set = record.SetUserName(encoded.c_str());
        encoded.Release();
        if (set >= 0) {
            const UndoOnFailure undo(helper, status);
            status = record.BatchDelete(helper.GetTransaction());
        }
    }
    if (!status.Succeeded()) {
        Util::Ops::MessageFunctor message(Util::GetOps(), Util::Ops::kLevelInfo,
                                          Util::Ops::kEventDatabase, kSourceFile, __LINE__,
                                          kPurge.function, kPurge.signature);
        message("Delete Tavlin failed for user %s", userName.c_str());
    }
}

}  // extern "C"
