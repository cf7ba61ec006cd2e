/*
 * Checks GZip, GUnzip and GzFileInfo against the system gzip program and against gzip members that
 * the test builds byte by byte. Helpers build expected members, convert times to DOS form, catch
 * EGZipError and count folder entries. Each test gets a fresh TempDir, and TearDown puts the
 * compression setting back to ctStandard level 6. The tests cover stored names and times,
 * read-only attributes, input that is not gzip, optional header fields and several members,
 * damaged data, stored names that would leave the target folder, error codes and messages, failed
 * writes and daylight-saving time.
 */
#include "ZipTestTools.h"
#include "support/TempDir.h"
#include "zip/DosDateTime.h"
#include "zip/ZipArchive.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

namespace {

namespace fs = std::filesystem;

class GzipTest : public ::testing::Test {
protected:
    // One test switches to Huffman-only at level 9, and the setting outlives that test, so it is
    // put back here for the tests that follow.
    void TearDown() override { SetCompression(ctStandard, 6); }
    TempDir dir;
};

// Lowest byte first, as gzip stores its numbers: 0x12345678 becomes the bytes 78 56 34 12.
std::string LE32(std::uint32_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) {
        bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return bytes;
}

// One gzip member: the fixed header with the given flags and time, `fields` (the optional header fields in
// their order, without the header CRC, which is added when the flags ask for it), the deflate data and the trailer.
std::string GzipMember(const std::string& content, int flags, std::uint32_t time, const std::string& fields) {
    // Magic 1F 8B, method 8 (deflate), the flags byte, the four-byte time, extra flags 0 and
    // operating system 3 (Unix), followed by the optional fields.
    std::string header =
        std::string("\x1F\x8B\x08", 3) + static_cast<char>(flags) + LE32(time) + std::string("\x00\x03", 2) + fields;
    // FHCRC (0x02): the header CRC is the low two bytes of the CRC-32 of every header byte before
    // it.
    if ((flags & 0x02) != 0) {
        header += LE32(Crc32Of(header)).substr(0, 2);
    }
    // The trailer holds the CRC-32 of the uncompressed bytes, then their length modulo 2^32.
    return header + RawDeflate(content, 6) + LE32(Crc32Of(content)) + LE32(static_cast<std::uint32_t>(content.size()));
}

std::uint32_t DosOf(std::time_t seconds) {
    return UnixTimeToDosDateTime(static_cast<std::uint32_t>(seconds));
}

// If the call raises no error, the failure is recorded and an empty error is returned, so the
// caller's checks on code and message fail as well.
EGZipError ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const EGZipError& error) {
        return error;
    }
    ADD_FAILURE() << "no archive error raised";
    return EGZipError("", 0);
}

std::size_t FilesIn(const std::string& folder) {
    // Counts direct entries only and does not descend into subfolders.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

TEST_F(GzipTest, GZipStoresNameAndTimeAndGzipReadsThem) {
    const std::string content = RandomBytes(3000, 5) + std::string(30000, 'q');
    const std::string source = dir / "report.doc";
    const std::string dest = dir / "report.doc.gz";
    WriteFileBytes(source, content);
    SetModificationTime(source, LocalMoment(2022, 3, 4, 5, 6, 7));
    // The read-only source lets the test check that the gzip file inherits that state.
    fs::permissions(source, fs::perms::owner_read | fs::perms::group_read);

    GZip(source, dest);
    // The time goes through the DOS date-time of the file, so its odd second is dropped.
    const std::time_t stamp = LocalMoment(2022, 3, 4, 5, 6, 6);
    const std::string expected =
        GzipMember(content, 0x08, static_cast<std::uint32_t>(stamp), "report.doc" + std::string(1, '\0'));
    std::string header = expected.substr(0, 10);
    // GzipMember writes operating system 3, but GZip writes 0, so only that byte is patched before
    // the comparison.
    header[9] = '\0'; // operating system 0
    EXPECT_EQ(ReadFileBytes(dest), header + expected.substr(10));
    EXPECT_EQ(ModificationTime(dest), stamp);
    EXPECT_EQ(PermissionBits(dest) & 0222, 0u) << "read-only like its source";

    const CommandResult test = RunProgram({"gzip", "-t", dest});
    EXPECT_EQ(test.exitCode, 0) << test.output;
    const CommandResult list = RunProgram({"gzip", "-lN", dest});
    EXPECT_NE(list.output.find("report.doc\n"), std::string::npos) << list.output;
    EXPECT_EQ(RunProgram({"gzip", "-dc", dest}).output, content);

    // A read-only gzip file is replaced like any other; the strategy setting reaches the data.
    SetCompression(ctHuffmanOnly, 9);
    GZip(source, dest);
    const std::string again = ReadFileBytes(dest);
    // The header is 10 bytes plus "report.doc\0" (11 bytes), so the data starts at 21; taking away
    // the 8-byte trailer as well leaves size - 29 bytes of deflate data.
    EXPECT_EQ(again.substr(21, again.size() - 29), RawDeflate(content, 9, Z_HUFFMAN_ONLY));
    // Only the source and the gzip file remain.
    EXPECT_EQ(FilesIn(dir.Path()), 2u) << "no temporary file left behind";
}

TEST_F(GzipTest, AnEmptySourceGivesHeaderEmptyBlockAndZeroTrailer) {
    WriteFileBytes(dir / "e", "");
    SetModificationTime(dir / "e", LocalMoment(2020, 1, 1, 0, 0, 0));
    GZip(dir / "e", dir / "e.gz");
    // After the name "e\0" come the bytes 03 00, an empty final fixed-Huffman block, then a CRC of
    // 0 and a length of 0. Midnight has an even second, so the DOS rounding leaves the time
    // unchanged.
    const std::string expected = std::string("\x1F\x8B\x08\x08", 4) +
                                 LE32(static_cast<std::uint32_t>(LocalMoment(2020, 1, 1, 0, 0, 0))) +
                                 std::string("\0\0e\0\x03\0", 6) + std::string(8, '\0');
    EXPECT_EQ(ReadFileBytes(dir / "e.gz"), expected);
}

TEST_F(GzipTest, GUnzipExpandsGzipFilesUnderTheirStoredName) {
    const std::string content = "line of text\n" + RandomBytes(50000, 8);
    WriteFileBytes(dir / "data.txt", content);
    SetModificationTime(dir / "data.txt", LocalMoment(2020, 1, 2, 3, 4, 5));
    // With -N, gzip stores the name and the modification time in the header.
    ASSERT_EQ(RunProgram({"gzip", "-N", dir / "data.txt"}).exitCode, 0);
    fs::rename(dir / "data.txt.gz", dir / "renamed.gz");
    fs::permissions(dir / "renamed.gz", fs::perms::owner_read);
    fs::create_directory(dir / "out");

    const TGzFileInfo info = GzFileInfo(dir / "renamed.gz");
    EXPECT_EQ(info.Name, "data.txt");
    EXPECT_EQ(info.FileDate, DosOf(LocalMoment(2020, 1, 2, 3, 4, 5)));
    // 0x20 and 0x01 are the DOS archive and read-only bits; the read-only bit comes from the
    // owner_read-only permission set above.
    EXPECT_EQ(info.Attributes, 0x21u);

    for (int round = 0; round < 2; ++round) { // the second replaces the read-only result of the first
        GUnzip(dir / "renamed.gz", dir / "out/");
        EXPECT_EQ(ReadFileBytes(dir / "out/data.txt"), content);
        // DOS times count in two-second steps, so the stored second 5 comes back as 4.
        EXPECT_EQ(ModificationTime(dir / "out/data.txt"), LocalMoment(2020, 1, 2, 3, 4, 4));
        EXPECT_EQ(PermissionBits(dir / "out/data.txt") & 0222, 0u) << "the gzip file's read-only attribute";
    }
    EXPECT_EQ(FilesIn(dir / "out"), 1u);
}

TEST_F(GzipTest, WithoutAStoredNameTheGzipFilesOwnNameAndTimeStandIn) {
    WriteFileBytes(dir / "notes.txt", "notes");
    // Without a stored name or time, GzFileInfo falls back to the gzip file's own name less ".gz"
    // and its modification time. The even second 10 survives the DOS conversion exactly.
    ASSERT_EQ(RunProgram({"gzip", "-n", dir / "notes.txt"}).exitCode, 0); // no name, time 0
    SetModificationTime(dir / "notes.txt.gz", LocalMoment(2019, 5, 6, 7, 8, 10));
    const TGzFileInfo info = GzFileInfo(dir / "notes.txt.gz");
    EXPECT_EQ(info.Name, "notes.txt");
    EXPECT_EQ(info.FileDate, DosOf(LocalMoment(2019, 5, 6, 7, 8, 10)));
    fs::create_directory(dir / "out");
    GUnzip(dir / "notes.txt.gz", dir / "out/");
    EXPECT_EQ(ReadFileBytes(dir / "out/notes.txt"), "notes");
    EXPECT_EQ(ModificationTime(dir / "out/notes.txt"), LocalMoment(2019, 5, 6, 7, 8, 10));

    // A file that is not in gzip format is copied as it is, under its own name less the extension.
    const std::string plain = "plain bytes, no gzip magic";
    WriteFileBytes(dir / "plain.dat", plain);
    // A single 1F byte has only half of the magic number, so it is still treated as not gzip.
    WriteFileBytes(dir / "one.b", "\x1F");
    GUnzip(dir / "plain.dat", dir / "out/");
    GUnzip(dir / "one.b", dir / "out/");
    EXPECT_EQ(ReadFileBytes(dir / "out/plain"), plain);
    EXPECT_EQ(ReadFileBytes(dir / "out/one"), "\x1F");
    EXPECT_EQ(GzFileInfo(dir / "plain.dat").Name, "plain");
}

TEST_F(GzipTest, OptionalHeaderFieldsAreSkippedAndMembersFollowEachOther) {
    // XLEN 300 is 0x012C, written lowest byte first as "\x2C\x01".
    std::string extra(300, 'x'); // longer than one byte can count
    const std::string fields =
        "\x2C\x01" + extra + "inner.txt" + std::string(1, '\0') + "a comment" + std::string(1, '\0');
    const std::time_t stamp = LocalMoment(2018, 8, 9, 10, 11, 12);
    // Flags 0x1E are FHCRC 0x02, FEXTRA 0x04, FNAME 0x08 and FCOMMENT 0x10. The second member has
    // no fields and time 0, so the name and time must come from the first member.
    const std::string first = GzipMember("first member, ", 0x1E, static_cast<std::uint32_t>(stamp), fields);
    const std::string second = GzipMember(std::string(20000, 's'), 0, 0, "");
    WriteFileBytes(dir / "multi.gz", first + second);
    ASSERT_EQ(RunProgram({"gzip", "-t", dir / "multi.gz"}).exitCode, 0) << "the test's own file is sound";

    EXPECT_EQ(GzFileInfo(dir / "multi.gz").Name, "inner.txt");
    GUnzip(dir / "multi.gz", dir.Path());
    EXPECT_EQ(ReadFileBytes(dir / "inner.txt"), "first member, " + std::string(20000, 's'));
    EXPECT_EQ(ModificationTime(dir / "inner.txt"), stamp);
}

TEST_F(GzipTest, DamagedDataFailAndLeaveAnExistingOutputAlone) {
    const std::string content = RandomBytes(40000, 4);
    const std::string good = GzipMember(content, 0x08, 0, "keep.txt" + std::string(1, '\0'));
    // Offset of the trailer: its CRC-32 comes first, then the length at +4.
    const std::size_t trailer = good.size() - 8;
    std::map<std::string, std::string> damaged;
    damaged["crc"] = good;
    damaged["crc"][trailer] ^= 1;
    damaged["length"] = good;
    damaged["length"][trailer + 4] ^= 1;
    damaged["truncated"] = good.substr(0, good.size() / 2);
    // Keeps only three of the four CRC bytes and drops the length.
    damaged["no-trailer"] = good.substr(0, trailer + 3);
    damaged["method"] = good;
    damaged["method"][2] = 7;
    damaged["reserved-flag"] = good;
    // 0x20 is a reserved flag bit.
    damaged["reserved-flag"][3] = static_cast<char>(0x08 | 0x20);
    // 14 bytes are the 10-byte header and "keep", with no terminating zero byte.
    damaged["cut-in-name"] = good.substr(0, 14);
    damaged["data"] = good;
    // Corrupts a byte in the middle of the deflate data.
    damaged["data"][trailer / 2] ^= 0x55;

    fs::create_directory(dir / "out");
    WriteFileBytes(dir / "out/keep.txt", "old");
    // Every case must fail with code 4 and a message that names the source, and must leave
    // keep.txt as "old" with no other file created.
    for (const auto& [what, bytes] : damaged) {
        SCOPED_TRACE(what);
        const std::string source = dir / (what + ".gz");
        WriteFileBytes(source, bytes);
        const EGZipError error = ErrorOf([&] { GUnzip(source, dir / "out/"); });
        EXPECT_EQ(error.ZipErrorCode, 4);
        EXPECT_EQ(error.Message(), "Error reading from " + source);
        EXPECT_EQ(ReadFileBytes(dir / "out/keep.txt"), "old");
        EXPECT_EQ(FilesIn(dir / "out"), 1u);
    }
}

TEST_F(GzipTest, AStoredNameCannotLeadOutOfTheChosenFolder) {
    fs::create_directories(dir / "a/out");
    // Only the base name of a stored path is kept, so both paths write out/escape.txt; ".." leaves
    // no usable name, so the gzip file's own name less its extension is used, giving "in". That
    // leaves two files.
    for (const std::string stored : {"../escape.txt", "/tmp/abs/escape.txt", ".."}) {
        WriteFileBytes(dir / "a/in.gz", GzipMember("x", 0x08, 0, stored + std::string(1, '\0')));
        GUnzip(dir / "a/in.gz", dir / "a/out/");
    }
    EXPECT_EQ(ReadFileBytes(dir / "a/out/escape.txt"), "x");
    EXPECT_EQ(ReadFileBytes(dir / "a/out/in"), "x");
    EXPECT_EQ(FilesIn(dir / "a/out"), 2u);
    EXPECT_FALSE(fs::exists(dir / "a/escape.txt"));
}

TEST_F(GzipTest, FailuresNameTheFileAndCarryTheirCodes) {
    WriteFileBytes(dir / "a.txt", "a");
    GZip(dir / "a.txt", dir / "a.gz");
    fs::create_directories(dir / "o/a.txt");
    fs::create_directory(dir / "a.txt.d");
    // Checks that the call raises an error with exactly this code and message.
    const auto expect = [](const std::function<void()>& call, int code, const std::string& message) {
        const EGZipError error = ErrorOf(call);
        EXPECT_EQ(error.ZipErrorCode, code) << message;
        EXPECT_EQ(error.Message(), message);
    };
    expect([&] { GZip(dir / "missing", dir / "m.gz"); }, 2, "Error opening " + dir / "missing");
    // The target folder "no" does not exist.
    expect([&] { GZip(dir / "a.txt", dir / "no/such.gz"); }, 1, "Error opening " + dir / "no/such.gz");
    // The target is an existing folder, which cannot be opened for writing.
    expect([&] { GZip(dir / "a.txt", dir / "o"); }, 1, "Error opening " + dir / "o");
    expect([&] { GUnzip(dir / "missing.gz", dir.Path()); }, 2, "Error opening " + dir / "missing.gz");
    // GUnzip treats its second argument as a prefix, and the folder "no" does not exist.
    expect([&] { GUnzip(dir / "a.gz", dir / "no/"); }, 2, "Error opening " + dir / "no/");
    // The stored name "a.txt" plus this prefix names a folder.
    expect([&] { GUnzip(dir / "a.gz", dir / "o/"); }, 2, "Error opening " + dir / "o/");
    expect([&] { GzFileInfo(dir / "missing.gz"); }, 2, "Error opening " + dir / "missing.gz");
    // The source is a folder.
    expect([&] { GZip(dir / "a.txt.d", dir / "d.gz"); }, 2, "Error opening " + dir / "a.txt.d");
}

TEST_F(GzipTest, AFailedWriteKeepsTheEarlierGzipFile) {
    WriteFileBytes(dir / "big", RandomBytes(1 << 20, 6));
    WriteFileBytes(dir / "big.gz", "earlier");
    // The file size limit is set inside a child process so that it does not affect the test
    // process. Ignoring SIGXFSZ makes the oversized write fail with EFBIG instead of killing the
    // child. The limit of 100000 bytes is well below the compressed size of 1 MiB of random bytes.
    // The child returns 0 for the expected error, 11 for another error and 10 when nothing is
    // raised.
    const int result = RunInChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 100000;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            GZip(dir / "big", dir / "big.gz");
        } catch (const EGZipError& error) {
            return error.ZipErrorCode == 5 &&
                           error.Message() == "Error writing to " + dir / "big.gz" + ": " + std::strerror(EFBIG)
                       ? 0
                       : 11;
        }
        return 10;
    });
    EXPECT_EQ(result, 0);
    // The earlier file is untouched, and only "big" and "big.gz" remain.
    EXPECT_EQ(ReadFileBytes(dir / "big.gz"), "earlier");
    EXPECT_EQ(FilesIn(dir.Path()), 2u);
}

// The header holds universal time; the file's local time converts with the daylight-saving rule in force at
// that moment, not with the zone's standard offset alone.
TEST_F(GzipTest, HeaderTimesFollowDaylightSavingTime) {
    // The previous TZ is saved so that it can be restored at the end of the test.
    const char* saved = std::getenv("TZ");
    const std::string previous = saved != nullptr ? saved : "";
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    const std::time_t summerNoon = 1625133600; // 2021-07-01 10:00 UTC, 12:00 in summer time
    ASSERT_EQ(LocalMoment(2021, 7, 1, 12, 0, 0), summerNoon);
    WriteFileBytes(dir / "s.txt", "summer");
    SetModificationTime(dir / "s.txt", summerNoon);
    GZip(dir / "s.txt", dir / "s.gz");
    // Bytes 4 to 7 hold the time as Unix seconds in UTC, so they must match the moment itself and
    // not a local time shifted by the standard offset alone.
    EXPECT_EQ(ReadFileBytes(dir / "s.gz").substr(4, 4), LE32(summerNoon));
    fs::create_directory(dir / "out");
    GUnzip(dir / "s.gz", dir / "out/");
    EXPECT_EQ(ModificationTime(dir / "out/s.txt"), summerNoon);
    if (saved != nullptr) {
        ::setenv("TZ", previous.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

} // namespace
