// The typed failure of the tool's commands; see errors.h.
#include "errors.h"

namespace dmtavlin {

// Every constructor here ends in the four-argument one. An exit status only picks the kind:
// anything but kExitUsage becomes kFailure, and exit_code() derives the status back from the kind.
ToolError::ToolError(int exitCode, const std::string& text)
    : ToolError(exitCode == kExitUsage ? Kind::kUsage : Kind::kFailure, std::nullopt, text) {}

// The base is initialised first, so what() is built from message and hint before the members move
// them away.
ToolError::ToolError(Kind kind, std::optional<std::int32_t> code, std::string message,
                     std::string hint)
    : std::runtime_error(hint.empty() ? message : message + " " + hint),
      kind_(kind),
      code_(code),
      message_(std::move(message)),
      hint_(std::move(hint)) {}

ConflictError::ConflictError(std::string message, std::vector<std::optional<std::string>> stored)
    : ToolError(Kind::kConflict, std::nullopt, std::move(message)), stored_(std::move(stored)) {}

ToolError Failure(const std::string& text) {
    // The prefix becomes part of message() too, not only of what().
    return ToolError(kExitFailure, "error: " + text);
}

ToolError UsageError(const std::string& text) {
    return ToolError(kExitUsage, text);
}

}  // namespace dmtavlin
