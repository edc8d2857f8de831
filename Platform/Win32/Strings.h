#pragma once
// Conversions between the wide strings of the code (32-bit wchar_t, UTF-32 here), UTF-8 and
// UTF-16. Bytes that leave the process are UTF-8 unless their format is UTF-16 by definition;
// these are the only places where the encodings meet.

#include <string>

namespace Platform {

// Invalid input (a lone surrogate, a code point past U+10FFFF, malformed UTF-8) becomes U+FFFD.
std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& bytes);

std::u16string WideToUtf16(const std::wstring& text);
std::wstring Utf16ToWide(const std::u16string& text);

// UTF-16 little-endian bytes of a wide text, without byte-order mark.
std::string WideToUtf16LE(const std::wstring& text);

// Each byte becomes the character of the same number (the Windows "widen each byte" rule).
std::wstring WidenBytes(const std::string& bytes);
// Keeps the low byte of each character.
std::string NarrowLowBytes(const std::wstring& text);

} // namespace Platform

namespace Platform {

// The one case folding of names compared "ignoring case under the locale": lower case by the
// Unicode rules of the C.UTF-8 locale, whatever locale the process runs under.
wchar_t FoldCase(wchar_t c);

} // namespace Platform
