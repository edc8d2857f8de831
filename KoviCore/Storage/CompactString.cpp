/*
 * Packs a wide string into one heap block whose header gives both length and unit width, and
 * widens the units again on reading. Assignment from text picks the width in a first pass and
 * writes the units in a second; copies duplicate the block byte for byte, and moves hand it over.
 * A null block is the empty string, so the readers other than operator[] accept it.
 */
#include "KoviCore/Storage/CompactString.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace Sync {

namespace {

constexpr std::size_t HeaderSize = sizeof(std::uint32_t);

std::uint32_t header(const unsigned char* block) noexcept
{
    std::uint32_t value;
    std::memcpy(&value, block, HeaderSize);
    return value;
}

std::size_t widthOf(std::uint32_t header) noexcept
{
    return std::size_t(1) << (header & 3u);
}

std::size_t blockSize(const unsigned char* block) noexcept
{
    const std::uint32_t h = header(block);
    return HeaderSize + (h >> 2) * widthOf(h);
}

} // namespace

CompactString::CompactString(const std::wstring& text)
{
    *this = text;
}

CompactString::CompactString(const CompactString& other)
{
    if (other.block_) {
        const std::size_t bytes = blockSize(other.block_);
        block_ = new unsigned char[bytes];
        std::memcpy(block_, other.block_, bytes);
    }
}

CompactString& CompactString::operator=(const CompactString& other)
{
    if (this != &other) {
        // The copy is made before the old block is freed, so a failed allocation leaves this
        // string unchanged.
        CompactString copy(other);
        *this = std::move(copy);
    }
    return *this;
}

CompactString& CompactString::operator=(CompactString&& other) noexcept
{
    if (this != &other) {
        delete[] block_;
        block_ = other.block_;
        other.block_ = nullptr;
    }
    return *this;
}

CompactString& CompactString::operator=(const std::wstring& text)
{
    unsigned char* block = nullptr;
    if (!text.empty()) {
        std::uint32_t code = 0;
        for (wchar_t c : text) {
            const auto u = static_cast<std::uint32_t>(c);
            if (u > 0xFFFF) {
                code = 2;
                break;
            }
            // No break here: a later character may still need four bytes, whereas code 2 cannot be
            // exceeded.
            if (u > 0xFF)
                code = 1;
        }
        const std::size_t width = std::size_t(1) << code;
        // The width code takes two of the header's 32 bits, which leaves 30 for the length.
        if (text.size() > (UINT32_MAX >> 2))
            throw std::length_error("CompactString: text too long");
        // "abc" gives 3 << 2 | 0 = 12 and a block of 4 + 3 bytes; two characters of which one is
        // U+03A9 give 2 << 2 | 1 = 9 and 4 + 2 * 2 bytes.
        const std::uint32_t h = (static_cast<std::uint32_t>(text.size()) << 2) | code;
        block = new unsigned char[HeaderSize + text.size() * width];
        std::memcpy(block, &h, HeaderSize);
        unsigned char* out = block + HeaderSize;
        for (wchar_t c : text) {
            const auto u = static_cast<std::uint32_t>(c);
            if (width == 1) {
                *out = static_cast<unsigned char>(u);
            } else if (width == 2) {
                const auto v = static_cast<std::uint16_t>(u);
                std::memcpy(out, &v, 2);
            } else {
                std::memcpy(out, &u, 4);
            }
            out += width;
        }
    }
    // Freed only once the new block is complete: a text too long or a failed allocation throws
    // above and keeps the old value.
    delete[] block_;
    block_ = block;
    return *this;
}

CompactString::~CompactString()
{
    delete[] block_;
}

std::size_t CompactString::size() const noexcept
{
    return block_ ? header(block_) >> 2 : 0;
}

// The string must not be empty and index must be below size(): neither is checked, and a null
// block would be read for its header.
wchar_t CompactString::operator[](std::size_t index) const noexcept
{
    const std::size_t width = widthOf(header(block_));
    const unsigned char* at = block_ + HeaderSize + index * width;
    if (width == 1)
        return static_cast<wchar_t>(*at);
    if (width == 2) {
        std::uint16_t v;
        std::memcpy(&v, at, 2);
        return static_cast<wchar_t>(v);
    }
    std::uint32_t v;
    std::memcpy(&v, at, 4);
    return static_cast<wchar_t>(v);
}

std::wstring CompactString::str() const
{
    return visit([](const auto* chars, std::size_t n) {
        std::wstring result(n, L'\0');
        for (std::size_t i = 0; i < n; ++i)
            result[i] = static_cast<wchar_t>(chars[i]);
        return result;
    });
}

bool CompactString::operator==(const std::wstring& text) const noexcept
{
    return *this == std::wstring_view(text);
}

bool CompactString::operator==(std::wstring_view text) const noexcept
{
    // Compares exactly, letter case included, by widening each stored unit; the empty string
    // arrives as a null pointer with n = 0, so the loop does not touch it.
    return visit([&](const auto* chars, std::size_t n) {
        if (n != text.size())
            return false;
        for (std::size_t i = 0; i < n; ++i)
            if (static_cast<wchar_t>(chars[i]) != text[i])
                return false;
        return true;
    });
}

bool CompactString::operator==(const CompactString& other) const noexcept
{
    // With a null block on either side, the two are equal only if both are null, that is, both
    // empty.
    if (!block_ || !other.block_)
        return block_ == other.block_;
    // Equal sizes keep memcmp inside both blocks. The header is compared too: four one-byte
    // characters and two two-byte ones both take 8 bytes, but their headers are 16 and 9.
    const std::size_t bytes = blockSize(block_);
    // One text has one encoding: the narrowest width its characters allow.
    return bytes == blockSize(other.block_) && std::memcmp(block_, other.block_, bytes) == 0;
}

} // namespace Sync
