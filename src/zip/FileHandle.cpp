/*
 * Wraps a POSIX descriptor together with the path it came from and the errno of the last failing
 * call, so callers can report which step failed and why. Open and Adopt first close whatever was
 * held, then take the new path and descriptor. Reads, writes and Size act on the current
 * descriptor; on failure they record errno and leave it open. Close releases the descriptor and
 * records a failed close in error_.
 */
#include "FileHandle.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

bool FileHandle::Open(const std::string& path, int flags, unsigned permissions) {
    // Closing first lets one handle be reopened without keeping the old descriptor open.
    Close();
    path_ = path;
    // O_CLOEXEC is added to every caller's flags, so the descriptor is not inherited by a program
    // started with exec.
    fd_ = TDescriptor(::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(permissions)));
    if (!fd_.IsOpen()) {
        error_ = errno;
        return false;
    }
    return true;
}

void FileHandle::Adopt(int fd, const std::string& path) {
    Close();
    // A negative fd counts as the result of a failed open, so that call's errno becomes the error;
    // a valid fd clears it.
    error_ = fd < 0 ? errno : 0;
    path_ = path;
    fd_ = TDescriptor(fd);
}

bool FileHandle::OpenRegularForReading(const std::string& path, struct stat* status) {
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO; the type check
    // below then refuses the FIFO.
    if (!Open(path, O_RDONLY | O_NONBLOCK)) {
        return false;
    }
    struct stat own {};
    // Without a caller's struct, fstat fills a local one; either way, the type check reads the
    // struct that fstat filled.
    struct stat& st = status != nullptr ? *status : own;
    if (::fstat(fd_.Get(), &st) != 0) {
        // errno is saved before Close, whose system call may overwrite it.
        const int error = errno;
        Close();
        error_ = error;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        Close();
        error_ = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        return false;
    }
    // Regular files never block; clearing the flag keeps reads plain all the same. O_NONBLOCK is the one status
    // flag the open set, so the flags need not be read first.
    ::fcntl(fd_.Get(), F_SETFL, 0);
    return true;
}

std::int64_t FileHandle::Read(void* buffer, std::size_t count) {
    for (;;) {
        // A read interrupted by a signal is retried; a short positive count is returned as it is.
        const ssize_t n = ::read(fd_.Get(), buffer, count);
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            error_ = errno;
            return -1;
        }
    }
}

std::size_t FileHandle::Write(const void* buffer, std::size_t count) {
    const auto* in = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    // write may take only part of the buffer, so the loop resumes at in + done. A return below
    // count therefore means a failure, with error_ set.
    while (done < count) {
        const ssize_t n = ::write(fd_.Get(), in + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_ = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool FileHandle::WriteAt(const void* buffer, std::size_t count, std::int64_t offset, std::size_t* written) {
    const auto* in = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    bool whole = true;
    while (done < count) {
        // Each pass writes at offset + done, so a partial pwrite continues where the last one
        // ended; pwrite leaves the descriptor's position untouched. Example: count 100 at offset
        // 500, first pass 60 bytes, second pass the remaining 40 at 560.
        const ssize_t n = ::pwrite(fd_.Get(), in + done, count - done, static_cast<off_t>(offset) + done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_ = errno;
            whole = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (written != nullptr) {
        *written = done;
    }
    return whole;
}

std::int64_t FileHandle::Size() {
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) {
        error_ = errno;
        return -1;
    }
    return st.st_size;
}

int FileHandle::Close() {
    // The descriptor is released whether or not the close reports an error.
    const int error = fd_.Close();
    if (error != 0) {
        error_ = error;
    }
    return error;
}
