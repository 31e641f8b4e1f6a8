// Reporting scopes, assertions, messages and the diagnostic sink.
//
// Everything the host and the preference library report funnels into
// EmitDiagnostic. With no sink installed (the default) nothing is built or
// written: each reporting path tests HasDiagnosticSink before it formats or
// copies a text, so a quiet program pays one load per report.

#include "Util/diagnostics.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "Util/memory.h"

namespace Util {

namespace {

// The installed sink. Function-local so that reports made while other
// modules are still being constructed find it initialised.
DiagnosticSink& Sink() {
    static DiagnosticSink sink;
    return sink;
}

std::atomic<bool> g_hasSink{false};

std::string Copy(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// The formatted text, or the format itself when formatting fails: a report
// must not vanish because its arguments could not be rendered.
std::string Render(const char* format, va_list args) {
    if (format == nullptr) return std::string();
    char* text = FormatStringV(format, args);
    if (text == nullptr) return std::string(format);
    std::string out(text);
    GetMemoryManager().Free(text);
    return out;
}

Diagnostic Record(Diagnostic::Kind kind, const SourceContext& where) {
    Diagnostic d;
    d.kind = kind;
    d.file = Copy(where.GetFile());
    d.line = where.GetLine();
    d.function = Copy(where.GetFunction());
    d.signature = Copy(where.GetSignature());
    d.code = 0;
    d.level = 0;
    d.eventType = 0;
    return d;
}

}  // namespace

DiagnosticSink SetDiagnosticSink(DiagnosticSink sink) {
    DiagnosticSink old = std::move(Sink());
    Sink() = std::move(sink);
    g_hasSink.store(static_cast<bool>(Sink()), std::memory_order_release);
    return old;
}

bool HasDiagnosticSink() {
    return g_hasSink.load(std::memory_order_acquire);
}

void EmitDiagnostic(const Diagnostic& record) {
    if (!HasDiagnosticSink()) return;
    // A copy, so that a sink may replace itself while it runs.
    DiagnosticSink sink = Sink();
    if (sink) sink(record);
}

// Every database and service call opens a scope: without a sink nothing will
// be reported, so nothing is copied (a scope opened before a sink is
// installed reports with empty source texts).
LocalOps::LocalOps(const SourceContext& context) {
    if (HasDiagnosticSink()) {
        file_ = Copy(context.GetFile());
        function_ = Copy(context.GetFunction());
        signature_ = Copy(context.GetSignature());
    }
}

LocalOps::~LocalOps() = default;

Status LocalOps::ReportStatus(const Status& status, std::int32_t line) const {
    if (HasDiagnosticSink()) {
        Diagnostic d;
        d.kind = Diagnostic::Kind::kReport;
        d.file = file_;
        d.line = static_cast<std::int32_t>(line);
        d.function = function_;
        d.signature = signature_;
        d.code = status.GetStatusCode();
        d.level = 0;
        d.eventType = 0;
        d.text = Copy(status.GetMessage());
        EmitDiagnostic(d);
    }
    return status;
}

Ops::AssertFunctor::AssertFunctor(Ops& ops, const char* file, std::int32_t line,
                                  const char* function, const char* signature, EventType type)
    : ops_(ops), where_(file, line, function, signature), type_(type) {}

bool Ops::AssertFunctor::ProcessAssertMessage(bool failed, const char*& format, va_list args) {
    (void)ops_;
    if (failed && HasDiagnosticSink()) {
        Diagnostic d = Record(Diagnostic::Kind::kAssert, where_);
        d.eventType = static_cast<std::int32_t>(type_);
        d.text = Render(format, args);
        EmitDiagnostic(d);
    }
    return failed;
}

Ops::MessageFunctor::MessageFunctor(Ops& ops, Level level, EventType type, const char* file,
                                    std::int32_t line, const char* function, const char* signature)
    : ops_(ops), level_(level), type_(type), where_(file, line, function, signature) {}

void Ops::MessageFunctor::operator()(const char* format, ...) {
    (void)ops_;
    if (!HasDiagnosticSink()) return;
    Diagnostic d = Record(Diagnostic::Kind::kMessage, where_);
    d.level = static_cast<std::int32_t>(level_);
    d.eventType = static_cast<std::int32_t>(type_);
    va_list args;
    va_start(args, format);
    d.text = Render(format, args);
    va_end(args);
    EmitDiagnostic(d);
}

Ops& GetOps() {
    static Ops ops;
    return ops;
}

char* FormatStringV(const char* format, va_list args) {
    if (format == nullptr) return nullptr;
    // Measure first, then format into a block of exactly that size; each
    // pass consumes its own copy of the arguments.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return nullptr;
    const std::size_t size = static_cast<std::size_t>(length) + 1;
    auto* text = static_cast<char*>(GetMemoryManager().Allocate(size));
    if (text == nullptr) return nullptr;
    va_list render;
    va_copy(render, args);
    const int written = std::vsnprintf(text, size, format, render);
    va_end(render);
    if (written != length) {
        GetMemoryManager().Free(text);
        return nullptr;
    }
    return text;
}

}  // namespace Util
