// Reporting scopes, assertions, messages and FormatStringV: what reaches the
// host's sink, and that nothing does when no sink is installed.

#include "Util/diagnostics.h"

#include <gtest/gtest.h>

#include <concepts>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "Util/memory.h"

namespace {

using Util::Diagnostic;
using Kind = Diagnostic::Kind;

// Captures every record while alive and puts the previous sink back.
class Capture {
public:
    Capture() {
        // SetDiagnosticSink hands back the sink it replaces, which is kept for the destructor. The
        // lambda holds this object's address, so a Capture has to stay where it was built until it
        // is destroyed.
        previous_ = Util::SetDiagnosticSink([this](const Diagnostic& d) { records.push_back(d); });
    }
    // Puts back the earlier sink instead of clearing it, so captures can nest. They must end in
    // reverse order of creation, as block scopes ensure; otherwise an older capture's lambda could
    // be installed again after its object is gone.
    ~Capture() { Util::SetDiagnosticSink(previous_); }
    std::vector<Diagnostic> records;

private:
    Util::DiagnosticSink previous_;
};

// Formats twice from one va_list: each call must work on its own copy.
std::vector<std::string> FormatTwice(const char* format, ...) {
    std::vector<std::string> out;
    va_list args;
    va_start(args, format);
    for (int i = 0; i < 2; ++i) {
        // The same args goes in on both passes without a new va_start. If FormatStringV read from
        // it directly, the second pass would start after the last argument and give a different
        // text.
        char* text = Util::FormatStringV(format, args);
        // A std::string cannot be built from a null pointer, so null becomes a marker that tests
        // can tell apart from an empty result.
        out.push_back(text != nullptr ? text : "<null>");
        // The caller owns the returned text and must give it back to the library's memory manager,
        // not to delete or free. A null result takes this path too.
        Util::GetMemoryManager().Free(text);
    }
    va_end(args);
    return out;
}

// Converts to a 32-bit int and to nothing else, so that a parameter of any
// other integer type cannot take it.
struct Exactly32 {
    // The compiler deduces T from the parameter being filled. For a 64-bit line parameter T would
    // be std::int64_t, the constraint would fail and the constructor would not count as callable.
    // The 7 is never read, because the type traits do not evaluate the conversion.
    template <class T>
    requires std::same_as<T, std::int32_t>
    operator T() const { return 7; }
};

// A caller built for a 32-bit line number passes one: a wider parameter would
// change every exported signature that takes a line.
TEST(SourceLines, AreThirtyTwoBitsWide) {
    using Util::Ops;
    EXPECT_TRUE(
        (std::is_same_v<decltype(std::declval<Util::SourceContext>().GetLine()), std::int32_t>));
    EXPECT_TRUE((std::is_constructible_v<Util::SourceContext, const char*, Exactly32, const char*,
                                         const char*>));
    // Comparing the whole member pointer type fixes the return type, both parameters and the const
    // together, so a change to one of them fails here.
    EXPECT_TRUE((
        std::is_same_v<decltype(&Util::LocalOps::ReportStatus),
                       Util::Status (Util::LocalOps::*)(const Util::Status&, std::int32_t) const>));
    EXPECT_TRUE((std::is_constructible_v<Ops::AssertFunctor, Ops&, const char*, Exactly32,
                                         const char*, const char*, Ops::EventType>));
    EXPECT_TRUE((std::is_constructible_v<Ops::MessageFunctor, Ops&, Ops::Level, Ops::EventType,
                                         const char*, Exactly32, const char*, const char*>));
}

TEST(FormatStringV, FormatsAnyLengthFromTheSameArguments) {
    const std::string longText(100000, 'z');
    // The expected text has 4 + 100000 + 2 = 100006 characters, so a formatter that cuts its
    // output at a smaller fixed buffer fails. Placing %c after the long string also shows that the
    // later arguments are still read correctly.
    const std::vector<std::string> got = FormatTwice("%d:%s:%c", -42, longText.c_str(), '!');
    const std::string want = "-42:" + longText + ":!";
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), want.size());
    EXPECT_EQ(got[0], want);
    EXPECT_EQ(got[1], want);

    // An empty format must give an empty string, not null; null would show up as the marker from
    // FormatTwice.
    EXPECT_EQ(FormatTwice("")[0], "");
    EXPECT_EQ(FormatTwice("plain %%")[1], "plain %");
}

TEST(FormatStringV, NullFormatGivesNull) {
    EXPECT_EQ(FormatTwice(nullptr)[0], "<null>");
}

// The context strings die before the report: the scope must hold copies.
TEST(LocalOps, ReportStatusSendsTheCopiedContextAndCode) {
    Capture capture;
    std::string file = "src/dmsqlprefattribute.cpp";
    std::string function = "DMPrefAttribute::IDBPrefAttribute::DBLoad";
    std::string signature = "Util::Status DBLoad(DBMgr::DMTransaction*)";
    // Allocated on the heap so that the delete below ends the scope before the records are
    // counted. A record sent by the destructor would then make the count 3 instead of 2.
    auto* ops = new Util::LocalOps(
        Util::SourceContext(file.c_str(), 10, function.c_str(), signature.c_str()));
    // Overwrites the characters at the same length, so a scope that had kept only the pointers
    // would report a run of # instead of the names.
    file.assign(file.size(), '#');
    function.assign(function.size(), '#');
    signature.assign(signature.size(), '#');

    Util::Status failure(-5, "The preference could not be read.");
    failure.SetAttribute("DMExtendedError", -141L);
    const Util::Status back = ops->ReportStatus(failure, 77);
    ops->ReportStatus(Util::Status::GetSucceeded(), 80);
    delete ops;

    EXPECT_EQ(back.GetStatusCode(), -5);
    ASSERT_NE(back.FindAttribute("DMExtendedError"), nullptr);
    ASSERT_EQ(capture.records.size(), 2u);
    const Diagnostic& d = capture.records[0];
    EXPECT_EQ(d.kind, Kind::kReport);
    EXPECT_EQ(d.file, "src/dmsqlprefattribute.cpp");
    // The line comes from the ReportStatus call, not from the 10 given to the SourceContext.
    EXPECT_EQ(d.line, 77);
    EXPECT_EQ(d.function, "DMPrefAttribute::IDBPrefAttribute::DBLoad");
    EXPECT_EQ(d.signature, "Util::Status DBLoad(DBMgr::DMTransaction*)");
    EXPECT_EQ(d.code, -5);
    EXPECT_EQ(d.text, "The preference could not be read.");
    EXPECT_EQ(capture.records[1].code, 0);
    EXPECT_EQ(capture.records[1].line, 80);
}

// The library's assertion helper: passes the negated condition, answers the condition.
bool Assert(bool condition, const char* format, ...) {
    Util::Ops::AssertFunctor check(Util::GetOps(), "src/dbpreferences.cpp", 321,
                                   "DBPreferences::GetDBPreference", "Util::Status f()",
                                   Util::Ops::kEventAssert);
    va_list args;
    va_start(args, format);
    const char* f = format;
    // The first argument says whether the check failed, hence the negation: a false condition
    // passes true and produces a record, while a true one produces none.
    check.ProcessAssertMessage(!condition, f, args);
    va_end(args);
    return condition;
}

TEST(Ops, AssertReportsOnlyFailuresAndCarriesOn) {
    Capture capture;
    EXPECT_TRUE(Assert(true, "never %s", "shown"));
    EXPECT_TRUE(capture.records.empty());
    // Getting a return value at all shows that a failed assertion does not end the program.
    EXPECT_FALSE(Assert(false, "name %s too long (%d)", "ABC", 2049));
    ASSERT_EQ(capture.records.size(), 1u);
    const Diagnostic& d = capture.records[0];
    EXPECT_EQ(d.kind, Kind::kAssert);
    EXPECT_EQ(d.text, "name ABC too long (2049)");
    // Compared with the plain number, not with kEventAssert, so renumbering the enumerator fails
    // the test. The level and event type of the message test below are fixed in the same way.
    EXPECT_EQ(d.eventType, 4);
    EXPECT_EQ(d.file, "src/dbpreferences.cpp");
    EXPECT_EQ(d.line, 321);
    EXPECT_EQ(d.function, "DBPreferences::GetDBPreference");
    EXPECT_EQ(d.signature, "Util::Status f()");
}

TEST(Ops, MessageCarriesLevelEventAndFormattedText) {
    Capture capture;
    Util::Ops::MessageFunctor message(Util::GetOps(), Util::Ops::kLevelInfo,
                                      Util::Ops::kEventDatabase, "src/dbpreferences.cpp", 55,
                                      "DBPreferences::DeleteAll", "void DeleteAll(const char*)");
    message("Delete Tavlin failed for user %s", "alice");
    ASSERT_EQ(capture.records.size(), 1u);
    const Diagnostic& d = capture.records[0];
    EXPECT_EQ(d.kind, Kind::kMessage);
    EXPECT_EQ(d.text, "Delete Tavlin failed for user alice");
    EXPECT_EQ(d.level, 0);
    EXPECT_EQ(d.eventType, 6);
    EXPECT_EQ(d.file, "src/dbpreferences.cpp");
    EXPECT_EQ(d.line, 55);
    EXPECT_EQ(d.function, "DBPreferences::DeleteAll");
    EXPECT_EQ(d.signature, "void DeleteAll(const char*)");
}

TEST(Sink, QuietByDefaultAndRestoredByTheCapture) {
    // Relies on every earlier test in this process having put the sink back, which is why each one
    // that installs a sink restores it.
    EXPECT_FALSE(Util::HasDiagnosticSink());
    {
        Capture outer;
        EXPECT_TRUE(Util::HasDiagnosticSink());
        {
            Capture inner;
            Assert(false, "to the inner sink");
            EXPECT_EQ(inner.records.size(), 1u);
        }
        Assert(false, "to the outer sink");
        // Exactly one record shows two things: the message sent while the inner capture was active
        // did not also reach the outer one, and the inner destructor made the outer sink current
        // again.
        ASSERT_EQ(outer.records.size(), 1u);
        EXPECT_EQ(outer.records[0].text, "to the outer sink");
    }
    EXPECT_FALSE(Util::HasDiagnosticSink());
    // With no sink every path is a no-op and still answers as documented.
    EXPECT_FALSE(Assert(false, "dropped %d", 1));
    const Util::LocalOps ops(Util::SourceContext("f", 1, "g", "h"));
    // The status still comes back to the caller with its code of -1, so code that returns the
    // result of ReportStatus behaves the same with or without a sink.
    EXPECT_EQ(ops.ReportStatus(Util::Status::GetFailed(), 2).GetStatusCode(), -1);
}

TEST(Sink, ASinkMayReplaceItselfWhileRunning) {
    std::vector<std::string> seen;
    Util::DiagnosticSink previous = Util::SetDiagnosticSink([&seen](const Diagnostic& d) {
        seen.push_back(d.text);
        // Installs an empty sink while this lambda is still being called. The next line uses the
        // captured reference again, so the callable has to stay alive until its call returns, even
        // though it is no longer installed.
        Util::SetDiagnosticSink(Util::DiagnosticSink());
        seen.push_back("still running");
    });
    Assert(false, "first");
    Assert(false, "second");
    // "second" is missing because the first call had already removed the sink by the time it was
    // sent.
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "still running"}));
    Util::SetDiagnosticSink(previous);
}

}  // namespace
