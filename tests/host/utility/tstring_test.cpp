// Util::TString: the block form that every module of the application shares,
// its growth rule, copy-on-write and reference counting. A block built
// differently here than in another module would be misread or misfreed there,
// so these tests check bytes, not just behaviour.

#include "Util/tstring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using Util::TString;
using Util::TStringBlockHeader;

std::uint32_t Word(const void* at) {
    std::uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
}

std::uint32_t FirstWord(const TString<>& s) {
    return Word(s.TEST_Header());
}

std::uint32_t TrailingGuard(const TString<>& s) {
    const auto* block = reinterpret_cast<const unsigned char*>(s.TEST_Header());
    return Word(block + s.TEST_Header()->blockSize - 4);
}

std::size_t BlockSize(const TString<>& s) {
    return s.TEST_Header()->blockSize;
}
unsigned Count(const TString<>& s) {
    return s.TEST_Header()->count;
}
bool IsSharedEmpty(const TString<>& s) {
    return (s.TEST_Header()->flags & 0x08) != 0;
}

// A block whose only holder is the returned string.
TString<> HeldOnce(std::size_t n) {
    const std::string text(n, 'a');
    return TString<>(text.c_str());
}

// Every block, fresh or grown, keeps the layout and both guard words.
void ExpectWellFormed(const TString<>& s) {
    const TStringBlockHeader* h = s.TEST_Header();
    EXPECT_EQ(h->overhead, 36);
    EXPECT_EQ(h->guard, 0xFDFDFDFDu);
    EXPECT_EQ(TrailingGuard(s), 0xFDFDFDFDu);
    EXPECT_EQ(h->length, std::strlen(s.c_str()) + 1);
    EXPECT_LE(h->length + 36, h->blockSize);
}

// Every module names the string by the template and its two arguments; the
// defaults must be exactly those, or a module built with TString<> would not
// link against one built with the full spelling.
TEST(TStringType, DefaultsAreTheSharedSpelling) {
    EXPECT_TRUE((std::is_same_v<Util::TString<char, Util::TStringAllocator<char>>, TString<>>));
}

TEST(TStringBlock, SharedEmptyStringLayout) {
    const TString<> empty;
    const TStringBlockHeader* h = empty.TEST_Header();
    EXPECT_EQ(h->flags, 0x08);
    EXPECT_EQ(h->overhead, 36);
    EXPECT_EQ(h->length, 1u);
    EXPECT_EQ(h->guard, 0xFDFDFDFDu);
    EXPECT_EQ(TrailingGuard(empty), 0xFDFDFDFDu);
    EXPECT_GE(h->blockSize, 38u);
    EXPECT_STREQ(empty.c_str(), "");
    EXPECT_EQ(reinterpret_cast<const char*>(h) + 32, empty.c_str());
    // Empty and null sources and the default all answer this module's one block.
    EXPECT_EQ(TString<>("").c_str(), empty.c_str());
    EXPECT_EQ(TString<>(static_cast<const char*>(nullptr)).c_str(), empty.c_str());
    EXPECT_EQ(TString<>("abc", 0).c_str(), empty.c_str());
}

TEST(TStringBlock, FreshBlockSizes) {
    struct Case {
        std::size_t n;
        std::size_t size;  // n + 37 rounded up to even
    };
    constexpr Case kCases[] = {{1, 38}, {2, 40}, {31, 68}, {32, 70}, {4096, 4134}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.n);
        const TString<> s = HeldOnce(c.n);
        EXPECT_EQ(FirstWord(s), 0x24010001u);  // count 1, flags 0x01, overhead 36
        EXPECT_EQ(BlockSize(s), c.size);
        EXPECT_EQ(s.length(), c.n);
        EXPECT_EQ(s.c_str(), reinterpret_cast<const char*>(s.TEST_Header()) + 32);
        EXPECT_EQ(s.c_str()[c.n], '\0');
        ExpectWellFormed(s);
    }
}

// Capacity for k bytes is 32 doubled up to k while k <= 4096, else k rounded
// down to 4096 plus 4096; a block held once is resized to that rounded up to
// 16, plus 36.
struct GrowthCase {
    std::size_t k;
    std::size_t heldOnceSize;
};
constexpr GrowthCase kGrowth[] = {
    {1, 68}, {32, 68}, {33, 100}, {4096, 4132}, {4097, 8228}, {10000, 12324},
};

TEST(TStringGrowth, HeldOnceBlockIsResizedKeepingText) {
    for (const GrowthCase& c : kGrowth) {
        SCOPED_TRACE(c.k);
        // "a" sits in 38 bytes, room for 2: every k above that must grow it.
        TString<> s("a");
        s.Reserve(c.k);
        if (c.k <= 2) {
            EXPECT_EQ(BlockSize(s), 38u);
        } else {
            EXPECT_EQ(BlockSize(s), c.heldOnceSize);
        }
        EXPECT_STREQ(s.c_str(), "a");
        EXPECT_EQ(FirstWord(s), 0x24010001u);
        ExpectWellFormed(s);
    }
}

TEST(TStringGrowth, HeldOnceBlockWithRoomIsLeftAlone) {
    TString<> s = HeldOnce(31);  // 68 bytes: room for exactly 32
    const char* before = s.c_str();
    s.Reserve(32);
    EXPECT_EQ(s.c_str(), before);
    EXPECT_EQ(BlockSize(s), 68u);
    s.Reserve(33);
    EXPECT_EQ(BlockSize(s), 100u);
    EXPECT_EQ(s.length(), 31u);
}

TEST(TStringGrowth, SharedEmptyStringIsCopiedIntoAGrownBlock) {
    for (const GrowthCase& c : kGrowth) {
        SCOPED_TRACE(c.k);
        TString<> s;
        s.Reserve(c.k);
        EXPECT_FALSE(IsSharedEmpty(s));
        EXPECT_EQ(BlockSize(s), c.heldOnceSize);
        EXPECT_EQ(FirstWord(s), 0x24010001u);
        EXPECT_STREQ(s.c_str(), "");
        ExpectWellFormed(s);
        EXPECT_TRUE(IsSharedEmpty(TString<>()));
    }
}

TEST(TStringGrowth, SharedBlockIsCopiedNeverSmaller) {
    struct Case {
        std::size_t n;  // length of the shared text
        std::size_t k;
        std::size_t size;
    };
    constexpr Case kCases[] = {
        {1, 1, 68},       {1, 33, 100},       {31, 33, 100},        {100, 1, 138},
        {4096, 33, 4134}, {4096, 4097, 8228}, {5000, 10000, 12324},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " k=" << c.k);
        TString<> s = HeldOnce(c.n);
        const TString<> other = s;
        const std::size_t oldSize = BlockSize(other);
        s.Reserve(c.k);
        EXPECT_EQ(BlockSize(s), c.size);
        EXPECT_GE(BlockSize(s), oldSize);
        EXPECT_NE(s.c_str(), other.c_str());
        EXPECT_EQ(FirstWord(s), 0x24010001u);
        EXPECT_EQ(Count(other), 1u);  // the old reference was released
        EXPECT_EQ(std::string(s.c_str()), std::string(c.n, 'a'));
        EXPECT_EQ(std::string(other.c_str()), std::string(c.n, 'a'));
        ExpectWellFormed(s);
        ExpectWellFormed(other);
    }
}

TEST(TStringGrowth, SharedBlockWithoutKeepingGetsAFreshMinimalBlock) {
    struct Case {
        std::size_t k;
        std::size_t size;  // k + 36 rounded up to even, k at least 1
    };
    // k = 0 still needs the terminator's byte, or it would land on the
    // trailing guard.
    constexpr Case kCases[] = {{0, 38}, {1, 38}, {33, 70}, {4097, 4134}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.k);
        TString<> s = HeldOnce(10);
        const TString<> other = s;
        s.Reserve(c.k, /*keep=*/false);
        EXPECT_EQ(BlockSize(s), c.size);
        EXPECT_EQ(FirstWord(s), 0x24010001u);
        EXPECT_EQ(Count(other), 1u);
        EXPECT_EQ(other.length(), 10u);
        s.SetLength(0);
        ExpectWellFormed(s);
        TString<> empty;
        empty.Reserve(c.k, false);
        EXPECT_EQ(BlockSize(empty), c.size);
        ExpectWellFormed(empty);
    }
}

TEST(TStringCopyOnWrite, MakeWritableSeparatesOnlySharedBlocks) {
    TString<> a("hello");
    const char* own = a.c_str();
    EXPECT_EQ(a.MakeWritable(), own);  // held once: written in place

    TString<> b = a;
    char* w = b.MakeWritable();
    EXPECT_NE(w, a.c_str());
    w[0] = 'j';
    EXPECT_STREQ(b.c_str(), "jello");
    EXPECT_STREQ(a.c_str(), "hello");
    EXPECT_EQ(Count(a), 1u);
    EXPECT_EQ(FirstWord(b), 0x24010001u);
    EXPECT_EQ(BlockSize(b), 42u);
    ExpectWellFormed(b);

    TString<> e;
    char* ew = e.MakeWritable();
    EXPECT_FALSE(IsSharedEmpty(e));
    EXPECT_EQ(BlockSize(e), 38u);
    ew[0] = 'x';
    e.SetLength(1);
    EXPECT_STREQ(e.c_str(), "x");
    EXPECT_STREQ(TString<>().c_str(), "");  // the shared empty string is untouched
}

TEST(TStringCounting, SharedEmptyStringIsNeverCountedOrReleased) {
    const TString<> empty;
    const std::uint32_t first = FirstWord(empty);
    {
        std::vector<TString<>> copies(10, empty);
        for (TString<>& c : copies) {
            TString<> moved = std::move(c);
            moved.Release();
            moved.Release();
        }
        TString<> assigned("x");
        assigned = empty;
        assigned = static_cast<const char*>(nullptr);
    }
    EXPECT_EQ(FirstWord(empty), first);
    EXPECT_EQ(empty.TEST_Header()->length, 1u);
    EXPECT_EQ(TrailingGuard(empty), 0xFDFDFDFDu);
}

// Each step acts on `a`, `b`, `c` and checks the count of the block that
// started in `a`; the sanitizer catches any block freed too early or twice.
TEST(TStringCounting, CopyAssignMoveAndRelease) {
    TString<> a("shared");
    const char* block = a.c_str();
    TString<> b(a);
    EXPECT_EQ(b.c_str(), block);
    EXPECT_EQ(Count(a), 2u);

    TString<> c("other");
    c = a;
    EXPECT_EQ(c.c_str(), block);
    EXPECT_EQ(Count(a), 3u);
    c = a;  // same block: no change
    EXPECT_EQ(Count(a), 3u);

    TString<> d(std::move(c));
    EXPECT_TRUE(IsSharedEmpty(c));
    EXPECT_EQ(Count(a), 3u);

    d = std::move(b);  // d and b both held it: one reference goes
    EXPECT_EQ(Count(a), 2u);
    EXPECT_TRUE(IsSharedEmpty(b));

    d.Release();
    EXPECT_TRUE(IsSharedEmpty(d));
    EXPECT_EQ(Count(a), 1u);
    EXPECT_STREQ(a.c_str(), "shared");

    a = "reused";  // held once, with room: written in place
    EXPECT_EQ(a.c_str(), block);
    EXPECT_STREQ(a.c_str(), "reused");
    a.Release();
    EXPECT_TRUE(IsSharedEmpty(a));
}

TEST(TStringCounting, AssignToSharedBlockLeavesOtherHolders) {
    TString<> a("first");
    TString<> b = a;
    b = "second text";
    EXPECT_STREQ(a.c_str(), "first");
    EXPECT_STREQ(b.c_str(), "second text");
    EXPECT_EQ(Count(a), 1u);
    EXPECT_EQ(FirstWord(b), 0x24010001u);
    EXPECT_EQ(BlockSize(b), 48u);  // 11 + 37 rounded up to even

    b.Assign(b.c_str() + 7, 4);  // from its own characters
    EXPECT_STREQ(b.c_str(), "text");
    ExpectWellFormed(b);
}

TEST(TStringCounting, FullCountGivesTheNextCopyItsOwnBlock) {
    TString<> a("saturated");
    std::vector<TString<>> copies;
    copies.reserve(0xFFFE);
    for (int i = 0; i < 0xFFFE; ++i) copies.push_back(a);
    EXPECT_EQ(Count(a), 0xFFFFu);

    TString<> extra(a);
    EXPECT_NE(extra.c_str(), a.c_str());
    EXPECT_STREQ(extra.c_str(), "saturated");
    EXPECT_EQ(FirstWord(extra), 0x24010001u);
    EXPECT_EQ(Count(a), 0xFFFFu);

    TString<> assigned;
    assigned = a;
    EXPECT_NE(assigned.c_str(), a.c_str());
    EXPECT_EQ(Count(a), 0xFFFFu);

    copies.clear();
    EXPECT_EQ(Count(a), 1u);
    EXPECT_STREQ(a.c_str(), "saturated");
}

TEST(TStringAppend, GrowsByTheRuleAndKeepsText) {
    TString<> s("x");
    std::string expected = "x";
    std::size_t lastSize = BlockSize(s);
    for (int i = 0; i < 5000; ++i) {
        s += "y";
        expected += 'y';
        const std::size_t size = BlockSize(s);
        if (size != lastSize) {
            SCOPED_TRACE(expected.size());
            const std::size_t k = expected.size() + 1;
            EXPECT_EQ(
                size,
                Util::tstring_detail::RoundUp16(Util::tstring_detail::GrowthCapacity(k)) + 36);
            lastSize = size;
        }
        ASSERT_EQ(s.length(), expected.size());
    }
    EXPECT_EQ(std::string(s.c_str()), expected);
    EXPECT_EQ(BlockSize(s), 8228u);  // 5002 bytes: 4096 + 4096, plus 36
    ExpectWellFormed(s);
}

TEST(TStringAppend, SharedAndSelfAppend) {
    TString<> a("abc");
    TString<> b = a;
    b += "def";
    EXPECT_STREQ(a.c_str(), "abc");
    EXPECT_STREQ(b.c_str(), "abcdef");
    EXPECT_EQ(Count(a), 1u);
    EXPECT_EQ(BlockSize(b), 68u);  // copied into capacity 32

    for (int i = 0; i < 12; ++i) b.Append(b.c_str(), b.length());  // doubles each time
    EXPECT_EQ(b.length(), 6u << 12);
    std::string expected;
    for (int i = 0; i < (1 << 12); ++i) expected += "abcdef";
    EXPECT_EQ(std::string(b.c_str()), expected);
    ExpectWellFormed(b);

    TString<> e;
    e.Append("", 0);
    EXPECT_TRUE(IsSharedEmpty(e));
    e.Append("q", 1);
    EXPECT_STREQ(e.c_str(), "q");
    EXPECT_EQ(BlockSize(e), 38u);
}

}  // namespace
