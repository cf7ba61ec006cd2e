#include "core/app/Encryption.h"

#include "platform/Exceptions.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// The expected ciphertext, made by the openssl command line alone: MD5 for the key, one ECB block for the starting
// vector, CBC without padding over the full blocks, one more ECB block for the tail's mask.
std::string ReferenceCiphertext(const TempDir& dir, const std::string& phrase, const std::string& plain) {
    WriteFileBytes(dir / "phrase", phrase);
    WriteFileBytes(dir / "plain", plain);
    const std::string key = Hex(RunCommand("openssl md5 -binary < " + ShellQuote(dir / "phrase")));
    const std::string ecb = "openssl enc -aes-128-ecb -nopad -K " + key;
    const std::string iv = Hex(RunCommand("head -c 16 /dev/zero | " + ecb));
    const std::size_t full = plain.size() - plain.size() % 16;
    std::string cipher;
    if (full > 0) {
        cipher = RunCommand("head -c " + std::to_string(full) + " " + ShellQuote(dir / "plain") +
                            " | openssl enc -aes-128-cbc -nopad -K " + key + " -iv " + iv);
    }
    if (full < plain.size()) {
        std::string chain;
        if (full > 0) {
            chain = cipher.substr(full - 16);
        } else {
            chain = RunCommand("head -c 16 /dev/zero | " + ecb);
        }
        WriteFileBytes(dir / "chain", chain);
        const std::string mask = RunCommand(ecb + " < " + ShellQuote(dir / "chain"));
        for (std::size_t i = full; i < plain.size(); ++i) {
            cipher += static_cast<char>(plain[i] ^ mask[i - full]);
        }
    }
    return cipher;
}

std::string Crypt(const std::string& input, const std::string& phrase, bool encrypt) {
    TMemoryStream source(ToBytes(input));
    TMemoryStream destination;
    if (encrypt) {
        EncryptStreamWithKey(source, destination, phrase);
    } else {
        DecryptStreamWithKey(source, destination, phrase);
    }
    const auto& bytes = destination.Bytes();
    return std::string(bytes.begin(), bytes.end());
}

// The plain bytes of `cipher` as the decrypted reader gives them, taken in reads of seeded random sizes and now
// and then read past by a seek ahead, as a record reader skips what it does not keep.
std::string ReadDecrypted(const std::string& cipher, const std::string& phrase, std::uint32_t seed) {
    TMemoryStream source(ToBytes(cipher));
    TDecryptedReader reader(source, phrase);
    std::mt19937 random(seed);
    std::string plain;
    std::string piece;
    while (reader.Remaining() > 0) {
        const std::size_t size = random() % 3 == 0 ? random() % 200000 : random() % 40;
        if (random() % 5 == 0) {
            const std::int64_t from = reader.Position();
            reader.Seek(static_cast<std::int64_t>(size), SeekOrigin::Current);
            plain.append(static_cast<std::size_t>(reader.Position() - from), '?');
            continue;
        }
        piece.resize(size);
        piece.resize(reader.Read(piece.data(), size));
        plain += piece;
    }
    EXPECT_EQ(reader.Read(piece.data(), 1), 0u);
    EXPECT_EQ(reader.Size(), static_cast<std::int64_t>(cipher.size()));
    return plain;
}

TEST(Encryption, MatchesTheReferenceAtEveryInterestingLength) {
    TempDir dir;
    for (const std::size_t length :
         {0u, 1u, 15u, 16u, 17u, 8191u, 8192u, 8193u, 65536u, 65541u, 3u * 1024 * 1024 + 5}) {
        const std::string plain = RandomBytes(length, static_cast<std::uint32_t>(length));
        const std::string expected = ReferenceCiphertext(dir, "SaveIntoListCore41", plain);
        ASSERT_EQ(expected.size(), length);
        const std::string cipher = Crypt(plain, "SaveIntoListCore41", true);
        EXPECT_TRUE(cipher == expected) << "length " << length;
        EXPECT_TRUE(Crypt(cipher, "SaveIntoListCore41", false) == plain) << "length " << length;
        // Decrypted a piece at a time as it is read: the same bytes, where they were read and not passed over.
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            const std::string read = ReadDecrypted(cipher, "SaveIntoListCore41", seed);
            ASSERT_EQ(read.size(), length);
            bool same = true;
            for (std::size_t i = 0; i < length && same; ++i) {
                same = read[i] == '?' || read[i] == plain[i];
            }
            EXPECT_TRUE(same) << "length " << length << ", seed " << seed;
        }
    }
}

TEST(Encryption, PassPhraseBytesAreHashedAsTheyStand) {
    TempDir dir;
    // Bytes from 0x80 and an empty phrase: no conversion, no terminator.
    for (const std::string& phrase : {std::string("SaveIntoBlockRow74"), std::string("p\xE4ss\xFF"), std::string()}) {
        const std::string plain = "forty-one bytes of a small settings file.";
        EXPECT_EQ(Crypt(plain, phrase, true), ReferenceCiphertext(dir, phrase, plain));
    }
}

TEST(Encryption, DeterministicAndWrongPhraseGivesSameLengthGarbage) {
    const std::string plain = RandomBytes(1000, 7);
    EXPECT_EQ(Crypt(plain, "secret", true), Crypt(plain, "secret", true));
    const std::string cipher = Crypt(plain, "secret", true);
    const std::string wrong = Crypt(cipher, "Secret", false);
    EXPECT_EQ(wrong.size(), plain.size());
    EXPECT_NE(wrong, plain);
}

TEST(Encryption, DestinationIsEmptiedFirstAndWrittenAtItsPosition) {
    TMemoryStream source(ToBytes("abc"));
    TMemoryStream destination(ToBytes("old content that is longer"));
    destination.SetPosition(5);
    EncryptStreamWithKey(source, destination, "k");
    EXPECT_EQ(destination.Size(), 3);
    EXPECT_EQ(destination.Position(), 3);
}

// A stream that refuses writes after a number of bytes.
class FailingStream : public TMemoryStream {
public:
    explicit FailingStream(std::size_t limit) : limit_(limit) {}
    std::size_t Write(const void* buffer, std::size_t count) override {
        if (Size() + static_cast<std::int64_t>(count) > static_cast<std::int64_t>(limit_)) {
            return 0;
        }
        return TMemoryStream::Write(buffer, count);
    }

private:
    std::size_t limit_;
};

TEST(Encryption, StreamFailuresAreAbsorbedAndLeaveWhatWasWritten) {
    const std::string plain = RandomBytes(400000, 3);
    TMemoryStream source(ToBytes(plain));
    FailingStream destination(200000);
    EXPECT_NO_THROW(EncryptStreamWithKey(source, destination, "k"));
    // Whole pieces up to the failure stay, and they are the right ones.
    EXPECT_GT(destination.Size(), 0);
    EXPECT_LT(destination.Size(), 200000);
    const auto expected = ToBytes(Crypt(plain, "k", true));
    EXPECT_TRUE(std::equal(destination.Bytes().begin(), destination.Bytes().end(), expected.begin()));
    source.SetPosition(0);
    FailingStream again(200000);
    EXPECT_THROW(CryptStream(source, again, "k", true), EWriteError);
}

// A stream that gives no more than a number of bytes, though its size says more.
class ShortStream : public TMemoryStream {
public:
    ShortStream(const std::string& bytes, std::size_t limit) : TMemoryStream(ToBytes(bytes)), limit_(limit) {}
    std::size_t Read(void* buffer, std::size_t count) override {
        const std::size_t left = limit_ > static_cast<std::size_t>(Position()) ? limit_ - Position() : 0;
        return TMemoryStream::Read(buffer, std::min(count, left));
    }

private:
    std::size_t limit_;
};

TEST(Encryption, TheDecryptedReaderTellsASourceThatFailedFromTheEndOfItsData) {
    const std::string plain = RandomBytes(300000, 5);
    const std::string cipher = Crypt(plain, "k", true);
    for (const std::size_t limit : {0u, 1u, 65536u, 65537u, 299999u}) {
        ShortStream source(cipher, limit);
        TDecryptedReader reader(source, "k");
        std::string read(plain.size(), '\0');
        EXPECT_THROW(reader.ReadBuffer(read.data(), read.size()), EReadError) << limit;
        EXPECT_FALSE(reader.SourceFailure().empty()) << limit;
        // What came before the failure, a whole piece at a time, is right.
        EXPECT_TRUE(plain.compare(0, reader.Position(), read, 0, reader.Position()) == 0) << limit;
        EXPECT_LE(reader.Position(), static_cast<std::int64_t>(limit));
    }
    // Reading to the end of whole data is no failure, and neither is reading past it.
    TMemoryStream whole(ToBytes(cipher));
    TDecryptedReader reader(whole, "k");
    std::string read(plain.size() + 10, '\0');
    EXPECT_EQ(reader.Read(read.data(), read.size()), plain.size());
    EXPECT_TRUE(reader.SourceFailure().empty());
    EXPECT_THROW(reader.Seek(0, SeekOrigin::Begin), EStreamError) << "forward only";
}

} // namespace
