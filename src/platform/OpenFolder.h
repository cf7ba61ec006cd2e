#pragma once

#include "Descriptor.h"

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

// Folders held open. A folder is reached once, walked one piece at a time from "/" (or from a folder already held),
// each piece looked at through the descriptor of the folder before it, so that nothing on the way can be swapped
// for a link between the look and the use; a symbolic link on the way is followed only as MayFollowLink allows, and
// its target is walked the same way. The folder is then held as a descriptor for as long as it is used, and every
// file made, opened, replaced, listed or removed in it is reached by that descriptor and one name, never by a path
// looked up again: whatever is put at the folder's name later, or on the way to it, is never written into.

// What a walk does with a piece that is not there.
struct TWalkRules {
    // Missing folders are made, with Mode less the umask, and given the owner and group of the folder they are made
    // in where the process may (GiveFolderOwner): what a start as root makes in a user's folder is the user's.
    bool Make = false;
    unsigned Mode = 0777;
};

// The one walk. It keeps the folders it reached open, one per piece, and a later Open goes on from the deepest one
// that the new path shares with the one before: a restore walks thousands of paths, mostly folder by folder.
class TFolderWalk {
public:
    explicit TFolderWalk(const TWalkRules& rules = {}) : rules_(rules) {}

    // Reaches `folder`, an absolute path; false when it cannot be reached, and then RefusedLink() names the link of
    // another user's that stood in the way, if that was why, and Error() gives the system's reason otherwise.
    bool Open(const std::string& folder);
    // Reaches `path` from the folder open as `from`: a relative path from there, an absolute one from "/". `where`
    // is the path of `from`, as refusals name the links they met. Nothing of an earlier walk is kept.
    bool OpenFrom(int from, const std::string& where, const std::string& path);
    // The folder the last Open reached (an O_PATH descriptor: it serves the *at calls alone).
    int Folder() const { return chain_.back().At.Get(); }
    // The folder the last Open reached, handed over: the walk forgets it.
    TDescriptor TakeFolder();
    const std::string& RefusedLink() const { return refused_; }
    int Error() const { return error_; }

private:
    // One piece of the path walked and the folder it led to.
    struct Level {
        std::string Piece;
        TDescriptor At;
        int Links = 0; // links followed on the way from the start
        bool ThroughLink = false;
        std::string Resolved;  // where a link led to this folder: its path as the links gave it
        std::size_t Start = 0; // where the piece begins in the path it was walked for
    };
    bool Walk(const std::string& path, std::size_t start);
    std::string WhereOf(std::size_t level) const;
    TDescriptor Step(int from, std::string& where, const std::string& piece, bool make, int& links);

    TWalkRules rules_;
    std::vector<Level> chain_;
    std::string refused_;
    int error_ = 0;
};

class TOpenFolder;

// A name in a folder that is held: where a file is, or is to be.
struct TPlace;

// A folder held open (see the head of this file).
class TOpenFolder {
public:
    // Not open: Error() says why.
    TOpenFolder() = default;
    // The folder at `path`, an absolute path walked from "/" (a trailing "/" or none alike; a relative one from the
    // current folder, "" that folder itself). Not open when it cannot be reached: Error() and RefusedLink() tell why.
    static TOpenFolder Open(const std::string& path, const TWalkRules& rules = {});
    // The folder at `path` walked from `from`: a relative path from there, an absolute one from "/".
    static TOpenFolder Open(const TOpenFolder& from, const std::string& path, const TWalkRules& rules = {});
    TOpenFolder(TOpenFolder&&) noexcept = default;
    TOpenFolder& operator=(TOpenFolder&&) noexcept = default;
    TOpenFolder(const TOpenFolder&) = delete;
    TOpenFolder& operator=(const TOpenFolder&) = delete;
    // Another descriptor of the same folder, held as long as the copy is.
    TOpenFolder Copy() const;

    bool IsOpen() const { return fd_.IsOpen(); }
    // An O_PATH descriptor: for the *at calls.
    int Descriptor() const { return fd_.Get(); }
    // The path it was reached by, ending with "/": for messages and for names made from it, never to be opened.
    const std::string& Path() const { return path_; }
    // Why it is not open: the system's error number (EPERM for a refused link, named by RefusedLink).
    int Error() const { return error_; }
    const std::string& RefusedLink() const { return refused_; }
    // The reason for a message: "The symbolic link "..." belongs to another user and is not followed", or the
    // system's text of Error().
    std::string ErrorText() const;

    // What the folder itself is; false with errno set when it cannot be looked at.
    bool Status(struct stat& status) const;
    // What stands at `name` in the folder, a link itself and not what it names; false with errno set when nothing
    // can be looked at there.
    bool StatusOf(const std::string& name, struct stat& status) const;
    // Opens `name` in the folder with open(2) flags, never through a symbolic link at the name (O_NOFOLLOW and
    // O_CLOEXEC are added); not open on failure, errno telling why.
    TDescriptor OpenFile(const std::string& name, int flags, unsigned mode = 0600) const;
    // Opens the regular file `name` to read it, without waiting on a FIFO or following a link. Not open on failure,
    // errno telling why (ENXIO for what is there but no regular file, EISDIR for a folder); `status`, when given, is
    // what the open file is.
    TDescriptor OpenRegularFile(const std::string& name, struct stat* status = nullptr) const;
    // Removes the file (or link, or anything but a folder) `name`; false with errno set when it cannot.
    bool RemoveFile(const std::string& name) const;
    // Removes the empty folder `name`; false with errno set when it cannot (also when it holds anything).
    bool RemoveFolder(const std::string& name) const;
    // Makes the folder `name` with `mode` (less the umask), given the owner and group of this folder where the
    // process may; false with errno set when it cannot (EEXIST when anything stands there).
    bool MakeFolder(const std::string& name, unsigned mode) const;
    // The names the folder holds, "." and ".." left out; empty when it cannot be read.
    std::vector<std::string> Names() const;
    // Forces the folder's entries (a rename into it) to the disk.
    void Flush() const;
    // Where `name` leads once the symbolic links that stand at it are followed as MayFollowLink allows: the folder
    // the last link leads into, walked from this one (or from "/"), and the name there; this folder and `name` when
    // no link stands there. Raises ELinkError with the reason for a link that is not followed, a loop, or a folder
    // on the way that cannot be reached.
    TPlace Follow(const std::string& name) const;

private:
    TOpenFolder(TDescriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)), error_(0) {}
    friend TOpenFolder PrivateTempDir(const TOpenFolder& parent);
    friend void ClearEarlierPrivateTempDirs(const std::function<void(const TOpenFolder&)>& clear);
    static TOpenFolder Failed(std::string path, const TFolderWalk& walk);

    TDescriptor fd_;
    std::string path_;
    int error_ = EBADF;
    std::string refused_;
};

struct TPlace {
    TOpenFolder Folder;
    std::string Name;
};

// The folder of the running executable, walked once, at the first call, and held for the process's life.
const TOpenFolder& ProgramFolder();

// The folder for the program's work files, held: $TEMP, else $TMPDIR, each only when the whole walk to it passes the
// link rule and the folder is the running user's or root's (a start as root with a user's environment must not make
// its volumes where that user could swap them); else PrivateTempDir in /tmp. Reached once and held for as long as
// the variables name the same folders; each call returns its own descriptor of it. Raises Exception when the
// private folder cannot be made.
TOpenFolder GetTempDir();
// A folder of the user's own in `parent`: "CorvaneBackUp-<uid>", made with mode 0700 when missing and closed to
// others when it was not; when that name is taken by anything else (anyone may make it first in a shared /tmp), a
// new one of a random name, "CorvaneBackUp-<uid>-XXXXXX". Raises Exception when none can be made.
TOpenFolder PrivateTempDir(const TOpenFolder& parent);
// Calls `clear` with each of the user's own private folders of both forms in /tmp but the one GetTempDir holds (those
// that earlier starts used), then removes those of a random name that it left empty. Only while no copy of the
// program can be using them: it holds the locks that keep a second copy out.
void ClearEarlierPrivateTempDirs(const std::function<void(const TOpenFolder&)>& clear);
