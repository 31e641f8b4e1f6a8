// Company files whose paths hold spaces and non-ASCII characters: created,
// refused once they exist, opened, written and read again by another
// connection, under exactly the name given (on Windows through the
// wide-character APIs, whatever the process's ANSI code page).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "DBMgr/dbmgr.h"
#include "support/client_statements.h"
#include "support/fixtures.h"
#include "support/utf8_paths.h"

namespace {

using DBMgr::DBManager;

TEST(UnicodePath, ACompanyFileInAFolderWithSpacesAndNonAsciiLetters) {
    DMTEST_SKIP_ON_POSTGRES("file paths");
    dmtest::TempDir dir;
    const std::string folder = dir.File("dossier \xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC");
    dmtest::MakeFolder(folder);
    const std::string path = Util::platform::JoinPath(folder, "soci\xC3\xA9t\xC3\xA9 un.db");

    ASSERT_TRUE(DBManager::CreateCompanyFile(path.c_str()).Succeeded());
    SQLCA* ca = DBManager::GetActiveFileMgr()->GetSQLCA();
    ASSERT_EQ(dmtest::ClientExec(ca, "CREATE TABLE test_mark (id INTEGER PRIMARY KEY, n INTEGER)"),
              0);
    ASSERT_EQ(dmtest::ClientExecInt(ca, "INSERT INTO test_mark (id, n) VALUES (1, :h_n)", 42), 0);
    DBManager::CloseCompanyFile();
    EXPECT_TRUE(Util::platform::PathExists(path));

    // The name on disk is the one given, and a second create sees it.
    const std::set<std::string> names = dmtest::NamesIn(folder);
    EXPECT_EQ(names.count("soci\xC3\xA9t\xC3\xA9 un.db"), 1u) << *names.begin();
    EXPECT_EQ(DBManager::CreateCompanyFile(path.c_str()).GetStatusCode(), DBMgr::kFileCreateFailed);
    EXPECT_EQ(dmtest::NamesIn(folder), names);

    ASSERT_TRUE(DBManager::OpenCompanyFile(path.c_str()).Succeeded());
    int sqlcode = 0;
    EXPECT_EQ(dmtest::ClientQueryInt(DBManager::GetActiveFileMgr()->GetSQLCA(),
                                     "SELECT n FROM test_mark WHERE id = 1", &sqlcode),
              42);
    DBManager::CloseCompanyFile();
    dmtest::RawDb raw(path);
    EXPECT_EQ(raw.Scalar("SELECT n FROM test_mark WHERE id = 1"), 42);

    // A missing file of such a name is missing, and opening makes nothing.
    const std::string missing = Util::platform::JoinPath(folder,
                                                         "\xC3\xBC"
                                                         "ber.db");
    EXPECT_EQ(DBManager::OpenCompanyFile(missing.c_str()).GetStatusCode(), DBMgr::kFileOpenFailed);
    EXPECT_FALSE(Util::platform::PathExists(missing));
}

}  // namespace
