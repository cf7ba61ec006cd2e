#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One entry of a volume written by hand: `zeros` zero bytes, then `tail`, deflated; its local header put `gap`
// bytes after the end of the entry before (a hole in a sparse volume), so that offsets past 4 GiB cost no disk.
struct TCraftedEntry {
    std::string Name;
    std::uint64_t Zeros = 0;
    std::string Tail;
    std::uint64_t Gap = 0;
};

// Writes a zip volume as the format lays out entries past its limits: a size or offset of 4 GiB or more (the
// 32-bit field then holds 0xFFFFFFFF, itself too large for it) is given in a Zip64 extra field, in local header and
// directory alike, and an archive past 65,535 entries or 4 GiB gets the Zip64 end records. The zeros are deflated
// once, a mebibyte with a full flush, and that block repeated: gigabytes cost milliseconds and a few megabytes.
void WriteCraftedVolume(const std::string& path, const std::vector<TCraftedEntry>& entries);
