// Descriptor helpers of the embedded SQL interface: allocation with and
// without indicators, data areas sized from each variable's type, release.
//
// A descriptor and the indicators it was allocated with are one block, so
// every free function releases exactly what alloc_sqlda* made, never an
// indicator array that the caller hung on a variable itself.
#include <cstdlib>
#include <cstring>

#include "SQLClient/sqlclient.h"

namespace {

SQLDA* Allocate(unsigned int n, bool indicators) {
    if (n > 32767) return nullptr;
    std::size_t vars = SQLDASIZE(n);
    if (vars < sizeof(SQLDA)) vars = sizeof(SQLDA);
    std::size_t bytes = vars + (indicators ? n * sizeof(std::int16_t) : 0);
    auto* d = static_cast<SQLDA*>(std::malloc(bytes));
    if (d == nullptr) return nullptr;
    std::memcpy(d->sqldaid, "SQLDA   ", 8);
    d->sqldabc = static_cast<std::int32_t>(SQLDASIZE(n));
    d->sqln = static_cast<std::int16_t>(n);
    d->sqld = 0;
    auto* ind = reinterpret_cast<std::int16_t*>(reinterpret_cast<char*>(d) + vars);
    for (unsigned int i = 0; i < n; ++i) {
        SQLVAR& v = d->sqlvar[i];
        v.sqltype = 0;
        v.sqllen = 0;
        v.sqldata = nullptr;
        v.sqlname.length = 0;
        if (indicators) {
            ind[i] = 0;
            v.sqlind = &ind[i];
        } else {
            v.sqlind = nullptr;
        }
    }
    return d;
}

std::size_t DataSize(const SQLVAR& v) {
    std::size_t len = v.sqllen > 0 ? static_cast<std::size_t>(v.sqllen) : 0;
    switch (v.sqltype & ~1) {
        case DT_STRING:
            return len + 1;
        case DT_VARCHAR:
            return len + 2;
        case DT_LONGVARCHAR:
            return len + 2;
        case DT_INT:
            return 4;
        case DT_SMALLINT:
            return 2;
        case DT_BIGINT:
            return 8;
        default:
            return len > 0 ? len : 8;
    }
}

}  // namespace

extern "C" {

SQLDA* alloc_sqlda(unsigned int n) {
    return Allocate(n, true);
}

SQLDA* alloc_sqlda_noind(unsigned int n) {
    return Allocate(n, false);
}

SQLDA* fill_sqlda(SQLDA* d) {
    if (d == nullptr) return nullptr;
    for (int i = 0; i < d->sqld; ++i) {
        void* area = std::malloc(DataSize(d->sqlvar[i]));
        if (area == nullptr) {
            for (int k = 0; k < i; ++k) {
                std::free(d->sqlvar[k].sqldata);
                d->sqlvar[k].sqldata = nullptr;
            }
            return nullptr;
        }
        // An empty string until something is fetched into it.
        static_cast<char*>(area)[0] = 0;
        d->sqlvar[i].sqldata = area;
    }
    return d;
}

void free_filled_sqlda(SQLDA* d) {
    if (d == nullptr) return;
    for (int i = 0; i < d->sqld; ++i) std::free(d->sqlvar[i].sqldata);
    std::free(d);
}

void free_sqlda_noind(SQLDA* d) {
    std::free(d);
}

void free_sqlda(SQLDA* d) {
    std::free(d);
}

}  // extern "C"
