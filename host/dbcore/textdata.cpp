// Text helpers of the database core: bounded copies into the fixed-width
// buffers of database records, trimming of fixed-width padding, and the copy
// of a fetched string variable whatever its string type.
//
// Layouts of the string variables, as the SQL client's fill_sqlda allocates
// them: DT_STRING is NUL-terminated with sqllen counting the terminator;
// DT_FIXCHAR is sqllen bytes, blank-padded and not terminated; DT_VARCHAR and
// DT_LONGVARCHAR are a 16-bit length followed by the bytes (sqllen is the
// room for the bytes, so the length always fits 16 bits).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "DBCore/dbcore.h"

std::int32_t DMDatabase::CopyData(char* dest, const char* src, unsigned int size) const {
    if (dest == nullptr || size == 0) return -1;
    if (src == nullptr) {
        dest[0] = 0;
        return 0;
    }
    const std::size_t n = ::strnlen(src, size);
    if (n >= size) return -1;  // the terminator would not fit
    std::memcpy(dest, src, n + 1);
    return static_cast<std::int32_t>(n);
}

void DBTrim(char* text) {
    if (text == nullptr) return;
    std::size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ') --n;
    text[n] = 0;
}

namespace DMUtil {

namespace {

// The bytes of the string variable `var` that a copy takes, at most
// `maxLength`; empty for a NULL, a missing data area or a type that is not
// a string. With `toNul`, a VARCHAR's bytes end at their first NUL as well
// (the other types end there already).
std::string_view StoredText(const SQLVAR& var, std::size_t maxLength, bool toNul) {
    if (var.sqldata == nullptr) return {};
    if (var.sqlind != nullptr && *var.sqlind < 0) return {};  // NULL

    const auto* data = static_cast<const char*>(var.sqldata);
    const std::size_t room = var.sqllen > 0 ? static_cast<std::size_t>(var.sqllen) : 0;
    const char* bytes = nullptr;
    std::size_t length = 0;
    switch (var.sqltype & ~1) {
        case DT_STRING:
            // Its length counts the terminator: the text is at most one byte
            // shorter, terminated or not.
            bytes = data;
            length = ::strnlen(data, std::min(room > 0 ? room - 1 : 0, maxLength));
            break;
        case DT_FIXCHAR:  // its padding stays: DBTrim is the caller's choice
            bytes = data;
            length = ::strnlen(data, std::min(room, maxLength));
            break;
        case DT_VARCHAR:
        case DT_LONGVARCHAR: {
            std::uint16_t stored = 0;
            std::memcpy(&stored, data, sizeof(stored));
            bytes = data + sizeof(stored);
            length = std::min({static_cast<std::size_t>(stored), room, maxLength});
            if (toNul && length > 0) length = ::strnlen(bytes, length);
            break;
        }
        default:
            return {};  // not a string variable
    }
    return std::string_view(bytes, std::min(length, maxLength));
}

}  // namespace

void FillStrDataFromSqlVar(char* dest, const SQLVAR& var, std::size_t maxLength) {
    if (dest == nullptr) return;
    const std::string_view text = StoredText(var, maxLength, false);
    if (!text.empty()) std::memcpy(dest, text.data(), text.size());
    dest[text.size()] = 0;
}

std::string_view StrTextOfSqlVar(const SQLVAR& var, std::size_t maxLength) {
    return StoredText(var, maxLength, true);
}

}  // namespace DMUtil
