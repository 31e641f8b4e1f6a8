// Reporting scopes, assertions and messages of the host's utility library,
// and the sink through which a host program receives them.
//
// Nothing is written anywhere unless the host program installs a sink: a
// library must not write to its host's stdout or stderr on its own.
//
// Thread-safety: SetDiagnosticSink must not race with reporting; the rest is
// safe on any thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

#include "Util/export.h"
#include "Util/status.h"

namespace Util {

// A source location. Built on the stack and destroyed right after the call
// that takes it: consumers copy what they keep.
class UTIL_API SourceContext {
public:
    SourceContext(const char* file, std::int32_t line, const char* function, const char* signature)
        : file_(file), line_(line), function_(function), signature_(signature) {}
    const char* GetFile() const { return file_; }
    std::int32_t GetLine() const { return line_; }
    const char* GetFunction() const { return function_; }
    const char* GetSignature() const { return signature_; }

private:
    const char* file_;
    std::int32_t line_;
    const char* function_;
    const char* signature_;
};

// One report as a sink receives it; every text is a copy owned by the record.
struct Diagnostic {
    enum class Kind : std::uint8_t { kReport, kAssert, kMessage, kDatabaseError };
    Kind kind;
    std::string file;
    std::int32_t line;
    std::string function;
    std::string signature;
    std::int32_t code;       // status code (report), SQLCODE (database error), else 0
    std::int32_t level;      // message level; 0 otherwise
    std::int32_t eventType;  // assertion and message event type; 0 otherwise
    std::string text;        // status message, assertion or message text, client error text
};

using DiagnosticSink = std::function<void(const Diagnostic&)>;

// Installs the sink (an empty function removes it) and returns the old one.
UTIL_API DiagnosticSink SetDiagnosticSink(DiagnosticSink sink);
// Hands a record to the sink, if any. Cheap when no sink is installed.
UTIL_API void EmitDiagnostic(const Diagnostic& record);
UTIL_API bool HasDiagnosticSink();

// The reporting scope that every database and service operation opens on entry.
class UTIL_API LocalOps {
public:
    explicit LocalOps(const SourceContext& context);
    LocalOps(const LocalOps&) = delete;
    LocalOps& operator=(const LocalOps&) = delete;
    ~LocalOps();

    // Reports `status` at `line` of this scope and returns it unchanged
    // (code, message and attributes).
    Status ReportStatus(const Status& status, std::int32_t line) const;

private:
    std::string file_;
    std::string function_;
    std::string signature_;
};

class UTIL_API Ops {
public:
    // Values the library uses are 0 (level) and 4, 6 (event types); the rest
    // are free for the host.
    enum Level : int { kLevelInfo = 0, kLevelWarning = 1, kLevelError = 2 };
    enum EventType : int { kEventGeneral = 0, kEventAssert = 4, kEventDatabase = 6 };

    class UTIL_API AssertFunctor {
    public:
        AssertFunctor(Ops& ops, const char* file, std::int32_t line, const char* function,
                      const char* signature, EventType type);
        // Reports when `failed` is true, formatting `format` with `args`.
        // Never stops the program. Answers `failed`.
        bool ProcessAssertMessage(bool failed, const char*& format, va_list args);

    private:
        Ops& ops_;
        SourceContext where_;
        EventType type_;
    };

    class UTIL_API MessageFunctor {
    public:
        MessageFunctor(Ops& ops, Level level, EventType type, const char* file, std::int32_t line,
                       const char* function, const char* signature);
        void operator()(const char* format, ...) __attribute__((format(printf, 2, 3)));

    private:
        Ops& ops_;
        Level level_;
        EventType type_;
        SourceContext where_;
    };
};

UTIL_API Ops& GetOps();

// printf-style formatting into a block of the memory manager, released by the
// caller with GetMemoryManager().Free. Null on a bad format or no memory.
UTIL_API char* FormatStringV(const char* format, va_list args);

}  // namespace Util
