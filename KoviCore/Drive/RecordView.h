#pragma once
// The base of every record that crosses the request device: a view over bytes that belong to
// someone else (a request body, a zero-filled response buffer) with little-endian fields at fixed
// offsets. Records are never overlaid by packed structures: each field is read and written byte by
// byte, so the layout holds on any host and an offset the sender got wrong cannot reach past the
// bytes received. Every access is checked against the view's size.
//
// Reading needs only a const view; the setters serve the side that builds a record.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "KoviUtility/KoviException.h"

namespace Drive {

// A field or counted part that lies past the end of its record. Code: STATUS_INVALID_PARAMETER.
struct ERecordRange : KoviException {
    ERecordRange(std::uint64_t offset, std::uint64_t length, std::size_t size);
};

class RecordView {
public:
    RecordView() = default;
    explicit RecordView(std::span<std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

    // True when length bytes from offset lie inside the record; computed without overflow, so
    // any 32-bit or 64-bit pair the sender chose can be asked.
    bool holds(std::uint64_t offset, std::uint64_t length) const
    {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }

protected:
    std::uint8_t u8(std::size_t at) const { return part(at, 1)[0]; }
    std::uint32_t u32(std::size_t at) const;
    std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }
    std::uint64_t u64(std::size_t at) const;

    void setU8(std::size_t at, std::uint8_t value) { writablePart(at, 1)[0] = value; }
    void setU32(std::size_t at, std::uint32_t value);
    void setI32(std::size_t at, std::int32_t value) { setU32(at, static_cast<std::uint32_t>(value)); }
    void setU64(std::size_t at, std::uint64_t value);

    // The bytes [offset, offset + length); ERecordRange when they run past the end.
    std::span<const std::uint8_t> part(std::uint64_t offset, std::uint64_t length) const;
    std::span<std::uint8_t> writablePart(std::uint64_t offset, std::uint64_t length);
    // The same bytes for a nested record view (an information record, a directory entry): like a
    // std::span, a const view does not make the bytes it points at const.
    std::span<std::uint8_t> slice(std::uint64_t offset, std::uint64_t length) const;
    // All bytes from offset to the end (empty at the end, ERecordRange past it).
    std::span<std::uint8_t> tail(std::size_t offset) const;

    // UTF-16LE text of byteLength bytes at offset: byteLength / 2 code units, an odd last byte
    // ignored.
    std::wstring text(std::uint64_t offset, std::uint64_t byteLength) const;
    // Writes the UTF-16LE units of the text at offset; returns the byte count written.
    std::uint32_t setText(std::size_t offset, const std::wstring& value);

private:
    std::span<std::uint8_t> bytes_;
};

// The UTF-16LE bytes of a text and its length in UTF-16 code units.
std::string Utf16Bytes(const std::wstring& text);
std::size_t Utf16Length(const std::wstring& text);

} // namespace Drive
