// The file manager of an open company file: it owns the connection's
// communication area and the connection transaction, and remembers the
// signed-in user in the stored (encoded) form of a user name.
#include <cstring>

#include "DBMgr/companyschema.h"
#include "DBMgr/dbmgr.h"
#include "dbmgr_internal.h"

namespace DBMgr {

IDBFileMgr::~IDBFileMgr() = default;

Util::TString<> IDBFileMgr::EncodeUserName(const char* name) {
    if (name == nullptr) return Util::TString<>();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const char* begin = name;
    const char* end = name + std::strlen(name);
    while (begin < end && blank(*begin)) ++begin;
    while (end > begin && blank(end[-1])) --end;
    Util::TString<> encoded;
    const std::size_t n = static_cast<std::size_t>(end - begin);
    if (n == 0) return encoded;
    encoded.Reserve(n + 1, /*keep=*/false);
    char* out = encoded.MakeWritable();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = begin[i];
        // ASCII only: bytes of multi-byte characters pass unchanged.
        out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    encoded.SetLength(n);
    return encoded;
}

namespace internal {

std::unique_ptr<SQLCA> NewSQLCA() {
    auto ca = std::make_unique<SQLCA>();
    std::memset(ca.get(), 0, sizeof(SQLCA));
    std::memcpy(ca->sqlcaid, "SQLCA", 5);
    ca->sqlcabc = sizeof(SQLCA);
    return ca;
}

CompanyFileMgr::CompanyFileMgr(std::unique_ptr<SQLCA> ca, const char* location, FileType type)
    : ca_(std::move(ca)),
      location_(location != nullptr ? location : ""),
      type_(type),
      transaction_(this, ca_.get()) {
    dbcl_set_history_table(ca_.get(), schema::kHistoryTable);
}

CompanyFileMgr::~CompanyFileMgr() {
    Close();
}

void CompanyFileMgr::Close() {
    if (InUse()) transaction_.FileClosed();
    if (ca_ == nullptr || dbcl_is_connected(ca_.get()) == 0) return;
    if (dbcl_in_transaction(ca_.get()) != 0 && dbcl_rollback(ca_.get()) != 0) {
        // Disconnecting discards the transaction anyway; the failure is
        // still worth a record.
        EmitDatabaseError(__FILE__, __LINE__, "DBMgr::internal::CompanyFileMgr::Close",
                          ca_->sqlcode, ClientMessage(ca_.get()));
    }
    dbcl_disconnect(ca_.get());
}

}  // namespace internal
}  // namespace DBMgr
