// The embedded SQL client: the structures and entry points that embedded SQL
// statements are compiled into, and the small host-facing API that connects a
// communication area to a company database.
//
// Statements arrive in the original server's dialect, byte for byte as the
// caller stores them; the client translates each distinct text once for the
// engine behind the connection and caches the translation and the prepared
// statement. Values only ever travel as bound parameters.
//
// Which engine runs behind a connection is known only inside this component.
//
// Thread-safety: a communication area and its connection belong to one
// thread at a time; distinct connections may be used on distinct threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Util/export.h"

#if defined(DMHOST_BUILDING_SQLCLIENT)
#define SQLCLIENT_API HOST_EXPORT
#else
#define SQLCLIENT_API HOST_IMPORT
#endif

extern "C" {

// Type codes; adding 1 marks a variable that may be NULL (it has an indicator).
enum : std::int16_t {
    DT_VARCHAR = 448,
    DT_FIXCHAR = 452,
    DT_LONGVARCHAR = 456,
    DT_STRING = 460,
    DT_INT = 496,
    DT_SMALLINT = 500,
    DT_BIGINT = 608,
};

// SQLCODE values this client answers. Positive values are warnings.
enum : std::int32_t {
    DBCL_SQLCODE_OK = 0,
    DBCL_SQLCODE_NOT_FOUND = 100,       // no row, or a change that touched no row
    DBCL_SQLCODE_TRUNCATED = 101,       // a string was cut to fit its host variable
    DBCL_SQLCODE_NOT_CONNECTED = -101,  // the SQLCA has no connection
    DBCL_SQLCODE_DB_NOT_STARTED = -82,  // cannot open or create the database file
    DBCL_SQLCODE_DB_NOT_FOUND = -83,    // the file does not exist (create 0)
    DBCL_SQLCODE_DB_INVALID = -84,      // the file is not a database
    DBCL_SQLCODE_NO_MEMORY = -86,
    DBCL_SQLCODE_TABLE_EXISTS = -110,
    DBCL_SQLCODE_SYNTAX = -131,
    DBCL_SQLCODE_INVALID_STATEMENT = -130,  // no such prepared statement
    DBCL_SQLCODE_NOT_IMPLEMENTED = -134,    // a form this engine does not support
    DBCL_SQLCODE_TABLE_NOT_FOUND = -141,
    DBCL_SQLCODE_COLUMN_NOT_FOUND = -143,
    DBCL_SQLCODE_CONVERSION = -157,  // value cannot be converted to the host type
    DBCL_SQLCODE_OVERFLOW = -158,    // value out of range for the host type
    DBCL_SQLCODE_CURSOR_ALREADY_OPEN = -172,
    DBCL_SQLCODE_CURSOR_NOT_OPEN = -180,  // unknown or closed cursor
    DBCL_SQLCODE_NO_INDICATOR = -181,     // NULL into a variable without an indicator
    DBCL_SQLCODE_DESCRIPTOR = -182,       // descriptor too small or malformed
    DBCL_SQLCODE_TOO_MANY_ROWS = -185,    // a single-row SELECT found several rows
    DBCL_SQLCODE_HOST_VARS = -188,        // not enough input variables
    DBCL_SQLCODE_UNIQUE = -193,           // primary key or unique index violated
    DBCL_SQLCODE_FOREIGN_KEY = -194,
    DBCL_SQLCODE_NOT_NULL = -195,
    DBCL_SQLCODE_CHECK = -209,
    DBCL_SQLCODE_LOCKED = -210,            // busy or locked beyond the busy timeout
    DBCL_SQLCODE_INTERRUPTED = -299,       // cancelled: the server did not answer in time
    DBCL_SQLCODE_RUNTIME = -300,           // any other engine error
    DBCL_SQLCODE_IO = -308,                // the engine lost its file (I/O error, corruption)
    DBCL_SQLCODE_RIGHT_TRUNCATION = -638,  // a string longer than its column's VARCHAR(n)
    DBCL_SQLCODE_WIDE_MISMATCH = -700,     // rows of a wide descriptor differ in type
};

// SQL communication area, 136 bytes.
struct SQLCA {
    char sqlcaid[8];       // "SQLCA"
    std::int32_t sqlcabc;  // 136
    std::int32_t sqlcode;  // 0 success, > 0 warning, < 0 error
    std::int16_t sqlerrml;
    char sqlerrmc[70];  // message insertion strings
    char sqlerrp[8];
    std::int32_t sqlerrd[6];  // [2]: rows affected or fetched
    char sqlwarn[10];
    char sqlstate[6];
};
static_assert(sizeof(SQLCA) == 136, "published layout");
static_assert(offsetof(SQLCA, sqlcode) == 12, "published layout");
static_assert(offsetof(SQLCA, sqlerrd) == 96, "published layout");

struct SQLNAME {
    std::int16_t length;
    char data[30];
};

// One descriptor variable, 56 bytes.
struct SQLVAR {
    std::int16_t sqltype;
    std::int16_t sqllen;  // for DT_STRING counts the terminator
    void* sqldata;
    std::int16_t* sqlind;  // null: no indicator
    SQLNAME sqlname;
};
static_assert(sizeof(SQLVAR) == 56, "published layout");

// Descriptor header, 16 bytes, followed by sqln variables.
struct SQLDA {
    char sqldaid[8];       // "SQLDA   "
    std::int32_t sqldabc;  // 16 + 56 * sqln
    std::int16_t sqln;     // variables allocated
    std::int16_t sqld;     // variables in use
    SQLVAR sqlvar[1];
};
static_assert(offsetof(SQLDA, sqlvar) == 16, "published layout");

// Bytes of a descriptor with n variables.
inline constexpr std::size_t SQLDASIZE(std::size_t n) {
    return 16 + 56 * n;
}

// --- Statement entry points (SQLCA first throughout). -------------------------
// Statement texts are writable buffers in the original interface; the client
// never writes to them. Every call leaves its SQLCODE in ca->sqlcode and its
// row count in ca->sqlerrd[2]; a nonzero SQLCODE comes with a message for
// sqlerror_message (the engine's own message for engine errors).
//
// Rules common to every statement:
// - Host variables `:name` (and `?`) are descriptor entries in order of first
//   appearance; a name used twice is one entry. Text in string literals and
//   comments is never a variable. Values only travel as bound parameters.
// - Input: an indicator <= -1 sends NULL; otherwise the value as typed:
//   DT_STRING up to its terminator or sqllen bytes, whichever comes first;
//   DT_FIXCHAR sqllen bytes without trailing blanks; DT_VARCHAR its length
//   word; DT_INT, DT_SMALLINT, DT_BIGINT. The NULL bit of the type does not
//   matter: a variable has an indicator exactly when sqlind is set.
// - Output: indicator 0 for a value, -1 for NULL (the data is left alone),
//   the full length (capped at 32767) for a string cut to fit; a cut string
//   makes the call answer 101 unless an error wins. A NULL into a variable
//   without an indicator answers -181. DT_STRING holds sqllen - 1 characters
//   and its terminator, DT_FIXCHAR sqllen characters blank padded, DT_VARCHAR
//   sqllen characters after its length word. Text that is not an integer
//   answers -157 for an integer variable, a value that does not fit -158.
// - INSERT, UPDATE, DELETE and MERGE answer 100 when they touched no row;
//   sqlerrd[2] counts the rows they changed.
// - "SELECT @@identity" (any spacing and case) answers, as one integer
//   column, the identity the connection's last insert generated: the value of
//   the DEFAULT AUTOINCREMENT column, 0 after an insert into a table without
//   one; a failed insert, or one that inserted nothing, leaves it unchanged.
// - MERGE INTO t USING (query) AS s ON cond WHEN MATCHED THEN UPDATE SET ...
//   WHEN NOT MATCHED THEN INSERT (...) VALUES (...) (either clause may be
//   missing; a SET column may be qualified by the target) runs atomically.
//   Whether a source row matches is decided before anything changes. When
//   several source rows match one target row, the LAST of them in the
//   source's order sets it; every unmatched source row is inserted.
// - A BEGIN ... END batch (dbpp_execute_imm) runs its statements in order as
//   one atomic unit: the first failure undoes the batch and is its SQLCODE;
//   otherwise sqlerrd[2] sums the rows changed and the batch answers 100
//   when it contained changes that touched no row at all.
// - Outside dbcl_begin ... dbcl_commit every statement commits by itself.

// Prepares, executes and drops one statement; a single-row SELECT writes its
// row into `out` (columns beyond out->sqld are skipped; SQLCODE 100 when no
// row matches and `out` is left alone; -185 when several do, with the first
// row written). sqlerrd[2] is 1 when a row was written.
SQLCLIENT_API void dbpp_prepare_exec_drop(SQLCA* ca, char* text, SQLDA* in, SQLDA* out);

// Prepares `text` and keeps it until dbpp_dropstmt: under (module, name) when
// `name` is given, else under (module, *stmtNum); when *stmtNum names no
// statement yet, it receives a new number (never 0, unique per connection).
// A non-null `out` is described as by dbpp_describe; a non-null `in` gets one
// DT_STRING + 1 entry (sqllen 32767) per host variable and sqld their count.
// A text that cannot be prepared answers its SQLCODE and assigns no number.
SQLCLIENT_API void dbpp_prepare_describe_16(SQLCA* ca, const char* name, const char* module,
                                            std::int16_t* stmtNum, char* text, SQLDA* in,
                                            SQLDA* out, unsigned int what, unsigned int flags,
                                            unsigned short longNames);

// Binds `cursor` to a prepared statement (-130 when there is none, -172 when
// the cursor is open).
SQLCLIENT_API void dbpp_declare(SQLCA* ca, const char* cursor, const char* name, const char* module,
                                std::int16_t* stmtNum, unsigned int flags);

// Opens `cursor`: on the prepared statement (module, name or *stmtNum) when
// one is named, else on the statement it was declared on (-180 when it was
// not declared, -172 when it is open). The statement must be a SELECT. `in`
// is copied: the caller may reuse its buffers while the cursor is open.
SQLCLIENT_API void dbpp_open(SQLCA* ca, const char* cursor, const char* name, const char* module,
                             std::int16_t* stmtNum, SQLDA* in, unsigned int blockSize,
                             unsigned int isolation, unsigned int options);

// Describes the result columns of a prepared statement (or of the statement
// of `cursor` when given) into `out`: each text column as DT_STRING + 1 with
// sqllen 32767 (the widest value a host string buffer takes), each integer
// column as DT_INT + 1 with sqllen 4 (BIGINT columns DT_BIGINT + 1, sqllen
// 8), with its name. Columns whose type the engine does not know (expressions)
// are described as text. sqld receives the column count; columns beyond sqln
// are not written.
SQLCLIENT_API void dbpp_describe(SQLCA* ca, const char* cursor, const char* module,
                                 std::int16_t* stmtNum, SQLDA* out, unsigned int what);

// Fetches the next row (op 2, offset 1: relative, next; nothing else is
// supported, -134) into the first out->sqld columns. sqlerrd[2] is 1 after a
// row; 100 when none remains (indicators are left alone); -180 when the cursor
// is not open.
SQLCLIENT_API void dbpp_fetch(SQLCA* ca, const char* cursor, unsigned short op, std::int32_t offset,
                              SQLDA* out, std::int16_t blockSize, unsigned short options);

// Wide fetch of up to `rows` rows (0 counts as 1); `out` holds at least rows x
// columns variables (-182 otherwise), row after row, every row typed like the
// first (-700 otherwise). sqlerrd[2] receives the rows fetched; SQLCODE 0 (or
// 101) when at least one row came, the indicators of the rows not filled then
// set to -1; 100 when none remained, with the indicators left alone. An error
// on a row answers its SQLCODE with the rows before it counted.
SQLCLIENT_API void dbpp_fetch_array(SQLCA* ca, const char* cursor, unsigned short op,
                                    std::int32_t offset, SQLDA* out, std::int16_t blockSize,
                                    unsigned short options, unsigned int rows);

// Closes `cursor` (-180 when it is not open); it stays declared.
SQLCLIENT_API void dbpp_close(SQLCA* ca, const char* cursor);

// Executes a prepared statement for `rows` rows of input (a wide execute; 0
// counts as 1): `in` holds rows x host-variable entries, row after row (-188
// when fewer). The rows run as one unit; a failing row answers its SQLCODE,
// and the rows before it stay done and are counted in sqlerrd[2]. A prepared
// SELECT runs once as a single-row select into `out`.
SQLCLIENT_API void dbpp_execute_array(SQLCA* ca, const char* name, const char* module,
                                      std::int16_t* stmtNum, SQLDA* in, SQLDA* out,
                                      unsigned int rows);

// Prepares, executes and drops a text built at run time, which may be a
// BEGIN ... END batch of several statements. The rows of a SELECT are dropped.
SQLCLIENT_API void dbpp_execute_imm(SQLCA* ca, char* text, unsigned short options);

// Drops a prepared statement and the cursors declared on it (-130 when there
// is none). Its number may later be handed out again.
SQLCLIENT_API void dbpp_dropstmt(SQLCA* ca, const char* name, const char* module,
                                 std::int16_t* stmtNum);

// Version check placed before statements; answers 1 (this client speaks the
// version-17 protocol). Callers may ignore it.
SQLCLIENT_API unsigned short db_verify_version_17(SQLCA* ca);

// --- Descriptor helpers. --------------------------------------------------------
// A descriptor of n variables, each with an indicator set to 0; null when out of memory.
SQLCLIENT_API SQLDA* alloc_sqlda(unsigned int n);
// The same without indicators (sqlind null).
SQLCLIENT_API SQLDA* alloc_sqlda_noind(unsigned int n);
// Allocates a data area for every variable in use from its type and length (a
// DT_STRING area is one byte longer than sqllen), all in one block that
// free_filled_sqlda releases. Only for descriptors from alloc_sqlda or
// alloc_sqlda_noind. Returns `d`, or null (no area allocated).
SQLCLIENT_API SQLDA* fill_sqlda(SQLDA* d);
// Frees every data area, then the descriptor and its indicators.
SQLCLIENT_API void free_filled_sqlda(SQLDA* d);
// Frees the descriptor only.
SQLCLIENT_API void free_sqlda_noind(SQLDA* d);
// Frees a descriptor from alloc_sqlda and its indicators, not the data areas.
SQLCLIENT_API void free_sqlda(SQLDA* d);

// The message of the SQLCA's current error, cut to max - 1 bytes and
// terminated; null when no error is set.
SQLCLIENT_API char* sqlerror_message(SQLCA* ca, char* buffer, int max);

// --- Host-facing connection API (ours). ----------------------------------------
// A location is a PostgreSQL server when it is a postgresql:// (or
// postgres://) URI, or a non-blank string that libpq's own parser
// (PQconninfoParse) accepts as key-value settings, such as
// "host=/run/pg dbname=books"; the company tables are in the connection's
// current schema. Every other location is the path of a SQLite company file.
// A string without '=' and without a URI prefix is a path at once, without
// asking libpq. Credentials come from the location or libpq's environment
// and files; no message or trace of the client repeats a password, on
// either kind of location.
//
// dbcl_connect answers 0 or a negative SQLCODE (also left in ca->sqlcode,
// with the engine's message) and initialises the whole SQLCA. `mode`:
// DBCL_CONNECT_OPEN opens an existing database (-83 when it does not exist,
// -84 when it is not a database); DBCL_CONNECT_CREATE makes a new, empty one
// (-82 when the file exists); DBCL_CONNECT_READ_ONLY opens an existing one
// for reading only: every write fails, dbcl_begin takes no lock, and a
// reader never waits for a writer. A SQLite file that the process may not
// write, or in a folder it may not write, opens this way; when its folder
// holds no "-wal" file and cannot get one, the file is read as it stands
// (SQLite's immutable mode), which sees no writer that starts meanwhile. A
// SQLCA holds one connection at a time (-82 when already connected).
// Connections are kept in WAL mode with synchronous=NORMAL and foreign keys
// enforced; every connection has its own rows of each global temporary table.
enum : int {
    DBCL_CONNECT_OPEN = 0,
    DBCL_CONNECT_CREATE = 1,
    DBCL_CONNECT_READ_ONLY = 2,
};
SQLCLIENT_API int dbcl_connect(SQLCA* ca, const char* location, int mode);
// 1 when `location` names a database server rather than a file.
SQLCLIENT_API int dbcl_location_is_server(const char* location);
// 1 when `location` is a server location that carries a password.
SQLCLIENT_API int dbcl_location_has_password(const char* location);
// Writes `location` as it may be shown to a person (any password masked, on
// either kind of location) into `buffer`, cut to max - 1 bytes; answers its
// length.
SQLCLIENT_API int dbcl_display_location(const char* location, char* buffer, int max);
// How long the client waits for a database server that does not answer:
// `connect_ms` for a new connection to be established (a location's own
// connect_timeout wins), `statement_ms` for the answer to each statement.
// Past the deadline the statement is cancelled; when the server does not
// answer the cancel either, the connection is closed. Either way the call
// fails with -299 and a message that says so. 0 waits without end.
// Process-wide; statements of open connections see a change at once.
// Defaults: 10000 and 300000. Files (SQLite) are not affected: their waits
// are the busy timeout.
SQLCLIENT_API void dbcl_set_server_timeouts(int connect_ms, int statement_ms);
// Closes the connection (rolling back an open transaction) and frees what the
// client kept for the SQLCA. Harmless on a SQLCA that is not connected.
SQLCLIENT_API void dbcl_disconnect(SQLCA* ca);
SQLCLIENT_API int dbcl_is_connected(const SQLCA* ca);

// Transactions. Begin takes the write lock at once on a file (a writer waits
// for the busy timeout, then gets -210, rather than failing later); on a
// server the transaction begins, and takes the lock, with its first
// statement, which then waits and fails with the -210 the begin would have
// given (and leaves the transaction as the begin did). On a read-only
// connection it takes no lock and reads one consistent snapshot. Each
// answers 0 or a negative SQLCODE; begin inside a transaction and commit or
// rollback outside one are errors.
SQLCLIENT_API int dbcl_begin(SQLCA* ca);
SQLCLIENT_API int dbcl_commit(SQLCA* ca);
SQLCLIENT_API int dbcl_rollback(SQLCA* ca);
SQLCLIENT_API int dbcl_in_transaction(const SQLCA* ca);
// Begins a transaction meant for reads only: it takes no writers' lock and
// never waits for a writer. On a file it reads one consistent state (SQLite's
// deferred transaction: a write in it takes the lock then, and fails with
// -210 when another connection wrote since its first read); on a server it is
// a READ ONLY snapshot (REPEATABLE READ), in which every write fails. Commit
// and rollback end it like any other. 0 or a negative SQLCODE.
SQLCLIENT_API int dbcl_begin_read(SQLCA* ca);

// Savepoints of the open transaction, so that one part of a transaction can
// be undone without the rest. dbcl_savepoint marks the current state (marks
// nest); dbcl_rollback_to_savepoint undoes everything done since the latest
// mark and removes it; dbcl_release_savepoint removes the latest mark and
// keeps what was done since. Outside a transaction, or with no mark left,
// each fails (-300) and changes nothing; the end of the transaction removes
// every mark. 0 or a negative SQLCODE.
SQLCLIENT_API int dbcl_savepoint(SQLCA* ca);
SQLCLIENT_API int dbcl_rollback_to_savepoint(SQLCA* ca);
SQLCLIENT_API int dbcl_release_savepoint(SQLCA* ca);

// Runs one statement in the engine's own dialect, untranslated, and drops
// it (schema statements an engine writes its own way, such as triggers).
// Answers 0 or a negative SQLCODE.
SQLCLIENT_API int dbcl_execute_native(SQLCA* ca, const char* text);

// The signed-in user that the company file's change history records for
// this connection's changes (the stored form; "" or null: nobody). It reaches
// the file's triggers through the connection, never through a statement of
// the caller's, and nothing of it is written to the file: on a server as a
// setting local to each transaction; on SQLite through the function below.
SQLCLIENT_API void dbcl_set_writer(SQLCA* ca, const char* user);

// On SQLite, what a trigger in the file reads of the writing connection.
// Each is a call of SQLite's own sqlite_compileoption_get, which every other
// connection answers with NULL for a negative index (so that another program
// prepares and runs the triggers and is recorded as nobody); on the client's
// connections the same function answers, for these indexes only:
//   DBCL_SQLITE_WRITER       the writer (dbcl_set_writer), or NULL for nobody
//   DBCL_SQLITE_TRANSACTION  the id of the open transaction's first row of
//                            the history table (dbcl_set_history_table), or
//                            NULL before the transaction has one
//   DBCL_SQLITE_CHANGE_TIME  the time of the transaction's first ask, UTC,
//                            as YYYY-MM-DDTHH:MM:SS.mmmZ
// and every other index as SQLite's own function does.
#define DBCL_SQLITE_WRITER "sqlite_compileoption_get(-1)"
#define DBCL_SQLITE_TRANSACTION "sqlite_compileoption_get(-2)"
#define DBCL_SQLITE_CHANGE_TIME "sqlite_compileoption_get(-3)"

// The table (a plain name; null or "": none) whose rowids DBCL_SQLITE_TRANSACTION
// answers: the first row a transaction inserts there gives the transaction
// its id. A server ignores it.
SQLCLIENT_API void dbcl_set_history_table(SQLCA* ca, const char* table);
// After the caller removed rows of that table, or wrote rows with ids of its
// own, in the open transaction: the transaction's id is taken again from
// the next row inserted, so that it always names a row of the transaction.
SQLCLIENT_API void dbcl_history_rows_replaced(SQLCA* ca);

// Triggers (names separated by commas; null or "": none) that act on a change
// of a row's values only: whether an UPDATE assigns a column the value it
// holds, or leaves out a row it would not change, makes no difference to
// them. On a table whose triggers are all of these, the translation still
// leaves such assignments (SQLite) and a MERGE's unchanged rows (both
// engines) out, as on a table without any; any other trigger stops it,
// since it may watch what is assigned.
SQLCLIENT_API void dbcl_set_change_only_triggers(SQLCA* ca, const char* names);

// Milliseconds a statement waits for a lock held by another connection
// (5000 after connect).
SQLCLIENT_API void dbcl_set_busy_timeout(SQLCA* ca, int milliseconds);

// Tables (plain names, separated by commas; null or "" for none) that every
// read transaction (of a read-only connection, or begun by dbcl_begin_read)
// locks, sharing, before its first read takes the transaction's snapshot. On a server, a reader
// that waits for a writer who replaces these tables (drops them and gives new ones their names)
// then reads what that writer committed, where a snapshot taken before the wait would see the new
// tables empty. The wait is the busy timeout's. Nothing on SQLite, whose readers never wait.
SQLCLIENT_API void dbcl_set_reader_tables(SQLCA* ca, const char* tables);

// Writes into *version a number that changes once another connection has
// committed a change to the database, so that a watcher can poll cheaply and
// read only after a change. Never changes for this connection's own writes on
// SQLite (the file's data version); on a server it follows the server's next
// transaction id, which any write on the server moves, so it may change with
// nothing changed here. Answers 0 or a negative SQLCODE.
SQLCLIENT_API int dbcl_data_version(SQLCA* ca, std::int64_t* version);

// Name of the engine behind the connection ("sqlite"), for diagnostics only;
// null when the SQLCA is not connected.
SQLCLIENT_API const char* dbcl_engine_name(const SQLCA* ca);

// --- Test hooks (off by default; free when off). -----------------------------
// Named TEST_ because they exist for tests and diagnostics only.

// One traced client call.
struct dbcl_trace_var {
    std::int16_t sqltype;
    std::int16_t sqllen;
    int is_null;  // input: the indicator sends NULL; output: the call left NULL
};
struct dbcl_trace_event {
    const char* entry;   // e.g. "dbpp_prepare_exec_drop"
    const char* text;    // statement text as received (or of the prepared statement), or null
    const char* cursor;  // cursor name, or null
    const char* module;  // module name, or null
    int in_count;        // input variables in use (-1: no descriptor)
    const dbcl_trace_var* in_vars;
    int out_count;  // output variables in use (-1: no descriptor)
    const dbcl_trace_var* out_vars;
    unsigned int rows;       // rows asked for (fetch array, execute array), else 0
    std::int32_t sqlcode;    // SQLCODE the call left
    std::int32_t rows_done;  // sqlerrd[2] the call left
};
typedef void (*dbcl_trace_fn)(const dbcl_trace_event* event, void* context);
// Installs a trace callback for every call on every connection (null removes it).
SQLCLIENT_API void TEST_dbcl_set_trace(dbcl_trace_fn fn, void* context);

// Fault injection: makes a call answer `sqlcode`. A rule counts the calls
// from now whose entry point equals `entry` (null = any) and whose statement
// text or cursor name contains `text_contains` (null = any); it fires on the
// `nth` of them (1 = the next; 0 = the first too) and on each matching call
// after it, `times` times in all (0 = without end). `rows` (>= 0) is left in
// sqlerrd[2] (with -1: 0 without running, the call's own count with). With
// `run_first` 0 the call does not reach the engine and changes nothing; with 1
// it runs and its SQLCODE (and row count) are then replaced. The SQLCA's
// message becomes "injected fault". The first rule that fires wins. Calls on
// a prepared statement or a cursor (declare, open, describe, execute_array,
// dropstmt) carry the statement's text; fetches and close only the cursor.
SQLCLIENT_API void TEST_dbcl_inject_fault(const char* entry, const char* text_contains, int nth,
                                          std::int32_t sqlcode, std::int32_t rows, int times,
                                          int run_first);
SQLCLIENT_API void TEST_dbcl_clear_faults(void);

// Calls `fn` with every line of the engine's query plan for each engine
// statement that `text` becomes on this connection. Run the statement once
// before, so that the work tables its translation uses exist. Answers 0 or a
// negative SQLCODE.
typedef void (*dbcl_explain_fn)(const char* statement, const char* plan_line, void* context);
SQLCLIENT_API int TEST_dbcl_explain(SQLCA* ca, const char* text, dbcl_explain_fn fn, void* context);

}  // extern "C"
