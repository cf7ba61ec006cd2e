#pragma once

#include "platform/OpenFolder.h"
#include "platform/SharedString.h"
#include "platform/StringList.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TStream;

// The archive side of a run and of a restore: packing listed files into zip volumes, the volumes' names, and
// taking chosen files back out of a volume. Main thread only; both operations let pending events through once per
// file or entry.

// A new volume begins before a file once the current one holds this many bytes of input.
inline constexpr std::int64_t VolumeThreshold = 2'000'000;

// Packs the listed files, in order, into zip volumes named after archiveName (VolumeFileName), each entry named
// by the file's full path. Without oneVolume a new volume begins before a file once the current volume holds
// VolumeThreshold bytes; files are never split. Shows the progress against the application object's run byte
// total, lets pending events through once per file and, while a large file is packed, every tenth of a second, and
// obeys the stop (TGlobalObject::StopRequested) between the blocks of a file, so a stop never waits for a whole
// file. Returns the number of volumes, and the list then holds two lines per file: its volume number and its path.
// Returns 0, with the list as it was, when there is no list, when it is empty ("Nothing to send." logged), when
// stopped, or after a failure ("Error:" and the message logged); every volume of the call is deleted then. No
// archive is left open.
// The volumes are made in `folder` (the run's temporary folder, held), and reached through it alone.
std::int32_t CompressFiles(TStrings* list, const TOpenFolder& folder, const std::string& archiveName, bool oneVolume);

// The files of a backup run: each path as the listing holds it (shared, never copied, so a run holds each path once)
// and, once they are packed, the volume of each. Saved, it is the backup's ".inf" list.
class TRunList {
public:
    void Add(const TSharedString& path) { paths_.push_back(path); }
    void Reserve(std::size_t count) { paths_.reserve(count); }
    std::size_t Count() const { return paths_.size(); }
    bool Empty() const { return paths_.empty(); }
    const TSharedString& operator[](std::size_t index) const { return paths_[index]; }
    // A listing went through and put its files here (TGroup::ListRunFiles): an empty list then means that there
    // was nothing to send, not that the listing was cut short.
    void MarkListed() { listed_ = true; }
    bool Listed() const { return listed_; }
    // Where each volume's files begin in the list, from volume 0 on; set by CompressFiles.
    void SetVolumeStarts(std::vector<std::size_t> starts) { volumeStarts_ = std::move(starts); }
    const std::vector<std::size_t>& VolumeStarts() const { return volumeStarts_; }
    // For every file, in order, a line with its volume number and a line with its path, each ended by CR LF, as
    // the pairs CompressFiles makes of a string list are saved; written a block at a time.
    void SaveToStream(TStream& stream) const;

private:
    std::vector<TSharedString> paths_;
    std::vector<std::size_t> volumeStarts_;
    bool listed_ = false;
};

// CompressFiles for a run's list: the same packing, the same lines in the log, the same volumes; on success the list
// keeps its paths and learns their volumes, otherwise it is left as it was.
std::int32_t CompressFiles(TRunList& list, const TOpenFolder& folder, const std::string& archiveName, bool oneVolume);

// The path of volume `volume` of an archive: the number in decimal in front of the archive's file name, in the
// same folder ("/tmp/Docs.zip", 12 gives "/tmp/12Docs.zip"; "Docs.zip", 3 gives "3Docs.zip").
std::string VolumeFileName(const std::string& archiveName, std::int32_t volume);

// Removes from the temporary folder (GetTempDir), and from the user's own private folders that earlier starts used,
// what runs that were killed left there: the user's own regular files
// of the form of a run's volumes ("<number><task>__yy_dd_mm_hh-nn-ss.zip", also with ".crt"), plain copies of the
// user's files, except those of a set whose ".inf" list is there (a run keeps its list and volumes on purpose when
// the list's upload fails; a killed run has either not yet written its list or already sent and removed it). Only
// while no run can be making them: its program holds the locks that keep a second copy out. The work files of a
// restore (downloaded and decrypted volumes) and of a list's download go as well.
void RemoveRunLeftovers();

// The backups that earlier runs of a task kept in `folder` (the temporary folder, held) because the server refused
// their list: the names of their lists (".inf", ".crt.inf" for an encrypted one) that carry the task's name from
// `archive` (a run's archive name, MakeArchiveName) and another moment than its own, in no particular order.
std::vector<std::string> KeptBackupsOf(const TOpenFolder& folder, const std::string& archive);

// Removes a backup kept in `folder` (the temporary folder, held), named by its list `listName`: its volumes 0 to the
// highest its list names, then the list, as a backup is deleted on the server. Only the user's own regular files go,
// and no volume that a kept list of another task claims by the same name. True when the list is gone.
bool RemoveKeptBackup(const TOpenFolder& folder, const std::string& listName);

// One file of a backup's ".inf" list: the volume that holds it, its place among that volume's entries (0 for the
// first: the list gives each volume's files in packing order, which is the order of its entries), its path, and how
// many files the list gives its volume. Position is -1 for every file of a volume whose places the list itself puts
// in doubt: a line that does not parse among or next to the volume's lines may stand for one lost or added there,
// and a path listed twice in it for a pair lost and another repeated. BeforeDamage marks the pair just before a line
// that does not parse: a line added or lost inside it shows only at the next line, so its path may be another's.
struct TListedFile {
    std::int32_t Volume = 0;
    std::int32_t Position = 0;
    std::string Path;
    std::int32_t VolumeFiles = 0;
    bool BeforeDamage = false;
};

// The deepest listed path that a restore takes: no path within PATH_MAX has more pieces, and the tree of a deeper
// one would take the window's stack with it when it goes.
inline constexpr std::size_t MaxListedPieces = 2048;

// Whether a listed path can be one of a backup's files: absolute, with no empty, "." or ".." piece and no NUL. The
// list comes from the server; a path that is not its own full path could name a file that it does not show.
bool IsListedFilePath(const std::string& path);

// The files of a backup's list (two lines each: volume number, path), in list order. A leading UTF-8 byte-order
// mark, as an editor may leave, is read past. A line where a volume number should stand that is none is passed
// over, so the pairs after it are found again (a path split over two lines by a line break it held costs that file
// alone), and a volume number on the last line has no path; one text in `errors` describes the first such line. A
// path that IsListedFilePath refuses is left out yet keeps its place, as does a path of more than MaxListedPieces
// pieces: the first hundred have a text each, and one more text counts the rest. `errors` is empty for a list that
// parses whole and names only sound paths; the texts show the server's long lines cut. Time and memory grow with the
// list's size alone, whatever its lines hold.
std::vector<TListedFile> ParseBackupList(const TStrings& lines, std::vector<std::string>& errors);

// Extracts from the zip file open as `zip` (read at explicit places, never by a name) the wanted files of that volume
// (their Volume is not looked at), each only when its entry is known for certain. `listed` is every file the backup's
// list gives the volume, the wanted ones among them (empty: the wanted ones stand for them all). The volume's places
// are trusted only while the volume holds as many entries as the list gives it, every listed place holds an entry of
// the name the zip writer gives its path, and the list puts none of them in doubt; then each file is its place's. At
// any sign of a shift the places tell nothing: a file is then written only when one entry of the volume has its name
// and no other path listed there maps to it, and the pair just before a damaged line of the list never. The name table
// of the zip writer gives several paths one name, so the name alone cannot always tell which file an entry is; its
// place can, while the list is whole. A file whose entry is not known is left as it was, with an error line. An entry
// is written into a file without a name in its path's folder, which takes the path's name only once its size and CRC-32
// check out, so a damaged entry, or a restore killed half way, leaves the file at its path as it was and nothing beside
// it; an entry past a limit of the plain format (a size or offset of 4 GiB or more) is read by its Zip64 values. The
// path is walked one folder at a time from the root (on from the deepest folder it shares with the path of the entry
// before), and missing folders are made on the way; a symbolic link on the way is followed only when it belongs to the
// restoring user or to root, else the file is left out with an error line naming the link. Only a regular file at the
// path itself lends the new file its owner, group and mode (less the set-user-id and set-group-id bits); otherwise the
// new one has 0666 less the umask and a link there is replaced, never followed. A termination signal
// (TerminationRequested) ends the extraction between entries and within one: the entry in progress is dropped with its
// work file, and what was not written is named. Every step and every failed file is logged, the volume named
// `volumeName` (its path when empty); false only when the zip file cannot be opened.
bool DecompressArchive(int zip, const std::vector<TListedFile>& wanted, const std::string& volumeName,
                       const std::vector<TListedFile>& listed = {});
// The same for the zip file at `zipPath`, opened here.
bool DecompressArchive(const std::string& zipPath, const std::vector<TListedFile>& wanted,
                       const std::string& volumeName = {}, const std::vector<TListedFile>& listed = {});

// Whether the volume open as `zip` holds exactly what the list gives it (`listed`, every file of it): as many entries,
// each listed place holding an entry of its path's name, and no place the list itself puts in doubt.
bool VolumeAgreesWithList(int zip, const std::vector<TListedFile>& listed);
