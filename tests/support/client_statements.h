// Small helpers for tests that run their own statements through the SQL
// client, on the connection of a company file (so inside its transactions),
// rather than through RawDb's independent connection.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "SQLClient/sqlclient.h"

namespace dmtest {

// A one-variable descriptor in local storage.
struct OneVarDescriptor {
    alignas(SQLDA) unsigned char storage[SQLDASIZE(1)] = {};
    OneVarDescriptor(std::int16_t type, std::int16_t length, void* data, std::int16_t* indicator) {
        SQLDA* d = get();
        std::memcpy(d->sqldaid, "SQLDA   ", 8);
        d->sqldabc = static_cast<std::int32_t>(SQLDASIZE(1));
        d->sqln = 1;
        d->sqld = 1;
        d->sqlvar[0].sqltype = type;
        d->sqlvar[0].sqllen = length;
        d->sqlvar[0].sqldata = data;
        d->sqlvar[0].sqlind = indicator;
    }
    SQLDA* get() { return reinterpret_cast<SQLDA*>(storage); }
};

// Runs `text` with no host variables; answers the SQLCODE.
inline int ClientExec(SQLCA* ca, const std::string& text) {
    std::string buffer(text);
    dbpp_prepare_exec_drop(ca, buffer.data(), nullptr, nullptr);
    return ca->sqlcode;
}

// Runs `text` with one 32-bit integer input host variable; answers the SQLCODE.
inline int ClientExecInt(SQLCA* ca, const std::string& text, std::int32_t value) {
    std::string buffer(text);
    OneVarDescriptor in(DT_INT, 4, &value, nullptr);
    dbpp_prepare_exec_drop(ca, buffer.data(), in.get(), nullptr);
    return ca->sqlcode;
}

// The single integer a one-row SELECT answers; `sqlcode` receives the SQLCODE.
inline std::int32_t ClientQueryInt(SQLCA* ca, const std::string& text, int* sqlcode) {
    std::string buffer(text);
    std::int32_t value = -1;
    std::int16_t indicator = 0;
    OneVarDescriptor out(DT_INT + 1, 4, &value, &indicator);
    dbpp_prepare_exec_drop(ca, buffer.data(), nullptr, out.get());
    if (sqlcode != nullptr) *sqlcode = ca->sqlcode;
    return indicator < 0 ? -1 : value;
}

}  // namespace dmtest
