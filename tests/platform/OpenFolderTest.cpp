#include "platform/OpenFolder.h"
#include "platform/Autostart.h"
#include "platform/Exceptions.h"
#include "platform/Paths.h"
#include "platform/ProgramFile.h"
#include "platform/StateFile.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TreeWatch.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A link of the user 65534's at `at`, naming `target`.
void UsersLink(const std::string& target, const std::string& at) {
    fs::create_directory_symlink(target, at);
    ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
}

// Everything the programs hold a folder for, asked to work at `path` (a folder that need not be there yet, one piece
// of it possibly a link): whether each of them did.
struct Outcome {
    bool Opened = false;    // the folder itself held
    bool Saved = false;     // a state file saved in it
    bool Temporary = false; // taken as the temporary folder (TEMP)
    bool Autostart = false; // an autostart entry written below it (XDG_CONFIG_HOME)
    bool Restored = false;  // a restore's folder made below it
    std::string Refused;    // the link the walk refused, if it did
};

Outcome UseEveryWay(const std::string& path, const std::string& roots, const std::string& program) {
    Outcome outcome;
    const TOpenFolder folder = TOpenFolder::Open(path);
    outcome.Opened = folder.IsOpen();
    outcome.Refused = folder.RefusedLink();
    try {
        TStateFile(path + "/files.lst").Write([](TStream& out) { out.WriteBuffer("tasks", 5); });
        outcome.Saved = true;
    } catch (const Exception&) {
    }
    {
        const ScopedEnv tmpdir("TMPDIR", roots.c_str());
        // The folder is reached once for as long as the variables stay as they are: they change here first.
        const ScopedEnv before("TEMP", nullptr);
        GetTempDir();
        const ScopedEnv temp("TEMP", (path + "/").c_str());
        outcome.Temporary = GetTempDir().Path() == path + "/";
    }
    {
        const ScopedEnv config("XDG_CONFIG_HOME", path.c_str());
        outcome.Autostart = WriteAutostartEntry("Ploverly", program, "autorun");
    }
    TFolderWalk restore(TWalkRules{.Make = true});
    outcome.Restored = restore.Open(path + "/restored/here");
    if (outcome.Refused.empty()) {
        outcome.Refused = restore.RefusedLink();
    }
    return outcome;
}

TEST(OpenFolder, EveryHeldFolderFollowsOnlyTheUsersAndRootsLinksAtEveryPieceOfItsWay) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "links of another user are made by root";
    }
    // Root's folders a/b/c/d, and the same below a folder of the user's (root's folders too, as /var/tmp is, so
    // that only the way there is the user's). Each piece of root's path in turn is the user's link to the user's copy
    // of it, which the user may point anywhere at any moment; a start as root must neither make, read nor write
    // anything there, for any folder it holds: the program folder's state files, the temporary folder, the
    // configuration folder and the autostart entry below it, a restore's folders.
    const TempDir roots;
    const TempDir users;
    const TempDir programs;
    WriteFileBytes(programs / "Ploverly", "");
    ASSERT_EQ(::chown(users.Path().c_str(), 65534, 65534), 0);
    const std::vector<std::string> pieces = {"a", "b", "c", "d"};
    std::string userPath = users.Path();
    for (const std::string& piece : pieces) {
        userPath += piece + "/";
        fs::create_directory(userPath);
    }
    const std::string path = roots / "a/b/c/d";
    TreeWatch watch(users.Path());
    for (std::size_t link = 0; link < pieces.size(); ++link) {
        fs::remove_all(roots / "a");
        fs::create_directories(path);
        std::string at = roots.Path();
        std::string target = users.Path();
        for (std::size_t i = 0; i <= link; ++i) {
            at += (i > 0 ? "/" : "") + pieces[i];
            target += (i > 0 ? "/" : "") + pieces[i];
        }
        fs::remove_all(at);
        UsersLink(target, at);

        const Outcome outcome = UseEveryWay(path, roots.Path(), programs / "Ploverly");
        EXPECT_FALSE(outcome.Opened) << at;
        EXPECT_FALSE(outcome.Saved) << at;
        EXPECT_FALSE(outcome.Temporary) << at;
        EXPECT_FALSE(outcome.Autostart) << at;
        EXPECT_FALSE(outcome.Restored) << at;
        EXPECT_EQ(outcome.Refused, at);
    }
    EXPECT_EQ(watch.Events(), std::vector<std::string>{});

    // The same way through links of root's own: every one of them works there.
    const TempDir elsewhere;
    fs::remove_all(roots / "a");
    fs::create_directories(elsewhere / "b/c/d");
    fs::create_directory_symlink(elsewhere.Path(), roots / "a");
    const Outcome followed = UseEveryWay(path, roots.Path(), programs / "Ploverly");
    EXPECT_TRUE(followed.Opened);
    EXPECT_TRUE(followed.Saved);
    EXPECT_TRUE(followed.Temporary);
    EXPECT_TRUE(followed.Autostart);
    EXPECT_TRUE(followed.Restored);
    EXPECT_EQ(ReadFileBytes(elsewhere / "b/c/d/files.lst"), "tasks");
    EXPECT_TRUE(fs::exists(elsewhere / "b/c/d/autostart/Ploverly.desktop"));
    EXPECT_TRUE(fs::is_directory(elsewhere / "b/c/d/restored/here"));
}

TEST(OpenFolder, ATemporaryFolderWhoseWayIsSwappedMeanwhileIsNeverTheUsers) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "links of another user are made by root";
    }
    // The piece "sw" on the way to TEMP flips between root's link to a folder of root's and the user's link to a
    // folder of the user's, while the temporary folder is reached again and again (TEMP spelt two ways, so that each
    // call walks anew) and work files and volumes are made, written and read back in it, as runs and restores do.
    const TempDir roots;
    const TempDir users;
    ASSERT_EQ(::chown(users.Path().c_str(), 65534, 65534), 0);
    fs::create_directory(users / "tmp");
    ASSERT_EQ(::chown((users / "tmp").c_str(), 65534, 65534), 0);
    fs::create_directories(roots / "real/tmp");
    fs::create_directory_symlink(roots / "real", roots / "sw");
    TreeWatch watch(users.Path());
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        const std::string sw = roots / "sw";
        const std::string next = roots / "next";
        for (bool user = false; !done; user = !user) {
            ::symlink(user ? users.Path().c_str() : (roots / "real").c_str(), next.c_str());
            if (user) {
                ::lchown(next.c_str(), 65534, 65534);
            }
            ::rename(next.c_str(), sw.c_str());
        }
    });
    const ScopedEnv tmpdir("TMPDIR", (roots / "real").c_str());
    std::mt19937 random(33);
    for (int round = 0; round < 300; ++round) {
        const ScopedEnv temp("TEMP", (roots / (random() % 2 == 0 ? "sw/tmp" : "sw/tmp/")).c_str());
        const TOpenFolder folder = GetTempDir();
        EXPECT_TRUE(folder.Path() == roots / "sw/tmp/" || folder.Path() == roots / "real/") << folder.Path();
        TWorkFile work("volume");
        work.Stream().WriteBuffer("work", 4);
        TProgramFile volume = TProgramFile::NewFile(folder, "0Docs__26_12_12_10-00-00.zip");
        volume.Stream().WriteBuffer("volume", 6);
        volume.Stream().SetPosition(0);
        char back[6] = {};
        volume.Stream().ReadBuffer(back, sizeof back);
        EXPECT_EQ(std::string(back, 6), "volume");
    }
    done = true;
    swapper.join();
    EXPECT_EQ(watch.Events(), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(users / "tmp"));
    EXPECT_TRUE(fs::is_empty(roots / "real/tmp")) << "every work file and volume went with its object";
}

} // namespace
