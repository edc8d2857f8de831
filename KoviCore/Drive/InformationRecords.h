/*
 * Gives typed access to records stored as raw bytes. Each struct derives from RecordView and adds
 * no data of its own; its getters and setters pass a fixed byte offset to the view's helpers, so
 * the offsets are the layout and must not shift. Fixed-size records state their size as Length,
 * padding included. Records that end in text pair a byte count in the fixed part with characters
 * at LabelAt or NameAt, and their text getters read that count first, so it has to be set before
 * the text can be read back.
 */
#pragma once
// The platform's information records that travel inside QUERYFILE and QUERYVOLUME responses and
// SETFILEINFO requests, in their 32-bit layout, as views over the bytes of the enclosing record.
// Only the fields the drive reads or writes are named. Times are 64-bit file times.

#include <cstdint>
#include <span>
#include <string>

#include "KoviCore/Drive/RecordView.h"

namespace Drive {

// File information classes and file-system information classes that have a record here.
enum : std::uint32_t {
    // These numbers are only unique within their own enum: 4 is FileBasicInformation here but
    // FileFsDeviceInformation in the next one, so a value means nothing without knowing whether a
    // file or a volume was asked about.
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FileInternalInformation = 6,
    FileEaInformation = 7,
    FileRenameInformation = 10,
    FileDispositionInformation = 13,
    FileAllocationInformation = 19,
    FileEndOfFileInformation = 20,
    FileNetworkOpenInformation = 34,
    FileAttributeTagInformation = 35,
};
enum : std::uint32_t {
    FileFsVolumeInformation = 1,
    FileFsSizeInformation = 3,
    FileFsDeviceInformation = 4,
    FileFsAttributeInformation = 5,
};

struct FILE_BASIC_INFORMATION : RecordView {
    // Four 8-byte times fill bytes 0 to 31 and the attributes 32 to 35; the last 4 bytes are
    // padding that rounds the record up to a multiple of 8.
    static constexpr std::size_t Length = 40;
    using RecordView::RecordView;
    std::uint64_t creationTime() const { return u64(0); }
    std::uint64_t lastAccessTime() const { return u64(8); }
    std::uint64_t lastWriteTime() const { return u64(16); }
    std::uint64_t changeTime() const { return u64(24); }
    std::uint32_t fileAttributes() const { return u32(32); }
    void setCreationTime(std::uint64_t value) { setU64(0, value); }
    void setLastAccessTime(std::uint64_t value) { setU64(8, value); }
    void setLastWriteTime(std::uint64_t value) { setU64(16, value); }
    void setChangeTime(std::uint64_t value) { setU64(24, value); }
    void setFileAttributes(std::uint32_t value) { setU32(32, value); }
};

struct FILE_STANDARD_INFORMATION : RecordView {
    // The two flags are single bytes at 20 and 21, so bytes 22 and 23 are padding with no
    // accessor.
    static constexpr std::size_t Length = 24;
    using RecordView::RecordView;
    std::uint64_t allocationSize() const { return u64(0); }
    std::uint64_t endOfFile() const { return u64(8); }
    std::uint32_t numberOfLinks() const { return u32(16); }
    // Any nonzero byte reads as true, while the setters store exactly 1 or 0.
    bool deletePending() const { return u8(20) != 0; }
    bool directory() const { return u8(21) != 0; }
    void setAllocationSize(std::uint64_t value) { setU64(0, value); }
    void setEndOfFile(std::uint64_t value) { setU64(8, value); }
    void setNumberOfLinks(std::uint32_t value) { setU32(16, value); }
    void setDeletePending(bool value) { setU8(20, value ? 1 : 0); }
    void setDirectory(bool value) { setU8(21, value ? 1 : 0); }
};

struct FILE_INTERNAL_INFORMATION : RecordView {
    static constexpr std::size_t Length = 8;
    using RecordView::RecordView;
    std::uint64_t indexNumber() const { return u64(0); }
};

struct FILE_EA_INFORMATION : RecordView {
    static constexpr std::size_t Length = 4;
    using RecordView::RecordView;
    std::uint32_t eaSize() const { return u32(0); }
};

struct FILE_NETWORK_OPEN_INFORMATION : RecordView {
    // The times sit where FILE_BASIC_INFORMATION has them, but the two sizes come next, which
    // moves the attributes from 32 to 48. Bytes 52 to 55 are padding, so a setter offset cannot be
    // carried over from the basic record.
    static constexpr std::size_t Length = 56;
    using RecordView::RecordView;
    std::uint64_t creationTime() const { return u64(0); }
    std::uint64_t lastAccessTime() const { return u64(8); }
    std::uint64_t lastWriteTime() const { return u64(16); }
    std::uint64_t changeTime() const { return u64(24); }
    std::uint64_t allocationSize() const { return u64(32); }
    std::uint64_t endOfFile() const { return u64(40); }
    std::uint32_t fileAttributes() const { return u32(48); }
    void setCreationTime(std::uint64_t value) { setU64(0, value); }
    void setLastAccessTime(std::uint64_t value) { setU64(8, value); }
    void setLastWriteTime(std::uint64_t value) { setU64(16, value); }
    void setChangeTime(std::uint64_t value) { setU64(24, value); }
    void setAllocationSize(std::uint64_t value) { setU64(32, value); }
    void setEndOfFile(std::uint64_t value) { setU64(40, value); }
    void setFileAttributes(std::uint32_t value) { setU32(48, value); }
};

struct FILE_ATTRIBUTE_TAG_INFORMATION : RecordView {
    static constexpr std::size_t Length = 8;
    using RecordView::RecordView;
    std::uint32_t fileAttributes() const { return u32(0); }
    std::uint32_t reparseTag() const { return u32(4); }
    void setFileAttributes(std::uint32_t value) { setU32(0, value); }
    void setReparseTag(std::uint32_t value) { setU32(4, value); }
};

// The label follows the fixed part; the record is 18 bytes plus the label bytes.
struct FILE_FS_VOLUME_INFORMATION : RecordView {
    // The flag at 16 is followed by one padding byte, and the label starts at 18 without rounding
    // up to 8. A label of 5 two-byte characters has a length field of 10 and makes the record 28
    // bytes.
    static constexpr std::size_t LabelAt = 18;
    using RecordView::RecordView;
    std::uint64_t volumeCreationTime() const { return u64(0); }
    std::uint32_t volumeSerialNumber() const { return u32(8); }
    std::uint32_t volumeLabelLength() const { return u32(12); }
    bool supportsObjects() const { return u8(16) != 0; }
    // Takes its length from the record itself, so the field at 12 must be valid first;
    // setVolumeLabel writes both.
    std::wstring volumeLabel() const { return text(LabelAt, volumeLabelLength()); }
    void setVolumeCreationTime(std::uint64_t value) { setU64(0, value); }
    void setVolumeSerialNumber(std::uint32_t value) { setU32(8, value); }
    void setSupportsObjects(bool value) { setU8(16, value ? 1 : 0); }
    // Copies the label's UTF-16LE bytes as given (a caller may cut them to its buffer) and sets
    // their length.
    void setVolumeLabel(std::span<const std::uint8_t> utf16le);
};

struct FILE_FS_SIZE_INFORMATION : RecordView {
    // Sizes are counted in allocation units, not bytes: 1000 units of 8 sectors with 512 bytes
    // each stand for 1000 * 8 * 512 = 4096000 bytes. All the factors must therefore be set
    // together to agree.
    static constexpr std::size_t Length = 24;
    using RecordView::RecordView;
    std::uint64_t totalAllocationUnits() const { return u64(0); }
    std::uint64_t availableAllocationUnits() const { return u64(8); }
    std::uint32_t sectorsPerAllocationUnit() const { return u32(16); }
    std::uint32_t bytesPerSector() const { return u32(20); }
    void setTotalAllocationUnits(std::uint64_t value) { setU64(0, value); }
    void setAvailableAllocationUnits(std::uint64_t value) { setU64(8, value); }
    void setSectorsPerAllocationUnit(std::uint32_t value) { setU32(16, value); }
    void setBytesPerSector(std::uint32_t value) { setU32(20, value); }
};

struct FILE_FS_DEVICE_INFORMATION : RecordView {
    static constexpr std::size_t Length = 8;
    using RecordView::RecordView;
    std::uint32_t deviceType() const { return u32(0); }
    std::uint32_t characteristics() const { return u32(4); }
    void setDeviceType(std::uint32_t value) { setU32(0, value); }
    void setCharacteristics(std::uint32_t value) { setU32(4, value); }
};

// The file-system name follows the fixed part; the record is 12 bytes plus the name bytes.
struct FILE_FS_ATTRIBUTE_INFORMATION : RecordView {
    // Three 4-byte fields come first. The name "NTFS" takes 8 bytes, so its record is 20 bytes
    // long and the field at 8 holds 8.
    static constexpr std::size_t NameAt = 12;
    using RecordView::RecordView;
    std::uint32_t fileSystemAttributes() const { return u32(0); }
    // Signed, unlike its neighbours, hence i32 and setI32.
    std::int32_t maximumComponentNameLength() const { return i32(4); }
    std::uint32_t fileSystemNameLength() const { return u32(8); }
    std::wstring fileSystemName() const { return text(NameAt, fileSystemNameLength()); }
    void setFileSystemAttributes(std::uint32_t value) { setU32(0, value); }
    void setMaximumComponentNameLength(std::int32_t value) { setI32(4, value); }
    void setFileSystemName(std::span<const std::uint8_t> utf16le);
};

// Read from SETFILEINFO requests. The new name is a full path inside the share.
struct FILE_RENAME_INFORMATION : RecordView {
    // The padded size of the fixed part, larger than NameAt: the name begins inside the last 4 of
    // these 16 bytes. Use NameAt, not Length, to find the name.
    static constexpr std::size_t Length = 16;
    static constexpr std::size_t NameAt = 12;
    using RecordView::RecordView;
    bool replaceIfExists() const { return u8(0) != 0; }
    std::uint32_t fileNameLength() const { return u32(8); }
    // Drive::ERecordRange when the name runs past the record.
    std::wstring fileName() const { return text(NameAt, fileNameLength()); }
    // The order matters: the first check makes sure the length field at 8 can be read before the
    // second uses it to bound the name. A name of 20 bytes needs a record of 12 + 20 = 32 bytes;
    // one of 2 bytes would end at 14 but still needs the full 16. Check this before calling
    // fileName on a received request.
    bool wellFormed() const { return holds(0, Length) && holds(NameAt, fileNameLength()); }
    void setReplaceIfExists(bool value) { setU8(0, value ? 1 : 0); }
    // setText writes the characters and its result becomes the length field, so text and count
    // change in one step.
    void setFileName(const std::wstring& value) { setU32(8, setText(NameAt, value)); }
};

struct FILE_DISPOSITION_INFORMATION : RecordView {
    // A single flag byte, so there is no padding to allow for.
    static constexpr std::size_t Length = 1;
    using RecordView::RecordView;
    bool deleteFile() const { return u8(0) != 0; }
    void setDeleteFile(bool value) { setU8(0, value ? 1 : 0); }
};

struct FILE_END_OF_FILE_INFORMATION : RecordView {
    // The new size is an absolute position in bytes, not a change to the current one.
    static constexpr std::size_t Length = 8;
    using RecordView::RecordView;
    std::uint64_t endOfFile() const { return u64(0); }
    void setEndOfFile(std::uint64_t value) { setU64(0, value); }
};

} // namespace Drive
