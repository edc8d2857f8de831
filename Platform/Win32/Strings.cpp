/*
 * Converts text between UTF-8, UTF-16 and wide strings that hold one code point per character, and
 * folds case. The encoders pass each character through one validity check, while the decoders
 * detect malformed sequences as they read. Either way bad input becomes U+FFFD and the conversion
 * goes on, so no error is reported to the caller. The two byte-wise helpers stand apart: they copy
 * numbers and check nothing.
 */
#include "Platform/Win32/Strings.h"
#include <cstdint>

namespace Platform {
namespace {

constexpr char32_t Replacement = 0xFFFD;

bool isSurrogate(char32_t c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

char32_t validOrReplacement(wchar_t w)
{
    // A negative wchar_t turns into a huge unsigned value here, so the upper bound catches it too.
    auto c = static_cast<char32_t>(w);
    return (c > 0x10FFFF || isSurrogate(c)) ? Replacement : c;
}

// Expects a code point that validOrReplacement has passed; it checks nothing itself. U+00E9 takes
// the two-byte branch and gives C3 A9.
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

std::string WideToUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text)
        appendUtf8(out, validOrReplacement(w));
    return out;
}

std::wstring Utf8ToWide(const std::string& bytes)
{
    std::wstring out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        if (b < 0x80) {
            out += static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        int length = 0;
        char32_t c = 0;
        // The smallest code point that needs this length. It rejects overlong forms: C0 80 decodes
        // to 0, which is below 0x80.
        char32_t minimum = 0;
        if ((b & 0xE0) == 0xC0) {
            length = 2;
            c = b & 0x1F;
            minimum = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3;
            c = b & 0x0F;
            minimum = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4;
            c = b & 0x07;
            minimum = 0x10000;
        }
        // A stray continuation byte or a lead byte from F8 up: only this byte is replaced.
        if (length == 0) {
            out += static_cast<wchar_t>(Replacement);
            ++i;
            continue;
        }
        // k counts the bytes consumed and stops at the first one that is no continuation, so E2 82
        // 41 gives one U+FFFD and then "A".
        int k = 1;
        for (; k < length && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k)
            c = (c << 6) | (p[i + k] & 0x3F);
        if (k < length || c < minimum || c > 0x10FFFF || isSurrogate(c)) {
            // Skip the lead byte and the continuation bytes that belonged to it.
            out += static_cast<wchar_t>(Replacement);
            i += k;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += length;
    }
    return out;
}

std::u16string WideToUtf16(const std::wstring& text)
{
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        char32_t c = validOrReplacement(w);
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600: the upper ten bits give D83D, the lower ten DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::wstring Utf16ToWide(const std::u16string& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The low surrogate is already part of c, so it must not be read again.
            ++i;
        } else if (isSurrogate(c)) {
            c = Replacement;
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}

std::string WideToUtf16LE(const std::wstring& text)
{
    std::u16string units = WideToUtf16(text);
    std::string out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        // Shifts and masks fix the order whatever the host's byte order: U+20AC gives AC 20.
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

std::wstring WidenBytes(const std::string& bytes)
{
    std::wstring out;
    out.reserve(bytes.size());
    // Without the unsigned step a signed char such as 0xE9 would widen to a negative value.
    for (char b : bytes)
        out += static_cast<wchar_t>(static_cast<unsigned char>(b));
    return out;
}

// Undoes WidenBytes, but loses data above U+00FF: U+0141 becomes 0x41, "A".
std::string NarrowLowBytes(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text)
        out += static_cast<char>(static_cast<std::uint32_t>(w) & 0xFF);
    return out;
}

} // namespace Platform

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace Platform {

wchar_t FoldCase(wchar_t c)
{
    // ASCII is folded without the locale object, so it works even if newlocale fails; other
    // characters then come back unchanged.
    if (c < 0x80)
        return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    // Made once and never freed: a locale object is read-only once made.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return utf8 ? static_cast<wchar_t>(::towlower_l(static_cast<wint_t>(c), utf8)) : c;
}

} // namespace Platform
