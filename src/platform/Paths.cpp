/*
 * Path-text helpers and thin wrappers over stat, open, readlink and statx. The string functions
 * split and join paths at the last "/", and the file checks reuse them to strip a trailing "/"
 * before asking the kernel. The link, owner and mount helpers work on descriptors the caller holds
 * open, so what they examine and what they change are the same object. Attribute bits are built
 * from a stat result, and random name pieces are made and recognised against one shared letter
 * table.
 */
#include "Paths.h"

#include "Descriptor.h"
#include "Exceptions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::string ExtractFilePath(const std::string& path) {
    const auto slash = path.rfind(PathDelim);
    // The slash is kept: "a/b/c.txt" gives "a/b/", and "c.txt" gives "".
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ExtractFileName(const std::string& path) {
    const auto slash = path.rfind(PathDelim);
    // With no slash the whole text is the name; "dir/" gives "".
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExtractFileExt(const std::string& path) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind(PathDelim);
    // A dot before the last slash belongs to a folder: "a.b/c" has no extension, while "a/b.c"
    // gives ".c".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return {};
    }
    return path.substr(dot);
}

std::string IncludeTrailingPathDelimiter(const std::string& path) {
    return !path.empty() && path.back() == PathDelim ? path : path + PathDelim;
}

std::string ExcludeTrailingPathDelimiter(const std::string& path) {
    // size > 1 keeps "/" itself from turning into the empty path.
    if (path.size() > 1 && path.back() == PathDelim) {
        return path.substr(0, path.size() - 1);
    }
    return path;
}

bool IsRootPath(const std::string& path) {
    return path == "/";
}

bool SamePath(const std::string& a, const std::string& b) {
    return a == b;
}

bool PathStartsWith(const std::string& path, const std::string& prefix) {
    return !prefix.empty() && path.compare(0, prefix.size(), prefix) == 0;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file counts; an empty path is refused before any
    // call.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    // lstat does not follow a last link, but "link/" would resolve it, so the trailing "/" is
    // stripped first.
    return !path.empty() && ::lstat(ExcludeTrailingPathDelimiter(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    std::error_code error;
    // Errors are ignored and the outcome is judged afterwards, so a folder that already existed
    // counts as success, while a link to a folder does not.
    std::filesystem::create_directories(path, error);
    return DirectoryExists(path);
}

bool DeleteFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

void RaiseCannotOpen(const std::string& path, int error) {
    throw EFOpenError("Cannot open file \"" + path + "\". " + std::strerror(error));
}

std::int64_t FileSizeByName(const std::string& path) {
    // Opened like a reader would, so a file that cannot be read fails here rather than half way through packing;
    // O_NONBLOCK keeps a FIFO from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        RaiseCannotOpen(path, errno);
    }
    struct stat st {};
    const int result = ::fstat(fd, &st);
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        RaiseCannotOpen(path, error);
    }
    return st.st_size;
}

bool MayFollowLink(const struct stat& link, const struct stat& folder) {
    // A link owned by another ordinary user is never followed.
    if (link.st_uid != ::geteuid() && link.st_uid != 0) {
        return false;
    }
    // With a non-root running user, that user's own link passes at once. A root link passes when
    // the folder is root's, or when it has one name. For example, a root link with st_nlink 2 in a
    // folder of uid 1000 is refused, and the same link with st_nlink 1 is followed.
    return link.st_uid != 0 || folder.st_uid == 0 || link.st_nlink == 1;
}

std::optional<std::string> ReadPermittedLink(int link, const struct stat& st, int folder) {
    struct stat place {};
    if (::fstat(folder, &place) != 0) {
        return std::nullopt;
    }
    if (!MayFollowLink(st, place)) {
        errno = EPERM;
        return std::nullopt;
    }
    std::vector<char> buffer(PATH_MAX);
    ssize_t size = 0;
    // The empty name reads the link held by the descriptor itself. readlinkat truncates without
    // saying so, so a result that fills the buffer may be cut: the buffer doubles until the answer
    // is shorter.
    while ((size = ::readlinkat(link, "", buffer.data(), buffer.size())) == static_cast<ssize_t>(buffer.size())) {
        buffer.resize(buffer.size() * 2);
    }
    if (size < 0) {
        return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(size));
}

void GiveFolderOwner(int made, int folder) {
    struct stat place {};
    struct stat own {};
    // Nothing changes when a stat fails, when the folder is the process's own, or when the made
    // file is not the process's.
    if (::fstat(folder, &place) != 0 || place.st_uid == ::geteuid() || ::fstat(made, &own) != 0 ||
        own.st_uid != ::geteuid()) {
        return;
    }
    // Owner and group together or not at all: half of it would be a file that neither the user nor the process
    // meant.
    ::fchownat(made, "", place.st_uid, place.st_gid, AT_EMPTY_PATH);
}

namespace {

std::optional<TMountId> MountAt(int dirFd, const char* name, int flags) {
    struct statx st {};
    unsigned int mask = STATX_TYPE;
#ifdef STATX_MNT_ID
    mask |= STATX_MNT_ID;
#endif
    // The flags examine a last link itself, and they keep an automount point from being mounted by
    // the look.
    if (::statx(dirFd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, mask, &st) != 0) {
        return std::nullopt;
    }
    TMountId id;
    // The major number goes in the high 32 bits and the minor in the low, so devices 8:1 and 8:2
    // get distinct values.
    id.Device = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
#ifdef STATX_MNT_ID
    // The kernel may leave the mount id unfilled; Mount then stays 0, which LeavesFileSystem
    // treats as unknown.
    if ((st.stx_mask & STATX_MNT_ID) != 0) {
        id.Mount = st.stx_mnt_id;
    }
#endif
    return id;
}

} // namespace

std::optional<TMountId> MountOfOpenFolder(int fd) {
    return MountAt(fd, "", AT_EMPTY_PATH);
}

std::optional<TMountId> MountOfPath(const std::string& path) {
    return path.empty() ? std::nullopt : MountAt(AT_FDCWD, ExcludeTrailingPathDelimiter(path).c_str(), 0);
}

bool IsKernelFolder(const std::string& path) {
    const std::string folder = ExcludeTrailingPathDelimiter(path);
    return folder == "/proc" || folder == "/sys" || folder == "/dev" || folder == "/run";
}

bool LeavesFileSystem(const std::string& path, const TMountId& outer, const TMountId& inner) {
    const bool sameMount =
        outer.Mount != 0 && inner.Mount != 0 ? outer.Mount == inner.Mount : outer.Device == inner.Device;
    return !sameMount || IsKernelFolder(path);
}

std::uint32_t GetFileAttributes(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return InvalidFileAttributes;
    }
    return FileAttributesOf(st, path);
}

std::uint32_t FileAttributesOf(const struct stat& st, const std::string& path) {
    // Anything that is not a folder, including a FIFO or a device, gets the file bit.
    std::uint32_t attributes = S_ISDIR(st.st_mode) ? faDirectory : faArchive;
    if ((st.st_mode & S_IWUSR) == 0) {
        attributes |= faReadOnly;
    }
    // Stripping the slash makes ".cache/" hidden too; "/" keeps its slash, so its name is empty
    // and never hidden.
    if (ExtractFileName(ExcludeTrailingPathDelimiter(path)).starts_with('.')) {
        attributes |= faHidden;
    }
    return attributes;
}

namespace {
constexpr char NameLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
}

std::string RandomNamePiece() {
    // One generator per thread, seeded once, so callers on different threads share no state.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::string piece;
    for (std::size_t i = 0; i < RandomNameLength; ++i) {
        // Subtracting 1 leaves out the terminating zero, so only the 62 letters and digits are
        // drawn.
        piece += NameLetters[random() % (sizeof NameLetters - 1)];
    }
    return piece;
}

bool HasRandomPiece(const std::string& name, const std::string& prefix, const std::string& suffix) {
    if (name.size() != prefix.size() + RandomNameLength + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
        return false;
    }
    // The middle piece must hold table letters only; the terminating zero is not among the
    // characters matched.
    return std::string_view(name).substr(prefix.size(), RandomNameLength).find_first_not_of(NameLetters) ==
           std::string_view::npos;
}

std::string ProgramDirectory() {
    std::error_code error;
    // Uses the kernel's link to the running executable; when it cannot be read, the current folder
    // is returned instead.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return IncludeTrailingPathDelimiter(std::filesystem::current_path().string());
    }
    return IncludeTrailingPathDelimiter(exe.parent_path().string());
}
