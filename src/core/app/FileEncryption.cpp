// The file operations live apart from the stream cipher: they log through the backup program's application object,
// which the companion, a user of the cipher, does not have.
#include "Encryption.h"
#include "UnitGo.h"

#include "platform/Exceptions.h"
#include "platform/Paths.h"
#include "platform/ProgramFile.h"
#include "platform/TerminationSignals.h"

#include <cerrno>
#include <functional>
#include <memory>

namespace {

struct Wording {
    const char* start;
    const char* done;
    const char* failed;
};

constexpr Wording encryptWords{"Start encrypting file...", "Encrypting is done.",
                               "Can't encrypt file. ErrorMessage is"};
constexpr Wording decryptWords{"Start decrypting file...", "Decrypting is done ...",
                               "Can't decrypt file... Error message: "};

// `write` makes or takes the destination and runs the cipher from `open`'s source into it.
bool CryptFile(bool encrypt, const std::function<std::unique_ptr<TStream>()>& open,
               const std::function<void(TStream& in)>& write) {
    const Wording& words = encrypt ? encryptWords : decryptWords;
    TLog& log = *GetGlobalObject()->Log;
    log.Add(words.start);
    try {
        // The source is opened first, so that a missing source leaves no empty destination behind.
        const std::unique_ptr<TStream> in = open();
        write(*in);
    } catch (const std::exception& error) {
        log.Add(std::string(words.failed) + error.what());
        return false;
    }
    log.Add(words.done);
    return true;
}

bool CryptFile(const TOpenFolder& folder, const std::string& source, const std::string& destination,
               const std::string& password, bool encrypt) {
    const auto open = [&]() -> std::unique_ptr<TStream> {
        // In the folder held, never through a link put at the name, never waiting on a FIFO.
        std::unique_ptr<TFileStream> in = TFileStream::OpenIfPresent(folder, source, folder.Path() + source, false);
        if (!in) {
            RaiseCannotOpen(folder.Path() + source, ENOENT);
        }
        return in;
    };
    return CryptFile(encrypt, open, [&](TStream& in) {
        // Made new under its name: nothing that stands there, the source itself included, is ever emptied or
        // followed.
        TProgramFile out = TProgramFile::NewFile(folder, destination);
        CryptStream(in, out.Stream(), password, encrypt, TerminationRequested);
        out.Keep();
    });
}

} // namespace

bool EncryptFile(const TOpenFolder& folder, const std::string& source, const std::string& destination,
                 const std::string& password) {
    return CryptFile(folder, source, destination, password, true);
}

bool DecryptFile(const TOpenFolder& folder, const std::string& source, const std::string& destination,
                 const std::string& password) {
    return CryptFile(folder, source, destination, password, false);
}

bool DecryptFile(TWorkFile& source, TWorkFile& destination, const std::string& password) {
    const auto open = [&]() -> std::unique_ptr<TStream> {
        auto in = std::make_unique<TFileStream>(source.Descriptor(), source.Path());
        in->SetPosition(0);
        return in;
    };
    return CryptFile(false, open, [&](TStream& in) {
        destination.Stream().SetPosition(0);
        destination.Stream().SetSize(0);
        CryptStream(in, destination.Stream(), password, false, TerminationRequested);
    });
}
