// The platform's one careful file writer and its piece-by-piece reader, on
// every platform: a write replaces a file whole or not at all and leaves no
// temporary file, a folder or a read-only file is refused with the reason,
// and a read hands over its input in pieces and stops when told.
// The POSIX rules (links, FIFOs, devices, modes, owners, hard links) are in
// output_file_rules_posix.cpp.
#include <filesystem>

#include "output_file_fixture.h"

namespace dmtest {
namespace {

TEST_F(OutputFileTest, WritesANewFileAndReplacesAnOldOneWhole) {
    const std::string path = File("out.csv");
    EXPECT_EQ(Write(path, "first\n"), "");
    EXPECT_EQ(Read(path), "first\n");
    const std::string large(3 << 20, 'x');  // several pieces of any buffer
    EXPECT_EQ(Write(path, large), "");
    EXPECT_EQ(Read(path), large);
    EXPECT_EQ(Write(path, ""), "");
    EXPECT_EQ(Read(path), "");
    EXPECT_EQ(Names(), (std::set<std::string>{"out.csv"})) << "no temporary file stays";
}

TEST_F(OutputFileTest, RefusesWhatItMustNotReplaceAndLeavesItAsItWas) {
    std::filesystem::create_directory(std::filesystem::u8path(File("folder")));
    EXPECT_TRUE(Write(File("folder"), "x").ends_with("folder: Is a directory"))
        << Write(File("folder"), "x");
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(File("folder"))));

    // A missing folder is named in the reason, and nothing is made.
    const std::string missing = File("absent") + "/out.csv";
    EXPECT_TRUE(Write(missing, "x").starts_with("cannot write " + missing + ": "));
    EXPECT_EQ(Names(), (std::set<std::string>{"folder"}));

    // A file this process may not write (POSIX: no write permission; Windows:
    // marked read-only) keeps its bytes, even though the folder would let a
    // new file take its name.
    const std::string locked = File("locked.csv");
    Put(locked, "old");
    std::filesystem::permissions(std::filesystem::u8path(locked),
                                 std::filesystem::perms::owner_read);
    const std::string refused = Write(locked, "new");
    std::filesystem::permissions(std::filesystem::u8path(locked),
                                 std::filesystem::perms::owner_all);
    if (refused.empty() && Read(locked) == "new") GTEST_SKIP() << "root writes any file";
    EXPECT_EQ(refused, "cannot write " + locked + ": Permission denied");
    EXPECT_EQ(Read(locked), "old");
}

TEST_F(OutputFileTest, ReadsInPiecesAndStopsWhenTold) {
    const std::string path = File("in.txt");
    const std::string text(200000, 'y');
    Put(path, text);
    std::string error;
    std::string all;
    int pieces = 0;
    ASSERT_TRUE(Util::platform::ReadFileInPieces(
        path,
        [&](std::string_view piece) {
            ++pieces;
            all.append(piece);
            return true;
        },
        &error))
        << error;
    EXPECT_EQ(all, text);
    EXPECT_GT(pieces, 1) << "a large file comes in several pieces";

    // Told to stop after the first piece, the read ends there, as a success.
    int taken = 0;
    EXPECT_TRUE(Util::platform::ReadFileInPieces(
        path,
        [&](std::string_view) {
            ++taken;
            return false;
        },
        &error));
    EXPECT_EQ(taken, 1);

    EXPECT_FALSE(Util::platform::ReadFileInPieces(
        File("absent.txt"), [](std::string_view) { return true; }, &error));
    EXPECT_TRUE(error.starts_with("cannot open " + File("absent.txt") + ": ")) << error;
}

}  // namespace
}  // namespace dmtest
