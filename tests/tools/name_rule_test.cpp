// The name rule that merges names equal but for trailing blanks, as one
// table of cases run three ways: against the pure function, through the
// open-time migration of an earlier company file, and through `restore` of a
// dump. All three must give the same report lines and the same rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "DBMgr/companystore.h"
#include "DBMgr/dbmgr.h"
#include "tool_fixture.h"

namespace dmtest {
namespace {

using DBMgr::DBManager;
using Text = std::optional<std::string>;

// An empty name and an absent one are different inputs: `""` is stored as an empty string,
// `std::nullopt` as NULL. Both are blank to the rule, but the report tells them apart, as the
// first case's lines for ids 1 and 2 show.
struct Def {
    std::int32_t id;
    Text name;
};
// One stored value of the definition whose id is `preference`. A `user` of `std::nullopt` means
// the company level, and `abm` is the row's record id, which may also be absent.
struct Val {
    std::int32_t preference;
    Text abm;
    Text user;
    std::string value;
};
// A case gives the input rows and the exact report lines, but not the rows that should remain.
// Those are only compared between the three ways of running the rule.
struct Case {
    const char* title;
    std::vector<Def> definitions;  // in this order in the dump and in the file
    std::vector<Val> values;
    std::vector<std::string> report;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of `Case`.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.title;
}

// Two contests are covered. Between merged definitions the higher id wins a level: ids 3 and 7
// both hold a company value, so "dark" of id 7 stays and "light" goes, while bob's and carol's
// values have no rival and stay. Within one definition the spelling with the newest row wins a
// user's level: "bob " has record ids ending in 20 and 21 against 10 for "bob", so "x" goes and
// both "y1" and "y2" stay. The surviving definition is still the one with the lowest id.
const Case kCases[] = {
    {"blank names go with their values",
     {{1, ""}, {2, std::nullopt}, {4, "   "}},
     {{1, "0000000000000001", std::nullopt, "e1"}, {2, std::nullopt, "bob", "n1"}},
     {"removed definition id 1 with the blank name \"\"; removed company value \"e1\" (a blank "
      "name can never be read)",
      "removed definition id 2 with the blank name NULL; removed user \"bob\" value \"n1\" (a "
      "blank name can never be read)",
      "removed definition id 4 with the blank name \"   \""}},
    {"the newest definition keeps each level",
     {{3, "THEME"}, {7, "THEME  "}},
     {{3, "0000000000000003", std::nullopt, "light"},
      {3, "0000000000000004", "bob", "b3"},
      {7, "0000000000000005", std::nullopt, "dark"},
      {7, std::nullopt, "carol  ", "c7"}},
     {"merged definitions of \"THEME\" (ids 3, 7) into id 3; removed company value \"light\" "
      "(superseded by id 7)"}},
    {"the newest spelling keeps a user's level",
     {{8, "LIST"}},
     {{8, "0000000000000010", "bob", "x"},
      {8, "0000000000000020", "bob ", "y1"},
      {8, "0000000000000021", "bob ", "y2"},
      {8, std::nullopt, std::nullopt, "z"}},
     {"definition \"LIST\"; removed user \"bob\" value \"x\" (superseded by the spelling \"bob "
      "\")"}},
    {"a merge that removes no value says so",
     {{5, "OTHER "}, {6, "OTHER"}},
     {{6, std::nullopt, std::nullopt, "o"}},
     {"merged definitions of \"OTHER\" (ids 5, 6) into id 5"}},
    {"a merge and a spelling together",
     {{10, "A"}, {11, "A "}},
     {{10, "0000000000000001", "u ", "old"},
      {11, "0000000000000002", "u", "new"},
      {11, "0000000000000003", "u  ", "newer"}},
     {"merged definitions of \"A\" (ids 10, 11) into id 10; removed user \"u\" value \"old\" "
      "(superseded by id 11)",
      "merged definitions of \"A\" (ids 10, 11) into id 10; removed user \"u\" value \"new\" "
      "(superseded by the spelling \"u  \")"}},
    {"the lowest id survives whatever the order of the definitions",
     {{21, "B "}, {20, "B"}},
     {{21, std::nullopt, std::nullopt, "v21"}, {20, std::nullopt, std::nullopt, "v20"}},
     {"merged definitions of \"B\" (ids 20, 21) into id 20; removed company value \"v20\" "
      "(superseded by id 21)"}},
    {"names without trailing blanks stay as they are",
     {{30, "PLAIN"}},
     {{30, std::nullopt, std::nullopt, "p"}},
     {}},
};

// The rows after the rule, sorted: definitions (id, name), values (id,
// record id, user, value).
struct Outcome {
    // Kept in the order it was produced, since the order of the lines is part of what must agree.
    std::vector<std::string> report;
    std::vector<Row> definitions;
    std::vector<Row> values;
};

// Ids are compared as text here, so "10" comes before "4". That does no harm, because each outcome
// is sorted the same way before the comparison.
void Sort(Outcome& o) {
    std::sort(o.definitions.begin(), o.definitions.end());
    std::sort(o.values.begin(), o.values.end());
}

// The text is put between the quotes as it is, so a case must not contain a single quote.
std::string Sql(const Text& text) {
    return text ? "'" + *text + "'" : "NULL";
}
// Nothing is escaped here either: a case text with a double quote, a backslash or a control
// character would make the dump invalid JSON.
std::string Json(const Text& text) {
    return text ? "\"" + *text + "\"" : "null";
}

// Reads the rows back through a separate raw connection. The column order of both queries must
// match the rows that `ThroughTheFunction` builds by hand, or equal data would compare as
// different.
Outcome Tables(const std::string& location, std::vector<std::string> report) {
    RawDb raw(location);
    Outcome o{std::move(report),
              raw.Query("SELECT preference_id, preference_name FROM cf_pref_attribute"),
              raw.Query("SELECT preference_id, abm_id, user_name, preference_value FROM "
                        "cf_pref_attribute_value")};
    // The queries have no ORDER BY, so the engine may return the rows in any order.
    Sort(o);
    return o;
}

// Runs the rule on a snapshot in memory, which it changes in place, with no company file involved.
// The helpers use EXPECT rather than ASSERT because a function that returns a value cannot use
// GoogleTest's fatal assertions.
Outcome ThroughTheFunction(const Case& c) {
    DBMgr::store::Snapshot snapshot;
    for (const Def& d : c.definitions) snapshot.definitions.push_back({d.id, {}, d.name, {}, 0});
    for (const Val& v : c.values)
        snapshot.values.push_back({v.preference, v.abm, v.user, v.value, 0});
    Outcome o;
    EXPECT_TRUE(DBMgr::store::ApplyNameRule(snapshot, &o.report).Succeeded());
    // Ids become text so that these rows have the same form as those `RawDb` reads from the
    // tables.
    for (const auto& d : snapshot.definitions)
        o.definitions.push_back({std::to_string(d.id), d.name});
    for (const auto& v : snapshot.values)
        o.values.push_back({std::to_string(v.preferenceId), v.abmId, v.userName, v.value});
    Sort(o);
    return o;
}

// Makes a new company file, turns it back into the earlier schema, fills in the case's rows with
// plain SQL, and then opens it normally so that the migration applies the rule.
Outcome ThroughTheMigration(const Case& c, const std::string& location) {
    DBManager::CloseCompanyFile();
    EXPECT_TRUE(DBManager::CreateCompanyFile(location.c_str()).Succeeded());
    DBManager::CloseCompanyFile();
    MakeSchemaOne(location);
    {
        // The block ends the raw connection before the library opens the file to migrate it.
        RawDb raw(location);
        for (const Def& d : c.definitions) {
            raw.Exec(
                "INSERT INTO cf_pref_attribute (preference_id, preference_name, company_id) "
                "VALUES (" +
                std::to_string(d.id) + ", " + Sql(d.name) + ", 0)");
        }
        for (const Val& v : c.values) {
            raw.Exec(
                "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, user_name, "
                "preference_value, company_id) VALUES (" +
                std::to_string(v.preference) + ", " + Sql(v.abm) + ", " + Sql(v.user) + ", " +
                Sql(v.value) + ", 0)");
        }
    }
    std::vector<std::string> report;
    {
        // Must exist before the open, because the migration reports its removals while the file is
        // being opened.
        DiagnosticCapture capture;
        EXPECT_TRUE(DBManager::OpenCompanyFile(location.c_str()).Succeeded());
        DBManager::CloseCompanyFile();
        for (const Util::Diagnostic& d : capture.OfKind(Util::Diagnostic::Kind::kMessage)) {
            // Other messages given during the open are left out, so that only the rule's lines are
            // compared.
            if (d.function == "DBMgr::MigrateCompanyFile") report.push_back(d.text);
        }
    }
    return Tables(location, std::move(report));
}

// Writes the case as dump text and feeds it to the tool's `restore` on standard input, then takes
// the report from the warnings on standard error.
Outcome ThroughRestore(const Case& c, const std::string& location) {
    // Appended piece by piece: GCC 12 at -O2 sees a false overlap in the
    // operator+ of a literal and a temporary (-Wrestrict).
    std::string definitions;
    for (const Def& d : c.definitions) {
        // The comma goes before every element but the first, so an empty list still gives a valid
        // `[]`.
        if (!definitions.empty()) definitions.append(",");
        definitions.append("{\"preference_id\": ").append(std::to_string(d.id));
        definitions.append(", \"abm_id\": null, \"preference_name\": ").append(Json(d.name));
        definitions.append(", \"description\": null, \"company_id\": 0}");
    }
    std::string values;
    for (const Val& v : c.values) {
        if (!values.empty()) values.append(",");
        values.append("{\"preference_id\": ").append(std::to_string(v.preference));
        values.append(", \"abm_id\": ").append(Json(v.abm));
        values.append(", \"user_name\": ").append(Json(v.user));
        values.append(", \"preference_value\": ").append(Json(v.value));
        values.append(", \"company_id\": 0}");
    }
    ToolRun run;
    run.args = {"--db", location, "restore", "-"};
    run.input = "{\"format\": \"dmtavlin-dump\", \"version\": 2, \"next_record_id\": 100, ";
    run.input.append("\"definitions\": [").append(definitions).append("], \"values\": [");
    // The closing counts come from the case itself and so match the arrays: the first case
    // declares 3 definitions and 2 values.
    run.input.append(values).append("], \"end\": {\"definitions\": ");
    run.input.append(std::to_string(c.definitions.size())).append(", \"values\": ");
    run.input.append(std::to_string(c.values.size())).append("}}");
    const ToolResult r = RunTool(run);
    EXPECT_EQ(r.exit, 0) << r.err;
    std::vector<std::string> report;
    const std::string prefix = "dmtavlin: warning: ";
    std::size_t at = 0;
    while (at < r.err.size()) {
        // A last line without a line end makes `find` return npos, which `min` cuts to the text's
        // size. For "ab\ncd" the ends are 2 and 5, and `at` goes 0, 3, 6, which ends the loop.
        const std::size_t end = std::min(r.err.find('\n', at), r.err.size());
        const std::string line = r.err.substr(at, end - at);
        if (line.starts_with(prefix)) report.push_back(line.substr(prefix.size()));
        at = end + 1;
    }
    return Tables(location, std::move(report));
}

class NameRuleTest : public ::testing::TestWithParam<Case> {
protected:
    // The company file is closed before its location is dropped. This body runs before the members
    // are destroyed, so `dir_` still exists here.
    ~NameRuleTest() override {
        DBManager::CloseCompanyFile();
        for (const std::string& location : made_) DropLocation(location);
    }
    // Remembers each location it hands out, so that the destructor can drop it even when the test
    // fails halfway.
    std::string Location(const std::string& name) {
        made_.push_back(FreshLocation(dir_, name));
        return made_.back();
    }

    TempDir dir_;
    std::vector<std::string> made_;
};

// Only the pure run is checked against the table; the other two are checked against the pure run.
// A wrong report from the rule therefore shows at the first check, and a path that treats the same
// rows differently shows at a later one.
TEST_P(NameRuleTest, TheFunctionTheMigrationAndRestoreAgree) {
    const Case& c = GetParam();
    const Outcome pure = ThroughTheFunction(c);
    EXPECT_EQ(pure.report, c.report);
    const Outcome migrated = ThroughTheMigration(c, Location("old"));
    EXPECT_EQ(migrated.report, pure.report);
    EXPECT_EQ(migrated.definitions, pure.definitions);
    EXPECT_EQ(migrated.values, pure.values);
    const Outcome restored = ThroughRestore(c, Location("restored"));
    EXPECT_EQ(restored.report, pure.report);
    EXPECT_EQ(restored.definitions, pure.definitions);
    EXPECT_EQ(restored.values, pure.values);
}

INSTANTIATE_TEST_SUITE_P(Cases, NameRuleTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter name, and the names must be unique. Titles must therefore
                             // still differ once blanks and punctuation are dropped: "the newest
                             // spelling keeps a user's level" becomes
                             // "thenewestspellingkeepsauserslevel".
                             std::string name;
                             for (const char* p = info.param.title; *p != 0; ++p) {
                                 // The cast matters because `isalnum` is undefined for a negative
                                 // `char`.
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

}  // namespace
}  // namespace dmtest
