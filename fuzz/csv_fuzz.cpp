// Fuzz target: the tool's CSV reader and its import rows. Arbitrary bytes go
// through CsvReader (no crash, and every record it reads writes back to text
// that reads back the same) and through ParseCsv, which may only answer rows
// or the tool's own failure; the rows it answers format and parse back equal.
#include <string>
#include <string_view>
#include <vector>

#include "csv.h"
#include "fuzz_check.h"
#include "terminal.h"
#include "transfer.h"

int FuzzCsv(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<std::vector<std::string>> records;
    dmtavlin::CsvReader reader(text);
    std::vector<std::string> fields;
    dmtavlin::CsvReader::Result r;
    while ((r = reader.Next(fields)) == dmtavlin::CsvReader::Result::kRecord) {
        FUZZ_CHECK(reader.offset() <= size);
        records.push_back(fields);
        FUZZ_CHECK(records.size() <= size + 1);
    }
    if (r == dmtavlin::CsvReader::Result::kEnd) {
        std::string out;
        for (const auto& rec : records) {
            std::vector<std::string_view> views(rec.begin(), rec.end());
            dmtavlin::CsvAppendRecord(out, views);
        }
        dmtavlin::CsvReader again(out);
        std::size_t i = 0;
        while (again.Next(fields) == dmtavlin::CsvReader::Result::kRecord) {
            FUZZ_CHECK(i < records.size());
            FUZZ_CHECK(fields == records[i]);
            ++i;
        }
        FUZZ_CHECK(again.error().empty());
        FUZZ_CHECK(i == records.size());
    } else {
        FUZZ_CHECK(!reader.error().empty());
    }

    std::vector<dmtavlin::TransferRow> rows;
    try {
        rows = dmtavlin::ParseCsv(text);
    } catch (const dmtavlin::ToolError& e) {
        FUZZ_CHECK(e.exit_code() == dmtavlin::kExitFailure);
        return 0;
    }
    dmtavlin::ProgressBar quiet("fuzz", 0);
    const std::string formatted = dmtavlin::FormatCsv(rows, quiet);
    const std::vector<dmtavlin::TransferRow> back = dmtavlin::ParseCsv(formatted);
    FUZZ_CHECK(back.size() == rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        FUZZ_CHECK(back[i].id == rows[i].id);
        FUZZ_CHECK(back[i].name == rows[i].name);
        FUZZ_CHECK(back[i].value == rows[i].value);
    }
    return 0;
}

FUZZ_ENTRY(FuzzCsv)
