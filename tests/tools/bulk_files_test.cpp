// The bulk files made honest, through the tool on real company databases:
// an import that would flatten lists and per-user values is refused, the
// rename of a definition nobody can see needs --force, the read-back catches
// a write that did not land as meant, JSON exports survive a UTF-8 character
// cut by the bulk record, and inputs too large to store are refused at once.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine_tool_fixture.h"

namespace dmtest {
namespace {

using BulkFilesTest = EngineToolTest;

TEST_F(BulkFilesTest, AnImportThatWouldFlattenValuesIsRefused) {
    Init();
    Ok({"set-list", "colours", "red", "green", "blue"});
    Ok({"set", "--user", "theme", "dark"});
    Ok({"set", "--user", "theme", "light"}, {}, "bob");
    Ok({"set", "one", "1"});
    const std::vector<Row> before = ValueRows();
    Ok({"export", "-o", File("backup.csv")});
    Ok({"export", "-o", File("backup.json")});

    for (const char* file : {"backup.csv", "backup.json"}) {
        SCOPED_TRACE(file);
        const ToolResult r = Run({"import", File(file)});
        EXPECT_EQ(r.exit, 1);
        EXPECT_TRUE(Matches(r.err,
                            "^dmtavlin: error: 'COLOURS' has 3 rows in the file \\(lines [0-9]+, "
                            "[0-9]+ and [0-9]+\\): an export writes a row for each list element "
                            "and each user's value, .*use 'dmtavlin dump' and 'dmtavlin "
                            "restore'; to keep the last row of each preference, give --merge\n$"))
            << r.err;
        EXPECT_EQ(ValueRows(), before) << "nothing was written";
    }

    // --merge keeps the old behaviour: the last row of each preference wins everywhere.
    const ToolResult merged = Run({"import", "--merge", File("backup.csv")});
    EXPECT_EQ(merged.exit, 0) << merged.err;
    EXPECT_TRUE(Matches(merged.err,
                        "warning: line [0-9]+: 'COLOURS' appears again with another "
                        "value"))
        << merged.err;
    EXPECT_EQ(Ok({"get-list", "colours"}), "red\nred\nred\n");
    EXPECT_EQ(Ok({"get", "--user", "theme"}), "light\n");
    EXPECT_EQ(Ok({"get", "one"}), "1\n");
}

TEST_F(BulkFilesTest, RenamingADefinitionWithoutValuesNeedsForce) {
    Init();
    Ok({"set-list", "hidden"});  // defined, no value: no export shows it
    Ok({"set", "seen", "x"});
    const std::string hidden = IdOf("HIDDEN");
    const std::string file =
        "preference_id,preference_name,preference_value\n" + hidden + ",renamed,v\n";
    const std::vector<Row> before = Definitions();

    ToolResult r = Run({"import", "-"}, file);
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(Matches(r.err, "^dmtavlin: error: line 2: preference_id " + hidden +
                                   " is the definition 'HIDDEN', which holds no value \\(so no "
                                   "export shows it\\), and the import would rename it to "
                                   "'RENAMED'\\. Nothing was imported\\. Give --force"))
        << r.err;
    EXPECT_EQ(Definitions(), before);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM cf_pref_attribute_value"), 1);

    r = Run({"import", "--force", "-"}, file);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(Matches(r.err, "^dmtavlin: warning: line 2: renames preference " + hidden +
                                   " 'HIDDEN' to 'RENAMED' \\(a definition without values\\)\n"))
        << r.err;
    EXPECT_EQ(IdOf("RENAMED"), hidden);
    EXPECT_EQ(Ok({"get", "renamed"}), "v\n");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM cf_pref_attribute"), 2);

    // The same id under the definition's own name is no rename: it just gets the value.
    Ok({"set-list", "quiet"});
    const std::string quiet = IdOf("QUIET");
    r = Run({"import", "-"},
            "preference_id,preference_name,preference_value\n" + quiet + ",Quiet,now\n");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Ok({"get", "quiet"}), "now\n");
}

TEST_F(BulkFilesTest, TheReadBackPassesWhatLandedAsMeant) {
    Init();
    const std::string longName = std::string(50, 'L');
    const std::string prefix = longName.substr(0, 47);
    Ok({"set", longName, "long"});
    // An id this file does not hold makes a new definition; a new name equal to the cut
    // name of a longer one is a preference of its own.
    const ToolResult r = Run({"import", "-"},
                             "preference_id,preference_name,preference_value\n"
                             "9999,brand.new,x\n," +
                                 prefix + ",short\n");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM cf_pref_attribute"), 3);
    EXPECT_EQ(Ok({"get", "brand.new"}), "x\n");
    EXPECT_EQ(Ok({"get", longName}), "long\n");
    EXPECT_EQ(Ok({"get", prefix}), "short\n");
}

TEST_F(BulkFilesTest, TheReadBackCatchesAWriteThatDidNotLandAsMeant) {
    DMTEST_SKIP_ON_POSTGRES("a SQLite trigger changes the rows behind the bulk write");
    Init();
    Ok({"set", "kept", "before"});
    {
        RawDb raw(db_);
        raw.Exec(
            "CREATE TRIGGER tamper AFTER INSERT ON cf_pref_attribute_value "
            "WHEN NEW.preference_value = 'two' BEGIN "
            "UPDATE cf_pref_attribute_value SET preference_value = 'changed' "
            "WHERE preference_id = NEW.preference_id; END");
    }
    const ToolResult r = Run({"import", "-"},
                             "preference_id,preference_name,preference_value\n"
                             ",kept,after\n,first,one\n,second,two\n");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(Matches(r.err,
                        "^dmtavlin: error: line 4: after the bulk write, 'SECOND' has 1 value "
                        "row\\(s\\) without the imported value; nothing was imported\n$"))
        << r.err;
    EXPECT_EQ(Definitions(), (std::vector<Row>{{IdOf("KEPT"), "KEPT"}}));
    EXPECT_EQ(Ok({"get", "kept"}), "before\n");
}

TEST_F(BulkFilesTest, JsonExportCutsAtACharacterBoundary) {
    Init();
    const std::string e = "\xC3\xA9";                        // two bytes
    const std::string cutValue = std::string(254, 'a') + e;  // 256 bytes: the field cuts the é
    Ok({"set", "company.cut", cutValue});
    Ok({"set", "--user", "user.cut", cutValue});
    const std::string longName = std::string(46, 'N') + e + "XX";  // byte 47 is é's first half
    Ok({"set", longName, "v"});
    Ok({"set", "whole", std::string(253, 'w') + e});  // exactly 255 bytes, whole

    const ToolResult r = Run({"export", "--format", "json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(Matches(r.err, "'COMPANY.CUT': 1 value\\(s\\) longer than 255 bytes were cut"))
        << r.err;
    EXPECT_TRUE(Matches(r.err, "'USER.CUT': 1 value\\(s\\) fill the 255-byte value field"))
        << r.err;
    EXPECT_TRUE(Matches(r.err, "the name fills the 47-byte name field")) << r.err;
    EXPECT_FALSE(Matches(r.err, "WHOLE")) << r.err;
    const nlohmann::json rows = nlohmann::json::parse(r.out);
    std::map<std::string, std::string> values;
    for (const auto& row : rows) values[row["preference_name"]] = row["preference_value"];
    EXPECT_EQ(values.at("COMPANY.CUT"), std::string(254, 'a'));
    EXPECT_EQ(values.at("USER.CUT"), std::string(254, 'a'));
    EXPECT_EQ(values.at(std::string(46, 'N')), "v");
    EXPECT_EQ(values.at("WHOLE"), std::string(253, 'w') + e);

    // CSV carries the bytes as the bulk record gave them.
    const std::string csv = Ok({"export", "--format", "csv"});
    EXPECT_NE(csv.find(std::string(254, 'a') + "\xC3\r\n"), std::string::npos);

    // A stored value that is not UTF-8 (not a cut) is still refused, not trimmed.
    if (!CarriesAnyBytes(db_)) return;  // a UTF8 server database stores no such value
    // (Standard input carries it on every platform.)
    Ok({"set", "raw", "-"}, std::string(10, 'r') + "\xC3");
    const ToolResult raw = Run({"export", "--format", "json"});
    EXPECT_EQ(raw.exit, 1);
    EXPECT_TRUE(Matches(raw.err, "is not valid UTF-8, which JSON cannot carry")) << raw.err;
}

#if !defined(_WIN32)
// POSIX only: inputs without end come from /dev/zero and from a FIFO, which
// Windows has no form of.

// Feeds a FIFO without end: `prefix`, then 'x' bytes, until the reader goes away.
class EndlessWriter {
public:
    EndlessWriter(std::string path, std::string prefix)
        : thread_([this, path = std::move(path), prefix = std::move(prefix)] {
              const int fd = open(path.c_str(), O_WRONLY);
              if (fd < 0) return;
              const std::string block(65536, 'x');
              if (write(fd, prefix.data(), prefix.size()) > 0) {
                  for (;;) {
                      const ssize_t n = write(fd, block.data(), block.size());
                      if (n <= 0 || written_ > (std::size_t{1} << 30)) break;
                      written_ += static_cast<std::size_t>(n);
                  }
              }
              close(fd);
          }) {}
    ~EndlessWriter() {
        if (thread_.joinable()) thread_.join();
    }
    // Waits for the writer to see the reader gone.
    std::size_t written() {
        if (thread_.joinable()) thread_.join();
        return written_;
    }

private:
    std::atomic<std::size_t> written_{0};
    std::thread thread_;
};

TEST_F(BulkFilesTest, InputsThatCannotBeStoredAreRefusedAtOnce) {
    Init();
    signal(SIGPIPE, SIG_IGN);
    ToolRun run;
    run.env = {{"DMTAVLIN_DB", db_}, {"DMTAVLIN_USER", "alice"}};

    // /dev/zero never ends: the first byte is a NUL.
    run.inputFile = "/dev/zero";
    run.args = {"set", "zero", "-"};
    ToolResult r = RunTool(run);
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(Matches(r.err,
                        "^dmtavlin: error: standard input holds a NUL byte \\(at offset "
                        "0\\)"))
        << r.err;
    run.args = {"import", "-"};
    r = RunTool(run);
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(Matches(r.err, "^dmtavlin: error: line 1: the file holds a NUL byte")) << r.err;
    run.args = {"import", "--truncate", "-"};
    r = RunTool(run);
    EXPECT_EQ(r.exit, 1) << "--truncate cannot store a NUL either";

    // Endless text: a value stops at its limit, a bulk field at the bulk record's.
    struct Endless {
        std::vector<std::string> args;
        std::string prefix;
        const char* err;
    };
    const Endless cases[] = {
        {{"set", "endless", "-"},
         "x",
         "^dmtavlin: error: standard input holds more than 31999 "
         "bytes, the most a value holds; nothing was stored\n$"},
        {{"import", "-"},
         "preference_id,preference_name,preference_value\n,a,",
         "^dmtavlin: error: line 2: the value is longer than 255 bytes"},
        {{"import", "-"},
         "preference_id,preference_name,preference_value\n,\"a",
         "^dmtavlin: error: line 2: the name is longer than 47 bytes"},
        {{"import", "-"},
         "preference_id,preference_name,preference_value\n-000",
         "^dmtavlin: error: line 2: the preference_id is longer than 20 bytes"},
        {{"import", "--format", "json", "-"},
         "[{\"preference_name\":\"",
         "^dmtavlin: error: line 1: a string is longer than 255 bytes"},
    };
    const std::string fifo = File("endless");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const Endless& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.prefix);
        EndlessWriter writer(fifo, c.prefix);
        run.inputFile = fifo;
        run.args = c.args;
        r = RunTool(run);
        EXPECT_EQ(r.exit, 1);
        EXPECT_TRUE(Matches(r.err, c.err)) << r.err;
        // The reader stops within a read or two; the pipe holds a little more.
        EXPECT_LT(writer.written(), std::size_t{4} << 20);
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM cf_pref_attribute"), 0);
}

#endif  // !defined(_WIN32)

}  // namespace
}  // namespace dmtest
