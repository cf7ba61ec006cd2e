/*
 * Runs the platform path helpers against real files in a throwaway folder: splitting and joining
 * path strings, case-sensitive comparison, how the existence checks treat links, FIFOs and
 * dangling links, attribute bits taken from POSIX modes, the program folder, the choice of
 * temporary folder, and the CRLF text of a string list. Each test makes its own TempDir, so no
 * test depends on another. TEMP and TMPDIR are set through ScopedEnv objects held in separate
 * blocks.
 */
#include "platform/Paths.h"
#include "platform/Exceptions.h"
#include "platform/OpenFolder.h"
#include "platform/StringList.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(Paths, DirectoryPartKeepsTheTrailingSeparator) {
    // ExtractFilePath keeps everything up to and including the last '/'. So "/report.doc" gives
    // "/", and a name with no '/' gives "".
    EXPECT_EQ(ExtractFilePath("/home/ann/report.doc"), "/home/ann/");
    EXPECT_EQ(ExtractFilePath("/report.doc"), "/");
    EXPECT_EQ(ExtractFilePath("/home/ann/"), "/home/ann/");
    EXPECT_EQ(ExtractFilePath("report.doc"), "");
    EXPECT_EQ(ExtractFilePath(""), "");
    EXPECT_EQ(ExtractFileName("/home/ann/report.doc"), "report.doc");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/home"), "/home/");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/"), "/");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/home/"), "/home");
    // The root keeps its only separator, so "/" stays "/".
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
    EXPECT_TRUE(IsRootPath("/"));
    EXPECT_FALSE(IsRootPath("/home/"));
}

TEST(Paths, ComparisonTellsLetterCaseApart) {
    EXPECT_TRUE(SamePath("/a/b.txt", "/a/b.txt"));
    // Paths are compared byte for byte, so letter case counts.
    EXPECT_FALSE(SamePath("/a/b.txt", "/a/B.TXT"));
    EXPECT_TRUE(PathStartsWith("/data/sub/x", "/data/"));
    EXPECT_FALSE(PathStartsWith("/Data/sub/x", "/data/"));
    // An empty prefix matches nothing here rather than everything.
    EXPECT_FALSE(PathStartsWith("/data", ""));
}

TEST(Paths, FilesAndFoldersAsTheScanSeesThem) {
    TempDir dir;
    WriteFileBytes(dir / "file.txt", "abc");
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink(dir / "file.txt", dir / "link-to-file");
    std::filesystem::create_directory_symlink(dir / "folder", dir / "link-to-folder");
    std::filesystem::create_symlink(dir / "missing", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    EXPECT_TRUE(FileExists(dir / "file.txt"));
    // Links are followed for files but not for folders: link-to-file counts as a file, while
    // link-to-folder is not a directory. A FIFO and a dangling link count as neither.
    EXPECT_TRUE(FileExists(dir / "link-to-file"));
    EXPECT_FALSE(FileExists(dir / "folder"));
    EXPECT_FALSE(FileExists(dir / "fifo"));
    EXPECT_FALSE(FileExists(dir / "dangling"));
    EXPECT_FALSE(FileExists(""));

    EXPECT_TRUE(DirectoryExists(dir / "folder"));
    EXPECT_TRUE(DirectoryExists(dir / "folder/"));
    EXPECT_FALSE(DirectoryExists(dir / "link-to-folder"));
    EXPECT_FALSE(DirectoryExists(dir / "file.txt"));
    EXPECT_TRUE(DirectoryExists("/"));

    EXPECT_EQ(FileSizeByName(dir / "file.txt"), 3);
    // A missing file raises EFOpenError rather than giving a size of zero.
    EXPECT_THROW(FileSizeByName(dir / "missing"), EFOpenError);

    EXPECT_TRUE(ForceDirectories(dir / "a/b/c"));
    EXPECT_TRUE(DirectoryExists(dir / "a/b/c"));
    // Making folders fails where a piece of the way is a regular file. The second delete returns
    // false because nothing is left.
    EXPECT_FALSE(ForceDirectories(dir / "file.txt/sub"));
    EXPECT_TRUE(DeleteFile(dir / "file.txt"));
    EXPECT_FALSE(DeleteFile(dir / "file.txt"));
}

TEST(Paths, AttributeBits) {
    TempDir dir;
    WriteFileBytes(dir / "plain", "x");
    WriteFileBytes(dir / ".hidden", "x");
    std::filesystem::create_directory(dir / "folder");
    WriteFileBytes(dir / "readonly", "x");
    ::chmod((dir / "readonly").c_str(), 0444);

    // A regular file carries faArchive, a leading dot adds faHidden, mode 0444 adds faReadOnly, a
    // folder has faDirectory alone, and a missing path gives InvalidFileAttributes.
    EXPECT_EQ(GetFileAttributes(dir / "plain"), faArchive);
    EXPECT_EQ(GetFileAttributes(dir / ".hidden"), faArchive | faHidden);
    EXPECT_EQ(GetFileAttributes(dir / "folder"), faDirectory);
    EXPECT_EQ(GetFileAttributes(dir / "readonly"), faArchive | faReadOnly);
    EXPECT_EQ(GetFileAttributes(dir / "nothing"), InvalidFileAttributes);
}

TEST(Paths, ProgramDirectoryIsTheFolderOfThisTest) {
    const std::string dir = ProgramDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    // The test binary must be named platform_tests and sit in the returned folder.
    EXPECT_TRUE(FileExists(dir + "platform_tests"));
}

TEST(Paths, TemporaryFolderFromTheEnvironmentElseAPrivateOne) {
    TempDir dir;
    std::filesystem::create_directories(dir / "work");
    std::filesystem::create_directories(dir / "elsewhere");
    {
        const ScopedEnv temp("TEMP", (dir / "work").c_str());
        // TEMP is tried first and gets a trailing '/' added. An unset TEMP, or one naming no
        // folder, falls through to TMPDIR.
        EXPECT_EQ(GetTempDir().Path(), dir / "work/");
    }
    {
        const ScopedEnv temp("TEMP", nullptr);
        const ScopedEnv tmpdir("TMPDIR", (dir / "elsewhere/").c_str());
        EXPECT_EQ(GetTempDir().Path(), dir / "elsewhere/");
    }
    {
        // A folder that is not there serves no one: the next choice does.
        const ScopedEnv temp("TEMP", (dir / "missing").c_str());
        const ScopedEnv tmpdir("TMPDIR", (dir / "elsewhere").c_str());
        EXPECT_EQ(GetTempDir().Path(), dir / "elsewhere/");
    }

    const TOpenFolder parent = TOpenFolder::Open(dir.Path());
    // The fixed private name joins a prefix to the real user id, and the folder gets owner-only
    // permissions.
    const std::string own = dir / ("CorvaneBackUp-" + std::to_string(::getuid()));
    EXPECT_EQ(PrivateTempDir(parent).Path(), own + "/");
    EXPECT_EQ(std::filesystem::status(own).permissions(), std::filesystem::perms::owner_all);
    // Opened to others meanwhile: closed again.
    std::filesystem::permissions(own, std::filesystem::perms::owner_all | std::filesystem::perms::group_all |
                                          std::filesystem::perms::others_all);
    // A second call narrows a folder that was opened to others back to owner_all.
    EXPECT_EQ(PrivateTempDir(parent).Path(), own + "/");
    EXPECT_EQ(std::filesystem::status(own).permissions(), std::filesystem::perms::owner_all);
    // Something that is not a folder of ours at the name, a link to one included: a folder of a random name beside
    // it, the user's own and closed to others, serves instead.
    std::filesystem::remove(own);
    std::filesystem::create_directories(dir / "other");
    std::filesystem::create_directory_symlink(dir / "other", own);
    const std::string random = PrivateTempDir(parent).Path();
    EXPECT_TRUE(random.starts_with(own + "-")) << random;
    // The random name is the fixed one plus '-' and 7 more characters, 8 in all.
    EXPECT_EQ(random.size(), own.size() + 8);
    EXPECT_EQ(std::filesystem::status(random).permissions(), std::filesystem::perms::owner_all);
    // The link's target stays empty, so nothing was written through the link.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "other"));
    std::filesystem::remove(own);
    WriteFileBytes(own, "");
    // A plain file at the fixed name is left as it was, and another random folder is made instead
    // of reusing the earlier one.
    EXPECT_NE(PrivateTempDir(parent).Path(), random) << "each call makes a folder of its own";
    EXPECT_EQ(ReadFileBytes(own), "");
}

TEST(StringList, TextEndsEveryLineWithCrLfAndLoadsBothEndings) {
    TStringList list{"0", "/home/ann/a.txt", ""};
    // Every line ends with CRLF, the empty last one included, so three lines give three pairs.
    EXPECT_EQ(list.Text(), "0\r\n/home/ann/a.txt\r\n\r\n");
    TempDir dir;
    list.SaveToFile(dir / "list.inf");
    EXPECT_EQ(ReadFileBytes(dir / "list.inf"), "0\r\n/home/ann/a.txt\r\n\r\n");
    TStringList back;
    back.LoadFromFile(dir / "list.inf");
    EXPECT_EQ(back.Lines(), list.Lines());

    // SetText splits on both "\n" and "\r\n" and keeps a last line that has no ending.
    back.SetText("a\nb\r\nc");
    EXPECT_EQ(back.Lines(), (std::vector<std::string>{"a", "b", "c"}));
    back.SetText("");
    EXPECT_TRUE(back.Empty());
    EXPECT_THROW(back.LoadFromFile(dir / "none"), EFOpenError);
}

} // namespace
