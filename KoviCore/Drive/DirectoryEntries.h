#pragma once
// The directory entries of a QUERYDIR response: one of the platform's directory information
// records per entry, back to back, each starting with the distance to the next (0 in the last).
// An entry is its class's fixed part, the name (UTF-16LE), a two-byte terminator, padded with
// zeros to a multiple of 8. The writer fills an entry area a handler is given; the reader walks
// the chain, for the redirector's side and the tests.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Drive {

enum : std::uint32_t {
    FileDirectoryInformation = 1,
    FileFullDirectoryInformation = 2,
    FileBothDirectoryInformation = 3,
    FileNamesInformation = 12,
    FileIdBothDirectoryInformation = 37,
    FileIdFullDirectoryInformation = 38,
};

// The offset of the name in an entry of the class (the size of its fixed part); 0 for a class
// that has no entry record here.
std::size_t DirectoryEntryNameOffset(std::uint32_t informationClass);
// (name offset + 2 x name units + 9) rounded down to a multiple of 8.
std::size_t DirectoryEntryLength(std::uint32_t informationClass, std::size_t nameUnits);

struct DirectoryEntry {
    std::uint32_t fileIndex = 0;
    std::uint64_t creationTime = 0;
    std::uint64_t lastAccessTime = 0;
    std::uint64_t lastWriteTime = 0;
    std::uint64_t changeTime = 0;
    std::uint64_t endOfFile = 0;
    std::uint32_t fileAttributes = 0;
    std::wstring fileName;
    // Classes 3 and 37: at most 12 UTF-16 units are kept (the 24-byte field).
    std::wstring shortName;

    bool operator==(const DirectoryEntry&) const = default;
};

class DirectoryEntryWriter {
public:
    // Writes entries of the class into area, which must be zero-filled (the terminators and the
    // padding are not written). A class without an entry record writes nothing.
    DirectoryEntryWriter(std::span<std::uint8_t> area, std::uint32_t informationClass);

    // Appends the entry and links the previous one to it; false, with nothing written, when its
    // length exceeds what is left of the area.
    bool append(const DirectoryEntry& entry);

    std::size_t bytesWritten() const { return used_; }

private:
    std::span<std::uint8_t> area_;
    std::uint32_t class_;
    std::size_t nameOffset_;
    std::size_t used_ = 0;
    std::size_t previous_ = 0;
    bool any_ = false;
};

// The entries of the chain in bytes; an entry or a next-entry distance that runs past the bytes
// raises Drive::ERecordRange.
std::vector<DirectoryEntry> ReadDirectoryEntries(std::span<std::uint8_t> bytes, std::uint32_t informationClass);

} // namespace Drive
