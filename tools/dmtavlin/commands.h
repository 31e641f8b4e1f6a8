// The commands of the dmtavlin tool, each on one company file opened for the
// call. A command returns normally on success (exit 0) and throws ToolError
// otherwise; results go to standard output, messages to standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "session.h"

namespace dmtavlin {

// The level a single-value or list command addresses.
struct Level {
    enum class Kind { kCompany, kUser, kNamedUser };
    Kind kind = Kind::kCompany;
    std::string userName;  // kNamedUser only
};

enum class ListOutput { kLines, kNul, kJson };

struct ExportOptions {
    std::string format;  // "csv", "json" or empty (from the output's extension, else csv)
    std::string output;  // empty: standard output
};

struct ImportOptions {
    std::string format;     // as for export, from the input's extension
    std::string input;      // "-": standard input
    bool truncate = false;  // cut fields that do not fit the bulk record instead of refusing
    bool merge = false;     // several rows of one preference: the last one wins
    bool force = false;     // rename definitions that hold no value
    bool dryRun = false;    // do everything, then roll back
};

struct StickyId {
    std::string first;
    std::string second;
    int number = 0;
};

void RunInit(const GlobalOptions& options, Diagnostics& diagnostics);
void RunGet(const GlobalOptions& options, Diagnostics& diagnostics, const Level& level,
            const std::string& name);
// `value` "-" reads standard input.
void RunSet(const GlobalOptions& options, Diagnostics& diagnostics, const Level& level,
            const std::string& name, const std::string& value);
void RunGetList(const GlobalOptions& options, Diagnostics& diagnostics, const Level& level,
                ListOutput output, const std::string& name);
void RunSetList(const GlobalOptions& options, Diagnostics& diagnostics, const Level& level,
                const std::string& name, const std::vector<std::string>& values);
// Removes the values of one preference at one level; says so, and writes
// nothing, when there are none.
void RunUnset(const GlobalOptions& options, Diagnostics& diagnostics, const Level& level,
              const std::string& name);
void RunPurge(const GlobalOptions& options, Diagnostics& diagnostics, const std::string& user);
void RunStickyGet(const GlobalOptions& options, Diagnostics& diagnostics, const StickyId& id,
                  bool asBool, bool defaultValue);
// With `asBool` the setting is stored as the library's yes or no (from
// `boolValue`); otherwise `value` is stored as given.
void RunStickySet(const GlobalOptions& options, Diagnostics& diagnostics, const StickyId& id,
                  bool asBool, bool boolValue, const std::string& value);
void RunExport(const GlobalOptions& options, Diagnostics& diagnostics,
               const ExportOptions& exportOptions);
void RunImport(const GlobalOptions& options, Diagnostics& diagnostics,
               const ImportOptions& importOptions);
void RunInfo(const GlobalOptions& options, Diagnostics& diagnostics, bool json);

// Writes `text` to standard output exactly; throws when the write fails.
void WriteStdout(std::string_view text);

}  // namespace dmtavlin
