#include "UnitListing.h"

#include "core/app/UnitGo.h"
#include "core/archive/UnitArchive.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "platform/FolderScan.h"
#include "platform/Paths.h"
#include "platform/TerminationSignals.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace {

// A task's path as the listing takes it: without empty and "." pieces, a folder's with its trailing "/" (the root
// stays "/"). Empty when a piece is "..": dropped by its text it would name another folder wherever the piece
// before it is a link, and a restore refuses such a path, so a backup of it could never come back.
std::optional<std::string> CleanEntryPath(const std::string& path, bool folder) {
    std::string clean;
    if (path.starts_with(PathDelim)) {
        clean.push_back(PathDelim);
    }
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find(PathDelim, start), path.size());
        const std::string_view piece(path.data() + start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".") {
            continue;
        }
        if (piece == "..") {
            return std::nullopt;
        }
        if (!clean.empty() && clean.back() != PathDelim) {
            clean.push_back(PathDelim);
        }
        clean.append(piece);
    }
    if (folder && !clean.empty() && clean.back() != PathDelim) {
        clean.push_back(PathDelim);
    }
    return clean;
}

// A ".inf" list holds one path a line: a path with a line break in it would split there, and every pair after it
// would shift.
bool HoldsLineBreak(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; });
}

// The entries of the snapshot before a listing, as the walk asks for them: for each path it lists, the first entry
// with that path. A walk through folders that did not change meets their files in the order of the walk before, so
// the entry after the last one found is looked at first; the index of the whole snapshot is made only when that is
// not the path (a new file, one gone, another order). Until then every entry found was found there, in order, each
// for another path of the walk (which lists a path once): none of them can be an earlier entry of the same path.
class TPreviousEntries {
public:
    explicit TPreviousEntries(const FileInfos& previous) : previous_(previous) {}

    const tagFileInfo* Find(std::string_view path) {
        if (next_ < previous_.size() && !(index_ && index_->HasDuplicates()) && previous_[next_].Path == path) {
            return &previous_[next_++];
        }
        if (!index_) {
            index_.emplace(previous_);
        }
        const tagFileInfo* found = index_->Find(path);
        if (found != nullptr) {
            next_ = static_cast<std::size_t>(found - previous_.data()) + 1;
        }
        return found;
    }

private:
    const FileInfos& previous_;
    std::size_t next_ = 0;
    std::optional<TFileInfoIndex> index_;
};

// Error numbers of a folder (or file) that is not there to be read, or not as a real folder: it went away, or a
// link or a file took its place. Such a one is passed over in silence, as a missing task entry is.
bool IsNotThere(int error) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// One listing's walk over the files and folders of a task. Each path goes into `out` once, at the first place the
// walk meets it, however the task's entries overlap: a file chosen on its own and inside a chosen folder, a folder
// chosen beside its subfolders (as the files tree stores a ticked folder that was looked into). Only the task's own
// entries can overlap, so only they are kept track of: a chosen file is listed once, and a chosen folder is walked
// once, where the walk first meets it. What is there but cannot be read (a folder, a file) is kept in `unread`
// once, with the system's reason; the walk goes on with the rest. Paths are taken as given: clean ones
// (CleanEntryPath), as the task's own are made before they get here.
class TListingWalk {
public:
    // `folders`: the task's folders (each with its "/"), each of which the walk is given in turn (Folder). With
    // `previous` (the index of the snapshot before), a path listed there too is taken from there, shared rather than
    // copied, and `changed`, when given, gets the place in `out` of each file that is new or of another size.
    TListingWalk(FileInfos& out, std::vector<TListingError>* unread, const std::vector<std::string>& folders = {},
                 TPreviousEntries* previous = nullptr, std::vector<std::size_t>* changed = nullptr)
        : out_(out), unread_(unread), previous_(previous), changed_(changed) {
        for (const std::string& folder : folders) {
            taskFolders_.emplace(folder, false);
        }
    }

    // One of the task's files, when it is a regular file and not listed (or found unreadable) yet.
    void TaskFile(const std::string& path) {
        if (TerminationRequested() || !taskFiles_.insert(path).second) {
            return;
        }
        // Looked at before it is opened, as the walk looks at a folder's names: an open alone sets a FIFO's waiting
        // writer going and does what a device does on an open (a rewind, an armed watchdog). A look that is refused
        // leaves it to the open to say why.
        if (IsNoFile(path)) {
            return;
        }
        int error = 0;
        if (const auto size = ReadableFileSize(path, error)) {
            Listed(path, *size, HoldsLineBreak(path));
        } else if (error != 0) {
            Left(TListingError::File, path, error);
        }
    }

    // Everything under the folder dir, unless the walk has been there already.
    void Folder(const std::string& dir) {
        std::string path = IncludeTrailingPathDelimiter(dir);
        bool& walked = taskFolders_[path];
        if (walked || TerminationRequested()) {
            return;
        }
        walked = true;
        TFolderScan folder(dir);
        if (!folder.IsOpen()) {
            if (!IsNotThere(folder.Error())) {
                Left(TListingError::Folder, path, folder.Error());
            }
            return;
        }
        const auto start = folder.Mount();
        if (!start) {
            Left(TListingError::Folder, path, errno);
            return;
        }
        Walk(folder, path, *start, HoldsLineBreak(path));
    }

private:
    // Scans the open folder whose path (ending with "/") is in `path`. `path` is one buffer for the whole walk:
    // each entry appends its name and the buffer is cut back afterwards. A termination signal ends the walk at the
    // next name: a large tree on a cold disk lists for minutes, longer than a session's end waits. Subfolders are
    // opened relative to their parent and without following a link, so a folder swapped for a link between the listing
    // and the open is not entered; one that lies beyond the file system the walk started on (`start`) is not entered
    // either. `lineBreak`: the folder's path holds a line break, and so does every path below it.
    void Walk(TFolderScan& folder, std::string& path, const TMountId& start, bool lineBreak) {
        const std::size_t base = path.size();
        // A name that cannot be opened in a folder that cannot be entered: the folder is named, once, and left.
        const auto closed = [&](int error) {
            if (folder.Enterable()) {
                return false;
            }
            path.resize(base);
            Left(TListingError::Folder, path, error);
            return true;
        };
        for (;;) {
            if (TerminationRequested()) {
                return;
            }
            TEntryKind kind = TEntryKind::Other;
            const char* name = folder.Next(kind);
            if (name == nullptr) {
                if (errno != 0) {
                    Left(TListingError::Folder, path, errno);
                }
                return;
            }
            if (kind == TEntryKind::Other) {
                continue;
            }
            path.append(name);
            if (kind == TEntryKind::File) {
                if (taskFiles_.empty() || !taskFiles_.contains(path)) {
                    int error = 0;
                    if (const auto size = folder.ReadableFileSize(name, path, error)) {
                        Listed(path, *size, lineBreak || HoldsLineBreak(name));
                    } else if (error != 0) {
                        if (closed(error)) {
                            return;
                        }
                        Left(TListingError::File, path, error);
                    }
                }
            } else {
                path.push_back(PathDelim);
                int error = 0;
                if (std::unique_ptr<TFolderScan> child = OpenSubfolder(folder, name, path, start, error)) {
                    Walk(*child, path, start, lineBreak || HoldsLineBreak(name));
                } else if (error != 0) {
                    if (closed(error)) {
                        return;
                    }
                    Left(TListingError::Folder, path, error);
                }
            }
            path.resize(base);
        }
    }

    // The subfolder `name` of `folder` at `path` (ending with "/") to walk into; null when it is not to be walked:
    // gone, no real folder (any more), beyond the file system, a task folder walked (or found unreadable) already,
    // or unreadable, `error` then telling why.
    std::unique_ptr<TFolderScan> OpenSubfolder(const TFolderScan& folder, const char* name, const std::string& path,
                                               const TMountId& start, int& error) {
        const auto task = taskFolders_.find(path);
        if (task != taskFolders_.end() && task->second) {
            return nullptr;
        }
        auto child = std::make_unique<TFolderScan>(folder, name);
        if (!child->IsOpen()) {
            const int failure = child->Error();
            // A folder that could not be opened is only missed where the walk would have entered it.
            const auto mount = MountOfPath(path);
            if (!IsNotThere(failure) && !(mount && LeavesFileSystem(path, start, *mount))) {
                error = failure;
                if (task != taskFolders_.end()) {
                    // Named here; its own turn must not name it again.
                    task->second = true;
                }
            }
            return nullptr;
        }
        const auto mount = child->Mount();
        if (!mount) {
            Left(TListingError::Folder, path, errno);
            return nullptr;
        }
        if (LeavesFileSystem(path, start, *mount)) {
            return nullptr;
        }
        if (task != taskFolders_.end()) {
            // Walked here, where the walk met it first; its own turn will find it done.
            task->second = true;
        }
        return child;
    }

    void Left(TListingError::TKind kind, const std::string& path, int error) {
        if (IsExhaustion(error)) {
            RaiseCannotOpen(path, error);
        }
        if (unread_ != nullptr) {
            unread_->push_back({kind, path, error});
        }
    }

    // A readable file of `size` bytes found at `path`. One whose path holds a line break can be in no backup's
    // list: it is left out, and named.
    void Listed(const std::string& path, std::int64_t size, bool lineBreak) {
        if (lineBreak) {
            Left(TListingError::LineBreak, path, 0);
            return;
        }
        const tagFileInfo* before = previous_ != nullptr ? previous_->Find(path) : nullptr;
        tagFileInfo entry;
        entry.Path = before != nullptr ? before->Path : TSharedString(path);
        // An entry keeps the low 32 bits of the length; the running total wraps the same way (unsigned arithmetic,
        // since the stored record is signed 32-bit).
        const auto size32 = static_cast<std::uint32_t>(size);
        const auto total = out_.empty() ? 0u : static_cast<std::uint32_t>(out_.back().Total);
        entry.Size = static_cast<std::int32_t>(size32);
        entry.Total = static_cast<std::int32_t>(total + size32);
        if (changed_ != nullptr && (before == nullptr || before->Size != entry.Size)) {
            changed_->push_back(out_.size());
        }
        out_.push_back(std::move(entry));
    }

    FileInfos& out_;
    std::vector<TListingError>* unread_;
    TPreviousEntries* previous_;
    std::vector<std::size_t>* changed_;
    // The task's files listed (or found unreadable) so far.
    std::unordered_set<std::string> taskFiles_;
    // The task's folders (with "/"), and whether the walk has been in each (or found it unreadable).
    std::unordered_map<std::string, bool> taskFolders_;
};

// The log line of something a listing left out.
std::string ListingErrorLine(const TListingError& left) {
    const std::string shown = "\"" + left.Path + "\"";
    switch (left.Kind) {
    case TListingError::Folder:
        return "Error: the folder " + shown + " cannot be read (" + std::strerror(left.Error) +
               "); the files in it were left out of the backup";
    case TListingError::File:
        return "Error: the file " + shown + " cannot be read (" + std::strerror(left.Error) +
               "); it was left out of the backup";
    case TListingError::Relative:
        return "Error: the task's entry " + shown +
               " is no full path, which names a place only from where the program was started; it was left out of "
               "the backup";
    case TListingError::LineBreak:
        return "Error: the name of " + shown +
               " holds a line break, which a backup's list cannot hold; the file was left out of the backup";
    case TListingError::Entry:
        break;
    }
    return "Error: the task's entry " + shown +
           " climbs with a \"..\" piece, which may name another place than it shows; it was left out of the backup";
}

// The task's files and folders as the walk takes them (see TGroup::CollectFileInfos), into `out`, compared against
// `previous` when given (see TListingWalk).
void Collect(const TGroup& task, FileInfos& out, std::vector<TListingError>* unread,
             TPreviousEntries* previous = nullptr, std::vector<std::size_t>* changed = nullptr) {
    TGroup::ClearFileInfos(out);
    // The entries as clean paths, so that "/data/d", "/data//d" and "/data/./d" are one folder to the walk.
    std::vector<std::string> files;
    std::vector<std::string> folders;
    const auto take = [&](const std::string& path, bool folder, std::vector<std::string>& into) {
        // Taken from the folder the program happened to start in, it would name other files from start to start,
        // and the restore refuses a listed path that is not full: its backup could never come back.
        if (!path.empty() && !path.starts_with(PathDelim)) {
            if (unread != nullptr) {
                unread->push_back({TListingError::Relative, path, 0});
            }
            return;
        }
        if (std::optional<std::string> clean = CleanEntryPath(path, folder)) {
            if (!clean->empty()) {
                into.push_back(std::move(*clean));
            }
        } else if (unread != nullptr) {
            unread->push_back({TListingError::Entry, path, 0});
        }
    };
    for (const auto& file : task.Files) {
        take(file->Path, false, files);
    }
    for (const auto& folder : task.Folders) {
        take(folder->Path, true, folders);
    }
    TListingWalk walk(out, unread, folders, previous, changed);
    for (const std::string& file : files) {
        walk.TaskFile(file);
    }
    for (const std::string& folder : folders) {
        walk.Folder(folder);
    }
}

void Reserve(TStrings& list, std::size_t more) {
    list.Lines().reserve(list.Lines().size() + more);
}

void Reserve(TRunList& list, std::size_t more) {
    list.Reserve(list.Count() + more);
}

void Append(TStrings& list, const TSharedString& path) {
    list.Add(path);
}

void Append(TRunList& list, const TSharedString& path) {
    list.Add(path);
}

// The listing as a run needs it: every path that was scanned, or only the new and changed ones against `previous`;
// the scan becomes the task's snapshot, its paths shared with `previous` where they were there already. Each thing
// left out is named in the log and counted for the run, the files whose path holds a line break last. `previous` is
// walked along with the scan (TPreviousEntries), and indexed in one pass only when the scan leaves its order; it may
// be the task's own snapshot, which goes in one piece. False when nothing was listed: a termination signal came,
// and the snapshot is as it was.
template <typename List>
bool ListFiles(TGroup& task, const FileInfos& previous, bool changedOnly, List& list) {
    FileInfos fresh;
    // About as many as last time: a listing of hundreds of thousands of files need not grow its room step by step.
    fresh.reserve(previous.size() + previous.size() / 16);
    std::vector<TListingError> unread;
    std::vector<std::size_t> changed;
    {
        std::optional<TPreviousEntries> before;
        if (!previous.empty()) {
            before.emplace(previous);
        }
        // Scanned aside first: a listing that fails leaves the old snapshot whole, and so does one cut short by a
        // termination signal, which lists nothing; the run sees the signal next.
        Collect(task, fresh, &unread, before ? &*before : nullptr, changedOnly ? &changed : nullptr);
    }
    if (TerminationRequested()) {
        return false;
    }
    Reserve(list, changedOnly ? changed.size() : fresh.size());
    if (changedOnly) {
        for (const std::size_t at : changed) {
            Append(list, fresh[at].Path);
        }
    } else {
        for (const tagFileInfo& entry : fresh) {
            Append(list, entry.Path);
        }
    }
    task.Snapshot = std::move(fresh);
    TGlobalObject& app = *GetGlobalObject();
    app.RunByteTotal = ListingByteTotal(task.Snapshot);
    app.RunListingErrors = static_cast<std::int32_t>(unread.size());
    std::stable_partition(unread.begin(), unread.end(),
                          [](const TListingError& left) { return left.Kind != TListingError::LineBreak; });
    for (const TListingError& left : unread) {
        app.Log->Add(ListingErrorLine(left));
    }
    return true;
}

// Every name made from an archive name must fit the file-name limit of 255 bytes, here and on the server. The
// longest are a volume's, with the ten digits of the largest volume number in front and ".crt" behind, and the list
// file's: a long task name gives way to them, so that its backups can still be made, sent, listed and opened.
constexpr std::size_t TaskNameRoom = 255 - 10 - std::string_view("__yy_dd_mm_hh-nn-ss.zip.crt").size();

std::string FileNameSafe(std::string name) {
    // A "/" would put the archive in another folder, or outside the temporary one ("../").
    std::replace(name.begin(), name.end(), PathDelim, '_');
    std::replace(name.begin(), name.end(), '\0', '_');
    if (name.size() > TaskNameRoom) {
        // Cut where a character begins, not inside a UTF-8 sequence.
        std::size_t end = TaskNameRoom;
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
            --end;
        }
        name.resize(end);
    }
    return name;
}

} // namespace

void ScanFolder(FileInfos& out, const std::string& dir, std::vector<TListingError>* unread) {
    TListingWalk(out, unread).Folder(dir);
}

TFileInfoIndex::TFileInfoIndex(const FileInfos& entries) : entries_(entries) {
    // At most half full, so that a search mostly ends at its first slot.
    std::size_t size = 16;
    while (size < 2 * entries.size()) {
        size *= 2;
    }
    slots_.resize(size);
    mask_ = size - 1;
    const std::hash<std::string_view> hash;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string_view path = entries[i].Path;
        const std::uint64_t code = hash(path);
        for (std::size_t at = code & mask_;; at = (at + 1) & mask_) {
            TSlot& slot = slots_[at];
            if (slot.Entry == 0) {
                slot.Entry = static_cast<std::uint32_t>(i + 1);
                slot.Hash = static_cast<std::uint32_t>(code >> 32);
                break;
            }
            // The first entry of a path stays, as a walk from the front finds it.
            if (slot.Hash == static_cast<std::uint32_t>(code >> 32) && entries[slot.Entry - 1].Path == path) {
                duplicates_ = true;
                break;
            }
        }
    }
}

const tagFileInfo* TFileInfoIndex::Find(std::string_view path) const {
    const std::uint64_t code = std::hash<std::string_view>()(path);
    for (std::size_t at = code & mask_;; at = (at + 1) & mask_) {
        const TSlot& slot = slots_[at];
        if (slot.Entry == 0) {
            return nullptr;
        }
        const tagFileInfo& entry = entries_[slot.Entry - 1];
        if (slot.Hash == static_cast<std::uint32_t>(code >> 32) && entry.Path == path) {
            return &entry;
        }
    }
}

bool IsFileChanged(const TFileInfoIndex& old, const tagFileInfo& entry) {
    const tagFileInfo* previous = old.Find(entry.Path);
    return previous == nullptr || previous->Size != entry.Size;
}

std::int64_t ListingByteTotal(const FileInfos& list) {
    std::int64_t total = 0;
    for (const tagFileInfo& entry : list) {
        total += static_cast<std::uint32_t>(entry.Size);
    }
    return total;
}

std::string TGroup::MakeArchiveName() const {
    return FileNameSafe(Name) + "__" + FormatArchiveStamp(Now()) + ".zip";
}

void TGroup::CollectFileInfos(FileInfos& out, std::vector<TListingError>* unread) const {
    Collect(*this, out, unread);
}

void TGroup::ListAllFiles(TStrings& list) {
    ListFiles(*this, Snapshot, false, list);
}

void TGroup::ListChangedFiles(TStrings& list) {
    ListFiles(*this, Snapshot, true, list);
}

void TGroup::ListRunFiles(TRunList& list, const FileInfos& previous, bool changedOnly) {
    if (ListFiles(*this, previous, changedOnly, list)) {
        list.MarkListed();
    }
}
