// The typed views of a stored text; see value_types.h.
#include "value_types.h"

#include <cstdint>
#include <limits>

namespace dmtavlin {

namespace {

// Only `text` is folded, so `lower` must already be lower case: "YES" equals "yes", but a capital
// in `lower` would match nothing. The folding covers A to Z alone and does not depend on the
// locale.
bool EqualsCaseBlind(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The whole text must match one word, so an empty text or "yes" followed by a blank gives nullopt.
std::optional<std::string> CanonicalBool(std::string_view text) {
    for (const char* yes : {"true", "yes", "1"}) {
        if (EqualsCaseBlind(text, yes)) return "true";
    }
    for (const char* no : {"false", "no", "0"}) {
        if (EqualsCaseBlind(text, no)) return "false";
    }
    return std::nullopt;
}

std::optional<std::string> CanonicalInt(std::string_view text) {
    // Only '-' is taken as a sign; a leading '+' fails the digit test below, and "-" alone leaves
    // no digits.
    const bool negative = !text.empty() && text[0] == '-';
    std::string_view digits = text.substr(negative ? 1 : 0);
    if (digits.empty()) return std::nullopt;
    std::int64_t magnitude = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        // Past every 32-bit magnitude: stop before the 64-bit one overflows.
        if (magnitude > std::int64_t{1} << 31) return std::nullopt;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    // The loop lets a magnitude of 2147483648 through because the lowest int needs it; here
    // "-2147483648" passes and "2147483648" is refused.
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    // Printing the number rather than the text gives one spelling per value: "-007" becomes "-7".
    return std::to_string(value);
}

}  // namespace

std::optional<ValueType> ValueTypeNamed(std::string_view name) {
    // The empty name lets callers pass on a type that was not given, as TypeOf in web_routes.cpp
    // does.
    if (name.empty() || name == "text") return ValueType::kText;
    if (name == "bool") return ValueType::kBool;
    if (name == "int") return ValueType::kInt;
    return std::nullopt;
}

const char* ValueTypeName(ValueType type) {
    switch (type) {
        case ValueType::kBool:
            return "bool";
        case ValueType::kInt:
            return "int";
        case ValueType::kText:
            break;
    }
    return "text";
}

const char* ValueTypeRule(ValueType type) {
    switch (type) {
        case ValueType::kBool:
            return "a bool is true, false, yes, no, 1 or 0";
        case ValueType::kInt:
            // These bounds repeat the ones CanonicalInt enforces, so the two must change together.
            return "an int is a 32-bit signed decimal number, from -2147483648 to 2147483647";
        case ValueType::kText:
            break;
    }
    return "a text is any text";
}

std::optional<std::string> Canonical(ValueType type, std::string_view text) {
    switch (type) {
        case ValueType::kBool:
            return CanonicalBool(text);
        case ValueType::kInt:
            return CanonicalInt(text);
        case ValueType::kText:
            break;
    }
    // Text is never refused, even when empty, whereas an empty text is neither a bool nor an int.
    return std::string(text);
}

}  // namespace dmtavlin
