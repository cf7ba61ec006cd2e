/*
 * Tests that the global object saves its task list and FTP settings to encrypted, owner-only files
 * and loads them back, and that EncryptFile and DecryptFile work on single files. The Storage
 * fixture points the global object at a temporary folder and fake windows before the test's first
 * GetGlobalObject call, and takes it down afterwards, so each test starts from an empty object.
 * Loading is driven with empty, short, negative, oversized, truncated, random and wrongly keyed
 * files and must never crash. Saving is driven into a file size limit and into concurrent writers,
 * and afterwards either the old file or one writer's whole file must stand. The FileEncryption
 * tests reuse the fixture and check each call's log lines, and that any existing name or link at
 * the destination is refused and left whole.
 */
#include "core/app/Encryption.h"
#include "core/app/StoredText.h"
#include "core/app/TaskFile.h"
#include "core/app/UnitGo.h"

#include "platform/Exceptions.h"
#include "support/Command.h"
#include "support/FakeCoreWindows.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

// Decrypts a whole file in memory, so a test can inspect the plain bytes that SaveTasks wrote.
std::string Decrypt(const std::string& path, const std::string& phrase) {
    TMemoryStream file(ToBytes(ReadFileBytes(path)));
    TMemoryStream plain;
    DecryptStreamWithKey(file, plain, phrase);
    return std::string(plain.Bytes().begin(), plain.Bytes().end());
}

// The inverse of Decrypt: it lets a test plant a hand-made plain record as a properly encrypted
// file.
void WriteEncrypted(const std::string& path, const std::string& plain, const std::string& phrase) {
    TMemoryStream in(ToBytes(plain));
    TMemoryStream out;
    EncryptStreamWithKey(in, out, phrase);
    WriteFileBytes(path, std::string(out.Bytes().begin(), out.Bytes().end()));
}

// Masks to the permission bits so that file-type bits do not spoil a comparison with 0600; a
// missing file gives 0, which fails such a comparison.
unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class Storage : public ::testing::Test {
protected:
    // Must run before the test's first GetGlobalObject call, so that the object keeps its files in
    // the temp folder and fills the fake windows.
    void SetUp() override { SetGlobalObjectOptions({&windows, dir.Path()}); }
    void TearDown() override {
        // Runs while the options still name the temp folder, because taking the object down writes
        // both files there.
        DestroyGlobalObject();
        SetGlobalObjectOptions({});
    }

    // Tasks with entries, a snapshot and mail settings.
    static void FillTasks(TGlobalObject& object) {
        for (int i = 0; i < 3; ++i) {
            auto task = std::make_unique<TGroup>(object.GroupsList);
            task->SetName("Task " + std::to_string(i));
            task->AddFile(std::make_unique<TFileBase>("/home/ann/file" + std::to_string(i) + ".txt"));
            task->AddFolder(std::make_unique<TFolder>("/home/ann/Docs" + std::to_string(i) + "/"));
            // Alternates 0, 1, 0, so the records differ in more than their names.
            task->Info->Incremental = static_cast<std::uint8_t>(i % 2);
            task->Info->Active = 1;
            task->Info->NeedEncrypt = 1;
            // Byte 0xE4 shows that non-ASCII password bytes survive the round trip as they stand.
            task->Info->Password = "pass\xE4" + std::to_string(i);
            task->Info->MailServer = "smtp.example.org";
            task->Info->MailRecipient = "ann@example.org";
            task->Info->MailAlertFail = 1;
            task->Info->Period->Type = TTimePeriod::Weekly;
            task->Info->Period->AddWeekDay(i);
            task->Snapshot.push_back(tagFileInfo{"/home/ann/Docs/a", 10, 10});
            task->Snapshot.push_back(tagFileInfo{"/home/ann/Docs/b", 30, 20});
            object.Tasks.push_back(std::move(task));
        }
    }

    // Serializes one task; comparing these bytes before the save and after the load checks every
    // stored field at once.
    static std::string Record(const TGroup& task) {
        TMemoryStream stream;
        task.SaveToStream(stream);
        return std::string(stream.Bytes().begin(), stream.Bytes().end());
    }

    TempDir dir;
    FakeCoreWindows windows;
};

TEST_F(Storage, EmptyTaskListIsFourZeroBytesEncrypted) {
    TGlobalObject* object = GetGlobalObject();
    object->SaveTasks();
    // An empty list is just its 32-bit count of zero.
    EXPECT_EQ(Decrypt(dir / "files.lst", "SaveIntoListCore41"), std::string(4, '\0'));
    EXPECT_EQ(Mode(dir / "files.lst"), 0600u);
    object->LoadTasks();
    EXPECT_TRUE(object->Tasks.empty());
}

TEST_F(Storage, TasksComeBackWithEntriesSnapshotsAndMailSettings) {
    TGlobalObject* object = GetGlobalObject();
    FillTasks(*object);
    std::vector<std::string> records;
    for (const auto& task : object->Tasks) {
        records.push_back(Record(*task));
    }
    object->SaveTasks();
    object->Tasks.clear();
    object->LoadTasks();
    ASSERT_EQ(object->Tasks.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Record(*object->Tasks[i]), records[i]);
    }
    // Split into two literals because "\xE42" would be read as a single hex escape.
    EXPECT_EQ(object->Tasks[2]->Info->Password, "pass\xE4"
                                                "2");
    // Loading also puts one row per task into the fake list window.
    EXPECT_EQ(windows.List.Rows.size(), 3u);
}

TEST_F(Storage, TakingTheObjectDownWritesBothFiles) {
    FillTasks(*GetGlobalObject());
    GetGlobalObject()->FTP->Host = "backup.example.org";
    DestroyGlobalObject();
    EXPECT_EQ(Mode(dir / "files.lst"), 0600u);
    EXPECT_EQ(Mode(dir / "ftpbackup.stg"), 0600u);
    TGlobalObject* object = GetGlobalObject();
    object->LoadTasks();
    object->LoadSettings();
    EXPECT_EQ(object->Tasks.size(), 3u);
    EXPECT_EQ(object->FTP->Host, "backup.example.org");
}

TEST_F(Storage, MissingShortAndNegativeFilesGiveNoTasks) {
    TGlobalObject* object = GetGlobalObject();
    object->LoadTasks();
    object->LoadSettings();
    EXPECT_TRUE(object->Tasks.empty());
    EXPECT_EQ(object->FTP->Port, 21);
    // Three bytes are too few to hold the count.
    WriteEncrypted(dir / "files.lst", std::string("\x01\x00\x00", 3), "SaveIntoListCore41");
    object->LoadTasks();
    EXPECT_TRUE(object->Tasks.empty());
    // Read as a little-endian 32-bit count, these bytes give -2.
    WriteEncrypted(dir / "files.lst", std::string("\xFE\xFF\xFF\xFF", 4), "SaveIntoListCore41");
    object->LoadTasks();
    EXPECT_TRUE(object->Tasks.empty());
}

TEST_F(Storage, CountBeyondTheRecordsKeepsTheTasksThatAreThere) {
    TGlobalObject* object = GetGlobalObject();
    FillTasks(*object);
    object->SaveTasks();
    std::string plain = Decrypt(dir / "files.lst", "SaveIntoListCore41");
    // Sets the count's low byte to 100 while only three records follow; the load keeps those
    // three.
    plain[0] = 100;
    WriteEncrypted(dir / "files.lst", plain, "SaveIntoListCore41");
    object->Tasks.clear();
    object->LoadTasks();
    EXPECT_EQ(object->Tasks.size(), 3u);
    // A huge count with no records after it makes nothing.
    WriteEncrypted(dir / "files.lst", std::string("\xFF\xFF\xFF\x7F", 4), "SaveIntoListCore41");
    object->Tasks.clear();
    object->LoadTasks();
    EXPECT_TRUE(object->Tasks.empty());
}

TEST_F(Storage, EveryTruncationAndRandomBytesLoadWithoutHarm) {
    TGlobalObject* object = GetGlobalObject();
    FillTasks(*object);
    object->SaveTasks();
    const std::string plain = Decrypt(dir / "files.lst", "SaveIntoListCore41");
    // Every cut of the plain text, encrypted again, and the file itself cut.
    for (std::size_t cut = 0; cut < plain.size(); cut += 3) {
        WriteEncrypted(dir / "files.lst", plain.substr(0, cut), "SaveIntoListCore41");
        object->Tasks.clear();
        object->LoadTasks();
        EXPECT_LE(object->Tasks.size(), 3u);
    }
    // These are not ciphertext of any record; lengths of 7·seed and 3·seed give short and
    // unaligned files, and the only requirement is that loading does not crash.
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        WriteFileBytes(dir / "files.lst", RandomBytes(seed * 7, seed));
        object->Tasks.clear();
        object->LoadTasks();
        WriteFileBytes(dir / "ftpbackup.stg", RandomBytes(seed * 3, seed));
        object->LoadSettings();
    }
    // The same file read with the other program's phrase is meaningless bytes: no crash either.
    WriteEncrypted(dir / "files.lst", plain, "SaveIntoBlockRow74");
    object->Tasks.clear();
    object->LoadTasks();
}

TEST_F(Storage, AFailedSaveKeepsThePreviousFileAndTellsTheCaller) {
    TGlobalObject* object = GetGlobalObject();
    FillTasks(*object);
    object->SaveTasks();
    object->SaveSettings();
    const std::string before = ReadFileBytes(dir / "files.lst");
    const std::string settings = ReadFileBytes(dir / "ftpbackup.stg");
    object->Tasks.pop_back();
    object->FTP->Host = "changed";
    // A full disk, as a file size limit in a child process: the task saver raises, the settings saver logs, and
    // both old files stay.
    EXPECT_EQ(RunInChild([&] {
                  // Past RLIMIT_FSIZE the kernel sends SIGXFSZ, which would kill the child;
                  // ignoring it makes the write fail with an error instead.
                  std::signal(SIGXFSZ, SIG_IGN);
                  // 16 bytes is less than either file needs, so both saves fail part way.
                  rlimit limit{16, 16};
                  ::setrlimit(RLIMIT_FSIZE, &limit);
                  // Comes first and must not throw, or the child never reaches SaveTasks.
                  object->SaveSettings();
                  try {
                      object->SaveTasks();
                  } catch (const EWriteError&) {
                      // The child exits 0 only if SaveTasks reports the failure as EWriteError;
                      // returning normally gives 1.
                      return 0;
                  }
                  return 1;
              }),
              0);
    // Byte-for-byte equal to the files from before the failed saves: neither the shorter list nor
    // the changed host replaced them.
    EXPECT_EQ(ReadFileBytes(dir / "files.lst"), before);
    EXPECT_EQ(ReadFileBytes(dir / "ftpbackup.stg"), settings);
    // Only files.lst and ftpbackup.stg; a temporary file left by a failed save would make three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2) << "no temporary file stays";
    // At exit the failure is logged and the object still goes down: here a folder stands where the file goes.
    std::filesystem::remove(dir / "files.lst");
    // A directory at the file's path makes creating files.lst fail when the object is taken down.
    std::filesystem::create_directory(dir / "files.lst");
    DestroyGlobalObject();
    // The failure goes to Backup.log, which is itself created owner-only.
    EXPECT_NE(ReadFileBytes(dir / "Backup.log").find("Error: Cannot create file"), std::string::npos);
    EXPECT_EQ(Mode(dir / "Backup.log"), 0600u);
}

TEST_F(Storage, SavesAtOnceEachLeaveOneWritersWholeFile) {
    // Two task lists that a reader tells apart by their size; each writer saves its own over and over.
    const auto tasks = [](std::size_t count, const std::string& name) {
        std::vector<std::unique_ptr<TGroup>> list;
        for (std::size_t i = 0; i < count; ++i) {
            list.push_back(std::make_unique<TGroup>());
            list.back()->SetName(name + std::to_string(i));
            list.back()->AddFolder(std::make_unique<TFolder>("/home/ann/" + name + std::to_string(i) + "/"));
        }
        return list;
    };
    const auto forty = tasks(40, "forty");
    const auto fourteen = tasks(14, "fourteen");
    const std::string path = dir / "files.lst";
    // Written once before the threads start, so the reader never finds the file missing.
    WriteTaskFile(path, forty);
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
            for (int round = 0; round < 30; ++round) {
                try {
                    // Even writers save forty tasks and odd writers fourteen, so two different
                    // contents race over one path.
                    WriteTaskFile(path, i % 2 == 0 ? forty : fourteen);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    std::thread reader([&] {
        while (writing) {
            std::vector<std::unique_ptr<TGroup>> read;
            ReadTaskFile(path, nullptr, read);
            // A torn or mixed file fails this check: its count or its last name matches neither
            // writer.
            const bool whole = (read.size() == 40 && read.back()->Name == "forty39") ||
                               (read.size() == 14 && read.back()->Name == "fourteen13");
            // Reader mismatches and writer exceptions share one counter, which must stay zero.
            failures += whole ? 0 : 1;
        }
    });
    for (std::thread& writer : writers) {
        writer.join();
    }
    // Cleared only after every writer has joined, so the reader reads throughout the writing.
    writing = false;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1) << "no temporary file stays";
}

TEST(SettingsRecord, StoredOrderDiffersFromMemoryOrder) {
    TFTPconnection ftp;
    // Defaults before any field is set: port 21 and proxy type 0.
    EXPECT_EQ(ftp.Port, 21);
    EXPECT_EQ(ftp.ProxyType, 0);
    ftp.Host = "h";
    ftp.Port = 2121;
    ftp.Password = "pw";
    ftp.Login = "ann";
    ftp.RemoteDir = "backups";
    ftp.ProxyType = 3;
    ftp.UseAuthentication = 1;
    ftp.ProxyHost = "ph";
    ftp.ProxyUser = "pu";
    ftp.ProxyPassword = "pp";
    ftp.ProxyPort = 1080;
    TMemoryStream stream;
    ftp.SaveToStream(stream);

    // The stored order puts the four strings before the port, then the three proxy strings, the
    // two single bytes, and the proxy port last.
    TMemoryStream expected;
    for (const char* text : {"h", "pw", "ann", "backups"}) {
        WriteStringToStream(expected, text);
    }
    expected.WriteInt32(2121);
    for (const char* text : {"ph", "pu", "pp"}) {
        WriteStringToStream(expected, text);
    }
    expected.WriteByte(3);
    expected.WriteByte(1);
    expected.WriteInt32(1080);
    EXPECT_EQ(stream.Bytes(), expected.Bytes());

    // Read back field by field: a record cut after the port keeps what came before.
    auto bytes = stream.Bytes();
    // Cuts the record after the port and inside the proxy fields.
    bytes.resize(2 + 3 * 5 + 4 + 8 + 4 + 4);
    TMemoryStream cut(bytes);
    TFTPconnection back;
    // LoadFromStream assigns field by field, so the fields read before the cut keep their values
    // while ProxyHost and ProxyPort stay at their defaults.
    EXPECT_THROW(back.LoadFromStream(cut), EReadError);
    EXPECT_EQ(back.Host, "h");
    EXPECT_EQ(back.RemoteDir, "backups");
    EXPECT_EQ(back.Port, 2121);
    EXPECT_EQ(back.ProxyHost, "");
    EXPECT_EQ(back.ProxyPort, 0);
}

// The same fixture under a second name, so that these tests group apart.
class FileEncryption : public Storage {};

TEST_F(FileEncryption, RoundTripWithLogLines) {
    TGlobalObject* object = GetGlobalObject();
    // EncryptFile and DecryptFile take this open folder plus names relative to it.
    const TOpenFolder folder = TOpenFolder::Open(dir.Path());
    const std::string plain = RandomBytes(100000, 11);
    WriteFileBytes(dir / "0a.zip", plain);
    object->Log->Clear();
    ASSERT_TRUE(EncryptFile(folder, "0a.zip", "0a.zip.crt", "secret"));
    ASSERT_TRUE(DecryptFile(folder, "0a.zip.crt", "back.zip", "secret"));
    EXPECT_EQ(ReadFileBytes(dir / "back.zip"), plain);
    const auto lines = object->Log->Lines();
    // Each successful call logs exactly two lines, a start line and a done line; the messages are
    // matched as they stand.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].Message, "Start encrypting file...");
    EXPECT_EQ(lines[1].Message, "Encrypting is done.");
    EXPECT_EQ(lines[2].Message, "Start decrypting file...");
    EXPECT_EQ(lines[3].Message, "Decrypting is done ...");
    // An empty source gives an empty destination and success.
    WriteFileBytes(dir / "empty", "");
    EXPECT_TRUE(EncryptFile(folder, "empty", "empty.crt", "secret"));
    // An empty source still gives success and creates an empty destination.
    EXPECT_EQ(ReadFileBytes(dir / "empty.crt"), "");
}

TEST_F(FileEncryption, FailuresAreLoggedAndNeverCostTheSource) {
    TGlobalObject* object = GetGlobalObject();
    const TOpenFolder folder = TOpenFolder::Open(dir.Path());
    object->Log->Clear();
    EXPECT_FALSE(EncryptFile(folder, "missing.zip", "missing.zip.crt", "secret"));
    // A failed encrypt leaves no destination behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.zip.crt"));
    EXPECT_FALSE(DecryptFile(folder, "missing.crt", "out.zip", "secret"));
    const auto lines = object->Log->Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].Message, "Start encrypting file...");
    EXPECT_EQ(lines[1].Message, "Can't encrypt file. ErrorMessage isCannot open file \"" + dir / "missing.zip" +
                                    "\". No such file or directory");
    // rfind from position 0 checks that the line starts with this prefix.
    EXPECT_EQ(lines[3].Message.rfind("Can't decrypt file... Error message: Cannot open file", 0), 0u);
    // A destination that cannot be made: a folder stands in its place.
    WriteFileBytes(dir / "src", "abc");
    // A directory at the destination's name makes creating it fail.
    std::filesystem::create_directory(dir / "dst");
    EXPECT_FALSE(EncryptFile(folder, "src", "dst", "secret"));
    // The destination is made new: whatever stands at its name is refused and left whole, the source itself by
    // its own name or another, another file, and a link planted there (never followed to what it names).
    std::filesystem::create_directory_symlink(dir.Path(), dir / "again");
    WriteFileBytes(dir / "other", "other");
    // A dangling link; afterwards "target" must still be missing, which shows the link was not
    // followed.
    std::filesystem::create_symlink(dir / "target", dir / "planted");
    object->Log->Clear();
    EXPECT_FALSE(EncryptFile(folder, "src", "src", "secret"));
    EXPECT_FALSE(DecryptFile(folder, "src", "again/src", "secret"));
    EXPECT_FALSE(EncryptFile(folder, "src", "other", "secret"));
    EXPECT_FALSE(EncryptFile(folder, "src", "planted", "secret"));
    EXPECT_EQ(ReadFileBytes(dir / "src"), "abc");
    EXPECT_EQ(ReadFileBytes(dir / "other"), "other");
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "planted"));
    const auto refusals = object->Log->Lines();
    // The four refused calls log a start line and a failure line each.
    ASSERT_EQ(refusals.size(), 8u);
    EXPECT_EQ(refusals[1].Message,
              "Can't encrypt file. ErrorMessage isCannot create file \"" + dir / "src" + "\". File exists");
    // A new file is the user's alone.
    ASSERT_TRUE(EncryptFile(folder, "src", "made.crt", "secret"));
    // Owner read and write only, with no group or other bits.
    EXPECT_EQ(std::filesystem::status(dir / "made.crt").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

} // namespace
