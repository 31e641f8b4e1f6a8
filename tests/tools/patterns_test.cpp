// Globs on names: which preferences a pattern touches, alike in list, dump,
// unset and history, and what each says when it touches none; unset of what
// matches at each level, its confirmation and its single transaction; and
// names holding TABs and line ends, escaped in every tab-separated output so
// that a line stays one record. On real company files, and on the test
// server in the PostgreSQL pass.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli.h"
#include "operations.h"
// (after the tool's headers, whose session.h the fixture names)
#include "engine_tool_fixture.h"
#include "in_process_fixture.h"

namespace dmtest {
namespace {

using Json = nlohmann::json;
using Names = std::set<std::string>;

// Every line's first TAB-separated field.
Names FirstFields(const std::string& text) {
    // A set, because a name with values at several levels takes several lines: REPORT.A has one
    // for the company and one for alice, and counts once here.
    Names names;
    std::istringstream lines(text);
    // A line without a TAB counts whole, since `find` then gives npos. Empty output gives an empty
    // set, which is what a pattern without matches expects.
    for (std::string line; std::getline(lines, line);)
        names.insert(line.substr(0, line.find('\t')));
    return names;
}

// The value rows as "NAME user value" (user "-" for the company level).
std::vector<std::string> Rows(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    // The name in column 1 is read without a check, so it must not be NULL. A missing user or
    // value is spelled out instead.
    for (const Row& row : rows)
        out.push_back(*row[1] + " " + row[2].value_or("-") + " " + row[3].value_or("NULL"));
    return out;
}

// The tests here run the tool as a command. Without another user named, the signed-in user is
// alice, which is why a plain `--user` write appears as "REPORT.A alice 2" in the expected rows.
class PatternTest : public EngineToolTest {
protected:
    // Eight value rows of four names; two of them start with "report.".
    void SetValues() {
        Ok({"set", "report.a", "1"});
        Ok({"set", "--user", "report.a", "2"});
        // A list is stored as one row for each element, so this is one level with two rows. Counts
        // of levels and counts of rows differ because of it.
        Ok({"set-list", "report.b", "x", "y"});
        Ok({"set", "--user", "report.b", "bb"}, {}, "bob");
        Ok({"set", "reports.x", "3"});
        Ok({"set", "other", "4"});
        Ok({"set", "--user", "other", "5"}, {}, "bob");
    }

    // Reads the definitions of the dump, not its values. `at` throws on a missing key, so a change
    // of the dump's format fails the test instead of passing as an empty set.
    Names Dumped(const std::string& pattern) {
        Names names;
        const Json dump = Json::parse(Ok({"dump", pattern}));
        for (const Json& d : dump.at("definitions"))
            names.insert(d.at("preference_name").get<std::string>());
        return names;
    }
    // A name appears once however many changes it has, so the result can be compared with what the
    // other commands list.
    Names InHistory(const std::string& pattern) {
        Names names;
        const Json history = Json::parse(Ok({"history", "--json", pattern}));
        for (const Json& e : history) names.insert(e.at("name").get<std::string>());
        return names;
    }

    // Runs the tool with a terminal as standard input, so that it can ask its question; `typed` is
    // what the user answers. It builds the run itself and so has to pass the database and the user
    // through the environment.
    ToolResult RunOnTerminal(std::vector<std::string> args, const std::string& typed) {
        ToolRun run;
        run.args = std::move(args);
        run.input = typed;
        run.stdinIsTerminal = true;
        run.env = {{"DMTAVLIN_DB", db_}, {"DMTAVLIN_USER", "alice"}};
        return RunTool(run);
    }
};

TEST_F(PatternTest, EveryCommandTouchesTheNamesItsPatternMatches) {
    Init();
    SetValues();
    // Names are stored in upper case, while most patterns below are written in lower case:
    // matching ignores case, and the output shows the stored form.
    const Names all = {"OTHER", "REPORT.A", "REPORT.B", "REPORTS.X"};
    struct Case {
        const char* pattern;
        Names names;
        const char* note;  // what every command says on standard error; nullptr: nothing
    };
    // The dot is an ordinary character: "report.?" needs a dot after "report", so REPORTS.X stays
    // out, while "REPORT*" takes it in. "[!r]*" leaves out the names with a capital R too, so only
    // OTHER remains. "report." is compared with whole names and matches none, and the second line
    // of its note points to the glob that would match 2.
    const Case cases[] = {
        {"*", all, nullptr},
        {"report.*", {"REPORT.A", "REPORT.B"}, nullptr},
        {"REPORT*", {"REPORT.A", "REPORT.B", "REPORTS.X"}, nullptr},
        {"report.?", {"REPORT.A", "REPORT.B"}, nullptr},
        {"*.[ab]", {"REPORT.A", "REPORT.B"}, nullptr},
        {"[!r]*", {"OTHER"}, nullptr},
        // Without a wildcard: the whole name, case-blind.
        {"report.a", {"REPORT.A"}, nullptr},
        {"report.",
         {},
         "^dmtavlin: nothing matches 'report.'\ndmtavlin: a pattern is matched against whole "
         "names: 'report.\\*' matches 2 name\\(s\\) that start with 'report.'\n$"},
        {"no.such", {}, "^dmtavlin: nothing matches 'no.such'\n$"},
        // A '[' that no ']' closes is itself.
        {"report.[", {}, "^dmtavlin: nothing matches 'report.\\['\n$"},
        {"?", {}, "^dmtavlin: nothing matches '\\?'\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        // Uses `Run` rather than `Ok` because standard error is checked as well. A pattern that
        // matches nothing still exits with 0.
        const ToolResult list = Run({"list", c.pattern});
        EXPECT_EQ(list.exit, 0) << list.err;
        EXPECT_EQ(FirstFields(list.out), c.names);
        if (c.note == nullptr) {
            EXPECT_EQ(list.err, "");
        } else {
            EXPECT_TRUE(Matches(list.err, c.note)) << list.err;
        }
        EXPECT_EQ(FirstFields(Ok({"list", "--values", c.pattern})), c.names);
        EXPECT_EQ(Dumped(c.pattern), c.names);
        // The dry run prints what would go without removing it, so the eight rows remain for the
        // next pattern.
        EXPECT_EQ(FirstFields(Ok({"unset", "--dry-run", "--all-levels", c.pattern})), c.names);
        EXPECT_EQ(InHistory(c.pattern), c.names);
        // Touching nothing, every command says the same (unset removes nothing).
        if (c.note == nullptr) continue;
        // The argument lists are copied in the loop so that the pattern can be added to each. This
        // `unset` is a real one without `--dry-run`, which is harmless only because the pattern
        // matches nothing; the row count at the end confirms it.
        for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
                 {"dump"}, {"history"}, {"list", "--values"}, {"unset", "--all-levels"}}) {
            args.push_back(c.pattern);
            // Compared with the text `list` gave, not with the expression again, so the wording
            // must be identical in every command.
            EXPECT_EQ(Run(args).err, list.err) << args.front();
        }
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM cf_pref_attribute_value"), 8)
        << "dry runs and unmatched patterns remove nothing";
}

TEST_F(PatternTest, UnsetRemovesWhatMatchesAtTheLevelAskedOnly) {
    Init();
    // `left` holds the rows that must remain, in the form `Rows` gives.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> left;
    };
    const std::vector<std::string> all = {"REPORT.A - 1", "REPORT.A alice 2", "REPORT.B - x",
                                          "REPORT.B - y", "REPORT.B bob bb",  "REPORTS.X - 3",
                                          "OTHER - 4",    "OTHER bob 5"};
    // With no level option the company level is meant, so "report.*" removes rows 1, x and y and
    // leaves alice's and bob's. "*s*" reaches only REPORTS.X, the one name with an S. " BOB "
    // finds bob's level although its case and outer blanks differ. "report.b" with `--all-levels`
    // covers two levels but one preference, so it needs no `--yes`. For carol, who has no values,
    // nothing goes and the exit is still 0.
    const std::vector<Case> cases = {
        {{"unset", "--yes", "report.*"},
         {"REPORT.A alice 2", "REPORT.B bob bb", "REPORTS.X - 3", "OTHER - 4", "OTHER bob 5"}},
        {{"unset", "--yes", "--company", "*s*"},
         {"REPORT.A - 1", "REPORT.A alice 2", "REPORT.B - x", "REPORT.B - y", "REPORT.B bob bb",
          "OTHER - 4", "OTHER bob 5"}},
        // One preference needs no confirmation.
        {{"unset", "--user", "r*"},
         {"REPORT.A - 1", "REPORT.B - x", "REPORT.B - y", "REPORT.B bob bb", "REPORTS.X - 3",
          "OTHER - 4", "OTHER bob 5"}},
        {{"unset", "--yes", "--for", " BOB ", "*"},
         {"REPORT.A - 1", "REPORT.A alice 2", "REPORT.B - x", "REPORT.B - y", "REPORTS.X - 3",
          "OTHER - 4"}},
        {{"unset", "--all-levels", "report.b"},
         {"REPORT.A - 1", "REPORT.A alice 2", "REPORTS.X - 3", "OTHER - 4", "OTHER bob 5"}},
        {{"unset", "--yes", "--all-levels", "*"}, {}},
        {{"unset", "--yes", "--for", "carol", "*"}, all},
    };
    for (const Case& c : cases) {
        // The label is the pattern and the argument before it, such as "report.* --yes", so each
        // case needs at least two arguments.
        SCOPED_TRACE(c.args.back() + " " + c.args[c.args.size() - 2]);
        // Each case starts from the same eight rows. Only values are deleted, so from the second
        // case on the definitions are already there.
        RawDb(db_).Exec("DELETE FROM cf_pref_attribute_value");
        SetValues();
        // Counted after `SetValues`, which creates the definitions on the first pass.
        const std::int64_t definitions = Count("SELECT COUNT(*) FROM cf_pref_attribute");
        const ToolResult r = Run(c.args);
        EXPECT_EQ(r.exit, 0) << r.err;
        std::vector<std::string> left = Rows(ValueRows());
        std::vector<std::string> expected = c.left;
        // Both sides are sorted because the order of the rows is not part of this check.
        std::sort(left.begin(), left.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM cf_pref_attribute"), definitions)
            << "definitions stay";
    }
}

TEST_F(PatternTest, MoreThanOnePreferenceIsRemovedOnlyWhenConfirmed) {
    Init();
    SetValues();
    const std::vector<Row> before = ValueRows();
    // Standard input is not a terminal here, so the tool cannot ask and refuses with the exit code
    // for wrong usage.
    const ToolResult refused = Run({"unset", "report.*"});
    EXPECT_EQ(refused.exit, 2);
    EXPECT_TRUE(Matches(refused.err,
                        "^dmtavlin: unset: 'report.\\*' matches 2 level\\(s\\) of more than one "
                        "preference; give --yes to remove them, or --dry-run to list them"))
        << refused.err;
    // The last field counts rows: REPORT.B has 2 because its list holds x and y. The values of
    // alice and bob do not appear, as only the company level was asked for.
    EXPECT_EQ(Ok({"unset", "--dry-run", "report.*"}),
              "REPORT.A\tcompany\t1\nREPORT.B\tcompany\t2\n");
    EXPECT_EQ(ValueRows(), before);

    // Only the part that needs a terminal is skipped; the checks above have already run by then.
    if (!CanRunOnTerminal()) GTEST_SKIP() << "needs a pseudo-terminal for standard input";
    // The levels are listed before the question, on standard error too, so the user sees what
    // would go before answering.
    const std::string asked =
        "REPORT.A\tcompany\t1\nREPORT.B\tcompany\t2\ndmtavlin: 'report.*' matches 2 level(s) of "
        "more than one preference; remove them? [y/N] ";
    // The last one ends the input (Ctrl-D) without an answer.
    for (const char* answer : {"n\n", "\n", "yes please\n", "\x04"}) {
        SCOPED_TRACE(answer);
        const ToolResult r = RunOnTerminal({"unset", "report.*"}, answer);
        // Declining is a normal end with exit 0, unlike the refusal above with 2. Even "yes
        // please" counts as no, so an unclear answer keeps the values.
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.err, asked + "dmtavlin: nothing was removed\n");
        EXPECT_EQ(ValueRows(), before);
    }
    // The answer "y" removes one row of REPORT.A and two of REPORT.B, 3 rows at 2 levels, and so 5
    // of the 8 remain.
    const ToolResult yes = RunOnTerminal({"unset", "report.*"}, "y\n");
    EXPECT_EQ(yes.exit, 0) << yes.err;
    EXPECT_EQ(yes.err,
              asked + "dmtavlin: removed 3 value row(s) at 2 level(s) of 2 preference(s)\n");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM cf_pref_attribute_value"), 5);
}

TEST_F(PatternTest, NamesWithTabsAndLineEndsStayOneRecordALine) {
    Init();
    // Holds a TAB, a line end and a backslash. The backslash must be escaped as well, or a name
    // with a real TAB could not be told from one that contains a backslash and a "t".
    const std::string name = "tab\there\nnext\\slash";
    const std::string user = "bo\tb\nx";
    Ok({"set", name, "v"});
    Ok({"set", "--user", name, "w\tw"}, {}, user);
    const std::string shown = "TAB\\tHERE\\nNEXT\\\\SLASH";
    const std::string level = "user bo\\tb\\nx";
    // Names and users show a TAB as \t, but a value listed with `--values` is quoted and shows it
    // as \x09. The two notations are expected to differ.
    const std::vector<std::pair<std::vector<std::string>, std::string>> outputs = {
        {{"list"}, shown + "\tcompany\t1\n" + shown + "\t" + level + "\t1\n"},
        {{"list", "--values"},
         shown + "\tcompany\t\"v\"\n" + shown + "\t" + level + "\t\"w\\x09w\"\n"},
        {{"users"}, "bo\\tb\\nx\t1\n"},
        {{"unset", "--dry-run", "--all-levels", "tab*"},
         shown + "\tcompany\t1\n" + shown + "\t" + level + "\t1\n"},
    };
    for (const auto& [args, expected] : outputs) {
        SCOPED_TRACE(args.front());
        EXPECT_EQ(Ok(args), expected);
    }
    // A list set with no elements leaves a definition without any value, which `--all` shows with
    // the level "none".
    Ok({"set-list", "empty.one"});
    EXPECT_EQ(Ok({"list", "--values", "--all", "e*"}), "EMPTY.ONE\tnone\t(none)\n");
    // The history: a line a change, five fields each.
    std::istringstream lines(Ok({"history"}));
    int changes = 0;
    // A line end left unescaped in a name or user would add a line here, and a TAB would add a
    // field, so the count of five catches both. `getline` gives no field after a final TAB, so an
    // empty last field would be missed in the count.
    for (std::string line; std::getline(lines, line); ++changes) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        ASSERT_EQ(fields.size(), 5u) << line;
        // Holds for every line only because setting the empty list above records no change.
        EXPECT_EQ(fields[2], shown);
    }
    EXPECT_GE(changes, 2) << "both values' inserts are recorded";
    // JSON carries them exactly.
    const Json json = Json::parse(Ok({"list", "--json"}));
    // Element 1 is the user-level row, which follows the company's as in the plain list. Only the
    // JSON escaping applies here, and parsing undoes it, so the name comes back with its real TAB
    // and line end.
    EXPECT_EQ(json.at(1).at("name"), "TAB\tHERE\nNEXT\\SLASH");
    EXPECT_EQ(json.at(1).at("user"), user);
}

// Checks the escaping function directly, with bytes that a command-line argument could not carry,
// such as NUL.
TEST(TabFieldTest, EscapesWhatWouldEndAFieldOrALineAndNothingElse) {
    // The text with a NUL is given its length, 5, because a string built from the bare literal
    // would end at "nul". TAB, line feed and carriage return have short forms, while other control
    // characters and DEL become \x with two hex digits.
    const std::pair<std::string, std::string> cases[] = {
        {"PLAIN.NAME", "PLAIN.NAME"},
        {"a\tb", "a\\tb"},
        {"a\nb\r", "a\\nb\\r"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x01\x1F\x7F", "\\x01\\x1F\\x7F"},
        {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},  // other bytes pass, UTF-8 or not
        {"", ""},
    };
    for (const auto& [text, shown] : cases) {
        SCOPED_TRACE(shown);
        EXPECT_EQ(dmtavlin::TabField(text), shown);
    }
}

// --- in-process: what goes is read again under the lock, in one transaction --------

class CountingFeedback : public dmtavlin::Feedback {
public:
    // Keeps the messages in the order they come, with warnings marked, instead of printing them.
    void Warning(const std::string& text) override { lines.push_back("warning: " + text); }
    void Note(const std::string& text) override { lines.push_back(text); }
    bool ShowsProgress() const override { return false; }
    std::vector<std::string> lines;
};

// Calls the operation directly, so that a test can act between the question and the removal or
// make a single statement fail, which a run of the finished tool would not allow.
class UnsetMatchingTest : public InProcessToolTest {
protected:
    // Each call gives a new context, but they all share the fixture's diagnostics and feedback.
    dmtavlin::Context Context() { return {options_, diagnostics_, feedback_}; }
    // Counts through a new raw connection, so it sees what was really stored and not what the
    // operation believes.
    std::int64_t Values() {
        RawDb raw(location_);
        return raw.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value");
    }
    // The empty braces are the default level, which is the company's.
    void Set(const std::string& name, const std::string& value) {
        dmtavlin::Context context = Context();
        dmtavlin::SetValue(context, {}, name, value);
    }

    dmtavlin::Diagnostics diagnostics_{false};
    CountingFeedback feedback_;
};

TEST_F(UnsetMatchingTest, AChangeWhileConfirmingRemovesNothing) {
    Set("a.one", "1");
    Set("a.two", "2");
    dmtavlin::UnsetRequest request;
    request.pattern = "a.*";
    bool asked = false;
    // Takes the place of the terminal question. It receives the levels found so far: two here, one
    // for each name.
    request.confirm = [&](const std::vector<dmtavlin::store::LevelCount>& levels) {
        asked = true;
        EXPECT_EQ(levels.size(), 2u);
        // Another writer between the question and the answer (the operation's
        // file is open; this writes through its own connection).
        RawDb raw(location_);
        // This insert must succeed while the question is open, so the operation may not hold the
        // writers' lock as it waits. The name is given in upper case, as it is stored.
        raw.Exec(
            "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, user_name, "
            "preference_value, company_id) SELECT preference_id, NULL, NULL, 'late', 0 FROM "
            "cf_pref_attribute WHERE preference_name = 'A.TWO'");
        // Agreeing leaves the second reading of the rows as the only thing that can stop the
        // removal.
        return true;
    };
    dmtavlin::Context context = Context();
    try {
        dmtavlin::UnsetMatching(context, request);
        ADD_FAILURE() << "the removal went ahead";
    } catch (const dmtavlin::ToolError& e) {
        EXPECT_TRUE(Matches(e.what(), "changed while the removal waited; nothing was removed"))
            << e.what();
    }
    // Shows that the error came after the question; a failure before it would otherwise look the
    // same in the count.
    EXPECT_TRUE(asked);
    // The two values set at the start and the late one are all there, so A.ONE, which nobody
    // changed, was not removed either.
    EXPECT_EQ(Values(), 3);
}

TEST_F(UnsetMatchingTest, AFailedRemovalRemovesNothing) {
    Set("a.one", "1");
    Set("a.two", "2");
    dmtavlin::UnsetRequest request;
    request.pattern = "a.*";
    request.confirm = [](const auto&) { return true; };
    // The second level's removal fails; the first one's must go back.
    TEST_dbcl_inject_fault(nullptr, "DELETE FROM cf_pref_attribute_value", 2, -308, -1, 1, 0);
    // The fault is set up after both `Set` calls and applies to the deletion of value rows.
    dmtavlin::Context context = Context();
    EXPECT_THROW(dmtavlin::UnsetMatching(context, request), dmtavlin::ToolError);
    // Reached even when the expectation above fails, since EXPECT_THROW does not end the test. A
    // fault left in place could reach later tests in this process.
    TEST_dbcl_clear_faults();
    // A count of 1 would mean that the first level's removal had been kept although the second
    // failed.
    EXPECT_EQ(Values(), 2);
}

}  // namespace
}  // namespace dmtest
