// The failure that ends a command of the tool, typed: what a program that
// calls an operation (the command line, the web page's interface, a test)
// needs to act on a failure without reading its text. Every operation
// (operations.h) throws this and nothing else for a failure it judges.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dmtavlin {

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the library, the database or a file answered a failure
inline constexpr int kExitUsage = 2;    // the command line is wrong

// what() is the line the command line prints after "dmtavlin: " (the
// message, then the hint), and exit_code() its exit status.
class ToolError : public std::runtime_error {
public:
    enum class Kind {
        kUsage,     // the request is wrong (exit 2; the web interface answers 400)
        kFailure,   // the library, the database or a file answered a failure (exit 1; 422)
        kConflict,  // the rows a write expected are no longer stored (exit 1; 409): a
                    // ConflictError, carrying the rows that are
    };

    // A failure (kExitFailure) or usage error (kExitUsage) with no library code.
    ToolError(int exitCode, const std::string& text);
    // `code` is the library's status code when the library answered the
    // failure; `hint` says what to do about it (may be empty).
    ToolError(Kind kind, std::optional<std::int32_t> code, std::string message,
              std::string hint = {});

    int exit_code() const { return kind_ == Kind::kUsage ? kExitUsage : kExitFailure; }
    Kind kind() const { return kind_; }
    std::optional<std::int32_t> code() const { return code_; }
    const std::string& message() const { return message_; }
    const std::string& hint() const { return hint_; }

private:
    Kind kind_;
    std::optional<std::int32_t> code_;
    std::string message_;
    std::string hint_;
};

// A write that carried the rows its caller had read found others stored and
// wrote nothing; `stored` are the rows it found, in the database's order
// (nullopt: a NULL value).
class ConflictError : public ToolError {
public:
    ConflictError(std::string message, std::vector<std::optional<std::string>> stored);
    const std::vector<std::optional<std::string>>& stored() const { return stored_; }

private:
    std::vector<std::optional<std::string>> stored_;
};

// A failure answer (exit 1): "error: " + text.
ToolError Failure(const std::string& text);
// A usage error (exit 2): text as given.
ToolError UsageError(const std::string& text);

}  // namespace dmtavlin
