// The file formats of `dmtavlin dump` and `dmtavlin restore`: a store
// snapshot (store.h) as text and back, losslessly, in JSON or CSV.
//
// JSON (the default): one object
//   {"format": "dmtavlin-dump", "version": 2, "next_record_id": N,
//    "definitions": [{"preference_id", "abm_id", "preference_name",
//                     "description", "company_id"}, ...],
//    "values": [{"preference_id", "abm_id", "user_name",
//                "preference_value", "company_id"}, ...],
//    "end": {"definitions": D, "values": V}}
// with one row a line. A text column is null, a JSON string when its bytes
// are valid UTF-8, and otherwise an object {"base64": "..."} holding its
// exact bytes in standard base64 (RFC 4648, with padding).
//
// CSV (RFC 4180, CRLF line ends): the record `dmtavlin-dump,2`, the record
// `next_record_id,N`, the header
//   kind,preference_id,abm_id,preference_name,description,user_name,preference_value,company_id
// one record per row, kind `definition` or `value`, the columns the other
// table lacks left empty, and last the record `end,D,V`. As in PostgreSQL's
// CSV, an empty unquoted field is NULL and "" is the empty text; every other
// byte passes as is.
//
// Version 3 may carry the change history too, oldest first: in JSON the
// array "history" after "values" (change_id, transaction_id, changed_at,
// user_name, preference_name, level_user, action, old_value, new_value) and
// its count as the end's "history"; in CSV, after the value rows, the header
//   kind,change_id,transaction_id,changed_at,user_name,preference_name,level_user,action,old_value,new_value
// then one record `change,...` a row, and the end record `end,D,V,H`. A dump
// of version 3 without the history is version 2's; a dump of version 2 or 3
// without the history section holds no history (nor restores one).
//
// The end carries the number of rows of each table, so a dump cut short
// anywhere, or with rows lost, is refused rather than restored in part: it
// lacks its end, or the counts differ. Version 1 had no end; its dumps are
// still read, with a warning that their end cannot be checked.
//
// Only text is handled here; reading and writing the store is store.h's.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace dmtavlin {

enum class DumpFormat { kJson, kCsv };

// The newest version this tool reads, and writes for a dump that carries
// the change history (a dump without it is written as version 2).
inline constexpr int kDumpVersion = 3;
inline constexpr const char kDumpMagic[] = "dmtavlin-dump";

std::string FormatDump(const store::Snapshot& snapshot, DumpFormat format);

// The snapshot a dump holds, in either format (told apart by its first
// bytes). Throws a failure naming the line, or the row, of the first fault;
// refuses a version newer than kDumpVersion, and a dump without its end or
// whose rows differ from the counts its end gives. Appends to `warnings` a
// line for what the caller must show but need not refuse (a dump of version
// 1, whose end cannot be checked).
store::Snapshot ParseDump(std::string_view text, std::vector<std::string>& warnings);

// A text column as the JSON form carries it: null, a string, or
// {"base64": ...} for bytes that are not UTF-8. Other JSON output of the
// tool that lists stored names uses the same form.
nlohmann::ordered_json TextToJson(const std::optional<std::string>& text);

}  // namespace dmtavlin
