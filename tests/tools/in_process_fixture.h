// A new company file (a schema of the test server on the PostgreSQL pass)
// for tests that call the tool's code in-process, with the tool's options
// naming it and "alice" to sign in.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "session.h"
#include "support/fixtures.h"

namespace dmtest {

class InProcessToolTest : public ::testing::Test {
protected:
    InProcessToolTest() {
        Util::Status created = DBMgr::DBManager::CreateCompanyFile(location_.c_str());
        EXPECT_TRUE(created.Succeeded()) << created.GetMessage();
        DBMgr::DBManager::CloseCompanyFile();
        options_.location = location_;
        options_.shown = location_;
        options_.server = OnPostgres();
        options_.user = "alice";
    }
    ~InProcessToolTest() override { DropLocation(location_); }

    TempDir dir_;
    std::string location_ = FreshLocation(dir_, "company.db");
    dmtavlin::GlobalOptions options_;
};

}  // namespace dmtest
