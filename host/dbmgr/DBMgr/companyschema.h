// The company schema: the tables a company file holds, the widths of their
// text columns, the statements that make them and the schema version.
//
// This header is the one place that knows them. The database manager creates
// and migrates files from it, the company store reads and writes its rows by
// it, and tests that build a company file by hand take its statements from
// here rather than keeping a copy.
#pragma once

#include <cstddef>
#include <span>

#include "DBMgr/api.h"

namespace DBMgr::schema {

// The preference tables and the two tables of the file itself.
inline constexpr char kDefinitionTable[] = "cf_pref_attribute";
inline constexpr char kValueTable[] = "cf_pref_attribute_value";
inline constexpr char kSequenceTable[] = "dm_abm_sequence";
inline constexpr char kFileTable[] = "dm_company_file";
// The change history: one row per value row inserted, changed or removed
// and per definition renamed, written by triggers of the preference tables
// (version 3 on). The SQL client's writer (dbcl_set_writer) names the
// signed-in user; a writer that names nobody is recorded with "". The file
// property "history" = "off" stops the recording. A transaction_id of
// kOwnTransaction (version 4 on SQLite) means the row's own change id: the
// first row of a transaction, or a row of a transaction of its own;
// kTransactionIdSql reads it as the id it means.
inline constexpr char kHistoryTable[] = "dm_pref_history";
inline constexpr char kHistoryProperty[] = "history";
inline constexpr int kOwnTransaction = 0;
inline constexpr char kTransactionIdSql[] =
    "CASE WHEN transaction_id = 0 THEN change_id ELSE transaction_id END";

// Widths of the text columns, in bytes (without a terminator).
inline constexpr std::size_t kAbmIdBytes = 16;
inline constexpr std::size_t kNameBytes = 2047;     // preference_name, description
inline constexpr std::size_t kUserNameBytes = 127;  // user_name
inline constexpr std::size_t kValueBytes = 31999;   // preference_value
// The bulk write's work table.
inline constexpr std::size_t kWorkNameBytes = 47;
inline constexpr std::size_t kWorkValueBytes = 255;

// The schema version this program writes and reads ("schema" in
// dm_company_file; a file without it is version 1), and the format mark
// every company file carries ("format").
inline constexpr char kSchemaVersion[] = "4";
inline constexpr char kFormatMark[] = "dmtavlin-company-1";

// Every statement that makes a new company file, in order, one statement
// each, in the server's dialect (the SQL client translates them). The texts
// live as long as the process.
DBMGR_API std::span<const char* const> SchemaStatements();

// The statements that add the change history to the preference tables, in
// the dialect of the engine `engine` names (dbcl_engine_name: "sqlite" or
// "postgresql"; empty for any other). They run untranslated
// (dbcl_execute_native) after SchemaStatements, or in the migration from
// version 2.
DBMGR_API std::span<const char* const> HistoryStatements(const char* engine);

// What gives a file of version 3 the history's triggers of version 4 (which
// take the writer from the connection, not from a table the client filled),
// untranslated like HistoryStatements; empty where nothing changed.
DBMGR_API std::span<const char* const> HistoryUpgradeStatements(const char* engine);

// What follows a write of history rows with explicit change ids, so that the
// next change id comes after them (untranslated, like HistoryStatements).
DBMGR_API std::span<const char* const> HistoryRestoredStatements(const char* engine);

// The leading part of SchemaStatements that makes both preference tables and
// their indexes, as the current schema has them.
DBMGR_API std::span<const char* const> PreferenceTableStatements();

}  // namespace DBMgr::schema
