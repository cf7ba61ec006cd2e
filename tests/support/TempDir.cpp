/*
 * Makes per-test temporary folders that delete themselves, and offers whole-file helpers: writing,
 * reading, seeded random bytes, checking that a file is a run of zeros followed by a given tail,
 * and the free space of a file system. The functions are independent of one another. Write and
 * read failures throw std::runtime_error, while the zeros check returns false and can fill a
 * message.
 */
#include "TempDir.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <sys/statvfs.h>
#include <unistd.h>

TempDir::TempDir() {
    // mkdtemp replaces the six X's in place, so this string itself becomes the created folder's
    // path.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern + "/";
}

TempDir::~TempDir() {
    std::error_code error;
    // The error_code overload keeps the destructor from throwing; a removal that fails is silently
    // left behind.
    std::filesystem::remove_all(path_, error);
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string RandomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) {
        // Only the low byte of each 32-bit draw is kept, so one seed always yields the same bytes.
        b = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

std::vector<std::uint8_t> ToBytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

bool HoldsZerosThen(const std::string& path, std::uint64_t zeros, const std::string& tail, std::string* why) {
    const auto fail = [&](const std::string& text) {
        if (why != nullptr) {
            *why = path + " " + text;
        }
        return false;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail("cannot be opened");
    }
    std::vector<char> buffer(1 << 20);
    const std::vector<char> none(buffer.size(), '\0');
    std::uint64_t at = 0;
    std::string end;
    for (ssize_t count = 0; (count = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        const auto read = static_cast<std::uint64_t>(count);
        // Counts how many bytes of this chunk still belong to the zero run. With zeros=1,500,000,
        // the first 1,048,576-byte chunk is all zeros; the second starts at 1,048,576, so
        // zerosHere=451,424 and the rest goes to end.
        const std::uint64_t zerosHere = at < zeros ? std::min(zeros - at, read) : 0;
        if (std::memcmp(buffer.data(), none.data(), zerosHere) != 0) {
            ::close(fd);
            return fail("holds a byte that is not zero before " + std::to_string(at + read));
        }
        end.append(buffer.data() + zerosHere, read - zerosHere);
        // Stops as soon as more than the tail has arrived, so a long file is never collected in
        // memory.
        if (end.size() > tail.size()) {
            ::close(fd);
            return fail("is longer than " + std::to_string(zeros + tail.size()) + " bytes");
        }
        at += read;
    }
    ::close(fd);
    // The size test catches a short file; the comparison catches tail bytes that differ.
    if (at != zeros + tail.size() || end != tail) {
        return fail("holds " + std::to_string(at) + " bytes, not " + std::to_string(zeros + tail.size()));
    }
    return true;
}

std::uint64_t FreeRoom(const std::string& folder) {
    struct statvfs st {};
    // f_bavail counts blocks open to unprivileged users, measured in units of f_frsize.
    return ::statvfs(folder.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize : 0;
}
