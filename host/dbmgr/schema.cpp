// The statements of the company schema, made from the widths and names in
// DBMgr/companyschema.h so that no number or name is written twice.
#include <array>
#include <string>

#include "DBMgr/companyschema.h"

namespace DBMgr::schema {

namespace {

std::string Width(std::size_t bytes) {
    return std::to_string(bytes);
}

// The statements run from first to last, so their order carries meaning: a table precedes the
// indexes on it, the values table follows the definitions table it references, and an insert
// follows the create of its table. The first six must stay the two preference tables and their
// indexes, because PreferenceTableStatements takes them by count. The array's size is written out
// here and twice in SchemaStatements, so a new statement changes all three.
std::array<std::string, 12> MakeStatements() {
    // Copied into a std::string so that the chains of + below join text.
    const std::string def = kDefinitionTable;
    const std::string val = kValueTable;
    return {
        // Names compare with trailing blanks insignificant (the add trims them).
        "CREATE TABLE " + def +
            " (preference_id INTEGER NOT NULL DEFAULT AUTOINCREMENT PRIMARY KEY, abm_id VARCHAR(" +
            Width(kAbmIdBytes) + "), preference_name VARCHAR(" + Width(kNameBytes) +
            ") COLLATE RTRIM, description VARCHAR(" + Width(kNameBytes) +
            "), company_id INTEGER NOT NULL DEFAULT 0)",
        "CREATE INDEX " + def + "_name ON " + def + " (preference_name)",
        "CREATE INDEX " + def + "_upper_name ON " + def + " (UPPER(preference_name))",
        "CREATE TABLE " + val + " (preference_id INTEGER NOT NULL REFERENCES " + def +
            " (preference_id), abm_id VARCHAR(" + Width(kAbmIdBytes) + "), user_name VARCHAR(" +
            Width(kUserNameBytes) + ") COLLATE RTRIM, preference_value VARCHAR(" +
            Width(kValueBytes) + "), company_id INTEGER NOT NULL DEFAULT 0)",
        "CREATE INDEX " + val + "_key ON " + val + " (preference_id, user_name)",
        "CREATE INDEX " + val + "_user ON " + val + " (user_name)",
        // The bulk write's names compare with its definitions' the same way.
        "CREATE GLOBAL TEMPORARY TABLE ZelmoAdminGroup.temp_pref_attribute (preference_id "
        "INTEGER, preference_name VARCHAR(" +
            Width(kWorkNameBytes) + ") COLLATE RTRIM, preference_value VARCHAR(" +
            Width(kWorkValueBytes) +
            "), attr_abm_id VARCHAR(16), value_abm_id VARCHAR(16)) ON COMMIT PRESERVE ROWS",
        std::string("CREATE TABLE ") + kSequenceTable +
            " (sequence_name VARCHAR(32) NOT NULL PRIMARY KEY, next_value BIGINT NOT NULL)",
        std::string("INSERT INTO ") + kSequenceTable +
            " (sequence_name, next_value) VALUES ('abm_id', 1)",
        std::string("CREATE TABLE ") + kFileTable +
            " (property VARCHAR(64) NOT NULL PRIMARY KEY, property_value VARCHAR(255))",
        std::string("INSERT INTO ") + kFileTable +
            " (property, property_value) VALUES ('format', '" + kFormatMark + "')",
        std::string("INSERT INTO ") + kFileTable +
            " (property, property_value) VALUES ('schema', '" + kSchemaVersion + "')",
    };
}

// The first statements make the two preference tables and their indexes.
constexpr std::size_t kPreferenceTableCount = 6;

}  // namespace

// Both statics are built on the first call and then kept to the program's end, so the span and the
// character pointers in it stay valid for callers.
std::span<const char* const> SchemaStatements() {
    static const std::array<std::string, 12> texts = MakeStatements();
    // Must come after `texts`: each pointer leads into a string of that array, which is const and
    // static, so no string moves or changes under its pointer.
    static const auto pointers = [] {
        std::array<const char*, 12> p{};
        for (std::size_t i = 0; i < texts.size(); ++i) p[i] = texts[i].c_str();
        return p;
    }();
    return pointers;
}

// Shares the storage of the full list; the count must not exceed that list's length, which `first`
// requires.
std::span<const char* const> PreferenceTableStatements() {
    return SchemaStatements().first(kPreferenceTableCount);
}

}  // namespace DBMgr::schema
