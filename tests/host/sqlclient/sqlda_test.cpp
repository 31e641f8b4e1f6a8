// Descriptor helpers: the published layout of what they allocate, data areas
// sized from each variable's type, and release.
#include "client_support.h"

namespace sqltest {
namespace {

TEST(Descriptors, AllocateWithAndWithoutIndicators) {
    for (bool indicators : {true, false}) {
        SCOPED_TRACE(indicators ? "alloc_sqlda" : "alloc_sqlda_noind");
        SQLDA* d = indicators ? alloc_sqlda(3) : alloc_sqlda_noind(3);
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(0, std::memcmp(d->sqldaid, "SQLDA   ", 8));
        // The byte count is a 16-byte header plus 56 bytes for each variable slot, so three slots
        // give 16 + 168 = 184.
        EXPECT_EQ(16 + 56 * 3, d->sqldabc);
        EXPECT_EQ(3, d->sqln);
        EXPECT_EQ(0, d->sqld);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(nullptr, d->sqlvar[i].sqldata);
            if (indicators) {
                ASSERT_NE(nullptr, d->sqlvar[i].sqlind);
                EXPECT_EQ(0, *d->sqlvar[i].sqlind);
            } else {
                EXPECT_EQ(nullptr, d->sqlvar[i].sqlind);
            }
        }
        // Each allocator has its own release function, so the flag that chose the allocation also
        // chooses the release.
        indicators ? free_sqlda(d) : free_sqlda_noind(d);
    }
    EXPECT_EQ(nullptr, alloc_sqlda(40000)) << "more variables than sqln can count";
    // Zero variables is a valid request: it yields a real descriptor that still has to be freed,
    // unlike the refused one above.
    SQLDA* empty = alloc_sqlda(0);
    ASSERT_NE(nullptr, empty);
    free_sqlda(empty);
}

TEST(Descriptors, FillSizesEveryAreaFromItsType) {
    SQLDA* d = alloc_sqlda(6);
    // alloc_sqlda leaves sqld at 0, so the count of variables in use is set by hand before the
    // fill.
    d->sqld = 6;
    const std::int16_t types[] = {DT_STRING + 1, DT_FIXCHAR,      DT_VARCHAR + 1,
                                  DT_INT,        DT_SMALLINT + 1, DT_BIGINT};
    const std::int16_t lengths[] = {32767, 9, 20, 4, 2, 8};
    // The 20-byte DT_VARCHAR needs 22 bytes because a two-byte length precedes its characters. The
    // + 1 on a type marks it as nullable and adds nothing to its area.
    const std::size_t writable[] = {32768, 9, 22, 4,
                                    2,     8};  // a DT_STRING area is one byte longer than sqllen
    for (int i = 0; i < 6; ++i) {
        d->sqlvar[i].sqltype = types[i];
        d->sqlvar[i].sqllen = lengths[i];
    }
    ASSERT_EQ(d, fill_sqlda(d));
    for (int i = 0; i < 6; ++i) {
        ASSERT_NE(nullptr, d->sqlvar[i].sqldata);
        std::memset(d->sqlvar[i].sqldata, 'x', writable[i]);  // the sanitizer checks the bounds
    }
    // The data areas made by fill_sqlda go with the descriptor here.
    free_filled_sqlda(d);
    EXPECT_EQ(nullptr, fill_sqlda(nullptr));
}

TEST(Descriptors, VersionCheckAnswersOne) {
    SQLCA ca{};
    EXPECT_EQ(1, db_verify_version_17(&ca));
}

}  // namespace
}  // namespace sqltest
