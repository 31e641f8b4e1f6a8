// The host-facing part of DBManager on real company files: create, open,
// close, sign-in, the error handler and the stored form of user names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "DBMgr/dbmgr.h"
#include "support/client_statements.h"
#include "support/fixtures.h"

namespace {

using DBMgr::DBManager;
using dmtest::RawDb;
using dmtest::TempDir;

// Binary mode keeps every byte, so two results can be compared as exact file contents. A file that
// cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces any earlier content. The stream is a temporary, so the data is flushed and the file
// closed when the statement ends.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The marker keeps a missing attribute apart from one that is present but empty.
std::string TextAttribute(const Util::Status& status, const char* name) {
    const Util::Status::Attribute* a = status.FindAttribute(name);
    return a != nullptr ? a->text : std::string("<unset>");
}

// Every test starts and ends with no active file.
class CompanyFileTest : public ::testing::Test {
protected:
    // The active file belongs to the process and not to the fixture, so one left over from an
    // earlier test would leak in. Closing when nothing is open is allowed.
    void SetUp() override { DBManager::CloseCompanyFile(); }
    // Runs before dir_ is destroyed, so the connection is gone by the time the folder is.
    void TearDown() override { DBManager::CloseCompanyFile(); }
    TempDir dir_;
};

TEST_F(CompanyFileTest, CreateMakesEverySchemaObjectAndActivatesTheFile) {
    const std::string path = dir_.File("new.db");
    Util::Status created = DBManager::CreateCompanyFile(path.c_str());
    ASSERT_TRUE(created.Succeeded())
        << created.GetMessage() << " " << TextAttribute(created, "DMExtendedErrorString");

    DBMgr::IDBFileMgr* file = DBManager::GetActiveFileMgr();
    // Stops the test here on null, since the checks that follow dereference the pointer.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::string(file->GetLocation()), path);
    EXPECT_EQ(file->GetFileType(), DBMgr::kCompanyFile);
    // Creating a file signs nobody in: the name is an empty string, not null.
    EXPECT_STREQ(file->GetCurrentUserName(), "");
    EXPECT_NE(file->GetSQLCA(), nullptr);
    EXPECT_EQ(file->GetConnectionTransaction()->GetFileMgr(), file);

    // A second connection sees only committed work, so finding the objects here also shows that
    // the schema was committed.
    RawDb raw(path);
    for (const char* name :
         {"cf_pref_attribute", "cf_pref_attribute_value", "dm_abm_sequence", "dm_company_file"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(raw.Scalar(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' "
                                         "AND name = '") +
                             name + "'"),
                  1);
    }
    // Indexes are listed apart from the tables because sqlite_master records them under another
    // type. A count of exactly 1 is expected for each name.
    for (const char* name : {"cf_pref_attribute_name", "cf_pref_attribute_upper_name",
                             "cf_pref_attribute_value_key", "cf_pref_attribute_value_user"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(raw.Scalar(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' "
                                         "AND name = '") +
                             name + "'"),
                  1);
    }
    // The sequence starts at 1, so the first id drawn from a new file is 1.
    EXPECT_EQ(raw.Scalar("SELECT next_value FROM dm_abm_sequence WHERE sequence_name = 'abm_id'"),
              1);
    // Comparing the whole result also proves that there is exactly one format row.
    EXPECT_EQ(raw.Query("SELECT property_value FROM dm_company_file WHERE property = 'format'"),
              (std::vector<dmtest::Row>{{std::string("dmtavlin-company-1")}}));

    // The temporary table exists for the file's own connection.
    int sqlcode = 0;
    // A temporary table is visible only to the connection that made it, so this query goes through
    // the file's own SQLCA and not through raw. The count must be 0 because the table starts out
    // empty, and sqlcode tells that apart from a query that failed.
    EXPECT_EQ(
        dmtest::ClientQueryInt(
            file->GetSQLCA(), "SELECT COUNT(*) FROM ZelmoAdminGroup.temp_pref_attribute", &sqlcode),
        0);
    EXPECT_EQ(sqlcode, 0);
}

// Covers a valid company file and a plain text file: creation must refuse any existing path,
// whatever it holds.
TEST_F(CompanyFileTest, CreateOverAnExistingFileFailsAndLeavesItAlone) {
    const std::string company = dir_.File("company.db");
    ASSERT_TRUE(DBManager::CreateCompanyFile(company.c_str()).Succeeded());
    DBManager::CloseCompanyFile();
    {
        RawDb raw(company);
        // The extra row marks this particular file. A file that had been replaced by a fresh one
        // would lack it.
        raw.Exec("INSERT INTO dm_company_file (property, property_value) VALUES ('mark', 'kept')");
    }
    const std::string text = dir_.File("notes.txt");
    WriteFile(text, "not a database\n");

    for (const std::string& path : {company, text}) {
        SCOPED_TRACE(path);
        // The bytes are taken after the raw connection has closed, so any later difference comes
        // from the create call.
        const std::string before = ReadFile(path);
        Util::Status status = DBManager::CreateCompanyFile(path.c_str());
        EXPECT_EQ(status.GetStatusCode(), DBMgr::kFileCreateFailed);
        EXPECT_STREQ(status.GetMessage(), "The company file could not be created.");
        // The refused create must not leave a half-opened file active either.
        EXPECT_EQ(DBManager::GetActiveFileMgr(), nullptr);
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(ReadFile(path), before);
    }
    RawDb raw(company);
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM dm_company_file WHERE property = 'mark'"), 1);
}

TEST_F(CompanyFileTest, FailedCreateReportsTheEngineAndRemovesOnlyWhatItMade) {
    // Makes a statement fail in the middle of the schema, when the file already exists on disk.
    // Creation then has to report the engine's code and remove the file again.
    dmtest::ClientTrace trace;  // clears the injected fault at the end
    // The ninth schema statement fails; the first eight already ran.
    TEST_dbcl_inject_fault("dbpp_execute_imm", "INSERT INTO dm_abm_sequence", 1, -131, 0, 1, 0);
    const std::string path = dir_.File("broken.db");
    Util::Status status = DBManager::CreateCompanyFile(path.c_str());
    EXPECT_EQ(status.GetStatusCode(), DBMgr::kFileCreateFailed);
    const Util::Status::Attribute* code = status.FindAttribute("DMExtendedError");
    // The attribute is dereferenced next, so a missing one ends the test here.
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->number, -131);
    EXPECT_EQ(TextAttribute(status, "DMExtendedErrorString"), "injected fault");
    EXPECT_EQ(DBManager::GetActiveFileMgr(), nullptr);
    // The whole folder is checked and not just broken.db, so a journal left beside the database
    // would fail the test too.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << "the half-made file must be gone";

    // A folder that does not exist: the engine's own message comes back.
    Util::Status nowhere = DBManager::CreateCompanyFile(dir_.File("missing/dir/x.db").c_str());
    EXPECT_EQ(nowhere.GetStatusCode(), DBMgr::kFileCreateFailed);
    const Util::Status::Attribute* engine = nowhere.FindAttribute("DMExtendedError");
    ASSERT_NE(engine, nullptr);
    // Only the sign is checked: a negative code means an engine error, and here it comes from the
    // engine itself and not from an injected fault.
    EXPECT_LT(engine->number, 0);
    EXPECT_NE(TextAttribute(nowhere, "DMExtendedErrorString"), "");
}

// Each candidate fails one step further along: no file, no database, a database without the
// tables, tables without the right mark, and the right mark with a schema that is too new. The
// reason reported must name the step that failed.
TEST_F(CompanyFileTest, OpenRefusesWhatIsNotACompanyFile) {
    const std::string missing = dir_.File("missing.db");
    const std::string garbage = dir_.File("garbage.db");
    // 4096 bytes of 'x' make a file of plausible size whose start is not an SQLite header.
    WriteFile(garbage, std::string(4096, 'x'));
    const std::string plainSqlite = dir_.File("plain.db");
    {
        // Built with SQLite directly, so it is a sound database that has one unrelated table and
        // none of the company tables.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(plainSqlite.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE t (x INTEGER)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    const std::string otherFormat = dir_.File("other.db");
    ASSERT_TRUE(DBManager::CreateCompanyFile(otherFormat.c_str()).Succeeded());
    DBManager::CloseCompanyFile();
    {
        RawDb raw(otherFormat);
        // Without a WHERE clause every property is overwritten, the format mark among them.
        raw.Exec("UPDATE dm_company_file SET property_value = 'something-else-2'");
    }
    const std::string newer = dir_.File("newer.db");
    ASSERT_TRUE(DBManager::CreateCompanyFile(newer.c_str()).Succeeded());
    DBManager::CloseCompanyFile();
    {
        RawDb raw(newer);
        // Only the schema row changes. The format mark stays right, so the open gets past that
        // check and is refused for the schema number.
        raw.Exec("UPDATE dm_company_file SET property_value = '5' WHERE property = 'schema'");
    }

    // A valid file stays active through every refused open.
    const std::string good = dir_.File("good.db");
    // Created last, after the other files were closed, so this is the active file when the refused
    // opens begin.
    ASSERT_TRUE(DBManager::CreateCompanyFile(good.c_str()).Succeeded());
    DBMgr::IDBFileMgr* active = DBManager::GetActiveFileMgr();

    // Each refusal carries its reason as a value, for a caller to word.
    using DBMgr::OpenFailure;
    // The missing file fails like the others but carries no specific reason, so kNone does not
    // mean that the open succeeded.
    const std::pair<std::string, OpenFailure> refused[] = {
        {missing, OpenFailure::kNone},
        {garbage, OpenFailure::kNotADatabase},
        {plainSqlite, OpenFailure::kNoCompanyTables},
        {otherFormat, OpenFailure::kNoFormatMark},
        {newer, OpenFailure::kNewerSchema}};
    for (const auto& [path, reason] : refused) {
        SCOPED_TRACE(path);
        Util::Status status = DBManager::OpenCompanyFile(path.c_str());
        EXPECT_EQ(DBManager::GetOpenFailure(status), reason);
        EXPECT_EQ(status.GetStatusCode(), DBMgr::kFileOpenFailed);
        EXPECT_STREQ(status.GetMessage(), "The company file could not be opened.");
        EXPECT_NE(TextAttribute(status, "DMExtendedErrorString"), "");
        // Compares the pointer itself: the manager must stay the same object, so pointers a caller
        // already holds remain usable after a refused open.
        EXPECT_EQ(DBManager::GetActiveFileMgr(), active);
    }
    EXPECT_FALSE(std::filesystem::exists(missing)) << "opening must not create a file";
    // A refused file must keep its content, with nothing written into it while it was examined.
    EXPECT_EQ(ReadFile(garbage), std::string(4096, 'x'));
}

TEST_F(CompanyFileTest, OpenCloseAndCIndexType) {
    const std::string path = dir_.File("company.db");
    ASSERT_TRUE(DBManager::CreateCompanyFile(path.c_str()).Succeeded());
    DBManager::CloseCompanyFile();
    EXPECT_EQ(DBManager::GetActiveFileMgr(), nullptr);
    DBManager::CloseCompanyFile();  // closing nothing is harmless

    ASSERT_TRUE(DBManager::OpenCompanyFile(path.c_str()).Succeeded());
    ASSERT_NE(DBManager::GetActiveFileMgr(), nullptr);
    // Opened without a type argument, the file counts as a company file. The literals 0 here and 1
    // below pin the numeric values of the types, which a comparison with the constants would not.
    EXPECT_EQ(DBManager::GetActiveFileMgr()->GetFileType(), 0);

    // Opens the same path while it is still active, without a close in between. The new type must
    // replace the old one.
    ASSERT_TRUE(DBManager::OpenCompanyFile(path.c_str(), DBMgr::kCIndexFile).Succeeded());
    ASSERT_NE(DBManager::GetActiveFileMgr(), nullptr);
    EXPECT_EQ(DBManager::GetActiveFileMgr()->GetFileType(), 1);
    EXPECT_EQ(std::string(DBManager::GetActiveFileMgr()->GetLocation()), path);
}

TEST_F(CompanyFileTest, CloseRollsBackAnOpenTransaction) {
    const std::string path = dir_.File("company.db");
    ASSERT_TRUE(DBManager::CreateCompanyFile(path.c_str()).Succeeded());
    DBMgr::DMTransaction* transaction = DBManager::GetActiveFileMgr()->GetConnectionTransaction();
    // Enter has no matching Leave on purpose, so the transaction is still open when the file is
    // closed.
    ASSERT_TRUE(transaction->Enter().Succeeded());
    // The insert succeeds within the transaction. The row would be found below if closing
    // committed the work.
    ASSERT_EQ(dmtest::ClientExec(transaction->GetSQLCA(),
                                 "INSERT INTO dm_company_file (property, property_value) "
                                 "VALUES ('uncommitted', 'x')"),
              0);
    DBManager::CloseCompanyFile();
    EXPECT_EQ(DBManager::GetActiveFileMgr(), nullptr);

    // A fresh connection reads the file as it is on disk. A count of 0 shows that the row was
    // rolled back.
    RawDb raw(path);
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM dm_company_file WHERE property = 'uncommitted'"), 0);
    // The lock went with the connection: another writer gets in at once.
    raw.Exec("BEGIN IMMEDIATE; COMMIT");
}

TEST_F(CompanyFileTest, SignInStoresTheEncodedName) {
    // SetUp left no file active, so there is nowhere to store a name and the sign-in has to fail.
    EXPECT_EQ(DBManager::SignIn("alice").GetStatusCode(), DBMgr::kNoActiveFile);
    EXPECT_STREQ(DBManager::SignIn("alice").GetMessage(), "No company file is open.");

    const std::string path = dir_.File("company.db");
    ASSERT_TRUE(DBManager::CreateCompanyFile(path.c_str()).Succeeded());
    DBMgr::IDBFileMgr* file = DBManager::GetActiveFileMgr();
    for (const char* name : {"alice", "  Bob Smith\t", "ÅSA", "MiXeD"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(DBManager::SignIn(name).Succeeded());
        // Checks only that the stored name equals what EncodeUserName returns. What the encoding
        // itself does is pinned with literals in EncodeUserNameTest.
        EXPECT_STREQ(file->GetCurrentUserName(), DBMgr::IDBFileMgr::EncodeUserName(name).c_str());
    }
    // Null signs out: it succeeds and clears the name left by the last pass of the loop.
    ASSERT_TRUE(DBManager::SignIn(nullptr).Succeeded());
    EXPECT_STREQ(file->GetCurrentUserName(), "");
    // Signs in again first, so that the empty name below has something to clear.
    ASSERT_TRUE(DBManager::SignIn("carol").Succeeded());
    ASSERT_TRUE(DBManager::SignIn("").Succeeded());
    EXPECT_STREQ(file->GetCurrentUserName(), "");
}

TEST(EncodeUserNameTest, FoldsAsciiAndTrimsBlanks) {
    struct Case {
        const char* name;
        const char* encoded;
    };
    // The capitals beyond ASCII are spelled as UTF-8 bytes: "ÅSA" keeps \xC3\x85 while S and A
    // become s and a. The characters [ ` { and @ sit right next to the letter ranges and would
    // change if a range were off by one.
    constexpr Case kCases[] = {
        {"alice", "alice"},
        {"Alice", "alice"},
        {"ALICE.SMITH@EXAMPLE.COM", "alice.smith@example.com"},
        {"  bob  ", "bob"},
        {"\tbob\t", "bob"},
        {"bob \t smith", "bob \t smith"},      // inner blanks stay
        {"\nbob\n", "\nbob\n"},                // only space and tab are blanks
        {"ÅSA ÖRN", "\xC3\x85sa \xC3\x96rn"},  // bytes beyond ASCII unchanged
        {"Z[`a{@", "z[`a{@"},                  // the letters' neighbours stay
        {"   ", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        Util::TString<> first = DBMgr::IDBFileMgr::EncodeUserName(c.name);
        EXPECT_STREQ(first.c_str(), c.encoded);
        // A second call with the same input must give the same text.
        EXPECT_STREQ(DBMgr::IDBFileMgr::EncodeUserName(c.name).c_str(), first.c_str());
        // Encoding is idempotent: the stored form encodes to itself.
        EXPECT_STREQ(DBMgr::IDBFileMgr::EncodeUserName(first.c_str()).c_str(), c.encoded);
    }
}

TEST(ErrorHandlerTest, RecordsTheFailureAndAnswersTheHook) {
    // Must exist before the first ErrorHandler call, because the records checked at the end are
    // collected from here on.
    dmtest::DiagnosticCapture capture;
    char message[512] = "Table 'nowhere' not found";
    // Made-up file, line and function values, so the record below can be shown to carry the
    // caller's context and not the handler's own.
    const Util::SourceContext where("src/somefile.cpp", 42, "Some::Function",
                                    "Util::Status Some::Function(int)");

    // Without a hook every error dooms the transaction; a hook decides itself.
    EXPECT_EQ(DBManager::ErrorHandler(where, -141, message, 0), DBMgr::kFatal);
    {
        // Despite its name, this hook answers kContinue, and ErrorHandler must return that answer
        // unchanged. It is in force only within this block, so the call after it gets kFatal
        // again.
        dmtest::ErrorHandlerAnswer fatal(DBMgr::kContinue);
        EXPECT_EQ(DBManager::ErrorHandler(where, -193, message, 0), DBMgr::kContinue);
        EXPECT_EQ(fatal.calls(), 1);
        EXPECT_EQ(fatal.sqlcodes(), std::vector<int>{-193});
    }
    // A null message is allowed: the error is still recorded, with an empty text.
    EXPECT_EQ(DBManager::ErrorHandler(where, -141, nullptr, 0), DBMgr::kFatal);

    std::vector<Util::Diagnostic> records = capture.OfKind(Util::Diagnostic::Kind::kDatabaseError);
    // Three calls give three records, so the error the hook let pass is recorded like the others.
    // The count is asserted because the entries are indexed next.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].file, "src/somefile.cpp");
    EXPECT_EQ(records[0].line, 42);
    EXPECT_EQ(records[0].function, "Some::Function");
    EXPECT_EQ(records[0].signature, "Util::Status Some::Function(int)");
    EXPECT_EQ(records[0].code, -141);
    EXPECT_EQ(records[0].text, "Table 'nowhere' not found");
    EXPECT_EQ(records[1].code, -193);
    EXPECT_EQ(records[2].text, "");
}

}  // namespace
