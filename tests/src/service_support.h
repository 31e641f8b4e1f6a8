// Shared pieces of the preference service's tests: a company file with a
// signed-in user and a second connection to check the stored rows, string
// conversions, and the reports, assertions and messages the service emits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DBMgr/dbmgr.h"
#include "Util/diagnostics.h"
#include "Util/status.h"
#include "Util/tstring.h"
#include "support/fixtures.h"

namespace service {

inline Util::TString<> T(const std::string& text) {
    return Util::TString<>(text.c_str(), text.size());
}
inline std::string S(const Util::TString<>& text) {
    return std::string(text.c_str(), text.length());
}

inline std::vector<Util::TString<>> List(const std::vector<std::string>& texts) {
    std::vector<Util::TString<>> out;
    for (const std::string& t : texts) out.push_back(T(t));
    return out;
}
// The service promises no order for list elements: compare sorted.
inline std::vector<std::string> Sorted(const std::vector<Util::TString<>>& values) {
    std::vector<std::string> out;
    for (const Util::TString<>& v : values) out.push_back(S(v));
    std::sort(out.begin(), out.end());
    return out;
}
inline std::vector<std::string> Sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

inline std::int32_t FailedCode() {
    return Util::Status::GetFailed().GetStatusCode();
}

// The stored form of a user name given to the named-user operations.
inline std::string Encoded(const char* userName) {
    return S(DBMgr::IDBFileMgr::EncodeUserName(userName));
}

inline std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// One value row as stored: user name and value (nullopt for NULL).
struct StoredValue {
    std::optional<std::string> user;
    std::optional<std::string> value;
    bool operator==(const StoredValue&) const = default;
};

inline void PrintTo(const StoredValue& v, std::ostream* os) {
    *os << "{" << (v.user ? *v.user : "NULL") << ", " << (v.value ? *v.value : "NULL") << "}";
}

// In the order of Stored::Values (NULL first, then bytewise).
inline std::vector<StoredValue> SortedValues(std::vector<StoredValue> values) {
    std::sort(values.begin(), values.end(), [](const StoredValue& a, const StoredValue& b) {
        return a.user != b.user ? a.user < b.user : a.value < b.value;
    });
    return values;
}

// Reads what the service stored, through a connection of its own.
class Stored {
public:
    explicit Stored(const std::string& path) : db_(path) {}

    // Definition rows carrying exactly `name`.
    std::int64_t Definitions(const std::string& name) {
        return db_.Scalar("SELECT COUNT(*) FROM cf_pref_attribute WHERE preference_name = " +
                          Quote(name));
    }
    std::int64_t AllDefinitions() { return db_.Scalar("SELECT COUNT(*) FROM cf_pref_attribute"); }
    std::int64_t AllValues() { return db_.Scalar("SELECT COUNT(*) FROM cf_pref_attribute_value"); }

    // Every value row of the definition named exactly `name`, sorted.
    std::vector<StoredValue> Values(const std::string& name) {
        std::vector<StoredValue> out;
        for (const dmtest::Row& row :
             db_.Query("SELECT v.user_name, v.preference_value FROM cf_pref_attribute_value v "
                       "JOIN cf_pref_attribute a ON a.preference_id = v.preference_id "
                       "WHERE a.preference_name = " +
                       Quote(name) + " ORDER BY v.user_name, v.preference_value")) {
            out.push_back({row[0], row[1]});
        }
        return out;
    }

    // Every row of both tables, to show that a call changed nothing.
    std::vector<dmtest::Row> Everything() {
        std::vector<dmtest::Row> rows = db_.Query(
            "SELECT 'a', preference_id, abm_id, preference_name, description, company_id "
            "FROM cf_pref_attribute ORDER BY preference_id");
        for (dmtest::Row& row :
             db_.Query("SELECT 'v', preference_id, abm_id, user_name, preference_value, company_id "
                       "FROM cf_pref_attribute_value ORDER BY preference_id, abm_id")) {
            rows.push_back(std::move(row));
        }
        return rows;
    }

    dmtest::RawDb& raw() { return db_; }

private:
    dmtest::RawDb db_;
};

// A company file with "alice" signed in, and its stored rows.
class ServiceTest : public ::testing::Test {
protected:
    ServiceTest() : stored_(file_.path()) {}

    // Reopens the same file as a CIndex file.
    void ReopenAsCIndex() {
        DBMgr::DBManager::CloseCompanyFile();
        const Util::Status opened =
            DBMgr::DBManager::OpenCompanyFile(file_.path().c_str(), DBMgr::kCIndexFile);
        ASSERT_TRUE(opened.Succeeded()) << opened.GetMessage();
    }

    dmtest::CompanyFile file_;
    Stored stored_;
};

// Diagnostics of one kind, from the service's own source file.
inline std::vector<Util::Diagnostic> ServiceRecords(const dmtest::DiagnosticCapture& capture,
                                                    Util::Diagnostic::Kind kind) {
    std::vector<Util::Diagnostic> out;
    for (const Util::Diagnostic& d : capture.OfKind(kind)) {
        if (d.file == "src/dbpreferences") out.push_back(d);
    }
    return out;
}

// Client calls that ran a statement (the transaction's own calls aside).
inline std::size_t StatementCalls(const dmtest::ClientTrace& trace) {
    std::size_t n = 0;
    for (const dmtest::TracedCall& call : trace.calls()) {
        if (call.entry.rfind("dbpp_", 0) == 0) ++n;
    }
    return n;
}

}  // namespace service
