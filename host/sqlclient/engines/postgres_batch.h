// Rows held back for one COPY: the PostgreSQL engine's bulk path for inserts
// into this connection's own TEMP tables (the bulk write's work table).
//
// One INSERT ... VALUES a row costs a round trip each (with its savepoint);
// a work table of this connection is seen by no other session, so inside a
// transaction the engine may keep its rows client-side and send them as one
// COPY as soon as anything else happens on the connection (another
// statement, prepare, savepoint, commit...) or the batch grows large. The
// rows keep their order, so the table's insert-order column numbers them as
// the single inserts would.
//
// Only what the server would take for certain is held back: a statement of
// the plain form INSERT INTO name (columns) VALUES ($1, ..., $n) into a TEMP
// table of this session without triggers, rules, keys or checks other than
// the client's own width checks, and a row whose every value fits its column
// (integers in range, NOT NULL, the width in characters, text valid in the
// database's encoding). Any other row first sends what is held and then runs
// as its own statement, so that the server answers it exactly as before.
//
// A failure only the COPY can see (a lost connection, a cancel) fails the
// statement that sent it and dooms the transaction: every later statement
// and the commit fail with it until the rollback, so that the transaction
// stays all or nothing.
//
// postgres_engine.cpp calls in at every point that talks to the server
// (PostgresConnection::FlushBatch); the COPY itself is sent from here.
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace dbcl {

// The INSERT ... VALUES form, parsed: the table and, per parameter ($1 first),
// its column; false for any other statement.
struct PlainInsert {
    std::string table;                 // as written
    std::vector<std::string> columns;  // as the server stores the names
    std::vector<int> column_of_param;  // per parameter, its place in `columns`
};
bool ParsePlainInsert(const std::string& sql, PlainInsert* out);

// What the engine knows of one INSERT text it may hold rows of.
struct BatchTarget {
    enum class Kind : std::uint8_t { kInt2, kInt4, kInt8, kText };
    struct Param {
        Kind kind = Kind::kText;
        bool not_null = false;
        int max_chars = -1;  // the tightest width on its column; -1 none
    };
    PlainInsert form;
    std::string copy_sql;  // COPY table (columns) FROM STDIN
    std::vector<Param> params;
    // The catalog generation it was read in (0: never); usable only then.
    std::uint64_t generation = 0;
    bool usable = false;
};

class PostgresBatch {
public:
    // How text must look to be held: any bytes but NUL (SQL_ASCII), valid
    // UTF-8, or ASCII only (any other encoding, or a client encoding that
    // differs from the database's).
    enum class TextRule : std::uint8_t { kAnyBytes, kUtf8, kAscii };

    // Rows are held up to these sizes, then sent.
    static constexpr std::size_t kMaxRows = 10000;
    static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

    // The target a prepared text names, created (not yet read) at its first
    // request; null for a text that can never be held.
    std::shared_ptr<BatchTarget> TargetOf(const std::string& sql);
    // Texts whose rows are never held (an insert that uses @@identity).
    void Exclude(const std::string& sql) { excluded_.insert(sql); }
    // Statements that may change a table's definition make every target
    // read again before its next row is held.
    void CatalogMayHaveChanged() { ++generation_; }
    std::uint64_t generation() const { return generation_; }

    // True when `params` would be taken by the server for certain.
    bool Fits(const BatchTarget& target, const std::vector<std::optional<std::string>>& params,
              TextRule rule) const;
    // The target rows are held for, or null.
    const BatchTarget* holding() const { return holding_.get(); }
    void Add(std::shared_ptr<BatchTarget> target,
             const std::vector<std::optional<std::string>>& params);
    bool Full() const { return rows_ >= kMaxRows || data_.size() >= kMaxBytes; }
    std::size_t rows() const { return rows_; }
    const std::string& data() const { return data_; }

    // After the rows were sent, or their transaction ended.
    void Clear();
    // A failure while sending: every later call answers it until the
    // transaction ends.
    void Doom(std::int32_t code, std::string message);
    bool doomed() const { return doom_code_ != 0; }
    std::int32_t doom_code() const { return doom_code_; }
    const std::string& doom_message() const { return doom_message_; }
    // Nothing held and nothing doomed: the cheap test of every call.
    bool idle() const { return rows_ == 0 && doom_code_ == 0; }

private:
    std::unordered_map<std::string, std::shared_ptr<BatchTarget>> targets_;
    std::unordered_set<std::string> excluded_;
    std::uint64_t generation_ = 1;
    std::shared_ptr<BatchTarget> holding_;
    std::string data_;  // COPY text format, one line a row
    std::size_t rows_ = 0;
    std::int32_t doom_code_ = 0;
    std::string doom_message_;
};

}  // namespace dbcl
