#include "KoviUtility/UrlEscape.h"

#include <cstring>

#include "Platform/Win32/Strings.h"

namespace KoviUtils {

namespace {

const char HexDigits[] = "0123456789ABCDEF";

bool isKept(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    return c != '\0' && std::strchr("!*'();@&=+$/,[].", c) != nullptr;
}

// The value of a hexadecimal digit in either case, or -1.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

std::string UrlEncode(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isKept(byte)) {
            result += c;
        } else {
            result += '%';
            result += HexDigits[byte / 16];
            result += HexDigits[byte % 16];
        }
    }
    return result;
}

std::string UrlDecode(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                result += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        // Includes a '%' that starts no escape: it is kept as it stands and the characters
        // after it are read afresh.
        result += text[i];
    }
    return result;
}

std::wstring UrlDecodeUtf8(const std::string& text)
{
    return Platform::Utf8ToWide(UrlDecode(text));
}

std::wstring UrlDecodeWide(const std::wstring& text)
{
    // An href should be ASCII; UTF-8 keeps any character beyond ASCII intact, where keeping
    // the low byte of each would garble it.
    return UrlDecodeUtf8(Platform::WideToUtf8(text));
}

} // namespace KoviUtils
