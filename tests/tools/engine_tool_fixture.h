// The tool run against a company database on the test's engine: a SQLite
// file, or with DMTAVLIN_TEST_PG a schema of its own on the test server,
// dropped at the end.
#pragma once

#include "tool_fixture.h"

namespace dmtest {

class EngineToolTest : public ToolTest {
protected:
    EngineToolTest() { db_ = FreshLocation(dir_, "company.db"); }
    ~EngineToolTest() override { DropLocation(db_); }

    std::int64_t Count(const std::string& sql) {
        RawDb raw(db_);
        return raw.Scalar(sql);
    }
    // Every value row with its preference's name and user, in a fixed order.
    std::vector<Row> ValueRows() {
        RawDb raw(db_);
        return raw.Query(
            "SELECT a.preference_id, a.preference_name, v.user_name, v.preference_value "
            "FROM cf_pref_attribute_value v JOIN cf_pref_attribute a "
            "ON a.preference_id = v.preference_id "
            "ORDER BY a.preference_id, v.user_name, v.preference_value");
    }
    std::vector<Row> Definitions() {
        RawDb raw(db_);
        return raw.Query(
            "SELECT preference_id, preference_name FROM cf_pref_attribute ORDER BY preference_id");
    }
    std::string IdOf(const std::string& name) {
        return std::to_string(Count(
            "SELECT preference_id FROM cf_pref_attribute WHERE preference_name = '" + name + "'"));
    }
};

}  // namespace dmtest
