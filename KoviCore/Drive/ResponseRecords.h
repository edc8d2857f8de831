#pragma once
// The response records of the request device, as views over the zero-filled buffer that the
// request dispatcher allocates for each request: a handler writes only the fields it has, the
// others read as 0. Every response but the directory query's starts with a 32-bit NTSTATUS. The
// variable responses (READFILE, QUERYFILE, QUERYVOLUME, QUERYDIR) are allocated with room for what
// the request asked and trimmed by the dispatcher to the count the handler wrote.

#include <cstdint>
#include <span>

#include "KoviCore/Drive/InformationRecords.h"
#include "KoviCore/Drive/RecordView.h"
#include "Platform/Win32/Types.h"

// The status at offset 0.
class KoviStatusResponse : public Drive::RecordView {
public:
    using RecordView::RecordView;
    NTSTATUS status() const { return i32(0); }
    void setStatus(NTSTATUS value) { setI32(0, value); }
};

struct KOVI_RSP_CREATEFILE : KoviStatusResponse {
    static constexpr std::size_t MinimumLength = 76;
    using KoviStatusResponse::KoviStatusResponse;
    std::uint32_t createAction() const { return u32(4); }
    std::uint32_t handle() const { return u32(8); }
    Drive::FILE_BASIC_INFORMATION basicInformation() const { return Drive::FILE_BASIC_INFORMATION(slice(12, 40)); }
    Drive::FILE_STANDARD_INFORMATION standardInformation() const
    {
        return Drive::FILE_STANDARD_INFORMATION(slice(52, 24));
    }
    void setCreateAction(std::uint32_t value) { setU32(4, value); }
    void setHandle(std::uint32_t value) { setU32(8, value); }
};

struct KOVI_RSP_CLOSEFILE : KoviStatusResponse {
    static constexpr std::size_t MinimumLength = 4;
    using KoviStatusResponse::KoviStatusResponse;
};

struct KOVI_RSP_SETFILEINFO : KoviStatusResponse {
    static constexpr std::size_t MinimumLength = 4;
    using KoviStatusResponse::KoviStatusResponse;
};

struct KOVI_RSP_WRITEFILE : KoviStatusResponse {
    static constexpr std::size_t MinimumLength = 8;
    using KoviStatusResponse::KoviStatusResponse;
    std::uint32_t bytesWritten() const { return u32(4); }
    void setBytesWritten(std::uint32_t value) { setU32(4, value); }
};

// The head of the responses that carry data after a count: status, count at +4, data from +8.
// Allocated as the request's length plus 9 and sent as the count plus 9 (never more than
// allocated): the one byte past the data is part of the record as the driver reads it.
class KoviCountedResponse : public KoviStatusResponse {
public:
    static constexpr std::size_t MinimumLength = 9;
    static constexpr std::size_t DataAt = 8;
    using KoviStatusResponse::KoviStatusResponse;
    std::uint32_t count() const { return u32(4); }
    void setCount(std::uint32_t value) { setU32(4, value); }
    // Every byte from +8 to the end of the allocation.
    std::span<std::uint8_t> data() const { return tail(DataAt); }
};

struct KOVI_RSP_READFILE : KoviCountedResponse {
    using KoviCountedResponse::KoviCountedResponse;
    std::uint32_t bytesRead() const { return count(); }
    void setBytesRead(std::uint32_t value) { setCount(value); }
};

struct KOVI_RSP_QUERYFILE : KoviCountedResponse {
    using KoviCountedResponse::KoviCountedResponse;
    std::uint32_t informationLength() const { return count(); }
    void setInformationLength(std::uint32_t value) { setCount(value); }
    // The information record: a view from +8 over at most length bytes of the allocation.
    template <class Record>
    Record information(std::size_t length) const
    {
        return Record(slice(DataAt, length));
    }
};

struct KOVI_RSP_QUERYVOLUME : KoviCountedResponse {
    using KoviCountedResponse::KoviCountedResponse;
    std::uint32_t informationLength() const { return count(); }
    void setInformationLength(std::uint32_t value) { setCount(value); }
    template <class Record>
    Record information(std::size_t length) const
    {
        return Record(slice(DataAt, length));
    }
};

// No status: next index, entries returned, buffer-full flag, entry bytes (unaligned), entries.
// Allocated as the request's buffer size plus 14 and sent as the entry bytes plus 14.
struct KOVI_RSP_QUERYDIR : Drive::RecordView {
    static constexpr std::size_t MinimumLength = 14;
    static constexpr std::size_t EntriesAt = 13;
    using RecordView::RecordView;
    std::uint32_t nextIndex() const { return u32(0); }
    std::uint32_t entryCount() const { return u32(4); }
    bool bufferFull() const { return u8(8) != 0; }
    std::uint32_t entryBytes() const { return u32(9); }
    std::span<std::uint8_t> entries() const { return tail(EntriesAt); }
    void setNextIndex(std::uint32_t value) { setU32(0, value); }
    void setEntryCount(std::uint32_t value) { setU32(4, value); }
    void setBufferFull(bool value) { setU8(8, value ? 1 : 0); }
    void setEntryBytes(std::uint32_t value) { setU32(9, value); }
};
