// The position of a virtual function in its class's virtual table, read from
// a pointer to it. Callers built against an exported header call virtual
// functions by position, so the tests of each exported class check the
// positions its contract gives. Itanium C++ ABI only (GCC, Clang): there a
// pointer to a virtual member holds 1 plus the byte offset of its entry.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dmtest {

// The 0-based index of `member`'s entry; fails the test when it is not virtual.
template <class Member>
long VirtualSlot(Member member) {
    struct Rep {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    } rep;
    static_assert(sizeof(member) == sizeof(Rep), "an Itanium pointer to member function");
    std::memcpy(&rep, &member, sizeof(rep));
    EXPECT_EQ(rep.ptr & 1, 1u) << "not virtual";
    return static_cast<long>((rep.ptr - 1) / sizeof(void*));
}

}  // namespace dmtest
