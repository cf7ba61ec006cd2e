#include "platform/Autostart.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Autostart : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (config_.Path() + "config").c_str(), 1);
        ::setenv("HOME", home_.Path().c_str(), 1);
    }
    std::string Entry() const { return config_.Path() + "config/autostart/Ploverly.desktop"; }
    // A program file of root's (the test's) in a folder of root's, as an installed companion is.
    std::string Program(const std::string& name) const {
        WriteFileBytes(programs_ / name, "#!/bin/sh\n");
        return programs_ / name;
    }

    TempDir config_;
    TempDir home_;
    TempDir programs_;
};

TEST_F(Autostart, EntryStartsTheQuotedPathWithTheArgumentAndIsRewrittenEachTime) {
    EXPECT_EQ(AutostartFolder(), config_.Path() + "config/autostart/");
    // The folder is made when missing.
    const std::string program = Program("backup tools");
    ASSERT_TRUE(WriteAutostartEntry("Ploverly", program, "autorun"));
    EXPECT_EQ(ReadFileBytes(Entry()), "[Desktop Entry]\n"
                                      "Type=Application\n"
                                      "Name=Ploverly\n"
                                      "Exec=\"" +
                                          program +
                                          "\" autorun\n"
                                          "Terminal=false\n");

    // Started from another place the next time: the entry follows it, and nothing else is left in the folder.
    ASSERT_TRUE(WriteAutostartEntry("Ploverly", Program("Ploverly"), "autorun"));
    EXPECT_NE(ReadFileBytes(Entry()).find("Exec=\"" + programs_ / "Ploverly\" autorun\n"), std::string::npos);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(AutostartFolder()), {}), 1);

    ASSERT_TRUE(RemoveAutostartEntry("Ploverly"));
    EXPECT_FALSE(std::filesystem::exists(Entry()));
    EXPECT_TRUE(RemoveAutostartEntry("Ploverly")) << "removing what is not there is no failure";
}

TEST_F(Autostart, CharactersThatAnExecLineTreatsSpeciallyAreEscaped) {
    ASSERT_TRUE(WriteAutostartEntry("Ploverly", Program("a\"b$c`d\\e%f"), "autorun"));
    // Quote rule first ('"', '$', '`', '\' take a backslash), then the value rule doubles every backslash;
    // '%' is doubled so that it is not a field code.
    EXPECT_NE(ReadFileBytes(Entry()).find("Exec=\"" + programs_ / "a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\" autorun\n"),
              std::string::npos);
    // An argument that is not a plain word is quoted too.
    ASSERT_TRUE(WriteAutostartEntry("Ploverly", Program("p"), "two words"));
    EXPECT_NE(ReadFileBytes(Entry()).find("Exec=\"" + programs_ / "p\" \"two words\"\n"), std::string::npos);
}

TEST_F(Autostart, EntryThatCannotBeWrittenFailsAndLeavesNothingHalfDone) {
    // A line break in the path would add lines of its own to the entry.
    EXPECT_FALSE(WriteAutostartEntry("Ploverly", "/tmp/x\nHidden=true", "autorun"));
    EXPECT_FALSE(std::filesystem::exists(Entry()));
    const std::string program = Program("x");
    EXPECT_FALSE(WriteAutostartEntry("../Ploverly", program, "autorun"));

    // A file where the autostart folder belongs.
    WriteFileBytes(config_.Path() + "config", "");
    EXPECT_FALSE(WriteAutostartEntry("Ploverly", program, "autorun"));
    std::filesystem::remove(config_.Path() + "config");

    // A folder where the entry belongs: the old content is kept, no temporary file stays.
    std::filesystem::create_directories(Entry());
    EXPECT_FALSE(WriteAutostartEntry("Ploverly", program, "autorun"));
    EXPECT_FALSE(RemoveAutostartEntry("Ploverly"));
    EXPECT_TRUE(std::filesystem::is_directory(Entry()));
    EXPECT_FALSE(std::filesystem::exists(Entry() + ".tmp"));
}

TEST_F(Autostart, WithoutAnAbsoluteConfigFolderTheHomeFolderServes) {
    for (const char* value : {"relative/config", ""}) {
        ::setenv("XDG_CONFIG_HOME", value, 1);
        EXPECT_EQ(AutostartFolder(), home_.Path() + ".config/autostart/");
    }
    ::unsetenv("XDG_CONFIG_HOME");
    const std::string program = Program("Ploverly");
    ASSERT_TRUE(WriteAutostartEntry("Ploverly", program, "autorun"));
    EXPECT_TRUE(std::filesystem::exists(home_.Path() + ".config/autostart/Ploverly.desktop"));
    ::unsetenv("HOME");
    EXPECT_EQ(AutostartFolder(), "");
    EXPECT_FALSE(WriteAutostartEntry("Ploverly", program, "autorun"));
}

TEST_F(Autostart, AStartAsRootWithAUsersHomeMakesTheUsersFoldersAndFollowsNoLinkOfTheUsers) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a start as root";
    }
    ::unsetenv("XDG_CONFIG_HOME");
    const std::string program = Program("Ploverly");
    ASSERT_EQ(::chown(home_.Path().c_str(), 65534, 65534), 0);
    // The folders made for the entry, and the entry, are the user's: the user can still add to ~/.config.
    ASSERT_TRUE(WriteAutostartEntry("Ploverly", program, "autorun"));
    for (const std::string name : {".config", ".config/autostart", ".config/autostart/Ploverly.desktop"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((home_.Path() + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 65534u) << name;
        EXPECT_EQ(st.st_gid, 65534u) << name;
    }

    // The user's link in place of either folder, to a folder of root's: nothing is written there, and an entry of
    // root's there is not removed.
    const TempDir roots;
    std::filesystem::remove_all(home_.Path() + ".config");
    for (const std::string& link : {home_.Path() + ".config", home_.Path() + ".config/autostart"}) {
        std::filesystem::create_directory_symlink(roots.Path(), link);
        ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(WriteAutostartEntry("Ploverly", program, "autorun")) << link;
        EXPECT_TRUE(std::filesystem::is_empty(roots.Path())) << link;
        WriteFileBytes(roots.Path() + "Ploverly.desktop", "root's");
        std::filesystem::create_directory(roots.Path() + "autostart");
        WriteFileBytes(roots.Path() + "autostart/Ploverly.desktop", "root's");
        EXPECT_FALSE(RemoveAutostartEntry("Ploverly")) << link;
        EXPECT_TRUE(std::filesystem::exists(roots.Path() + "Ploverly.desktop")) << link;
        EXPECT_TRUE(std::filesystem::exists(roots.Path() + "autostart/Ploverly.desktop")) << link;
        std::filesystem::remove_all(roots.Path() + "autostart");
        std::filesystem::remove(roots.Path() + "Ploverly.desktop");
        std::filesystem::remove(link);
        std::filesystem::create_directory(home_.Path() + ".config");
    }
    // A link of root's own is followed.
    std::filesystem::create_directory_symlink(roots.Path(), home_.Path() + ".config/autostart");
    EXPECT_TRUE(WriteAutostartEntry("Ploverly", program, "autorun"));
    EXPECT_TRUE(std::filesystem::exists(roots.Path() + "Ploverly.desktop"));
}

TEST_F(Autostart, FoldersMadeForTheEntryAreTheOwnersAloneAndItNamesOnlyAProgramTheLogonsUserOrRootOwns) {
    // Whatever the umask: a folder of logon entries that others may write to runs their programs at this logon.
    ::unsetenv("XDG_CONFIG_HOME");
    const mode_t saved = ::umask(0);
    const bool written = WriteAutostartEntry("Ploverly", Program("Ploverly"), "autorun");
    ::umask(saved);
    ASSERT_TRUE(written);
    for (const std::string name : {".config", ".config/autostart"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((home_.Path() + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << name;
    }
    if (::geteuid() != 0) {
        return;
    }
    // A program that another user owns, or that lies in another user's folder, could be replaced by that user: no
    // entry names it, and the one there stays.
    std::filesystem::remove(home_.Path() + ".config/autostart/Ploverly.desktop");
    const std::string theirs = Program("theirs");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const TempDir folder;
    WriteFileBytes(folder / "Ploverly", "");
    ASSERT_EQ(::chown(folder.Path().c_str(), 65534, 65534), 0);
    for (const std::string& program : {theirs, folder / "Ploverly", programs_ / "missing"}) {
        EXPECT_FALSE(WriteAutostartEntry("Ploverly", program, "autorun")) << program;
        EXPECT_FALSE(std::filesystem::exists(home_.Path() + ".config/autostart/Ploverly.desktop")) << program;
    }
    // In that user's own autostart folder (a start as root given the user's home), the user's program serves.
    ASSERT_EQ(::chown((home_.Path() + ".config/autostart").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(WriteAutostartEntry("Ploverly", folder / "Ploverly", "autorun"));
}

} // namespace
