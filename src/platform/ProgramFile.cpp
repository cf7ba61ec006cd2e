#include "ProgramFile.h"

#include "Exceptions.h"
#include "Paths.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view ReplacementSuffix = ".tmp";

// What a replacement of `name` is called before the random piece: "<name>." where the whole name fits the
// file-name limit, else "." alone.
std::string ReplacementPrefix(const std::string& name) {
    return name.size() + 1 + RandomNameLength + ReplacementSuffix.size() <= NAME_MAX ? name + "." : ".";
}

bool IsReplacementOf(const std::string& candidate, const std::string& prefix) {
    return HasRandomPiece(candidate, prefix, std::string(ReplacementSuffix));
}

std::string CreateErrorText(const std::string& path, const std::string& reason) {
    return "Cannot create file \"" + path + "\". " + reason;
}

// Puts the file `name` in place of `target` in one folder by swapping the two names, then removes what stood at the
// target: 0 when done, -1 when a swap cannot be made (nothing at the target, or a file system without swaps), else
// the system's error, with both names as they were. A rename over an existing file makes ext4 (and others, with
// their "replace by rename" rule) start writing the new file's blocks at once, as if a crash-safe save were meant:
// a restore of a volume of small files then waits on the disk file by file, where a swap does not.
int SwapInPlace(int folder, const std::string& name, const std::string& target) {
    if (::renameat2(folder, name.c_str(), folder, target.c_str(), RENAME_EXCHANGE) != 0) {
        return -1;
    }
    if (::unlinkat(folder, name.c_str(), 0) == 0) {
        return 0;
    }
    // A folder stood there: it is never replaced, so it goes back where it was.
    const int error = errno;
    ::renameat2(folder, name.c_str(), folder, target.c_str(), RENAME_EXCHANGE);
    return error;
}

// Whether an unnamed file can be given a name: through its /proc/self/fd entry, which needs no privilege (linkat by
// the descriptor itself needs CAP_DAC_READ_SEARCH).
bool CanNameUnnamedFiles() {
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

std::string DescriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace

TProgramFile::TProgramFile(const TOpenFolder& folder, const std::string& name, const TProgramFileRules& rules)
    : rules_(rules), folder_(folder.Descriptor()), folderPath_(folder.Path()), targetName_(name),
      shownPath_(folder.Path() + name) {
    if (name.empty() || name == "." || name == "..") {
        Fail(EISDIR);
    }
    if (name.find(PathDelim) != std::string::npos) {
        throw std::invalid_argument("A program file's name is one piece of a path");
    }
    if (!folder.IsOpen()) {
        Fail(folder.ErrorText(), folder.Error());
    }
    if (rules.ThroughLinks) {
        // Saved through the links that stand at the name, as an editor does, where the link rule lets them lead.
        try {
            TPlace place = folder.Follow(name);
            followed_ = std::move(place.Folder);
            targetName_ = std::move(place.Name);
            folderPath_ = followed_.Path();
        } catch (const ELinkError& error) {
            Fail(error.what(), EPERM);
        }
    }
    Create(ReplacementPrefix(targetName_), std::string(ReplacementSuffix));
}

TProgramFile::TProgramFile(int folder, const std::string& name, const TProgramFileRules& rules,
                           const std::string& shown)
    : rules_(rules), folder_(folder), folderPath_(ExtractFilePath(shown)), targetName_(name),
      shownPath_(shown.empty() ? name : shown) {
    if (name.empty() || name.find(PathDelim) != std::string::npos || name == "." || name == "..") {
        throw std::invalid_argument("A program file's name is one piece of a path");
    }
    Create(ReplacementPrefix(targetName_), std::string(ReplacementSuffix));
}

TProgramFile::TProgramFile(WorkTag, const TOpenFolder& folder, const std::string& kind)
    : folder_(folder.Descriptor()), folderPath_(folder.Path()), shownPath_(folder.Path()) {
    rules_.ModeRule = TModeRule::Exact;
    rules_.Mode = 0600;
    if (!folder.IsOpen()) {
        Fail(folder.ErrorText(), folder.Error());
    }
    Create(kind + "-", "");
}

TProgramFile TProgramFile::WorkFile(const TOpenFolder& folder, const std::string& kind) {
    return TProgramFile(WorkTag{}, folder, kind);
}

TProgramFile::TProgramFile(NewTag, const TOpenFolder& folder, const std::string& name)
    : folder_(folder.Descriptor()), folderPath_(folder.Path()), shownPath_(folder.Path() + name), named_(true) {
    if (name.empty() || name == "." || name == ".." || name.find(PathDelim) != std::string::npos) {
        Fail(EISDIR);
    }
    if (!folder.IsOpen()) {
        Fail(folder.ErrorText(), folder.Error());
    }
    file_ = folder.OpenFile(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!file_.IsOpen()) {
        Fail(errno);
    }
    name_ = name;
    path_ = shownPath_;
    ::fchmod(file_.Get(), 0600);
    stream_ = std::make_unique<TFileStream>(file_.Get(), path_);
}

TProgramFile TProgramFile::NewFile(const TOpenFolder& folder, const std::string& name) {
    return TProgramFile(NewTag{}, folder, name);
}

void TProgramFile::Keep() {
    if (!named_) {
        throw std::logic_error("Only a new file is kept");
    }
    committed_ = true;
}

TDescriptor TProgramFile::TakeDescriptor() {
    if (!named_ || !committed_) {
        throw std::logic_error("Only a new file that is kept is handed over");
    }
    stream_.reset();
    return std::move(file_);
}

TProgramFile::~TProgramFile() {
    if (!committed_) {
        Discard();
    }
}

void TProgramFile::Discard() {
    stream_.reset();
    file_ = TDescriptor();
    if (!name_.empty()) {
        ::unlinkat(Folder(), name_.c_str(), 0);
        name_.clear();
    }
}

bool TProgramFile::CreateUnnamed(mode_t mode) {
    if (!CanNameUnnamedFiles()) {
        return false;
    }
    const int fd = ::openat(Folder(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) {
        // A file system without unnamed files says so in one of these ways; anything else is a real failure, which
        // the named file then meets and reports.
        return false;
    }
    file_ = TDescriptor(fd);
    unnamed_ = true;
    return true;
}

void TProgramFile::Create(const std::string& prefix, const std::string& suffix) {
    mode_t mode = static_cast<mode_t>(rules_.Mode);
    if (rules_.ModeRule == TModeRule::FromReplaced) {
        struct stat st {};
        if (::fstatat(Folder(), targetName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            mode = 0600;
        }
    }
    if (!(rules_.Unnamed && !targetName_.empty() && CreateUnnamed(mode))) {
        for (int attempt = 0; attempt < 100 && !file_.IsOpen(); ++attempt) {
            std::string name = prefix + RandomNamePiece() + suffix;
            const int fd = ::openat(Folder(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0) {
                file_ = TDescriptor(fd);
                name_ = std::move(name);
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (!file_.IsOpen()) {
            Fail(errno);
        }
    }
    path_ = unnamed_ ? folderPath_ + targetName_ : folderPath_ + name_;
    // The mode asked for, not narrowed by the umask. A file system that keeps no modes keeps the file all the same.
    if (rules_.ModeRule == TModeRule::Exact) {
        ::fchmod(file_.Get(), mode);
    }
    stream_ = std::make_unique<TFileStream>(file_.Get(), path_);
}

bool TProgramFile::LinkUnnamed() {
    const std::string self = DescriptorPath(file_.Get());
    // Nothing at the target: the file takes its name in one step, and the commit is done.
    struct stat st {};
    if (::fstatat(Folder(), targetName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        if (::linkat(AT_FDCWD, self.c_str(), Folder(), targetName_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            name_ = targetName_;
            unnamed_ = false;
            return true;
        }
        if (errno != EEXIST) {
            Fail(errno);
        }
    }
    // Something stands there: a name of the file's own first, then the rename over it.
    const std::string prefix = ReplacementPrefix(targetName_);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix + RandomNamePiece() + std::string(ReplacementSuffix);
        if (::linkat(AT_FDCWD, self.c_str(), Folder(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            name_ = std::move(name);
            unnamed_ = false;
            return false;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    Fail(errno);
}

void TProgramFile::TakeOverFromReplaced() {
    if (!rules_.OwnerFromReplaced && !rules_.OwnerFromFolder && rules_.ModeRule != TModeRule::FromReplaced) {
        return;
    }
    struct stat st {};
    if (::fstatat(Folder(), targetName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        // Nothing there to take from: a new file, its folder's as if its owner had made it where the rules say so.
        if (rules_.OwnerFromFolder) {
            GiveFolderOwner(file_.Get(), Folder());
        }
        return;
    }
    // The owner first: changing it may clear set-id bits, and the mode is set after it. Refusals leave the file
    // the process's own, which is all another user may have.
    if (rules_.OwnerFromReplaced && ::fchown(file_.Get(), st.st_uid, st.st_gid) != 0) {
        ::fchown(file_.Get(), static_cast<uid_t>(-1), st.st_gid);
    }
    if (rules_.ModeRule == TModeRule::FromReplaced) {
        ::fchmod(file_.Get(), st.st_mode & 01777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
    }
}

void TProgramFile::Commit() {
    if (targetName_.empty() || !file_.IsOpen()) {
        throw std::logic_error("Only an open replacement is committed");
    }
    try {
        if (rules_.Durable) {
            stream_->Flush();
        }
        TakeOverFromReplaced();
        stream_.reset();
        // Checked bytes only ever stand under a name: an unnamed file gets one now, the target's itself where
        // nothing stands there.
        const bool named = unnamed_ && LinkUnnamed();
        if (const int error = file_.Close(); error != 0) {
            Fail(error);
        }
        if (!named) {
            // A durable save has its bytes on the disk already, so a rename costs it nothing more.
            const int swapped = rules_.Durable ? -1 : SwapInPlace(Folder(), name_, targetName_);
            if (swapped > 0) {
                Fail(swapped);
            }
            if (swapped < 0 && ::renameat(Folder(), name_.c_str(), Folder(), targetName_.c_str()) != 0) {
                Fail(errno);
            }
        }
    } catch (...) {
        Discard();
        throw;
    }
    committed_ = true;
    // The rename itself made durable, so that a crash right after cannot bring back the old file.
    if (rules_.Durable) {
        const TDescriptor readable(::openat(Folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (readable.IsOpen()) {
            ::fsync(readable.Get());
        }
    }
}

void TProgramFile::Fail(const std::string& reason, int error) {
    if (targetName_.empty() && !named_) {
        throw EFCreateError("Cannot create a work file in " + shownPath_ + ". " + reason, error);
    }
    throw EFCreateError(CreateErrorText(shownPath_, reason), error);
}

void TProgramFile::Fail(int error) {
    Fail(std::strerror(error), error);
}

namespace {

// Removes from `folder` the regular files (never a link, nor what it names) that `leftover` picks out, only the
// running user's own when `ownOnly`.
void RemoveRegularFiles(const TOpenFolder& folder, const TLeftoverRule& leftover, bool ownOnly) {
    const std::vector<std::string> listed = folder.Names();
    const std::unordered_set<std::string> names(listed.begin(), listed.end());
    for (const std::string& name : listed) {
        struct stat st {};
        if (leftover(name, names) && folder.StatusOf(name, st) && S_ISREG(st.st_mode) &&
            (!ownOnly || st.st_uid == ::geteuid())) {
            folder.RemoveFile(name);
        }
    }
}

} // namespace

void TProgramFile::RemoveLeftovers(const TOpenFolder& folder, const std::string& name, bool throughLinks) {
    TPlace place{folder.Copy(), name};
    if (throughLinks) {
        try {
            place = folder.Follow(name);
        } catch (const ELinkError&) {
            return; // a link not followed or a loop: no save could have been made there
        }
    }
    const std::string prefix = ReplacementPrefix(place.Name);
    if (prefix == ".") {
        return; // the short form is shared by every long name of the folder
    }
    // Whoever owns it: a save's leftover in the folder keeps the owner of the file it was to replace.
    RemoveRegularFiles(
        place.Folder,
        [&](const std::string& candidate, const std::unordered_set<std::string>&) {
            return IsReplacementOf(candidate, prefix);
        },
        false);
}

TWorkFile::TWorkFile(const std::string& kind) : folder_(GetTempDir()), file_(TProgramFile::WorkFile(folder_, kind)) {}

void RemoveOwnLeftovers(const TOpenFolder& folder, const TLeftoverRule& leftover) {
    RemoveRegularFiles(folder, leftover, true);
}

void TWorkFile::RemoveLeftovers(const TOpenFolder& folder, const std::string& kind) {
    const std::string prefix = kind + "-";
    RemoveOwnLeftovers(folder, [&](const std::string& name, const std::unordered_set<std::string>&) {
        return HasRandomPiece(name, prefix);
    });
}
