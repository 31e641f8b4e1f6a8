// The frame that every database operation of the library runs in, written
// once: the record operations' wrapper (reporting scope, transaction helper,
// validity check), the embedded SQL statement pattern (host variables in the
// caller's frame, descriptors in local storage, one prepare-execute-drop,
// the error step, copy-back, SQLCODE to status), and the status codes of the
// record layer. Internal to the library.
//
// A statement is described by a constant table (its text, which host
// variables its input and output descriptors bind and how, and its SQLCODE
// table); the operation that runs it declares its host variables on its own
// stack and hands both to Execute. Nothing here keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "DBMgr/dbmgr.h"
#include "SQLClient/sqlclient.h"
#include "Util/diagnostics.h"
#include "Util/status.h"

namespace dmsql {

// Size of the buffer that receives the client's error text.
inline constexpr int kErrorTextSize = 512;

// --- Status codes of the record layer -------------------------------------------
// Code 0 stands for success (a copy of Util::Status::GetSucceeded()).
struct Outcome {
    std::int32_t code;
    const char* message;
};

inline constexpr Outcome kSuccess{0, nullptr};
inline constexpr Outcome kSourceTooLong{
    -6015, "The length of source string is longer than the required length."};
inline constexpr Outcome kNoRows{-6018, "No Rows were returned from the query."};
inline constexpr Outcome kNoFetchDescriptor{
    -6021, "SQLDA could not be allocated for host array fetch to proceed"};
inline constexpr Outcome kUnknownTransaction{-6030, "Unknown DB transaction failure"};
inline constexpr Outcome kCursorOpenFailed{-6031, "Failed to open database cursor"};
inline constexpr Outcome kNotAdded{-6032, "A record could not be added to a transaction table."};
inline constexpr Outcome kNotLoaded{-6033,
                                    "A record could not be loaded from a transaction table."};
inline constexpr Outcome kNotUpdated{-6034,
                                     "A record could not be updated to the transaction table."};
inline constexpr Outcome kNotDeleted{-6035,
                                     "A record could not be deleted from the transaction table."};
inline constexpr Outcome kNoForeignKey{-6037, "No primary key value for foreign key ."};
// Positive: a notice, not a failure.
inline constexpr Outcome kNoRecord{6042, "There is no record with this record ID"};
inline constexpr Outcome kTooManyRows{-6218, "Too many rows returned."};

// SQLCODEs that some tables single out.
inline constexpr int kSqlNotFound = 100;
inline constexpr int kSqlTooManyRows = -185;
inline constexpr int kSqlNoForeignKey = -194;

// What one statement's SQLCODE becomes. 0 is always success; a SQLCODE named
// in `rules` gives its outcome; every other one (positive warnings included)
// gives `otherwise`.
struct SqlcodeRule {
    int sqlcode;
    Outcome outcome;
};
struct SqlcodeTable {
    std::span<const SqlcodeRule> rules;
    Outcome otherwise;
};

// The status `outcome` stands for: success, or Status(code, message).
Util::Status MakeStatus(const Outcome& outcome);

// The status of `sqlcode` by `table`. Every outcome other than success
// carries "DMExtendedError" = sqlcode.
Util::Status MapSqlcode(const SqlcodeTable& table, int sqlcode);

// --- Reporting sites ------------------------------------------------------------
// Where an operation reports: its source module ("src/dmsqlprefattribute"),
// its qualified name and its full signature text.
struct Site {
    const char* module;
    const char* function;
    const char* signature;
    Util::SourceContext At(std::int32_t line) const { return {module, line, function, signature}; }
};

// The site of the enclosing function, whose qualified name is `function`.
#define DMSQL_SITE(module, function) (::dmsql::Site{(module), (function), __PRETTY_FUNCTION__})

// --- The wrapper of public record operations --------------------------------------
// Opens the reporting scope, holds `transaction` (or one that the database
// manager supplies) in a DMTransactionHelper and, unless that transaction is
// held but not valid (-6030, and `body` does not run), answers
// body(helper.GetTransaction()): the preparation and the database operation.
// A success of a transaction doomed during the call becomes -6030. The status
// is reported before the helper ends.
template <class Body>
Util::Status RunRecordOperation(const Site& site, std::int32_t line,
                                DBMgr::DMTransaction* transaction, Body&& body) {
    Util::LocalOps ops(site.At(line));
    Util::Status status = Util::Status::GetSucceeded();
    DBMgr::DMTransactionHelper helper(nullptr, transaction);
    if (helper.m_pTransaction != nullptr && !helper.m_pTransaction->IsValid()) {
        status = MakeStatus(kUnknownTransaction);
    } else {
        status = std::forward<Body>(body)(helper.GetTransaction());
        // A statement whose failure the error handler judged fatal dooms the
        // transaction even where its own status is absorbed (the record id
        // issued before an insert): what looks like success will be rolled
        // back, so the caller must not be told it succeeded.
        if (status.Succeeded() && helper.m_pTransaction != nullptr &&
            !helper.m_pTransaction->IsValid()) {
            status = MakeStatus(kUnknownTransaction);
        }
    }
    return ops.ReportStatus(status, line);
}

// --- Host variables ----------------------------------------------------------
// One host variable of a statement: storage in the running operation's frame,
// its 16-bit indicator, and the record field it is filled from and copied
// back to. Constructing it clears the variable (0, or an empty text) and its
// indicator.
struct HostVar {
    enum class Kind : std::uint8_t { kInt, kText };

    HostVar(std::int32_t* host, std::int32_t* recordField)
        : kind(Kind::kInt), size(4), data(host), field(recordField) {
        *host = 0;
    }
    template <std::size_t N>
    HostVar(char (&host)[N], char (&recordField)[N])
        : kind(Kind::kText), size(static_cast<std::int16_t>(N)), data(host), field(recordField) {
        static_assert(N > 0 && N <= 32767, "a descriptor length is 16-bit");
        host[0] = 0;
    }

    Kind kind;
    std::int16_t size;  // bytes of the buffer, terminator included; 4 for an integer
    void* data;
    void* field;
    std::int16_t indicator = 0;
};

// One descriptor entry: which host variable (an index into the operation's
// host variables) and the type code it is bound with (460/461 string, 496/497
// integer; the odd codes carry the variable's indicator). Lengths follow
// from the variable: a string its buffer size, an integer 4 in output
// descriptors and 0 in input descriptors.
struct Binding {
    std::uint8_t var;
    std::int16_t sqltype;
};

// How the inputs of a statement are filled from the record.
enum class Use : std::uint8_t {
    // Search keys sent as values, with no NULL test.
    kLoad,
    // Writes: an integer 0 or an empty text bound with an indicator is sent
    // as NULL; a variable bound without indicator is always sent as a value.
    kWrite,
};

inline constexpr int kNoIdentity = -1;

// One statement and everything the pattern needs to run it.
struct Statement {
    const char* text;  // sent byte for byte
    Use use;
    bool verifyVersion;            // db_verify_version_17 right before the statement
    std::span<const Binding> in;   // one entry per distinct host variable, in
    std::span<const Binding> out;  // the order of first appearance
    const SqlcodeTable* statuses;
    // Inserts: the host variable whose record field receives "SELECT
    // @@identity " after the insert answered 0; kNoIdentity otherwise.
    int identityVar;
};

// Largest descriptor built in local storage.
inline constexpr std::size_t kMaxLocalEntries = 5;

// True when every entry of `statement` names one of `varCount` host
// variables with a type this pattern binds (460, 461, 496, 497) and both
// descriptors fit local storage. Statement tables assert it at compile time.
constexpr bool ValidStatement(const Statement& statement, std::size_t varCount) {
    auto valid = [varCount](std::span<const Binding> bindings) {
        if (bindings.size() > kMaxLocalEntries) return false;
        for (const Binding& b : bindings) {
            if (b.var >= varCount) return false;
            if (b.sqltype != DT_STRING && b.sqltype != DT_STRING + 1 && b.sqltype != DT_INT &&
                b.sqltype != DT_INT + 1) {
                return false;
            }
        }
        return true;
    };
    return statement.text != nullptr && statement.statuses != nullptr && valid(statement.in) &&
           valid(statement.out) &&
           (statement.identityVar == kNoIdentity ||
            (statement.identityVar >= 0 &&
             static_cast<std::size_t>(statement.identityVar) < varCount));
}

// A descriptor in the caller's storage (never allocated): eye-catcher
// "SQLDA   ", size 16 + 56 n, n entries allocated and in use, each zeroed and
// then given its type, length, data and (odd types only) indicator.
class LocalSqlda {
public:
    enum class Direction : std::uint8_t { kInput, kOutput };

    // `bindings` holds at most kMaxLocalEntries entries (ValidStatement).
    LocalSqlda(std::span<const Binding> bindings, std::span<HostVar> vars, Direction direction)
        : count_(bindings.size() <= kMaxLocalEntries ? bindings.size() : 0) {
        std::memset(storage_, 0, sizeof(storage_));
        if (count_ == 0) return;
        auto* da = reinterpret_cast<SQLDA*>(storage_);
        std::memcpy(da->sqldaid, "SQLDA   ", 8);
        da->sqldabc = static_cast<std::int32_t>(SQLDASIZE(count_));
        da->sqln = static_cast<std::int16_t>(count_);
        da->sqld = static_cast<std::int16_t>(count_);
        SQLVAR* entries = &da->sqlvar[0];
        for (std::size_t i = 0; i < count_; ++i) {
            const Binding& b = bindings[i];
            HostVar& v = vars[b.var];
            SQLVAR& e = entries[i];
            e.sqltype = b.sqltype;
            if (v.kind == HostVar::Kind::kText) {
                e.sqllen = v.size;
            } else {
                e.sqllen = direction == Direction::kOutput ? 4 : 0;
            }
            e.sqldata = v.data;
            e.sqlind = (b.sqltype & 1) != 0 ? &v.indicator : nullptr;
        }
    }
    LocalSqlda(const LocalSqlda&) = delete;
    LocalSqlda& operator=(const LocalSqlda&) = delete;

    // Null when there are no entries (the statement takes no descriptor).
    SQLDA* get() { return count_ == 0 ? nullptr : reinterpret_cast<SQLDA*>(storage_); }

private:
    alignas(SQLDA) unsigned char storage_[SQLDASIZE(kMaxLocalEntries)];
    std::size_t count_;
};

// The SQLCA of `transaction`, or null when there is no transaction or it has
// none. Asks GetSQLCA once to test and once more to fetch.
SQLCA* AcquireSqlca(DBMgr::DMTransaction* transaction);

// When ca->sqlcode is negative: sqlerror_message into a 512-byte buffer,
// DBManager::ErrorHandler(where, sqlcode, buffer, 0) and, when it answers
// kFatal, transaction->OnFatalError(). Nothing is aborted. Answers the
// SQLCODE read again from the SQLCA.
int HandleError(SQLCA* ca, DBMgr::DMTransaction* transaction, const Util::SourceContext& where);

// Reads the identity that the connection's last insert produced into
// *identity (only when the read answers 0), handling a failed read as
// HandleError does. Answers the read's SQLCODE.
int ReadIdentity(SQLCA* ca, DBMgr::DMTransaction* transaction, const Util::SourceContext& where,
                 std::int32_t* identity);

// Fills the input host variables of `statement` from their record fields.
void FillInputs(const Statement& statement, std::span<HostVar> vars);

// Runs `statement` as one database operation: opens the reporting scope at
// `line` of `site`; no transaction or SQLCA gives the null-argument status;
// fills the inputs, builds both descriptors, (verifies the version,) runs
// dbpp_prepare_exec_drop, handles an error, copies back each output whose
// indicator is exactly 0 whatever the SQLCODE, SetLastSQLCode, maps the
// SQLCODE and, for an insert that answered 0, reads the identity. Answers
// what ReportStatus yields.
Util::Status Execute(const Site& site, std::int32_t line, DBMgr::DMTransaction* transaction,
                     const Statement& statement, std::span<HostVar> vars);

}  // namespace dmsql
