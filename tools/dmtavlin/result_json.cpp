// The operations' results as JSON; see result_json.h.
#include "result_json.h"

#include "dump.h"

namespace dmtavlin {

using Json = nlohmann::ordered_json;

namespace {

// Keeps one entry per value in the same order: an empty list gives [], while an absent value
// inside the list stays as a null entry.
Json JsonValues(const std::vector<std::optional<std::string>>& values) {
    Json array = Json::array();
    for (const auto& value : values) array.push_back(TextToJson(value));
    return array;
}

}  // namespace

Json InfoJson(const InfoResult& info) {
    Json json;
    // ordered_json keeps insertion order, so the order of these assignments is the order of keys
    // in the output.
    json["location"] = info.location;
    json["engine"] = info.engine;
    json["user"] = info.user;
    json["definitions"] = info.definitions;
    json["values"] = info.values;
    return json;
}

const char* LevelKind(const store::LevelCount& level) {
    // The count is tested first, so 0 values gives "none" even with a user name set; 3 values
    // without one gives "company".
    return level.values == 0 ? "none" : level.userName ? "user" : "company";
}

Json LevelJson(const store::LevelCount& level) {
    Json item;
    item["preference_id"] = level.preferenceId;
    item["name"] = TextToJson(level.name);
    item["level"] = LevelKind(level);
    item["user"] = TextToJson(level.userName);
    item["values"] = level.values;
    return item;
}

Json UsersJson(const std::vector<store::UserCount>& users) {
    // Starting from an explicit array makes no users print as []; a default Json would print as
    // null.
    Json array = Json::array();
    for (const store::UserCount& user : users) {
        Json item;
        item["user"] = TextToJson(user.userName);
        item["values"] = user.values;
        array.push_back(std::move(item));
    }
    return array;
}

Json ChangeJson(const Change& change) {
    Json item;
    item["name"] = TextToJson(change.name);
    // Only the presence of a user decides here; unlike LevelKind, there is no "none", even when
    // both lists are empty.
    item["level"] = change.user ? "user" : "company";
    item["user"] = TextToJson(change.user);
    item["old"] = JsonValues(change.before);
    item["new"] = JsonValues(change.after);
    return item;
}

Json HistoryJson(const std::vector<store::HistoryEntry>& entries) {
    Json array = Json::array();
    for (const store::HistoryEntry& e : entries) {
        Json item;
        item["change"] = e.changeId;
        item["transaction"] = e.transactionId;
        item["time"] = e.time;
        item["user"] = TextToJson(e.user);
        item["name"] = TextToJson(e.name);
        // e.level holds the level's user name, not its kind, and is separate from e.user above.
        item["level"] = e.level ? "user" : "company";
        item["level_user"] = TextToJson(e.level);
        item["action"] = e.action;
        item["old"] = TextToJson(e.oldValue);
        item["new"] = TextToJson(e.newValue);
        array.push_back(std::move(item));
    }
    return array;
}

}  // namespace dmtavlin
