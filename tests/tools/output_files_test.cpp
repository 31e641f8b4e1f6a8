// `export --output PATH` writes where a shell redirection would: through
// symbolic links, into FIFOs and devices in place, and over a regular file
// without widening its permissions or changing its owner. Device nodes and
// owners need root; those cases skip themselves otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <set>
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

TEST_F(OutputFilesTest, WritesThroughSymbolicLinks) {
    const std::string target = File("target.csv");
    WriteFile(target, "old");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(symlink("target.csv", File("link.csv").c_str()), 0);  // relative
    std::filesystem::create_directory(File("sub"));
    ASSERT_EQ(symlink("../link.csv", File("sub/chain.csv").c_str()), 0);  // a link to a link
    ASSERT_EQ(symlink("absent.csv", File("dangling.csv").c_str()), 0);

    for (const char* path : {"link.csv", "sub/chain.csv"}) {
        SCOPED_TRACE(path);
        WriteFile(target, "old");
        Ok({"export", "-o", File(path)});
        EXPECT_TRUE(S_ISLNK(Lstat(File(path)).st_mode)) << "the link stays a link";
        EXPECT_EQ(ReadFile(target), expected_);
        EXPECT_EQ(Lstat(target).st_mode & 07777, 0600u);
    }
    // A dangling link gets its target created, as a redirection would.
    Ok({"export", "-o", File("dangling.csv")});
    EXPECT_TRUE(S_ISLNK(Lstat(File("dangling.csv")).st_mode));
    EXPECT_EQ(ReadFile(File("absent.csv")), expected_);
    // No temporary file is left beside them.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("company.db", 0) != 0) names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"absent.csv", "dangling.csv", "link.csv", "sub",
                                            "target.csv"}));
}

TEST_F(OutputFilesTest, WritesFifosAndDevicesInPlace) {
    const std::string fifo = File("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
    });
    const ToolResult r = Run({"export", "-o", fifo});
    reader.join();
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(received, expected_);
    EXPECT_TRUE(S_ISFIFO(Lstat(fifo).st_mode));

    // Device nodes of our own (as /dev/null and /dev/full are), so that a fault here
    // could never replace the machine's.
    const std::string null = File("null");
    const std::string full = File("full");
    if (mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
        GTEST_SKIP() << "making device nodes needs root";
    }
    Ok({"export", "-o", null});
    EXPECT_TRUE(S_ISCHR(Lstat(null).st_mode));
    const ToolResult failed = Run({"export", "-o", full});
    EXPECT_EQ(failed.exit, 1);
    EXPECT_TRUE(Matches(failed.err,
                        "^dmtavlin: error: cannot write .*full: No space left on "
                        "device\n$"))
        << failed.err;
    EXPECT_TRUE(S_ISCHR(Lstat(full).st_mode)) << "the device is still a device";
}

TEST_F(OutputFilesTest, AReplacedFileKeepsItsModeAndOwner) {
    struct Case {
        mode_t mode;
        mode_t kept;
    };
    // Set-id and sticky bits are dropped: a written file never gains a right.
    const Case cases[] = {{0600, 0600}, {0640, 0640}, {0444, 0444}, {0604, 0604}, {06755, 0755}};
    const std::string path = File("out.csv");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        WriteFile(path, "old");
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        Ok({"export", "-o", path});
        EXPECT_EQ(ReadFile(path), expected_);
        EXPECT_EQ(Lstat(path).st_mode & 07777, c.kept);
    }

    // A new file gets 0666 less the umask, never more.
    const mode_t previous = umask(077);
    Ok({"export", "-o", File("new.csv")});
    umask(previous);
    EXPECT_EQ(Lstat(File("new.csv")).st_mode & 07777, 0600u);

    // Several hard links stay one file.
    WriteFile(path, "old");
    ASSERT_EQ(link(path.c_str(), File("other-name.csv").c_str()), 0);
    Ok({"export", "-o", path});
    EXPECT_EQ(ReadFile(File("other-name.csv")), expected_);
    EXPECT_EQ(Lstat(path).st_ino, Lstat(File("other-name.csv")).st_ino);
    ASSERT_EQ(unlink(File("other-name.csv").c_str()), 0);

    // A failed export leaves the file as it was (bytes JSON cannot carry fail it; a UTF8
    // server database stores none).
    if (CarriesAnyBytes(db_)) {
        Ok({"set", "raw", "\xFF"});
        WriteFile(path, "old");
        EXPECT_EQ(Run({"export", "--format", "json", "-o", path}).exit, 1);
        EXPECT_EQ(ReadFile(path), "old");
    }

    if (geteuid() != 0) GTEST_SKIP() << "owners other than our own need root";
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    Ok({"export", "--format", "csv", "-o", path});
    const struct stat info = Lstat(path);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_NE(ReadFile(path), "old");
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
