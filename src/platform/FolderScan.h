#pragma once

#include "Descriptor.h"
#include "Paths.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// What a folder scan makes of a name: a file (a regular file, or a symbolic link to one), a real folder (never a
// link to one: links can loop), or something else (a FIFO, a socket, a device, a dangling link), which a scan passes
// over.
enum class TEntryKind { Other, File, Folder };

// A folder opened for a scan of the user's files: its names one after the other and what each is, read through the
// folder's descriptor, and its subfolders opened from it, never through a link.
class TFolderScan {
public:
    // The folder at `path`, a symbolic link at its last piece not followed (a trailing "/" or none alike). Not open
    // when it cannot be opened as a folder to read: Error() says why.
    explicit TFolderScan(const std::string& path);
    // The subfolder `name` of `parent`, never through a link.
    TFolderScan(const TFolderScan& parent, const char* name);
    ~TFolderScan();
    TFolderScan(const TFolderScan&) = delete;
    TFolderScan& operator=(const TFolderScan&) = delete;

    bool IsOpen() const { return dir_ != nullptr; }
    // The system's reason when it is not open.
    int Error() const { return error_; }
    // The mount it lies on; empty, with errno set, when it cannot be examined.
    std::optional<TMountId> Mount() const;
    // Whether names can be looked up in it. A folder that may be read but not searched (mode 0644) lists its names,
    // yet every one of them fails to open: the folder is what cannot be read then, not each file.
    bool Enterable() const;
    // The next name and what it is, "." and ".." passed over; null at the end (errno 0) or when the folder cannot be
    // read further (errno telling why).
    const char* Next(TEntryKind& kind);
    // The size of the regular file `name` in it (whose path is `path`), taken from the file opened for reading, so
    // that a file that could not be read is found now; see ReadableFileSize below.
    std::optional<std::int64_t> ReadableFileSize(const char* name, const std::string& path, int& error) const;

private:
    void Adopt(int fd);

    struct DirCloser {
        void operator()(void* dir) const;
    };
    std::unique_ptr<void, DirCloser> dir_;
    int fd_ = -1;
    int error_ = 0;
};

// The size of the regular file at `path` (links followed), taken from the file opened for reading without waiting
// on a FIFO. Empty when there is no such file (any more) or it is no regular file, and also when it is a file that
// cannot be opened: `error` then holds the reason. Raises EFOpenError when the process is out of descriptors or
// memory (IsExhaustion), which no one file is to blame for.
std::optional<std::int64_t> ReadableFileSize(const std::string& path, int& error);
// Whether something that is no regular file stands at `path` (links followed): looked at before a task's own file is
// opened, since an open alone sets a FIFO's waiting writer going and does what a device does on an open. False also
// when nothing can be looked at: the open then tells why.
bool IsNoFile(const std::string& path);

// Failures that no one file or folder is to blame for: the process is out of descriptors or memory, and every later
// open would fail the same way.
bool IsExhaustion(int error);
