#include "UnitArchive.h"

#include "core/app/UnitGo.h"
#include "platform/Convert.h"
#include "platform/Descriptor.h"
#include "platform/Exceptions.h"
#include "platform/Messages.h"
#include "platform/OpenFolder.h"
#include "platform/Paths.h"
#include "platform/ProgramFile.h"
#include "platform/TerminationSignals.h"
#include "zip/ZipArchive.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

void Log(const std::string& message) {
    GetGlobalObject()->Log->Add(message);
}

// "Can't locate file" and why: the one line for a file whose place cannot be reached or written.
std::string CannotLocate(const std::string& target, int error) {
    return "Can't locate file " + target + ": " + std::strerror(error);
}

// The name under which the zip writer stores a path.
std::string ArchiveEntryName(const std::string& path) {
    return ZipEntryName(path, "");
}

// The volumes of one CompressFiles call, in the folder held for the run. Unless kept, the archive still open is
// closed and every volume made so far deleted when the call ends, whichever way it ends.
class TVolumeSet {
public:
    TVolumeSet(const TOpenFolder& folder, const std::string& archiveName)
        : folder_(folder), archiveName_(archiveName) {}
    ~TVolumeSet() {
        if (kept_) {
            return;
        }
        try {
            CloseZip();
        } catch (const std::exception&) {
            // The volume goes anyway; held open, its deleted file would keep its room on the disk.
            AbandonZip();
        }
        for (std::int32_t volume = 0; volume < count_; ++volume) {
            folder_.RemoveFile(VolumeFileName(archiveName_, volume));
        }
    }
    TVolumeSet(const TVolumeSet&) = delete;
    TVolumeSet& operator=(const TVolumeSet&) = delete;

    // Starts volume `volume` (the next one) and returns its path.
    std::string Begin(std::int32_t volume) {
        const std::string name = VolumeFileName(archiveName_, volume);
        // Made new under its name (the name the server receives), never through what may stand there; the writer
        // then writes it through the descriptor made, never opening it by its name again.
        TProgramFile made = TProgramFile::NewFile(folder_, name);
        made.Keep();
        // Counted once it is ours, before it is written: a volume whose making fails half way is deleted too, and
        // a file that stood at its name is not.
        count_ = volume + 1;
        MakeZip(made.TakeDescriptor(), made.Path(), "");
        return made.Path();
    }
    void Keep() { kept_ = true; }

private:
    const TOpenFolder& folder_;
    std::string archiveName_;
    std::int32_t count_ = 0;
    bool kept_ = false;
};

// How often pending events run while one file is packed.
constexpr std::chrono::milliseconds EventsWhilePacking{100};

// The bar shows the bytes packed so far against the run's listing. Without a total (every listed file was empty,
// or the listing was not made) the share of files done stands in for it.
void ShowProgress(TGlobalObject& app, std::int64_t bytesOfRun, int filesDone, int files) {
    if (!app.SendWindow) {
        return;
    }
    double share = app.RunByteTotal > 0
                       ? static_cast<double>(bytesOfRun) * 100.0 / static_cast<double>(app.RunByteTotal)
                       : filesDone * 100.0 / files;
    // Files that grew since the listing would run past the end.
    share = std::clamp(share, 0.0, 100.0);
    app.SendWindow->SetProgress(static_cast<int>(share));
}

// The volume as minizip reads it: through a buffer of our own over the open file, read at explicit places. The
// library seeks before nearly every read, to a place mostly inside the block it just read; through stdio each of
// those seeks is a system call, six for every entry of a volume of small files. Here a seek only moves a number. The
// volume is the file its caller holds open (its descriptor passed as the "path"), never opened by a name.
class TVolumeReader {
public:
    struct TSource {
        int Descriptor;
        std::string Name;
    };
    // `opaque` of the functions is where the reader opened last is kept (a TVolumeReader*), for the reads of the
    // entries whose places the library cannot take (see TEntryPlace).
    static voidpf Open(voidpf opaque, const void* source, int mode) {
        if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) {
            return nullptr;
        }
        const auto* given = static_cast<const TSource*>(source);
        auto reader = std::unique_ptr<TVolumeReader>(new TVolumeReader(given->Descriptor, given->Name));
        const std::int64_t size = reader->file_.Size();
        if (size < 0) {
            return nullptr;
        }
        reader->size_ = static_cast<std::uint64_t>(size);
        if (opaque != nullptr) {
            *static_cast<TVolumeReader**>(opaque) = reader.get();
        }
        return reader.release();
    }
    static uLong Read(voidpf, voidpf stream, void* buffer, uLong size) {
        return static_cast<uLong>(static_cast<TVolumeReader*>(stream)->ReadAt(static_cast<char*>(buffer), size));
    }
    static uLong Write(voidpf, voidpf, const void*, uLong) { return 0; }
    static ZPOS64_T Tell(voidpf, voidpf stream) { return static_cast<TVolumeReader*>(stream)->position_; }
    static long Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
        auto& reader = *static_cast<TVolumeReader*>(stream);
        const std::uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                                   : origin == ZLIB_FILEFUNC_SEEK_CUR ? reader.position_
                                                                      : reader.size_;
        reader.position_ = base + offset;
        if (origin == ZLIB_FILEFUNC_SEEK_SET) {
            reader.lastPlaceSought_ = reader.position_;
        }
        return 0;
    }
    static int Close(voidpf opaque, voidpf stream) {
        if (opaque != nullptr && *static_cast<TVolumeReader**>(opaque) == stream) {
            *static_cast<TVolumeReader**>(opaque) = nullptr;
        }
        delete static_cast<TVolumeReader*>(stream);
        return 0;
    }
    static int Error(voidpf, voidpf stream) { return static_cast<TVolumeReader*>(stream)->failed_ ? 1 : 0; }

    static zlib_filefunc64_def Functions(TVolumeReader** opened) {
        return {&Open, &Read, &Write, &Tell, &Seek, &Close, &Error, opened};
    }

    // The place the library sought last from the volume's start: where it reads an entry's directory record, each
    // time it takes the entry's information.
    std::uint64_t LastPlaceSought() const { return lastPlaceSought_; }
    // Reads `size` bytes at `at`, past the blocks; false when the volume does not hold them all.
    bool ReadExactly(char* out, std::size_t size, std::uint64_t at) {
        for (std::size_t done = 0; done < size;) {
            const std::size_t count = Pread(out + done, size - done, at + done);
            if (count == 0) {
                return false;
            }
            done += count;
        }
        return true;
    }

private:
    TVolumeReader(int fd, const std::string& name) : file_(fd, name) {}

    // A block of the volume as read last from one place in it.
    struct Block {
        std::vector<char> Bytes;
        std::uint64_t Start = 0;
        std::size_t Length = 0;
        bool Holds(std::uint64_t at) const { return at >= Start && at - Start < Length; }
    };
    static constexpr std::size_t BlockSize = 1 << 16;

    std::size_t ReadAt(char* out, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            // Two places are read by turns, the entries' list at the end and their data from the front: a block
            // for each.
            Block* block = blocks_[0].Holds(position_)   ? &blocks_[0]
                           : blocks_[1].Holds(position_) ? &blocks_[1]
                                                         : nullptr;
            if (block == nullptr) {
                // Large reads (an entry's data) go past the blocks straight into the caller's buffer.
                if (size - done >= BlockSize) {
                    const std::size_t count = Pread(out + done, size - done, position_);
                    if (count == 0) {
                        break;
                    }
                    done += count;
                    position_ += count;
                    continue;
                }
                block = &blocks_[older_];
                older_ = 1 - older_;
                block->Bytes.resize(BlockSize);
                const std::size_t count = Pread(block->Bytes.data(), BlockSize, position_);
                block->Start = position_;
                block->Length = count;
                if (count == 0) {
                    break;
                }
            } else {
                older_ = block == &blocks_[0] ? 1 : 0;
            }
            const auto offset = static_cast<std::size_t>(position_ - block->Start);
            const std::size_t count = std::min(size - done, block->Length - offset);
            std::memcpy(out + done, block->Bytes.data() + offset, count);
            done += count;
            position_ += count;
        }
        return done;
    }
    std::size_t Pread(char* out, std::size_t size, std::uint64_t at) {
        const std::size_t count = file_.ReadAt(out, size, static_cast<std::int64_t>(at));
        failed_ = failed_ || file_.LastError() != 0;
        return count;
    }

    TFileStream file_;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t lastPlaceSought_ = 0;
    Block blocks_[2];
    int older_ = 0; // the block to read into next
    bool failed_ = false;
};

struct UnzCloser {
    void operator()(void* file) const { unzClose(static_cast<unzFile>(file)); }
};
using UnzHandle = std::unique_ptr<void, UnzCloser>;

// Closes the archive's current entry on every way out of reading it.
class TOpenEntry {
public:
    explicit TOpenEntry(unzFile file) : file_(file), open_(unzOpenCurrentFile(file) == UNZ_OK) {}
    ~TOpenEntry() {
        if (open_) {
            unzCloseCurrentFile(file_);
        }
    }
    TOpenEntry(const TOpenEntry&) = delete;
    TOpenEntry& operator=(const TOpenEntry&) = delete;

    bool IsOpen() const { return open_; }
    // The result of closing: UNZ_CRCERROR when the data read whole do not match their CRC-32.
    int Close() {
        open_ = false;
        return unzCloseCurrentFile(file_);
    }

private:
    unzFile file_;
    bool open_;
};

// How a restored file replaces what stands at its name: only a regular file standing there itself lends the new one
// its owner, group and mode, never a set-user-id or set-group-id bit; anything else (a link above all, which could
// lead to a set-user-id program of root's) counts as no file and is replaced, never followed, and the new file then
// has 0666 less the umask and the owner and group of its folder, where the process may give them. Not forced to the
// disk file by file: a restore of a whole home folder would wait on the disk once per file, and the old file stays
// until the new one is whole. Written without a name until it checks out: a restore killed half way leaves no
// unverified bytes under any name.
constexpr TProgramFileRules RestoredFile{.ModeRule = TModeRule::FromReplaced,
                                         .Mode = 0666,
                                         .OwnerFromReplaced = true,
                                         .OwnerFromFolder = true,
                                         .ThroughLinks = false,
                                         .Durable = false,
                                         .Unnamed = true};

// The line for a file whose entry could not be read whole.
std::string DamagedLine(const std::string& target) {
    return "Error: the archive's data of " + target + " are damaged; the file was left as it was";
}

// The line for the file whose copy the end of the program broke off.
std::string StoppedLine(const std::string& target) {
    return "Error: the restore of " + target + " was stopped: the program is ending; the file was left as it was";
}

// Little-endian fields of the zip format's records.
std::uint16_t Field16(const unsigned char* at) {
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
std::uint32_t Field32(const unsigned char* at) {
    return static_cast<std::uint32_t>(Field16(at)) | static_cast<std::uint32_t>(Field16(at + 2)) << 16;
}
std::uint64_t Field64(const unsigned char* at) {
    return static_cast<std::uint64_t>(Field32(at)) | static_cast<std::uint64_t>(Field32(at + 4)) << 32;
}

// Where the current entry's data lie and how large they are, as its directory record gives them: wherever a 32-bit
// field holds the marker 0xFFFFFFFF, its value is the Zip64 extra field's, as the format says. Read from the record
// itself: the library gives no entry's offset, and Debian 12's minizip reports the marker itself as the sizes (and
// takes it as the offset), so it can read no entry past a limit of the plain format.
struct TEntryPlace {
    std::uint64_t LocalHeader = 0; // from the volume's start
    std::uint64_t CompressedSize = 0;
    std::uint64_t UncompressedSize = 0;
    bool Zip64 = false; // a field held the marker
};

std::optional<TEntryPlace> ReadEntryPlace(unzFile file, TVolumeReader& volume) {
    constexpr std::uint32_t Marker = 0xFFFFFFFF;
    constexpr std::size_t RecordSize = 46;
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(file, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        return std::nullopt;
    }
    // The library has just sought the record. What lies in front of the zip data (a self-extractor's program) is
    // the difference between that place and the record's offset in the directory, and comes before every offset.
    const std::uint64_t record = volume.LastPlaceSought();
    const std::uint64_t inDirectory = unzGetOffset64(file);
    unsigned char fixed[RecordSize];
    if (record < inDirectory || !volume.ReadExactly(reinterpret_cast<char*>(fixed), RecordSize, record) ||
        Field32(fixed) != 0x02014b50) {
        return std::nullopt;
    }
    TEntryPlace place;
    place.CompressedSize = Field32(fixed + 20);
    place.UncompressedSize = Field32(fixed + 24);
    std::uint64_t offset = Field32(fixed + 42);
    const bool sizeMarked = place.UncompressedSize == Marker;
    const bool compressedMarked = place.CompressedSize == Marker;
    const bool offsetMarked = offset == Marker;
    place.Zip64 = sizeMarked || compressedMarked || offsetMarked;
    if (place.Zip64) {
        std::vector<unsigned char> extra(Field16(fixed + 30));
        if (!volume.ReadExactly(reinterpret_cast<char*>(extra.data()), extra.size(),
                                record + RecordSize + Field16(fixed + 28))) {
            return std::nullopt;
        }
        // The Zip64 field holds, in this order, the values of the fields that hold the marker, and no others.
        bool found = false;
        for (std::size_t at = 0; !found && at + 4 <= extra.size();) {
            const std::uint16_t tag = Field16(&extra[at]);
            const std::size_t end = at + 4 + Field16(&extra[at + 2]);
            if (end > extra.size()) {
                break;
            }
            at += 4;
            if (tag == 0x0001) {
                const auto take = [&](bool marked, std::uint64_t& value) {
                    if (marked) {
                        if (at + 8 > end) {
                            return false;
                        }
                        value = Field64(&extra[at]);
                        at += 8;
                    }
                    return true;
                };
                if (!take(sizeMarked, place.UncompressedSize) || !take(compressedMarked, place.CompressedSize) ||
                    !take(offsetMarked, offset)) {
                    return std::nullopt;
                }
                found = true;
            }
            at = end;
        }
        if (!found) {
            return std::nullopt;
        }
    }
    const std::uint64_t before = record - inDirectory;
    if (offset > UINT64_MAX - before) {
        return std::nullopt;
    }
    place.LocalHeader = offset + before;
    return place;
}

struct InflateEnder {
    void operator()(z_stream* stream) const {
        inflateEnd(stream);
        delete stream;
    }
};

// Copies an entry that lies past a limit of the plain format into `out` from its place, as the library would:
// stored or deflated data, never more bytes than the directory gives it, and whole only when the data end where
// their size says and their CRC-32 is the directory's. Empty on success, else the log line.
std::string CopyEntryAt(TVolumeReader& volume, const TEntryPlace& place, const unz_file_info64& info, TStream& out,
                        std::vector<char>& buffer, const std::string& target) {
    const std::string damaged = DamagedLine(target);
    constexpr std::size_t HeaderSize = 30;
    unsigned char header[HeaderSize];
    if (!volume.ReadExactly(reinterpret_cast<char*>(header), HeaderSize, place.LocalHeader) ||
        Field32(header) != 0x04034b50) {
        return damaged;
    }
    const std::uint16_t method = Field16(header + 8);
    const bool encrypted = (Field16(header + 6) & 1) != 0;
    if (encrypted || method != info.compression_method || (method != 0 && method != Z_DEFLATED) ||
        (method == 0 && place.CompressedSize != place.UncompressedSize)) {
        return damaged;
    }
    std::uint64_t next = place.LocalHeader + HeaderSize + Field16(header + 26) + Field16(header + 28);
    std::unique_ptr<z_stream, InflateEnder> inflater;
    if (method == Z_DEFLATED) {
        inflater.reset(new z_stream{});
        if (inflateInit2(inflater.get(), -MAX_WBITS) != Z_OK) {
            return damaged; // inflateEnd knows a stream that never began
        }
    }
    std::vector<char> input(buffer.size());
    std::uint64_t left = place.CompressedSize;
    std::uint64_t total = 0;
    uLong crc = crc32(0, nullptr, 0);
    bool ended = method != Z_DEFLATED;
    // False for bytes past the entry's size; a failed write leaves its line in `failed`.
    std::string failed;
    const auto write = [&](const char* bytes, std::size_t size) {
        if (size > place.UncompressedSize - total) {
            return false;
        }
        if (out.Write(bytes, size) != size) {
            failed = "Error: cannot write " + target + ". " + std::strerror(errno);
            return false;
        }
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(size));
        total += size;
        return true;
    };
    std::size_t waiting = 0; // input read and not yet inflated
    for (;;) {
        if (TerminationRequested()) {
            return StoppedLine(target);
        }
        if (waiting == 0) {
            if (left == 0) {
                break;
            }
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), left));
            if (!volume.ReadExactly(input.data(), size, next)) {
                return damaged;
            }
            next += size;
            left -= size;
            if (!inflater) {
                if (!write(input.data(), size)) {
                    return failed.empty() ? damaged : failed;
                }
                continue;
            }
            inflater->next_in = reinterpret_cast<Bytef*>(input.data());
            inflater->avail_in = static_cast<uInt>(size);
        }
        inflater->next_out = reinterpret_cast<Bytef*>(buffer.data());
        inflater->avail_out = static_cast<uInt>(buffer.size());
        const int step = inflate(inflater.get(), Z_NO_FLUSH);
        const std::size_t made = buffer.size() - inflater->avail_out;
        waiting = inflater->avail_in;
        if (step != Z_OK && step != Z_STREAM_END && !(step == Z_BUF_ERROR && waiting == 0)) {
            return damaged;
        }
        if (!write(buffer.data(), made)) {
            return failed.empty() ? damaged : failed;
        }
        if (step == Z_STREAM_END) {
            ended = true;
            break;
        }
    }
    if (!ended || total != place.UncompressedSize || crc != info.crc) {
        return damaged;
    }
    return {};
}

// Copies the archive's current entry to `name` in `folder` (the target's) through a file beside it. Empty on
// success, else the log line.
std::string ExtractEntry(unzFile file, TVolumeReader& volume, int folder, const std::string& target,
                         std::vector<char>& buffer) {
    const std::string damaged = DamagedLine(target);
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(file, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        return damaged;
    }
    const std::optional<TEntryPlace> place = ReadEntryPlace(file, volume);
    if (!place) {
        return damaged;
    }
    // Within every limit of the plain format the library reads the entry, its own checks included.
    std::optional<TOpenEntry> entry;
    if (!place->Zip64) {
        entry.emplace(file);
        if (!entry->IsOpen()) {
            return damaged;
        }
    }
    std::optional<TProgramFile> out;
    try {
        out.emplace(folder, ExtractFileName(target), RestoredFile, target);
    } catch (const EFCreateError& failure) {
        return CannotLocate(target, failure.ErrorNumber() != 0 ? failure.ErrorNumber() : EIO);
    }
    if (place->Zip64) {
        const std::string failure = CopyEntryAt(volume, *place, info, out->Stream(), buffer, target);
        if (!failure.empty()) {
            return failure;
        }
    } else {
        std::uint64_t total = 0;
        for (;;) {
            // The end of the session must not wait for the rest of a large file; its work file goes with `out`.
            if (TerminationRequested()) {
                return StoppedLine(target);
            }
            const int count = unzReadCurrentFile(file, buffer.data(), static_cast<unsigned>(buffer.size()));
            if (count < 0) {
                return damaged;
            }
            if (count == 0) {
                break;
            }
            const auto size = static_cast<std::size_t>(count);
            if (out->Stream().Write(buffer.data(), size) != size) {
                // A short write leaves the system's reason in errno: nothing else has run since.
                return "Error: cannot write " + target + ". " + std::strerror(errno);
            }
            total += static_cast<std::uint64_t>(count);
        }
        if (entry->Close() != UNZ_OK || total != info.uncompressed_size) {
            return damaged;
        }
    }
    try {
        out->Commit();
    } catch (const EFCreateError& failure) {
        return CannotLocate(target, failure.ErrorNumber() != 0 ? failure.ErrorNumber() : EIO);
    } catch (const EStreamError& failure) {
        return "Error: cannot write " + target + ". " + failure.what();
    }
    return {};
}

// The names of the archive's entries, in order; false when the list of entries breaks off before its end.
bool ReadEntryNames(unzFile file, std::vector<std::string>& names) {
    // Room for the longest name a zip entry can have.
    std::vector<char> name(0x10000);
    int step = unzGoToFirstFile(file);
    while (step == UNZ_OK) {
        unz_file_info64 info{};
        step =
            unzGetCurrentFileInfo64(file, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0);
        if (step != UNZ_OK) {
            break;
        }
        names.emplace_back(name.data(), std::min<std::size_t>(info.size_filename, name.size()));
        step = unzGoToNextFile(file);
    }
    // An end record that counts 65,535 entries without a Zip64 one holds exactly that many (the count fits its
    // field), but the library takes the all-ones count for an unknown one and reads on past the last entry.
    unz_global_info64 global{};
    const bool countedWhole =
        unzGetGlobalInfo64(file, &global) == UNZ_OK && global.number_entry == 0xFFFF && names.size() == 0xFFFF;
    return step == UNZ_END_OF_LIST_OF_FILE || countedWhole;
}

// Whether the files the list gives a volume (or some of them) show it shifted against its entries: a count that
// differs, a place that holds another name, a place the list itself put in doubt. `sign` tells what showed it, where
// the list did not (that was named when the list was read).
bool ShowsShift(const std::vector<TListedFile>& files, const std::vector<std::string>& entries,
                const std::string& volume, std::string& sign) {
    for (const TListedFile& file : files) {
        if (static_cast<std::size_t>(file.VolumeFiles) != entries.size()) {
            sign = "Error: " + volume + " does not hold the " + std::to_string(file.VolumeFiles) +
                   " entries that the backup's list gives it";
        } else if (file.Position >= 0 &&
                   (static_cast<std::size_t>(file.Position) >= entries.size() ||
                    entries[static_cast<std::size_t>(file.Position)] != ArchiveEntryName(file.Path))) {
            sign = "Error: " + volume + " holds no entry for " + file.Path + " at its place in the backup's list";
        }
        if (!sign.empty() || file.Position < 0) {
            return true;
        }
    }
    return false;
}

// The entry of each wanted file that is known for certain, by the entry's place in the volume; every other wanted
// file is named in an error line. `entries` are the names of the volume's entries that could be read, `listed` every
// file the list gives the volume.
std::map<std::size_t, const TListedFile*> PairWithEntries(const std::vector<TListedFile>& wanted,
                                                          const std::vector<TListedFile>& listed,
                                                          const std::vector<std::string>& entries,
                                                          const std::string& volume) {
    std::map<std::size_t, const TListedFile*> byEntry;
    if (wanted.empty()) {
        return byEntry;
    }
    const auto leftAsItWas = [&](const TListedFile& file, const std::string& why) {
        Log("Error: " + volume + why + file.Path + "; the file was left as it was");
    };
    // The places are trusted only while nothing shows a shift: a pair the list lost whole and another it added keep
    // the count and move every place between them, and a shifted place can hide a file's entry behind a name it
    // shares with the entry's own file.
    std::string sign; // what shows the shift, where the list itself did not (it was named when the list was read)
    const bool shifted = ShowsShift(listed, entries, volume, sign) || ShowsShift(wanted, entries, volume, sign);
    const std::string beforeDamage = "Error: the backup's list is damaged right after ";
    const std::string notCertain = ", whose entry is therefore not known for certain; the file was left as it was";
    if (!shifted) {
        for (const TListedFile& file : wanted) {
            if (file.BeforeDamage) {
                Log(beforeDamage + file.Path + notCertain);
            } else {
                byEntry.emplace(static_cast<std::size_t>(file.Position), &file);
            }
        }
        return byEntry;
    }
    if (!sign.empty()) {
        Log(sign + ", so the places it gives tell nothing; its files are known by their names alone");
    }
    // By name alone: the one entry of the name, where no other path the list gives the volume maps to that name
    // (-1: more than one entry, or more than one path, has the name).
    std::unordered_map<std::string, std::ptrdiff_t> onlyEntry;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto [known, added] = onlyEntry.try_emplace(entries[i], static_cast<std::ptrdiff_t>(i));
        if (!added) {
            known->second = -1;
        }
    }
    std::unordered_map<std::string, std::string_view> onlyPath;
    for (const TListedFile& file : listed) {
        const auto [known, added] = onlyPath.try_emplace(ArchiveEntryName(file.Path), file.Path);
        if (!added && known->second != file.Path) {
            known->second = {};
        }
    }
    const std::string unsure = " holds several entries under one name, and the backup's list cannot tell which is ";
    for (const TListedFile& file : wanted) {
        const std::string name = ArchiveEntryName(file.Path);
        const auto found = onlyEntry.find(name);
        const auto path = onlyPath.find(name);
        if (file.BeforeDamage) {
            Log(beforeDamage + file.Path + notCertain);
        } else if (found == onlyEntry.end()) {
            leftAsItWas(file, " holds no entry for ");
        } else if (found->second < 0 || (path != onlyPath.end() && path->second.empty())) {
            leftAsItWas(file, unsure);
        } else {
            byEntry.emplace(static_cast<std::size_t>(found->second), &file);
        }
    }
    return byEntry;
}

} // namespace

std::string VolumeFileName(const std::string& archiveName, std::int32_t volume) {
    return ExtractFilePath(archiveName) + std::to_string(volume) + ExtractFileName(archiveName);
}

void RemoveRunLeftovers() {
    // The stamp MakeArchiveName puts behind the task name; a task name may hold anything, digits in front too.
    static const std::regex volumeForm(
        R"(([0-9]+)(.*__[0-9]{2}_[0-9]{2}_[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}\.zip(\.crt)?))");
    const TLeftoverRule runFile = [](const std::string& name, const std::unordered_set<std::string>& names) {
        std::smatch match;
        if (!std::regex_match(name, match, volumeForm)) {
            return false;
        }
        // Volume 12 of "3Docs" and volume 1 of "23Docs" share a name: a list of either keeps it.
        const std::size_t digits = match[1].length();
        for (std::size_t cut = 1; cut <= digits; ++cut) {
            if (names.contains(name.substr(cut) + ".inf")) {
                return false;
            }
        }
        return true;
    };
    const auto clear = [&](const TOpenFolder& folder) {
        RemoveOwnLeftovers(folder, runFile);
        for (const char* kind : {"volume", "list"}) {
            TWorkFile::RemoveLeftovers(folder, kind);
        }
    };
    clear(GetTempDir());
    // The private folders that earlier starts used (a random one where the fixed name was taken): cleared too.
    ClearEarlierPrivateTempDirs(clear);
}

namespace {

// The stamp of MakeArchiveName and what follows it in a kept backup's list name.
const std::regex& KeptListTail() {
    static const std::regex tail(R"([0-9]{2}_[0-9]{2}_[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}\.zip(\.crt)?\.inf)");
    return tail;
}

// What stands before the stamp in an archive name: the task's name and "__".
std::string TaskPart(const std::string& archive) {
    constexpr std::size_t StampAndExtension = 21; // "yy_dd_mm_hh-nn-ss.zip"
    const std::string name = ExtractFileName(archive);
    return name.size() > StampAndExtension ? name.substr(0, name.size() - StampAndExtension) : std::string();
}

} // namespace

std::vector<std::string> KeptBackupsOf(const TOpenFolder& folder, const std::string& archive) {
    const std::string task = TaskPart(archive);
    const std::string own = ExtractFileName(archive);
    std::vector<std::string> kept;
    if (task.empty()) {
        return kept;
    }
    for (const std::string& name : folder.Names()) {
        if (name.starts_with(task) && !name.starts_with(own) &&
            std::regex_match(name.begin() + static_cast<std::ptrdiff_t>(task.size()), name.end(), KeptListTail())) {
            kept.push_back(name);
        }
    }
    return kept;
}

bool RemoveKeptBackup(const TOpenFolder& folder, const std::string& listName) {
    const std::string effective = listName.substr(0, listName.size() - 4); // less ".inf"
    // The volumes its list names: a list that cannot be read any more names none, and the start's cleanup takes
    // its volumes once the list has gone.
    std::int32_t highest = -1;
    try {
        TStringList lines;
        const std::unique_ptr<TFileStream> stored =
            TFileStream::OpenIfPresent(folder, listName, folder.Path() + listName, false);
        if (stored) {
            lines.LoadFromStream(*stored);
        }
        std::vector<std::string> errors;
        for (const TListedFile& file : ParseBackupList(lines, errors)) {
            highest = std::max(highest, file.Volume);
        }
    } catch (const std::exception&) {
    }
    // Volume 12 of "3Docs" and volume 1 of "23Docs" share a name: one that the list of another kept backup claims
    // too stays for that one.
    const auto volumeOfThis = [&](const std::string& name, const std::unordered_set<std::string>& names) {
        if (name.size() <= effective.size() || !name.ends_with(effective)) {
            return false;
        }
        const std::size_t number = name.size() - effective.size();
        const std::size_t digits = std::min(name.find_first_not_of("0123456789"), name.size());
        if (number > digits || number > 9 || (number > 1 && name[0] == '0') ||
            std::stoi(name.substr(0, number)) > highest) {
            return false;
        }
        for (std::size_t cut = 1; cut <= digits; ++cut) {
            if (cut != number && names.contains(name.substr(cut) + ".inf")) {
                return false;
            }
        }
        return true;
    };
    RemoveOwnLeftovers(folder, volumeOfThis);
    RemoveOwnLeftovers(
        folder, [&](const std::string& name, const std::unordered_set<std::string>&) { return name == listName; });
    struct stat st {};
    return !folder.StatusOf(listName, st);
}

namespace {

// The packing of CompressFiles, for any list of paths: `pathAt(i)` gives the i-th of `count` paths. Returns the
// number of volumes, with the place of each volume's first file in `volumeStarts`; 0 as CompressFiles says.
std::int32_t PackFiles(std::size_t count, const std::function<std::string_view(std::size_t)>& pathAt,
                       const TOpenFolder& folder, const std::string& archiveName, bool oneVolume,
                       std::vector<std::size_t>& volumeStarts) {
    if (count == 0) {
        Log("Nothing to send.");
        return 0;
    }
    TGlobalObject& app = *GetGlobalObject();
    std::int32_t volume = 0;
    std::int64_t bytesInVolume = 0;
    std::int64_t bytesOfRun = 0;
    volumeStarts.assign(1, 0);
    TVolumeSet volumes(folder, archiveName);
    // Asked between the blocks of a file: a large file must not hold off STOP (whose click needs pending events to
    // run) or a termination signal until it is packed whole.
    auto nextEvents = std::chrono::steady_clock::now() + EventsWhilePacking;
    const auto stopped = [&] {
        if (std::chrono::steady_clock::now() >= nextEvents) {
            ProcessMessages();
            nextEvents = std::chrono::steady_clock::now() + EventsWhilePacking;
        }
        return app.StopRequested();
    };
    const int files = static_cast<int>(std::min<std::size_t>(count, std::numeric_limits<int>::max()));
    try {
        Log("Start compressing file " + folder.Path() + VolumeFileName(archiveName, 0));
        volumes.Begin(0);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string_view path = pathAt(i);
            if (!oneVolume && bytesInVolume >= VolumeThreshold) {
                CloseZip();
                ++volume;
                volumeStarts.push_back(i);
                bytesInVolume = 0;
                Log("Start compressing file " + volumes.Begin(volume));
            }
            Log(std::string("Adding file").append(path));
            // Opened once: the size shown is that of the file then packed. A path that opens as what cannot be
            // packed (a FIFO, a device, a folder put in a file's place since the listing) fails in AddZip, as one
            // that cannot be read.
            TZipSource source{std::string(path)};
            if (source.OpenError() != 0) {
                RaiseCannotOpen(source.Path(), source.OpenError());
            }
            bytesOfRun += source.Size();
            bytesInVolume += source.Size();
            ShowProgress(app, bytesOfRun, static_cast<int>(std::min<std::size_t>(i + 1, files)), files);
            ProcessMessages();
            if (!AddZip(source, stopped) || app.StopRequested()) {
                return 0;
            }
        }
        CloseZip();
        volumes.Keep();
    } catch (const std::exception& error) {
        Log(std::string("Error:") + error.what());
        return 0;
    }
    Log("Compressing is done");
    return volume + 1;
}

} // namespace

std::int32_t CompressFiles(TStrings* list, const TOpenFolder& folder, const std::string& archiveName, bool oneVolume) {
    if (list == nullptr) {
        return 0;
    }
    // Room for the volume numbers now, while the run holds little else: growing the list at the end would hold
    // its old and new storage at once, when the run holds the most.
    list->Lines().reserve(2 * list->Lines().size());
    std::vector<std::size_t> volumeStarts;
    const std::int32_t volumes = PackFiles(
        list->Lines().size(), [&](std::size_t i) -> std::string_view { return list->Lines()[i]; }, folder, archiveName,
        oneVolume, volumeStarts);
    if (volumes == 0) {
        return 0;
    }
    // The pairs made in place, each path moved rather than copied.
    std::vector<std::string>& lines = list->Lines();
    const std::size_t files = lines.size();
    lines.resize(2 * files);
    std::size_t fileVolume = volumeStarts.size() - 1;
    for (std::size_t i = files; i-- > 0;) {
        while (volumeStarts[fileVolume] > i) {
            --fileVolume;
        }
        lines[2 * i + 1] = std::move(lines[i]);
        lines[2 * i] = std::to_string(fileVolume);
    }
    return volumes;
}

std::int32_t CompressFiles(TRunList& list, const TOpenFolder& folder, const std::string& archiveName, bool oneVolume) {
    std::vector<std::size_t> volumeStarts;
    const std::int32_t volumes = PackFiles(
        list.Count(), [&](std::size_t i) { return list[i].View(); }, folder, archiveName, oneVolume, volumeStarts);
    if (volumes != 0) {
        list.SetVolumeStarts(std::move(volumeStarts));
    }
    return volumes;
}

void TRunList::SaveToStream(TStream& stream) const {
    constexpr std::size_t BlockSize = 64 * 1024;
    std::string block;
    std::size_t volume = 0;
    std::string number = "0";
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        if (volume + 1 < volumeStarts_.size() && volumeStarts_[volume + 1] == i) {
            number = std::to_string(++volume);
        }
        block.append(number).append("\r\n").append(paths_[i].View()).append("\r\n");
        if (block.size() >= BlockSize) {
            stream.WriteBuffer(block.data(), block.size());
            block.clear();
        }
    }
    stream.WriteBuffer(block.data(), block.size());
}

bool IsListedFilePath(const std::string& path) {
    if (path.size() < 2 || path[0] != PathDelim || path.find('\0') != std::string::npos) {
        return false;
    }
    for (std::size_t start = 1;;) {
        const std::size_t end = std::min(path.find(PathDelim, start), path.size());
        const std::string_view piece(path.data() + start, end - start);
        if (piece.empty() || piece == "." || piece == "..") {
            return false;
        }
        if (end == path.size()) {
            return true;
        }
        start = end + 1;
    }
}

namespace {

// How many refused paths of one list are named one by one; one text counts the rest.
constexpr std::size_t MaxRefusalsNamed = 100;

// A long text from the server cut to its ends for a log line.
std::string Shortened(const std::string& text) {
    constexpr std::size_t Head = 120;
    constexpr std::size_t Tail = 60;
    if (text.size() <= Head + Tail + 3) {
        return text;
    }
    // Cut between characters, not inside one: a UTF-8 sequence's later bytes are 10xxxxxx.
    const auto isLaterByte = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    std::size_t head = Head;
    while (head > 0 && isLaterByte(head)) {
        --head;
    }
    std::size_t tail = text.size() - Tail;
    while (tail < text.size() && isLaterByte(tail)) {
        ++tail;
    }
    return text.substr(0, head) + "..." + text.substr(tail);
}

// A path and its volume, for finding a path that one volume lists twice.
struct TVolumePath {
    std::int32_t Volume;
    std::string_view Path;
    bool operator==(const TVolumePath&) const = default;
};
struct TVolumePathHash {
    std::size_t operator()(const TVolumePath& key) const {
        return std::hash<std::string_view>()(key.Path) ^ (static_cast<std::size_t>(key.Volume) * 0x9E3779B97F4A7C15u);
    }
};

} // namespace

std::vector<TListedFile> ParseBackupList(const TStrings& lines, std::vector<std::string>& errors) {
    static const std::string ByteOrderMark = "\xEF\xBB\xBF";
    std::vector<TListedFile> files;
    std::unordered_map<std::int32_t, std::int32_t> placed;
    // The volumes whose places the list itself puts in doubt.
    std::unordered_set<std::int32_t> shifted;
    errors.clear();
    bool damaged = false;
    std::size_t refusals = 0;
    // The volume of the pair before the line being read, and whether a damaged line came since that pair.
    std::optional<std::int32_t> lastVolume;
    bool damageSincePair = false;
    // The file of the pair that ends on the line before `i`, if that pair was taken.
    std::size_t pairEnd = 0;
    std::optional<std::size_t> lastFile;
    const auto damage = [&](std::size_t i, const std::string& what) {
        if (!damaged) {
            errors.push_back(what);
            damaged = true;
        }
        // A line lost or added shifts the places of the volume it is in or next to, on either side of it.
        damageSincePair = true;
        if (lastVolume) {
            shifted.insert(*lastVolume);
        }
        // A line added or lost inside the pair before shows only here: that pair's path may be another file's.
        if (lastFile && pairEnd == i) {
            files[*lastFile].BeforeDamage = true;
        }
    };
    const int count = lines.Count();
    for (int i = 0; i < count;) {
        const auto at = static_cast<std::size_t>(i);
        const std::string& line = lines[i];
        std::int32_t volume = 0;
        try {
            volume = StrToInt(i == 0 && line.starts_with(ByteOrderMark) ? line.substr(ByteOrderMark.size()) : line);
        } catch (const EConvertError&) {
            damage(at, "'" + Shortened(line) + "' is not a valid integer value");
            ++i;
            continue;
        }
        if (i + 1 >= count) {
            damage(at, "The backup's list ends after a volume number, without its path");
            shifted.insert(volume);
            break;
        }
        if (damageSincePair) {
            shifted.insert(volume);
            damageSincePair = false;
        }
        const std::string& path = lines[i + 1];
        // A refused path keeps its place: the entries after it in its volume are still the next files'.
        const std::int32_t position = placed[volume]++;
        lastFile.reset();
        pairEnd = at + 2;
        const bool deep = static_cast<std::size_t>(std::count(path.begin(), path.end(), PathDelim)) > MaxListedPieces;
        const bool named = deep || !IsListedFilePath(path);
        if (named && ++refusals > MaxRefusalsNamed) {
            // Named once each up to a bound: a list of a million refused paths would fill the log.
        } else if (deep) {
            errors.push_back("The backup's list names \"" + Shortened(path) + "\", a path of more than " +
                             std::to_string(MaxListedPieces) + " pieces; it was left out");
        } else if (!named) {
            lastFile = files.size();
            files.push_back({volume, position, path});
        } else {
            errors.push_back("The backup's list names \"" + Shortened(path) +
                             "\", which is no full path of a file; it was left out");
        }
        if (named && !deep) {
            // A run lists full paths alone: here a line was lost or added, and a number stands where its path
            // should (or the server wrote it so). The places around it are in doubt as around a damaged line.
            shifted.insert(volume);
            if (lastVolume) {
                shifted.insert(*lastVolume);
            }
            damageSincePair = true;
        }
        lastVolume = volume;
        i += 2;
    }
    if (refusals > MaxRefusalsNamed) {
        errors.push_back("The backup's list names " + std::to_string(refusals - MaxRefusalsNamed) +
                         " more paths that it cannot take; they were left out");
    }
    // A path that one volume lists twice is one name for two entries, and a sign of a line lost or repeated.
    std::unordered_set<TVolumePath, TVolumePathHash> seen;
    seen.reserve(files.size());
    for (const TListedFile& file : files) {
        if (!seen.insert(TVolumePath{file.Volume, file.Path}).second) {
            shifted.insert(file.Volume);
        }
    }
    for (TListedFile& file : files) {
        file.VolumeFiles = placed[file.Volume];
        if (shifted.contains(file.Volume)) {
            file.Position = -1;
        }
    }
    return files;
}

bool VolumeAgreesWithList(int zip, const std::vector<TListedFile>& listed) {
    TVolumeReader* opened = nullptr;
    zlib_filefunc64_def reader = TVolumeReader::Functions(&opened);
    const TVolumeReader::TSource source{zip, {}};
    const UnzHandle archive(zip >= 0 ? unzOpen2_64(&source, &reader) : nullptr);
    std::vector<std::string> entries;
    std::string sign;
    return archive && ReadEntryNames(static_cast<unzFile>(archive.get()), entries) && !listed.empty() &&
           !ShowsShift(listed, entries, {}, sign);
}

bool DecompressArchive(const std::string& zipPath, const std::vector<TListedFile>& wanted,
                       const std::string& volumeName, const std::vector<TListedFile>& listed) {
    const TOpenFolder folder = TOpenFolder::Open(ExtractFilePath(zipPath));
    const TDescriptor file = folder.OpenRegularFile(ExtractFileName(zipPath));
    return DecompressArchive(file.Get(), wanted, volumeName.empty() ? zipPath : volumeName, listed);
}

bool DecompressArchive(int zip, const std::vector<TListedFile>& wanted, const std::string& volumeName,
                       const std::vector<TListedFile>& listed) {
    const std::string& volume = volumeName;
    Log("Start decompressing file " + volume);
    TVolumeReader* opened = nullptr;
    zlib_filefunc64_def reader = TVolumeReader::Functions(&opened);
    const TVolumeReader::TSource source{zip, volumeName};
    UnzHandle archive(zip >= 0 ? unzOpen2_64(&source, &reader) : nullptr);
    if (!archive || opened == nullptr) {
        Log("Can't open sompressed file " + ExtractFileName(volume) + " Wrong Password?");
        return false;
    }
    const auto file = static_cast<unzFile>(archive.get());
    // Every entry's name is known before anything is written: a file whose place is not certain is found by its
    // name, which then must be the only one of its kind in the whole volume.
    std::vector<std::string> entries;
    const bool whole = ReadEntryNames(file, entries);
    std::map<std::size_t, const TListedFile*> byEntry =
        PairWithEntries(wanted, listed.empty() ? wanted : listed, entries, ExtractFileName(volume));
    // One buffer for the whole volume: entries are streamed through it, so a large entry needs no more memory and
    // many small ones no more allocations.
    std::vector<char> buffer(1 << 20);
    // Entries come folder by folder: a folder reached for one entry serves the next ones.
    TFolderWalk walk(TWalkRules{.Make = true});
    std::string walked;
    bool reached = false;
    int step = unzGoToFirstFile(file);
    // The end of the session ends the walk between entries too: a volume of many files must not outlast it.
    for (std::size_t index = 0; step == UNZ_OK && !byEntry.empty() && !TerminationRequested(); ++index) {
        ProcessMessages();
        const auto found = byEntry.find(index);
        if (found != byEntry.end()) {
            const std::string& target = found->second->Path;
            byEntry.erase(found);
            try {
                const std::string folder = ExtractFilePath(target);
                const bool sound = IsListedFilePath(target);
                if (sound && folder != walked) {
                    walked = folder;
                    reached = walk.Open(folder);
                }
                if (!sound) {
                    Log(CannotLocate(target, EINVAL));
                } else if (!reached && !walk.RefusedLink().empty()) {
                    Log("Error: the symbolic link " + walk.RefusedLink() + " on the way to " + target +
                        " belongs to another user and was not followed; the file was left out");
                } else if (!reached) {
                    Log(CannotLocate(target, walk.Error()));
                } else {
                    Log("Decompressing file " + target);
                    const std::string failure = ExtractEntry(file, *opened, walk.Folder(), target, buffer);
                    if (!failure.empty()) {
                        Log(failure);
                    }
                }
            } catch (const std::exception& failure) {
                Log("Can't locate file " + target + ": " + failure.what());
            }
        }
        step = unzGoToNextFile(file);
    }
    if (TerminationRequested()) {
        if (!byEntry.empty()) {
            Log("Error: the restore from " + ExtractFileName(volume) + " was stopped: the program is ending; " +
                std::to_string(byEntry.size()) + " more of its files were left as they were");
        }
        byEntry.clear();
    }
    // The entries' list read whole once may still break off on the way through it (the volume cut or unreadable
    // meanwhile): the files whose entries were not reached are named, not silently passed over.
    for (const auto& [index, unreached] : byEntry) {
        Log(DamagedLine(unreached->Path));
    }
    if (!whole) {
        Log("Error: the list of entries of " + ExtractFileName(volume) +
            " is damaged; the entries after it were not read");
    }
    archive.reset();
    Log("Decompession is done");
    return true;
}
