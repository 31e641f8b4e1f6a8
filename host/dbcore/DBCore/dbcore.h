// The host's database core: the base class of every database record, the
// record-id issuer, and the small text helpers that statement code uses.
//
// Thread-safety: as the transaction given to each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "DBMgr/dbmgr.h"
#include "SQLClient/sqlclient.h"
#include "Util/export.h"
#include "Util/status.h"

#if defined(DMHOST_BUILDING_DBCORE)
#define DBCORE_API HOST_EXPORT
#else
#define DBCORE_API HOST_IMPORT
#endif

// Status codes of the record-id issuer, with their messages:
// -7101 "The next record ID could not be reserved."
// -7102 "The transaction is not valid."
// -7103 "Memory mode is not active on this connection."
inline constexpr std::int32_t kAbmIdReserveFailed = -7101;
inline constexpr std::int32_t kAbmIdInvalidTransaction = -7102;
inline constexpr std::int32_t kMemoryModeNotActive = -7103;

// Base of every database record. Inline on purpose: records of every module
// share this one-byte header state and its virtual destructor.
class DMDatabase {
public:
    DMDatabase() : m_state(0) {}
    virtual ~DMDatabase() {}

    // Writes the next record id into `abmId` (17 bytes: 16 decimal digits,
    // zero-padded, and the terminator). Ids are unique across every process
    // that shares the company file: they are reserved from dm_abm_sequence in
    // `transaction` (or, when its connection has none open, in a transaction
    // of their own). On failure `abmId` is left empty: GetNullPtrArg without
    // a transaction or SQLCA, kAbmIdInvalidTransaction when it is not valid,
    // kAbmIdReserveFailed (with "DMExtendedError" and
    // "DMExtendedErrorString") when a statement failed; a failed statement
    // also goes to DBManager::ErrorHandler.
    DBCORE_API Util::Status GetNextAbmId(char* abmId, DBMgr::DMTransaction* transaction);

    // Copies `src` with its terminator into `dest` of `size` bytes. Answers
    // the characters copied, or -1 (dest unchanged) when the text and its
    // terminator do not fit. A null `src` gives an empty `dest` and 0. A null
    // `dest` or a `size` of 0 (no room even for a terminator) answers -1.
    DBCORE_API std::int32_t CopyData(char* dest, const char* src, unsigned int size) const;

    // Brackets a run of GetNextAbmId calls on the connection of
    // `transaction`: inside it ids come from blocks, each reserved in one
    // round trip and growing (256 doubling to 65536), so a long run costs a
    // handful of round trips. Brackets nest; ids left unused when the
    // outermost End comes are never issued. A bracket must lie inside one
    // transaction and every Begin needs its End (state is kept per SQLCA).
    // `commit` is accepted for the callers' sake: the reservations belong to
    // the caller's transaction, which alone decides whether they stay.
    // End without Begin answers kMemoryModeNotActive.
    DBCORE_API static Util::Status BeginMemoryMode(DBMgr::DMTransaction* transaction);
    DBCORE_API static Util::Status EndMemoryMode(DBMgr::DMTransaction* transaction, bool commit);

protected:
    unsigned char m_state;
};

// Removes trailing spaces (0x20), the padding of fixed-width text, from a
// buffer in place. Tabs, line ends, leading spaces and every other byte stay,
// so values keep their text. A null buffer is ignored.
DBCORE_API void DBTrim(char* text);

namespace DMUtil {
// Copies the string variable `var` (DT_STRING, DT_VARCHAR, DT_FIXCHAR,
// DT_LONGVARCHAR, with or without the NULL bit) into `dest`, at most
// `maxLength` characters plus a terminator (so `dest` needs maxLength + 1
// bytes). A NULL (indicator < 0), a null data pointer or an unsupported type
// gives an empty `dest`. Data layouts: DT_STRING NUL-terminated within
// sqllen bytes; DT_FIXCHAR sqllen bytes, padding kept (see DBTrim);
// DT_VARCHAR and DT_LONGVARCHAR a 16-bit length, then at most sqllen bytes
// (the areas fill_sqlda allocates).
DBCORE_API void FillStrDataFromSqlVar(char* dest, const SQLVAR& var, std::size_t maxLength);
// The text FillStrDataFromSqlVar would leave in `dest`, read as a C string
// (up to its first NUL), without the copy: a view into `var`'s data area,
// valid while that area is. Empty where the copy would be.
DBCORE_API std::string_view StrTextOfSqlVar(const SQLVAR& var, std::size_t maxLength);
}  // namespace DMUtil
