// dump, restore, list, users and watch: the commands that see the whole
// store. Runs the tool on real company files, and on the test server in the
// PostgreSQL pass; the round trip runs in all four directions between the
// engines and compares every column of both tables.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool_spawn_posix.h"
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "engine_directions.h"
#include "tool_fixture.h"

namespace dmtest {
namespace {

using Json = nlohmann::json;

// Both tables, every column, sorted (the engines order NULLs differently).
struct Tables {
    // Columns keep the order of the SELECT in ReadTables, and the tests index by it: [0] is
    // preference_id and [1] is abm_id.
    std::vector<Row> definitions;
    std::vector<Row> values;
    // Compares both tables column by column. A default-built Tables therefore stands for a store
    // without rows, which the refusal tests compare against.
    bool operator==(const Tables&) const = default;
};

// Reads through RawDb and not through the tool, so a mistake shared by dump and list cannot hide a
// lost row. Sorting here instead of with ORDER BY gives one order on both engines.
Tables ReadTables(const std::string& location) {
    RawDb raw(location);
    Tables t;
    t.definitions = raw.Query(
        "SELECT preference_id, abm_id, preference_name, description, company_id FROM "
        "cf_pref_attribute");
    t.values = raw.Query(
        "SELECT preference_id, abm_id, user_name, preference_value, company_id FROM "
        "cf_pref_attribute_value");
    std::sort(t.definitions.begin(), t.definitions.end());
    std::sort(t.values.begin(), t.values.end());
    return t;
}

// NULL becomes -1, below the 0 the maximum searches start from, so rows without a record id do not
// count. Digits are read in base 10 whatever their leading zeros: "0000000000000010" gives 10.
std::int64_t Number(const std::optional<std::string>& text) {
    return text ? std::stoll(*text) : -1;
}

class StoreTest : public ToolTest {
protected:
    // locations_ is a member and dir_ comes from the base, so both exist before this body runs.
    // The name is chosen here but no tables are made; a test calls Init() for that.
    StoreTest() { db_ = locations_.Fresh("company.db"); }

    // A new location on SQLite, or on the test server.
    std::string Location(bool server, const std::string& name) {
        return locations_.On(server, name);
    }

    // Every kind of row the store can hold: company, user and list values,
    // duplicates, empty and NULL elements, trailing blanks, bytes that are
    // not UTF-8, the widest value, a definition without values, descriptions,
    // NULL record ids and company ids other than 0.
    // Bytes that are not UTF-8 only where every database involved stores them
    // (a UTF8 server refuses them).
    void Seed(const std::string& at, bool anyBytes) {
        // Runs the tool against `at` instead of the fixture's own db_, so one test can seed a
        // source apart from its target. A step the tool refuses fails in Ok.
        auto ok = [&](std::vector<std::string> args, std::string input = {},
                      const std::string& user = "alice") {
            args.insert(args.begin(), {"--db", at});
            Ok(args, std::move(input), user);
        };
        ok({"init"});
        ok({"set", "theme", "light"});
        ok({"set", "--user", "theme", "dark"});
        ok({"set", "--user", "theme", "bob's"}, {}, "bob");
        // The list holds "red" twice, an empty element, trailing blanks and multi-byte text. A
        // restore that trims, drops empties or removes duplicates would show up in the comparison.
        ok({"set-list", "colours", "red", "", "red", "tail  ", "\xC3\xBC\xE2\x9C\x93"});
        ok({"set-list", "--user", "colours", "b", "a"});
        // The byte 0xFF occurs in no UTF-8 text, while C3 BF is a valid two-byte character. The
        // quotes, the comma and the CR LF make CSV quote the field and JSON escape it.
        ok({"set", "raw",
            std::string(anyBytes ? "\xFF\xFE\x80" : "\xC3\xBF") + " \"quoted\", comma\r\nline"});
        // 31999 bytes just fit the column; the refusal cases below use 32000 to step over it.
        ok({"set", "big", "-"}, std::string(31999, 'b'));
        // A list set to no elements leaves its definition with no value rows, so the dump must
        // carry definitions in their own right.
        ok({"set-list", "empty.list"});
        RawDb raw(at);
        // The name is in capitals because the tool stores "theme" as THEME. The description holds
        // a comma, quotes and a newline, the characters that would break a CSV record if left
        // unquoted.
        raw.Exec(
            "UPDATE cf_pref_attribute SET description = 'desc, \"q\"\nline' WHERE "
            "preference_name = 'THEME'");
        // Written past the tool to get a NULL record id, an empty description that must not turn
        // into NULL, and company id 7.
        raw.Exec(
            "INSERT INTO cf_pref_attribute (abm_id, preference_name, description, company_id) "
            "VALUES (NULL, 'RAW.DEF', '', 7)");
        // The SELECT picks up the id the engine gave RAW.DEF just above. The value's company id is
        // 3 while its definition's is 7, so a restore that copied one table's company id to the
        // other would be caught.
        raw.Exec(
            "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, user_name, "
            "preference_value, company_id) SELECT preference_id, NULL, 'carol', '', 3 FROM "
            "cf_pref_attribute WHERE preference_name = 'RAW.DEF'");
    }

    Locations locations_{dir_};
};

// --- the round trip ------------------------------------------------------------

class RoundTrip : public StoreTest, public ::testing::WithParamInterface<Direction> {};

// Seeds a source, pipes its dump into a target and compares three ways: the raw rows, a second
// dump and the lists as read. The last part then writes to the target to see where its numbering
// goes on.
TEST_P(RoundTrip, RestoreGivesTheSameRowsByteForByte) {
    const Direction d = GetParam();
    if (LacksServer(d)) GTEST_SKIP() << "needs the test server (DMTAVLIN_TEST_PG)";
    const std::string source = Location(d.fromServer, "source");
    const std::string target = Location(d.toServer, "target");
    // Both ends must hold any bytes, since the same rows have to live in the source and in the
    // target.
    Seed(source, CarriesAnyBytes(source) && CarriesAnyBytes(target));
    const Tables before = ReadTables(source);
    // Seed makes six definitions: THEME, COLOURS, RAW, BIG, EMPTY.LIST and RAW.DEF. Without this
    // check two empty stores would compare equal and the test would prove nothing.
    ASSERT_GE(before.definitions.size(), 6u);

    // dump | restore -
    const std::string dumped = Ok({"--db", source, "dump", "--format", d.format});
    // No init runs on the target, so restore has to make the store itself.
    const ToolResult restored = Run({"--db", target, "restore", "-"}, dumped);
    ASSERT_EQ(restored.exit, 0) << restored.err;
    // The ids are among the compared columns, so restore must write the dumped preference and
    // record ids and not let the engine assign new ones.
    EXPECT_EQ(ReadTables(target), before);
    // The same text again: the same order of every list's elements too.
    EXPECT_EQ(Ok({"--db", target, "dump", "--format", d.format}), dumped);
    // alice has a colours list of her own, in the order b, a; bob has none, so the answer for a
    // user without rows is compared too.
    for (const char* user : {"alice", "bob"}) {
        EXPECT_EQ(Ok({"--db", target, "get-list", "--user", "colours"}, {}, user),
                  Ok({"--db", source, "get-list", "--user", "colours"}, {}, user));
    }
    // Fixed text rather than the source's answer, so a mistake that source and target share would
    // still be seen. The blank line is the empty element.
    EXPECT_EQ(Ok({"--db", target, "get-list", "colours"}),
              "red\n\nred\ntail  \n\xC3\xBC\xE2\x9C\x93\n");

    // New rows take ids past every restored one: the definitions' identity
    // and the record-id sequence both moved.
    std::int64_t maxId = 0;
    // Spans both tables, since definitions and values draw their record ids from one series.
    std::int64_t maxRecord = 0;
    for (const Row& r : before.definitions) {
        maxId = std::max(maxId, Number(r[0]));
        maxRecord = std::max(maxRecord, Number(r[1]));
    }
    for (const Row& r : before.values) maxRecord = std::max(maxRecord, Number(r[1]));
    Ok({"--db", target, "set", "brand.new", "v"});
    RawDb raw(target);
    // The join gives the new definition's id, its record id and the record id of its value, in
    // that order. One value was set, so one row comes back.
    const std::vector<Row> added = raw.Query(
        "SELECT a.preference_id, a.abm_id, v.abm_id FROM cf_pref_attribute a JOIN "
        "cf_pref_attribute_value v ON v.preference_id = a.preference_id WHERE "
        "a.preference_name = 'BRAND.NEW'");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_GT(Number(added[0][0]), maxId);
    EXPECT_GT(Number(added[0][1]), maxRecord);
    EXPECT_GT(Number(added[0][2]), maxRecord);
}

// Runs the test once for each Direction; those that need the server skip themselves when it is not
// there.
INSTANTIATE_TEST_SUITE_P(Engines, RoundTrip, EveryDirection(), DirectionName);

// Checks the text of the dump itself, which a round trip cannot: dump and restore could agree on a
// wrong spelling and still give the same rows.
TEST_F(StoreTest, DumpFormatsSpellTheirEncodingsOut) {
    Init();
    const bool anyBytes = CarriesAnyBytes(db_);
    // Where the database takes any bytes, this is a single byte that JSON cannot hold as text;
    // elsewhere it is valid UTF-8, and the base64 branch below is not expected.
    const std::string raw = anyBytes ? "\xFF" : "\xC3\xBF";
    Ok({"set", "raw", "-"}, raw);  // standard input carries it on every platform
    Ok({"set-list", "l", "", "x"});
    RawDb(db_).Exec("UPDATE cf_pref_attribute SET description = '' WHERE preference_name = 'L'");

    const Json json = Json::parse(Ok({"dump"}));
    EXPECT_EQ(json["format"], "dmtavlin-dump");
    EXPECT_EQ(json["version"], 2);
    ASSERT_EQ(json["definitions"].size(), 2u);
    // The value count is taken from the dump's own array, so the end must agree with the rows
    // written before it.
    EXPECT_EQ(json["end"], Json({{"definitions", 2}, {"values", json["values"].size()}}));
    // Definition 0 is RAW, whose description was not set, and definition 1 is L, given an empty
    // one above: null and "" must stay apart.
    EXPECT_EQ(json["definitions"][0]["description"], nullptr);
    EXPECT_EQ(json["definitions"][1]["description"], "");
    // The byte FF is eight one bits. Split in sixes and padded, that is 111111 and 110000, which
    // base64 writes as "/" and "w", then "==".
    EXPECT_EQ(json["values"][0]["preference_value"],
              anyBytes ? Json({{"base64", "/w=="}}) : Json(raw));
    // A NULL user name marks a company value.
    EXPECT_EQ(json["values"][1]["user_name"], nullptr);

    const std::string csv = Ok({"dump", "--format", "csv"});
    // Each CSV record ends in CR LF, the last one included, and the version and next record id
    // stand ahead of the column header.
    EXPECT_TRUE(csv.starts_with("dmtavlin-dump,2\r\nnext_record_id,")) << csv;
    EXPECT_TRUE(csv.ends_with("\r\nend,2," + std::to_string(json["values"].size()) + "\r\n"))
        << csv;
    // One header serves both kinds of row, so a definition leaves user_name and preference_value
    // empty and a value leaves preference_name and description empty.
    EXPECT_NE(csv.find("\r\nkind,preference_id,abm_id,preference_name,description,user_name,"
                       "preference_value,company_id\r\n"),
              std::string::npos);
    // NULL is the empty unquoted field, the empty text "".
    EXPECT_TRUE(Matches(csv, "definition,2,[0-9]+,L,\"\",,,0\r\n")) << csv;
    // After the record id of a company value come an empty name, description and user, which makes
    // four commas before the value. CSV writes the bytes as they are, without base64.
    EXPECT_NE(csv.find(",,,," + raw + ",0\r\n"), std::string::npos) << csv;
}

// --- restore's refusals ------------------------------------------------------------

struct BadDump {
    const char* label;
    std::string text;
    // Looked for anywhere in stderr, so it needs to hold just the part that tells this refusal
    // from the others.
    const char* message;
};

// A dump of the rows Def and Val spell; from version 2 with its end.
std::string JsonDump(const std::string& definitions, const std::string& values,
                     const std::string& version = "2") {
    // Counts rows by their "preference_id" key, which Def and Val each write once. Moving `at` one
    // on after a match keeps the search from finding the same key again.
    auto rows = [](const std::string& list) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = list.find("\"preference_id\"", at)) != std::string::npos;
             ++at) {
            ++n;
        }
        return std::to_string(n);
    };
    // The counts come from the rows passed in, so a dump built here has a correct end and is
    // refused for the fault its case puts in, not for its totals.
    const std::string end = version == "1" ? ""
                                           : ", \"end\": {\"definitions\": " + rows(definitions) +
                                                 ", \"values\": " + rows(values) + "}";
    return "{\"format\": \"dmtavlin-dump\", \"version\": " + version +
           ", \"next_record_id\": 5, \"definitions\": [" + definitions + "], \"values\": [" +
           values + "]" + end + "}";
}

// `name` is spliced in as JSON, so the caller brings the quotes: "\"A\"" is a text, while null, a
// bare 5 or a base64 object can be passed just as well.
std::string Def(long long id, const std::string& name) {
    return "{\"preference_id\": " + std::to_string(id) +
           ", \"abm_id\": null, \"preference_name\": " + name +
           ", \"description\": null, \"company_id\": 0}";
}

// `user`, `value` and `abm` are spliced in as JSON too. Nothing ties the id to a definition, which
// lets a case name one that does not exist.
std::string Val(long long id, const std::string& user, const std::string& value,
                const std::string& abm = "null") {
    return "{\"preference_id\": " + std::to_string(id) + ", \"abm_id\": " + abm +
           ", \"user_name\": " + user + ", \"preference_value\": " + value + ", \"company_id\": 0}";
}

// Whole up to the column header, so a case that appends rows gets past the opening checks and
// fails at its own row or at the end.
constexpr const char kCsvStart[] =
    "dmtavlin-dump,2\r\nnext_record_id,5\r\nkind,preference_id,abm_id,preference_name,"
    "description,user_name,preference_value,company_id\r\n";

// Feeds each text to restore on standard input and expects exit 1, one line of explanation and an
// untouched store.
TEST_F(StoreTest, RestoreRefusesBadDumpsAndWritesNothing) {
    // Several cases sit one step past a limit: 32000 characters where 31999 fit, 128 where 127
    // fit. The id 4294967297 is 2^32 + 1, which cut to 32 bits would be 1, the definition that
    // does exist, so the range has to be checked before narrowing. In the count case the end says
    // one definition and no values, but one value row stands before it.
    const std::vector<BadDump> cases = {
        {"empty input", "", "not a dmtavlin dump"},
        {"not JSON", "{\"format\": ]", "not valid JSON"},
        {"JSON cut short", "{\"format\": ", "the dump is cut short"},
        {"another format", "{\"format\": \"other\"}", "not a dmtavlin dump"},
        {"a newer version", JsonDump("", "", "4"), "version 4"},
        {"no version", "{\"format\": \"dmtavlin-dump\"}", "version is missing"},
        {"a value of no definition", JsonDump(Def(1, "\"A\""), Val(2, "null", "\"v\"")),
         "no such definition"},
        {"an id twice", JsonDump(Def(1, "\"A\"") + "," + Def(1, "\"B\""), ""), "appears twice"},
        {"an id past 32 bits", JsonDump(Def(1, "\"A\""), Val(4294967297, "null", "\"v\"")),
         "not an integer from"},
        {"a NUL byte", JsonDump(Def(1, "\"A\""), Val(1, "null", "\"a\\u0000b\"")), "NUL byte"},
        {"a value too long",
         JsonDump(Def(1, "\"A\""),
                  Val(1, "null", std::string("\"").append(32000, 'x').append("\""))),
         "the column holds 31999"},
        {"a user name too long",
         JsonDump(Def(1, "\"A\""),
                  Val(1, std::string("\"").append(128, 'u').append("\""), "\"v\"")),
         "the column holds 127"},
        {"bad base64", JsonDump(Def(1, "{\"base64\": \"@@@@\"}"), ""), "not valid base64"},
        {"a number for a text", JsonDump(Def(1, "5"), ""), "not a string"},
        {"CSV with a wrong header", "dmtavlin-dump,2\r\nnext_record_id,5\r\nkind,id\r\n",
         "expected the header"},
        {"CSV definition with a user", std::string(kCsvStart) + "definition,1,,A,,bob,,0\r\n",
         "has no user_name"},
        {"CSV with an unknown kind", std::string(kCsvStart) + "row,1,,A,,,,0\r\n", "unknown kind"},
        {"CSV with an open quote", std::string(kCsvStart) + "definition,1,,\"A,,,,0\r\n",
         "not closed"},
        {"CSV without its end", std::string(kCsvStart) + "definition,1,,A,,,,0\r\n",
         "without its end record"},
        {"CSV with a row its end does not count",
         std::string(kCsvStart) + "definition,1,,A,,,,0\r\nvalue,1,,,,,v,0\r\nend,1,0\r\n",
         "1 value row too many"},
        {"CSV with stray carriage returns", "dmtavlin-dump,2\r\r\nnext_record_id,5\r\r\n",
         "line 1 ends in CR CR LF: the file holds stray carriage returns"},
    };
    // Once for the whole loop: the cases share a store, and each must leave it as empty as it was
    // found.
    Init();
    for (const BadDump& c : cases) {
        SCOPED_TRACE(c.label);
        const ToolResult r = Run({"restore", "-"}, c.text);
        EXPECT_EQ(r.exit, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // One newline means one message; a second complaint following from the first would fail
        // here.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(ReadTables(db_), Tables{});
    }
}

// The dump is valid as a dump, and it is the server that refuses the byte FF. The row that can be
// stored comes first, so a restore that kept what went in before the failure would leave it
// behind.
TEST_F(StoreTest, BytesTheServerCannotHoldFailTheWholeRestore) {
    if (CarriesAnyBytes(db_)) GTEST_SKIP() << "this database stores any bytes";
    Init();
    const ToolResult r =
        Run({"restore", "-"},
            JsonDump(Def(1, "\"A\"") + "," + Def(2, "\"B\""),
                     Val(1, "null", "\"fine\"") + "," + Val(2, "null", "{\"base64\": \"/w==\"}")));
    EXPECT_EQ(r.exit, 1);
    // The server's own message names its encoding; restore must pass that on to the user.
    EXPECT_NE(r.err.find("UTF8"), std::string::npos) << r.err;
    EXPECT_EQ(ReadTables(db_), Tables{});
}

// First without --replace, which must change nothing, then with it, which must leave the dump's
// rows and none of the old ones.
TEST_F(StoreTest, RestoreIntoAFileThatHoldsRowsNeedsReplace) {
    Init();
    // These take ids 1 to 3 and keep.me takes 4, while the other store's single definition is
    // numbered from 1 again. Counting on from the restored rows alone would give 2, an id already
    // used here.
    for (const char* name : {"gone.1", "gone.2", "gone.3"}) Ok({"set", name, "x"});
    Ok({"set", "keep.me", "1"});
    const std::string other = Location(OnPostgres(), "other");
    Ok({"--db", other, "init"});
    Ok({"--db", other, "set-list", "from.dump", "a", "b"});
    const std::string dumped = Ok({"--db", other, "dump"});

    const Tables before = ReadTables(db_);
    const ToolResult refused = Run({"restore", "-"}, dumped);
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find("--replace"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadTables(db_), before);

    const ToolResult replaced = Run({"restore", "--replace", "-"}, dumped);
    ASSERT_EQ(replaced.exit, 0) << replaced.err;
    EXPECT_EQ(ReadTables(db_), ReadTables(other));
    // Exit 1 is the answer for a name that has no value.
    EXPECT_EQ(Run({"get", "keep.me"}).exit, 1);

    // The ids the replaced rows held are never handed out again.
    std::int64_t maxId = 0, maxRecord = 0;
    // Taken from the rows read before the replace, since the restored ones hold lower ids.
    for (const Row& r : before.definitions) {
        maxId = std::max(maxId, Number(r[0]));
        maxRecord = std::max(maxRecord, Number(r[1]));
    }
    for (const Row& r : before.values) maxRecord = std::max(maxRecord, Number(r[1]));
    Ok({"set", "brand.new", "v"});
    const std::vector<Row> added = RawDb(db_).Query(
        "SELECT preference_id, abm_id FROM cf_pref_attribute WHERE preference_name = 'BRAND.NEW'");
    ASSERT_EQ(added.size(), 1u);
    // With the ids above, the new definition must come after 4.
    EXPECT_GT(Number(added[0][0]), maxId);
    EXPECT_GT(Number(added[0][1]), maxRecord);
}

// A backup cut short never replaces what the company file holds; one written
// before dumps carried their end restores, with a warning.
TEST_F(StoreTest, ACutBackupIsRefusedAndAnEarlierOneRestoresWithAWarning) {
    Init();
    for (const char* name : {"a", "b", "c"}) Ok({"set", name, "x"});
    Ok({"set-list", "l", "1", "2"});
    const std::string csv = Ok({"dump", "--format", "csv"});
    // Makes the store differ from its backup. Otherwise a restore that wrongly went ahead would
    // put back equal rows, and the comparison below would not notice.
    Ok({"unset", "a"});
    const Tables before = ReadTables(db_);
    // head -n -1: every row, without the end.
    const std::string cut = csv.substr(0, csv.rfind("end,"));
    // The cut falls at the start of the last record, so the rows before it are complete and well
    // formed; the absent counts are the one sign that something is gone.
    const ToolResult refused = Run({"restore", "--replace", "-"}, cut);
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find("cut short"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadTables(db_), before);

    const std::string fresh = Location(OnPostgres(), "fresh");
    const ToolResult old = Run({"--db", fresh, "restore", "-"},
                               JsonDump(Def(4, "\"A\""), Val(4, "null", "\"v\""), "1"));
    ASSERT_EQ(old.exit, 0) << old.err;
    // Looks for the whole line with its newline, on a run that exits 0: the warning does not stop
    // the restore.
    EXPECT_NE(old.err.find("dmtavlin: warning: the dump is of version 1, which does not end with "
                           "its row counts: whether it is whole cannot be checked\n"),
              std::string::npos)
        << old.err;
    EXPECT_EQ(Ok({"--db", fresh, "get", "a"}), "v\n");
}

TEST_F(StoreTest, DumpDoesNotWaitForAWriter) {
    DMTEST_SKIP_ON_POSTGRES("holds a SQLite write lock from a second connection");
    Init();
    Ok({"set", "a", "1"});
    RawDb writer(db_);
    // IMMEDIATE takes the write lock at once and not at the first write, so the lock is held for
    // certain while dump and list run.
    writer.Exec("BEGIN IMMEDIATE");
    writer.Exec("UPDATE cf_pref_attribute SET description = 'uncommitted'");
    const ToolResult r = Run({"dump"});
    EXPECT_EQ(r.exit, 0) << r.err;
    // dump must show the last committed state, not the other connection's open change.
    EXPECT_EQ(r.out.find("uncommitted"), std::string::npos);
    EXPECT_EQ(Run({"list"}).exit, 0);
    writer.Exec("COMMIT");
}

// Puts a trigger in the database that refuses one value, then checks that a replace hitting it
// brings back the rows it had already cleared.
TEST_F(StoreTest, AFailedReplaceLeavesEverythingAsItWas) {
    Init();
    Ok({"set", "keep.me", "1"});
    Ok({"set", "--user", "keep.me", "2"});
    const Tables before = ReadTables(db_);
    // The engine refuses one row in the middle of the writes.
    RawDb raw(db_);
    if (OnPostgres()) {
        raw.Exec(
            "CREATE FUNCTION refuse_boom() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF "
            "NEW.preference_value = 'boom' THEN RAISE EXCEPTION 'boom refused'; END IF; RETURN "
            "NEW; END$$");
        raw.Exec(
            "CREATE TRIGGER refuse_boom BEFORE INSERT ON cf_pref_attribute_value FOR EACH ROW "
            "EXECUTE FUNCTION refuse_boom()");
    } else {
        // RAISE(ABORT) undoes the failing statement and leaves the transaction open with its
        // earlier writes, so the old rows come back only if the tool rolls back itself.
        raw.Exec(
            "CREATE TRIGGER refuse_boom BEFORE INSERT ON cf_pref_attribute_value WHEN "
            "NEW.preference_value = 'boom' BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
    }
    std::string values;
    // 300 good rows go ahead of the refused one, so the failure comes after the old rows are gone
    // and many new ones are in. The comma after the last of them joins it to "boom".
    for (int i = 0; i < 300; ++i) values += Val(1, "null", "\"v" + std::to_string(i) + "\"") + ",";
    values += Val(1, "null", "\"boom\"");
    const ToolResult r = Run({"restore", "--replace", "-"}, JsonDump(Def(1, "\"A\""), values));
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("boom refused"), std::string::npos) << r.err;
    EXPECT_EQ(ReadTables(db_), before);
}

// No init and no --replace: a location without a store counts as empty.
TEST_F(StoreTest, RestoreMakesTheCompanyFileWhenNoneIsThere) {
    const std::string fresh = Location(OnPostgres(), "fresh");
    const ToolResult r =
        Run({"--db", fresh, "restore", "-"}, JsonDump(Def(4, "\"A\""), Val(4, "null", "\"v\"")));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Ok({"--db", fresh, "get", "a"}), "v\n");
}

// --- the name rule ----------------------------------------------------------------

TEST_F(StoreTest, RestoreMergesNamesEqualButForTrailingBlanksAndSaysSo) {
    // Ids 1, 2 and 4 have blank names and go, with their values. THEME (3) and "THEME  " (7)
    // become one definition under id 3, where a value of 7 wins over one of 3 at the same level.
    // "OTHER " just loses its blank. Under LIST, "bob" and "bob " are one user, and the spelling
    // with the higher record ids, 20 and 21 against 10, keeps its whole list.
    const std::string dump = JsonDump(
        Def(1, "\"\"") + "," + Def(2, "null") + "," + Def(3, "\"THEME\"") + "," +
            Def(4, "\"   \"") + "," + Def(5, "\"OTHER \"") + "," + Def(7, "\"THEME  \"") + "," +
            Def(8, "\"LIST\""),
        Val(1, "null", "\"e1\"") + "," + Val(2, "\"bob\"", "\"n1\"") + "," +
            Val(3, "null", "\"light\"") + "," + Val(3, "\"bob\"", "\"b3\"") + "," +
            Val(5, "null", "\"o\"") + "," + Val(7, "null", "\"dark\"") + "," +
            Val(7, "\"carol\"", "\"c7\"") + "," +
            Val(8, "\"bob\"", "\"x\"", "\"0000000000000010\"") + "," +
            Val(8, "\"bob \"", "\"y1\"", "\"0000000000000020\"") + "," +
            Val(8, "\"bob \"", "\"y2\"", "\"0000000000000021\"") + "," + Val(8, "null", "\"z\""));
    Init();
    const ToolResult r = Run({"restore", "-"}, dump);
    ASSERT_EQ(r.exit, 0) << r.err;
    // The lines the database manager's open-time migration writes.
    const char* expected[] = {
        "warning: removed definition id 1 with the blank name \"\"; removed company value "
        "\"e1\" (a blank name can never be read)",
        "warning: removed definition id 2 with the blank name NULL; removed user \"bob\" value "
        "\"n1\" (a blank name can never be read)",
        "warning: removed definition id 4 with the blank name \"   \"",
        "warning: merged definitions of \"THEME\" (ids 3, 7) into id 3; removed company value "
        "\"light\" (superseded by id 7)",
        "warning: definition \"LIST\"; removed user \"bob\" value \"x\" (superseded by the "
        "spelling \"bob \")",
    };
    for (const char* line : expected) {
        // Searched with its prefix and its newline, so the line must match from end to end.
        EXPECT_NE(r.err.find(std::string("dmtavlin: ") + line + "\n"), std::string::npos)
            << line << "\nin:\n"
            << r.err;
    }
    // Five warnings and one closing note make six lines.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 6) << r.err;  // and the note

    RawDb raw(db_);
    // Id 3 survives and 7 is gone; the names are stored without their trailing blanks.
    EXPECT_EQ(raw.Query("SELECT preference_id, preference_name FROM cf_pref_attribute ORDER BY "
                        "preference_id"),
              (std::vector<Row>{{"3", "THEME"}, {"5", "OTHER"}, {"8", "LIST"}}));
    // "dark" came from id 7 and replaced "light". bob's "b3" stays because 7 had no value for bob,
    // and carol's "c7" moves over to id 3.
    EXPECT_EQ(Ok({"get", "theme"}), "dark\n");
    EXPECT_EQ(Ok({"get", "--for", "bob", "theme"}), "b3\n");
    EXPECT_EQ(Ok({"get", "--for", "carol", "theme"}), "c7\n");
    EXPECT_EQ(Ok({"get-list", "--user", "list"}, {}, "bob"), "y1\ny2\n");
    // Eleven values went in; e1, n1, light and x were removed, which leaves seven.
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value"), 7);
}

// The warning lines of a run, sorted.
std::vector<std::string> Warnings(const std::string& err) {
    // Keeps the lines that begin with the warning prefix, so a closing note drops out. They are
    // sorted so that two runs reporting the same warnings in a different order compare equal.
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < err.size()) {
        const std::size_t end = err.find('\n', at);
        // On a last line without a newline `end` is npos; the length is then far too large, and
        // substr stops at the end of the text.
        const std::string line = err.substr(at, end - at);
        if (line.starts_with("dmtavlin: warning: ")) lines.push_back(line);
        at = end == std::string::npos ? err.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Sends the same rows down both paths, dump and restore into a copy and migration in place, and
// expects equal warnings and equal tables.
TEST_F(StoreTest, RestoreMergesAnEarlierFileAsItsMigrationDoes) {
    DMTEST_SKIP_ON_POSTGRES("rewrites the SQLite schema to make an earlier file");
    Init();
    MakeEarlierFile();
    {
        // The block closes this connection before the tool opens the file.
        RawDb raw(db_);
        // Ids are given outright, because the warnings quote them and the lower or higher id
        // decides what is kept.
        raw.Exec(
            "INSERT INTO cf_pref_attribute (preference_id, abm_id, preference_name, company_id) "
            "VALUES (1, '0000000000000001', '', 0), (2, NULL, NULL, 0), (3, NULL, 'THEME', 0), "
            "(4, NULL, '   ', 0), (5, NULL, 'OTHER ', 0), (7, NULL, 'THEME  ', 0), "
            "(8, NULL, 'LIST', 0)");
        raw.Exec(
            "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, user_name, "
            "preference_value, company_id) VALUES (1, '0000000000000002', NULL, 'e1', 0), "
            "(2, NULL, 'bob', 'n1', 0), (3, '0000000000000003', NULL, 'light', 0), "
            "(3, '0000000000000004', 'bob', 'b3', 0), (5, NULL, NULL, 'o', 0), "
            "(7, '0000000000000005', NULL, 'dark', 0), (7, NULL, 'carol  ', 'c7', 0), "
            "(8, '0000000000000010', 'bob', 'x', 0), (8, '0000000000000020', 'bob ', 'y1', 0), "
            "(8, '0000000000000021', 'bob ', 'y2', 0), (8, NULL, NULL, 'z', 0)");
    }
    // dump reads the earlier file as it is; restore merges the dump in memory.
    const std::string dumped = Ok({"dump"});
    // The copy comes from a dump taken before the writing command below, which changes the earlier
    // file for good.
    const std::string copy = Location(false, "copy");
    const ToolResult restored = Run({"--db", copy, "restore", "-"}, dumped);
    ASSERT_EQ(restored.exit, 0) << restored.err;
    // A writing command migrates the earlier file in place.
    const ToolResult migrated = Run({"set", "other", "o"});
    // OTHER already holds "o", so the command adds nothing of its own and a difference between the
    // tables can come only from the migration.
    ASSERT_EQ(migrated.exit, 0) << migrated.err;

    EXPECT_EQ(Warnings(restored.err), Warnings(migrated.err));
    // Keeps two empty lists from passing as equal.
    EXPECT_EQ(Warnings(restored.err).size(), 5u) << restored.err;
    EXPECT_EQ(ReadTables(copy), ReadTables(db_));
}

// --- dump --output ----------------------------------------------------------------

#if !defined(_WIN32)
// POSIX only: mode bits and symbolic links, which a Windows file has not.
TEST_F(StoreTest, DumpOutputKeepsModeFollowsLinksAndFormatFollowsTheExtension) {
    Init();
    Ok({"set", "a", "1"});
    const std::string file = File("backup.csv");
    WriteFile(file, "old");
    // An unusual enough mode to tell a kept file from one newly made with default rights.
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    const std::string link = File("link.csv");
    std::filesystem::create_symlink(file, link);

    // No --format is given: the .csv ending of the path alone selects CSV.
    Ok({"dump", "--output", link});
    // Renaming a new file over the given path would have put a plain file where the link was.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(ReadFile(file).starts_with("dmtavlin-dump,2\r\n"));
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The mask drops the file type bits, which st_mode carries along with the permissions.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    Ok({"dump", "-o", File("backup.json")});
    EXPECT_TRUE(ReadFile(File("backup.json")).starts_with("{\"format\": \"dmtavlin-dump\""));
    // Reads the dump back by path, where the other tests use "-" for standard input.
    const ToolResult restored =
        Run({"--db", Location(OnPostgres(), "copy"), "restore", File("backup.json")});
    EXPECT_EQ(restored.exit, 0) << restored.err;

    // A folder cannot be written as a file; that is a failure at run time, exit 1, not a usage
    // error.
    const ToolResult folder = Run({"dump", "-o", dir_.path()});
    EXPECT_EQ(folder.exit, 1);
}

#endif  // !defined(_WIN32)

TEST_F(StoreTest, LargeRestoreShowsProgressOnATerminal) {
    if (!CanRunOnTerminal()) GTEST_SKIP() << "needs a pseudo-terminal for standard error";
    std::string values;
    // Enough rows for the progress display to appear. They are all alike, which is allowed, since
    // a list may repeat an element.
    for (int i = 0; i < 2500; ++i) {
        if (i > 0) values += ",";
        values += Val(1, "null", "\"v\"");
    }
    Init();
    // Filled in by hand because standard error has to be a terminal here; the database and the
    // user then have to be set in the environment too.
    ToolRun run;
    run.args = {"restore", "-"};
    run.input = JsonDump(Def(1, "\"A\""), values);
    // NO_COLOR keeps colour sequences out of the text searched below.
    run.env = {{"DMTAVLIN_DB", db_}, {"DMTAVLIN_USER", "alice"}, {"NO_COLOR", "1"}};
    run.stderrIsTerminal = true;
    const ToolResult r = RunTool(run);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("restoring ["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("100%"), std::string::npos);
}

// --- list and users -----------------------------------------------------------------

TEST_F(StoreTest, ListShowsNamesLevelsAndCounts) {
    Init();
    Ok({"set", "report.theme", "light"});
    Ok({"set", "--user", "report.theme", "dark"});
    Ok({"set", "--user", "report.theme", "blue"}, {}, "bob");
    Ok({"set-list", "print.queues", "a", "b", "a"});
    Ok({"set-list", "report.empty"});

    // Sorted by name, with the company level ahead of the users. The count is of elements, so "a",
    // "b", "a" gives 3. REPORT.EMPTY has no values and appears only with --all, at level "none".
    EXPECT_EQ(Ok({"list"}),
              "PRINT.QUEUES\tcompany\t3\nREPORT.THEME\tcompany\t1\nREPORT.THEME\tuser alice\t1\n"
              "REPORT.THEME\tuser bob\t1\n");
    EXPECT_EQ(Ok({"list", "--all", "report.*"}),
              "REPORT.EMPTY\tnone\t0\nREPORT.THEME\tcompany\t1\nREPORT.THEME\tuser alice\t1\n"
              "REPORT.THEME\tuser bob\t1\n");
    EXPECT_EQ(Ok({"list", "--company"}), "PRINT.QUEUES\tcompany\t3\nREPORT.THEME\tcompany\t1\n");
    EXPECT_EQ(Ok({"list", "--user"}), "REPORT.THEME\tuser alice\t1\n");
    // The user name is compared without its outer blanks and without regard to case.
    EXPECT_EQ(Ok({"list", "--for", " BOB "}), "REPORT.THEME\tuser bob\t1\n");
    // Patterns ignore case as well: "*" takes "PRINT." and "?" the final S.
    EXPECT_EQ(Ok({"list", "*queue?"}), "PRINT.QUEUES\tcompany\t3\n");
    EXPECT_EQ(Ok({"list", "[pq]rint*"}), "PRINT.QUEUES\tcompany\t3\n");
    // [!p] leaves out names that begin with P in either case.
    EXPECT_EQ(Ok({"list", "[!p]*", "--company"}), "REPORT.THEME\tcompany\t1\n");
    // Finding nothing is a success with empty output.
    EXPECT_EQ(Ok({"list", "nothing*"}), "");

    const Json json = Json::parse(Ok({"list", "--json", "--all", "report.e*"}));
    // The id is 3 because REPORT.THEME took 1 and PRINT.QUEUES 2; setting REPORT.THEME for two
    // users made no new definition.
    EXPECT_EQ(json, Json::parse(R"([{"preference_id": 3, "name": "REPORT.EMPTY", "level": "none",
                                     "user": null, "values": 0}])"));
    const Json users = Json::parse(Ok({"users", "--json"}));
    // Company values belong to no user and are not counted here.
    EXPECT_EQ(users, Json::parse(R"([{"user": "alice", "values": 1},
                                      {"user": "bob", "values": 1}])"));
    EXPECT_EQ(Ok({"users"}), "alice\t1\nbob\t1\n");
}

TEST_F(StoreTest, UsageErrorsExitTwo) {
    Init();
    // Two levels at once, a level together with --all, a dump that is not named, an unknown
    // format, an interval of zero and a user name of blanks.
    const std::vector<std::vector<std::string>> cases = {
        {"list", "--company", "--user"}, {"list", "--for", "bob", "--all"}, {"restore"},
        {"dump", "--format", "xml"},     {"watch", "--interval", "0"},      {"list", "--for", "  "},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front() + " " + args.back());
        const ToolResult r = Run(args);
        // 2 is for a command line that makes no sense; a valid command that fails exits with 1.
        EXPECT_EQ(r.exit, 2) << r.err;
    }
    for (const char* command : {"dump", "restore", "list", "users", "watch"}) {
        const ToolResult r = Run({command, "--help"});
        EXPECT_EQ(r.exit, 0) << command;
        EXPECT_NE(r.out.find(command), std::string::npos);
    }
    EXPECT_NE(Run({"dump", "--help"}).out.find("base64"), std::string::npos);
    EXPECT_NE(Run({"watch", "--help"}).out.find("data_version"), std::string::npos);
}

TEST_F(StoreTest, ReadingCommandsFailOnAMissingFile) {
    // restore is not in the list, since it makes the file. watch is: it must give up at once and
    // not wait for the file to appear.
    for (const char* command : {"dump", "list", "users", "watch"}) {
        const ToolResult r = Run({"--db", File("missing.db"), command});
        EXPECT_EQ(r.exit, 1) << command;
        EXPECT_NE(r.err.find("no company file"), std::string::npos) << r.err;
    }
}

// --- watch ---------------------------------------------------------------------------

#if !defined(_WIN32)
// POSIX only: the watcher is stopped with SIGINT and SIGTERM, which Windows
// cannot send to another process (its console control events reach only
// processes sharing the sender's console).

// The tool running in the background, its output collected as it comes.
class Watcher {
public:
    // Starts the tool with a pipe for each output stream and keeps the reading ends. If a pipe
    // cannot be made, pid_ stays -1 and no process is started.
    Watcher(const std::vector<std::string>& args, const std::string& db) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return;
        // Gives the tool an empty standard input, so it cannot read the test run's own.
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_ = SpawnTool(args, {{"DMTAVLIN_DB", db}, {"DMTAVLIN_USER", "alice"}}, null, out[1],
                         err[1], {out[0], err[0]});
        if (null >= 0) close(null);
        // While this process holds a writing end, the pipe does not report end of file, and
        // reading what is left after the tool has exited would wait until the deadline.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Watcher() {
        // A failed ASSERT leaves the test before Interrupt, and the tool would run on. The test on
        // pid_ matters because kill with -1 reaches every process the user may signal; stopped_
        // guards against a pid already collected and perhaps given to another process.
        if (pid_ > 0 && !stopped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // Collects output until `done` holds for (stdout, stderr), or 30 s pass.
    bool WaitFor(const std::function<bool(const std::string&, const std::string&)>& done) {
        // The steady clock does not jump when the system time is set.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done(out, err)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            // Waits at most 100 ms, so the deadline is looked at again even while the tool is
            // silent.
            if (poll(fds, 2, 100) <= 0) continue;
            char buffer[4096];
            for (int i = 0; i < 2; ++i) {
                // Tests for any event and not just POLLIN, since a closed pipe may report a
                // hang-up alone.
                if (fds[i].revents == 0) continue;
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
                // End of file means the tool has closed that stream, so the answer rests on what
                // has been collected so far.
                if (n == 0) return done(out, err);
            }
        }
        return true;
    }
    // Counts all lines since the start, not new ones: callers pass running totals of 1, 2, 3 and
    // so on.
    bool WaitForLines(std::size_t lines) {
        return WaitFor([lines](const std::string& o, const std::string&) {
            return static_cast<std::size_t>(std::count(o.begin(), o.end(), '\n')) >= lines;
        });
    }

    // Interrupts it as Ctrl-C does (or stops it as a service manager
    // would); answers its exit status.
    int Interrupt(int signal = SIGINT) {
        // Needs a tool that was started, which a successful WaitFor(Ready) shows.
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        // From here the pid is collected and the destructor must not signal it.
        stopped_ = true;
        // The condition never holds, so this reads what the tool left in the pipes until one of
        // them ends; its false answer means nothing here.
        WaitFor([](const std::string&, const std::string&) { return false; });
        // Death by a signal becomes 128 plus its number, as shells report it. SIGINT unhandled
        // would give 130, so 0 shows the tool caught it and ended in order.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Grows from the start of the run and is not cleared between waits.
    std::string out;
    std::string err;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool stopped_ = false;
};

// The tool says on stderr that it is watching. A test waits for this before its first change,
// which could otherwise fall into the starting state and go unreported.
bool Ready(const std::string&, const std::string& err) {
    return err.find("watching") != std::string::npos;
}

// Makes changes one at a time and waits for the line of each before the next, so two changes to a
// name cannot fall within one look at the store and be reported as one.
TEST_F(StoreTest, WatchPrintsEachChangeOthersMakeUntilInterrupted) {
    Init();
    Ok({"set", "theme", "light"});
    Ok({"set", "other.name", "x"});
    Watcher watcher({"watch", "--interval", "0.05", "th*"}, db_);
    ASSERT_TRUE(watcher.WaitFor(Ready)) << watcher.err;

    Ok({"set", "theme", "dark"});
    ASSERT_TRUE(watcher.WaitForLines(1)) << watcher.out << watcher.err;
    // Does not match "th*" and must print nothing; the comparison of the whole output at the end
    // proves it.
    Ok({"set", "other.name", "not watched"});
    // The quotes and the newline must come out escaped, or this one change would count as two
    // lines.
    Ok({"set", "--for", "bob", "theme", "say \"hi\"\n"});
    ASSERT_TRUE(watcher.WaitForLines(2)) << watcher.out << watcher.err;
    Ok({"set-list", "themes", "a", "b"});
    ASSERT_TRUE(watcher.WaitForLines(3)) << watcher.out << watcher.err;
    // Removing bob's values is a change too, reported with "(none)" as the new state.
    Ok({"purge", "bob"});
    ASSERT_TRUE(watcher.WaitForLines(4)) << watcher.out << watcher.err;

    EXPECT_EQ(watcher.Interrupt(), 0) << watcher.err;
    // A single value is written as a bare string and several as a bracketed list.
    EXPECT_EQ(watcher.out,
              "THEME company: \"light\" -> \"dark\"\n"
              "THEME user bob: (none) -> \"say \\\"hi\\\"\\x0a\"\n"
              "THEMES company: (none) -> [\"a\", \"b\"]\n"
              "THEME user bob: \"say \\\"hi\\\"\\x0a\" -> (none)\n");
}

TEST_F(StoreTest, WatchJsonGivesOneObjectAChange) {
    Init();
    Watcher watcher({"watch", "--json", "--interval", "0.05"}, db_);
    ASSERT_TRUE(watcher.WaitFor(Ready)) << watcher.err;
    const bool anyBytes = CarriesAnyBytes(db_);
    Ok({"set", "--user", "raw", anyBytes ? "\xFF" : "\xC3\xBF"});
    ASSERT_TRUE(watcher.WaitForLines(1)) << watcher.out << watcher.err;
    // SIGTERM must end it as orderly as SIGINT does.
    EXPECT_EQ(watcher.Interrupt(SIGTERM), 0);
    // "old" is an empty array because alice had no value before.
    Json expected = Json::parse(R"({"name": "RAW", "level": "user", "user": "alice", "old": []})");
    // Values come as an array even when there is one; bytes that are not UTF-8 take the same
    // base64 object as in a dump.
    expected["new"] = anyBytes ? Json::parse(R"([{"base64": "/w=="}])") : Json({"\xC3\xBF"});
    // parse refuses anything after the first value, so a second object in the output would fail
    // here.
    EXPECT_EQ(Json::parse(watcher.out), expected);
}

#endif  // !defined(_WIN32)

}  // namespace
}  // namespace dmtest
