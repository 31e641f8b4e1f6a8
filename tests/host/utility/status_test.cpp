// Util::Status: the shared statuses, what counts as success, and attributes
// that must survive every way a status travels back to the caller.

#include "Util/status.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "Util/diagnostics.h"

namespace {

using Util::Status;
using Kind = Status::AttributeKind;

TEST(StatusShared, FourStatusesAreDistinctAndFixed) {
    struct Case {
        // Holds the getter, not the status, so the loop can call it twice and compare the two
        // addresses.
        const Status& (*get)();
        std::int32_t code;
        const char* message;
    };
    const Case kCases[] = {
        {&Status::GetSucceeded, 0, "The operation succeeded."},
        {&Status::GetFailed, -1, "The operation failed."},
        {&Status::GetNullPtrArg, -2, "A required argument was null."},
        {&Status::GetAllocFailed, -3, "Memory could not be allocated."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.message);
        const Status& s = c.get();
        EXPECT_EQ(&s, &c.get());  // one shared object
        EXPECT_EQ(s.GetStatusCode(), c.code);
        EXPECT_STREQ(s.GetMessage(), c.message);
        EXPECT_EQ(s.Succeeded(), c.code == 0);
        // Both are bools, so being unequal means exactly one of them is true.
        EXPECT_NE(s.Succeeded(), s.Failed());
        EXPECT_TRUE(s.GetAttributes().empty());
        const Status copy = s;
        EXPECT_EQ(copy.Succeeded(), s.Succeeded());
        EXPECT_EQ(copy.GetStatusCode(), c.code);
    }
}

TEST(StatusShared, SuccessIsAnyCodeFromZeroUp) {
    struct Case {
        std::int32_t code;
        bool succeeded;
    };
    // The cases sit on both sides of the boundary, 0 and -1, and reach down to the smallest 32-bit
    // value. A positive code such as 6042 is still a success, so testing a code for being nonzero
    // is not a test for failure.
    constexpr Case kCases[] = {
        {0, true}, {6042, true}, {1, true}, {-1, false}, {-100, false}, {INT32_MIN, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.code);
        const Status s(c.code, "msg");
        EXPECT_EQ(s.Succeeded(), c.succeeded);
        EXPECT_EQ(s.Failed(), !c.succeeded);
        EXPECT_EQ(s.GetStatusCode(), c.code);
    }
}

TEST(StatusAttributes, KindsReplacementAndLowBitsOfLong) {
    Status s(-1, "failed");
    EXPECT_EQ(s.FindAttribute("DMExtendedError"), nullptr);
    // The type of the value picks the overload and with it the kind: a long gives kLong, an int
    // kInt and a C string kText. The L suffix therefore matters; without it this entry would be a
    // kInt.
    s.SetAttribute("DMExtendedError", -141L);
    s.SetAttribute("DmDinRowCount", 3);
    s.SetAttribute("DMExtendedErrorString", "Table not found");
    s.SetAttribute("DmDinRowCount", 7);  // replaces, keeps one entry
    // The cast selects the text overload. A null text is stored as an entry with empty text, so
    // the name can still be found.
    s.SetAttribute("Nothing", static_cast<const char*>(nullptr));
    // Five calls but four entries, because DmDinRowCount was set twice.
    ASSERT_EQ(s.GetAttributes().size(), 4u);

    const Status::Attribute* code = s.FindAttribute("DMExtendedError");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->kind, Kind::kLong);
    EXPECT_EQ(code->number, -141);
    const Status::Attribute* rows = s.FindAttribute("DmDinRowCount");
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->kind, Kind::kInt);
    EXPECT_EQ(rows->number, 7);
    const Status::Attribute* text = s.FindAttribute("DMExtendedErrorString");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->kind, Kind::kText);
    EXPECT_EQ(text->text, "Table not found");
    EXPECT_EQ(s.FindAttribute("Nothing")->text, "");
    EXPECT_EQ(s.FindAttribute("dmextendederror"), nullptr);  // names are exact

    // A name set again with another kind takes the new kind and value.
    s.SetAttribute("DmDinRowCount", "many");
    EXPECT_EQ(s.FindAttribute("DmDinRowCount")->kind, Kind::kText);
    EXPECT_EQ(s.FindAttribute("DmDinRowCount")->text, "many");

    struct LongCase {
        long value;
        std::int32_t stored;
    };
    // Only the low 32 bits of a long are kept, read as signed. 0x100000005 loses its top bit and
    // leaves 5, 0x80000000 becomes INT32_MIN, and -0x100000001 ends in FFFFFFFF, which is -1.
    // Where long has 32 bits the casts already cut the values down, and the same results hold.
    constexpr LongCase kLongs[] = {
        {0L, 0},
        {-1L, -1},
        {2147483647L, 2147483647},
        {static_cast<long>(0x100000005LL), 5},
        {static_cast<long>(0x80000000LL), INT32_MIN},
        {static_cast<long>(-0x100000001LL), -1},
    };
    for (const LongCase& c : kLongs) {
        SCOPED_TRACE(c.value);
        Status l(0, "ok");
        l.SetAttribute("DMExtendedError", c.value);
        EXPECT_EQ(l.FindAttribute("DMExtendedError")->number, c.stored);
    }
}

void ExpectSameStatus(const Status& got, const Status& want) {
    EXPECT_EQ(got.GetStatusCode(), want.GetStatusCode());
    EXPECT_STREQ(got.GetMessage(), want.GetMessage());
    // Equal sizes plus a lookup of each wanted name rule out both missing and extra attributes,
    // without depending on their order. A failed ASSERT leaves only this helper; the calling test
    // goes on.
    ASSERT_EQ(got.GetAttributes().size(), want.GetAttributes().size());
    for (const Status::Attribute& a : want.GetAttributes()) {
        SCOPED_TRACE(a.name);
        const Status::Attribute* b = got.FindAttribute(a.name.c_str());
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->kind, a.kind);
        EXPECT_EQ(b->number, a.number);
        EXPECT_EQ(b->text, a.text);
    }
}

TEST(StatusAttributes, SurviveCopyAssignmentMoveAndReportStatus) {
    // Static, so the array outlives every status that points to it and has one address, which the
    // pointer comparison below needs.
    static constexpr char kMessage[] = "There is no record with this record ID";
    // A success code on purpose: attributes have to travel with successful statuses too, not just
    // with failures.
    Status original(6042, kMessage);
    original.SetAttribute("DMExtendedError", 100L);
    // Zero is a real value here, and the entry must not be dropped as if it were unset.
    original.SetAttribute("DmDinRowCount", 0);
    original.SetAttribute("DMExtendedErrorString", "Row not found");

    const Status copy(original);
    ExpectSameStatus(copy, original);

    // Starts as a different status, so the assignment has to replace the code and the message as
    // well as add the attributes.
    Status assigned = Status::GetFailed();
    assigned = original;
    ExpectSameStatus(assigned, original);
    EXPECT_EQ(assigned.GetMessage(), kMessage);  // the literal itself, not a copy

    Status moved(std::move(assigned));
    ExpectSameStatus(moved, original);

    const Util::LocalOps ops(Util::SourceContext(__FILE__, __LINE__, "Test", "void Test()"));
    // The returned status is compared, not a record, so this holds whether or not a sink is
    // installed.
    ExpectSameStatus(ops.ReportStatus(original, __LINE__), original);

    // Changing a copy leaves the original alone.
    Status changed = original;
    changed.SetAttribute("DmDinRowCount", 9);
    // Still 0 after the copy was set to 9, so a copy must not share attribute storage that a later
    // SetAttribute changes in place.
    EXPECT_EQ(original.FindAttribute("DmDinRowCount")->number, 0);
}

}  // namespace
