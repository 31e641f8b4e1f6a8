// Reads cf_pref_attribute with a count of each definition's value rows, on the
// active file's connection.
#include "definitions.h"

#include <cstring>
#include <memory>

#include "SQLClient/sqlclient.h"
#include "terminal.h"

namespace dmtavlin {

namespace {

// The module name and the number that prepare fills in identify the statement to declare and to
// the drop; the cursor name ties open, fetch and close together.
constexpr char kModule[] = "DmtavlinDefinitions";
constexpr char kCursor[] = "DefinitionsCursor";
// The outer join keeps definitions without value rows. Their v.preference_id is NULL, which COUNT
// of that column skips, so they report 0 where COUNT(*) would report 1.
constexpr char kStatement[] =
    "SELECT a.preference_id, a.preference_name, COUNT(v.preference_id) "
    "FROM cf_pref_attribute a LEFT OUTER JOIN cf_pref_attribute_value v "
    "ON v.preference_id = a.preference_id "
    "GROUP BY a.preference_id, a.preference_name ORDER BY a.preference_id";
// preference_name is at most 2047 bytes; one more for the terminator.
constexpr std::int16_t kNameBytes = 2048;

// The failure of the statement's last step, with the engine's message.
ToolError Failed(SQLCA* ca, const char* step) {
    // The text is copied into the returned error, so nothing points into this buffer afterwards. A
    // null message leaves just the SQLCODE.
    char buffer[512];
    const char* message = sqlerror_message(ca, buffer, sizeof buffer);
    return Failure(std::string("cannot read the definitions of the company file (") + step +
                   ": SQLCODE " + std::to_string(ca->sqlcode) +
                   (message != nullptr ? std::string(": ") + message : std::string()) + ")");
}

void Bind(SQLVAR& var, std::int16_t type, std::int16_t length, void* data,
          std::int16_t* indicator) {
    var.sqltype = type;
    var.sqllen = length;
    var.sqldata = data;
    var.sqlind = indicator;
}

}  // namespace

std::vector<Definition> ReadDefinitions(DBMgr::IDBFileMgr& file) {
    SQLCA* ca = file.GetSQLCA();
    if (ca == nullptr) throw Failure("the company file has no connection");
    std::unique_ptr<SQLDA, void (*)(SQLDA*)> out(alloc_sqlda_noind(3), free_sqlda_noind);
    if (out == nullptr) throw Failure("out of memory");
    out->sqld = 3;

    std::string text(kStatement);
    std::int16_t number = 0;
    dbpp_prepare_describe_16(ca, nullptr, kModule, &number, text.data(), nullptr, nullptr, 3, 0, 2);
    // Checked before the Dropper exists, so a failed prepare drops nothing.
    if (ca->sqlcode < 0) throw Failed(ca, "prepare");
    // The statement is dropped on every way out, and the cursor with it.
    struct Dropper {
        SQLCA* ca;
        std::int16_t* number;
        ~Dropper() { dbpp_dropstmt(ca, nullptr, kModule, number); }
    } dropper{ca, &number};

    dbpp_declare(ca, kCursor, nullptr, kModule, &number, 0x4002);
    if (ca->sqlcode < 0) throw Failed(ca, "declare");
    dbpp_open(ca, kCursor, nullptr, nullptr, nullptr, nullptr, 0, 0, 1);
    if (ca->sqlcode < 0) throw Failed(ca, "open");

    std::vector<Definition> definitions;
    // Bound once and overwritten by each fetch, so these variables must stay in place until the
    // loop ends.
    std::int32_t id = 0;
    auto name = std::make_unique<char[]>(kNameBytes);
    std::int64_t values = 0;
    std::int16_t nameIndicator = 0;
    Bind(out->sqlvar[0], DT_INT, 4, &id, nullptr);
    // The odd type code announces an indicator, which is how a NULL name is told from an empty
    // one.
    Bind(out->sqlvar[1], DT_STRING + 1, kNameBytes, name.get(), &nameIndicator);
    Bind(out->sqlvar[2], DT_BIGINT, 8, &values, nullptr);
    for (;;) {
        name[0] = 0;
        dbpp_fetch(ca, kCursor, 2, 1, out.get(), 0, 0);
        // The end of the rows is a positive code, so it needs its own test; other positive codes
        // are warnings and the row is kept.
        if (ca->sqlcode == DBCL_SQLCODE_NOT_FOUND) break;
        if (ca->sqlcode < 0) {
            // Built before the close, which reports through the same SQLCA and would replace the
            // fetch's code and message.
            const ToolError failed = Failed(ca, "fetch");
            dbpp_close(ca, kCursor);
            throw failed;
        }
        Definition d;
        d.id = id;
        // A negative indicator means NULL and leaves the name empty. strnlen keeps the scan inside
        // the buffer even without a terminator.
        if (nameIndicator >= 0) d.name.assign(name.get(), strnlen(name.get(), kNameBytes));
        d.values = values;
        definitions.push_back(std::move(d));
    }
    dbpp_close(ca, kCursor);
    return definitions;
}

}  // namespace dmtavlin
