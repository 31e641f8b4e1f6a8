// The PostgreSQL benchmarks: the library on a server location next to two
// floors, the library's own statements sent straight through libpq
// (pg_baseline.h) and the fastest libpq program we know for the same job
// and end state. bench/run
// starts a throwaway server (scripts/pg-server.sh) and passes its libpq
// connection string as DMTAVLIN_BENCH_PG; every fixture lives in a schema of
// its own there, made by the host's DBManager::CreateCompanyFile, so both
// sides work on the tables the library's SQL client makes.
//
// The fastest program: a read is one join in the server's own statement
// transaction (one round trip); a write over a value is one UPDATE of the
// value column, guarded so that it never overwrites a list (the library
// refuses those), with the library's path (BEGIN, the writers' advisory
// lock, lookups, inserts) only when that UPDATE changes nothing; a bulk read
// is COPY out of the join; a bulk write copies the records into a work table
// and merges them with four set statements in the same transaction, under
// the writers' lock the library's SQL client takes, with the record ids from
// one reservation.
//
//   dmtavlin_pg_bench [benchmark options]   the timed paths
//   dmtavlin_pg_bench --verify              every side, same results and tables?
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "DMTavlin/dbpreferences.h"
#include "DMTavlin/dbpreferencetag.h"
#include "Util/diagnostics.h"
#include "Util/status.h"
#include "Util/tstring.h"
#include "pg_baseline.h"
#include "pg_connection.h"
#include "pg_throughput.h"

UTIL_DEFINE_MODULE_EMPTY_STRING()

namespace {

using bench::TagVector;

// The library signs in under this name. Fill stores the user's rows under the lower-case form
// below, which the two floors pass to the server themselves.
constexpr char kUser[] = "Bench User";
constexpr char kStoredUser[] = "bench user";
constexpr int kSingleNames = 1000;
constexpr int kBulkRows = 10000;
// The throughput run: each client reads and writes names of its own.
constexpr int kThroughputClients[] = {1, 4, 16, 64};
constexpr int kNamesPerClient = 16;
// Must cover the largest entry of kThroughputClients: client 63 uses names 63 * 16 = 1008 to 1023,
// the last of the 1024.
constexpr int kThroughputNames = 64 * kNamesPerClient;

const char* Server() {
    const char* server = std::getenv("DMTAVLIN_BENCH_PG");
    if (server == nullptr || *server == 0) throw std::runtime_error("DMTAVLIN_BENCH_PG is not set");
    return server;
}

// The search_path goes into the connection string, so unqualified table names and current_schema()
// mean this schema from the first statement on. The schema name is not quoted and must need no
// quoting.
std::string Location(const std::string& schema) {
    return std::string(Server()) + " options='-c search_path=" + schema + "'";
}

using bench::AbmId;
using bench::Pg;
using bench::PgBaseline;
using bench::Upper;

// PrefName("SINGLE", 7) gives BENCH.SINGLE.000007. Fill builds the same text in SQL with lpad, so
// the two have to change together; the names are in upper case because the floors look them up
// that way.
std::string PrefName(const char* family, int i) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "BENCH.%s.%06d", family, i);
    return buffer;
}

// Round 0 is the text that Fill writes in SQL, and ThroughputClient compares its first reads with
// it, so this format and the one in Fill must stay equal.
std::string ValueText(int i, int round) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "value %d of round %d, for the benchmark", i, round);
    return buffer;
}

// Fills a schema the library made: `count` names of `family`, each with a
// company-wide value, and with `users` a value of the bench user and one of
// another user. Record ids as the host issues them.
void Fill(const std::string& location, const char* family, int count, bool users) {
    Pg pg(location);
    // Record ids per name: one for the definition, then one value or three. With users, name 2 has
    // 1 + 2 * 4 = 9 for its definition and 10, 11 and 12 for its values, and name 3 starts at 13.
    const int per = users ? 4 : 2;
    const std::string n = std::to_string(count);
    // The ids are counted from 1, so the schema must be fresh. In the second INSERT k chooses the
    // owner: 1 is the company, 2 the bench user, 3 the other user, and without users k stops at 1.
    // ANALYZE comes last so that the planner has statistics for the rows just loaded.
    std::string sql =
        "BEGIN; UPDATE dm_abm_sequence SET next_value = next_value + " +
        std::to_string(count * per) +
        " WHERE sequence_name = 'abm_id';"
        "INSERT INTO cf_pref_attribute (abm_id, preference_name, company_id) SELECT "
        "lpad((1 + i * " +
        std::to_string(per) + ")::text, 16, '0'), 'BENCH." + family +
        ".' || lpad(i::text, 6, '0'), 0 FROM generate_series(0, " + n +
        " - 1) AS i ORDER BY i;"
        "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, user_name, preference_value, "
        "company_id) SELECT a.preference_id, lpad((1 + s.i * " +
        std::to_string(per) +
        " + s.k)::text, 16, '0'), CASE s.k WHEN 1 THEN NULL WHEN 2 THEN 'bench user' ELSE 'other "
        "user' END, 'value ' || s.i || ' of round 0, for the benchmark', 0 FROM (SELECT i, k FROM "
        "generate_series(0, " +
        n + " - 1) AS i, generate_series(1, " + std::to_string(per - 1) +
        ") AS k) AS s JOIN cf_pref_attribute AS a ON a.preference_name = 'BENCH." + family +
        ".' || lpad(s.i::text, 6, '0') ORDER BY s.i, s.k; COMMIT; ANALYZE";
    pg.Exec(sql);
}

// Every row of the library's tables in a fixed order, and whether the
// record id sequence is past every id they hold.
std::string Dump(const std::string& location) {
    // Reads over a connection of its own, and so sees only what a side has committed.
    Pg pg(location);
    std::string out;
    // The sorting makes the text independent of how the rows are stored. For the sequence only
    // true or false goes in, so sides that leave different next values behind still compare equal.
    for (const char* sql :
         {"SELECT preference_id, abm_id, preference_name, description, company_id FROM "
          "cf_pref_attribute ORDER BY preference_id",
          "SELECT preference_id, abm_id, user_name, preference_value, company_id FROM "
          "cf_pref_attribute_value ORDER BY preference_id, user_name NULLS FIRST, abm_id",
          // The history by transaction, without its ids and times; a
          // transaction's rows in the order of their content.
          "SELECT dense_rank() OVER (ORDER BY transaction_id), user_name, preference_name, "
          "level_user, action, old_value, new_value FROM dm_pref_history ORDER BY 1, 3, 4, 5, 6, 7",
          "SELECT sequence_name, next_value > (SELECT max(id) FROM (SELECT max(abm_id::bigint) AS "
          "id FROM cf_pref_attribute UNION ALL SELECT max(abm_id::bigint) FROM "
          "cf_pref_attribute_value) AS m) FROM dm_abm_sequence"}) {
        for (const auto& row : pg.Exec(sql)) {
            for (const auto& c : row) out += c + '|';
            out += '\n';
        }
    }
    return out;
}

// Keeps the order in which a side read the rows, so a different order counts as a difference in
// Verify. The two record id fields are left out.
std::string Describe(const TagVector& prefs) {
    std::string out;
    for (const auto& tag : prefs) {
        out += std::to_string(tag->preference_id) + '|' + tag->preference_name + '|' +
               tag->preference_value + '\n';
    }
    return out;
}

// Each row of defs holds an id and a name, as BulkWrite selects them. snprintf cuts a long text to
// its field and still terminates it. The record ids are not set here, because the bulk write
// assigns them.
TagVector MakeTags(const std::vector<std::vector<std::string>>& defs, int round) {
    TagVector tags;
    for (std::size_t i = 0; i < defs.size(); ++i) {
        boost::shared_ptr<DBPreferenceTag> tag(new DBPreferenceTag());
        tag->preference_id = std::atoi(defs[i][0].c_str());
        std::snprintf(tag->preference_name, sizeof(tag->preference_name), "%s", defs[i][1].c_str());
        std::snprintf(tag->preference_value, sizeof(tag->preference_value), "%s",
                      ValueText(static_cast<int>(i), round).c_str());
        tags.push_back(tag);
    }
    return tags;
}

// --- The library's side -----------------------------------------------------------

std::string StatusText(const Util::Status& status) {
    std::string text = std::to_string(status.GetStatusCode()) + " " + status.GetMessage();
    // The attribute is optional; a null pointer means that the status carries no further text.
    if (const Util::Status::Attribute* why = status.FindAttribute("DMExtendedErrorString")) {
        text += " (" + why->text + ")";
    }
    return text;
}

// Turns a failed status into an exception, so that the library's side reports errors in the same
// way as the two floors.
void Require(const Util::Status& status, const char* what) {
    if (status.Failed()) throw std::runtime_error(std::string(what) + ": " + StatusText(status));
}

// Has no data members: the open company file belongs to DBManager and is shared by the whole
// process. The object's lifetime just brackets it, so two of these must not be alive together.
class LibrarySide {
public:
    static constexpr const char* kName = "library";
    explicit LibrarySide(const std::string& location, DBMgr::OpenMode mode = DBMgr::kReadWrite) {
        Require(DBMgr::DBManager::OpenCompanyFile(location.c_str(), DBMgr::kCompanyFile, mode),
                "OpenCompanyFile");
        // GetUserDBPreference is given no user name, so the signed-in user decides whose value it
        // reads.
        Require(DBMgr::DBManager::SignIn(kUser), "SignIn");
    }
    ~LibrarySide() { DBMgr::DBManager::CloseCompanyFile(); }
    LibrarySide(const LibrarySide&) = delete;
    LibrarySide& operator=(const LibrarySide&) = delete;

    std::string GetValue(const std::string& name, bool user) {
        const Util::TString<> text(name.c_str(), name.size());
        Util::TString<> value;
        Require(user ? DBPreferences::GetUserDBPreference(text, value)
                     : DBPreferences::GetCompanyDBPreference(text, value),
                "get");
        return std::string(value.c_str(), value.length());
    }
    void SetValue(const std::string& name, const std::string& value) {
        Require(DBPreferences::SetCompanyDBPreference(Util::TString<>(name.c_str(), name.size()),
                                                      Util::TString<>(value.c_str(), value.size())),
                "set");
    }
    void BulkRead(TagVector& prefs) {
        Require(DBPreferences::BatchLoadCompanyDBPreference(prefs), "bulk read");
    }
    void BulkWrite(TagVector& prefs) {
        Require(DBPreferences::BatchUpdateCompanyDBPreference(prefs), "bulk write");
    }
};

// --- The same-statement floor --------------------------------------------------------

class SameSide {
public:
    static constexpr const char* kName = "baseline";
    // Preparing the statements and creating the work table happen here, outside the timed calls.
    explicit SameSide(const std::string& location) : base_(location) {}

    std::string GetValue(const std::string& name, bool user) {
        return base_.GetValue(name, user ? kStoredUser : nullptr);
    }
    void SetValue(const std::string& name, const std::string& value) {
        base_.SetValue(name, value);
    }
    void BulkRead(TagVector& prefs) { base_.BulkRead(prefs); }
    void BulkWrite(TagVector& prefs) { base_.BulkWrite(prefs); }

private:
    PgBaseline base_;
};

// --- The fastest libpq program ------------------------------------------------------

constexpr const char* kFastStatements[][2] = {
    {"read_company",
     "SELECT v.preference_value FROM cf_pref_attribute AS a JOIN cf_pref_attribute_value AS v ON "
     "v.preference_id = a.preference_id WHERE a.preference_name = $1 AND v.user_name IS NULL"},
    {"read_user",
     "SELECT v.preference_value FROM cf_pref_attribute AS a JOIN cf_pref_attribute_value AS v ON "
     "v.preference_id = a.preference_id WHERE a.preference_name = $1 AND v.user_name = $2"},
    // Changes nothing when the name holds no value or a list.
    {"update_company",
     "UPDATE cf_pref_attribute_value SET preference_value = $2 WHERE preference_id = (SELECT "
     "preference_id FROM cf_pref_attribute WHERE preference_name = $1) AND user_name IS NULL AND "
     "(SELECT count(*) FROM cf_pref_attribute_value AS o WHERE o.preference_id = "
     "cf_pref_attribute_value.preference_id AND o.user_name IS NULL) = 1"},
};

class FastestSide {
public:
    static constexpr const char* kName = "fastest";
    explicit FastestSide(const std::string& location) : pg_(location) {
        pg_.Exec(bench::kWriterSetting);
        for (const auto& s : kFastStatements) {
            pg_.Take(PQprepare(pg_.get(), s[0], s[1], 0, nullptr), s[1]);
        }
        // Emptied by the server at COMMIT, while a ROLLBACK takes the copied rows back, so
        // BulkWrite can copy into it without a DELETE first.
        pg_.Exec(
            "CREATE TEMP TABLE fast_pref (preference_id integer, preference_name varchar(47), "
            "preference_value varchar(255), attr_abm_id varchar(16), value_abm_id varchar(16)) ON "
            "COMMIT DELETE ROWS");
        // Builds the same lock text as PgBaseline, so both floors would wait for each other on one
        // schema.
        lock_ = pg_.Exec(
            "SELECT 'SELECT pg_advisory_xact_lock(1145918540, ' || hashtext(current_schema()) || "
            "')'")[0][0];
    }

    std::string GetValue(const std::string& name, bool user) {
        const std::string upper = Upper(name);
        // The company read passes a count of 1, and libpq then ignores the second entry.
        const char* params[] = {upper.c_str(), kStoredUser};
        PGresult* r = PQexecPrepared(pg_.get(), user ? "read_user" : "read_company", user ? 2 : 1,
                                     params, nullptr, nullptr, 0);
        auto rows = pg_.Take(r, "read");
        if (rows.size() != 1) {
            throw std::runtime_error(rows.empty() ? "no value" : "more than one value");
        }
        return rows[0][0] == "NULL" ? std::string() : rows[0][0];
    }

    void SetValue(const std::string& name, const std::string& value) {
        const std::string upper = Upper(name);
        const char* params[] = {upper.c_str(), value.empty() ? nullptr : value.c_str()};
        PGresult* r = PQexecPrepared(pg_.get(), "update_company", 2, params, nullptr, nullptr, 0);
        // One row changed means that the name held exactly one company-wide value, and the write
        // is complete in a single round trip. Both facts are read from r before it is handed to
        // Take.
        const bool updated =
            PQresultStatus(r) == PGRES_COMMAND_OK && std::strcmp(PQcmdTuples(r), "1") == 0;
        pg_.Take(r, "update");
        if (updated) return;
        // A new name or value: the library's way, under the writers' lock.
        std::string quotedName = Quote(upper);
        std::string quotedValue = value.empty() ? "NULL" : Quote(value);
        // From here on several commands depend on each other, so they need an explicit
        // transaction; the UPDATE above ran in one of its own.
        pg_.Exec("BEGIN; " + lock_ + ";");
        try {
            auto ids = pg_.Exec(
                "SELECT preference_id FROM cf_pref_attribute WHERE preference_name "
                "= " +
                quotedName);
            if (ids.size() > 1) throw std::runtime_error("more than one definition");
            std::string id = ids.empty() ? std::string() : ids[0][0];
            if (!id.empty()) {
                auto values = pg_.Exec(
                    "SELECT count(*) FROM cf_pref_attribute_value WHERE preference_id = " + id +
                    " AND user_name IS NULL");
                // The guarded UPDATE changed nothing although rows exist, so the name is taken to
                // hold a list, which must not be overwritten.
                if (values[0][0] != "0") throw std::runtime_error("more than one value");
            }
            // A new name needs an id for its definition and one for its value; an existing
            // definition needs just the second.
            const int count = id.empty() ? 2 : 1;
            const long long next =
                std::atoll(pg_.Exec("UPDATE dm_abm_sequence SET next_value = next_value + " +
                                    std::to_string(count) +
                                    " WHERE sequence_name = 'abm_id' RETURNING next_value")[0][0]
                               .c_str());
            // RETURNING gives the sequence after the step. For a new name, 41 becomes 43 and abm
            // starts at 43 - 2 = 41: the definition takes 41 and the value 42, the same ids that
            // PgBaseline gives out in two reservations.
            long long abm = next - count;
            if (id.empty()) {
                id = pg_.Exec(
                    "INSERT INTO cf_pref_attribute (abm_id, preference_name, company_id) "
                    "VALUES (" +
                    Quote(AbmId(abm++)) + ", " + quotedName + ", 0) RETURNING preference_id")[0][0];
            }
            // COMMIT travels in the same string as the last INSERT and saves a round trip.
            pg_.Exec(
                "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, preference_value, "
                "company_id) VALUES (" +
                id + ", " + Quote(AbmId(abm)) + ", " + quotedValue + ", 0); COMMIT");
        } catch (...) {
            PQclear(PQexec(pg_.get(), "ROLLBACK"));
            throw;
        }
    }

    void BulkRead(TagVector& prefs) {
        pg_.Take(PQexec(pg_.get(),
                        "COPY (SELECT a.preference_id, a.preference_name, v.preference_value FROM "
                        "cf_pref_attribute AS a JOIN cf_pref_attribute_value AS v ON "
                        "a.preference_id = v.preference_id) TO STDOUT"),
                 "copy out");
        char* line = nullptr;
        int n;
        // A positive answer is the length of one row's line, -1 the normal end and -2 an error,
        // which is told apart after the loop.
        while ((n = PQgetCopyData(pg_.get(), &line, 0)) > 0) {
            boost::shared_ptr<DBPreferenceTag> tag(new DBPreferenceTag());
            const char* p = line;
            const char* end = line + n - 1;  // the line's newline
            tag->preference_id = static_cast<std::int32_t>(std::strtol(p, nullptr, 10));
            // The id is digits only, so the first tab is the one that ends it.
            p = std::strchr(p, '\t') + 1;
            p = CopyField(p, end, tag->preference_name, sizeof(tag->preference_name));
            // The last field, so the start of a next one is not needed.
            CopyField(p, end, tag->preference_value, sizeof(tag->preference_value));
            tag->attr_abm_id[0] = 0;
            tag->value_abm_id[0] = 0;
            prefs.push_back(std::move(tag));
            // libpq allocates each line anew. p and end point into it, so it is freed only after
            // the fields have been copied.
            PQfreemem(line);
        }
        if (n == -2) throw std::runtime_error(PQerrorMessage(pg_.get()));
        // The rows are through, but whether the COPY itself succeeded is told by this further
        // result.
        pg_.Take(PQgetResult(pg_.get()), "copy out");
    }

    void BulkWrite(TagVector& prefs) {
        pg_.Exec("BEGIN; " + lock_ + ";");
        try {
            const long long count = 2 * static_cast<long long>(prefs.size());
            // One UPDATE reserves two ids per record and the subtraction gives the first: for
            // 10000 records, a sequence at 20001 moves to 40001 and abm starts at 20001.
            long long abm =
                std::atoll(pg_.Exec("UPDATE dm_abm_sequence SET next_value = next_value + " +
                                    std::to_string(count) +
                                    " WHERE sequence_name = 'abm_id' RETURNING next_value")[0][0]
                               .c_str()) -
                count;
            // From here to PQputCopyEnd the connection takes only copy data, which is why the ids
            // are reserved before.
            pg_.Take(PQexec(pg_.get(), "COPY fast_pref FROM STDIN"), "copy in");
            std::string buffer;
            buffer.reserve(1 << 20);
            for (const auto& tag : prefs) {
                // Both ids are written into the caller's record first, and the line below is then
                // built from them.
                FormatAbmId(tag->attr_abm_id, abm++);
                FormatAbmId(tag->value_abm_id, abm++);
                buffer += std::to_string(tag->preference_id);
                buffer += '\t';
                // The names go in already in upper case, so the merge can compare with
                // t.preference_name directly and needs upper() on the definitions' side only.
                Escape(Upper(tag->preference_name), &buffer);
                buffer += '\t';
                if (tag->preference_value[0] == 0) {
                    // COPY's text format reads this as SQL NULL, so an empty value is stored as in
                    // SetValue.
                    buffer += "\\N";
                } else {
                    Escape(tag->preference_value, &buffer);
                }
                buffer += '\t';
                buffer += tag->attr_abm_id;
                buffer += '\t';
                buffer += tag->value_abm_id;
                buffer += '\n';
                // Sends once more than 1048576 - 1024 = 1047552 bytes are waiting. The margin
                // leaves room for a further line, so that the buffer need not grow beyond what was
                // reserved.
                if (buffer.size() > (1 << 20) - 1024) Send(&buffer);
            }
            Send(&buffer);
            // A null message ends the COPY normally; a text here would make the server fail it.
            if (PQputCopyEnd(pg_.get(), nullptr) != 1) {
                throw std::runtime_error(PQerrorMessage(pg_.get()));
            }
            // The server's verdict on the copied rows comes here. A value too long for its column,
            // for example, may show up only now.
            pg_.Take(PQgetResult(pg_.get()), "copy in");
            // Names are settled before values, because the value statements join on them. The
            // first UPDATE skips names that are already right and so writes no new row versions
            // for them. Ordering by value_abm_id gives the records' order, since ids padded to
            // equal length sort as text like numbers. The whole string is one round trip and ends
            // the transaction.
            pg_.Exec(
                "UPDATE cf_pref_attribute AS a SET preference_name = t.preference_name FROM "
                "fast_pref AS t WHERE a.preference_id = t.preference_id AND a.preference_name IS "
                "DISTINCT FROM t.preference_name;"
                "INSERT INTO cf_pref_attribute (preference_name, abm_id, company_id) SELECT "
                "t.preference_name, t.attr_abm_id, 0 FROM fast_pref AS t WHERE NOT EXISTS (SELECT "
                "1 FROM cf_pref_attribute AS a WHERE a.preference_id = t.preference_id) ORDER BY "
                "t.value_abm_id;"
                "UPDATE cf_pref_attribute_value AS v SET preference_value = t.preference_value "
                "FROM "
                "fast_pref AS t JOIN cf_pref_attribute AS a ON upper(a.preference_name) = "
                "t.preference_name WHERE v.preference_id = a.preference_id;"
                "INSERT INTO cf_pref_attribute_value (preference_id, preference_value, abm_id, "
                "company_id) SELECT a.preference_id, t.preference_value, t.value_abm_id, 0 FROM "
                "fast_pref AS t JOIN cf_pref_attribute AS a ON upper(a.preference_name) = "
                "t.preference_name WHERE NOT EXISTS (SELECT 1 FROM cf_pref_attribute_value AS v "
                "WHERE v.preference_id = a.preference_id) ORDER BY t.value_abm_id;"
                "COMMIT");
        } catch (...) {
            while (PGresult* r = PQgetResult(pg_.get())) PQclear(r);
            PQclear(PQexec(pg_.get(), "ROLLBACK"));
            throw;
        }
    }

private:
    std::string Quote(const std::string& s) {
        // PQescapeLiteral adds the surrounding quotes itself and allocates the result, which has
        // to be given back with PQfreemem.
        char* quoted = PQescapeLiteral(pg_.get(), s.c_str(), s.size());
        if (quoted == nullptr) throw std::runtime_error(PQerrorMessage(pg_.get()));
        std::string out = quoted;
        PQfreemem(quoted);
        return out;
    }
    static void FormatAbmId(char* out, long long id) {
        const std::string text = AbmId(id);
        // Takes exactly sixteen characters and adds the terminator, so the field must have room
        // for seventeen.
        std::memcpy(out, text.data(), 16);
        out[16] = 0;
    }
    // COPY's text format: backslash, tab, new line and carriage return escaped.
    static void Escape(const std::string& s, std::string* out) {
        // Works byte by byte. In UTF-8 none of the four special characters can be part of a longer
        // one, so other text passes through unchanged.
        for (char c : s) {
            switch (c) {
                case '\\':
                    *out += "\\\\";
                    break;
                case '\t':
                    *out += "\\t";
                    break;
                case '\n':
                    *out += "\\n";
                    break;
                case '\r':
                    *out += "\\r";
                    break;
                default:
                    *out += c;
            }
        }
    }
    // One field of a COPY text line into a NUL-terminated field, cut to fit;
    // answers the start of the next field.
    static const char* CopyField(const char* p, const char* end, char* field, std::size_t size) {
        std::size_t n = 0;
        // The two characters of a NULL mark count only when the field ends right after them; a
        // stored backslash arrives doubled and cannot be mistaken for it. The answer skips the
        // mark and its separator.
        if (p + 1 < end + 1 && p[0] == '\\' && p[1] == 'N' && (p + 2 == end || p[2] == '\t')) {
            field[0] = 0;
            return p + 3;
        }
        // A tab inside the text arrives as a backslash and a t, so a bare tab is always the
        // separator.
        while (p < end && *p != '\t') {
            char c = *p++;
            if (c == '\\' && p < end) {
                const char e = *p++;
                c = e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
            }
            // Characters beyond the field's size are dropped but still read, so the answer points
            // to the next field even after a cut. With size 4, abcdef becomes abc.
            if (n < size - 1) field[n++] = c;
        }
        field[n] = 0;
        return p + 1;
    }
    void Send(std::string* buffer) {
        // An empty buffer is skipped, which covers a bulk write without records. clear leaves the
        // string ready to be filled again.
        if (!buffer->empty() &&
            PQputCopyData(pg_.get(), buffer->data(), static_cast<int>(buffer->size())) != 1) {
            throw std::runtime_error(PQerrorMessage(pg_.get()));
        }
        buffer->clear();
    }

    Pg pg_;
    std::string lock_;
};

// --- Fixtures and paths -------------------------------------------------------------

// The schemas of one run, made on first use: the library's CreateCompanyFile
// makes the tables, Fill the rows. Each side has its own copy of each.
std::string Schema(const std::string& side, const std::string& fixture) {
    // The process id keeps runs on one server apart, as in bench_4711_library_bulk. A throughput
    // client is another process with another id, so it is told its schema's name and does not
    // build it here.
    static int run = static_cast<int>(::getpid());
    return "bench_" + std::to_string(run) + "_" + side + "_" + fixture;
}

// Makes the schema of `fixture` for `side` once (untimed) and answers its
// location. Making one closes the library's active file, so main makes them
// all before any side opens.
std::string Prepare(const std::string& side, const std::string& fixture) {
    // Remembers what this process has made. Later calls from Use and BulkWrite find the schema
    // here and return before CreateCompanyFile, so they do not disturb the library's active file.
    static std::vector<std::string> made;
    const std::string schema = Schema(side, fixture);
    const std::string location = Location(schema);
    for (const auto& m : made) {
        if (m == schema) return location;
    }
    Require(DBMgr::DBManager::CreateCompanyFile(location.c_str()), "CreateCompanyFile");
    // The library lets go of the new file before Fill loads it over a plain connection.
    DBMgr::DBManager::CloseCompanyFile();
    if (fixture == "singles") {
        Fill(location, "SINGLE", kSingleNames, true);
    } else if (fixture == "throughput") {
        Fill(location, "TP", kThroughputNames, false);
    } else {
        Fill(location, "BULK", kBulkRows, false);
    }
    // Recorded last, so a schema whose filling failed is not taken for a finished one.
    made.push_back(schema);
    return location;
}

// The library comes first because Verify compares the others with entry 0. The order is also that
// of PathEntry::make, and the names must equal each side's kName, from which Use builds the schema
// name.
constexpr const char* kSides[] = {"library", "baseline", "fastest"};
// bulk and bulk_write start with the same rows but are separate, so that the writes do not change
// what the bulk read returns.
constexpr const char* kFixtures[] = {"singles", "bulk", "bulk_write", "throughput"};
constexpr int kSideCount = 3;

void DropSchemas() {
    // Connects without a search_path, since the schemas to drop need not exist yet.
    Pg pg(Server());
    for (const char* side : kSides) {
        for (const char* fixture : kFixtures) {
            pg.Exec("DROP SCHEMA IF EXISTS " + Schema(side, fixture) + " CASCADE");
        }
    }
}

// One side open on one fixture at a time (the library allows one active
// company file per process).
template <class Side>
Side& Use(const std::string& fixture) {
    // Each Side type has its own pair of these statics. The reference stays good only until Use is
    // called with another fixture for the same type, so a Call has to be finished before the next
    // one is made.
    static std::unique_ptr<Side> side;
    static std::string open;
    if (side != nullptr && open == fixture) return *side;
    // The old side must be gone before the new one opens; plain assignment would build the new one
    // first, while the library's file is still open.
    side.reset();
    const std::string location = Prepare(Side::kName, fixture);
    side = std::make_unique<Side>(location);
    open = fixture;
    return *side;
}

// One path on one side. run is what gets timed, result turns its outcome into text for Verify, and
// after tidies up outside the timing; the last two may be empty. fixture names the schema that
// Verify dumps.
struct Call {
    std::function<void()> run;
    std::function<std::string()> result;
    std::function<void()> after;
    std::string fixture;
};

template <class Side>
Call SingleRead(bool user) {
    // std::function copies its target, so the position and the last value are held by shared
    // pointers, and each copy of the lambdas works on the same ones.
    auto i = std::make_shared<int>(0);
    auto last = std::make_shared<std::string>();
    auto names = std::make_shared<std::vector<std::string>>();
    // Built ahead, so that a timed read does not include formatting its name.
    for (int k = 0; k < kSingleNames; ++k) names->push_back(PrefName("SINGLE", k));
    Side& side = Use<Side>("singles");
    return {[&side, i, last, names, user] {
                *last = side.GetValue((*names)[*i], user);
                *i = (*i + 1) % kSingleNames;
            },
            [last] { return *last; }, nullptr, "singles"};
}

template <class Side>
Call SingleWrite() {
    auto i = std::make_shared<int>(0);
    // Fill wrote round 0, so starting at 1 makes the first pass change each value.
    auto round = std::make_shared<int>(1);
    Side& side = Use<Side>("singles");
    return {[&side, i, round] {
                side.SetValue(PrefName("SINGLE", *i), ValueText(*i, *round));
                // After the last of the 1000 names the next pass writes a new round, so a name
                // never gets the text of the pass before.
                if (++*i == kSingleNames) {
                    *i = 0;
                    ++*round;
                }
            },
            nullptr, nullptr, "singles"};
}

template <class Side>
Call BulkRead() {
    auto prefs = std::make_shared<TagVector>();
    auto last = std::make_shared<std::string>();
    Side& side = Use<Side>("bulk");
    return {[&side, prefs] { side.BulkRead(*prefs); }, [prefs] { return Describe(*prefs); },
            [prefs] {
                // Noted before the vector is emptied, so the records are released even when the
                // count was wrong and this throws. Freeing the capacity too makes the next timed
                // read allocate afresh.
                const bool whole = prefs->size() == static_cast<std::size_t>(kBulkRows);
                prefs->clear();
                prefs->shrink_to_fit();
                if (!whole)
                    throw std::runtime_error("the bulk read gave the wrong number of records");
            },
            "bulk"};
}

template <class Side>
Call BulkWrite() {
    // The records need the ids that the server gave out, so the schema must exist and be read
    // before the side opens.
    const std::string location = Prepare(Side::kName, "bulk_write");
    std::vector<std::vector<std::string>> defs;
    {
        Pg pg(location);
        defs = pg.Exec(
            "SELECT preference_id, preference_name FROM cf_pref_attribute ORDER BY "
            "preference_id");
    }
    // Two sets of records that differ in their values. The calls alternate between them, so each
    // one has values to change, and building the records stays out of the timing.
    auto tags = std::make_shared<std::vector<TagVector>>();
    tags->push_back(MakeTags(defs, 1));
    tags->push_back(MakeTags(defs, 2));
    auto k = std::make_shared<int>(0);
    Side& side = Use<Side>("bulk_write");
    return {[&side, tags, k] {
                side.BulkWrite((*tags)[*k]);
                *k ^= 1;
            },
            nullptr, nullptr, "bulk_write"};
}

// slow selects milliseconds instead of microseconds for the report. make builds the Call when the
// path is about to run, which also opens the side it needs.
struct PathEntry {
    const char* name;
    bool slow;
    Call (*make[kSideCount])();  // indexed like kSides
};

// Verify walks these in order, and the single paths share one schema. The reads come before the
// write there and so see the values from Fill.
const PathEntry kPaths[] = {
    {"single_read/company",
     false,
     {[] { return SingleRead<LibrarySide>(false); }, [] { return SingleRead<SameSide>(false); },
      [] { return SingleRead<FastestSide>(false); }}},
    {"single_read/user",
     false,
     {[] { return SingleRead<LibrarySide>(true); }, [] { return SingleRead<SameSide>(true); },
      [] { return SingleRead<FastestSide>(true); }}},
    {"single_write/existing",
     false,
     {[] { return SingleWrite<LibrarySide>(); }, [] { return SingleWrite<SameSide>(); },
      [] { return SingleWrite<FastestSide>(); }}},
    {"bulk_read/10000",
     true,
     {[] { return BulkRead<LibrarySide>(); }, [] { return BulkRead<SameSide>(); },
      [] { return BulkRead<FastestSide>(); }}},
    {"bulk_write/existing/10000",
     true,
     {[] { return BulkWrite<LibrarySide>(); }, [] { return BulkWrite<SameSide>(); },
      [] { return BulkWrite<FastestSide>(); }}},
};

void RunTimed(benchmark::State& state, Call (*make)()) {
    try {
        // Opening the side and preparing the data happen before the loop, where the benchmark
        // library does not count the time.
        Call call = make();
        for (auto _ : state) {
            call.run();
            if (call.after) {
                state.PauseTiming();
                call.after();
                state.ResumeTiming();
            }
        }
    } catch (const std::exception& e) {
        // An exception fails this benchmark with its message, and the remaining ones still run.
        state.SkipWithError(e.what());
    }
}

// Every side, two calls of every path, on fresh schemas: the results and
// the tables after each call must be the library's.
int Verify() {
    // One long text per side: the path's name, then for each call its result, if it has one, and a
    // dump of the tables. Equal texts mean that each step, not only the end, agreed.
    std::string transcripts[kSideCount];
    for (int s = 0; s < kSideCount; ++s) {
        for (const PathEntry& path : kPaths) {
            Call call = path.make[s]();
            std::string& out = transcripts[s];
            out += std::string(path.name) + "\n";
            for (int i = 0; i < 2; ++i) {
                call.run();
                if (call.result) out += call.result();
                out += Dump(Location(Schema(kSides[s], call.fixture)));
                // Comes after result, because for the bulk read it empties the records that result
                // describes.
                if (call.after) call.after();
            }
        }
    }
    for (int s = 1; s < kSideCount; ++s) {
        if (transcripts[s] == transcripts[0]) continue;
        // The texts differ, so the search stops. If one is the beginning of the other, it stops at
        // that one's end, where indexing a string by its size reads a NUL character.
        std::size_t at = 0;
        while (transcripts[0][at] == transcripts[s][at]) ++at;
        // Backs up to the start of the line, so the message shows whole cells. Without an earlier
        // line break, rfind gives npos, and adding 1 wraps to 0.
        const std::size_t from = transcripts[0].rfind('\n', at) + 1;
        std::fprintf(stderr, "library and %s differ on PostgreSQL near \"%s\" / \"%s\"\n",
                     kSides[s], transcripts[0].substr(from, 80).c_str(),
                     transcripts[s].substr(from, 80).c_str());
        return 1;
    }
    std::printf("every side left the same results and tables on PostgreSQL (%zu paths)\n",
                sizeof(kPaths) / sizeof(kPaths[0]));
    return 0;
}

// --- Many clients at once ----------------------------------------------------------

// One client process of the throughput run: single reads, or single writes
// over company-wide values, of its own kNamesPerClient names on `schema`.
template <class Side, class... Mode>
int ThroughputClient(const std::string& schema, bool write, int client, int go, double seconds,
                     Mode... mode) {
    Side side(Location(schema), mode...);
    // Each client has sixteen names to itself, client 3 for example 48 to 63, so clients do not
    // wait for one another's value rows.
    std::vector<std::string> names;
    for (int i = 0; i < kNamesPerClient; ++i)
        names.push_back(PrefName("TP", client * kNamesPerClient + i));
    // Statements prepared; a read phase comes before any write, so the
    // values are still those of the fill, and a read that gets anything
    // else does not count as one.
    for (int i = 0; i < kNamesPerClient; ++i) {
        const std::string value = side.GetValue(names[static_cast<std::size_t>(i)], false);
        // Checked in read runs only: before a write run with more clients, earlier runs have
        // already replaced some values.
        if (!write && value != ValueText(client * kNamesPerClient + i, 0))
            throw std::runtime_error("a read gave \"" + value + "\"");
    }
    return bench::RunThroughputClient(go, seconds, [&](long n) {
        // Goes round the client's sixteen names, so operation 16 is back at the first.
        const std::string& name = names[static_cast<std::size_t>(n % kNamesPerClient)];
        if (write) {
            side.SetValue(name, ValueText(client, static_cast<int>(n)));
        } else {
            side.GetValue(name, false);
        }
    });
}

// The value of "--NAME=" among the arguments, or null.
const char* Option(int argc, char** argv, const char* name) {
    const std::size_t n = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        // The match needs the equals sign right after the name, so a longer option with the same
        // beginning is not taken. strncmp has found n equal characters, so index n is at worst the
        // terminator. The first match wins, and an empty value is an empty string, not null.
        if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
    }
    return nullptr;
}

// The throughput curves as JSON: operations per second of every side and
// operation at each number of clients.
void Throughput(double seconds) {
    // The JSON goes to standard output and the progress lines to standard error, so the output can
    // be redirected to a file by itself.
    std::printf("{\"cores\": %ld, \"seconds\": %.1f, \"points\": [", sysconf(_SC_NPROCESSORS_ONLN),
                seconds);
    // Empty before the first point and a comma from then on, so the array has no comma at its end.
    const char* separator = "";
    // Reads have to come first: the clients check them against the values from Fill, which the
    // write runs replace.
    for (const char* op : {"read", "write"}) {
        // "library-read-only": the library on a file opened read-only, whose
        // transactions take no writers' lock (reads only).
        for (const char* side : {"library", "library-read-only", "fastest"}) {
            const bool readOnly = std::strcmp(side, "library-read-only") == 0;
            if (readOnly && std::strcmp(op, "write") == 0) continue;
            for (int clients : kThroughputClients) {
                // On Linux this path is the running program itself. Each client is a new process
                // of it that main sends to ThroughputClient, which gives the clients connections
                // of their own.
                const double rate = bench::MeasureThroughput(
                    "/proc/self/exe",
                    {std::string("--tp-side=") + side, std::string("--tp-op=") + op,
                     "--tp-schema=" + Schema(readOnly ? "library" : side, "throughput"),
                     "--tp-seconds=" + std::to_string(seconds)},
                    clients);
                std::printf(
                    "%s\n  {\"side\": \"%s\", \"op\": \"%s\", \"clients\": %d, "
                    "\"ops_per_second\": %.1f}",
                    separator, side, op, clients, rate);
                std::fflush(stdout);
                std::fprintf(stderr, "  %s %s, %d clients: %.0f per second\n", side, op, clients,
                             rate);
                separator = ",";
            }
        }
    }
    std::printf("\n]}\n");
}

}  // namespace

int main(int argc, char** argv) {
    // A client process is handled before anything else and returns from here, so it neither makes
    // nor drops schemas. It expects the --tp- options read below to be present.
    if (const char* client = Option(argc, argv, "--tp-client")) {
        try {
            const std::string side = Option(argc, argv, "--tp-side");
            const bool write = std::strcmp(Option(argc, argv, "--tp-op"), "write") == 0;
            const std::string schema = Option(argc, argv, "--tp-schema");
            const int go = std::atoi(Option(argc, argv, "--tp-go"));
            const double seconds = std::atof(Option(argc, argv, "--tp-seconds"));
            return side == "library" ? ThroughputClient<LibrarySide>(schema, write,
                                                                     std::atoi(client), go, seconds)
                                     : ThroughputClient<FastestSide>(
                                           schema, write, std::atoi(client), go, seconds);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "throughput client %s: %s\n", client, e.what());
            return 1;
        }
    }
    if (std::getenv("BENCH_DIAGNOSTICS") != nullptr) {
        Util::SetDiagnosticSink([](const Util::Diagnostic& d) {
            // Passes on database errors and negative codes; other diagnostics are left out.
            if (d.kind == Util::Diagnostic::Kind::kDatabaseError || d.code < 0) {
                std::fprintf(stderr, "%s:%d %s: %d %s\n", d.file.c_str(), d.line,
                             d.function.c_str(), d.code, d.text.c_str());
            }
        });
    }
    bool verify = false;
    for (int i = 1; i < argc; ++i) verify = verify || std::strcmp(argv[i], "--verify") == 0;
    const char* throughput = Option(argc, argv, "--throughput");
    int code = 0;
    try {
        // A process id can come round again, so schemas left under the same names by a run that
        // was cut short are removed first.
        DropSchemas();
        // Every schema first: making one closes the library's active file.
        for (const char* side : kSides) {
            for (const char* fixture : kFixtures) Prepare(side, fixture);
        }
        if (verify) {
            code = Verify();
        } else if (throughput != nullptr) {
            Throughput(std::atof(throughput));
        } else {
            for (const PathEntry& path : kPaths) {
                for (int s = 0; s < kSideCount; ++s) {
                    auto make = path.make[s];
                    // The names read like library/bulk_read/10000. make is captured by value,
                    // because the lambda runs long after this loop has ended. Real time is used
                    // because most of a call may be spent waiting for the server, which this
                    // process's CPU time does not show.
                    benchmark::RegisterBenchmark(
                        (std::string(kSides[s]) + "/" + path.name).c_str(),
                        [make](benchmark::State& state) { RunTimed(state, make); })
                        ->Unit(path.slow ? benchmark::kMillisecond : benchmark::kMicrosecond)
                        ->UseRealTime();
                }
            }
            // Takes its own flags out of argv, so whatever is left after it is unknown to the
            // benchmark library.
            benchmark::Initialize(&argc, argv);
            if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
            Pg pg(Server());
            benchmark::AddCustomContext("postgresql_version", pg.Exec("SHOW server_version")[0][0]);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
        }
        // The sides held in Use are static and live until the program ends, so the library's file
        // is closed here by hand, before its schema is dropped.
        DBMgr::DBManager::CloseCompanyFile();
        DropSchemas();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dmtavlin_pg_bench: %s\n", e.what());
        return 1;
    }
    return code;
}
