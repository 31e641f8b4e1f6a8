// The types `get --type` and `set --type` read a stored text as. The library
// stores text only; a type is a convention over that text, checked when a
// value is written and again when it is read, so that a text some other
// writer stored is never taken for what it is not.
//
//   bool: true, false, yes, no, 1 or 0, case-blind; written and printed as
//         "true" or "false".
//   int:  a 32-bit signed decimal number: an optional '-' and digits, from
//         -2147483648 to 2147483647; written and printed without leading
//         zeros ("-0" as "0").
// No blanks are taken around either (a stored single value has its trailing
// spaces trimmed by the database anyway).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dmtavlin {

enum class ValueType { kText, kBool, kInt };

// The type a name gives ("bool", "int"; "text" or empty: kText); nullopt
// for any other name.
std::optional<ValueType> ValueTypeNamed(std::string_view name);
const char* ValueTypeName(ValueType type);
// What the texts of `type` are, for messages ("a bool is ...").
const char* ValueTypeRule(ValueType type);

// `text` in the canonical form of `type` (kText: unchanged), or nullopt
// when it is not a text of that type.
std::optional<std::string> Canonical(ValueType type, std::string_view text);

}  // namespace dmtavlin
