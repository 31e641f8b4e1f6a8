// Shared pieces of the reliability tests; see reliability_support.h.
#include "reliability_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DBMgr/dbmgr.h"
#include "DMTavlin/dbpreferences.h"

namespace reliability {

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

void SeedThroughLibrary() {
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
    DBPreferences::SetStickyReportPreference("aging", "summary", 3, "1");
}

void CopyCompanyFile(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ignored;
        fs::remove(to + suffix, ignored);
        if (fs::exists(from + suffix)) {
            fs::copy_file(from + suffix, to + suffix, fs::copy_options::overwrite_existing);
        }
    }
}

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
    const char* dir = std::getenv("DMTAVLIN_BIN_DIR");
    if (dir != nullptr && *dir != 0) return std::string(dir) + "/dmtavlin";
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "dmtavlin").string();
}

pid_t StartTool(const ToolCommand& command, const std::string& dir) {
    const std::string in = dir + "/tool.in";
    {
        std::ofstream f(in, std::ios::binary);
        f << command.input;
    }
    const std::string path = ToolPath();
    std::vector<std::string> args{path};
    args.insert(args.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir + "/tool.out";
    const std::string err = dir + "/tool.err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int i = ::open(in.c_str(), O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (i < 0 || o < 0 || e < 0) ::_exit(120);
        ::dup2(i, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::unsetenv("DMTAVLIN_DB");
        ::unsetenv("DMTAVLIN_USER");
        ::setenv("NO_COLOR", "1", 1);
        // A leak report of a killed or limited child is not what is tested.
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        if (command.inChild) command.inChild();
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

namespace {
std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
}  // namespace

ToolResult FinishTool(pid_t pid, const std::string& dir) {
    ToolResult result;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
        result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    result.out = ReadAll(dir + "/tool.out");
    result.err = ReadAll(dir + "/tool.err");
    return result;
}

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
