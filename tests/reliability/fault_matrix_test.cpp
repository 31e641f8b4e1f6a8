// Fault matrix: every public operation of the library, every statement it
// sends (found by tracing the operation once), and every class of SQLCODE
// forced onto that statement through the SQL client's fault hook. Each case
// runs on a fresh copy of one seeded company file and must answer a status
// of the library's own tables; a failure must reach the caller; and after
// any failed call, or an error the handler declares fatal (the default), both
// tables must be exactly as they were.
#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "DMTavlin/dbpreferences.h"
#include "DMTavlin/dbpreferencetag.h"
#include "DMTavlin/dmtavlin_flat.h"
#include "reliability_support.h"

namespace reliability {
namespace {

// One public operation. Those that absorb failures answer nullopt.
struct Operation {
    const char* name;
    std::function<std::optional<Util::Status>(const std::string& path)> run;
};

std::vector<Util::TString<>> Values(std::initializer_list<const char*> texts) {
    std::vector<Util::TString<>> out;
    for (const char* t : texts) out.emplace_back(t);
    return out;
}

boost::shared_ptr<DBPreferenceTag> Tag(const char* name, const char* value, std::int32_t id) {
    boost::shared_ptr<DBPreferenceTag> tag(new DBPreferenceTag{});
    std::snprintf(tag->preference_name, sizeof tag->preference_name, "%s", name);
    std::snprintf(tag->preference_value, sizeof tag->preference_value, "%s", value);
    tag->preference_id = id;
    return tag;
}

const std::vector<Operation>& Operations() {
    using DB = DBPreferences;
    static const std::vector<Operation> ops = {
        {"get company",
         [](const std::string&) -> std::optional<Util::Status> {
             Util::TString<> v;
             return DB::GetCompanyDBPreference(T("seed.single"), v);
         }},
        {"get company missing",
         [](const std::string&) -> std::optional<Util::Status> {
             Util::TString<> v;
             return DB::GetCompanyDBPreference(T("no.such"), v);
         }},
        {"get user",
         [](const std::string&) -> std::optional<Util::Status> {
             Util::TString<> v;
             return DB::GetUserDBPreference(T("seed.single"), v);
         }},
        {"set company update",
         [](const std::string&) -> std::optional<Util::Status> {
             return DB::SetCompanyDBPreference(T("seed.single"), T("changed"));
         }},
        {"set company new",
         [](const std::string&) -> std::optional<Util::Status> {
             return DB::SetCompanyDBPreference(T("new.single"), T("fresh"));
         }},
        {"set company empty",
         [](const std::string&) -> std::optional<Util::Status> {
             return DB::SetCompanyDBPreference(T("seed.single"), T(""));
         }},
        {"set user update",
         [](const std::string&) -> std::optional<Util::Status> {
             return DB::SetUserDBPreference(T("seed.single"), T("changed"));
         }},
        {"set user new",
         [](const std::string&) -> std::optional<Util::Status> {
             return DB::SetUserDBPreference(T("new.user"), T("fresh"));
         }},
        {"get company list",
         [](const std::string&) -> std::optional<Util::Status> {
             std::vector<Util::TString<>> v;
             return DB::GetCompanyDBPreference(T("seed.list"), v);
         }},
        {"get user list",
         [](const std::string&) -> std::optional<Util::Status> {
             std::vector<Util::TString<>> v;
             return DB::GetUserDBPreference(T("seed.ulist"), v);
         }},
        {"set company list",
         [](const std::string&) -> std::optional<Util::Status> {
             return DB::SetCompanyDBPreference(T("seed.list"), Values({"c", "d", "e"}));
         }},
        {"set user list new",
         [](const std::string&) -> std::optional<Util::Status> {
             return DB::SetUserDBPreference(T("new.ulist"), Values({"p", "q"}));
         }},
        {"set company list empty",
         [](const std::string&) -> std::optional<Util::Status> {
             return DB::SetCompanyDBPreference(T("seed.list"), std::vector<Util::TString<>>{});
         }},
        {"get for user",
         [](const std::string&) -> std::optional<Util::Status> {
             Util::TString<> v;
             return DB::GetDBPreferenceForUser(T("seed.bob"), v, T("Bob"));
         }},
        {"set for user update",
         [](const std::string&) -> std::optional<Util::Status> {
             return DB::SetDBPreferenceForUser(T("seed.bob"), T("changed"), T("bob"));
         }},
        {"set for user new",
         [](const std::string&) -> std::optional<Util::Status> {
             return DB::SetDBPreferenceForUser(T("seed.carol"), T("fresh"), T("carol"));
         }},
        {"sticky get",
         [](const std::string&) -> std::optional<Util::Status> {
             (void)DB::GetStickyReportPreference("aging", "summary", 3);
             return std::nullopt;
         }},
        {"sticky get bool",
         [](const std::string&) -> std::optional<Util::Status> {
             (void)DB::GetStickyReportPreferenceBool("aging", "summary", 3, false);
             return std::nullopt;
         }},
        {"sticky set",
         [](const std::string&) -> std::optional<Util::Status> {
             DB::SetStickyReportPreference("aging", "summary", 3, "2");
             return std::nullopt;
         }},
        {"sticky set bool new",
         [](const std::string&) -> std::optional<Util::Status> {
             DB::SetStickyReportPreferenceBool("aging", "detail", 1, true);
             return std::nullopt;
         }},
        {"purge user",
         [](const std::string&) -> std::optional<Util::Status> {
             DeleteAllDBPreferenceForUser(T("bob"));
             return std::nullopt;
         }},
        {"batch load",
         [](const std::string&) -> std::optional<Util::Status> {
             std::vector<boost::shared_ptr<DBPreferenceTag>> prefs;
             return DB::BatchLoadCompanyDBPreference(prefs);
         }},
        {"batch update",
         [](const std::string& path) -> std::optional<Util::Status> {
             std::int32_t id = 0;
             {
                 dmtest::RawDb db(path);
                 id = static_cast<std::int32_t>(
                     db.Scalar("SELECT preference_id FROM cf_pref_attribute "
                               "WHERE preference_name = 'SEED.SINGLE'"));
             }
             std::vector<boost::shared_ptr<DBPreferenceTag>> prefs{
                 Tag("SEED.RENAMED", "bulk-one", id), Tag("BULK.NEW", "bulk-two", -1)};
             return DB::BatchUpdateCompanyDBPreference(prefs);
         }},
    };
    return ops;
}

// One class of SQLCODE forced onto a statement, and what the host's error
// handler answers: nullopt leaves the database manager's default handler in
// place (fatal for every error).
struct FaultClass {
    const char* name;
    std::int32_t sqlcode;
    std::optional<DBMgr::ErrorHandlerCodes> hook;
    bool runFirst;  // the statement runs (and changes rows) before its SQLCODE is replaced
};
constexpr FaultClass kFaultClasses[] = {
    {"not found", 100, std::nullopt, false},
    {"truncated warning", 101, std::nullopt, false},
    {"generic warning", 200, std::nullopt, true},
    {"too many rows", -185, std::nullopt, false},
    {"no foreign key", -194, std::nullopt, false},
    {"syntax error", -131, std::nullopt, false},
    {"syntax error, host answers continue", -131, DBMgr::kContinue, false},
    {"fatal deadlock after running", -306, DBMgr::kFatal, true},
    {"fatal deadlock before running", -306, DBMgr::kFatal, false},
};

// Steps whose failure the library's contract hands to the error handler
// only: the operation goes on and its status does not show the failure. The
// handler (the host) still sees every one of them, which the matrix checks.
struct Absorbed {
    const char* entry;
    const char* fragment;  // of the statement text or cursor name; null: any
    const char* why;
};
constexpr Absorbed kAbsorbed[] = {
    {"dbpp_prepare_exec_drop", "dm_abm_sequence", "the record id's status is not consulted"},
    {"dbpp_close", nullptr, "a failed close only goes to the handler"},
    {"dbpp_declare", nullptr, "a failed declare only goes to the handler"},
    {"dbpp_dropstmt", "SELECT COUNT", "the bulk count's drop only goes to the handler"},
    {"dbpp_dropstmt", "SELECT cf_pref_attribute.preference_id", "the bulk read's drop too"},
    {"dbpp_dropstmt", "ZelmoAdminGroup.temp_pref_attribute", "the bulk fill's drop too"},
    {"dbpp_prepare_describe_16", "preference_value", "the list read goes on after its prepare"},
    {"dbpp_describe", "preference_value", "and after its describe"},
};

// A statement as the trace shows it: the entry point and the text (or, for
// fetches and closes, the cursor) that the fault rule matches.
struct Site {
    std::string entry;
    std::string match;
    bool operator<(const Site& o) const {
        return std::tie(entry, match) < std::tie(o.entry, o.match);
    }
};

class FaultMatrix : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        seedDir_ = new dmtest::TempDir;
        const std::string seed = seedDir_->File("seed.db");
        ASSERT_TRUE(DBMgr::DBManager::CreateCompanyFile(seed.c_str()).Succeeded());
        ASSERT_TRUE(DBMgr::DBManager::SignIn("alice").Succeeded());
        SeedThroughLibrary();
        DBMgr::DBManager::CloseCompanyFile();
        seedDump_ = new std::vector<dmtest::Row>(Dump(seed));
    }
    static void TearDownTestSuite() {
        delete seedDump_;
        delete seedDir_;
    }

    // A fresh copy of the seed, active with alice signed in.
    std::string OpenCopy() {
        const std::string path = dir_.File("case.db");
        DBMgr::DBManager::CloseCompanyFile();
        CopyCompanyFile(seedDir_->File("seed.db"), path);
        EXPECT_TRUE(DBMgr::DBManager::OpenCompanyFile(path.c_str()).Succeeded());
        EXPECT_TRUE(DBMgr::DBManager::SignIn("alice").Succeeded());
        return path;
    }

    // Runs `op` once under the trace and answers the statements it sent.
    std::vector<Site> Discover(const Operation& op) {
        const std::string path = OpenCopy();
        std::set<Site> seen;
        std::vector<Site> sites;
        {
            dmtest::ClientTrace trace;
            (void)op.run(path);
            for (const dmtest::TracedCall& call : trace.calls()) {
                if (call.entry.rfind("dbpp_", 0) != 0) continue;
                Site site{call.entry, call.text ? *call.text : call.cursor ? *call.cursor : ""};
                if (site.match.empty()) continue;
                if (seen.insert(site).second) sites.push_back(site);
            }
        }
        DBMgr::DBManager::CloseCompanyFile();
        return sites;
    }

    dmtest::TempDir dir_;
    static dmtest::TempDir* seedDir_;
    static std::vector<dmtest::Row>* seedDump_;
};

dmtest::TempDir* FaultMatrix::seedDir_ = nullptr;
std::vector<dmtest::Row>* FaultMatrix::seedDump_ = nullptr;

TEST_F(FaultMatrix, EveryStatementEveryFaultClass) {
    std::set<Site> allSites;
    int cases = 0;
    for (const Operation& op : Operations()) {
        const std::vector<Site> sites = Discover(op);
        ASSERT_FALSE(sites.empty()) << op.name << " sent no statement";
        for (const Site& site : sites) {
            allSites.insert(site);
            for (const FaultClass& fault : kFaultClasses) {
                SCOPED_TRACE(std::string(op.name) + " | " + site.entry + " | " + site.match +
                             " | " + fault.name);
                const std::string path = OpenCopy();
                std::optional<Util::Status> status;
                bool fired = false;
                int handlerCalls = 0;
                {
                    dmtest::DiagnosticCapture capture;
                    std::optional<dmtest::ErrorHandlerAnswer> handler;
                    if (fault.hook) handler.emplace(*fault.hook);
                    dmtest::ClientTrace trace;
                    TEST_dbcl_inject_fault(site.entry.c_str(), site.match.c_str(), 1, fault.sqlcode,
                                           -1, 1, fault.runFirst ? 1 : 0);
                    status = op.run(path);
                    for (const dmtest::TracedCall& call : trace.calls()) {
                        if (call.entry == site.entry && call.sqlcode == fault.sqlcode) fired = true;
                    }
                    // The handler records every call as a database error.
                    handlerCalls =
                        handler
                            ? handler->calls()
                            : static_cast<int>(
                                  capture.OfKind(Util::Diagnostic::Kind::kDatabaseError).size());
                }
                DBMgr::DBManager::CloseCompanyFile();
                ++cases;
                EXPECT_TRUE(fired) << "the fault never reached the statement";
                if (status) {
                    EXPECT_TRUE(IsMappedStatus(status->GetStatusCode()))
                        << "unmapped status " << status->GetStatusCode() << " "
                        << status->GetMessage();
                }
                const bool fatal = fault.sqlcode < 0 && fault.hook != DBMgr::kContinue;
                if (fatal && status) {
                    // Even where the library absorbs the statement's status,
                    // the doomed transaction must not be reported a success.
                    EXPECT_TRUE(status->Failed())
                        << "a doomed call answered " << status->GetStatusCode();
                }
                if (fault.sqlcode < 0) {
                    // A failed statement is reported to the handler and reaches the caller.
                    EXPECT_GE(handlerCalls, 1);
                    bool absorbed = false;
                    for (const Absorbed& a : kAbsorbed) {
                        if (site.entry == a.entry &&
                            (a.fragment == nullptr ||
                             site.match.find(a.fragment) != std::string::npos)) {
                            absorbed = true;
                        }
                    }
                    if (status && !absorbed) {
                        EXPECT_TRUE(status->Failed())
                            << "the error vanished: " << status->GetStatusCode();
                    }
                }
                // A call that failed, or whose transaction an error doomed,
                // leaves both tables as they were. Only a host that answers
                // "continue" takes the partial work on itself.
                if (fatal || (status && status->Failed() && fault.hook != DBMgr::kContinue)) {
                    EXPECT_EQ(Dump(path), *seedDump_) << "a failed call changed stored rows";
                }
                EXPECT_EQ(IntegrityCheck(path), "ok");
            }
        }
    }
    std::cout << "[ figures  ] fault matrix: " << Operations().size() << " operations, "
              << allSites.size() << " distinct statements, " << cases << " faults injected\n";
}

// The transaction's own calls: a begin that fails (of a read transaction
// or another) leaves every operation with a failure and the data as it was;
// a commit that fails is rolled back.
TEST_F(FaultMatrix, TransactionBeginAndCommitFailures) {
    for (const char* entry : {"dbcl_begin", "dbcl_commit"}) {
        const bool begin = std::string(entry) == "dbcl_begin";
        for (const Operation& op : Operations()) {
            SCOPED_TRACE(std::string(entry) + " | " + op.name);
            const std::string path = OpenCopy();
            dmtest::DiagnosticCapture capture;
            std::optional<Util::Status> status;
            {
                dmtest::ClientTrace trace;
                TEST_dbcl_inject_fault(entry, nullptr, 1, -308, -1, 1, 0);
                if (begin) TEST_dbcl_inject_fault("dbcl_begin_read", nullptr, 1, -308, -1, 1, 0);
                status = op.run(path);
            }
            DBMgr::DBManager::CloseCompanyFile();
            if (status) {
                EXPECT_TRUE(IsMappedStatus(status->GetStatusCode()));
            }
            if (status && begin) {
                EXPECT_TRUE(status->Failed()) << status->GetStatusCode();
            }
            // The library never sees the commit; the database manager reports it.
            bool reported = false;
            for (const Util::Diagnostic& d :
                 capture.OfKind(Util::Diagnostic::Kind::kDatabaseError)) {
                if (d.code == -308) reported = true;
            }
            EXPECT_TRUE(reported) << "the failed " << entry << " vanished";
            EXPECT_EQ(Dump(path), *seedDump_);
            EXPECT_EQ(IntegrityCheck(path), "ok");
        }
    }
}

}  // namespace
}  // namespace reliability
