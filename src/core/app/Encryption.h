#pragma once

#include "platform/OpenFolder.h"
#include "platform/StateFile.h"
#include "platform/Streams.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TWorkFile;

// The one encryption format of the stored files and the encrypted volumes: AES-128 keyed by the MD5 digest of the
// pass phrase's bytes; starting vector = the zero block encrypted under that key; cipher block chaining over the
// full 16-byte blocks; a tail of 1 to 15 bytes XORed with the encryption of the last chaining value. No header, no
// padding: the output is exactly as long as the input, and the same phrase and input give the same output.

// Set the destination's size to 0, then turn the source's whole size, read from its position, into the
// destination. Failures are absorbed silently; the destination then holds what was written before them.
void EncryptStreamWithKey(TStream& source, TStream& destination, const std::string& passPhrase);
void DecryptStreamWithKey(TStream& source, TStream& destination, const std::string& passPhrase);

// The same without the silence: raises the stream's or the cipher's failure. The file operations and their log
// lines are built on it. `cancelled`, when given, is asked before each piece; once it answers true the call raises
// EAborted, the destination holding the pieces before.
void CryptStream(TStream& source, TStream& destination, const std::string& passPhrase, bool encrypt,
                 const std::function<bool()>& cancelled = {});

// The plain bytes of an encrypted stream (from its position to its end), decrypted a piece at a time as they are
// read: a reader that takes a stored file apart from the front never holds it whole. Reads forward only; a seek
// ahead reads past. Size is the source's. A failure of the source is raised from Read as the source's EReadError
// and kept (SourceFailure), so that a reader can tell a file that could not be read from one that holds damage.
class TDecryptedReader : public TStream {
public:
    TDecryptedReader(TStream& source, const std::string& passPhrase);
    ~TDecryptedReader() override;
    TDecryptedReader(const TDecryptedReader&) = delete;
    TDecryptedReader& operator=(const TDecryptedReader&) = delete;

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    void SetSize(std::int64_t size) override;
    std::int64_t Size() override { return size_; }

    // Why the source could not be read, once it could not; empty until then.
    const std::string& SourceFailure() const { return sourceFailure_; }

private:
    struct TChain;
    bool Refill();

    TStream& source_;
    std::int64_t size_;
    std::int64_t left_; // source bytes not yet read
    std::unique_ptr<TChain> chain_;
    std::vector<std::uint8_t> in_;
    std::vector<std::uint8_t> out_;
    std::size_t begin_ = 0; // next plain byte of out_
    std::size_t end_ = 0;
    std::int64_t position_ = 0;
    std::string sourceFailure_;
};

// The stored files encrypted as a whole. Read into memory decrypted (positioned at 0); empty when there is no such
// file; any failure is raised, so that a file which is there but cannot be read is never taken for a missing one.
// Written as a state file of the program's (TStateFile::Write: whole or not at all, readable by the owner only, as
// they hold passwords); a refusal or a failure is raised and keeps the old file.
std::optional<TMemoryStream> ReadEncryptedFile(const TStateFile& file, const std::string& passPhrase);
void WriteEncryptedFile(TStateFile& file, TStream& plain, const std::string& passPhrase);

// Encrypt (decrypt) the file `source` into the new file `destination`, both in the folder held as `folder`, with
// their log lines: true when the destination holds the result. The source is opened in the folder without following
// a link or waiting on a FIFO; the destination is made under its name with mode 0600 and never through a link
// (TProgramFile::NewFile): anything already at the name is refused and left as it is. A failure is logged with its
// message and gives false, and the destination made is removed. A termination signal (TerminationRequested) ends the
// work within a piece, as a failure.
bool EncryptFile(const TOpenFolder& folder, const std::string& source, const std::string& destination,
                 const std::string& password);
bool DecryptFile(const TOpenFolder& folder, const std::string& source, const std::string& destination,
                 const std::string& password);
// The same from a work file into another (a restore's downloaded volume into its plain copy), each read and written
// through the file made, never opened again by its name.
bool DecryptFile(TWorkFile& source, TWorkFile& destination, const std::string& password);
