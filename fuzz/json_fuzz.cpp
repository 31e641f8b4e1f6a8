// Fuzz target: the tool's JSON import. ParseJson may only answer rows or the
// tool's own failure (any other exception would end the tool uncaught); the
// rows it answers format and parse back equal.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "terminal.h"
#include "transfer.h"

int FuzzJson(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<dmtavlin::TransferRow> rows;
    try {
        rows = dmtavlin::ParseJson(text);
    } catch (const dmtavlin::ToolError& e) {
        FUZZ_CHECK(e.exit_code() == dmtavlin::kExitFailure);
        return 0;
    }
    for (const auto& row : rows) {
        FUZZ_CHECK(dmtavlin::IsValidUtf8(row.name));
        FUZZ_CHECK(dmtavlin::IsValidUtf8(row.value));
    }
    dmtavlin::ProgressBar quiet("fuzz", 0);
    const std::string formatted = dmtavlin::FormatJson(rows, quiet);
    const std::vector<dmtavlin::TransferRow> back = dmtavlin::ParseJson(formatted);
    FUZZ_CHECK(back.size() == rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        FUZZ_CHECK(back[i].id == rows[i].id);
        FUZZ_CHECK(back[i].name == rows[i].name);
        FUZZ_CHECK(back[i].value == rows[i].value);
    }
    return 0;
}

FUZZ_ENTRY(FuzzJson)
