// Fuzz target: the dump files that `dmtavlin restore` reads. ParseDump may
// only answer a snapshot or the tool's own failure; a snapshot it answers
// writes out and reads back equal, and without a warning, in both formats, and the name rule
// applied to it either refuses it as the store would or leaves a snapshot in which no two
// definitions share a name but for trailing blanks.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DBMgr/companystore.h"
#include "dump.h"
#include "fuzz_check.h"
#include "terminal.h"

int FuzzDump(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    dmtavlin::store::Snapshot snapshot;
    std::vector<std::string> warnings;
    try {
        snapshot = dmtavlin::ParseDump(text, warnings);
    } catch (const dmtavlin::ToolError& e) {
        FUZZ_CHECK(e.exit_code() == dmtavlin::kExitFailure);
        return 0;
    }
    for (dmtavlin::DumpFormat format : {dmtavlin::DumpFormat::kJson, dmtavlin::DumpFormat::kCsv}) {
        const std::string written = dmtavlin::FormatDump(snapshot, format);
        // What this tool writes is of its own version: whole, and checked so.
        std::vector<std::string> rereadWarnings;
        FUZZ_CHECK(dmtavlin::ParseDump(written, rereadWarnings) == snapshot);
        FUZZ_CHECK(rereadWarnings.empty());
    }
    std::vector<std::string> report;
    const Util::Status applied = DBMgr::store::ApplyNameRule(snapshot, &report);
    if (applied.Failed()) {
        FUZZ_CHECK(applied.GetStatusCode() == DBMgr::store::kStoreFailed);
        FUZZ_CHECK(!DBMgr::store::FailureText(applied).empty());
        return 0;
    }
    std::set<std::string> names;
    for (const auto& def : snapshot.definitions) {
        FUZZ_CHECK(def.name.has_value() && !def.name->empty() && def.name->back() != ' ');
        FUZZ_CHECK(names.insert(*def.name).second);
    }
    for (const auto& row : snapshot.values) {
        FUZZ_CHECK(!row.userName || row.userName->empty() || row.userName->back() != ' ');
    }
    return 0;
}

FUZZ_ENTRY(FuzzDump)
