// The company store's partial reads (DBMgr/companystore.h): one preference,
// a page of matching names, the segments of the names below a prefix, and a
// watcher's data version on a connection of its own. A view of a store of
// many thousand names asks for what it shows, not for every row.
//
// Names compare byte for byte in order (the company file's binary order; a
// server database made with the C collation, as ours are), so that a prefix
// is a range of the name index.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <tuple>

#include "DBMgr/companyschema.h"
#include "DBMgr/companystore.h"
#include "dbmgr_internal.h"
#include "sqlrows.h"
#include "store_internal.h"

namespace DBMgr::store {

namespace {

using internal::Sql;
using internal::rows::Column;
using internal::rows::Param;
namespace rows = internal::rows;

// Every read in this file uses this one name, so an `onRow` must not start another read on the
// same connection. Functions that need two reads collect the first result and then begin the
// second.
constexpr const char kQueryCursor[] = "dmtavlin_query_cursor";
// The most definitions one page answers.
constexpr std::size_t kMaxPage = 1000;

// Turns a row reader's failure into the store's wording; `onRow` may have seen some rows by then.
Util::Status ReadWith(SQLCA* ca, const std::string& query, const std::vector<Param>& params,
                      const std::vector<Column>& columns,
                      const std::function<void(const std::vector<rows::Cell>&)>& onRow) {
    const rows::Result r =
        rows::ForEachRow(ca, kQueryCursor, query.c_str(), params, columns, onRow);
    return r ? ReadFailed(*r) : Util::Status::GetSucceeded();
}

// `text` for a LIKE pattern whose escape character is '!'.
std::string LikeEscaped(std::string_view text) {
    // The escape character is escaped too, so that a '!' in the text stands for itself: "5%_a!"
    // becomes "5!%!_a!!".
    std::string out;
    for (char c : text) {
        if (c == '!' || c == '%' || c == '_') out += '!';
        out += c;
    }
    return out;
}

// Changes only a to z, so the bytes of UTF-8 sequences pass through whole. The result is compared
// with UPPER() of a column.
std::string AsciiUpper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The least text above every text that starts with `prefix`, nullopt when
// there is none (a prefix of 0xff bytes only).
std::optional<std::string> PrefixEnd(std::string prefix) {
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
    // Nothing was left after the 0xff bytes were dropped, or the prefix was empty to begin with:
    // no upper bound exists.
    if (prefix.empty()) return std::nullopt;
    // The last byte is below 0xff here, so adding one cannot wrap. "ab" gives "ac", and "a"
    // followed by 0xff gives "b".
    prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

// A WHERE clause on the definitions `d` and its variables, in order.
struct Filter {
    // A condition that is always true lets each further one start with AND, and makes the clause
    // valid when none is added.
    std::string where = " WHERE 1 = 1";
    std::vector<Param> params;

    // The variable's number is the count of variables so far, which keeps names and positions in
    // step. `condition` must end where the value belongs, as in "d.preference_name >= ". Two calls
    // give ":p0" and ":p1".
    void Add(const std::string& condition, std::optional<std::string> value) {
        where += " AND " + condition + ":p" + std::to_string(params.size());
        params.push_back(Param::Text(std::move(value)));
    }
};

// Appends the condition that the names start with `prefix`.
void AddPrefix(Filter& filter, const std::string& prefix) {
    // An empty prefix selects every name, including NULL ones, which a comparison would leave out.
    if (prefix.empty()) return;
    filter.Add("d.preference_name >= ", prefix);
    // The prefix "ab" becomes the range from "ab" up to but not including "ac". Without an upper
    // bound the lower one stands alone.
    if (std::optional<std::string> end = PrefixEnd(prefix)) {
        filter.Add("d.preference_name < ", std::move(end));
    }
}

// The prefix and the text must both match. The text is looked for anywhere in the chosen field,
// with ASCII letters compared regardless of case, and its characters have no pattern meaning.
Filter FilterOf(const NameQuery& query) {
    Filter filter;
    AddPrefix(filter, query.prefix);
    if (query.text.empty()) return filter;
    std::string like(1, '%');
    like += LikeEscaped(AsciiUpper(query.text));
    like += '%';
    // Numbered after the prefix's variables: ":p0" without a prefix, ":p2" after a range with both
    // bounds. Its value is pushed at the end of the function, so no other variable may be added in
    // between.
    const std::string match = " LIKE :p" + std::to_string(filter.params.size()) + " ESCAPE '!'";
    if (query.field == NameQuery::Field::kName) {
        filter.where += " AND UPPER(d.preference_name)" + match;
    } else {
        const char* column =
            query.field == NameQuery::Field::kValue ? "preference_value" : "user_name";
        // One pass over the values (a semi-join), not a probe per definition.
        filter.where += Sql(" AND d.preference_id IN (SELECT v.preference_id FROM {val} v WHERE "
                            "UPPER(v.") +
                        column + ")" + match + ")";
    }
    filter.params.push_back(Param::Text(std::move(like)));
    return filter;
}

// COUNT(*) answers exactly one row, so `*count` is set whenever this succeeds.
Util::Status CountWhere(SQLCA* ca, const Filter& filter, std::int64_t* count) {
    return ReadWith(ca, Sql("SELECT COUNT(*) FROM {def} d") + filter.where, filter.params,
                    {{Column::Kind::kInt64}},
                    [&](const std::vector<rows::Cell>& row) { *count = row[0].number; });
}

// The levels of the definitions `ids` (in that order) with their counts.
Util::Status LevelsOf(SQLCA* ca,
                      const std::vector<std::pair<std::int32_t, std::optional<std::string>>>& ids,
                      std::vector<LevelCount>* out) {
    // An empty list would produce "IN ()", which is not valid SQL.
    if (ids.empty()) return Util::Status::GetSucceeded();
    std::string list;
    // The ids are integers, so they can go into the statement as text without quoting or
    // variables.
    for (const auto& [id, name] : ids) list += (list.empty() ? "" : ", ") + std::to_string(id);
    std::map<std::int32_t, std::vector<std::pair<std::optional<std::string>, std::int64_t>>> found;
    Util::Status status = ReadWith(
        ca,
        Sql("SELECT v.preference_id, v.user_name, COUNT(*) FROM {val} v WHERE v.preference_id "
            "IN (") +
            list + ") GROUP BY v.preference_id, v.user_name",
        {}, {{Column::Kind::kInt32}, {Column::Kind::kText, kUserNameBytes}, {Column::Kind::kInt64}},
        [&](const std::vector<rows::Cell>& row) {
            found[static_cast<std::int32_t>(row[0].number)].emplace_back(rows::TextOf(row[1]),
                                                                         row[2].number);
        });
    if (status.Failed()) return status;
    // Walks `ids` rather than the query's result, which comes in no promised order, so the page
    // keeps its order by name.
    for (const auto& [id, name] : ids) {
        // Creates an empty entry for a definition that has no value rows.
        auto& levels = found[id];
        // Such a definition still appears, as one level without a user and with a count of 0; the
        // loop below then adds nothing for it.
        if (levels.empty()) out->push_back({id, name, std::nullopt, 0});
        // An empty optional sorts before any text, so the level with a NULL user name comes first
        // and the named users follow in byte order.
        std::sort(levels.begin(), levels.end());
        for (const auto& [user, values] : levels) out->push_back({id, name, user, values});
    }
    return Util::Status::GetSucceeded();
}

}  // namespace

namespace {

// Both preference tables' rows have one shape: an id, the record id, two
// texts (of these widths) and the company; `Row` is Definition or ValueRow.
std::vector<Column> TableRowColumns(std::size_t firstBytes, std::size_t secondBytes) {
    // The order must match the column lists of the SELECT statements in ReadDefinitionRows and the
    // positions TableRowOf reads. None of the texts may be cut, so one that is too long fails the
    // read.
    return {{Column::Kind::kInt32},
            {Column::Kind::kText, kAbmIdBytes},
            {Column::Kind::kText, firstBytes},
            {Column::Kind::kText, secondBytes},
            {Column::Kind::kInt32}};
}

// Fills `Row` by position, so both row types must declare their members in this order.
template <class Row>
Row TableRowOf(const std::vector<rows::Cell>& row) {
    return {static_cast<std::int32_t>(row[0].number), rows::TextOf(row[1]), rows::TextOf(row[2]),
            rows::TextOf(row[3]), static_cast<std::int32_t>(row[4].number)};
}

// The definitions `filter` selects whose name `keep` takes, by id, and their
// value rows ordered as a Snapshot orders them.
Util::Status ReadDefinitionRows(SQLCA* ca, const Filter& filter,
                                const std::function<bool(const std::string&)>& keep,
                                std::vector<Definition>* definitionsOut,
                                std::vector<ValueRow>* valuesOut) {
    // Both results are gathered locally and moved out at the end, so a failure in any of the reads
    // leaves the caller's vectors as they were.
    std::vector<Definition> definitions;
    Util::Status status = ReadWith(
        ca,
        Sql("SELECT d.preference_id, d.abm_id, d.preference_name, d.description, d.company_id "
            "FROM {def} d") +
            filter.where,
        filter.params, TableRowColumns(kNameBytes, kNameBytes),
        [&](const std::vector<rows::Cell>& row) {
            // Skipping a row here also skips its values, which are read only for the definitions
            // kept.
            if (row[2].null || !keep(row[2].text)) return;
            definitions.push_back(TableRowOf<Definition>(row));
        });
    if (status.Failed()) return status;
    std::sort(definitions.begin(), definitions.end(),
              [](const Definition& a, const Definition& b) { return a.id < b.id; });
    std::vector<ValueRow> values;
    // One query per definition, begun only after the first read has closed the shared cursor.
    for (const Definition& definition : definitions) {
        // The library's own list read: by the level's index, in its order.
        status = ReadWith(
            ca,
            Sql("SELECT preference_id, abm_id, user_name, preference_value, company_id FROM {val} "
                "WHERE preference_id = :p0"),
            {Param::Int32(definition.id)}, TableRowColumns(kUserNameBytes, kValueBytes),
            [&](const std::vector<rows::Cell>& row) {
                values.push_back(TableRowOf<ValueRow>(row));
            });
        if (status.Failed()) return status;
    }
    // Orders by definition, then by user with NULL first. Being stable, the sort keeps rows of the
    // same definition and user in the order in which the engine returned them.
    std::stable_sort(values.begin(), values.end(), [](const ValueRow& a, const ValueRow& b) {
        return std::tie(a.preferenceId, a.userName) < std::tie(b.preferenceId, b.userName);
    });
    *definitionsOut = std::move(definitions);
    *valuesOut = std::move(values);
    return Util::Status::GetSucceeded();
}

}  // namespace

// A name nobody defined gives two empty vectors and success. Several definitions may share a name,
// and all of them are returned. For "x" the query also selects a stored "x " with a trailing
// blank, which the byte comparison then drops.
Util::Status ReadPreference(IDBFileMgr& file, const std::string& name,
                            std::vector<Definition>* definitions, std::vector<ValueRow>* values) {
    Filter filter;
    filter.Add("d.preference_name = ", name);
    // The column ignores trailing blanks; the name must be the same bytes.
    return ReadDefinitionRows(
        file.GetSQLCA(), filter, [&](const std::string& stored) { return stored == name; },
        definitions, values);
}

Util::Status ReadNamesBelow(IDBFileMgr& file, const std::string& prefix,
                            std::vector<Definition>* definitions, std::vector<ValueRow>* values) {
    Filter filter;
    AddPrefix(filter, prefix);
    return ReadDefinitionRows(
        file.GetSQLCA(), filter,
        [&](const std::string& stored) { return stored.compare(0, prefix.size(), prefix) == 0; },
        definitions, values);
}

// Counts first, then reads one page of definitions and the levels of just those. Each figure is a
// statement of its own, so they agree with each other only if the data does not change in between.
// `*out` is set once everything has succeeded.
Util::Status FindNames(IDBFileMgr& file, const NameQuery& query, NamePage* out) {
    SQLCA* ca = file.GetSQLCA();
    const Filter filter = FilterOf(query);
    NamePage page;
    Util::Status status = CountWhere(ca, filter, &page.total);
    if (status.Failed()) return status;
    if (!query.seek.empty()) {
        // A copy, so that the bound on the name affects this count and not the page. The count of
        // matching names below `seek` is the offset at which `seek` stands or would stand.
        Filter before = filter;
        before.Add("d.preference_name < ", query.seek);
        status = CountWhere(ca, before, &page.before);
        if (status.Failed()) return status;
    }
    if (query.countValues) {
        // The filter's conditions all refer to the definitions as `d`, which is why they also fit
        // inside this subquery.
        status = ReadWith(ca,
                          Sql("SELECT COUNT(*) FROM {val} v WHERE v.preference_id IN (SELECT "
                              "d.preference_id FROM {def} d") +
                              filter.where + ")",
                          filter.params, {{Column::Kind::kInt64}},
                          [&](const std::vector<rows::Cell>& row) { page.values = row[0].number; });
        if (status.Failed()) return status;
    }
    const std::size_t limit = std::min(query.limit, kMaxPage);
    std::vector<std::pair<std::int32_t, std::optional<std::string>>> ids;
    // Skips the query when it could not return a row; the total and the other counts are still
    // answered.
    if (limit > 0 && query.offset < static_cast<std::size_t>(page.total)) {
        // The id settles the order of equal names; without it, a row could show up on two pages or
        // on none. An offset of 20 with a limit of 10 answers the 21st to the 30th name.
        status = ReadWith(
            ca,
            Sql("SELECT d.preference_id, d.preference_name FROM {def} d") + filter.where +
                " ORDER BY d.preference_name, d.preference_id LIMIT " + std::to_string(limit) +
                " OFFSET " + std::to_string(query.offset),
            filter.params, {{Column::Kind::kInt32}, {Column::Kind::kText, kNameBytes}},
            [&](const std::vector<rows::Cell>& row) {
                ids.emplace_back(static_cast<std::int32_t>(row[0].number), rows::TextOf(row[1]));
            });
        if (status.Failed()) return status;
    }
    status = LevelsOf(ca, ids, &page.levels);
    if (status.Failed()) return status;
    *out = std::move(page);
    return Util::Status::GetSucceeded();
}

// With the prefix "/a/" and the separator '/', the names "/a/b", "/a/b/c" and "/a/d/e" give "b"
// with 2 names, both leaf and branch, and "d" with 1 name, branch only. A name equal to the prefix
// counts under an empty segment.
Util::Status ListSegments(IDBFileMgr& file, const std::string& prefix, char separator,
                          std::vector<NameSegment>* out) {
    Filter filter;
    AddPrefix(filter, prefix);
    // Merges the names that share a segment and returns the segments in byte order.
    std::map<std::string, NameSegment> segments;
    Util::Status status = ReadWith(
        file.GetSQLCA(), Sql("SELECT d.preference_name FROM {def} d") + filter.where, filter.params,
        {{Column::Kind::kText, kNameBytes}}, [&](const std::vector<rows::Cell>& row) {
            if (row[0].null || row[0].text.compare(0, prefix.size(), prefix) != 0) return;
            const std::string rest = row[0].text.substr(prefix.size());
            const std::size_t at = rest.find(separator);
            // Without a separator `at` is npos, and substr then takes the whole rest.
            NameSegment& segment = segments[rest.substr(0, at)];
            ++segment.names;
            (at == std::string::npos ? segment.leaf : segment.branch) = true;
        });
    if (status.Failed()) return status;
    // Cleared only after the read has succeeded, so a failure leaves the earlier list in place.
    out->clear();
    for (auto& [text, segment] : segments) {
        segment.segment = text;
        out->push_back(std::move(segment));
    }
    return Util::Status::GetSucceeded();
}

// Held through a pointer, so the SQLCA keeps its address for as long as the connection uses it.
struct VersionWatch::Connection {
    SQLCA ca{};
};

// Also runs for a watch whose connect failed, hence the test that there is a connection to close.
VersionWatch::~VersionWatch() {
    if (connection_ != nullptr && dbcl_is_connected(&connection_->ca) != 0) {
        dbcl_disconnect(&connection_->ca);
    }
}

Util::Status VersionWatch::Open(const std::string& location, std::unique_ptr<VersionWatch>* out) {
    std::unique_ptr<VersionWatch> watch(new VersionWatch());
    watch->connection_ = std::make_unique<Connection>();
    SQLCA* ca = &watch->connection_->ca;
    // Copies five characters without the terminator; the rest of the structure is already zero
    // from its initializer.
    std::memcpy(ca->sqlcaid, "SQLCA", 5);
    ca->sqlcabc = sizeof(SQLCA);
    if (dbcl_connect(ca, location.c_str(), DBCL_CONNECT_READ_ONLY) != 0) {
        // Code and message are taken while the SQLCA still exists: returning destroys `watch`, and
        // `*out` keeps its old value.
        const rows::Failure f{"connect", ca->sqlcode, rows::EngineMessage(ca), 0, 0};
        return StoreFailure("connecting to watch the data version", f);
    }
    *out = std::move(watch);
    return Util::Status::GetSucceeded();
}

Util::Status VersionWatch::Version(std::int64_t* version) {
    SQLCA* ca = &connection_->ca;
    // Read into a local first, so `*version` changes only on success.
    std::int64_t v = 0;
    if (dbcl_data_version(ca, &v) != 0) {
        const rows::Failure f{"execute", ca->sqlcode, rows::EngineMessage(ca), 0, 0};
        return StoreFailure("reading the data version", f);
    }
    *version = v;
    return Util::Status::GetSucceeded();
}

// Answers the highest change id, 0 when the history is kept but empty, and nullopt when it is
// switched off or its table does not exist. With the property at "off" and a highest id of 42, the
// answer is nullopt; without the property, it is 42.
Util::Status VersionWatch::LatestChange(std::optional<std::int64_t>* changeId) {
    SQLCA* ca = &connection_->ca;
    bool off = false;
    std::int64_t latest = 0;
    // One statement answers two kinds of row: the property's text beside a 0, and a NULL beside
    // the highest id. The NULL tells them apart, so their order does not matter.
    const std::string query =
        Sql(std::string("SELECT property_value, 0 FROM {file} WHERE property = '") +
            schema::kHistoryProperty + "' UNION ALL SELECT NULL, MAX(change_id) FROM " +
            schema::kHistoryTable);
    const rows::Result r = rows::ForEachRow(ca, kQueryCursor, query.c_str(),
                                            {{Column::Kind::kText, 255}, {Column::Kind::kInt64}},
                                            [&](const std::vector<rows::Cell>& row) {
                                                if (!row[0].null) off = off || row[0].text == "off";
                                                // MAX over an empty table is NULL, and `latest` then
                                                // stays 0.
                                                if (row[0].null && !row[1].null)
                                                    latest = row[1].number;
                                            });
    // A missing table is taken as a file without a history, not as a failed read; other errors are
    // still reported.
    if (r && r->sqlcode == DBCL_SQLCODE_TABLE_NOT_FOUND) {
        off = true;
    } else if (r) {
        return ReadFailed(*r);
    }
    *changeId = off ? std::nullopt : std::optional<std::int64_t>(latest);
    return Util::Status::GetSucceeded();
}

}  // namespace DBMgr::store
