// What both sides of the benchmarks share: the workload (names, values,
// sizes), filling a company file with it through a plain SQLite connection,
// temporary folders, the schema check and the peak-memory probe.
//
// The library and the SQLite floor run the same paths on files with the same
// rows, so their times can be set side by side: the files are filled with the
// same SQL whichever side owns them, and every mutating benchmark changes its
// file the same way on both sides.
#pragma once

#include <sqlite3.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DMTavlin/dbpreferencetag.h"

namespace bench {

// The signed-in user, as the host signs in and as the value rows store it
// (the file manager's encoding: ASCII letters in lower case).
inline constexpr char kUser[] = "Bench User";
inline constexpr char kStoredUser[] = "bench user";
// Another user whose rows sit next to the benchmark user's, so a purge has
// to pick its rows out from among others.
inline constexpr char kOtherStoredUser[] = "other user";

// Sizes of the fixtures.
inline constexpr int kSingleNames = 1000;  // names of the single-value paths
inline constexpr int kPurgeValues = 10000;

// Names as the library stores them (upper case). Family is one word.
std::string PrefName(const char* family, int i);
// A value text that differs by row and by round, so that every write of a
// benchmark changes what is stored.
std::string ValueText(int i, int round);

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Fills a company file through `db`, a plain SQLite connection to it. Each
// call is one transaction; record ids are drawn from dm_abm_sequence as the
// host would issue them. A failure throws std::runtime_error with SQLite's
// message: a fixture that cannot be built must stop the run, not skew it.
class Filler {
public:
    explicit Filler(sqlite3* db) : db_(db) {}
    // `count` names of `family`, each with a company-wide value, a value of
    // kStoredUser and one of kOtherStoredUser when `users` is set.
    void Singles(const char* family, int count, bool users);
    // One name holding a company-wide list of `count` values.
    void List(const std::string& name, int count);
    // `count` names of `family`, each with one company-wide value.
    void Bulk(const char* family, int count);
    // A value of `storedUser` for each of the first `count` names of
    // `family` (which must exist), for the purge.
    void UserValues(const char* family, int count, const char* storedUser);
    // The definition ids and names of `family`, in id order.
    std::vector<std::pair<std::int32_t, std::string>> Definitions(const char* family);

    void Exec(const std::string& sql);
    sqlite3* db() const { return db_; }
    std::int64_t Scalar(const std::string& sql);

private:
    std::int64_t ReserveIds(std::int64_t count);
    void Fail(const std::string& what);
    sqlite3* db_;
};

// Binds text that outlives the statement's step.
inline void BindText(sqlite3_stmt* stmt, int index, const char* text, std::size_t size) {
    sqlite3_bind_text64(stmt, index, text, size, SQLITE_STATIC, SQLITE_UTF8);
}

inline void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
    BindText(stmt, index, text.data(), text.size());
}

// Copies column `column` into a NUL-terminated field of `size` bytes, cut to fit.
inline void CopyField(sqlite3_stmt* stmt, int column, char* field, std::size_t size) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    if (text == nullptr) {
        field[0] = 0;
        return;
    }
    std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
    if (n > size - 1) n = size - 1;
    std::memcpy(field, text, n);
    field[n] = 0;
}

// Ids have 16 digits (the sequence never passes 9999999999999999).
inline void FormatAbmId(char* out, long long id) {
    char buffer[24];
    std::snprintf(buffer, sizeof(buffer), "%016lld", id);
    std::memcpy(out, buffer, 16);
    out[16] = 0;
}

// Opens a plain connection to an existing file (throws on failure).
sqlite3* OpenRaw(const std::string& path);

// What the schema of a company file is, for telling whether the floor works
// on the same tables and indexes as the library: every table's columns
// (name, type, NOT NULL, default, key) and foreign keys, whether it has an
// autoincrement key, every index's table, uniqueness and key columns or
// expressions, and the
// journal mode. Whitespace of the CREATE texts does not count; the SQL
// client's own tables (dbcl_*) and SQLite's (sqlite_*) are left out.
std::string SchemaFingerprint(const std::string& path);

// Every row of the library's tables (definitions and values) in a fixed
// order, and whether the record id sequence is past every id they hold, as
// text: two files that did the same work answer the same.
std::string DumpTables(Filler& f);

// The company file the host makes, as SQL: every CREATE statement of a file
// that DBManager::CreateCompanyFile made (its SQL client's own dbcl_ tables
// left out) and INSERTs of the rows it starts with. The floors make their
// files with it, so that they work on exactly the library's tables,
// constraints and indexes. Set once by main before any side opens a file.
void SetCompanySchema(std::string sql);
const std::string& CompanySchema();  // throws when it was not set
std::string CompanySchemaOf(const std::string& path);

using TagVector = std::vector<boost::shared_ptr<DBPreferenceTag>>;

// Records for a bulk write: for each (id, name), a record with that id (-1
// for a name that has no definition yet) and ValueText(i, round).
TagVector MakeTags(const std::vector<std::pair<std::int32_t, std::string>>& names, int round);
// `count` records of names that no file holds yet.
TagVector MakeNewTags(const char* family, int count, int round);

// What one record of a bulk read costs by itself: the structure and the
// shared_ptr control block that the default deleter uses.
std::size_t RecordOwnBytes();

// The peak-memory probe, run in a process of its own: `fill(path)` builds a
// company file of `rows` bulk rows in a child process (so that none of the
// filling's memory is counted), `open(path)` opens it and answers the bulk
// call to measure, a read or a write (`kind`); the call's peak resident
// growth is measured (VmHWM after it against VmRSS before it, the
// high-water mark reset through /proc/self/clear_refs) while the records it
// read or wrote are still held. Prints one line of JSON to stdout; answers
// the process exit code.
using BulkReader = std::function<std::size_t()>;  // answers the records read or written
int RunMemoryProbe(const char* side, const char* kind, int rows,
                   const std::function<void(const std::string&)>& fill,
                   const std::function<BulkReader(const std::string&)>& open);

// The write of the memory probe: a record for every BULK definition of the
// file at `path` (read through a plain connection, and built, before the
// probe starts; so their own size is not counted), each with a new value,
// handed to `write`, which does one bulk write of them all.
BulkReader MemoryWrite(const std::string& path, std::function<void(TagVector&)> write);

}  // namespace bench
