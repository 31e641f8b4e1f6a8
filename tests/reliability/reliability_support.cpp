// Shared pieces of the reliability tests; see reliability_support.h.
#include "reliability_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DBMgr/dbmgr.h"
#include "DMTavlin/dbpreferences.h"

namespace reliability {

// Both tables go into one vector, definitions first and values after, so a single == compares the
// whole stored state. The leading 'a' or 'v' keeps a row of one table from passing for a row of
// the other. The ORDER BY clauses matter: without them equal data could come back in a different
// order and compare unequal.
std::vector<dmtest::Row> Dump(const std::string& path) {
    dmtest::RawDb db(path);
    std::vector<dmtest::Row> rows = db.Query(
        "SELECT 'a', preference_id, abm_id, preference_name, description, company_id "
        "FROM cf_pref_attribute ORDER BY preference_id");
    for (dmtest::Row& row :
         db.Query("SELECT 'v', preference_id, abm_id, user_name, preference_value, company_id "
                  "FROM cf_pref_attribute_value ORDER BY preference_id, abm_id")) {
        rows.push_back(std::move(row));
    }
    return rows;
}

// Answers exactly "ok" when nothing is wrong, which callers compare against. Several result rows
// are joined with "; ", and a query without rows gives an empty string, which is not "ok". With no
// local handle the orphan count is asked instead: two orphaned value rows answer "2 value rows
// without a definition".
std::string IntegrityCheck(const std::string& path) {
    dmtest::RawDb db(path);
    std::string answer;
    // A server keeps its pages sound itself; what it can still lose is the
    // company's own consistency: value rows whose definition is gone.
    const char* check =
        db.handle() != nullptr
            ? "PRAGMA integrity_check"
            : "SELECT CASE WHEN COUNT(*) = 0 THEN 'ok' ELSE COUNT(*) || ' value rows without a "
              "definition' END FROM cf_pref_attribute_value v WHERE NOT EXISTS (SELECT 1 FROM "
              "cf_pref_attribute a WHERE a.preference_id = v.preference_id)";
    for (const dmtest::Row& row : db.Query(check)) {
        if (!answer.empty()) answer += "; ";
        answer += row.empty() || !row[0] ? "NULL" : *row[0];
    }
    return answer;
}

// Needs an open company file and a signed-in user, because the user preferences set without a name
// belong to whoever is signed in.
void SeedThroughLibrary() {
    // ASSERT_TRUE returns from the lambda only, so a failed step is recorded and the later steps
    // still run.
    auto ok = [](const Util::Status& s, const char* what) {
        ASSERT_TRUE(s.Succeeded()) << what << ": " << s.GetStatusCode() << " " << s.GetMessage();
    };
    ok(DBPreferences::SetCompanyDBPreference(T("seed.single"), T("company-one")), "company");
    ok(DBPreferences::SetUserDBPreference(T("seed.single"), T("alice-one")), "user");
    ok(DBPreferences::SetCompanyDBPreference(T("seed.list"),
                                             std::vector<Util::TString<>>{T("a"), T("b")}),
       "company list");
    ok(DBPreferences::SetUserDBPreference(T("seed.ulist"), std::vector<Util::TString<>>{T("x")}),
       "user list");
    ok(DBPreferences::SetDBPreferenceForUser(T("seed.bob"), T("bob-one"), T("bob")), "bob");
    ok(DBPreferences::SetDBPreferenceForUser(T("seed.single"), T("bob-two"), T("bob")), "bob 2");
    // This call hands back no status, so it is not wrapped in ok.
    DBPreferences::SetStickyReportPreference("aging", "summary", 3, "1");
}

namespace {
// Byte for byte, over what `to` held. (std::filesystem::copy_file of GCC 12
// for MinGW refuses to overwrite: "File exists".)
void CopyBytes(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // Reading through rdbuf leaves the state of `in` alone, so it tells only whether the open
    // worked; write errors show in `out`. An empty source also counts as a failure, since
    // inserting no characters sets failbit.
    if (!in || !out) ADD_FAILURE() << "cannot copy " << from << " to " << to;
}
}  // namespace

void CopyCompanyFile(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    CopyBytes(from, to);
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ignored;
        // A log left from an earlier case at the same path must go, or SQLite could apply it to
        // the new copy. The error_code overload keeps a missing file from throwing.
        fs::remove(to + suffix, ignored);
        if (fs::exists(from + suffix)) CopyBytes(from + suffix, to + suffix);
    }
}

// Success (0) counts as mapped too, so callers test for failure separately.
bool IsMappedStatus(std::int32_t code) {
    // The record layer's, the batch layer's and the shared statuses.
    static constexpr std::int32_t kCodes[] = {0,     6042,  -6015, -6018, -6021, -6022, -6030,
                                              -6031, -6032, -6033, -6034, -6035, -6037, -6046,
                                              -6062, -6087, -6131, -6218, -6226};
    for (std::int32_t c : kCodes) {
        if (c == code) return true;
    }
    return code == Util::Status::GetFailed().GetStatusCode() ||
           code == Util::Status::GetNullPtrArg().GetStatusCode() ||
           code == Util::Status::GetAllocFailed().GetStatusCode();
}

std::string ToolPath() {
    std::string dir;
    // A variable that is set but empty counts as unset.
    if (Util::platform::GetEnvironment("DMTAVLIN_BIN_DIR", &dir) && !dir.empty()) {
        return dmtest::ProgramPath(dir, "dmtavlin");
    }
    return dmtest::ProgramPath(dmtest::RunningProgramFolder(), "dmtavlin");
}

// Returns without waiting. FinishTool must get the same `dir`, and the fixed file names allow one
// child per folder at a time.
dmtest::ChildId StartTool(const ToolCommand& command, const std::string& dir) {
    dmtest::ChildCommand child;
    child.program = ToolPath();
    child.args = command.args;
    child.stdinFile = Util::platform::JoinPath(dir, "tool.in");
    child.stdoutFile = Util::platform::JoinPath(dir, "tool.out");
    child.stderrFile = Util::platform::JoinPath(dir, "tool.err");
    {
        // The inner scope closes the file, so all input is on disk before the child starts.
        std::ofstream f(child.stdinFile, std::ios::binary);
        f << command.input;
    }
    child.unsetEnv = {"DMTAVLIN_DB", "DMTAVLIN_USER"};
    // A leak report of a killed or limited child is not what is tested.
    child.setEnv = {{"NO_COLOR", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    child.inChild = command.inChild;
    return dmtest::StartChild(child);
}

namespace {
std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
}  // namespace

ToolResult FinishTool(dmtest::ChildId child, const std::string& dir) {
    ToolResult result;
    // A zero id is not waited for and leaves `exit` at its initial value. Output is read after the
    // wait, when the child has finished writing.
    if (child != 0) result.exit = dmtest::WaitChild(child);
    result.out = ReadAll(Util::platform::JoinPath(dir, "tool.out"));
    result.err = ReadAll(Util::platform::JoinPath(dir, "tool.err"));
    return result;
}

// Empty lines are dropped and a last line without a newline is kept: "a\n\nb" gives "a" and "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream s(text);
    std::string line;
    while (std::getline(s, line)) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace reliability
