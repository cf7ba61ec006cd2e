#include "Encryption.h"

#include "platform/Exceptions.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// Named rather than anonymous: the decrypted reader, a class of the header, holds a chain.
namespace encryption_internal {

constexpr std::size_t kBlock = 16;
// The pieces the data passes through: a fixed buffer, so memory does not grow with the input, and a multiple of
// the block size, so chaining carries over between pieces. 64 KiB keeps the system calls few and both buffers in
// the processor's cache; the output does not depend on it.
constexpr std::size_t kPiece = 64 * 1024;

using Block = std::array<std::uint8_t, kBlock>;

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

class CipherError : public Exception {
public:
    using Exception::Exception;
};

CipherContext NewContext(const EVP_CIPHER* cipher, const Block& key, const std::uint8_t* iv, bool encrypt) {
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context || EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1) {
        throw CipherError("Cannot set up the cipher");
    }
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    return context;
}

void Update(EVP_CIPHER_CTX* context, std::uint8_t* out, const std::uint8_t* in, std::size_t size) {
    int written = 0;
    if (EVP_CipherUpdate(context, out, &written, in, static_cast<int>(size)) != 1 ||
        static_cast<std::size_t>(written) != size) {
        throw CipherError("Cipher failure");
    }
}

// Key material lives only as long as one call and is wiped when it ends, however it ends.
struct KeySchedule {
    Block key{};
    Block iv{};
    CipherContext blockCipher; // E_K on single blocks

    explicit KeySchedule(const std::string& passPhrase) {
        unsigned int digestSize = 0;
        if (EVP_Digest(passPhrase.data(), passPhrase.size(), key.data(), &digestSize, EVP_md5(), nullptr) != 1 ||
            digestSize != kBlock) {
            throw CipherError("Cannot hash the pass phrase");
        }
        blockCipher = NewContext(EVP_aes_128_ecb(), key, nullptr, true);
        const Block zero{};
        Encrypt(zero, iv);
    }
    ~KeySchedule() {
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(iv.data(), iv.size());
    }
    KeySchedule(const KeySchedule&) = delete;
    KeySchedule& operator=(const KeySchedule&) = delete;

    void Encrypt(const Block& in, Block& out) { Update(blockCipher.get(), out.data(), in.data(), kBlock); }
};

// The chaining of the format over one stream, fed its bytes in pieces from the front: every piece but the last a
// whole number of blocks, so that the chaining carries over, and the last one with the tail.
class TCipherChain {
public:
    TCipherChain(const std::string& passPhrase, bool encrypt)
        : schedule_(passPhrase), chain_(NewContext(EVP_aes_128_cbc(), schedule_.key, schedule_.iv.data(), encrypt)),
          chainValue_(schedule_.iv), encrypt_(encrypt) {}
    ~TCipherChain() { OPENSSL_cleanse(chainValue_.data(), chainValue_.size()); }
    TCipherChain(const TCipherChain&) = delete;
    TCipherChain& operator=(const TCipherChain&) = delete;

    // Turns `size` bytes of `in` into `out`; a size that is no whole number of blocks ends the stream.
    void Process(const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
        const std::size_t full = size - size % kBlock;
        if (full > 0) {
            Update(chain_.get(), out, in, full);
            // The chaining value is the last ciphertext block: the output when encrypting, the input when not.
            const std::uint8_t* lastCipherBlock = (encrypt_ ? out : in) + full - kBlock;
            std::memcpy(chainValue_.data(), lastCipherBlock, kBlock);
        }
        const std::size_t tail = size - full;
        if (tail > 0) {
            Block mask{};
            schedule_.Encrypt(chainValue_, mask);
            for (std::size_t i = 0; i < tail; ++i) {
                out[full + i] = in[full + i] ^ mask[i];
            }
            OPENSSL_cleanse(mask.data(), mask.size());
        }
    }

private:
    KeySchedule schedule_;
    CipherContext chain_;
    Block chainValue_;
    bool encrypt_;
};

} // namespace encryption_internal

using namespace encryption_internal;

void CryptStream(TStream& source, TStream& destination, const std::string& passPhrase, bool encrypt,
                 const std::function<bool()>& cancelled) {
    destination.SetSize(0);
    TCipherChain chain(passPhrase, encrypt);
    std::vector<std::uint8_t> in(kPiece);
    std::vector<std::uint8_t> out(kPiece);
    std::int64_t left = source.Size();
    while (left > 0) {
        if (cancelled && cancelled()) {
            throw EAborted("Stopped: the program is ending");
        }
        const std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(left, kPiece));
        source.ReadBuffer(in.data(), piece);
        left -= static_cast<std::int64_t>(piece);
        chain.Process(in.data(), out.data(), piece);
        destination.WriteBuffer(out.data(), piece);
    }
    OPENSSL_cleanse(in.data(), in.size());
    OPENSSL_cleanse(out.data(), out.size());
}

struct TDecryptedReader::TChain : TCipherChain {
    using TCipherChain::TCipherChain;
};

TDecryptedReader::TDecryptedReader(TStream& source, const std::string& passPhrase)
    : source_(source), size_(source.Size() - source.Position()), left_(size_),
      chain_(std::make_unique<TChain>(passPhrase, false)), in_(kPiece), out_(kPiece) {}

TDecryptedReader::~TDecryptedReader() {
    OPENSSL_cleanse(in_.data(), in_.size());
    OPENSSL_cleanse(out_.data(), out_.size());
}

std::size_t TDecryptedReader::Read(void* buffer, std::size_t count) {
    auto* target = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        if (begin_ == end_ && !Refill()) {
            break;
        }
        const std::size_t n = std::min(count - done, end_ - begin_);
        if (target != nullptr) {
            std::memcpy(target + done, out_.data() + begin_, n);
        }
        begin_ += n;
        done += n;
        position_ += static_cast<std::int64_t>(n);
    }
    return done;
}

bool TDecryptedReader::Refill() {
    if (left_ <= 0 || !sourceFailure_.empty()) {
        return false;
    }
    const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(left_, kPiece));
    try {
        source_.ReadBuffer(in_.data(), piece);
    } catch (const std::exception& error) {
        sourceFailure_ = error.what();
        throw;
    }
    left_ -= static_cast<std::int64_t>(piece);
    chain_->Process(in_.data(), out_.data(), piece);
    begin_ = 0;
    end_ = piece;
    return true;
}

std::size_t TDecryptedReader::Write(const void*, std::size_t) {
    return 0;
}

std::int64_t TDecryptedReader::Seek(std::int64_t offset, SeekOrigin origin) {
    const std::int64_t base = origin == SeekOrigin::Begin ? 0 : origin == SeekOrigin::Current ? position_ : size_;
    const std::int64_t target = base + offset;
    if (target < position_) {
        throw EStreamError("The decrypted stream reads forward only");
    }
    // Ahead: read past, a piece at a time, as far as the data go.
    while (position_ < target &&
           Read(nullptr, static_cast<std::size_t>(std::min<std::int64_t>(target - position_, kPiece))) > 0) {
    }
    return position_;
}

void TDecryptedReader::SetSize(std::int64_t) {
    throw EStreamError("The stream is read only");
}

void EncryptStreamWithKey(TStream& source, TStream& destination, const std::string& passPhrase) {
    try {
        CryptStream(source, destination, passPhrase, true);
    } catch (const std::exception&) {
        // The stored files' writers have no one to tell; the caller sees a short destination.
    }
}

void DecryptStreamWithKey(TStream& source, TStream& destination, const std::string& passPhrase) {
    try {
        CryptStream(source, destination, passPhrase, false);
    } catch (const std::exception&) {
        // A reader then meets a short or meaningless plaintext, which its own checks catch.
    }
}

std::optional<TMemoryStream> ReadEncryptedFile(const TStateFile& stored, const std::string& passPhrase) {
    // Read-only: a reader has no business writing, and refusing a read-only file would cost its content.
    const std::unique_ptr<TFileStream> file = stored.OpenIfPresent();
    if (!file) {
        return std::nullopt;
    }
    std::optional<TMemoryStream> plain(std::in_place);
    CryptStream(*file, *plain, passPhrase, false);
    plain->SetPosition(0);
    return plain;
}

void WriteEncryptedFile(TStateFile& file, TStream& plain, const std::string& passPhrase) {
    plain.SetPosition(0);
    file.Write([&](TStream& out) { CryptStream(plain, out, passPhrase, true); });
}
