/*
 * Implements the byte streams: TStream builds whole-count reads and writes, copying, and
 * little-endian numbers on top of the virtual Read, Write and Seek. TMemoryStream keeps its bytes
 * in a vector with a separate position. TFileStream works straight on a POSIX descriptor, retrying
 * interrupted calls and remembering errno for messages. TBufferedReader answers small reads from a
 * read-ahead buffer over another stream and keeps its own position, because the source's position
 * runs ahead by the buffered bytes.
 */
#include "Streams.h"

#include "Descriptor.h"
#include "Exceptions.h"
#include "OpenFolder.h"
#include "Paths.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

std::int64_t TStream::Size() {
    // Seeks to the end and back. For example, at position 10 in a 100-byte stream it returns 100
    // and leaves the position at 10.
    const std::int64_t here = Position();
    const std::int64_t end = Seek(0, SeekOrigin::End);
    Seek(here, SeekOrigin::Begin);
    return end;
}

std::int64_t TStream::Remaining() {
    // A position past the end, which TMemoryStream::Seek allows, gives 0 here rather than a
    // negative count.
    return std::max<std::int64_t>(0, Size() - Position());
}

void TStream::ReadBuffer(void* buffer, std::size_t count) {
    // A count of 0 never calls Read. A short read takes the subclass's LastErrorText when there is
    // one, or the bare message otherwise.
    if (count != 0 && Read(buffer, count) != count) {
        const std::string detail = LastErrorText();
        throw EReadError(detail.empty() ? "Stream read error" : "Stream read error: " + detail);
    }
}

void TStream::WriteBuffer(const void* buffer, std::size_t count) {
    if (count != 0 && Write(buffer, count) != count) {
        const std::string detail = LastErrorText();
        throw EWriteError(detail.empty() ? "Stream write error" : "Stream write error: " + detail);
    }
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
    if (count == 0) {
        // So 0 cannot ask for zero bytes; it always means everything left.
        count = source.Remaining();
    }
    std::array<std::uint8_t, 64 * 1024> buffer{};
    std::int64_t left = count;
    while (left > 0) {
        // Copies in pieces of at most 64 KiB; 150 KiB goes as 64, 64 and 22 KiB.
        const std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(left, buffer.size()));
        // A source that ends early raises EReadError part way, and the pieces already written stay
        // in this stream.
        source.ReadBuffer(buffer.data(), piece);
        WriteBuffer(buffer.data(), piece);
        left -= static_cast<std::int64_t>(piece);
    }
    return count;
}

std::uint8_t TStream::ReadByte() {
    std::uint8_t b = 0;
    ReadBuffer(&b, 1);
    return b;
}

std::uint16_t TStream::ReadUInt16() {
    std::uint8_t b[2];
    ReadBuffer(b, 2);
    // The first byte is the low one: the bytes 0x34 0x12 give 0x1234.
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t TStream::ReadUInt32() {
    std::uint8_t b[4];
    ReadBuffer(b, 4);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::int32_t TStream::ReadInt32() {
    // Same bits, read as signed: 0xFFFFFFFF gives -1.
    return static_cast<std::int32_t>(ReadUInt32());
}

double TStream::ReadDouble() {
    std::uint8_t b[8];
    ReadBuffer(b, 8);
    std::uint64_t bits = 0;
    // Walks from b[7] down, so b[0] ends as the lowest byte. memcpy then moves the bits into the
    // double unchanged.
    for (int i = 7; i >= 0; --i) {
        bits = (bits << 8) | b[i];
    }
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void TStream::WriteByte(std::uint8_t value) {
    WriteBuffer(&value, 1);
}

void TStream::WriteUInt16(std::uint16_t value) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    WriteBuffer(b, 2);
}

void TStream::WriteUInt32(std::uint32_t value) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                               static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    WriteBuffer(b, 4);
}

void TStream::WriteInt32(std::int32_t value) {
    WriteUInt32(static_cast<std::uint32_t>(value));
}

void TStream::WriteDouble(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) {
        // The mirror of ReadDouble: the lowest byte of the bits goes first.
        b[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    WriteBuffer(b, 8);
}

// --- TMemoryStream ---

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
    // The position may stand past the end after Seek; reading there gives 0 bytes.
    if (position_ >= data_.size()) {
        return 0;
    }
    const std::size_t n = std::min(count, data_.size() - position_);
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    return n;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
    if (count == 0) {
        return 0;
    }
    // Writing past the end grows the vector, and resize fills the gap with zeros. With size 4 and
    // position 10, writing 2 bytes gives size 12, with bytes 4 to 9 zero.
    if (position_ + count > data_.size()) {
        data_.resize(position_ + count);
    }
    std::memcpy(data_.data() + position_, buffer, count);
    position_ += count;
    return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, SeekOrigin origin) {
    std::int64_t base = 0;
    if (origin == SeekOrigin::Current) {
        base = static_cast<std::int64_t>(position_);
    } else if (origin == SeekOrigin::End) {
        base = static_cast<std::int64_t>(data_.size());
    }
    const std::int64_t target = base + offset;
    // Only a target before 0 is refused; one past the end is kept, and a later Write fills the
    // gap.
    if (target < 0) {
        throw EStreamError("Stream seek before the beginning");
    }
    position_ = static_cast<std::size_t>(target);
    return target;
}

void TMemoryStream::SetSize(std::int64_t size) {
    if (size < 0) {
        throw EStreamError("Negative stream size");
    }
    data_.resize(static_cast<std::size_t>(size));
    // Keeps the position within the data after a shrink; a grow leaves it where it was.
    position_ = std::min(position_, data_.size());
}

void TMemoryStream::Clear() {
    data_.clear();
    position_ = 0;
}

std::vector<std::uint8_t> TMemoryStream::TakeBytes() {
    // The stream is left empty at position 0, and the caller owns the bytes.
    position_ = 0;
    return std::exchange(data_, {});
}

void TMemoryStream::LoadFromFile(const std::string& path) {
    // The file is opened before Clear, so a failed open raises with the old contents intact.
    TFileStream file(path, FileMode::OpenRead);
    Clear();
    data_.resize(static_cast<std::size_t>(file.Size()));
    // The size was taken from fstat just above. If the file has shrunk since, ReadBuffer raises
    // EReadError.
    file.ReadBuffer(data_.data(), data_.size());
}

void TMemoryStream::SaveToFile(const std::string& path) {
    // Create truncates an existing file and makes a new one with the default 0644.
    TFileStream file(path, FileMode::Create);
    file.WriteBuffer(data_.data(), data_.size());
}

// --- TFileStream ---

namespace {

// A descriptor of the file, or -1 with errno set. A folder opens read-only without complaint; as a file stream it
// is a failure like any other.
int OpenFile(const std::string& path, int flags, unsigned permissions) {
    // O_CLOEXEC keeps the descriptor from passing into programs started by exec.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, permissions);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        // errno is set after close, so whatever close leaves there does not replace it.
        errno = EISDIR;
        return -1;
    }
    return fd;
}

std::string OpenErrorText(const std::string& path, int error) {
    return "Cannot open file \"" + path + "\". " + std::strerror(error);
}

} // namespace

TFileStream::TFileStream(const std::string& path, FileMode mode, unsigned permissions) : path_(path) {
    int flags = 0;
    switch (mode) {
    case FileMode::Create:
        flags = O_RDWR | O_CREAT | O_TRUNC;
        break;
    case FileMode::OpenRead:
        flags = O_RDONLY;
        break;
    case FileMode::OpenWrite:
        flags = O_WRONLY;
        break;
    case FileMode::OpenReadWrite:
        flags = O_RDWR;
        break;
    }
    fd_ = OpenFile(path, flags, permissions);
    if (fd_ < 0) {
        // errno is saved before building the message, because the string work may change it.
        const int error = errno;
        if (mode == FileMode::Create) {
            throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(error));
        }
        throw EFOpenError(OpenErrorText(path, error));
    }
}

std::unique_ptr<TFileStream> TFileStream::OpenIfPresent(const std::string& path) {
    const TOpenFolder folder = TOpenFolder::Open(ExtractFilePath(path));
    // A missing folder means a missing file, so it gives null. Any other folder failure goes on to
    // the overload, which raises it.
    if (!folder.IsOpen() && folder.Error() == ENOENT) {
        return nullptr;
    }
    return OpenIfPresent(folder, ExtractFileName(path), path);
}

std::unique_ptr<TFileStream> TFileStream::OpenIfPresent(const TOpenFolder& folder, const std::string& name,
                                                        const std::string& shown, bool throughLinks) {
    if (!folder.IsOpen()) {
        throw EFOpenError("Cannot open file \"" + shown + "\". " + folder.ErrorText());
    }
    // When links are followed, the placeholder folder is replaced by what Follow finds.
    TPlace place{throughLinks ? TOpenFolder() : folder.Copy(), name};
    try {
        if (throughLinks) {
            place = folder.Follow(name);
        }
    } catch (const ELinkError& error) {
        throw EFOpenError("Cannot open file \"" + shown + "\". " + error.what());
    }
    // Without waiting: a FIFO or a device at the name must not hold the program in open(). Not through a link
    // either: one put there since the links were looked at has not been allowed.
    struct stat st {};
    TDescriptor fd = place.Folder.OpenFile(place.Name, O_RDONLY | O_NONBLOCK);
    if (!fd.IsOpen()) {
        const int error = errno;
        // The name may have gone since it was looked at; that counts as no file.
        if (error == ENOENT) {
            return nullptr;
        }
        throw EFOpenError(OpenErrorText(shown, error));
    }
    if (::fstat(fd.Get(), &st) != 0) {
        throw EFOpenError(OpenErrorText(shown, errno));
    }
    // A folder is caught before the regular-file test so that its message gives the system's text
    // for EISDIR.
    if (S_ISDIR(st.st_mode)) {
        throw EFOpenError(OpenErrorText(shown, EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
        throw EFOpenError("Cannot open file \"" + shown + "\". It is no regular file");
    }
    // Release hands the descriptor to the stream, and ownsFd true makes its destructor close it.
    return std::unique_ptr<TFileStream>(new TFileStream(fd.Release(), shown, true));
}

// ownsFd false: the destructor leaves this descriptor open.
TFileStream::TFileStream(int fd, const std::string& path) : TFileStream(fd, path, false) {}

TFileStream::~TFileStream() {
    if (fd_ >= 0 && ownsFd_) {
        ::close(fd_);
    }
}

std::size_t TFileStream::Read(void* buffer, std::size_t count) {
    return ReadWhole(buffer, count, -1);
}

std::size_t TFileStream::ReadAt(void* buffer, std::size_t count, std::int64_t offset) {
    return ReadWhole(buffer, count, offset);
}

std::size_t TFileStream::ReadWhole(void* buffer, std::size_t count, std::int64_t offset) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        // An offset of -1 uses read, which moves the file position. Otherwise pread starts at
        // offset+done, so after a partial read the next call goes on from the bytes already got.
        const ssize_t n = offset < 0 ? ::read(fd_, out + done, count - done)
                                     : ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            // An interrupted call is tried again, not counted as a failure.
            if (errno == EINTR) {
                continue;
            }
            // lastErrno_ is never reset on success, so it keeps the latest failure.
            lastErrno_ = errno;
            break;
        }
        // 0 bytes means the end of the file; done then stays below count.
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t TFileStream::Write(const void* buffer, std::size_t count) {
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        // Loops on partial writes until all bytes are out or a call fails.
        const ssize_t n = ::write(fd_, in + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            lastErrno_ = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::int64_t TFileStream::Seek(std::int64_t offset, SeekOrigin origin) {
    // Maps SeekOrigin onto lseek's SEEK_SET, SEEK_CUR and SEEK_END.
    const int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
    const off_t result = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (result < 0) {
        throw EStreamError("Cannot seek in \"" + path_ + "\". " + std::strerror(errno));
    }
    return result;
}

std::int64_t TFileStream::Size() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        throw EStreamError("Cannot read the size of \"" + path_ + "\". " + std::strerror(errno));
    }
    return st.st_size;
}

void TFileStream::SetSize(std::int64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        throw EStreamError("Cannot set the size of \"" + path_ + "\". " + std::strerror(errno));
    }
    // Shrinking below the position moves it to the new end; growing leaves it.
    if (Position() > size) {
        SetPosition(size);
    }
}

void TFileStream::Flush() {
    // fsync fails with EINVAL on objects that cannot be synced, and such a descriptor is not
    // treated as a write failure.
    if (::fsync(fd_) != 0 && errno != EINVAL) {
        throw EWriteError("Cannot write \"" + path_ + "\" to disk. " + std::strerror(errno));
    }
}

std::string TFileStream::LastErrorText() const {
    // Empty when no read or write has failed, so the short-transfer message in ReadBuffer or
    // WriteBuffer stays bare.
    return lastErrno_ != 0 ? std::strerror(lastErrno_) : std::string();
}

// --- TBufferedReader ---

TBufferedReader::TBufferedReader(TStream& source, std::size_t bufferSize)
    : source_(source), size_(source.Size()), buffer_(std::max<std::size_t>(bufferSize, 1)),
      position_(source.Position()) {}

std::size_t TBufferedReader::Read(void* buffer, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        // The buffer is used up: either pass the rest straight through or refill the buffer.
        if (begin_ == end_) {
            // A large piece goes straight through; a small one is read ahead.
            if (count - done >= buffer_.size()) {
                // Reached only with an empty buffer, so earlier buffered bytes have already been
                // delivered in order. One source read serves the rest, and a short result ends the
                // call.
                const std::size_t n = source_.Read(out + done, count - done);
                done += n;
                position_ += static_cast<std::int64_t>(n);
                break;
            }
            begin_ = 0;
            end_ = source_.Read(buffer_.data(), buffer_.size());
            // The source gave nothing, so it is at its end and the read returns short.
            if (end_ == 0) {
                break;
            }
        }
        // Takes what the buffer holds up to the count still wanted.
        const std::size_t n = std::min(count - done, end_ - begin_);
        std::memcpy(out + done, buffer_.data() + begin_, n);
        begin_ += n;
        done += n;
        position_ += static_cast<std::int64_t>(n);
    }
    return done;
}

std::size_t TBufferedReader::Write(const void*, std::size_t) {
    // Always 0, so WriteBuffer on this reader raises EWriteError with the bare message.
    return 0;
}

std::int64_t TBufferedReader::Seek(std::int64_t offset, SeekOrigin origin) {
    if (origin == SeekOrigin::Current && offset == 0) {
        // Position() ends here, so it is answered without touching the source, whose own position
        // is ahead by the buffered bytes.
        return position_;
    }
    // End counts from size_, the source's size when the reader was made.
    const std::int64_t base = origin == SeekOrigin::Begin ? 0 : origin == SeekOrigin::Current ? position_ : Size();
    // The source is set to the absolute target and the buffer is dropped, so the next Read refills
    // it from there.
    position_ = source_.Seek(base + offset, SeekOrigin::Begin);
    begin_ = end_ = 0;
    return position_;
}

void TBufferedReader::SetSize(std::int64_t) {
    // SetSize is refused outright, whatever the size.
    throw EStreamError("The stream is read only");
}
