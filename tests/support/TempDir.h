#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A fresh folder under the system's temporary folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder, with a trailing "/".
    const std::string& Path() const { return path_; }
    // Path() + name.
    std::string operator/(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

// Test helpers on whole files.
void WriteFileBytes(const std::string& path, const std::string& bytes);
std::string ReadFileBytes(const std::string& path);
// Bytes from a seeded generator, the same for the same seed.
std::string RandomBytes(std::size_t size, std::uint32_t seed);
std::vector<std::uint8_t> ToBytes(const std::string& text);
// Whether the file at `path` holds `zeros` zero bytes and then `tail` (a large file, read a mebibyte at a time); the
// message says where it differs.
bool HoldsZerosThen(const std::string& path, std::uint64_t zeros, const std::string& tail, std::string* why = nullptr);
// The room left for the running user on the file system of `folder`; 0 when it cannot be told.
std::uint64_t FreeRoom(const std::string& folder);
