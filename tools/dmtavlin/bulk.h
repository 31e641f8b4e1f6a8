// The bulk transfer behind `dmtavlin export` and `dmtavlin import`, apart
// from the command line: the library's bulk read and bulk write on an open
// session, with the checks that make the files honest about what the bulk
// record can carry. Any host of the tool's code (the command line, a web page)
// calls these with its own way of showing warnings and progress.
//
// Below: the preference library's exported bulk calls, and the tool's own
// read of every definition (definitions.h). Above: the commands, which read
// and write the files (files.h) and print.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "session.h"
#include "transfer.h"

namespace dmtavlin {

class ProgressBar;

// Receives each warning, one line of text without the "warning: " word.
using WarningSink = std::function<void(const std::string&)>;

// Every stored value row through the library's bulk read, sorted by id, name
// and value. Throws the library's failure.
std::vector<TransferRow> ReadAllRows(Diagnostics& diagnostics);

// The bulk read of every stored row as the text of a file in `format`, with a
// warning for each preference whose text the bulk record cut (or, for
// per-user values, may have cut). JSON gets cut texts at a UTF-8 character
// boundary.
std::string ExportText(Diagnostics& diagnostics, Format format, const WarningSink& warn,
                       ProgressBar& progress);

struct ImportSettings {
    bool truncate = false;  // cut fields that do not fit the bulk record instead of refusing
    bool merge = false;     // merge several rows of one preference, the last one winning
    bool force = false;     // rename a definition that holds no value
    bool dryRun = false;    // do everything, then roll back
};

struct ImportOutcome {
    std::size_t rows = 0;         // rows of the file
    std::size_t preferences = 0;  // preferences written
};

// Writes parsed rows with the bulk write, in one transaction on `session`:
// all of it, or (on any failure, and always for a dry run) nothing. Refuses a
// file in which one preference has several rows unless settings.merge, and
// the rename of a definition that holds no value unless settings.force; reads
// the result back once and throws the real cause of any failure.
ImportOutcome ImportRows(Session& session, Diagnostics& diagnostics, std::vector<TransferRow> rows,
                         const ImportSettings& settings, const WarningSink& warn,
                         ProgressBar& progress);

}  // namespace dmtavlin
