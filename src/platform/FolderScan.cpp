#include "FolderScan.h"

#include "Exceptions.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The size of the regular file `name` (relative to dirFd), as ReadableFileSize says. O_NONBLOCK: a FIFO put in a
// file's place must not hold the open.
std::optional<std::int64_t> SizeOfReadable(int dirFd, const char* name, const std::string& path, int& error) {
    error = 0;
    const TDescriptor file(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.IsOpen()) {
        const int failure = errno;
        if (failure == ENOENT || failure == ENOTDIR) {
            return std::nullopt;
        }
        if (IsExhaustion(failure)) {
            RaiseCannotOpen(path, failure);
        }
        // Some things that are no files cannot be opened at all: a socket (ENXIO), a link that loops (ELOOP).
        // They are passed over as a FIFO is; only a real file that cannot be read is left out with an error.
        struct stat st {};
        if (::fstatat(dirFd, name, &st, 0) != 0) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
                return std::nullopt;
            }
        } else if (!S_ISREG(st.st_mode)) {
            return std::nullopt;
        }
        error = failure;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) {
        error = errno;
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return st.st_size;
}

TEntryKind KindOf(int dirFd, const dirent& item) {
    switch (item.d_type) {
    case DT_REG:
        return TEntryKind::File;
    case DT_DIR:
        return TEntryKind::Folder;
    case DT_LNK: {
        struct stat st {};
        if (::fstatat(dirFd, item.d_name, &st, 0) != 0) {
            return errno == EACCES ? TEntryKind::File : TEntryKind::Other;
        }
        return S_ISREG(st.st_mode) ? TEntryKind::File : TEntryKind::Other;
    }
    case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(dirFd, item.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Refused, not missing: the opening that follows tells why, or finds the folder closed.
            return errno == EACCES ? TEntryKind::File : TEntryKind::Other;
        }
        if (S_ISDIR(st.st_mode)) {
            return TEntryKind::Folder;
        }
        if (S_ISLNK(st.st_mode)) {
            return ::fstatat(dirFd, item.d_name, &st, 0) == 0 && S_ISREG(st.st_mode) ? TEntryKind::File
                                                                                     : TEntryKind::Other;
        }
        return S_ISREG(st.st_mode) ? TEntryKind::File : TEntryKind::Other;
    }
    default:
        return TEntryKind::Other;
    }
}

} // namespace

void TFolderScan::DirCloser::operator()(void* dir) const {
    ::closedir(static_cast<DIR*>(dir));
}

TFolderScan::TFolderScan(const std::string& path) {
    // Without the trailing "/", so that O_NOFOLLOW applies to the folder itself.
    Adopt(::open(ExcludeTrailingPathDelimiter(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

TFolderScan::TFolderScan(const TFolderScan& parent, const char* name) {
    Adopt(::openat(parent.fd_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

TFolderScan::~TFolderScan() = default;

void TFolderScan::Adopt(int fd) {
    if (fd < 0) {
        error_ = errno;
        return;
    }
    dir_.reset(::fdopendir(fd));
    if (!dir_) {
        error_ = errno;
        ::close(fd);
        return;
    }
    fd_ = fd;
}

std::optional<TMountId> TFolderScan::Mount() const {
    return MountOfOpenFolder(fd_);
}

bool TFolderScan::Enterable() const {
    struct stat st {};
    return ::fstatat(fd_, ".", &st, 0) == 0 || errno != EACCES;
}

const char* TFolderScan::Next(TEntryKind& kind) {
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(static_cast<DIR*>(dir_.get()));
        if (item == nullptr) {
            return nullptr;
        }
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) {
            continue;
        }
        kind = KindOf(fd_, *item);
        return item->d_name;
    }
}

std::optional<std::int64_t> TFolderScan::ReadableFileSize(const char* name, const std::string& path, int& error) const {
    return SizeOfReadable(fd_, name, path, error);
}

std::optional<std::int64_t> ReadableFileSize(const std::string& path, int& error) {
    return SizeOfReadable(AT_FDCWD, path.c_str(), path, error);
}

bool IsNoFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool IsExhaustion(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}
