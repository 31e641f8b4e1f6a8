// Which shared libraries a run of the tool loads: a command on a company file
// loads neither the PostgreSQL engine (with libpq and its Kerberos, LDAP and
// TLS libraries) nor the web server of `serve` (with OpenSSL, zlib and
// brotli), whatever the command; a server location loads the engine. Read
// from the dynamic loader's own account of the files it opens (LD_DEBUG).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_fixture.h"

namespace dmtest {
namespace {

constexpr const char* kServerOnly[] = {"libdmhost_pgengine", "libpq.so", "libgssapi", "libldap"};
constexpr const char* kServeOnly[] = {"libdmtavlin_http", "libcpp-httplib", "libbrotli"};
// The web server's too, but libpq brings them as well.
constexpr const char* kTls[] = {"libssl.so", "libcrypto.so"};

// The files the loader opened for one run of the tool, as it reports them.
std::string LoadedFiles(const std::vector<std::string>& args, const std::string& db) {
    ToolRun run;
    run.args = args;
    run.env = {{"DMTAVLIN_DB", db}, {"DMTAVLIN_USER", "alice"}, {"LD_DEBUG", "files"}};
    const ToolResult r = RunTool(run);
    return r.err;
}

class LoadedLibraries : public ToolTest {};

TEST_F(LoadedLibraries, ACompanyFileLoadsNeitherTheServerEngineNorTheWebServer) {
    Init();
    Ok({"set", "theme", "dark"});
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--version"}, {"get", "theme"}, {"export"}}) {
        SCOPED_TRACE(args.front());
        const std::string loaded = LoadedFiles(args, db_);
        // The loader did report: the library itself is in its account.
        ASSERT_NE(loaded.find("file=libDMTavlin"), std::string::npos) << "no loader account:\n"
                                                                      << loaded;
        for (const char* name : kServerOnly)
            EXPECT_EQ(loaded.find(name), std::string::npos) << name;
        for (const char* name : kServeOnly) EXPECT_EQ(loaded.find(name), std::string::npos) << name;
        for (const char* name : kTls) EXPECT_EQ(loaded.find(name), std::string::npos) << name;
    }
}

TEST_F(LoadedLibraries, AServerLocationLoadsTheEngine) {
    // A socket folder where no server listens: the engine loads and fails to connect.
    const std::string location = "host=" + File("nowhere") + " dbname=books";
    const std::string loaded = LoadedFiles({"info"}, location);
    if (loaded.find("has no PostgreSQL engine") != std::string::npos) {
        GTEST_SKIP() << "built without the PostgreSQL engine";
    }
    EXPECT_NE(loaded.find("libdmhost_pgengine"), std::string::npos) << loaded;
    EXPECT_NE(loaded.find("cannot connect to the PostgreSQL server"), std::string::npos) << loaded;
    for (const char* name : kServeOnly) EXPECT_EQ(loaded.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace dmtest
