// `export --output PATH` writes through the platform's careful writer, whose
// rules (modes, owners, hard links, loops of links) are tested where it lives
// (tests/host/utility/output_file_rules_posix.cpp): here, that the command
// reaches it for links, FIFOs and devices, reports its failures as the
// tool's, and leaves the file alone when the export itself fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "engine_tool_fixture.h"

namespace dmtest {
namespace {

class OutputFilesTest : public EngineToolTest {
protected:
    void SetUp() override {
        Init();
        Ok({"set", "a", "1"});
        expected_ = Ok({"export"});
    }
    static struct stat Lstat(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
        return info;
    }
    std::string expected_;
};

TEST_F(OutputFilesTest, WritesThroughALinkAndKeepsTheTargetsMode) {
    const std::string target = File("target.csv");
    WriteFile(target, "old");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(symlink("target.csv", File("link.csv").c_str()), 0);
    Ok({"export", "-o", File("link.csv")});
    EXPECT_TRUE(S_ISLNK(Lstat(File("link.csv")).st_mode)) << "the link stays a link";
    EXPECT_EQ(ReadFile(target), expected_);
    EXPECT_EQ(Lstat(target).st_mode & 07777, 0600u);
}

TEST_F(OutputFilesTest, WritesIntoAFifoInPlace) {
    const std::string fifo = File("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = ReadFile(fifo); });
    const ToolResult r = Run({"export", "-o", fifo});
    reader.join();
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(received, expected_);
    EXPECT_TRUE(S_ISFIFO(Lstat(fifo).st_mode));
}

TEST_F(OutputFilesTest, AFailedExportLeavesTheFileAsItWas) {
    // Bytes JSON cannot carry fail the export; a UTF8 server database stores none.
    if (!CarriesAnyBytes(db_)) GTEST_SKIP() << "this database stores only UTF-8";
    const std::string path = File("out.json");
    WriteFile(path, "old");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    Ok({"set", "raw", "\xFF"});
    EXPECT_EQ(Run({"export", "--format", "json", "-o", path}).exit, 1);
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_EQ(Lstat(path).st_mode & 07777, 0640u);
}

TEST_F(OutputFilesTest, AFolderIsRefused) {
    std::filesystem::create_directory(File("folder"));
    const ToolResult r = Run({"export", "-o", File("folder")});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(Matches(r.err, "^dmtavlin: error: cannot write .*folder: Is a directory\n$"))
        << r.err;
}

}  // namespace
}  // namespace dmtest
