// Shared pieces of the record tests; see records_support.h.
#include "records_support.h"

namespace records_test {

// Supplies the record tests with two kinds of help: readers that reduce library state to plain
// values a test can compare, and fixture methods that write or read rows through raw_, going round
// the library. A definition goes in first, because AddValue takes the id that AddDefinition
// answers. Lookups that find nothing answer null or nullopt, while One reports a test failure.
SQLCA* ActiveSqlca() {
    DBMgr::IDBFileMgr* file = DBMgr::DBManager::GetActiveFileMgr();
    return file != nullptr ? file->GetSQLCA() : nullptr;
}

std::optional<std::int32_t> ExtendedError(const Util::Status& status) {
    const Util::Status::Attribute* a = status.FindAttribute("DMExtendedError");
    // A text attribute answers nullopt just as a missing one does, so number is read only for the
    // other kinds.
    if (a == nullptr || a->kind == Util::Status::AttributeKind::kText) return std::nullopt;
    return a->number;
}

std::vector<dmtest::TracedCall> StatementCalls(const dmtest::ClientTrace& trace) {
    std::vector<dmtest::TracedCall> out;
    for (const dmtest::TracedCall& c : trace.calls()) {
        if (c.entry.rfind("dbpp_", 0) == 0) out.push_back(c);
    }
    return out;
}

void ExpectShape(int count, const std::vector<dmtest::TracedVar>& vars,
                 const std::vector<Var>& expected, const char* which) {
    SCOPED_TRACE(which);
    // An empty list stands for no descriptor at all; a descriptor with 0 entries would fail here.
    if (expected.empty()) {
        EXPECT_EQ(count, -1) << "no descriptor expected";
        return;
    }
    // ASSERT leaves the function on a mismatch, before the loop indexes both vectors with one
    // counter.
    ASSERT_EQ(count, static_cast<int>(expected.size()));
    ASSERT_EQ(vars.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(vars[i].sqltype, expected[i].sqltype);
        EXPECT_EQ(vars[i].sqllen, expected[i].sqllen);
        EXPECT_EQ(vars[i].is_null, expected[i].is_null);
    }
}

std::int32_t RecordsTest::AddDefinition(const std::string& name) {
    raw_.Exec(
        "INSERT INTO cf_pref_attribute (abm_id, preference_name, company_id) VALUES "
        "('raw', '" +
        name + "', 0)");
    // Looks up by name alone: a second row of that name makes Scalar report a failure and answer
    // -1.
    return static_cast<std::int32_t>(raw_.Scalar(
        "SELECT preference_id FROM cf_pref_attribute WHERE preference_name = '" + name + "'"));
}

void RecordsTest::AddValue(std::int32_t id, const char* user, const char* value) {
    auto quoted = [](const char* text) {
        return text == nullptr ? std::string("NULL") : std::string("'").append(text).append("'");
    };
    raw_.Exec(
        "INSERT INTO cf_pref_attribute_value (preference_id, abm_id, user_name, "
        "preference_value, company_id) VALUES (" +
        std::to_string(id) + ", 'raw', " + quoted(user) + ", " + quoted(value) + ", 0)");
}

std::string RecordsTest::One(const std::string& sql) {
    std::vector<dmtest::Row> rows = raw_.Query(sql);
    if (rows.size() != 1 || rows[0].size() != 1) {
        ADD_FAILURE() << sql << ": " << rows.size() << " rows";
        return "?";
    }
    return rows[0][0].value_or("NULL");
}

}  // namespace records_test
