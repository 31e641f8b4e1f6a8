// Faults of the engine and of the file itself, on real SQLite files: a file
// that may not be written, a disk that fills up, a file locked by another
// process past the busy timeout, a file that is not a database, and a file
// whose pages were damaged. Each must end in a clear failure (a status of the
// library, or one line and exit 1 from the tool), and what was stored before
// must still be there.
#include <gtest/gtest.h>
#include <sqlite3.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <boost/shared_ptr.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "DMTavlin/dbpreferences.h"
#include "DMTavlin/dbpreferencetag.h"
#include "Util/diagnostics.h"
#include "reliability_support.h"

namespace reliability {
namespace {

// A closed, seeded company file in its own folder.
class EngineFaults : public ::testing::Test {
protected:
    EngineFaults() : path_(dir_.File("company.db")) {
        EXPECT_TRUE(DBMgr::DBManager::CreateCompanyFile(path_.c_str()).Succeeded());
        EXPECT_TRUE(DBMgr::DBManager::SignIn("alice").Succeeded());
        SeedThroughLibrary();
        DBMgr::DBManager::CloseCompanyFile();
        seed_ = Dump(path_);
    }

    // The tool's failure form: exit 1 and exactly one line on stderr.
    static void ExpectOneLineFailure(const ToolResult& r) {
        EXPECT_EQ(r.exit, 1) << r.err;
        const std::vector<std::string> lines = Lines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].rfind("dmtavlin: error", 0), 0u) << lines[0];
    }

    void ExpectSeedIntact() {
        EXPECT_EQ(Dump(path_), seed_);
        EXPECT_EQ(IntegrityCheck(path_), "ok");
    }

    dmtest::TempDir dir_;
    dmtest::TempDir work_;  // the tool's own files
    std::string path_;
    std::vector<dmtest::Row> seed_;
};

#if !defined(_WIN32)
// POSIX only: these faults are made with what Windows has no form of (a
// user id to drop to, a file-size limit for one process, fork). The
// locked-file case runs on both in busy_wait_test.cpp.

// Root ignores permission bits, so the tool runs as an unprivileged user
// (65534) when the tests run as root; otherwise as the test's own user.
void DropPrivileges() {
    if (::geteuid() == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(121);
    }
}

TEST_F(EngineFaults, ReadOnlyFileRefusesWritesAndKeepsItsRows) {
    ::chmod(work_.path().c_str(), 0777);
    ::chmod(path_.c_str(), 0444);
    ::chmod(dir_.path().c_str(), 0555);
    const ToolResult set = RunTool(
        {{"--db", path_, "--as", "alice", "set", "ro.new", "x"}, "", DropPrivileges}, work_.path());
    ExpectOneLineFailure(set);
    const ToolResult list = RunTool(
        {{"--db", path_, "--as", "alice", "set-list", "seed.list", "z"}, "", DropPrivileges},
        work_.path());
    ExpectOneLineFailure(list);
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(path_.c_str(), 0644);
    ExpectSeedIntact();
}

// Reading needs no write access: a read-only file in a read-only folder (no
// -wal or -shm can be made beside it), and a read-only file in a folder the
// reader may write, both answer every reading command.
TEST_F(EngineFaults, ReadOnlyFileAndFolderCanBeRead) {
    ::chmod(work_.path().c_str(), 0777);
    for (const mode_t folder : {mode_t{0555}, mode_t{0777}}) {
        SCOPED_TRACE("folder mode " + std::to_string(folder));
        ::chmod(path_.c_str(), 0444);
        ::chmod(dir_.path().c_str(), folder);
        const std::vector<std::vector<std::string>> reads = {
            {"get", "seed.single"},
            {"get-list", "seed.list"},
            {"sticky-get", "aging", "summary", "3"},
            {"export", "--format", "csv"},
            {"info"},
            {"dump"},
            {"list"}};
        for (const std::vector<std::string>& read : reads) {
            SCOPED_TRACE(read[0]);
            std::vector<std::string> args = {"--db", path_, "--as", "alice"};
            args.insert(args.end(), read.begin(), read.end());
            const ToolResult r = RunTool({args, "", DropPrivileges}, work_.path());
            EXPECT_EQ(r.exit, 0) << r.err;
            EXPECT_FALSE(r.out.empty());
        }
        ::chmod(dir_.path().c_str(), 0755);
        ::chmod(path_.c_str(), 0644);
        ExpectSeedIntact();
    }
}

// A full disk, made with the file-size limit of the tool's process (writes
// past it fail with EFBIG, which the engine reports like a full disk).
TEST_F(EngineFaults, FullDiskFailsTheImportAndKeepsTheRows) {
    std::string csv = "preference_id,preference_name,preference_value\r\n";
    for (int i = 0; i < 3000; ++i) {
        csv += ",FULL." + std::to_string(i) + "," + std::string(200, 'v') + "\r\n";
    }
    const std::string file = work_.File("big.csv");
    std::ofstream(file, std::ios::binary) << csv;
    const auto limit = static_cast<rlim_t>(std::filesystem::file_size(path_) + 16384);
    const ToolResult r = RunTool({{"--db", path_, "import", file},
                                  "",
                                  [limit] {
                                      ::signal(SIGXFSZ, SIG_IGN);
                                      rlimit rl{limit, limit};
                                      ::setrlimit(RLIMIT_FSIZE, &rl);
                                  }},
                                 work_.path());
    ExpectOneLineFailure(r);
    ExpectSeedIntact();

    // A single value too, through the library in a limited child process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        if (!DBMgr::DBManager::OpenCompanyFile(path_.c_str()).Succeeded()) ::_exit(2);
        std::vector<Util::TString<>> many;
        for (int i = 0; i < 200; ++i) many.push_back(T(std::string(1000, 'a' + i % 26)));
        bool commitFailed = false;
        Util::SetDiagnosticSink([&commitFailed](const Util::Diagnostic& d) {
            if (d.kind == Util::Diagnostic::Kind::kDatabaseError &&
                d.function.find("Leave") != std::string::npos) {
                commitFailed = true;
            }
        });
        const Util::Status s = DBPreferences::SetCompanyDBPreference(T("full.list"), many);
        std::fprintf(stderr, "full disk: status %d, commit failure reported: %d\n",
                     s.GetStatusCode(), commitFailed ? 1 : 0);
        DBMgr::DBManager::CloseCompanyFile();
        // The statements may all succeed in the page cache: then the commit is
        // what fails, and the database manager reports it (the library never
        // commits).
        ::_exit((s.Failed() && IsMappedStatus(s.GetStatusCode())) || commitFailed ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the library did not answer a mapped failure";
    ExpectSeedIntact();
}

// Another process holds the write lock; writers give up after the busy
// timeout, readers still read (WAL).
TEST_F(EngineFaults, FileLockedByAnotherProcess) {
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM cf_pref_attribute_value;", nullptr,
                         nullptr, nullptr) != SQLITE_OK) {
            ::_exit(2);
        }
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
        while (::read(release[0], &byte, 1) > 0) {
        }
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the lock holder did not start";

    ASSERT_TRUE(DBMgr::DBManager::OpenCompanyFile(path_.c_str()).Succeeded());
    ASSERT_TRUE(DBMgr::DBManager::SignIn("alice").Succeeded());
    DBMgr::DBManager::SetBusyTimeout(100);
    const Util::Status set = DBPreferences::SetCompanyDBPreference(T("locked.new"), T("x"));
    EXPECT_TRUE(set.Failed());
    EXPECT_TRUE(IsMappedStatus(set.GetStatusCode())) << set.GetStatusCode();
    DBMgr::DBManager::SetBusyTimeout(5000);
    DBMgr::DBManager::CloseCompanyFile();

    // The tool waits its default busy timeout, then gives up in one line.
    const ToolResult r = RunTool(Args({"--db", path_, "set", "locked.tool", "x"}), work_.path());
    ExpectOneLineFailure(r);

    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ExpectSeedIntact();
}

#endif  // !defined(_WIN32)

TEST_F(EngineFaults, FileThatIsNotADatabase) {
    const std::string bogus = dir_.File("bogus.db");
    std::ofstream(bogus, std::ios::binary) << std::string(8192, 'z');
    const Util::Status opened = DBMgr::DBManager::OpenCompanyFile(bogus.c_str());
    EXPECT_EQ(opened.GetStatusCode(), DBMgr::kFileOpenFailed);
    EXPECT_EQ(DBMgr::DBManager::GetActiveFileMgr(), nullptr);
    ExpectOneLineFailure(RunTool(Args({"--db", bogus, "get", "seed.single"}), work_.path()));
    // An empty file and a plain SQLite file without the company tables.
    const std::string empty = dir_.File("empty.db");
    std::ofstream(empty, std::ios::binary) << "";
    ExpectOneLineFailure(RunTool(Args({"--db", empty, "get", "seed.single"}), work_.path()));
    const std::string plain = dir_.File("plain.db");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(plain.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    EXPECT_EQ(DBMgr::DBManager::OpenCompanyFile(plain.c_str()).GetStatusCode(),
              DBMgr::kFileOpenFailed);
    ExpectOneLineFailure(RunTool(Args({"--db", plain, "set", "x", "y"}), work_.path()));
}

// Damage of several shapes, on a file large enough to have many pages.
TEST_F(EngineFaults, DamagedFileFailsCleanly) {
    ASSERT_TRUE(DBMgr::DBManager::OpenCompanyFile(path_.c_str()).Succeeded());
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("bulk." + std::to_string(i)),
                                                          T(std::string(3000, 'a' + i % 26)))
                        .Succeeded());
    }
    DBMgr::DBManager::CloseCompanyFile();
    const std::string pristine = dir_.File("pristine.db");
    CopyCompanyFile(path_, pristine);
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(pristine));
    constexpr std::size_t kPage = 4096;

    struct Damage {
        const char* name;
        std::function<void(const std::string&)> apply;
    };
    auto overwrite = [size](const std::string& file, std::size_t from, std::size_t step) {
        std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
        const std::string junk(kPage, '\xA5');
        for (std::size_t at = from; at + kPage <= size; at += step) {
            f.seekp(static_cast<std::streamoff>(at));
            f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        }
    };
    const std::vector<Damage> damages = {
        {"every page but the first", [&](const std::string& f) { overwrite(f, kPage, kPage); }},
        {"every third page", [&](const std::string& f) { overwrite(f, kPage, 3 * kPage); }},
        {"the last pages", [&](const std::string& f) { overwrite(f, size - 4 * kPage, kPage); }},
        {"the header page", [&](const std::string& f) { overwrite(f, 0, size); }},
        {"cut to half", [&](const std::string& f) { std::filesystem::resize_file(f, size / 2); }},
    };
    int failures = 0;
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        const std::string file = dir_.File("damaged.db");
        CopyCompanyFile(pristine, file);
        damage.apply(file);
        // Whatever still opens must answer mapped statuses; whatever fails, fails cleanly.
        const Util::Status opened = DBMgr::DBManager::OpenCompanyFile(file.c_str());
        if (opened.Succeeded()) {
            DBMgr::DBManager::SignIn("alice");
            Util::TString<> value;
            std::vector<Util::TString<>> list;
            std::vector<boost::shared_ptr<DBPreferenceTag>> prefs;
            const Util::Status statuses[] = {
                DBPreferences::GetCompanyDBPreference(T("seed.single"), value),
                DBPreferences::GetCompanyDBPreference(T("bulk.59"), value),
                DBPreferences::GetCompanyDBPreference(T("seed.list"), list),
                DBPreferences::SetCompanyDBPreference(T("bulk.0"), T("again")),
                DBPreferences::BatchLoadCompanyDBPreference(prefs),
            };
            for (const Util::Status& s : statuses) {
                EXPECT_TRUE(IsMappedStatus(s.GetStatusCode())) << s.GetStatusCode();
                if (s.Failed()) ++failures;
            }
            DBMgr::DBManager::CloseCompanyFile();
        } else {
            EXPECT_EQ(opened.GetStatusCode(), DBMgr::kFileOpenFailed);
            ++failures;
        }
        const ToolResult r = RunTool(
            Args({"--db", file, "export", "--output", work_.File("out.csv")}), work_.path());
        if (r.exit != 0) {
            ExpectOneLineFailure(r);
            ++failures;
        }
    }
    EXPECT_GT(failures, 0) << "no damage was noticed at all";
}

}  // namespace
}  // namespace reliability
