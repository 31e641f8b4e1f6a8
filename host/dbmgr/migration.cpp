// The open-time migration of a company file to the current schema version.
//
// Version 2 compares preference_name and user_name with trailing blanks
// insignificant (the definition's add trims them, so a load must find what an
// add stored). A file written before may hold names that collide under that
// rule, or definitions that no read can reach; they are merged by the name
// rule below and every value row removed on the way is reported, so that no
// value is lost silently:
//   1. A definition whose name is NULL, empty or all blanks is removed with
//      its value rows.
//   2. Definitions whose names are equal but for trailing blanks form a
//      group; the lowest preference_id survives, its name trimmed. At each
//      level (the company, or one user name without trailing blanks) the
//      rows of the newest definition holding that level (highest id) move to
//      the survivor; the rows they supersede are removed.
//   3. Within one definition, user names equal but for trailing blanks are
//      one level, stored trimmed; the spelling holding the newest record id
//      (highest abm_id) keeps its rows, the others are removed.
// Then both tables are rebuilt with the version-2 columns, keeping every
// preference_id and the next id that would have been issued, and the
// version is recorded in dm_company_file.
//
// Everything runs through the SQL client in the server's dialect, inside one
// transaction: the file is migrated whole or not at all.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "dbmgr_internal.h"

namespace DBMgr::internal {

namespace {

using Text = std::optional<std::string>;
using Row = std::vector<Text>;

constexpr char kModule[] = "DBMgrMigration";
constexpr char kCursor[] = "DBMgrMigrationCursor";
constexpr std::int16_t kFieldSize = 32001;  // the longest value and its terminator

const Util::Status kMigrationFailed(kFileOpenFailed, "The company file could not be opened.");

Util::Status Failure(SQLCA* ca) {
    return StatementFailure(kMigrationFailed.GetStatusCode(), kMigrationFailed.GetMessage(), ca);
}

// A descriptor of `n` nullable text variables with buffers of their own.
class TextSqlda {
public:
    explicit TextSqlda(std::size_t n)
        : storage_(SQLDASIZE(n) + alignof(SQLDA)), indicators_(n, 0), buffers_(n) {
        void* raw = storage_.data();
        std::size_t space = storage_.size();
        da_ = static_cast<SQLDA*>(std::align(alignof(SQLDA), SQLDASIZE(n), raw, space));
        std::memset(da_, 0, SQLDASIZE(n));
        std::memcpy(da_->sqldaid, "SQLDA   ", 8);
        da_->sqldabc = static_cast<std::int32_t>(SQLDASIZE(n));
        da_->sqln = static_cast<std::int16_t>(n);
        da_->sqld = static_cast<std::int16_t>(n);
        for (std::size_t i = 0; i < n; ++i) {
            buffers_[i].assign(kFieldSize + 1, 0);
            SQLVAR& v = da_->sqlvar[i];
            v.sqltype = DT_STRING + 1;
            v.sqllen = kFieldSize;
            v.sqldata = buffers_[i].data();
            v.sqlind = &indicators_[i];
        }
    }
    SQLDA* get() { return da_; }
    void Set(std::size_t i, const Text& value) {
        indicators_[i] = value ? 0 : -1;
        const std::string& text = value ? *value : std::string();
        std::memcpy(buffers_[i].data(), text.c_str(), text.size() + 1);
    }
    Text Get(std::size_t i) const {
        if (indicators_[i] < 0) return std::nullopt;
        return std::string(buffers_[i].data());
    }

private:
    std::vector<unsigned char> storage_;
    std::vector<std::int16_t> indicators_;
    std::vector<std::vector<char>> buffers_;
    SQLDA* da_ = nullptr;
};

// Runs one statement with text parameters (:p0, :p1 ... in order).
bool Exec(SQLCA* ca, const std::string& sql, const std::vector<Text>& params = {}) {
    std::string text(sql);
    if (params.empty()) {
        dbpp_execute_imm(ca, text.data(), 1);
    } else {
        TextSqlda in(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) in.Set(i, params[i]);
        dbpp_prepare_exec_drop(ca, text.data(), in.get(), nullptr);
    }
    // 100: a statement that touched no row, which is no failure here.
    return ca->sqlcode >= 0;
}

// Every row of a query of `columns` columns, each as text. A failure's
// status is taken where it happens; the cursor and statement go either way.
Util::Status Query(SQLCA* ca, const std::string& sql, std::size_t columns, std::vector<Row>* rows) {
    std::string text(sql);
    std::int16_t statement = 0;
    dbpp_prepare_describe_16(ca, nullptr, kModule, &statement, text.data(), nullptr, nullptr, 3, 0,
                             2);
    if (ca->sqlcode < 0) return Failure(ca);
    Util::Status status = Util::Status::GetSucceeded();
    dbpp_declare(ca, kCursor, nullptr, kModule, &statement, 0x4002);
    if (ca->sqlcode < 0) status = Failure(ca);
    if (status.Succeeded()) {
        dbpp_open(ca, kCursor, nullptr, nullptr, nullptr, nullptr, 0, 0, 1);
        if (ca->sqlcode < 0) status = Failure(ca);
    }
    if (status.Succeeded()) {
        TextSqlda out(columns);
        for (;;) {
            dbpp_fetch(ca, kCursor, 2, 1, out.get(), 0, 0);
            if (ca->sqlcode == 100) break;
            if (ca->sqlcode != 0) {
                status = Failure(ca);  // a cut value (101) would merge on a wrong name
                break;
            }
            Row row;
            for (std::size_t c = 0; c < columns; ++c) row.push_back(out.Get(c));
            rows->push_back(std::move(row));
        }
        dbpp_close(ca, kCursor);
        if (status.Succeeded() && ca->sqlcode < 0) status = Failure(ca);
    }
    dbpp_dropstmt(ca, nullptr, kModule, &statement);
    if (status.Succeeded() && ca->sqlcode < 0) status = Failure(ca);
    return status;
}

std::string TrimTrailing(const std::string& text) {
    std::size_t n = text.size();
    while (n > 0 && text[n - 1] == ' ') --n;
    return text.substr(0, n);
}

// A text in a report line: quoted, with quotes, backslashes and control bytes
// escaped, so that a line shows exactly what was removed.
std::string Escaped(const Text& text) {
    if (!text) return "NULL";
    std::string out = "\"";
    for (unsigned char c : *text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

struct Value {
    std::int64_t preference;
    Text abm;
    Text user;  // as stored
    Text value;
};

struct Definition {
    std::int64_t id;
    Text name;
};

std::string LevelName(const Text& level) {
    return level ? "user " + Escaped(level) : std::string("company");
}

// What the migration changes, found before anything is written.
struct Plan {
    std::vector<std::int64_t> removedDefinitions;
    struct Rename {
        std::int64_t id;
        std::string name;
    };
    std::vector<Rename> renamed;
    // Rows of one definition and one user spelling, removed or moved as a whole.
    struct Rows {
        std::int64_t preference;
        Text user;
    };
    std::vector<Rows> removed;
    struct Move {
        Rows from;
        std::int64_t to;
        Text user;  // trimmed
    };
    std::vector<Move> moved;
    std::vector<std::string> report;
};

Plan MakePlan(const std::vector<Definition>& definitions, const std::vector<Value>& values) {
    Plan plan;
    std::map<std::int64_t, std::vector<const Value*>> byDefinition;
    for (const Value& v : values) byDefinition[v.preference].push_back(&v);

    auto reportRows = [&](const std::string& head, const std::vector<const Value*>& rows,
                          const std::string& why) {
        for (const Value* v : rows) {
            plan.report.push_back(head + "; removed " +
                                  LevelName(v->user ? Text(TrimTrailing(*v->user)) : std::nullopt) +
                                  " value " + Escaped(v->value) + " (" + why + ")");
        }
    };

    // Groups by the trimmed name; definitions in id order.
    std::map<std::string, std::vector<const Definition*>> groups;
    std::vector<std::string> order;
    for (const Definition& d : definitions) {
        const std::string trimmed = d.name ? TrimTrailing(*d.name) : std::string();
        if (trimmed.empty()) {
            plan.removedDefinitions.push_back(d.id);
            const std::string head = "removed definition id " + std::to_string(d.id) +
                                     " with the blank name " + Escaped(d.name);
            if (byDefinition[d.id].empty()) plan.report.push_back(head);
            reportRows(head, byDefinition[d.id], "a blank name can never be read");
            for (const Value* v : byDefinition[d.id]) plan.removed.push_back({d.id, v->user});
            continue;
        }
        if (groups.find(trimmed) == groups.end()) order.push_back(trimmed);
        groups[trimmed].push_back(&d);
    }

    for (const std::string& name : order) {
        const std::vector<const Definition*>& group = groups[name];
        const Definition& survivor = *group.front();
        std::string head = "definition " + Escaped(name);
        if (group.size() > 1) {
            head = "merged definitions of " + Escaped(name) + " (ids ";
            for (std::size_t i = 0; i < group.size(); ++i) {
                head += (i > 0 ? ", " : "") + std::to_string(group[i]->id);
            }
            head += ") into id " + std::to_string(survivor.id);
        }
        for (std::size_t i = 1; i < group.size(); ++i)
            plan.removedDefinitions.push_back(group[i]->id);
        if (*survivor.name != name) plan.renamed.push_back({survivor.id, name});
        // Per definition and level: the spellings and their rows (rule 3).
        struct Spelling {
            Text user;
            std::vector<const Value*> rows;
            std::string newestAbm;  // highest abm_id of its rows
        };
        // level key: nullopt for the company, else the trimmed user name
        std::map<std::int64_t, std::map<Text, std::vector<Spelling>>> levels;
        for (const Definition* d : group) {
            for (const Value* v : byDefinition[d->id]) {
                const Text key = v->user ? Text(TrimTrailing(*v->user)) : std::nullopt;
                std::vector<Spelling>& spellings = levels[d->id][key];
                auto it = std::find_if(spellings.begin(), spellings.end(),
                                       [&](const Spelling& s) { return s.user == v->user; });
                if (it == spellings.end()) {
                    spellings.push_back({v->user, {}, std::string()});
                    it = spellings.end() - 1;
                }
                it->rows.push_back(v);
                if (v->abm && *v->abm > it->newestAbm) it->newestAbm = *v->abm;
            }
        }
        std::size_t linesBefore = plan.report.size();
        // Every level that any definition of the group holds.
        std::map<Text, bool> allLevels;
        for (const auto& [id, byLevel] : levels) {
            for (const auto& [key, spellings] : byLevel) allLevels[key] = true;
        }
        for (const auto& entry : allLevels) {
            const Text& key = entry.first;
            // The newest definition holding this level keeps it (rule 2).
            std::int64_t keeper = -1;
            for (const Definition* d : group) {
                if (levels[d->id].count(key) != 0) keeper = std::max(keeper, d->id);
            }
            for (const Definition* d : group) {
                auto found = levels[d->id].find(key);
                if (found == levels[d->id].end()) continue;
                std::vector<Spelling>& spellings = found->second;
                if (d->id != keeper) {
                    for (const Spelling& s : spellings) {
                        reportRows(head, s.rows, "superseded by id " + std::to_string(keeper));
                        plan.removed.push_back({d->id, s.user});
                    }
                    continue;
                }
                // Rule 3: the spelling with the newest record id keeps its rows.
                std::size_t best = 0;
                for (std::size_t i = 1; i < spellings.size(); ++i) {
                    if (spellings[i].newestAbm > spellings[best].newestAbm) best = i;
                }
                for (std::size_t i = 0; i < spellings.size(); ++i) {
                    const Spelling& s = spellings[i];
                    if (i != best) {
                        reportRows(head, s.rows,
                                   "superseded by the spelling " + Escaped(spellings[best].user));
                        plan.removed.push_back({d->id, s.user});
                    } else if (d->id != survivor.id || s.user != key) {
                        plan.moved.push_back({{d->id, s.user}, survivor.id, key});
                    }
                }
            }
        }
        if (group.size() > 1 && plan.report.size() == linesBefore) plan.report.push_back(head);
    }
    return plan;
}

// The NULL-safe condition on the user name of one spelling.
std::string UserCondition(const Text& user) {
    return user ? "user_name = :p1" : "user_name IS NULL";
}
std::vector<Text> RowParams(const Plan::Rows& rows) {
    std::vector<Text> params{std::to_string(rows.preference)};
    if (rows.user) params.push_back(rows.user);
    return params;
}

Util::Status ApplyPlan(SQLCA* ca, const Plan& plan) {
    // The comparisons here are still the old, exact ones.
    for (const Plan::Rows& r : plan.removed) {
        if (!Exec(ca,
                  "DELETE FROM cf_pref_attribute_value WHERE preference_id = :p0 AND " +
                      UserCondition(r.user),
                  RowParams(r)))
            return Failure(ca);
    }
    for (const Plan::Move& m : plan.moved) {
        std::vector<Text> params{std::to_string(m.to), m.user, std::to_string(m.from.preference)};
        std::string sql =
            "UPDATE cf_pref_attribute_value SET preference_id = :p0, user_name = :p1 WHERE "
            "preference_id = :p2 AND ";
        if (m.from.user) {
            sql += "user_name = :p3";
            params.push_back(m.from.user);
        } else {
            sql += "user_name IS NULL";
        }
        if (!Exec(ca, sql, params)) return Failure(ca);
    }
    for (std::int64_t id : plan.removedDefinitions) {
        if (!Exec(ca, "DELETE FROM cf_pref_attribute WHERE preference_id = :p0",
                  {std::to_string(id)}))
            return Failure(ca);
    }
    for (const Plan::Rename& r : plan.renamed) {
        if (!Exec(ca,
                  "UPDATE cf_pref_attribute SET preference_name = :p0 WHERE preference_id = :p1",
                  {r.name, std::to_string(r.id)}))
            return Failure(ca);
    }
    return Util::Status::GetSucceeded();
}

// The next preference_id the file would issue: a probe row takes it and goes.
bool NextDefinitionId(SQLCA* ca, std::string* next) {
    if (!Exec(ca, "INSERT INTO cf_pref_attribute (company_id) VALUES (0)")) return false;
    TextSqlda out(1);
    std::string text = "SELECT @@identity ";
    dbpp_prepare_exec_drop(ca, text.data(), nullptr, out.get());
    if (ca->sqlcode != 0 || !out.Get(0)) return false;
    *next = *out.Get(0);
    return Exec(ca, "DELETE FROM cf_pref_attribute WHERE preference_id = :p0", {*next});
}

// Both tables again, from the current schema, with every row and id kept.
Util::Status Rebuild(SQLCA* ca) {
    std::string next;
    if (!NextDefinitionId(ca, &next)) return Failure(ca);
    const char* const kSteps[] = {
        "CREATE TABLE dm_migrate_attribute (preference_id INTEGER, abm_id VARCHAR(16), "
        "preference_name VARCHAR(2047), description VARCHAR(2047), company_id INTEGER)",
        "INSERT INTO dm_migrate_attribute (preference_id, abm_id, preference_name, description, "
        "company_id) SELECT preference_id, abm_id, preference_name, description, company_id FROM "
        "cf_pref_attribute",
        "CREATE TABLE dm_migrate_value (preference_id INTEGER, abm_id VARCHAR(16), user_name "
        "VARCHAR(127), preference_value VARCHAR(31999), company_id INTEGER)",
        "INSERT INTO dm_migrate_value (preference_id, abm_id, user_name, preference_value, "
        "company_id) SELECT preference_id, abm_id, user_name, preference_value, company_id FROM "
        "cf_pref_attribute_value",
        "DROP TABLE cf_pref_attribute_value",
        "DROP TABLE cf_pref_attribute",
    };
    for (const char* step : kSteps) {
        if (!Exec(ca, step)) return Failure(ca);
    }
    for (const char* statement : PreferenceTableStatements()) {
        if (!Exec(ca, statement)) return Failure(ca);
    }
    const char* const kRefill[] = {
        "INSERT INTO cf_pref_attribute (preference_id, abm_id, preference_name, description, "
        "company_id) SELECT preference_id, abm_id, preference_name, description, company_id FROM "
        "dm_migrate_attribute",
        "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, user_name, preference_value, "
        "company_id) SELECT preference_id, abm_id, user_name, preference_value, company_id FROM "
        "dm_migrate_value",
        "DROP TABLE dm_migrate_value",
        "DROP TABLE dm_migrate_attribute",
    };
    for (const char* step : kRefill) {
        if (!Exec(ca, step)) return Failure(ca);
    }
    // An explicit id moves the next one past it: the probe's id is never
    // issued again, nor any id below it.
    if (!Exec(ca, "INSERT INTO cf_pref_attribute (preference_id, company_id) VALUES (:p0, 0)",
              {next}) ||
        !Exec(ca, "DELETE FROM cf_pref_attribute WHERE preference_id = :p0", {next}))
        return Failure(ca);
    return Util::Status::GetSucceeded();
}

Util::Status Migrate(SQLCA* ca, std::vector<std::string>* report) {
    std::vector<Row> rows;
    Util::Status read = Query(
        ca, "SELECT preference_id, preference_name FROM cf_pref_attribute ORDER BY preference_id",
        2, &rows);
    if (read.Failed()) return read;
    std::vector<Definition> definitions;
    for (const Row& r : rows) definitions.push_back({std::stoll(r[0].value_or("0")), r[1]});
    rows.clear();
    read = Query(ca,
                 "SELECT preference_id, abm_id, user_name, preference_value FROM "
                 "cf_pref_attribute_value",
                 4, &rows);
    if (read.Failed()) return read;
    std::vector<Value> values;
    for (const Row& r : rows) values.push_back({std::stoll(r[0].value_or("0")), r[1], r[2], r[3]});

    Plan plan = MakePlan(definitions, values);
    if (Util::Status applied = ApplyPlan(ca, plan); applied.Failed()) return applied;
    if (Util::Status rebuilt = Rebuild(ca); rebuilt.Failed()) return rebuilt;
    if (!Exec(ca, std::string("INSERT INTO dm_company_file (property, property_value) VALUES "
                              "('schema', '") +
                      kSchemaVersion + "')"))
        return Failure(ca);
    *report = std::move(plan.report);
    return Util::Status::GetSucceeded();
}

}  // namespace

Util::Status SchemaVersion(SQLCA* ca, std::string* version) {
    TextSqlda out(1);
    std::string text = "SELECT property_value FROM dm_company_file WHERE property = 'schema'";
    dbpp_prepare_exec_drop(ca, text.data(), nullptr, out.get());
    if (ca->sqlcode < 0) return Failure(ca);
    *version = ca->sqlcode == 100 ? std::string("1") : out.Get(0).value_or("1");
    return Util::Status::GetSucceeded();
}

Util::Status MigrateCompanyFile(SQLCA* ca) {
    std::string version;
    if (Util::Status read = SchemaVersion(ca, &version); read.Failed()) return read;
    if (version == kSchemaVersion) return Util::Status::GetSucceeded();
    if (version != "1") {
        Util::Status newer = kMigrationFailed;
        newer.SetAttribute("DMExtendedErrorString", ("The company file has schema version " +
                                                     version + ", newer than this program knows.")
                                                        .c_str());
        return newer;
    }
    if (dbcl_begin(ca) != 0) return Failure(ca);
    std::vector<std::string> report;
    Util::Status migrated = Migrate(ca, &report);
    if (migrated.Succeeded() && dbcl_commit(ca) != 0) migrated = Failure(ca);
    if (migrated.Failed()) {
        if (dbcl_in_transaction(ca) != 0) dbcl_rollback(ca);
        return migrated;
    }
    for (const std::string& line : report) {
        Util::Diagnostic record;
        record.kind = Util::Diagnostic::Kind::kMessage;
        record.file = __FILE__;
        record.line = __LINE__;
        record.function = kMigrationFunction;
        record.code = 0;
        record.level = Util::Ops::kLevelWarning;
        record.eventType = Util::Ops::kEventDatabase;
        record.text = line;
        Util::EmitDiagnostic(record);
    }
    return Util::Status::GetSucceeded();
}

}  // namespace DBMgr::internal
