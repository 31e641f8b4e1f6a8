// A private temporary folder for the tests of the platform's file reading
// and writing (output_file_test.cpp, output_file_rules_posix.cpp), with
// helpers that reach the files through the platform layer itself.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "Util/platform.h"

namespace dmtest {

class OutputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(Util::platform::MakeTemporaryFolder("dmtavlin-files-", &dir_, &error)) << error;
    }
    void TearDown() override { Util::platform::RemoveTree(dir_); }

    std::string File(const std::string& name) const { return Util::platform::JoinPath(dir_, name); }
    // Writes through the writer under test; the error is "" on success.
    std::string Write(const std::string& path, std::string_view text) const {
        std::string error;
        const bool ok = Util::platform::WriteOutputFile(path, text, &error);
        EXPECT_EQ(ok, error.empty()) << "an answer and its reason disagree: " << error;
        return error;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void Put(const std::string& path, const std::string& text) {
        std::ofstream(std::filesystem::u8path(path), std::ios::binary) << text;
    }
    // The names in the folder: a temporary file left behind shows here.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::u8path(dir_))) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    std::string dir_;
};

}  // namespace dmtest
