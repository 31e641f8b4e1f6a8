// Fuzz target: the SQL client's statement translation and binding. Each input
// is a statement text with an input and an output descriptor of arbitrary
// shape and contents, run through dbpp_prepare_exec_drop or dbpp_execute_imm
// on a temporary company file, inside a transaction that is rolled back. The
// client must answer a SQLCODE (with a message when negative), never read or
// write outside the buffers it was given, and leave NUL-terminated strings.
//
// The connection the target opens is fenced: no ATTACH, DETACH, PRAGMA or
// transaction statement, bounded lengths, and a step budget per statement, so
// that an input can neither touch other files nor run without end.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "SQLClient/sqlclient.h"
#include "Util/platform.h"
#include "fuzz_check.h"

namespace {

sqlite3* g_fuzzDb = nullptr;  // the connection opened for the target
bool g_opening = false;
bool g_running = false;  // a fuzzed statement is running
int g_steps = 0;

int Authorize(void*, int action, const char*, const char*, const char*, const char*) {
    if (!g_running) return SQLITE_OK;
    switch (action) {
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
        case SQLITE_PRAGMA:
        case SQLITE_TRANSACTION:
            return SQLITE_DENY;
        default:
            return SQLITE_OK;
    }
}

int Progress(void*) {
    return g_running && ++g_steps > 20000 ? 1 : 0;
}

int OnOpen(sqlite3* db, const char**, const void*) {
    if (!g_opening) return SQLITE_OK;
    g_fuzzDb = db;
    sqlite3_set_authorizer(db, Authorize, nullptr);
    sqlite3_progress_handler(db, 1000, Progress, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1 << 20);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 1 << 16);
    sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 200);
    sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, 50);
    return SQLITE_OK;
}

struct Target {
    std::string dir;
    SQLCA ca{};
    bool ok = false;
    Target() {
        std::string error;
        if (!Util::platform::MakeTemporaryFolder("dmfuzz-", &dir, &error)) return;
        const std::string path = Util::platform::JoinPath(dir, "company.db");
        if (!DBMgr::DBManager::CreateCompanyFile(path.c_str()).Succeeded()) return;
        DBMgr::DBManager::CloseCompanyFile();
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(OnOpen));
        g_opening = true;
        const int rc = dbcl_connect(&ca, path.c_str(), 0);
        g_opening = false;
        ok = rc == 0 && g_fuzzDb != nullptr;
    }
    ~Target() {
        dbcl_disconnect(&ca);
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
};

Target& TheTarget() {
    static Target target;
    return target;
}

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
};

constexpr std::int16_t kTypes[] = {460, 461, 496, 497, 448, 449, 452, 453,
                                   456, 457, 500, 501, 608, 609, 384, 0};

// Bytes a variable of this type and length needs.
std::size_t BufferSize(std::int16_t type, std::int16_t len) {
    const std::size_t n = len > 0 ? static_cast<std::size_t>(len) : 0;
    switch (type & ~1) {
        case 496:
            return 4;
        case 500:
            return 2;
        case 608:
            return 8;
        case 448:
        case 456:
            return n + 2;
        default:
            return n;
    }
}

struct Descriptor {
    SQLDA* da = nullptr;
    std::vector<std::vector<char>> buffers;
    std::vector<std::int16_t> indicators;
    ~Descriptor() { std::free(da); }
    void Build(Reader& in, int count, bool input) {
        da = static_cast<SQLDA*>(std::calloc(1, SQLDASIZE(count > 0 ? count : 1)));
        std::memcpy(da->sqldaid, "SQLDA   ", 8);
        da->sqldabc = static_cast<std::int32_t>(SQLDASIZE(count));
        da->sqln = static_cast<std::int16_t>(count);
        da->sqld = static_cast<std::int16_t>(count);
        buffers.resize(count);
        indicators.assign(count, 0);
        for (int i = 0; i < count; ++i) {
            SQLVAR& v = da->sqlvar[i];
            v.sqltype = kTypes[in.byte() % (sizeof kTypes / sizeof kTypes[0])];
            const std::uint8_t l = in.byte();
            v.sqllen = static_cast<std::int16_t>((l & 0x80) != 0 ? (l & 0x7f) * 256 : l);
            if (in.byte() == 0xff) v.sqllen = static_cast<std::int16_t>(-(l + 1));
            indicators[i] = static_cast<std::int8_t>(in.byte());
            v.sqlind = (v.sqltype & 1) != 0 ? &indicators[i] : nullptr;
            // Exactly the bytes the variable owns (one at least, for a valid pointer).
            const std::size_t size = BufferSize(v.sqltype, v.sqllen);
            buffers[i].assign(size > 0 ? size : 1, 0);
            if (input) {
                const std::size_t n = in.byte();
                for (std::size_t k = 0; k < n && k < size; ++k)
                    buffers[i][k] = static_cast<char>(in.byte());
            }
            v.sqldata = buffers[i].data();
        }
    }
};

}  // namespace

int FuzzSqlClient(const std::uint8_t* data, std::size_t size) {
    Target& t = TheTarget();
    FUZZ_CHECK(t.ok);
    Reader in{data, size};
    const std::uint8_t mode = in.byte();
    const int nin = in.byte() % 6;
    const int nout = in.byte() % 6;
    Descriptor input;
    Descriptor output;
    if ((mode & 2) != 0) input.Build(in, nin, true);
    if ((mode & 4) != 0) output.Build(in, nout, false);
    std::vector<char> text(data + in.pos, data + size);
    text.push_back(0);
    std::string lower(text.data());
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // VACUUM INTO writes a file of the input's choosing.
    if (lower.find("vacuum") != std::string::npos) return 0;

    if (dbcl_in_transaction(&t.ca) == 0) dbcl_begin(&t.ca);
    g_running = true;
    g_steps = 0;
    if ((mode & 1) != 0) {
        dbpp_execute_imm(&t.ca, text.data(), 1);
    } else {
        dbpp_prepare_exec_drop(&t.ca, text.data(), input.da, output.da);
    }
    g_running = false;
    const std::int32_t code = t.ca.sqlcode;
    if (code < 0) {
        char message[512];
        FUZZ_CHECK(sqlerror_message(&t.ca, message, sizeof message) != nullptr);
        FUZZ_CHECK(std::memchr(message, 0, sizeof message) != nullptr);
    } else if (output.da != nullptr) {
        for (int i = 0; i < output.da->sqld; ++i) {
            const SQLVAR& v = output.da->sqlvar[i];
            const bool isNull = v.sqlind != nullptr && *v.sqlind < 0;
            if ((v.sqltype & ~1) == 460 && v.sqllen > 0 && !isNull) {
                FUZZ_CHECK(std::memchr(v.sqldata, 0, static_cast<std::size_t>(v.sqllen)) !=
                           nullptr);
            }
        }
    }
    if (dbcl_in_transaction(&t.ca) != 0) dbcl_rollback(&t.ca);
    return 0;
}

FUZZ_ENTRY(FuzzSqlClient)
