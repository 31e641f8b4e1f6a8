// A plain libpq connection for the PostgreSQL benchmarks (bench/pg_bench.cpp
// and its floors): what both floors and the fixtures share, so that none of
// them goes through the library's SQL client. Every failure throws
// std::runtime_error with the server's message.
#pragma once

#include <libpq-fe.h>

#include <boost/shared_ptr.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DMTavlin/dbpreferencetag.h"

namespace bench {

using TagVector = std::vector<boost::shared_ptr<DBPreferenceTag>>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// A name as the library stores it: ASCII letters in upper case.
inline std::string Upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// A record id as the host issues it: 16 digits.
inline std::string AbmId(long long id) {
    char buffer[24];
    std::snprintf(buffer, sizeof(buffer), "%016lld", id);
    return buffer;
}

// Copies `size` bytes of `text` into a NUL-terminated field of `capacity`
// bytes, cut to fit, as the bulk read's fixed fields hold them.
inline void CopyField(const char* text, std::size_t size, char* field, std::size_t capacity) {
    if (size > capacity - 1) size = capacity - 1;
    std::memcpy(field, text, size);
    field[size] = 0;
}

// The signed-in user, as the change history's triggers read the writer:
// the library's SQL client sets it with each writing transaction's BEGIN, a
// floor once for its session, whose only writer it is.
inline constexpr const char* kWriterSetting =
    "SELECT set_config('dbcl.writer', 'bench user', false)";

class Pg {
public:
    using Rows = std::vector<std::vector<std::string>>;

    explicit Pg(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK) {
            std::string message = PQerrorMessage(conn_);
            PQfinish(conn_);
            throw std::runtime_error("cannot connect: " + message);
        }
        PQsetNoticeProcessor(
            conn_, [](void*, const char*) {}, nullptr);
    }
    ~Pg() { PQfinish(conn_); }
    Pg(const Pg&) = delete;
    Pg& operator=(const Pg&) = delete;
    PGconn* get() { return conn_; }

    // Runs `sql` (several statements allowed); answers the last result's rows.
    Rows Exec(const std::string& sql) { return Take(PQexec(conn_, sql.c_str()), sql); }

    // Answers the rows of `r` (NULL as "NULL") and frees it; throws when it
    // is a failure.
    Rows Take(PGresult* r, const std::string& what) {
        const ExecStatusType st = PQresultStatus(r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_COPY_OUT &&
            st != PGRES_COPY_IN) {
            std::string message = r != nullptr ? PQresultErrorMessage(r) : PQerrorMessage(conn_);
            PQclear(r);
            throw std::runtime_error(what + ": " + message);
        }
        Rows rows;
        for (int i = 0; i < PQntuples(r); ++i) {
            auto& row = rows.emplace_back();
            for (int c = 0; c < PQnfields(r); ++c) {
                row.push_back(PQgetisnull(r, i, c) ? std::string("NULL")
                                                   : std::string(PQgetvalue(r, i, c)));
            }
        }
        PQclear(r);
        return rows;
    }

private:
    PGconn* conn_;
};

}  // namespace bench
