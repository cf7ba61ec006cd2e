#include "core/archive/UnitArchive.h"
#include "zip/ZipArchive.h"

#include "ArchiveFixture.h"
#include "support/Command.h"
#include "support/CraftedZip.h"
#include "support/EventLoop.h"

#include "platform/TerminationSignals.h"

#include <QCoreApplication>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t FourGiB = 1ull << 32;

// Volumes made as a backup run makes them, restored to absolute paths under dir. The current folder is a folder of
// the test's own too, so that a file written to a relative path would show.
class Extract : public ArchiveTest {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        previous_ = fs::current_path();
        fs::current_path(here.Path());
    }
    void TearDown() override {
        fs::current_path(previous_);
        ArchiveTest::TearDown();
    }

    // Packs the named files (relative to dir, or to the current folder where they begin with "./"), in this order,
    // into one volume; returns the volume and leaves the list as the run writes it in `list`. The packing's lines
    // leave the log.
    std::string Pack(const std::vector<std::string>& names, TStringList& list) {
        list.Clear();
        for (const std::string& name : names) {
            list.Add(name.starts_with("./") ? name : dir / name);
        }
        EXPECT_EQ(CompressFiles(&list, TOpenFolder::Open(dir.Path()), "vol.zip", true), 1);
        GetGlobalObject()->Log->Clear();
        return VolumeFileName(dir / "vol.zip", 0);
    }
    std::string Pack(const std::vector<std::string>& names) {
        TStringList list;
        return Pack(names, list);
    }
    // The files of a list as the restore gets them; the list must parse whole.
    static std::vector<TListedFile> Parse(const TStringList& list) {
        std::vector<std::string> errors;
        std::vector<TListedFile> files = ParseBackupList(list, errors);
        EXPECT_THAT(errors, IsEmpty());
        return files;
    }

    void Write(const std::string& name, const std::string& bytes) {
        fs::create_directories(fs::path(dir / name).parent_path());
        WriteFileBytes(dir / name, bytes);
    }

    // Packs by hand: each entry named by its path as given, holding its bytes; for paths that no real file can
    // have here. The list as a run would write it, every entry in volume 0, in `list`.
    std::string PackByHand(const std::vector<std::pair<std::string, std::string>>& entries, TStringList& list) {
        const std::string zip = dir / "0hand.zip";
        std::string command = "/usr/bin/python3 -c " +
                              ShellQuote("import sys, zipfile\n"
                                         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                         "    for name, data in zip(sys.argv[2::2], sys.argv[3::2]):\n"
                                         "        z.writestr(zipfile.ZipInfo(name), data)\n") +
                              " " + ShellQuote(zip);
        list.Clear();
        for (const auto& [path, bytes] : entries) {
            command += " " + ShellQuote(path) + " " + ShellQuote(bytes);
            list.Add("0");
            list.Add(path);
        }
        int status = -1;
        RunCommand(command + " 2>&1", &status);
        EXPECT_EQ(status, 0);
        return zip;
    }

    // DecompressArchive, noting every name under dir that it left there and that no wanted file accounts for
    // (neither its path nor a folder on the way to it): whatever a restore makes beside its files is a leftover.
    bool Decompress(const std::string& zip, const std::vector<TListedFile>& wanted) {
        const std::set<std::string> before = NamesUnderDir();
        const bool opened = DecompressArchive(zip, wanted);
        std::set<std::string> accounted;
        for (const TListedFile& file : wanted) {
            // By the path as listed, and as the links on its way lead it.
            std::error_code error;
            for (fs::path path : {fs::path(file.Path).lexically_normal(), fs::weakly_canonical(file.Path, error)}) {
                for (; path.has_relative_path(); path = path.parent_path()) {
                    accounted.insert(path.string());
                }
            }
        }
        for (const std::string& name : NamesUnderDir()) {
            if (!before.contains(name) && !accounted.contains(name)) {
                leftovers_.push_back(name);
            }
        }
        return opened;
    }
    // What the extractions so far left behind.
    const std::vector<std::string>& Leftovers() const { return leftovers_; }

    // Gives a link (or file) to another user, as one a local user planted; false where the test may not (only root
    // may).
    static bool GiveAway(const std::string& path) {
        return ::geteuid() == 0 && ::lchown(path.c_str(), 65534, 65534) == 0;
    }

    // Runs `act` once, between two entries of the extraction to come (whose message passes run it), as soon as
    // `ready` holds.
    static void BetweenEntries(const std::function<bool()>& ready, const std::function<void()>& act) {
        EnsureCoreApplication();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [=] {
                if (ready()) {
                    act();
                } else {
                    BetweenEntries(ready, act);
                }
            },
            Qt::QueuedConnection);
    }

    TempDir here;

private:
    std::set<std::string> NamesUnderDir() const {
        std::set<std::string> names;
        for (const auto& item : fs::recursive_directory_iterator(dir.Path())) {
            names.insert(item.path().lexically_normal().string());
        }
        return names;
    }

    fs::path previous_;
    std::vector<std::string> leftovers_;
};

TEST_F(Extract, WantedEntriesComeBackWholeAndOthersAreLeftAlone) {
    const std::string big = RandomBytes(3'000'000, 7); // more than one pass through the buffer
    Write("sub/a.txt", "first file");
    Write("sub/other.txt", "not wanted");
    Write("sub/deep/big.bin", big);
    const std::string zip = Pack({"sub/a.txt", "sub/other.txt", "sub/deep/big.bin"});
    fs::remove_all(dir / "sub/deep");
    Write("sub/a.txt", "a local file that the restore replaces");
    Write("sub/other.txt", "local");

    // By their places in the volume.
    const std::vector<TListedFile> wanted{{0, 2, dir / "sub/deep/big.bin", 3}, {0, 0, dir / "sub/a.txt", 3}};
    EXPECT_TRUE(Decompress(zip, wanted));

    EXPECT_EQ(ReadFileBytes(dir / "sub/a.txt"), "first file");
    EXPECT_EQ(ReadFileBytes(dir / "sub/deep/big.bin"), big);
    EXPECT_EQ(ReadFileBytes(dir / "sub/other.txt"), "local");
    EXPECT_THAT(Logged(), ElementsAre("Start decompressing file " + zip, "Decompressing file " + dir / "sub/a.txt",
                                      "Decompressing file " + dir / "sub/deep/big.bin", "Decompession is done"));

    // A listed place that the volume does not have shows the places shifted: the files are found by their names,
    // and the one the volume has no entry for is named.
    fs::remove(dir / "sub/a.txt");
    GetGlobalObject()->Log->Clear();
    std::vector<TListedFile> shifted = wanted;
    shifted.push_back({0, 3, dir / "not/in/the/archive", 3});
    EXPECT_TRUE(Decompress(zip, shifted));
    EXPECT_EQ(ReadFileBytes(dir / "sub/a.txt"), "first file");
    EXPECT_THAT(Logged(), ElementsAre("Start decompressing file " + zip,
                                      "Error: 0vol.zip holds no entry for " + dir / "not/in/the/archive" +
                                          " at its place in the backup's list, so the places it gives tell nothing; "
                                          "its files are known by their names alone",
                                      "Error: 0vol.zip holds no entry for " + dir / "not/in/the/archive" +
                                          "; the file was left as it was",
                                      "Decompressing file " + dir / "sub/a.txt",
                                      "Decompressing file " + dir / "sub/deep/big.bin", "Decompession is done"));
    EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(Extract, WhatIsNoZipArchiveIsRefusedWithTheWrongPasswordHintUnderTheVolumesOwnName) {
    WriteFileBytes(dir / "x.zip", RandomBytes(5000, 3));
    const std::vector<TListedFile> wanted{{0, 0, dir / "a", 1}};
    EXPECT_FALSE(DecompressArchive(dir / "x.zip", wanted));
    EXPECT_FALSE(DecompressArchive(dir / "missing.zip", wanted));
    // A restore's work file is named after nothing: the lines give the volume's name on the server.
    EXPECT_FALSE(DecompressArchive(dir / "x.zip", wanted, "0Docs__05_17_05_10-00-00.zip.crt"));
    // A FIFO in the volume's place is no volume, and reading it would wait for a writer for ever.
    ASSERT_EQ(::mkfifo((dir / "fifo.zip").c_str(), 0600), 0);
    EXPECT_FALSE(DecompressArchive(dir / "fifo.zip", wanted));
    EXPECT_THAT(Logged(), ElementsAre("Start decompressing file " + dir / "x.zip",
                                      "Can't open sompressed file x.zip Wrong Password?",
                                      "Start decompressing file " + dir / "missing.zip",
                                      "Can't open sompressed file missing.zip Wrong Password?",
                                      "Start decompressing file 0Docs__05_17_05_10-00-00.zip.crt",
                                      "Can't open sompressed file 0Docs__05_17_05_10-00-00.zip.crt Wrong Password?",
                                      "Start decompressing file " + dir / "fifo.zip",
                                      "Can't open sompressed file fifo.zip Wrong Password?"));
}

TEST_F(Extract, AnEntryWithNowhereToGoIsReportedAndTheOthersGoOn) {
    Write("blocked/a.txt", "a");
    Write("sub/target", "t");
    Write("sub/ok.txt", "ok");
    WriteFileBytes("bare.txt", "bare");
    const std::string zip = Pack({"blocked/a.txt", "sub/target", "./bare.txt", "sub/ok.txt"});
    fs::remove_all(dir / "blocked");
    Write("blocked", "a file where the folder was");
    fs::remove(dir / "sub/target");
    fs::create_directories(dir / "sub/target/inside");
    fs::remove(dir / "sub/ok.txt");
    fs::remove("bare.txt");

    // A path that is no full one is never written, not even where its entry has its very name.
    EXPECT_TRUE(Decompress(zip, {{0, 0, dir / "blocked/a.txt", 4},
                                 {0, 1, dir / "sub/target", 4},
                                 {0, 2, "./bare.txt", 4},
                                 {0, 3, dir / "sub/ok.txt", 4}}));

    EXPECT_EQ(ReadFileBytes(dir / "blocked"), "a file where the folder was");
    EXPECT_TRUE(fs::is_directory(dir / "sub/target/inside"));
    EXPECT_EQ(ReadFileBytes(dir / "sub/ok.txt"), "ok");
    EXPECT_TRUE(fs::is_empty(here.Path()));
    EXPECT_THAT(Logged(), ElementsAre("Start decompressing file " + zip,
                                      "Can't locate file " + dir / "blocked/a.txt" + ": Not a directory",
                                      "Decompressing file " + dir / "sub/target",
                                      "Can't locate file " + dir / "sub/target" + ": Is a directory",
                                      "Can't locate file ./bare.txt: Invalid argument",
                                      "Decompressing file " + dir / "sub/ok.txt", "Decompession is done"));
    EXPECT_THAT(Leftovers(), IsEmpty());

    // Each way a place can be out of reach says which: a loop of links, a FIFO where a folder should be, a folder's
    // or the file's own name too long for the file system. The file beside them still comes back.
    fs::create_directory_symlink("loop", dir / "loop");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string longFolder = dir / (std::string(300, 'f') + "/x.txt");
    const std::string longFile = dir / ("sub/" + std::string(300, 'n'));
    TStringList list;
    const std::string hand = PackByHand({{dir / "loop/x.txt", "loop"},
                                         {dir / "fifo/x.txt", "fifo"},
                                         {longFolder, "long folder"},
                                         {longFile, "long name"},
                                         {dir / "sub/fine.txt", "fine"}},
                                        list);
    GetGlobalObject()->Log->Clear();
    EXPECT_TRUE(Decompress(hand, Parse(list)));
    EXPECT_EQ(ReadFileBytes(dir / "sub/fine.txt"), "fine");
    EXPECT_THAT(Logged(),
                ElementsAre("Start decompressing file " + hand,
                            "Can't locate file " + dir / "loop/x.txt" + ": Too many levels of symbolic links",
                            "Can't locate file " + dir / "fifo/x.txt" + ": Not a directory",
                            "Can't locate file " + longFolder + ": File name too long",
                            "Decompressing file " + longFile, "Can't locate file " + longFile + ": File name too long",
                            "Decompressing file " + dir / "sub/fine.txt", "Decompession is done"));
    EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(Extract, ADamagedListOfEntriesEndsTheWalkCleanly) {
    Write("d/a.txt", "a");
    Write("d/b.txt", "b");
    const std::string zip = Pack({"d/a.txt", "d/b.txt"});
    // The end record claims a third entry that is not there.
    std::string bytes = ReadFileBytes(zip);
    const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(end, std::string::npos);
    bytes[end + 8] = 3;
    bytes[end + 10] = 3;
    WriteFileBytes(zip, bytes);
    fs::remove(dir / "d/a.txt");
    fs::remove(dir / "d/b.txt");

    EXPECT_TRUE(Decompress(zip, {{0, 0, dir / "d/a.txt", 2}, {0, 1, dir / "d/b.txt", 2}}));

    EXPECT_EQ(ReadFileBytes(dir / "d/a.txt"), "a");
    EXPECT_EQ(ReadFileBytes(dir / "d/b.txt"), "b");
    const std::vector<std::string> logged = Logged();
    ASSERT_EQ(logged.size(), 5u);
    EXPECT_EQ(logged[3], "Error: the list of entries of 0vol.zip is damaged; the entries after it were not read");
    EXPECT_EQ(logged[4], "Decompession is done");
    EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(Extract, AnEntryAtAWantedPlaceUnderAnotherNameShowsTheShiftAndTheFileIsFoundByItsName) {
    Write("a.txt", "the bytes of a");
    Write("b.txt", "the bytes of b");
    const std::string zip = Pack({"a.txt", "b.txt"});
    Write("b.txt", "b as it is now");

    EXPECT_TRUE(Decompress(zip, {{0, 0, dir / "b.txt", 2}}));
    EXPECT_EQ(ReadFileBytes(dir / "b.txt"), "the bytes of b");
    EXPECT_THAT(Logged(), Contains("Error: 0vol.zip holds no entry for " + dir / "b.txt" +
                                   " at its place in the backup's list, so the places it gives tell nothing; its "
                                   "files are known by their names alone"));
}

// Two names that the zip writer stores under one entry name: only its place tells which entry is which.
TEST_F(Extract, ADamagedListWritesOnlyTheFilesWhoseEntriesAreKnownForCertain) {
    const std::string cafe = "caf\xC3\xA9.txt";
    const std::string cafa = "caf\xC3\xA4.txt";
    const std::vector<std::string> names{"a.txt", cafe, cafa, "z.txt"};
    for (const std::string& name : names) {
        Write(name, "backed up " + name);
    }
    TStringList list;
    const std::string zip = Pack(names, list);
    const auto restore = [&](const TStringList& lines, std::vector<std::string>& errors) {
        for (const std::string& name : names) {
            Write(name, "changed since");
        }
        GetGlobalObject()->Log->Clear();
        EXPECT_TRUE(Decompress(zip, ParseBackupList(lines, errors)));
    };
    const auto restored = [&](const std::string& name) { return ReadFileBytes(dir / name) == "backed up " + name; };
    const auto left = [&](const std::string& name) { return ReadFileBytes(dir / name) == "changed since"; };
    const std::string unsure = "Error: 0vol.zip holds several entries under one name, and the backup's list cannot "
                               "tell which is ";
    std::vector<std::string> errors;

    // A byte-order mark in front, as an editor saving the list leaves it, is read past: the list is whole.
    TStringList marked = list;
    marked[0] = "\xEF\xBB\xBF" + marked[0];
    restore(marked, errors);
    EXPECT_THAT(errors, IsEmpty());
    for (const std::string& name : names) {
        EXPECT_TRUE(restored(name)) << name;
    }

    // One path at two places of the volume, whose entries are both of its name: neither is known to be its own.
    TStringList twice = list;
    twice[5] = twice[3];
    restore(twice, errors);
    EXPECT_THAT(errors, IsEmpty());
    EXPECT_TRUE(restored("a.txt"));
    EXPECT_TRUE(restored("z.txt"));
    EXPECT_TRUE(left(cafe));
    EXPECT_TRUE(left(cafa));
    EXPECT_THAT(Logged(), Contains(unsure + dir / cafe + "; the file was left as it was"));

    // A line added inside a pair shows only at the next line: the pair before it is in doubt too. Here the pair
    // names the path of the entry after its place, as a lost line and an added one together leave it, and that path
    // comes once more later.
    TStringList inside;
    inside.Lines() = {"0", dir / "a.txt", "0", dir / cafa, dir / cafe, "0", dir / cafa, "0", dir / "z.txt"};
    restore(inside, errors);
    EXPECT_THAT(errors, ElementsAre("'" + dir / cafe + "' is not a valid integer value"));
    EXPECT_TRUE(restored("a.txt"));
    EXPECT_TRUE(restored("z.txt"));
    EXPECT_TRUE(left(cafa)) << "not given the bytes of " << cafe;
    EXPECT_THAT(Logged(), Contains(unsure + dir / cafa + "; the file was left as it was"));
    // The same without the path coming twice: only the doubt about the pair before the damage keeps it out.
    TStringList swapped;
    swapped.Lines() = {"0", dir / "a.txt", "0", dir / cafa, "damage", "0", dir / cafe, "0", dir / "z.txt"};
    restore(swapped, errors);
    EXPECT_THAT(errors, ElementsAre("'damage' is not a valid integer value"));
    EXPECT_TRUE(restored("a.txt"));
    EXPECT_TRUE(restored("z.txt"));
    EXPECT_TRUE(left(cafa)) << "not given the bytes of " << cafe;
    EXPECT_TRUE(left(cafe));

    // A line added in front: every place after it is in doubt, and a name shared in the volume tells nothing.
    TStringList added = list;
    added.Lines().insert(added.Lines().begin(), "added");
    restore(added, errors);
    EXPECT_THAT(errors, ElementsAre("'added' is not a valid integer value"));
    EXPECT_TRUE(restored("a.txt"));
    EXPECT_TRUE(restored("z.txt"));
    EXPECT_TRUE(left(cafe));
    EXPECT_TRUE(left(cafa));
    EXPECT_THAT(Logged(), Contains(unsure + dir / cafe + "; the file was left as it was"));
    EXPECT_THAT(Logged(), Contains(unsure + dir / cafa + "; the file was left as it was"));

    // The pair of the first file lost whole: the list parses, yet gives the volume one file less than it holds, so
    // no place in it can be trusted, and only a name the volume has once tells an entry.
    TStringList lost = list;
    lost.Lines().erase(lost.Lines().begin(), lost.Lines().begin() + 2);
    restore(lost, errors);
    EXPECT_THAT(errors, IsEmpty());
    EXPECT_THAT(Logged(), Contains("Error: 0vol.zip does not hold the 3 entries that the backup's list gives it, so "
                                   "the places it gives tell nothing; its files are known by their names alone"));
    EXPECT_TRUE(restored("z.txt"));
    for (const std::string& name : {cafe, cafa}) {
        EXPECT_TRUE(left(name)) << name;
        EXPECT_THAT(Logged(), Contains(unsure + dir / name + "; the file was left as it was"));
    }
    EXPECT_THAT(Leftovers(), IsEmpty());
}

// The shapes of damage that kept the places of a volume in use after they had shifted, each over names that the zip
// writer stores under one entry name: no file gets another's bytes, and each file not written is named.
TEST_F(Extract, NoShapeOfADamagedListGivesAFileTheBytesOfAnotherOfItsEntryName) {
    const std::string cafe = "caf\xC3\xA9.txt";
    const std::string cafa = "caf\xC3\xA4.txt";
    const std::string cafA = "cafA .txt"; // what the two are stored as
    const std::vector<std::string> names{"a.txt", cafe, cafa, cafA, "z.txt"};
    // Each shape over a volume of some of the names; `lines` name them by their index in `names`, or are as they
    // stand where they begin with "=". Afterwards each file holds its own bytes or is as it was and named.
    const auto expect = [&](const std::string& shape, const std::vector<std::string>& packed,
                            const std::vector<std::string>& lines, const std::vector<std::string>& written) {
        SCOPED_TRACE(shape);
        for (const std::string& name : names) {
            Write(name, "backed up " + name);
        }
        TStringList list;
        const std::string zip = Pack(packed, list);
        list.Clear();
        for (const std::string& line : lines) {
            list.Add(line.starts_with("=") ? line.substr(1) : dir / names[std::stoul(line)]);
        }
        for (const std::string& name : names) {
            Write(name, "changed since");
        }
        GetGlobalObject()->Log->Clear();
        std::vector<std::string> errors;
        const std::vector<TListedFile> files = ParseBackupList(list, errors);
        EXPECT_TRUE(Decompress(zip, files));
        for (const TListedFile& file : files) {
            const std::string name = file.Path.substr(dir.Path().size());
            const std::string now = ReadFileBytes(file.Path);
            if (std::find(written.begin(), written.end(), name) != written.end()) {
                EXPECT_EQ(now, "backed up " + name);
            } else {
                EXPECT_EQ(now, "changed since") << name;
                EXPECT_THAT(Logged(), Contains(AllOf(::testing::StartsWith("Error: "), ::testing::HasSubstr(file.Path),
                                                     ::testing::EndsWith("; the file was left as it was"))))
                    << name;
            }
        }
        fs::remove(zip);
    };
    // (a) A line added inside a pair takes its path's place: the pair just before the damaged line holds the added
    // path, whose name the volume has once, for the lost path's entry.
    expect("the pair before a damaged line", {"a.txt", cafe, "z.txt"}, {"=0", "0", "=0", "2", "1", "=0", "4"},
           {"a.txt", "z.txt"});
    // (b) One pair lost and another added: the count holds, the places between them moved.
    expect("a pair lost and one added", {"a.txt", cafe, cafa, "z.txt"}, {"=0", "1", "=0", "2", "=0", "4", "=0", "3"},
           {"z.txt"});
    // (c) One pair lost and another repeated.
    expect("a pair lost and one repeated", {"a.txt", cafe, cafa, "z.txt"}, {"=0", "1", "=0", "2", "=0", "4", "=0", "4"},
           {"z.txt"});
    // (d) A path and the number after it lost together: the next file takes the lost one's place.
    expect("a path and the next number lost", {"a.txt", cafe, cafa, "z.txt"}, {"=0", "0", "=0", "2", "=0", "4"},
           {"a.txt", "z.txt"});
    EXPECT_THAT(Leftovers(), IsEmpty());
}

// Random damage to lists over names that share entry names: a volume of some of the names, its list with a few lines
// lost, added (copies of its lines, numbers, junk, or paths of names the volume does not hold), repeated or swapped
// with their neighbours. Whatever the list says, no file ever gets bytes that are not its own, and every file listed
// and not written is named. A damaged list that reads as a whole list of the volume (it parses, names no path twice,
// gives the volume its count of files and each place an entry of its path's name) cannot be told from one, and is
// counted, not checked. Seeded and bounded.
TEST_F(Extract, RandomlyDamagedListsNeverGiveAFileAnothersBytes) {
    const std::vector<std::string> names{"a.txt",     "caf\xC3\xA9.txt", "b.txt",          "caf\xC3\xA4.txt",
                                         "cafA .txt", "c.txt",           "caf\xC3\x89.txt"};
    std::mt19937 random(35);
    const auto pick = [&](std::size_t size) { return static_cast<std::size_t>(random() % size); };
    int restoredFiles = 0;
    int leftFiles = 0;
    int wholeLooking = 0;
    for (int round = 0; round < 800; ++round) {
        std::vector<std::string> packed;
        for (const std::string& name : names) {
            if (pick(3) != 0) {
                packed.push_back(name);
            }
        }
        if (packed.empty()) {
            continue;
        }
        for (const std::string& name : names) {
            Write(name, "backed up " + name);
        }
        TStringList whole;
        const std::string zip = Pack(packed, whole);
        std::vector<std::string> lines = whole.Lines();
        std::string done;
        for (int damage = 1 + static_cast<int>(pick(4)); damage > 0 && !lines.empty(); --damage) {
            const std::size_t at = pick(lines.size());
            switch (pick(4)) {
            case 0:
                done += " lost " + std::to_string(at);
                lines.erase(lines.begin() + static_cast<long>(at));
                break;
            case 1: {
                const std::vector<std::string> kinds{lines[pick(lines.size())], "0", "7", "junk",
                                                     dir / names[pick(names.size())]};
                const std::string line = kinds[pick(kinds.size())];
                done += " added " + line + " at " + std::to_string(at);
                lines.insert(lines.begin() + static_cast<long>(at), line);
                break;
            }
            case 2:
                done += " repeated " + std::to_string(at);
                lines.insert(lines.begin() + static_cast<long>(at), lines[at]);
                break;
            default:
                if (at + 1 < lines.size()) {
                    done += " swapped " + std::to_string(at);
                    std::swap(lines[at], lines[at + 1]);
                }
            }
        }
        for (const std::string& name : names) {
            Write(name, "changed since");
        }
        GetGlobalObject()->Log->Clear();
        TStringList list;
        list.Lines() = lines;
        std::vector<std::string> errors;
        // The files the list gives volume 0, as a restore takes them from it; a damaged number gives others
        // volumes that are not there.
        std::vector<TListedFile> files = ParseBackupList(list, errors);
        std::erase_if(files, [](const TListedFile& file) { return file.Volume != 0; });
        ASSERT_TRUE(Decompress(zip, files));
        fs::remove(zip);
        std::set<std::string> paths;
        bool looksWhole = errors.empty() && !files.empty() && files.size() == packed.size();
        for (const TListedFile& file : files) {
            const bool once = paths.insert(file.Path).second;
            looksWhole =
                looksWhole && once && file.VolumeFiles == std::ssize(packed) && file.Position >= 0 &&
                file.Position < std::ssize(packed) &&
                ZipEntryName(dir / packed[static_cast<std::size_t>(file.Position)], "") == ZipEntryName(file.Path, "");
        }
        if (looksWhole) {
            ++wholeLooking;
            continue;
        }
        const std::vector<std::string> logged = Logged();
        for (const std::string& name : names) {
            const std::string now = ReadFileBytes(dir / name);
            ASSERT_TRUE(now == "changed since" || now == "backed up " + name)
                << name << " holds \"" << now << "\" after" << done << ", the list:\n"
                << ::testing::PrintToString(lines);
            const bool listed = paths.contains(dir / name);
            if (now == "changed since" && listed) {
                ASSERT_TRUE(std::any_of(logged.begin(), logged.end(),
                                        [&](const std::string& line) {
                                            return line.starts_with("Error: ") &&
                                                   line.find(dir / name) != std::string::npos;
                                        }))
                    << name << " is not named after" << done;
            }
            (now == "changed since" ? leftFiles : restoredFiles) += listed ? 1 : 0;
        }
    }
    // Damage leaves many files to be found by their names, and the names shared keep others out.
    EXPECT_GT(restoredFiles, 500);
    EXPECT_GT(leftFiles, 800);
    EXPECT_LT(wholeLooking, 60);
    EXPECT_THAT(Leftovers(), IsEmpty());
}

// A restore by root into folders that a local user controls: whatever links the user plants, nothing of root's
// changes, and the restored content gets no set-id bit.
TEST_F(Extract, ALinkAtTheTargetIsReplacedAndLendsNeitherOwnerNorMode) {
    Write("bin/tool", "#!/bin/sh\necho the user's own script\n");
    TStringList list;
    const std::string zip = Pack({"bin/tool"}, list);
    // A set-user-id program of root's, and the user's link to it where the backed-up file was.
    const std::string setuid = dir / "sbin/program";
    fs::create_directories(dir / "sbin");
    fs::copy_file("/bin/true", setuid);
    ASSERT_EQ(::chmod(setuid.c_str(), 04755), 0);
    const std::string before = ReadFileBytes(setuid);
    fs::remove(dir / "bin/tool");
    fs::create_symlink(setuid, dir / "bin/tool");
    if (!GiveAway(dir / "bin/tool")) {
        GTEST_SKIP() << "the link cannot be given to another user here";
    }

    const mode_t previous = ::umask(022);
    EXPECT_TRUE(Decompress(zip, Parse(list)));
    ::umask(previous);

    struct stat st {};
    ASSERT_EQ(::lstat((dir / "bin/tool").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "a new file's mode, not the program's";
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(ReadFileBytes(dir / "bin/tool"), "#!/bin/sh\necho the user's own script\n");
    ASSERT_EQ(::stat(setuid.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(ReadFileBytes(setuid), before);

    // A set-user-id file standing there itself lends its mode and owner without the set-id bits.
    fs::remove(dir / "bin/tool");
    fs::copy_file(setuid, dir / "bin/tool");
    ASSERT_TRUE(GiveAway(dir / "bin/tool"));
    ASSERT_EQ(::chmod((dir / "bin/tool").c_str(), 06755), 0);
    EXPECT_TRUE(Decompress(zip, Parse(list)));
    ASSERT_EQ(::lstat((dir / "bin/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(ReadFileBytes(dir / "bin/tool"), "#!/bin/sh\necho the user's own script\n");
}

TEST_F(Extract, OnlyTheRestoringUsersAndRootsLinksOnTheWayAreFollowed) {
    Write("home/docs/a.txt", "a");
    Write("home/docs/b.txt", "b");
    Write("home/via/c.txt", "c");
    Write("home/mine/d.txt", "d");
    Write("home/other.txt", "other");
    TStringList list;
    const std::string zip =
        Pack({"home/docs/a.txt", "home/docs/b.txt", "home/via/c.txt", "home/mine/d.txt", "home/other.txt"}, list);
    fs::remove_all(dir / "home");
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "real");
    fs::create_directories(dir / "home");
    // The user's own link in place of a backed-up folder, to a folder of root's; a link of root's that leads through
    // it; and a link of root's own to a real folder.
    fs::create_directory_symlink(dir / "elsewhere", dir / "home/docs");
    fs::create_directory_symlink("docs", dir / "home/via");
    fs::create_directory_symlink("../real", dir / "home/mine");
    if (!GiveAway(dir / "home/docs")) {
        GTEST_SKIP() << "the link cannot be given to another user here";
    }

    EXPECT_TRUE(Decompress(zip, Parse(list)));

    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_EQ(ReadFileBytes(dir / "real/d.txt"), "d");
    EXPECT_EQ(ReadFileBytes(dir / "home/other.txt"), "other");
    for (const std::string name : {"a.txt", "b.txt"}) {
        EXPECT_THAT(Logged(),
                    Contains("Error: the symbolic link " + dir / "home/docs" + " on the way to " + dir / "home/docs/" +
                             name + " belongs to another user and was not followed; the file was left out"));
    }
    EXPECT_THAT(Logged(),
                Contains("Error: the symbolic link " + dir / "home/docs" + " on the way to " + dir / "home/via/c.txt" +
                         " belongs to another user and was not followed; the file was left out"));
    EXPECT_TRUE(fs::is_symlink(dir / "home/docs"));
    EXPECT_THAT(Leftovers(), IsEmpty());

    // A link of root's in the user's folder is followed while it has one name, and not once the user has given it a
    // second one (a hard link to root's link, as where the system lets users hard-link files of others).
    fs::remove_all(dir / "home");
    fs::create_directories(dir / "home");
    ASSERT_TRUE(GiveAway(dir / "home"));
    fs::create_directory_symlink("../real", dir / "home/mine");
    fs::create_directory_symlink("../elsewhere", dir / "home/docs");
    ASSERT_EQ(::link((dir / "home/docs").c_str(), (dir / "home/second-name").c_str()), 0);
    GetGlobalObject()->Log->Clear();
    fs::remove(dir / "real/d.txt");
    EXPECT_TRUE(Decompress(zip, Parse(list)));
    EXPECT_EQ(ReadFileBytes(dir / "real/d.txt"), "d");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_THAT(Logged(),
                Contains("Error: the symbolic link " + dir / "home/docs" + " on the way to " + dir / "home/docs/a.txt" +
                         " belongs to another user and was not followed; the file was left out"));
}

TEST_F(Extract, WhatARestoreByRootMakesInAUsersFolderIsTheUsersWithItsModeAsMade) {
    Write("home/new/deep/a.txt", "a");
    Write("home/b.txt", "b");
    TStringList list;
    const std::string zip = Pack({"home/new/deep/a.txt", "home/b.txt"}, list);
    fs::remove_all(dir / "home");
    fs::create_directories(dir / "home");
    if (!GiveAway(dir / "home")) {
        GTEST_SKIP() << "the folder cannot be given to another user here";
    }

    // Root's usual umask.
    const mode_t previous = ::umask(077);
    EXPECT_TRUE(Decompress(zip, Parse(list)));
    ::umask(previous);
    EXPECT_THAT(Leftovers(), IsEmpty());

    for (const std::string name : {"home/new", "home/new/deep", "home/new/deep/a.txt", "home/b.txt"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 65534u) << name;
        EXPECT_EQ(st.st_gid, 65534u) << name;
        EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << name;
    }
    EXPECT_EQ(ReadFileBytes(dir / "home/new/deep/a.txt"), "a");
}

// The list and the paths in it come from the server: whatever bytes they hold, the log shows control characters as
// escapes, never raw, so that reading the log in a terminal runs none of the server's escape sequences.
TEST_F(Extract, ServerTextIsLoggedWithItsControlCharactersEscaped) {
    const std::string title = "t\x1b]0;pwned\x07.txt";
    const std::string tab = "tab\there.txt";
    Write(title, "title");
    Write(tab, "tab");
    TStringList list;
    const std::string zip = Pack({title, tab}, list);
    list.Add("\x1b]0;pwned\x07\x1b[31m");
    std::vector<std::string> errors;
    std::vector<TListedFile> wanted = ParseBackupList(list, errors);
    EXPECT_THAT(errors, ElementsAre("'\x1b]0;pwned\x07\x1b[31m' is not a valid integer value"));
    wanted.push_back({0, 7, dir / "cr\rx.txt", 2});
    fs::remove(dir / title);

    EXPECT_TRUE(Decompress(zip, wanted));
    EXPECT_EQ(ReadFileBytes(dir / title), "title");
    EXPECT_THAT(Logged(), ElementsAre("Start decompressing file " + zip,
                                      "Error: the backup's list is damaged right after " + dir / "tab\\there.txt" +
                                          ", whose entry is therefore not known for certain; the file was left as "
                                          "it was",
                                      "Error: 0vol.zip holds no entry for " + dir / "cr\\rx.txt" +
                                          "; the file was left as it was",
                                      "Decompressing file " + dir / "t\\x1b]0;pwned\\x07.txt", "Decompession is done"));
    EXPECT_THAT(Leftovers(), IsEmpty());
}

// The entries' list was read whole before the first file, but the volume can still break off under the walk: the
// files whose entries it no longer gives are named, each left as it was.
TEST_F(Extract, AVolumeCutWhileItIsReadNamesEveryFileItNoLongerGives) {
    std::string noise(300000, '\0');
    std::mt19937 random(5);
    for (char& byte : noise) {
        byte = static_cast<char>(random());
    }
    Write("v/a", noise);
    Write("v/b", noise + "b");
    Write("v/c", "c");
    TStringList list;
    const std::string zip = Pack({"v/a", "v/b", "v/c"}, list);
    fs::remove_all(dir / "v");
    BetweenEntries([&] { return fs::exists(dir / "v/a"); }, [&] { fs::resize_file(zip, 10); });

    EXPECT_TRUE(Decompress(zip, Parse(list)));

    EXPECT_EQ(ReadFileBytes(dir / "v/a"), noise);
    for (const std::string name : {"v/b", "v/c"}) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
        EXPECT_THAT(Logged(), Contains("Error: the archive's data of " + dir / name +
                                       " are damaged; the file was left as it was"));
    }
    EXPECT_THAT(Leftovers(), IsEmpty());
}

// A terminal takes the C1 controls, written in UTF-8 as two bytes, as it takes ESC sequences: U+009B is CSI. The
// list's lines and paths show them escaped too, and no other character of two bytes.
TEST_F(Extract, ServerTextIsLoggedWithItsC1ControlsEscapedAsWell) {
    TStringList list;
    list.Add("\xC2\x9B"
             "31m");
    list.Add("0");
    list.Add("caf\xC3\xA9\xC2\x85");
    std::vector<std::string> errors;
    EXPECT_THAT(ParseBackupList(list, errors), IsEmpty());
    // The texts carry the lines as they are; the log shows them escaped, as the server tree logs them.
    for (const std::string& error : errors) {
        GetGlobalObject()->Log->Add("Error: " + error);
    }
    EXPECT_THAT(Logged(), ElementsAre("Error: '\\xc2\\x9b31m' is not a valid integer value",
                                      "Error: The backup's list names \"caf\xC3\xA9\\xc2\\x85\", which is no full "
                                      "path of a file; it was left out"));
}

// An entry's size or offset past what 32 bits hold comes from its Zip64 field, whatever the reading library makes of
// the marker in the 32-bit one: entries starting at 4 GiB - 1 (the marker itself, so in Zip64 already), 4 GiB and
// 4 GiB + 1 into a sparse volume come back, with the plain one before them and the one just short of the marker.
TEST_F(Extract, EntriesPlacedPastFourGiBComeBackByTheirZip64Offsets) {
    for (const std::uint64_t offset : {FourGiB - 2, FourGiB - 1, FourGiB, FourGiB + 1}) {
        const std::string zip = dir / "0far.zip";
        const std::string near = dir / "near.txt";
        const std::string far = dir / "far.txt";
        const std::string tailOfNear = "near " + std::to_string(offset);
        const std::string tailOfFar = "far " + std::to_string(offset);
        // The near entry takes 30 bytes of header, its name and its data: the gap puts the far one at `offset`.
        WriteCraftedVolume(zip, {{near, 0, tailOfNear}});
        const std::uint64_t nearEnd = fs::file_size(zip) - 22 - 46 - near.size();
        WriteCraftedVolume(zip, {{near, 0, tailOfNear}, {far, 0, tailOfFar, offset - nearEnd}});
        EXPECT_TRUE(Decompress(zip, {{0, 0, near, 2}, {0, 1, far, 2}})) << offset;
        EXPECT_EQ(ReadFileBytes(near), tailOfNear) << offset;
        EXPECT_EQ(ReadFileBytes(far), tailOfFar) << offset;
        struct stat st {};
        ASSERT_EQ(::stat(zip.c_str(), &st), 0);
        EXPECT_LT(st.st_blocks * 512, 1 << 20) << "sparse";
        fs::remove(zip);
    }
    EXPECT_THAT(Leftovers(), IsEmpty());
}

// Files of 4 GiB - 1, 4 GiB and 4 GiB + 1 bytes, each ending in bytes of its own, come back byte for byte from a
// volume that gives their sizes in Zip64 fields, between two small files. Each takes its size of disk while it is
// checked, then goes; where the disk has not that room, the test says so and is skipped.
TEST_F(Extract, FilesOfFourGiBAndAroundComeBackByteForByte) {
    for (const std::uint64_t size : {FourGiB - 1, FourGiB, FourGiB + 1}) {
        if (FreeRoom(dir.Path()) < size + (1ull << 30)) {
            GTEST_SKIP() << "a restored file of " << size << " bytes needs that room on the disk of " << dir.Path();
        }
        const std::string zip = dir / "0large.zip";
        const std::string large = dir / "large.bin";
        const std::string tail = "the end of " + std::to_string(size);
        WriteCraftedVolume(
            zip,
            {{dir / "before.txt", 0, "before"}, {large, size - tail.size(), tail}, {dir / "after.txt", 0, "after"}});
        EXPECT_TRUE(Decompress(zip, {{0, 0, dir / "before.txt", 3}, {0, 1, large, 3}, {0, 2, dir / "after.txt", 3}}));
        std::string why;
        EXPECT_TRUE(HoldsZerosThen(large, size - tail.size(), tail, &why)) << why;
        EXPECT_EQ(ReadFileBytes(dir / "before.txt"), "before");
        EXPECT_EQ(ReadFileBytes(dir / "after.txt"), "after");
        EXPECT_THAT(Logged(), Not(Contains(::testing::HasSubstr("Error")))) << size;
        fs::remove(large);
        fs::remove(zip);
        GetGlobalObject()->Log->Clear();
    }
    EXPECT_THAT(Leftovers(), IsEmpty());
}

// The end of the session at a random moment of a restore of many small files and a large one: the extraction ends
// at once, between entries or within one, every file is whole or as it was, and no work file stays beside them.
// Each moment in a process of its own (a termination signal stays for the rest of a process's life); the volume,
// written by hand, holds a gibibyte of zeros that no moment of the first 300 ms can see through.
TEST_F(Extract, ATerminationSignalAtAnyMomentEndsTheExtractionAtOnceAndEveryFileIsWholeOrAsItWas) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        const auto signalled = [&] {
            EnsureCoreApplication();
            OnTerminationSignal([] {});
            std::vector<TCraftedEntry> entries;
            std::vector<TListedFile> wanted;
            const std::string large = dir / "large.bin";
            for (int i = 0; i < 400; ++i) {
                const std::string path = i == 300 ? large : dir / ("f" + std::to_string(i));
                entries.push_back({path, i == 300 ? 1ull << 30 : 0, "backed up " + std::to_string(i)});
                wanted.push_back({0, i, path, 400});
                WriteFileBytes(path, "as it was");
            }
            const std::string zip = dir / "0signal.zip";
            WriteCraftedVolume(zip, entries);
            std::mt19937 random(seed);
            const std::chrono::microseconds delay(random() % 300000);
            std::atomic<std::chrono::steady_clock::time_point::rep> at{0};
            std::thread signaller([&] {
                std::this_thread::sleep_for(delay);
                at = std::chrono::steady_clock::now().time_since_epoch().count();
                ::kill(::getpid(), SIGTERM);
            });
            DecompressArchive(zip, wanted);
            const auto ended = std::chrono::steady_clock::now();
            signaller.join();
            std::string wrong;
            const auto took = ended - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
            if (took > std::chrono::milliseconds(500)) {
                wrong +=
                    " It ended " + std::to_string(std::chrono::duration<double>(took).count()) + " s after the signal.";
            }
            for (int i = 0; i < 400; ++i) {
                const std::string now = i == 300 ? "as it was" : ReadFileBytes(wanted[i].Path);
                if (now != "as it was" && now != "backed up " + std::to_string(i)) {
                    wrong += " " + wanted[i].Path + " holds neither its old nor its restored bytes.";
                }
            }
            if (fs::file_size(large) != 9 || ReadFileBytes(large) != "as it was") {
                wrong += " The large file was restored after the signal.";
            }
            for (const auto& item : fs::directory_iterator(dir.Path())) {
                if (item.path().extension() == ".tmp") {
                    wrong += " " + item.path().string() + " was left.";
                }
            }
            const std::vector<std::string> logged = Logged();
            if (std::none_of(logged.begin(), logged.end(), [](const std::string& line) {
                    return line.find("was stopped: the program is ending") != std::string::npos;
                })) {
                wrong += " No line says that the restore was stopped.";
            }
            std::fprintf(stderr, "%s\n", wrong.c_str());
            // The folders of this process go here: the fixture is not taken down after _exit.
            for (const TempDir* folder : {&program, &dir, &here}) {
                std::error_code ignored;
                fs::remove_all(folder->Path(), ignored);
            }
            ::_exit(wrong.empty() ? 0 : 1);
        };
        EXPECT_EXIT(signalled(), ::testing::ExitedWithCode(0), "") << "seed " << seed;
    }
}

// Volumes of 65,535 entries (the most the plain end record counts, its count field then all ones) and of 65,536 (the
// first with the Zip64 end record), packed by the run's own writer: the files at their ends, and one on either side
// of the 65,535th, come back from their places, which every listed file's place confirms.
TEST_F(Extract, VolumesOfSixtyFiveThousandFiveHundredAndThirtyFiveEntriesAndOneMoreComeBack) {
    for (const int count : {65'535, 65'536}) {
        fs::create_directories(dir / "many");
        TStringList list;
        for (int i = 0; i < count; ++i) {
            const std::string path = dir / ("many/" + std::to_string(i));
            WriteFileBytes(path, "file " + std::to_string(i));
            list.Add(path);
        }
        ASSERT_EQ(CompressFiles(&list, TOpenFolder::Open(dir.Path()), "many.zip", true), 1);
        const std::string zip = VolumeFileName(dir / "many.zip", 0);
        const std::vector<TListedFile> listed = Parse(list);
        ASSERT_EQ(listed.size(), static_cast<std::size_t>(count));
        std::vector<TListedFile> wanted;
        for (const int i : {0, 1, 65'533, 65'534, count - 1}) {
            wanted.push_back(listed[static_cast<std::size_t>(i)]);
            fs::remove(listed[static_cast<std::size_t>(i)].Path);
        }
        GetGlobalObject()->Log->Clear();
        EXPECT_TRUE(DecompressArchive(zip, wanted, {}, listed)) << count;
        for (const TListedFile& file : wanted) {
            EXPECT_EQ(ReadFileBytes(file.Path), "file " + file.Path.substr(file.Path.rfind('/') + 1)) << count;
        }
        EXPECT_THAT(Logged(), Not(Contains(::testing::HasSubstr("Error")))) << count;
        fs::remove_all(dir / "many");
        fs::remove(zip);
    }
}

TEST_F(Extract, ARestoreKilledHalfWayLeavesNoNameOverItsUncheckedBytes) {
    std::string big(48 << 20, 'z');
    for (std::size_t i = 0; i < big.size(); i += 4099) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    Write("home/big.bin", big);
    TStringList list;
    const std::string zip = Pack({"home/big.bin"}, list);
    // Killed as soon as a megabyte of the entry is written: nothing that stood there is touched, and nothing new
    // stands under any name, whether the file was there before or not.
    for (const bool there : {false, true}) {
        fs::remove(dir / "home/big.bin");
        if (there) {
            WriteFileBytes(dir / "home/big.bin", "old");
        }
        const int result = RunInChild([&] {
            std::thread([folder = dir / "home/"] {
                for (;;) {
                    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
                        std::error_code error;
                        const std::string target = fs::read_symlink(fd.path(), error).string();
                        struct stat st {};
                        if (!error && target.starts_with(folder) && ::stat(fd.path().c_str(), &st) == 0 &&
                            S_ISREG(st.st_mode) && st.st_size > (1 << 20)) {
                            ::raise(SIGKILL);
                        }
                    }
                }
            }).detach();
            DecompressArchive(zip, Parse(list));
            return 3;
        });
        EXPECT_EQ(result, -1) << "killed half way";
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / "home")) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, there ? std::vector<std::string>{"big.bin"} : std::vector<std::string>{});
        if (there) {
            EXPECT_EQ(ReadFileBytes(dir / "home/big.bin"), "old");
        }
    }
}

} // namespace
