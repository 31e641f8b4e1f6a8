// The operations' results as JSON, where the command line's --json output
// and the web page's interface show the same thing: one shape, written once.
// Stored texts take dump.h's form (null, a string, or {"base64": ...}).
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "operations.h"

namespace dmtavlin {

// {"location", "engine", "user", "definitions", "values"}, in that order.
nlohmann::ordered_json InfoJson(const InfoResult& info);

// "company", "user", or "none" for a definition that holds no value.
const char* LevelKind(const store::LevelCount& level);
// {"preference_id", "name", "level", "user", "values"}
nlohmann::ordered_json LevelJson(const store::LevelCount& level);
// [{"user", "values"}, ...]
nlohmann::ordered_json UsersJson(const std::vector<store::UserCount>& users);
// {"name", "level", "user", "old", "new"}
nlohmann::ordered_json ChangeJson(const Change& change);
// [{"change", "transaction", "time", "user", "name", "level", "level_user",
//   "action", "old", "new"}, ...]
nlohmann::ordered_json HistoryJson(const std::vector<store::HistoryEntry>& entries);

}  // namespace dmtavlin
