/*
 * Writes a zip volume with pwrite at a running offset `at`, so skipping a gap leaves a hole
 * instead of written bytes. Each entry puts a local header and its deflated data, while its
 * central directory record is built in memory. The directory and the end records follow the last
 * entry. Long zero runs are deflated once, as one full-flushed mebibyte block that is then
 * repeated, and the block's CRC is combined once per copy, so neither the data nor its CRC needs
 * the whole run in memory.
 */
#include "CraftedZip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

void WriteCraftedVolume(const std::string& path, const std::vector<TCraftedEntry>& entries) {
    constexpr std::uint64_t Marker = 0xFFFFFFFF;
    constexpr std::size_t Block = 1 << 20;
    const std::string zeros(Block, '\0');
    // Raw deflate (negative window bits, so no zlib header or trailer) in one call. The output
    // buffer is sized from deflateBound, so that single call takes all of the input.
    const auto deflated = [](const std::string& bytes, int flush) {
        z_stream stream{};
        EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        stream.avail_in = static_cast<uInt>(bytes.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        EXPECT_NE(deflate(&stream, flush), Z_STREAM_ERROR);
        out.resize(out.size() - stream.avail_out);
        deflateEnd(&stream);
        return out;
    };
    // Z_FULL_FLUSH ends the block on a byte boundary and drops back-references, so copies placed
    // one after another decode as repeated zeros. Each entry's last piece ends the stream with
    // Z_FINISH.
    const std::string zeroBlock = deflated(zeros, Z_FULL_FLUSH);
    const uLong zeroBlockCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), Block);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::uint64_t at = 0;
    const auto put = [&](const std::string& bytes) {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
        at += bytes.size();
    };
    const auto field = [](std::string& out, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    std::string directory;
    for (const TCraftedEntry& entry : entries) {
        // Only the offset moves over the gap; the next pwrite lands past it and leaves a hole in
        // the file.
        at += entry.Gap;
        const std::uint64_t offset = at;
        // For example, Zeros of 5 GiB plus 3 bytes gives 5120 repeated blocks, then 3 zeros and
        // the tail deflated together.
        const std::uint64_t blocks = entry.Zeros / Block;
        const std::string last = deflated(std::string(entry.Zeros % Block, '\0') + entry.Tail, Z_FINISH);
        const std::uint64_t size = entry.Zeros + entry.Tail.size();
        const std::uint64_t compressed = blocks * zeroBlock.size() + last.size();
        uLong crc = 0;
        // The CRC of the whole data is built by combining the block CRC once per block and then
        // the rest, without hashing gigabytes.
        for (std::uint64_t i = 0; i < blocks; ++i) {
            crc = crc32_combine(crc, zeroBlockCrc, Block);
        }
        const std::string rest = std::string(entry.Zeros % Block, '\0') + entry.Tail;
        crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size())),
                            static_cast<z_off_t>(rest.size()));
        // Zip64 is decided per entry: a size or offset at or above 0xFFFFFFFF leaves the marker in
        // its 32-bit field and moves the real value to an extra field.
        const bool sizes64 = size >= Marker || compressed >= Marker;
        const bool offset64 = offset >= Marker;
        std::string local;
        field(local, 0x04034b50, 4);
        // Version needed is 45 when Zip64 fields are used, 20 otherwise; method 8 is deflate.
        field(local, sizes64 ? 45 : 20, 2);
        field(local, 0, 2);
        field(local, 8, 2);
        field(local, 0, 4); // time and date
        field(local, crc, 4);
        field(local, sizes64 ? Marker : compressed, 4);
        field(local, sizes64 ? Marker : size, 4);
        field(local, entry.Name.size(), 2);
        field(local, sizes64 ? 20 : 0, 2);
        local += entry.Name;
        if (sizes64) {
            field(local, 1, 2);
            field(local, 16, 2);
            field(local, size, 8);
            field(local, compressed, 8);
        }
        put(local);
        for (std::uint64_t i = 0; i < blocks; ++i) {
            put(zeroBlock);
        }
        put(last);
        std::string extra;
        // The directory's extra field holds only the values whose 32-bit fields carry the marker:
        // sizes first, then the offset.
        if (sizes64 || offset64) {
            std::string values;
            if (sizes64) {
                field(values, size, 8);
                field(values, compressed, 8);
            }
            if (offset64) {
                field(values, offset, 8);
            }
            field(extra, 1, 2);
            field(extra, values.size(), 2);
            extra += values;
        }
        field(directory, 0x02014b50, 4);
        field(directory, extra.empty() ? 20 : 45, 2);
        field(directory, extra.empty() ? 20 : 45, 2);
        field(directory, 0, 2);
        field(directory, 8, 2);
        field(directory, 0, 4);
        field(directory, crc, 4);
        field(directory, sizes64 ? Marker : compressed, 4);
        field(directory, sizes64 ? Marker : size, 4);
        field(directory, entry.Name.size(), 2);
        field(directory, extra.size(), 2);
        field(directory, 0, 2); // comment
        field(directory, 0, 2); // disk
        field(directory, 0, 2); // internal attributes
        field(directory, 0x20, 4);
        field(directory, offset64 ? Marker : offset, 4);
        directory += entry.Name;
        directory += extra;
    }
    const std::uint64_t directoryStart = at;
    put(directory);
    std::string end;
    const std::uint64_t count = entries.size();
    // The Zip64 end record and its locator are written only when the count or the directory start
    // overflows the classic record. The locator points back at `record` and gives one disk in
    // total.
    if (count >= 0xFFFF || directoryStart >= Marker) {
        const std::uint64_t record = at;
        field(end, 0x06064b50, 4);
        // 44 is the record's length counted after this field.
        field(end, 44, 8);
        field(end, 45, 2);
        field(end, 45, 2);
        field(end, 0, 4);
        field(end, 0, 4);
        field(end, count, 8);
        field(end, count, 8);
        field(end, directory.size(), 8);
        field(end, directoryStart, 8);
        field(end, 0x07064b50, 4);
        field(end, 0, 4);
        field(end, record, 8);
        field(end, 1, 4);
    }
    field(end, 0x06054b50, 4);
    field(end, 0, 2);
    field(end, 0, 2);
    // The classic record's fields are clamped to their widths; in the Zip64 case the true values
    // sit in the record written before.
    field(end, std::min<std::uint64_t>(count, 0xFFFF), 2);
    field(end, std::min<std::uint64_t>(count, 0xFFFF), 2);
    field(end, std::min<std::uint64_t>(directory.size(), Marker), 4);
    field(end, std::min<std::uint64_t>(directoryStart, Marker), 4);
    field(end, 0, 2);
    put(end);
    ::close(fd);
}
