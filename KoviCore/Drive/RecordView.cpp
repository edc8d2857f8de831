/*
 * Turns offsets into checked spans and builds the number and text fields on top of them. Reads of
 * fields go through part and writes through writablePart, and both ask holds first, so a bad
 * offset throws before a byte is touched. The spans point into the owner's bytes, which must
 * outlive them.
 */
#include "KoviCore/Drive/RecordView.h"

#include <algorithm>
#include <cstring>

#include "Platform/Win32/NtStatus.h"
#include "Platform/Win32/Strings.h"

namespace Drive {

ERecordRange::ERecordRange(std::uint64_t offset, std::uint64_t length, std::size_t size)
    : KoviException(KoviUtils::formatText(KoviUtils::MaxExceptionMessageLength,
                                          L"Record part of %d bytes at %d lies past the end of %d bytes", length,
                                          offset, size),
                    STATUS_INVALID_PARAMETER)
{
}

std::span<const std::uint8_t> RecordView::part(std::uint64_t offset, std::uint64_t length) const
{
    // Checked in 64 bits before the casts below; what passes is no larger than the view, so
    // narrowing to size_t loses nothing.
    if (!holds(offset, length))
        KOVI_THROW(ERecordRange(offset, length, bytes_.size()));
    return std::span<const std::uint8_t>(bytes_).subspan(static_cast<std::size_t>(offset),
                                                          static_cast<std::size_t>(length));
}

std::span<std::uint8_t> RecordView::writablePart(std::uint64_t offset, std::uint64_t length)
{
    return slice(offset, length);
}

std::span<std::uint8_t> RecordView::slice(std::uint64_t offset, std::uint64_t length) const
{
    if (!holds(offset, length))
        KOVI_THROW(ERecordRange(offset, length, bytes_.size()));
    return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

std::span<std::uint8_t> RecordView::tail(std::size_t offset) const
{
    if (offset > bytes_.size())
        KOVI_THROW(ERecordRange(offset, 0, bytes_.size()));
    return bytes_.subspan(offset);
}

std::uint32_t RecordView::u32(std::size_t at) const
{
    const auto b = part(at, 4);
    // Lowest byte first: 78 56 34 12 reads as 0x12345678. Each byte is widened before its shift,
    // since a plain byte would be promoted to signed int and 0x80 or more shifted by 24 would
    // reach the sign bit.
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::uint64_t RecordView::u64(std::size_t at) const
{
    return static_cast<std::uint64_t>(u32(at)) | static_cast<std::uint64_t>(u32(at + 4)) << 32;
}

void RecordView::setU32(std::size_t at, std::uint32_t value)
{
    auto b = writablePart(at, 4);
    for (int i = 0; i < 4; ++i)
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

void RecordView::setU64(std::size_t at, std::uint64_t value)
{
    writablePart(at, 8); // the whole field or nothing
    setU32(at, static_cast<std::uint32_t>(value));
    setU32(at + 4, static_cast<std::uint32_t>(value >> 32));
}

std::wstring RecordView::text(std::uint64_t offset, std::uint64_t byteLength) const
{
    // The odd byte is dropped before the range check: a length of 7 asks for 6 bytes, giving 3
    // units, and passes even if the seventh lies past the end.
    const auto b = part(offset, byteLength & ~std::uint64_t{1});
    std::u16string units(b.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(b[2 * i] | b[2 * i + 1] << 8);
    return Platform::Utf16ToWide(units);
}

std::uint32_t RecordView::setText(std::size_t offset, const std::wstring& value)
{
    const std::string bytes = Utf16Bytes(value);
    // Takes the whole range before copying, so a text that does not fit throws and leaves the
    // record unchanged.
    auto target = writablePart(offset, bytes.size());
    std::memcpy(target.data(), bytes.data(), bytes.size());
    return static_cast<std::uint32_t>(bytes.size());
}

std::string Utf16Bytes(const std::wstring& text)
{
    return Platform::WideToUtf16LE(text);
}

// Counts units, not wchar_t: where wchar_t has 32 bits, a character above U+FFFF is one element
// but two units. The sizeFor helpers double this count, so it has to match the bytes setText
// writes.
std::size_t Utf16Length(const std::wstring& text)
{
    return Platform::WideToUtf16(text).size();
}

} // namespace Drive
