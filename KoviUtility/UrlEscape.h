#pragma once
// Escaping of storage paths inside URLs (request lines, the Destination header, hrefs of
// property replies). The functions work on bytes; callers give and expect UTF-8.

#include <string>

namespace KoviUtils {

// Keeps ASCII letters, digits and "!*'();@&=+$/,[]." ('/' stays a separator); every other byte
// becomes %XX with upper-case digits.
std::string UrlEncode(const std::string& text);
// Turns %XX (either case) back into its byte. A '%' without two hexadecimal digits after it is
// copied unchanged.
std::string UrlDecode(const std::string& text);
// UrlDecode, then the bytes read as UTF-8; invalid sequences become U+FFFD.
std::wstring UrlDecodeUtf8(const std::string& text);
// An href as the XML reader gives it: narrowed to UTF-8, then UrlDecodeUtf8.
std::wstring UrlDecodeWide(const std::wstring& text);

} // namespace KoviUtils
