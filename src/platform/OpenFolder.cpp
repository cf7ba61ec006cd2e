#include "OpenFolder.h"

#include "Exceptions.h"
#include "Paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace {

// The kernel's own bound on the symbolic links that one path may pass through.
constexpr int MaxLinksOnTheWay = 40;
// Only the folders near the root stay open, and the last: a path of thousands of pieces must not hold a
// descriptor for each. A folder closed here is walked again from there when it is needed.
constexpr std::size_t KeptOpen = 64;

TDescriptor OpenRoot() {
    return TDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

bool TFolderWalk::Open(const std::string& folder) {
    refused_.clear();
    error_ = 0;
    if (!folder.starts_with('/')) {
        error_ = EINVAL;
        return false;
    }
    if (chain_.empty()) {
        TDescriptor root = OpenRoot();
        if (!root.IsOpen()) {
            error_ = errno;
            return false;
        }
        chain_.emplace_back();
        chain_.back().At = std::move(root);
    }
    // How far the chain already stands on `folder`, and from there back to the deepest folder still open.
    std::size_t level = 1;
    std::size_t start = 1;
    for (; level < chain_.size() && start < folder.size(); ++level) {
        const std::size_t end = std::min(folder.find('/', start), folder.size());
        if (folder.compare(start, end - start, chain_[level].Piece) != 0) {
            break;
        }
        start = end + 1;
    }
    while (!chain_[level - 1].At.IsOpen()) {
        --level;
        start = chain_[level].Start;
    }
    chain_.resize(level);
    return Walk(folder, start);
}

bool TFolderWalk::OpenFrom(int from, const std::string& where, const std::string& path) {
    refused_.clear();
    error_ = 0;
    chain_.clear();
    TDescriptor at = path.starts_with('/') ? OpenRoot() : TDescriptor(::fcntl(from, F_DUPFD_CLOEXEC, 0));
    if (!at.IsOpen()) {
        error_ = errno;
        return false;
    }
    chain_.emplace_back();
    chain_.back().At = std::move(at);
    if (!path.starts_with('/')) {
        // Refusals below name their links from here.
        chain_.back().ThroughLink = true;
        chain_.back().Resolved = ExcludeTrailingPathDelimiter(where);
    }
    return Walk(path, 0);
}

TDescriptor TFolderWalk::TakeFolder() {
    TDescriptor taken = std::move(chain_.back().At);
    chain_.clear();
    return taken;
}

bool TFolderWalk::Walk(const std::string& path, std::size_t start) {
    std::string where = WhereOf(chain_.size() - 1);
    while (start < path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) {
            Level next;
            next.Piece = path.substr(start, end - start);
            next.Links = chain_.back().Links;
            if (next.Piece == ".") {
                start = end + 1;
                continue;
            }
            next.At = Step(chain_.back().At.Get(), where, next.Piece, rules_.Make, next.Links);
            if (!next.At.IsOpen()) {
                return false;
            }
            if (next.Links != chain_.back().Links || next.Piece == "..") {
                next.ThroughLink = true;
                next.Resolved = where;
            }
            next.Start = start;
            if (chain_.size() > KeptOpen) {
                chain_.back().At = TDescriptor();
            }
            chain_.push_back(std::move(next));
        }
        start = end + 1;
    }
    return true;
}

std::string TFolderWalk::WhereOf(std::size_t level) const {
    std::size_t from = level;
    while (from > 0 && !chain_[from].ThroughLink) {
        --from;
    }
    std::string where = chain_[from].ThroughLink ? chain_[from].Resolved : std::string();
    for (std::size_t k = from + 1; k <= level; ++k) {
        where += "/" + chain_[k].Piece;
    }
    return where;
}

// The folder `piece` names in the folder open as `from` (whose path `where` then becomes the folder's), made when
// missing and `make` allows; a link there is followed when its owner may lead the walk. Not open when it cannot be
// reached.
TDescriptor TFolderWalk::Step(int from, std::string& where, const std::string& piece, bool make, int& links) {
    if (piece == "..") {
        TDescriptor up(::openat(from, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        error_ = up.IsOpen() ? 0 : errno;
        where.erase(std::min(where.rfind('/'), where.size()));
        return up;
    }
    TDescriptor next(::openat(from, piece.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    bool made = false;
    if (!next.IsOpen() && errno == ENOENT && make) {
        made = ::mkdirat(from, piece.c_str(), static_cast<mode_t>(rules_.Mode)) == 0;
        if (!made && errno != EEXIST) {
            error_ = errno;
            return {};
        }
        next = TDescriptor(::openat(from, piece.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    struct stat st {};
    if (!next.IsOpen() || ::fstat(next.Get(), &st) != 0) {
        error_ = errno;
        return {};
    }
    if (S_ISDIR(st.st_mode)) {
        if (made) {
            GiveFolderOwner(next.Get(), from);
        }
        where += "/" + piece;
        return next;
    }
    if (!S_ISLNK(st.st_mode)) {
        error_ = ENOTDIR;
        return {};
    }
    const std::optional<std::string> read = ReadPermittedLink(next.Get(), st, from);
    if (!read) {
        if (errno == EPERM) {
            refused_ = where + "/" + piece;
        } else {
            error_ = errno;
        }
        return {};
    }
    if (++links > MaxLinksOnTheWay) {
        error_ = ELOOP;
        return {};
    }
    const std::string& target = *read;
    // A relative target goes on from the link's own folder; the folders it names are there or it leads nowhere.
    TDescriptor at;
    int current = from;
    if (target.starts_with('/')) {
        at = OpenRoot();
        current = at.Get();
        where.clear();
    }
    for (std::size_t start = 0; current >= 0 && start <= target.size();) {
        const std::size_t end = std::min(target.find('/', start), target.size());
        const std::string part = target.substr(start, end - start);
        start = end + 1;
        if (!part.empty() && part != ".") {
            at = Step(current, where, part, false, links);
            current = at.Get();
        }
    }
    if (current == from) {
        // A link to its own folder.
        at = TDescriptor(::fcntl(from, F_DUPFD_CLOEXEC, 0));
    }
    if (!at.IsOpen() && error_ == 0 && refused_.empty()) {
        error_ = errno;
    }
    return at;
}

TOpenFolder TOpenFolder::Failed(std::string path, const TFolderWalk& walk) {
    TOpenFolder failed;
    failed.path_ = std::move(path);
    failed.refused_ = walk.RefusedLink();
    failed.error_ = !failed.refused_.empty() ? EPERM : walk.Error() != 0 ? walk.Error() : ENOENT;
    return failed;
}

TOpenFolder TOpenFolder::Open(const std::string& path, const TWalkRules& rules) {
    if (!path.starts_with('/')) {
        // From the current folder, as the system would take it.
        const TOpenFolder here(TDescriptor(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)), "");
        return path.empty() ? here.Copy() : Open(here, path, rules);
    }
    TFolderWalk walk(rules);
    const std::string shown = IncludeTrailingPathDelimiter(path);
    if (!walk.Open(path)) {
        return Failed(shown, walk);
    }
    return TOpenFolder(walk.TakeFolder(), shown);
}

TOpenFolder TOpenFolder::Open(const TOpenFolder& from, const std::string& path, const TWalkRules& rules) {
    const std::string shown = IncludeTrailingPathDelimiter(path.starts_with('/') ? path : from.Path() + path);
    TFolderWalk walk(rules);
    if (!from.IsOpen() && !path.starts_with('/')) {
        TOpenFolder failed;
        failed.path_ = shown;
        failed.error_ = from.error_;
        failed.refused_ = from.refused_;
        return failed;
    }
    if (!walk.OpenFrom(from.Descriptor(), from.Path(), path)) {
        return Failed(shown, walk);
    }
    return TOpenFolder(walk.TakeFolder(), shown);
}

TOpenFolder TOpenFolder::Copy() const {
    TOpenFolder copy;
    copy.path_ = path_;
    copy.error_ = error_;
    copy.refused_ = refused_;
    if (fd_.IsOpen()) {
        copy.fd_ = TDescriptor(::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
        if (!copy.fd_.IsOpen()) {
            copy.error_ = errno;
        }
    }
    return copy;
}

std::string TOpenFolder::ErrorText() const {
    if (!refused_.empty()) {
        return "The symbolic link \"" + refused_ + "\" belongs to another user and is not followed";
    }
    return std::strerror(error_);
}

bool TOpenFolder::Status(struct stat& status) const {
    return ::fstat(fd_.Get(), &status) == 0;
}

bool TOpenFolder::StatusOf(const std::string& name, struct stat& status) const {
    return ::fstatat(fd_.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

TDescriptor TOpenFolder::OpenFile(const std::string& name, int flags, unsigned mode) const {
    return TDescriptor(::openat(fd_.Get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
}

TDescriptor TOpenFolder::OpenRegularFile(const std::string& name, struct stat* status) const {
    TDescriptor file = OpenFile(name, O_RDONLY | O_NONBLOCK);
    if (!file.IsOpen()) {
        return file;
    }
    struct stat own {};
    struct stat& st = status != nullptr ? *status : own;
    if (::fstat(file.Get(), &st) != 0) {
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        return {};
    }
    // Regular files never block; reads stay plain all the same.
    ::fcntl(file.Get(), F_SETFL, 0);
    return file;
}

bool TOpenFolder::RemoveFile(const std::string& name) const {
    return ::unlinkat(fd_.Get(), name.c_str(), 0) == 0;
}

bool TOpenFolder::RemoveFolder(const std::string& name) const {
    return ::unlinkat(fd_.Get(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool TOpenFolder::MakeFolder(const std::string& name, unsigned mode) const {
    if (::mkdirat(fd_.Get(), name.c_str(), static_cast<mode_t>(mode)) != 0) {
        return false;
    }
    const TDescriptor made(::openat(fd_.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.IsOpen()) {
        GiveFolderOwner(made.Get(), fd_.Get());
    }
    return true;
}

std::vector<std::string> TOpenFolder::Names() const {
    std::vector<std::string> names;
    const int readable = ::openat(fd_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(readable >= 0 ? ::fdopendir(readable) : nullptr, &::closedir);
    if (!dir) {
        if (readable >= 0) {
            ::close(readable);
        }
        return names;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    return names;
}

void TOpenFolder::Flush() const {
    const TDescriptor readable(::openat(fd_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.IsOpen()) {
        ::fsync(readable.Get());
    }
}

TPlace TOpenFolder::Follow(const std::string& name) const {
    TPlace place{Copy(), name};
    if (!place.Folder.IsOpen()) {
        throw ELinkError(place.Folder.ErrorText());
    }
    for (int hops = 0; hops <= MaxLinksOnTheWay; ++hops) {
        // The link is held open: its owner is looked at and its target read through that one descriptor, never by
        // its name again, so that a link swapped in meanwhile is not read as the one that was allowed.
        const TDescriptor held(
            ::openat(place.Folder.Descriptor(), place.Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat link {};
        if (!held.IsOpen() || ::fstat(held.Get(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            return place;
        }
        const std::optional<std::string> target = ReadPermittedLink(held.Get(), link, place.Folder.Descriptor());
        if (!target) {
            throw ELinkError(errno == EPERM ? "The symbolic link \"" + place.Folder.Path() + place.Name +
                                                  "\" belongs to another user and is not followed"
                                            : std::string(std::strerror(errno)));
        }
        // The target's folder walked from the link's own (or from "/"), by the same rule; the last piece is the name.
        const std::string folder = ExtractFilePath(*target);
        std::string last = ExtractFileName(*target);
        if (last.empty() || last == "." || last == "..") {
            // A link to a folder: no file can stand there.
            throw ELinkError(std::strerror(EISDIR));
        }
        if (!folder.empty()) {
            TOpenFolder next = Open(place.Folder, folder);
            if (!next.IsOpen()) {
                throw ELinkError(next.ErrorText());
            }
            place.Folder = std::move(next);
        }
        place.Name = std::move(last);
    }
    throw ELinkError(std::strerror(ELOOP));
}

const TOpenFolder& ProgramFolder() {
    static const TOpenFolder folder = TOpenFolder::Open(ProgramDirectory());
    return folder;
}

namespace {

constexpr const char* PrivatePrefix = "CorvaneBackUp-";

std::string OwnPrivateName() {
    return PrivatePrefix + std::to_string(::getuid());
}

bool IsRandomPrivateName(const std::string& name) {
    return HasRandomPiece(name, OwnPrivateName() + "-");
}

// The folder `name` in `parent` when it is a real folder of the user's own, held, and closed to others; not open
// otherwise.
TDescriptor OwnFolder(const TOpenFolder& parent, const std::string& name) {
    TDescriptor folder(::openat(parent.Descriptor(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder.IsOpen() || ::fstat(folder.Get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        return {};
    }
    // Its mode set through the folder held, never by its name again (a descriptor held for a path alone changes
    // modes through its /proc entry).
    if ((st.st_mode & 0777) != 0700 && ::chmod(("/proc/self/fd/" + std::to_string(folder.Get())).c_str(), 0700) != 0) {
        return {};
    }
    return folder;
}

bool SameFolder(const TOpenFolder& a, const TOpenFolder& b) {
    struct stat first {};
    struct stat second {};
    return a.Status(first) && b.Status(second) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The folder the variables named, as it was reached, for as long as they name the same.
struct TTempDirCache {
    std::mutex Mutex;
    bool Resolved = false;
    std::optional<std::string> Temp;
    std::optional<std::string> TmpDir;
    TOpenFolder Folder;
};

TTempDirCache& TempDirCache() {
    static TTempDirCache cache;
    return cache;
}

std::optional<std::string> Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TOpenFolder ResolveTempDir() {
    for (const char* variable : {"TEMP", "TMPDIR"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        // Not a folder of another user's, nor one reached through another user's link anywhere on the way: a start
        // as root with a user's environment (sudo -E, su) would make its volumes there, where that user could swap
        // one for a link to a file of root's before it is read back and sent, or read it.
        TOpenFolder folder = TOpenFolder::Open(value);
        struct stat st {};
        if (folder.IsOpen() && folder.Status(st) && (st.st_uid == ::geteuid() || st.st_uid == 0)) {
            return folder;
        }
    }
    const TOpenFolder parent = TOpenFolder::Open("/tmp");
    if (!parent.IsOpen()) {
        throw Exception("Cannot create the temporary folder /tmp/" + OwnPrivateName() + ". " + parent.ErrorText());
    }
    return PrivateTempDir(parent);
}

} // namespace

TOpenFolder PrivateTempDir(const TOpenFolder& parent) {
    const std::string name = OwnPrivateName();
    if (::mkdirat(parent.Descriptor(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Exception("Cannot create the temporary folder " + parent.Path() + name + ". " + std::strerror(errno));
    }
    if (TDescriptor own = OwnFolder(parent, name); own.IsOpen()) {
        return TOpenFolder(std::move(own), parent.Path() + name + "/");
    }
    // The name is taken by something else (anyone may make it first in a shared folder): a new folder of a random
    // name, made by this process and so its own.
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        const std::string other = name + "-" + RandomNamePiece();
        if (::mkdirat(parent.Descriptor(), other.c_str(), 0700) != 0) {
            error = errno;
        } else if (TDescriptor own = OwnFolder(parent, other); own.IsOpen()) {
            return TOpenFolder(std::move(own), parent.Path() + other + "/");
        }
    }
    throw Exception("The temporary folder " + parent.Path() + name +
                    " is not the user's own folder, and no folder of the user's own could be made beside it. " +
                    std::strerror(error));
}

TOpenFolder GetTempDir() {
    TTempDirCache& cache = TempDirCache();
    const std::lock_guard lock(cache.Mutex);
    std::optional<std::string> temp = Variable("TEMP");
    std::optional<std::string> tmpDir = Variable("TMPDIR");
    struct stat st {};
    // A folder removed since (its last name gone) is reached anew.
    const bool gone = cache.Resolved && (!cache.Folder.Status(st) || st.st_nlink == 0);
    if (!cache.Resolved || gone || temp != cache.Temp || tmpDir != cache.TmpDir) {
        cache.Folder = ResolveTempDir();
        cache.Temp = std::move(temp);
        cache.TmpDir = std::move(tmpDir);
        cache.Resolved = true;
    }
    return cache.Folder.Copy();
}

void ClearEarlierPrivateTempDirs(const std::function<void(const TOpenFolder&)>& clear) {
    const TOpenFolder parent = TOpenFolder::Open("/tmp");
    if (!parent.IsOpen()) {
        return;
    }
    TOpenFolder current;
    try {
        current = GetTempDir();
    } catch (const Exception&) {
    }
    for (const std::string& name : parent.Names()) {
        if (name != OwnPrivateName() && !IsRandomPrivateName(name)) {
            continue;
        }
        TDescriptor own = OwnFolder(parent, name);
        if (!own.IsOpen()) {
            continue;
        }
        const TOpenFolder folder(std::move(own), parent.Path() + name + "/");
        if (current.IsOpen() && SameFolder(folder, current)) {
            continue;
        }
        clear(folder);
        if (IsRandomPrivateName(name)) {
            // Only when empty: a kept set of a run stays, and so does its folder.
            parent.RemoveFolder(name);
        }
    }
}
