// The statement pattern shared by every database operation of the library;
// see sqlstatement.h. This is the only place where a single-row statement
// meets the SQL client: records describe their statements as tables and
// declare their host variables, and everything between "the transaction"
// and "the status" happens here, in the same order for every statement.
#include "sqlstatement.h"

#include <cstring>
#include <string>

namespace dmsql {

namespace {

constexpr char kIdentityText[] = "SELECT @@identity ";

bool HasIndicator(std::int16_t sqltype) {
    return (sqltype & 1) != 0;
}

// Copies a NUL-terminated text of at most size - 1 characters between two
// buffers of `size` bytes.
void CopyText(char* dest, const char* src, std::size_t size) {
    const std::size_t n = strnlen(src, size - 1);
    std::memcpy(dest, src, n);
    dest[n] = 0;
}

// The text is handed to the client as a writable buffer, as its interface
// asks; the stored text itself stays constant. Every statement runs through
// here, so a text that fits is copied to the stack, not the heap.
class WritableText {
public:
    explicit WritableText(const char* text) {
        const std::size_t n = std::strlen(text);
        if (n < sizeof(small_)) {
            std::memcpy(small_, text, n + 1);
            data_ = small_;
        } else {
            large_.assign(text, n);
            data_ = large_.data();
        }
    }
    WritableText(const WritableText&) = delete;
    WritableText& operator=(const WritableText&) = delete;

    char* data() { return data_; }

private:
    char small_[512];
    std::string large_;
    char* data_;
};

}  // namespace

Util::Status MakeStatus(const Outcome& outcome) {
    if (outcome.code == 0) return Util::Status::GetSucceeded();
    return Util::Status(outcome.code, outcome.message);
}

Util::Status MapSqlcode(const SqlcodeTable& table, int sqlcode) {
    if (sqlcode == 0) return Util::Status::GetSucceeded();
    Outcome outcome = table.otherwise;
    for (const SqlcodeRule& rule : table.rules) {
        if (rule.sqlcode == sqlcode) {
            outcome = rule.outcome;
            break;
        }
    }
    Util::Status status = MakeStatus(outcome);
    status.SetAttribute("DMExtendedError", static_cast<long>(sqlcode));
    return status;
}

SQLCA* AcquireSqlca(DBMgr::DMTransaction* transaction) {
    if (transaction == nullptr || transaction->GetSQLCA() == nullptr) return nullptr;
    return transaction->GetSQLCA();
}

int HandleError(SQLCA* ca, DBMgr::DMTransaction* transaction, const Util::SourceContext& where) {
    if (ca->sqlcode < 0) {
        char message[kErrorTextSize];
        message[0] = 0;
        sqlerror_message(ca, message, kErrorTextSize);
        if (DBMgr::DBManager::ErrorHandler(where, ca->sqlcode, message, 0) == DBMgr::kFatal &&
            transaction != nullptr) {
            transaction->OnFatalError();
        }
    }
    return ca->sqlcode;
}

int ReadIdentity(SQLCA* ca, DBMgr::DMTransaction* transaction, const Util::SourceContext& where,
                 std::int32_t* identity) {
    static constexpr Binding kOut[] = {{0, DT_INT}};
    std::int32_t h_identity;
    HostVar vars[] = {HostVar(&h_identity, identity)};
    LocalSqlda out(kOut, vars, LocalSqlda::Direction::kOutput);

    WritableText text(kIdentityText);
    dbpp_prepare_exec_drop(ca, text.data(), nullptr, out.get());
    const int sqlcode = HandleError(ca, transaction, where);
    if (sqlcode == 0) *identity = h_identity;
    return sqlcode;
}

void FillInputs(const Statement& statement, std::span<HostVar> vars) {
    for (const Binding& b : statement.in) {
        HostVar& v = vars[b.var];
        const bool nullable = statement.use == Use::kWrite && HasIndicator(b.sqltype);
        if (v.kind == HostVar::Kind::kInt) {
            const std::int32_t value = *static_cast<const std::int32_t*>(v.field);
            if (nullable && value == 0) {
                v.indicator = -1;
            } else {
                *static_cast<std::int32_t*>(v.data) = value;
            }
        } else {
            const char* text = static_cast<const char*>(v.field);
            if (nullable && text[0] == 0) {
                v.indicator = -1;
            } else {
                CopyText(static_cast<char*>(v.data), text, static_cast<std::size_t>(v.size));
            }
        }
    }
}

Util::Status Execute(const Site& site, std::int32_t line, DBMgr::DMTransaction* transaction,
                     const Statement& statement, std::span<HostVar> vars) {
    Util::LocalOps ops(site.At(line));
    Util::Status status = Util::Status::GetSucceeded();
    SQLCA* ca = AcquireSqlca(transaction);
    if (ca == nullptr) {
        status = Util::Status::GetNullPtrArg();
        return ops.ReportStatus(status, line);
    }

    FillInputs(statement, vars);
    LocalSqlda in(statement.in, vars, LocalSqlda::Direction::kInput);
    LocalSqlda out(statement.out, vars, LocalSqlda::Direction::kOutput);

    if (statement.verifyVersion) db_verify_version_17(ca);
    WritableText text(statement.text);
    dbpp_prepare_exec_drop(ca, text.data(), in.get(), out.get());
    const Util::SourceContext where = site.At(line);
    const int sqlcode = HandleError(ca, transaction, where);

    for (const Binding& b : statement.out) {
        HostVar& v = vars[b.var];
        if (v.indicator != 0) continue;
        if (v.kind == HostVar::Kind::kInt) {
            *static_cast<std::int32_t*>(v.field) = *static_cast<const std::int32_t*>(v.data);
        } else {
            CopyText(static_cast<char*>(v.field), static_cast<const char*>(v.data),
                     static_cast<std::size_t>(v.size));
        }
    }

    transaction->SetLastSQLCode(sqlcode);
    status = MapSqlcode(*statement.statuses, sqlcode);

    if (sqlcode == 0 && statement.identityVar != kNoIdentity) {
        auto* target = static_cast<std::int32_t*>(vars[statement.identityVar].field);
        const int identityCode = ReadIdentity(ca, transaction, where, target);
        if (identityCode != 0) {
            status = MakeStatus(kNotAdded);
            status.SetAttribute("DMExtendedError", static_cast<long>(identityCode));
        }
    }
    return ops.ReportStatus(status, line);
}

}  // namespace dmsql
