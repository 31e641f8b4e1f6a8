// The POSIX rules of the platform's file writer: it writes where a shell
// redirection would, through symbolic links, into FIFOs and devices in
// place, and over a regular file without widening its permissions or
// changing its owner or its hard links. Device nodes and other owners need
// root; those cases skip themselves otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <thread>

#include "output_file_fixture.h"

namespace dmtest {
namespace {

struct stat Lstat(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info;
}

TEST_F(OutputFileTest, WritesThroughSymbolicLinks) {
    const std::string target = File("target.csv");
    Put(target, "old");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(symlink("target.csv", File("link.csv").c_str()), 0);  // relative
    std::filesystem::create_directory(File("sub"));
    ASSERT_EQ(symlink("../link.csv", File("sub/chain.csv").c_str()), 0);  // a link to a link
    ASSERT_EQ(symlink("absent.csv", File("dangling.csv").c_str()), 0);

    for (const char* path : {"link.csv", "sub/chain.csv"}) {
        SCOPED_TRACE(path);
        Put(target, "old");
        EXPECT_EQ(Write(File(path), path), "");
        EXPECT_TRUE(S_ISLNK(Lstat(File(path)).st_mode)) << "the link stays a link";
        EXPECT_EQ(Read(target), path);
        EXPECT_EQ(Lstat(target).st_mode & 07777, 0600u);
    }
    // A dangling link gets its target created, as a redirection would.
    EXPECT_EQ(Write(File("dangling.csv"), "made"), "");
    EXPECT_TRUE(S_ISLNK(Lstat(File("dangling.csv")).st_mode));
    EXPECT_EQ(Read(File("absent.csv")), "made");
    // A loop of links is refused by name.
    ASSERT_EQ(symlink("loop-b", File("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", File("loop-b").c_str()), 0);
    EXPECT_TRUE(Write(File("loop-a"), "x").starts_with("cannot follow the link "));
    EXPECT_EQ(Names(), (std::set<std::string>{"absent.csv", "dangling.csv", "link.csv", "loop-a",
                                              "loop-b", "sub", "target.csv"}))
        << "no temporary file is left beside them";
}

TEST_F(OutputFileTest, WritesFifosAndDevicesInPlace) {
    const std::string fifo = File("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string text(100000, 'f');  // more than a pipe holds at once
    std::string received;
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
    });
    const std::string error = Write(fifo, text);
    reader.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(received, text);
    EXPECT_TRUE(S_ISFIFO(Lstat(fifo).st_mode));

    // Device nodes of our own (as /dev/null and /dev/full are), so that a
    // fault here could never replace the machine's.
    const std::string null = File("null");
    const std::string full = File("full");
    if (mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
        GTEST_SKIP() << "making device nodes needs root";
    }
    EXPECT_EQ(Write(null, text), "");
    EXPECT_TRUE(S_ISCHR(Lstat(null).st_mode));
    EXPECT_EQ(Write(full, text), "cannot write " + full + ": No space left on device");
    EXPECT_TRUE(S_ISCHR(Lstat(full).st_mode)) << "the device is still a device";
}

TEST_F(OutputFileTest, AReplacedFileKeepsItsModeOwnerAndLinks) {
    struct Case {
        mode_t mode;
        mode_t kept;
    };
    // Set-id and sticky bits are dropped: a written file never gains a right.
    const Case cases[] = {{0600, 0600}, {0640, 0640}, {0444, 0444}, {0604, 0604}, {06755, 0755}};
    const std::string path = File("out.csv");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Put(path, "old");
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        const std::string error = Write(path, "new");
        if (c.mode == 0444 && geteuid() != 0) {
            EXPECT_EQ(error, "cannot write " + path + ": Permission denied");
            EXPECT_EQ(Read(path), "old");
            continue;
        }
        EXPECT_EQ(error, "");
        EXPECT_EQ(Read(path), "new");
        EXPECT_EQ(Lstat(path).st_mode & 07777, c.kept);
    }

    // A new file gets 0666 less the umask, never more.
    const mode_t previous = umask(077);
    EXPECT_EQ(Write(File("new.csv"), "new"), "");
    umask(previous);
    EXPECT_EQ(Lstat(File("new.csv")).st_mode & 07777, 0600u);

    // Several hard links stay one file.
    Put(path, "old");
    ASSERT_EQ(link(path.c_str(), File("other-name.csv").c_str()), 0);
    EXPECT_EQ(Write(path, "linked"), "");
    EXPECT_EQ(Read(File("other-name.csv")), "linked");
    EXPECT_EQ(Lstat(path).st_ino, Lstat(File("other-name.csv")).st_ino);
    ASSERT_EQ(unlink(File("other-name.csv").c_str()), 0);

    // A folder that refuses new files still lets a file it holds be rewritten.
    ASSERT_EQ(chmod(dir_.c_str(), 0500), 0);
    const std::string inPlace = Write(path, "in place");
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    EXPECT_EQ(inPlace, "");
    EXPECT_EQ(Read(path), "in place");

    if (geteuid() != 0) GTEST_SKIP() << "owners other than our own need root";
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(Write(path, "owned"), "");
    const struct stat info = Lstat(path);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(Read(path), "owned");
}

}  // namespace
}  // namespace dmtest
