// `restore --merge`: a dump written into a company file that holds rows of
// its own, in every direction between the engines and in both dump formats.
// The oracle is the levels as `list --values --json` shows them: the file's,
// with each level the dump holds replaced by the dump's (its order kept).
// Ids are the file's own; a failure half-way leaves the file as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "operations.h"
// (after the tool's headers, whose session.h the fixture names)
#include "engine_directions.h"
#include "in_process_fixture.h"
#include "tool_fixture.h"

namespace dmtest {
namespace {

using Json = nlohmann::json;
// (name, user) -> the level's rows, as list --values --json gives them.
using Levels = std::map<std::pair<Json, Json>, Json>;

// One fixture serves both kinds of test. Under the alias MergeRoundTrip it runs once per
// Direction; under its own name it backs the plain TEST_F tests, which have no parameter and so
// must not call GetParam().
class MergeTest : public ToolTest, public ::testing::WithParamInterface<Direction> {
protected:
    // Puts --db in front of the command on its own copy of args, so one test can address two files
    // by turns. Mind the order: user comes before input here, but Ok takes input before user, and
    // both are strings, so a swap would still compile.
    std::string At(const std::string& location, std::vector<std::string> args,
                   const std::string& user = "alice", const std::string& input = {}) {
        args.insert(args.begin(), {"--db", location});
        return Ok(args, input, user);
    }

    // Reduces a file to what its levels hold, with no record ids, so files of different engines
    // can be compared with ==. Ids are checked apart, through Stored.
    Levels LevelsAt(const std::string& location) {
        Levels levels;
        const Json listed = Json::parse(At(location, {"list", "--values", "--json", "--all"}));
        // The key keeps name and user as parsed Json, so whatever the listing gives for a level
        // without a user becomes part of the key unchanged.
        for (const Json& level : listed)
            levels[{level.at("name"), level.at("user")}] = level.at("rows");
        return levels;
    }

    // Value rows and definitions as stored: id, record id, name or user, value.
    std::vector<Row> Stored(const std::string& location, const char* sql) {
        // Reads the tables directly rather than through the tool, since the tool's listing would
        // not show whether a row kept its record id.
        RawDb raw(location);
        std::vector<Row> rows = raw.Query(sql);
        // The queries passed in have no ORDER BY, so rows are sorted here to make two readings
        // comparable with ==. Nothing about a list's order can be concluded from the result.
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // Built from the base class's dir_, which exists by the time this member is initialised.
    Locations locations_{dir_};
};

using MergeRoundTrip = MergeTest;

TEST_P(MergeRoundTrip, TheDumpsLevelsReplaceTheFilesAndEveryOtherLevelStays) {
    const Direction d = GetParam();
    // Has to come before either location is used: a skip returns from the test body at once.
    if (LacksServer(d)) GTEST_SKIP() << "needs the test server (DMTAVLIN_TEST_PG)";
    const std::string source = locations_.On(d.fromServer, "source");
    const std::string target = locations_.On(d.toServer, "target");
    // The same bytes must pass through both ends, so one engine that cannot carry them is enough
    // to choose the milder text for "raw".
    const bool anyBytes = CarriesAnyBytes(source) && CarriesAnyBytes(target);
    At(source, {"init"});
    At(source, {"set", "theme", "light"});
    At(source, {"set", "--user", "theme", "dark"});
    // A repeated value, an empty one and trailing spaces: each would be lost by a merge that
    // treated the list as a set or trimmed its values.
    At(source, {"set-list", "colours", "red", "", "red", "tail  "});
    At(source, {"set-list", "--user", "colours", "b", "a"});
    At(source, {"set", "--user", "colours", "x"}, "bob");
    // FF FE is not valid UTF-8, while C3 BF is one UTF-8 character. Both variants end in CR LF,
    // which must survive the trip as well.
    At(source, {"set", "raw", anyBytes ? "\xFF\xFE line\r\n" : "\xC3\xBF line\r\n"});
    // A name with a definition and no values, which the merge must create even though it writes no
    // value row for it.
    At(source, {"set-list", "empty.list"});
    // THEME exists in the target too and EMPTY.LIST does not, so one description must be ignored
    // and the other carried over.
    RawDb(source).Exec(
        "UPDATE cf_pref_attribute SET description = 'from the dump' WHERE preference_name IN "
        "('THEME', 'EMPTY.LIST')");

    At(target, {"init"});
    // Each level from here on sets up one case: a name the dump lacks, a level with other content,
    // users the dump has nothing for (carol, dave), a longer list to replace, and a level alike in
    // both.
    At(target, {"set", "own.name", "mine"});
    At(target, {"set", "theme", "target's"});
    At(target, {"set", "--user", "theme", "c"}, "carol");
    At(target, {"set-list", "colours", "t1", "t2", "t3"});
    At(target, {"set-list", "--user", "colours", "b", "a"});  // as the dump has it
    At(target, {"set", "--user", "raw", "kept"}, "dave");
    const Levels targetBefore = LevelsAt(target);
    const char* kValues =
        "SELECT v.abm_id, a.preference_name, v.user_name, v.preference_value FROM "
        "cf_pref_attribute_value v JOIN cf_pref_attribute a ON a.preference_id = v.preference_id";
    const char* kDefinitions =
        "SELECT preference_id, abm_id, preference_name, description FROM cf_pref_attribute";
    const std::vector<Row> valuesBefore = Stored(target, kValues);
    const std::vector<Row> definitionsBefore = Stored(target, kDefinitions);
    // The next id the file would issue, taken before the merge; it is the lower bound for the ids
    // of the rows the merge writes.
    const std::int64_t nextBefore =
        Json::parse(At(target, {"dump"})).at("next_record_id").get<std::int64_t>();

    Levels expected = targetBefore;
    for (const auto& [key, rows] : LevelsAt(source)) {
        // An empty level from the dump never displaces one the file has; it only adds a missing
        // key. Here that is EMPTY.LIST, expected with no rows.
        if (!rows.empty() || expected.count(key) == 0) expected[key] = rows;
    }
    const std::string dump = At(source, {"dump", "--format", d.format});

    // A dry run lists what would change (the alike level not among it) and writes nothing.
    const std::string planned = At(target, {"restore", "--merge", "--dry-run", "-"}, "alice", dump);
    // Columns are name, level, action, rows now and rows after. COLOURS at the company level goes
    // from t1, t2, t3 to the dump's four rows, hence 3 and 4. Alice's COLOURS is b, a on both
    // sides and so has no line.
    EXPECT_EQ(planned,
              "COLOURS\tcompany\treplace\t3\t4\n"
              "COLOURS\tuser bob\treplace\t0\t1\n"
              "EMPTY.LIST\tnone\tcreate\t0\t0\n"
              "RAW\tcompany\treplace\t0\t1\n"
              "THEME\tcompany\treplace\t1\t1\n"
              "THEME\tuser alice\treplace\t0\t1\n");
    EXPECT_EQ(Stored(target, kValues), valuesBefore);

    // Run rather than At, so that the exit status and the error text can be checked here.
    const ToolResult merged = Run({"--db", target, "restore", "--merge", "-"}, dump);
    ASSERT_EQ(merged.exit, 0) << merged.err;
    EXPECT_EQ(LevelsAt(target), expected);
    EXPECT_EQ(At(target, {"get-list", "colours"}), "red\n\nred\ntail  \n") << "the dump's order";

    // Ids: what the file held keeps its own; every row written takes a record
    // id the file issued after its last one, never one of the dump's.
    const std::vector<Row> definitionsAfter = Stored(target, kDefinitions);
    // Looks up each old definition instead of comparing the whole vectors, because the merge also
    // adds one for EMPTY.LIST.
    for (const Row& before : definitionsBefore) {
        EXPECT_NE(std::find(definitionsAfter.begin(), definitionsAfter.end(), before),
                  definitionsAfter.end())
            << "definition " << *before[2] << " stays as it was, description included";
    }
    const std::vector<Row> valuesAfter = Stored(target, kValues);
    const std::int64_t nextAfter =
        Json::parse(At(target, {"dump"})).at("next_record_id").get<std::int64_t>();
    std::size_t written = 0;
    for (const Row& row : valuesAfter) {
        // Whole rows are compared, id included, so a level written again with the same text would
        // still count as written.
        if (std::find(valuesBefore.begin(), valuesBefore.end(), row) != valuesBefore.end())
            continue;
        ++written;
        // A null id becomes -1 and fails the lower bound below.
        const std::int64_t id = std::stoll(row[0].value_or("-1"));
        EXPECT_GE(id, nextBefore) << *row[1];
        EXPECT_LT(id, nextAfter) << *row[1];
    }
    // Four rows for COLOURS at the company level, and one each for bob's COLOURS, RAW, THEME at
    // the company level and alice's THEME: 4 + 1 + 1 + 1 + 1.
    EXPECT_EQ(written, 8u);
    const std::vector<Row> created =
        Stored(target,
               "SELECT preference_id, description FROM cf_pref_attribute WHERE "
               "preference_name = 'EMPTY.LIST'");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0][1], "from the dump");

    // Merging the same dump again changes nothing.
    EXPECT_EQ(At(target, {"restore", "--merge", "--dry-run", "-"}, "alice", dump), "");
    At(target, {"restore", "--merge", "-"}, "alice", dump);
    // Ids are part of these rows, so this also shows that the second merge did not delete and
    // reinsert equal values.
    EXPECT_EQ(Stored(target, kValues), valuesAfter);
}

INSTANTIATE_TEST_SUITE_P(Engines, MergeRoundTrip, EveryDirection(), DirectionName);

TEST_F(MergeTest, NamesMatchCaseBlindAndEachNameIsWrittenOnce) {
    Init();
    Ok({"set", "theme", "x"});
    // Two spellings of THEME and two of NEW.ONE: the newest holding a level wins it.
    const std::string dump = R"({"format": "dmtavlin-dump", "version": 2, "next_record_id": 50,
"definitions": [
  {"preference_id":1,"abm_id":"1","preference_name":"theme","description":null,"company_id":0},
  {"preference_id":2,"abm_id":"2","preference_name":"THEME","description":null,"company_id":0},
  {"preference_id":3,"abm_id":"3","preference_name":"new.one","description":null,"company_id":0},
  {"preference_id":4,"abm_id":"4","preference_name":"New.One","description":null,"company_id":0}],
"values": [
  {"preference_id":1,"abm_id":"5","user_name":null,"preference_value":"a","company_id":0},
  {"preference_id":2,"abm_id":"6","user_name":null,"preference_value":"b","company_id":0},
  {"preference_id":2,"abm_id":"7","user_name":"bob","preference_value":"c","company_id":0},
  {"preference_id":3,"abm_id":"8","user_name":"bob","preference_value":"d","company_id":0},
  {"preference_id":4,"abm_id":"9","user_name":null,"preference_value":"e","company_id":0}],
"end": {"definitions": 4, "values": 5}})";
    // Levels are settled one by one, not name by name. THEME's company level comes from definition
    // 2, not 1; new.one takes its company level from definition 4 and bob's from definition 3,
    // under the first spelling.
    EXPECT_EQ(Ok({"restore", "--merge", "--dry-run", "-"}, dump),
              "THEME\tcompany\treplace\t1\t1\n"
              "THEME\tuser bob\treplace\t0\t1\n"
              "new.one\tcompany\tcreate\t0\t1\n"
              "new.one\tuser bob\tcreate\t0\t1\n");
    Ok({"restore", "--merge", "-"}, dump);
    EXPECT_EQ(Ok({"get", "theme"}), "b\n");
    EXPECT_EQ(Ok({"get", "--for", "bob", "theme"}), "c\n");
    RawDb raw(db_);
    // The file's own THEME plus a single new name: the dump's four definitions fold into two.
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute"), 2);
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value WHERE preference_value "
                         "IN ('d', 'e')"),
              2);
}

TEST_F(MergeTest, ADumpsHistoryIsNotMergedAndAWarningSaysSo) {
    Init();
    Ok({"set", "a", "1"});
    const std::string dump = Ok({"dump", "--history"});
    // Changes the value after the dump, so that the final read of 1 proves the merge wrote the
    // values despite leaving the history out.
    Ok({"set", "a", "2"});
    const ToolResult r = Run({"restore", "--merge", "-"}, dump);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(Matches(r.err,
                        "warning: a merge leaves the file's history as it is: the dump's "
                        "[0-9]+ recorded change\\(s\\) are not written"))
        << r.err;
    EXPECT_EQ(Ok({"get", "a"}), "1\n");
}

TEST_F(MergeTest, OptionsThatCannotGoTogetherAreRefused) {
    Init();
    const std::string dump = Ok({"dump"});
    // The first pair contradicts itself; the second asks for a dry run without --merge. Both must
    // end as usage errors, status 2.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"restore", "--merge", "--replace", "-"}, {"restore", "--dry-run", "-"}}) {
        const ToolResult r = Run(args, dump);
        EXPECT_EQ(r.exit, 2) << args[1] << ": " << r.err;
    }
}

// --- in-process: one transaction, all or nothing -------------------------------------

class SilentFeedback : public dmtavlin::Feedback {
public:
    void Warning(const std::string&) override {}
    void Note(const std::string&) override {}
    bool ShowsProgress() const override { return false; }
};

// Faults are set by a call in this process, so the merge has to run here too, through the library
// functions, and not as a separate run of the tool.
class MergeFailureTest : public InProcessToolTest {};

TEST_F(MergeFailureTest, AFailureHalfWayLeavesTheFileAsItWas) {
    dmtavlin::Diagnostics diagnostics(false);
    SilentFeedback feedback;
    dmtavlin::Context context{options_, diagnostics, feedback};
    dmtavlin::SetValue(context, {}, "kept", "1");
    dmtavlin::SetList(context, {}, "replaced", {"a", "b"});
    const std::string dump = dmtavlin::Dump(context, {});
    // After the dump, "replaced" holds one other row and "kept" none. The merge then has rows to
    // delete as well as rows to insert, so each of the faults below has a statement to strike.
    dmtavlin::SetList(context, {}, "replaced", {"c"});
    dmtavlin::Unset(context, {}, "kept");
    // Opens the file anew for each reading and includes the ids, so a level deleted and put back
    // with new ids would not pass as unchanged.
    const auto rows = [&] {
        RawDb raw(location_);
        return raw.Query(
            "SELECT preference_id, abm_id, user_name, preference_value FROM "
            "cf_pref_attribute_value ORDER BY abm_id");
    };
    const std::vector<Row> before = rows();
    // The second level's rows fail to go in, after the first level was replaced.
    struct Fault {
        const char* text;
        int nth;
    };
    for (const Fault& fault :
         {Fault{"INSERT INTO cf_pref_attribute_value", 2},
          Fault{"DELETE FROM cf_pref_attribute_value", 1}, Fault{"UPDATE dm_abm_sequence", 1}}) {
        SCOPED_TRACE(fault.text);
        TEST_dbcl_inject_fault(nullptr, fault.text, fault.nth, -308, -1, 1, 0);
        dmtavlin::RestoreRequest request;
        request.input = {"backup.json", dump};
        request.merge = true;
        EXPECT_THROW(dmtavlin::Restore(context, request), dmtavlin::ToolError);
        // Cleared in each round, so that a fault that did not fire cannot strike the next round or
        // the final merge.
        TEST_dbcl_clear_faults();
        EXPECT_EQ(rows(), before);
    }
    dmtavlin::RestoreRequest request;
    request.input = {"backup.json", dump};
    request.merge = true;
    // The same request without a fault goes through, which shows that the failures came from the
    // faults and left the file usable. The two changes are "kept" and "replaced".
    EXPECT_EQ(dmtavlin::Restore(context, request).changes.size(), 2u);
    EXPECT_EQ(dmtavlin::GetList(context, {}, "replaced"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(dmtavlin::GetValue(context, {}, "kept"), "1");
}

}  // namespace
}  // namespace dmtest
