#pragma once
// The request records of the request device, one per request type. Every request starts with the
// common header {+0 type, +4 a field no one reads, +8 user id}; a record is at least its type's
// MinimumLength long (the fixed part, with the first byte of a trailing counted part where it has
// one). Names and paths are UTF-16LE without terminator, preceded by their byte length.
//
// The counted parts (paths, pattern, information record, write data) carry lengths and offsets of
// the sender's choosing: wellFormed() tells whether every one of them lies inside the bytes
// received, and their accessors raise Drive::ERecordRange rather than read past the end.
//
// Setters and the sizeFor helpers serve the side that builds requests (the redirector's stand-in
// and the tests).

#include <cstdint>
#include <span>
#include <string>

#include "KoviCore/Drive/RecordView.h"

enum KoviRequestType : std::uint32_t {
    KOVI_REQUEST_QUERYDIR = 0,
    KOVI_REQUEST_QUERYVOLUME = 1,
    KOVI_REQUEST_QUERYFILE = 2,
    KOVI_REQUEST_SETFILEINFO = 3,
    KOVI_REQUEST_CREATEFILE = 4,
    KOVI_REQUEST_CLOSEFILE = 5,
    KOVI_REQUEST_READFILE = 6,
    KOVI_REQUEST_WRITEFILE = 7,
};

// The common header of every request.
class KoviRequestRecord : public Drive::RecordView {
public:
    static constexpr std::size_t HeaderLength = 12;

    using RecordView::RecordView;

    std::uint32_t type() const { return u32(0); }
    std::uint32_t userId() const { return u32(8); }
    void setType(std::uint32_t value) { setU32(0, value); }
    void setUserId(std::uint32_t value) { setU32(8, value); }

protected:
    // The size of a request whose trailing part of partLength bytes starts at partOffset.
    static std::size_t sizeWith(std::size_t minimum, std::size_t partOffset, std::size_t partLength)
    {
        return partOffset + partLength > minimum ? partOffset + partLength : minimum;
    }
};

struct KOVI_RQP_CREATEFILE : KoviRequestRecord {
    static constexpr KoviRequestType Type = KOVI_REQUEST_CREATEFILE;
    static constexpr std::size_t MinimumLength = 34;
    static constexpr std::size_t PathAt = 32;

    using KoviRequestRecord::KoviRequestRecord;
    static std::size_t sizeFor(const std::wstring& path) { return sizeWith(MinimumLength, PathAt, 2 * Drive::Utf16Length(path)); }

    std::uint32_t desiredAccess() const { return u32(12); }
    std::uint32_t shareAccess() const { return u32(16); }
    std::uint32_t createDisposition() const { return u32(20); }
    std::uint32_t createOptions() const { return u32(24); }
    std::uint32_t pathLength() const { return u32(28); }
    std::wstring path() const { return text(PathAt, pathLength()); }
    bool wellFormed() const { return holds(PathAt, pathLength()); }

    void setDesiredAccess(std::uint32_t value) { setU32(12, value); }
    void setShareAccess(std::uint32_t value) { setU32(16, value); }
    void setCreateDisposition(std::uint32_t value) { setU32(20, value); }
    void setCreateOptions(std::uint32_t value) { setU32(24, value); }
    void setPath(const std::wstring& value) { setU32(28, setText(PathAt, value)); }
};

struct KOVI_RQP_CLOSEFILE : KoviRequestRecord {
    static constexpr KoviRequestType Type = KOVI_REQUEST_CLOSEFILE;
    static constexpr std::size_t MinimumLength = 16;

    using KoviRequestRecord::KoviRequestRecord;
    static std::size_t sizeFor() { return MinimumLength; }

    std::uint32_t handle() const { return u32(12); }
    bool wellFormed() const { return true; }

    void setHandle(std::uint32_t value) { setU32(12, value); }
};

struct KOVI_RQP_READFILE : KoviRequestRecord {
    static constexpr KoviRequestType Type = KOVI_REQUEST_READFILE;
    static constexpr std::size_t MinimumLength = 28;

    using KoviRequestRecord::KoviRequestRecord;
    static std::size_t sizeFor() { return MinimumLength; }

    std::uint32_t handle() const { return u32(12); }
    std::uint64_t offset() const { return u64(16); }
    std::uint32_t length() const { return u32(24); }
    bool wellFormed() const { return true; }

    void setHandle(std::uint32_t value) { setU32(12, value); }
    void setOffset(std::uint64_t value) { setU64(16, value); }
    void setLength(std::uint32_t value) { setU32(24, value); }
};

struct KOVI_RQP_WRITEFILE : KoviRequestRecord {
    static constexpr KoviRequestType Type = KOVI_REQUEST_WRITEFILE;
    static constexpr std::size_t MinimumLength = 29;
    static constexpr std::size_t DataAt = 28;

    using KoviRequestRecord::KoviRequestRecord;
    static std::size_t sizeFor(std::size_t dataLength) { return sizeWith(MinimumLength, DataAt, dataLength); }

    std::uint32_t handle() const { return u32(12); }
    std::uint64_t offset() const { return u64(16); }
    std::uint32_t length() const { return u32(24); }
    // The length() bytes to write.
    std::span<const std::uint8_t> data() const { return part(DataAt, length()); }
    bool wellFormed() const { return holds(DataAt, length()); }

    void setHandle(std::uint32_t value) { setU32(12, value); }
    void setOffset(std::uint64_t value) { setU64(16, value); }
    void setData(std::span<const std::uint8_t> value);
};

struct KOVI_RQP_QUERYFILE : KoviRequestRecord {
    static constexpr KoviRequestType Type = KOVI_REQUEST_QUERYFILE;
    static constexpr std::size_t MinimumLength = 26;
    static constexpr std::size_t PathAt = 24;

    using KoviRequestRecord::KoviRequestRecord;
    static std::size_t sizeFor(const std::wstring& path) { return sizeWith(MinimumLength, PathAt, 2 * Drive::Utf16Length(path)); }

    std::uint32_t fileInformationClass() const { return u32(12); }
    // Signed: the handler compares it as a signed number.
    std::int32_t bufferSize() const { return i32(16); }
    std::uint32_t pathLength() const { return u32(20); }
    std::wstring path() const { return text(PathAt, pathLength()); }
    bool wellFormed() const { return holds(PathAt, pathLength()); }

    void setFileInformationClass(std::uint32_t value) { setU32(12, value); }
    void setBufferSize(std::int32_t value) { setI32(16, value); }
    void setPath(const std::wstring& value) { setU32(20, setText(PathAt, value)); }
};

struct KOVI_RQP_QUERYVOLUME : KoviRequestRecord {
    static constexpr KoviRequestType Type = KOVI_REQUEST_QUERYVOLUME;
    static constexpr std::size_t MinimumLength = 24;

    using KoviRequestRecord::KoviRequestRecord;
    static std::size_t sizeFor() { return MinimumLength; }

    std::uint32_t fsInformationClass() const { return u32(12); }
    std::uint32_t bufferSize() const { return u32(16); }
    std::uint32_t deviceType() const { return u32(20); }
    bool wellFormed() const { return true; }

    void setFsInformationClass(std::uint32_t value) { setU32(12, value); }
    void setBufferSize(std::uint32_t value) { setU32(16, value); }
    void setDeviceType(std::uint32_t value) { setU32(20, value); }
};

struct KOVI_RQP_SETFILEINFO : KoviRequestRecord {
    static constexpr KoviRequestType Type = KOVI_REQUEST_SETFILEINFO;
    static constexpr std::size_t MinimumLength = 34;
    static constexpr std::size_t PathAt = 32;

    using KoviRequestRecord::KoviRequestRecord;
    // The path, then the information record right after it.
    static std::size_t sizeFor(const std::wstring& path, std::size_t informationLength)
    {
        return sizeWith(MinimumLength, PathAt, 2 * Drive::Utf16Length(path) + informationLength);
    }

    std::uint32_t fileInformationClass() const { return u32(12); }
    // Signed: the handler compares it as a signed number; a negative length names no bytes.
    std::int32_t informationLength() const { return i32(16); }
    // Counted from the first byte of the request.
    std::uint32_t informationOffset() const { return u32(20); }
    std::uint32_t handle() const { return u32(24); }
    std::uint32_t pathLength() const { return u32(28); }
    std::wstring path() const { return text(PathAt, pathLength()); }
    // The information record: informationLength() bytes at informationOffset().
    std::span<std::uint8_t> information() const;
    bool wellFormed() const;

    void setFileInformationClass(std::uint32_t value) { setU32(12, value); }
    void setHandle(std::uint32_t value) { setU32(24, value); }
    void setPath(const std::wstring& value) { setU32(28, setText(PathAt, value)); }
    // Places the information record right after the path (set the path first).
    void setInformation(std::span<const std::uint8_t> value);
    // For a sender that gets them wrong.
    void setInformationLength(std::int32_t value) { setI32(16, value); }
    void setInformationOffset(std::uint32_t value) { setU32(20, value); }
};

struct KOVI_RQP_QUERYDIR : KoviRequestRecord {
    static constexpr KoviRequestType Type = KOVI_REQUEST_QUERYDIR;
    static constexpr std::size_t MinimumLength = 58;
    static constexpr std::size_t PathAt = 56;

    using KoviRequestRecord::KoviRequestRecord;
    // The directory path, then the pattern right after it.
    static std::size_t sizeFor(const std::wstring& path, const std::wstring& pattern)
    {
        return sizeWith(MinimumLength, PathAt, 2 * (Drive::Utf16Length(path) + Drive::Utf16Length(pattern)));
    }

    std::uint32_t bufferSize() const { return u32(12); }
    std::uint32_t startIndex() const { return u32(16); }
    std::uint32_t fileInformationClass() const { return u32(20); }
    bool singleEntry() const { return u32(32) != 0; }
    // Counted from the first byte of the request; an odd offset is taken as the even one below.
    std::uint32_t patternOffset() const { return u32(44) & ~std::uint32_t{1}; }
    std::uint32_t patternLength() const { return u32(48); }
    std::wstring pattern() const { return text(patternOffset(), patternLength()); }
    std::uint32_t pathLength() const { return u32(52); }
    std::wstring path() const { return text(PathAt, pathLength()); }
    bool wellFormed() const { return holds(PathAt, pathLength()) && holds(patternOffset(), patternLength()); }

    void setBufferSize(std::uint32_t value) { setU32(12, value); }
    void setStartIndex(std::uint32_t value) { setU32(16, value); }
    void setFileInformationClass(std::uint32_t value) { setU32(20, value); }
    void setSingleEntry(bool value) { setU32(32, value ? 1 : 0); }
    void setPath(const std::wstring& value) { setU32(52, setText(PathAt, value)); }
    // Places the pattern right after the path (set the path first).
    void setPattern(const std::wstring& value);
    void setPatternOffset(std::uint32_t value) { setU32(44, value); }
};
