#pragma once
// A wide string kept in as few bytes as its characters allow: one byte per character when all
// are below U+0100, two when all are in the Basic Multilingual Plane, four otherwise. A file list
// holds a name per State and an id per File for every synchronised entry of a user, millions of
// them, where a std::wstring costs 32 bytes plus four bytes a character.
//
// Immutable once made; assigning replaces the whole block. The empty string allocates nothing.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace Sync {

class CompactString {
public:
    CompactString() noexcept = default;
    explicit CompactString(const std::wstring& text);
    CompactString(const CompactString& other);
    CompactString(CompactString&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    CompactString& operator=(const CompactString& other);
    CompactString& operator=(CompactString&& other) noexcept;
    CompactString& operator=(const std::wstring& text);
    ~CompactString();

    bool empty() const noexcept { return block_ == nullptr; }
    std::size_t size() const noexcept;
    wchar_t operator[](std::size_t index) const noexcept;
    std::wstring str() const;

    bool operator==(const std::wstring& text) const noexcept;
    bool operator==(std::wstring_view text) const noexcept;
    bool operator==(const CompactString& other) const noexcept;

    // Calls visit(chars, size) once with the characters as stored: chars points to uint8_t,
    // uint16_t or uint32_t units. Loops over a name then run on the narrow units directly.
    template <class Visit>
    decltype(auto) visit(Visit&& visit) const
    {
        if (!block_)
            return visit(static_cast<const std::uint8_t*>(nullptr), std::size_t(0));
        std::uint32_t header;
        std::memcpy(&header, block_, sizeof header);
        const std::size_t size = header >> 2;
        const unsigned char* chars = block_ + sizeof header;
        switch (header & 3u) {
        case 0:
            return visit(reinterpret_cast<const std::uint8_t*>(chars), size);
        case 1:
            return visit(reinterpret_cast<const std::uint16_t*>(chars), size);
        default:
            return visit(reinterpret_cast<const std::uint32_t*>(chars), size);
        }
    }

private:
    // The block: a 32-bit header (length << 2 | width code), then the characters.
    unsigned char* block_ = nullptr;
};

} // namespace Sync
