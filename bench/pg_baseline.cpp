// The PostgreSQL same-statement floor of every benchmarked path; see
// pg_baseline.h.
#include "pg_baseline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace bench {

namespace {

// The statements as the SQL client sends them, prepared under these names.
enum Statement : int {
    // These values index kStatements and, through Name, give the names on the server:
    // kDefinitionByName is 0 and is prepared as same_0. A new statement needs its text at the same
    // place in both lists.
    kDefinitionByName,
    kValueCompany,
    kValueUser,
    kUpdateValueCompany,
    kReserve,
    kNextValue,
    kInsertDefinition,
    kInsertValue,
    kCount,
    kRead,
    kTempDelete,
    kTempInsert,
    kMergeDefinitionsUpdate,
    kMergeDefinitionsInsert,
    kMergeValuesUpdate,
    kMergeValuesInsert,
    // Not a statement: it follows the sixteen real ones and so equals their number. kCount above
    // is the row count that BulkRead asks for.
    kStatementCount
};

// Indexed by Statement.
constexpr const char* kStatements[] = {
    "SELECT preference_id, abm_id, preference_name, description, company_id FROM "
    "cf_pref_attribute WHERE preference_name = $1",
    "SELECT preference_id, abm_id, user_name, preference_value, company_id FROM "
    "cf_pref_attribute_value WHERE preference_id = $1 and user_name is null",
    "SELECT preference_id, abm_id, user_name, preference_value, company_id FROM "
    "cf_pref_attribute_value WHERE preference_id = $1 and user_name = $2 and user_name is not null",
    "UPDATE cf_pref_attribute_value SET preference_id = $1, user_name = $2, preference_value = $3, "
    "company_id = $4 WHERE preference_id = $1 and user_name is null",
    "UPDATE dm_abm_sequence SET next_value = next_value + $1 WHERE sequence_name = 'abm_id'",
    "SELECT next_value FROM dm_abm_sequence WHERE sequence_name = 'abm_id'",
    "INSERT INTO cf_pref_attribute (preference_id, abm_id, preference_name, description, "
    "company_id ) VALUES ($1, $2, $3, $4, $5 ) RETURNING preference_id",
    "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, user_name, preference_value, "
    "company_id ) VALUES ($1, $2, $3, $4, $5 )",
    "SELECT COUNT (*) FROM cf_pref_attribute_value INNER JOIN cf_pref_attribute ON "
    "cf_pref_attribute.preference_id = cf_pref_attribute_value.preference_id",
    "SELECT cf_pref_attribute.preference_id, cf_pref_attribute.preference_name, "
    "cf_pref_attribute_value.preference_value FROM cf_pref_attribute INNER JOIN "
    "cf_pref_attribute_value ON cf_pref_attribute.preference_id = "
    "cf_pref_attribute_value.preference_id",
    "DELETE FROM temp_pref_attribute",
    "INSERT INTO temp_pref_attribute (preference_id, preference_name, preference_value, "
    "attr_abm_id, value_abm_id) VALUES ($1, $2, $3, $4, $5)",
    // The definitions' MERGE: rename what the ids match, insert the rest in
    // the records' order (the client's dbcl_order).
    "UPDATE cf_pref_attribute SET preference_name = UPPER((t.preference_name) COLLATE \"C\") FROM "
    "temp_pref_attribute AS t WHERE cf_pref_attribute.preference_id = t.preference_id",
    "INSERT INTO cf_pref_attribute (preference_name, abm_id, company_id) SELECT "
    "UPPER((t.preference_name) COLLATE \"C\"), t.attr_abm_id, 0 FROM temp_pref_attribute AS t "
    "WHERE NOT EXISTS (SELECT 1 FROM cf_pref_attribute AS a WHERE a.preference_id = "
    "t.preference_id) ORDER BY t.dbcl_order",
    // The values' MERGE: every value row of a name the records hold takes
    // the record's value; a name without value rows gets a company-wide one.
    "UPDATE cf_pref_attribute_value SET preference_value = s.prefValue FROM (SELECT "
    "a.preference_id AS prefID, t.preference_value AS prefValue FROM temp_pref_attribute AS t "
    "INNER JOIN cf_pref_attribute AS a ON UPPER((a.preference_name) COLLATE \"C\") = "
    "UPPER((t.preference_name) COLLATE \"C\")) AS s WHERE cf_pref_attribute_value.preference_id = "
    "s.prefID",
    "INSERT INTO cf_pref_attribute_value (preference_id, preference_value, abm_id, company_id) "
    "SELECT a.preference_id, t.preference_value, t.value_abm_id, 0 FROM temp_pref_attribute AS t "
    "INNER JOIN cf_pref_attribute AS a ON UPPER((a.preference_name) COLLATE \"C\") = "
    "UPPER((t.preference_name) COLLATE \"C\") WHERE NOT EXISTS (SELECT 1 FROM "
    "cf_pref_attribute_value AS v WHERE v.preference_id = a.preference_id) ORDER BY t.dbcl_order",
};
// Catches a missing or extra text, but not two texts in the wrong order, which would be prepared
// under each other's names.
static_assert(sizeof(kStatements) / sizeof(kStatements[0]) == kStatementCount);

// The work table exactly as the client creates it for the global temporary
// table of the library's bulk write (its width check and insertion order).
constexpr char kWorkTable[] =
    "CREATE TEMP TABLE IF NOT EXISTS \"temp_pref_attribute\" (preference_id INTEGER, "
    "preference_name bpchar CONSTRAINT \"dbcl_varchar(47) preference_name\" CHECK "
    "(char_length(preference_name) <= 47), preference_value VARCHAR(255), attr_abm_id "
    "VARCHAR(16), value_abm_id VARCHAR(16), dbcl_order bigserial)";

// Statements of one batch of a pipeline: answered at its end, each result
// kept. More than this many wait for their answers before more are sent, so
// that neither side's socket buffer fills while the other waits.
constexpr std::size_t kBatchLimit = 1000;

std::string Name(int statement) {
    return "same_" + std::to_string(statement);
}

// Statements sent one after the other without waiting, then answered
// together at one synchronisation point: one round trip.
class Batch {
public:
    // Keeps a reference to the connection and puts it into pipeline mode. PQexec is refused in
    // that mode, so a batch must be finished before anything else uses the connection.
    explicit Batch(Pg& pg) : pg_(pg) {
        if (PQenterPipelineMode(pg_.get()) != 1) Fail("cannot enter pipeline mode");
    }
    // Still unfinished when something throws before Run. The results are then read and dropped, so
    // that CallTransaction, which is declared earlier and destroyed later, finds the connection
    // ready for its ROLLBACK.
    ~Batch() {
        if (!done_) Finish();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // The extended protocol takes one command per call, so BEGIN and the lock are sent as two
    // statements, each with its own place in the results.
    void Plain(const char* sql) {
        Sent(PQsendQueryParams(pg_.get(), sql, 0, nullptr, nullptr, nullptr, nullptr, 0), sql);
    }
    // Null parameters are SQL NULL.
    void Prepared(int statement, std::initializer_list<const char*> params) {
        // libpq writes the parameters to its output buffer during the call, so the caller's
        // pointers need to hold only until Prepared returns.
        const std::vector<const char*> values(params);
        Sent(
            PQsendQueryPrepared(pg_.get(), Name(statement).c_str(), static_cast<int>(values.size()),
                                values.data(), nullptr, nullptr, 0),
            kStatements[statement]);
    }
    std::size_t size() const { return what_.size(); }

    // Answers every statement's result, in order; throws the first failure.
    std::vector<PgResult> Run() {
        std::vector<PgResult> results = Finish();
        // After a failed statement the server skips the rest up to the synchronisation point and
        // reports them as aborted, so the first bad status in sending order is the real cause.
        for (std::size_t i = 0; i < results.size(); ++i) {
            const ExecStatusType st =
                results[i] ? PQresultStatus(results[i].get()) : PGRES_FATAL_ERROR;
            if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
                throw std::runtime_error(
                    what_[i] + ": " +
                    (results[i] ? PQresultErrorMessage(results[i].get()) : "no result"));
            }
        }
        return results;
    }

private:
    void Sent(int ok, const std::string& what) {
        if (ok != 1) Fail(what);
        // Added after the send has succeeded, because Finish reads one result for each entry.
        what_.push_back(what);
    }
    [[noreturn]] void Fail(const std::string& what) {
        throw std::runtime_error(what + ": " + PQerrorMessage(pg_.get()));
    }
    std::vector<PgResult> Finish() {
        // Set first, so that the destructor does not try to read the same results again.
        done_ = true;
        std::vector<PgResult> results;
        results.reserve(what_.size());
        PQpipelineSync(pg_.get());
        for (std::size_t i = 0; i < what_.size(); ++i) {
            // A null from PQgetResult ends each statement's results and has to be read before the
            // next statement's can be had. reset frees an earlier result when another follows.
            PgResult last(nullptr, &PQclear);
            while (PGresult* r = PQgetResult(pg_.get())) last.reset(r);
            results.push_back(std::move(last));
        }
        // The synchronisation point arrives as a result of its own and must be consumed, or the
        // connection cannot leave pipeline mode.
        while (PGresult* r = PQgetResult(pg_.get())) {
            const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
            PQclear(r);
            if (sync) break;
        }
        PQexitPipelineMode(pg_.get());
        return results;
    }

    Pg& pg_;
    std::vector<std::string> what_;
    bool done_ = false;
};

// Tells SQL NULL from an empty string, which PQgetvalue alone does not. The pointer belongs to the
// result and is good only while that lives.
const char* Cell(const PgResult& r, int row, int column) {
    return PQgetisnull(r.get(), row, column) ? nullptr : PQgetvalue(r.get(), row, column);
}

// One call's transaction, begun with the call's first batch; rolled back
// when the call throws.
class CallTransaction {
public:
    explicit CallTransaction(Pg& pg) : pg_(pg) {}
    ~CallTransaction() {
        // After a COMMIT the connection is idle and nothing is sent; an open or failed transaction
        // is rolled back. The outcome is not checked, since a destructor must not throw.
        if (PQtransactionStatus(pg_.get()) != PQTRANS_IDLE) PQclear(PQexec(pg_.get(), "ROLLBACK"));
    }
    CallTransaction(const CallTransaction&) = delete;
    CallTransaction& operator=(const CallTransaction&) = delete;

private:
    Pg& pg_;
};

}  // namespace

PgBaseline::PgBaseline(const std::string& location) : pg_(location) {
    pg_.Exec(kWriterSetting);
    // Has to come before the loop below: the server looks up table names when it prepares a
    // statement, and several of them name temp_pref_attribute. The table lasts as long as this
    // connection.
    pg_.Exec(kWorkTable);
    for (int s = 0; s < kStatementCount; ++s) {
        pg_.Take(PQprepare(pg_.get(), Name(s).c_str(), kStatements[s], 0, nullptr), kStatements[s]);
    }
    // The query answers the text of another query, with the schema's hash already written into it
    // as a number. Writers on one schema thus share a lock key, and the hash is not worked out
    // again on each call.
    lock_ = pg_.Exec(
        "SELECT 'SELECT pg_advisory_xact_lock(1145918540, ' || hashtext(current_schema()) || "
        "')'")[0][0];
}

std::string PgBaseline::GetValue(const std::string& name, const char* user) {
    CallTransaction call(pg_);
    const std::string upper = Upper(name);
    std::vector<PgResult> first;
    {
        // A read takes two round trips: the value's statement needs the id that this batch
        // answers, so COMMIT can travel only with the second.
        Batch b(pg_);
        b.Plain("BEGIN");
        b.Prepared(kDefinitionByName, {upper.c_str()});
        first = b.Run();
    }
    const PgResult& definition = first[1];
    if (PQntuples(definition.get()) != 1) {
        throw std::runtime_error(PQntuples(definition.get()) == 0 ? "no definition"
                                                                  : "more than one definition");
    }
    const std::string id = Cell(definition, 0, 0);
    Batch b(pg_);
    if (user == nullptr) {
        b.Prepared(kValueCompany, {id.c_str()});
    } else {
        b.Prepared(kValueUser, {id.c_str(), user});
    }
    b.Plain("COMMIT");
    std::vector<PgResult> second = b.Run();
    const PgResult& value = second[0];
    // COMMIT has already run here, so this throw leaves nothing to roll back.
    if (PQntuples(value.get()) != 1) {
        throw std::runtime_error(PQntuples(value.get()) == 0 ? "no value" : "more than one value");
    }
    // Column 3 is preference_value. SQL NULL reads as an empty string, the counterpart of
    // SetValue, which stores an empty value as NULL.
    const char* text = Cell(value, 0, 3);
    return text != nullptr ? text : "";
}

void PgBaseline::SetValue(const std::string& name, const std::string& value) {
    CallTransaction call(pg_);
    const std::string upper = Upper(name);
    const char* text = value.empty() ? nullptr : value.c_str();
    std::vector<PgResult> first;
    {
        Batch b(pg_);
        b.Plain("BEGIN");
        // Taken before the lookup and freed by the server when the transaction ends, so two
        // writers that use it are never both between lookup and commit.
        b.Plain(lock_.c_str());
        b.Prepared(kDefinitionByName, {upper.c_str()});
        first = b.Run();
    }
    // Index 2, after the answers to BEGIN and the lock.
    const int definitions = PQntuples(first[2].get());
    if (definitions > 1) throw std::runtime_error("more than one definition");
    // Reserves `count` record ids; answers the first.
    auto reserve = [this](int count) {
        const std::string n = std::to_string(count);
        Batch b(pg_);
        b.Prepared(kReserve, {n.c_str()});
        b.Prepared(kNextValue, {});
        std::vector<PgResult> r = b.Run();
        if (PQntuples(r[1].get()) != 1)
            throw std::runtime_error("the record id sequence is missing");
        // The sequence holds the next free id. If it stood at 41 and one id is asked for, the
        // UPDATE makes it 42 and the answer is 42 - 1 = 41.
        return std::atoll(Cell(r[1], 0, 0)) - count;
    };
    std::string id;
    if (definitions == 0) {
        // The reservation runs a batch of its own, so it has to be over before b opens the next
        // one on the same connection.
        const std::string abm = AbmId(reserve(1));
        Batch b(pg_);
        b.Prepared(kInsertDefinition, {nullptr, abm.c_str(), upper.c_str(), nullptr, "0"});
        // The vector that Run returns lives to the end of this statement, long enough for id to
        // copy the cell.
        id = Cell(b.Run()[0], 0, 0);
    } else {
        id = Cell(first[2], 0, 0);
        Batch b(pg_);
        b.Prepared(kValueCompany, {id.c_str()});
        const std::vector<PgResult> r = b.Run();
        const int values = PQntuples(r[0].get());
        if (values > 1) throw std::runtime_error("more than one value");
        if (values == 1) {
            Batch u(pg_);
            // Sets the whole row again, with the id to itself, the user to NULL and the company to
            // 0. Overwriting a value takes three round trips in all.
            u.Prepared(kUpdateValueCompany, {id.c_str(), nullptr, text, "0"});
            u.Plain("COMMIT");
            u.Run();
            return;
        }
    }
    // Reached for a new definition and for one that has no company-wide value yet. For a new name
    // with the sequence at 41, the definition takes 41 and the value 42.
    const std::string abm = AbmId(reserve(1));
    Batch b(pg_);
    b.Prepared(kInsertValue, {id.c_str(), abm.c_str(), nullptr, text, "0"});
    b.Plain("COMMIT");
    b.Run();
}

void PgBaseline::BulkRead(TagVector& prefs) {
    // Up to its synchronisation point a pipeline is one transaction: the
    // count and the rows see one moment of the store.
    Batch b(pg_);
    b.Prepared(kCount, {});
    b.Prepared(kRead, {});
    const std::vector<PgResult> r = b.Run();
    // The count only sizes the vector, on top of the records already in it; the loop goes by the
    // rows that came.
    prefs.reserve(prefs.size() + static_cast<std::size_t>(std::atoll(Cell(r[0], 0, 0))));
    const PGresult* rows = r[1].get();
    for (int i = 0; i < PQntuples(rows); ++i) {
        boost::shared_ptr<DBPreferenceTag> tag(new DBPreferenceTag());
        tag->preference_id = std::atoi(PQgetvalue(rows, i, 0));
        CopyField(PQgetvalue(rows, i, 1), static_cast<std::size_t>(PQgetlength(rows, i, 1)),
                  tag->preference_name, sizeof(tag->preference_name));
        CopyField(PQgetvalue(rows, i, 2), static_cast<std::size_t>(PQgetlength(rows, i, 2)),
                  tag->preference_value, sizeof(tag->preference_value));
        prefs.push_back(std::move(tag));
    }
}

void PgBaseline::BulkWrite(TagVector& prefs) {
    CallTransaction call(pg_);
    const long long count = 2 * static_cast<long long>(prefs.size());
    const std::string n = std::to_string(count);
    long long abm = 0;
    {
        Batch b(pg_);
        b.Plain("BEGIN");
        b.Plain(lock_.c_str());
        b.Prepared(kReserve, {n.c_str()});
        b.Prepared(kNextValue, {});
        // The work table keeps its rows past COMMIT, so those of an earlier call must go before
        // new ones are added.
        b.Prepared(kTempDelete, {});
        const std::vector<PgResult> r = b.Run();
        if (PQntuples(r[3].get()) != 1)
            throw std::runtime_error("the record id sequence is missing");
        // Three records need six ids: a sequence at 101 moves to 107, and abm starts at 107 - 6 =
        // 101. The records then take 101 and 102, 103 and 104, 105 and 106.
        abm = std::atoll(Cell(r[3], 0, 0)) - count;
    }
    auto batch = std::make_unique<Batch>(pg_);
    for (const boost::shared_ptr<DBPreferenceTag>& tag : prefs) {
        const std::string attr = AbmId(abm++);
        const std::string value = AbmId(abm++);
        // Copies sixteen digits and the terminator. The caller's records are changed before the
        // server has taken them, so they keep these ids even when the call throws later.
        std::memcpy(tag->attr_abm_id, attr.c_str(), 17);
        std::memcpy(tag->value_abm_id, value.c_str(), 17);
        const std::string id = std::to_string(tag->preference_id);
        batch->Prepared(kTempInsert,
                        {id.c_str(), tag->preference_name,
                         tag->preference_value[0] == 0 ? nullptr : tag->preference_value,
                         tag->attr_abm_id, tag->value_abm_id});
        // For 2500 records two batches of 1000 run here, and the last 500 go out with the merges
        // and COMMIT. The explicit BEGIN keeps the transaction open across the synchronisation
        // points.
        if (batch->size() == kBatchLimit) {
            batch->Run();
            // The new batch enters pipeline mode before the old one is destroyed. That works
            // because Run has marked the old one done, so its destructor leaves the connection
            // alone.
            batch = std::make_unique<Batch>(pg_);
        }
    }
    // Definitions come before values, because the value statements find their ids by joining on
    // the name and must see the definitions just renamed or inserted.
    for (int s : {kMergeDefinitionsUpdate, kMergeDefinitionsInsert, kMergeValuesUpdate,
                  kMergeValuesInsert}) {
        batch->Prepared(s, {});
    }
    batch->Plain("COMMIT");
    batch->Run();
}

}  // namespace bench
