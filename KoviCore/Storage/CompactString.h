#pragma once
// A wide string kept in as few bytes as its characters allow: one byte per character when all
// are below U+0100, two when all are in the Basic Multilingual Plane, four otherwise. A file list
// holds a name per State and an id per File for every synchronised entry of a user, millions of
// them, where a std::wstring costs 32 bytes plus four bytes a character.
//
// Immutable once made; assigning replaces the whole block. The empty string allocates nothing.

#include <cstddef>
#include <cstdint>
#include <string>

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
    bool operator==(const CompactString& other) const noexcept;

private:
    // The block: a 32-bit header (length << 2 | width code), then the characters.
    unsigned char* block_ = nullptr;
};

} // namespace Sync
