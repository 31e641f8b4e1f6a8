// The host's database core: the base class of every database record, the
// record-id issuer, and the small text helpers that statement code uses.
//
// Thread-safety: as the transaction given to each call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DBMgr/dbmgr.h"
#include "SQLClient/sqlclient.h"
#include "Util/status.h"

#define DBCORE_API __attribute__((visibility("default")))

// Base of every database record. Inline on purpose: records of every module
// share this one-byte header state and its virtual destructor.
class DMDatabase {
public:
    DMDatabase() : m_state(0) {}
    virtual ~DMDatabase() {}

    // Writes the next record id into `abmId` (17 bytes: at most 16 characters
    // and the terminator). Ids are unique across every process that shares
    // the company file. On failure `abmId` is left empty.
    DBCORE_API Util::Status GetNextAbmId(char* abmId, DBMgr::DMTransaction* transaction);

    // Copies `src` with its terminator into `dest` of `size` bytes. Answers
    // the characters copied, or -1 (dest unchanged) when the text and its
    // terminator do not fit. A null `src` gives an empty `dest` and 0.
    DBCORE_API std::int32_t CopyData(char* dest, const char* src, unsigned int size) const;

    // Brackets a run of GetNextAbmId calls: inside it ids come from a block
    // reserved in one round trip, so a run costs O(1) round trips.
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
// `maxLength` characters plus a terminator. A NULL (indicator < 0) or an
// unsupported type gives an empty `dest`.
DBCORE_API void FillStrDataFromSqlVar(char* dest, const SQLVAR& var, std::size_t maxLength);
}  // namespace DMUtil
