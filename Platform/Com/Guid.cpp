/*
 * Makes random GUIDs and converts between the struct and its braced text. Generation and parsing
 * first fill sixteen bytes in the order the text shows them, then build Data1, Data2 and Data3
 * from them with the most significant byte first, whatever the machine's own byte order.
 * StringFromGUID2 copies what GuidToString formats, and GuidFromString reads the same form back.
 */
#include "Platform/Com/Guid.h"

#include "Platform/Win32/Errors.h"

#include <sys/random.h>

#include <cerrno>
#include <cwchar>

HRESULT CoCreateGuid(GUID* guid)
{
    if (!guid)
        return E_POINTER;
    BYTE bytes[16];
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked, so each pass requests only the remainder. A
    // signal's EINTR is retried; any other error returns before guid is written.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return E_FAIL;
        }
        got += static_cast<std::size_t>(n);
    }
    // Version 4 (random), variant 1 (RFC 4122), as Windows makes them.
    bytes[6] = static_cast<BYTE>((bytes[6] & 0x0F) | 0x40);
    // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF. The fourth text
    // group therefore starts with 8, 9, A or B.
    bytes[8] = static_cast<BYTE>((bytes[8] & 0x3F) | 0x80);
    guid->Data1 = (DWORD(bytes[0]) << 24) | (DWORD(bytes[1]) << 16) | (DWORD(bytes[2]) << 8) | bytes[3];
    guid->Data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
    guid->Data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
    std::memcpy(guid->Data4, bytes + 8, 8);
    return S_OK;
}

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int size)
{
    const std::wstring text = Platform::Com::GuidToString(guid);
    if (!buffer || size < static_cast<int>(text.size() + 1))
        return 0;
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size() + 1);
}

namespace Platform::Com {

std::wstring GuidToString(const GUID& guid)
{
    // The text takes 38 characters and a terminator, so 40 is enough.
    wchar_t text[40];
    std::swprintf(text, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(guid.Data1),
                  unsigned(guid.Data2), unsigned(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

std::optional<GUID> GuidFromString(std::wstring_view text)
{
    // {8-4-4-4-12}
    if (text.size() != 38 || text.front() != L'{' || text.back() != L'}')
        return std::nullopt;
    // The length check above makes the fixed dash positions valid indexes.
    std::wstring_view body = text.substr(1, 36);
    if (body[8] != L'-' || body[13] != L'-' || body[18] != L'-' || body[23] != L'-')
        return std::nullopt;
    BYTE bytes[16];
    int count = 0;
    for (std::size_t i = 0; i < body.size();) {
        if (body[i] == L'-') {
            ++i;
            continue;
        }
        int value = 0;
        for (int k = 0; k < 2; ++k, ++i) {
            const wchar_t c = body[i];
            int digit;
            if (c >= L'0' && c <= L'9')
                digit = c - L'0';
            else if (c >= L'a' && c <= L'f')
                digit = c - L'a' + 10;
            else if (c >= L'A' && c <= L'F')
                digit = c - L'A' + 10;
            else
                return std::nullopt;
            // High digit first: "1F" gives 1, then 1 * 16 + 15 = 31.
            value = value * 16 + digit;
        }
        bytes[count++] = static_cast<BYTE>(value);
    }
    GUID guid;
    guid.Data1 = (DWORD(bytes[0]) << 24) | (DWORD(bytes[1]) << 16) | (DWORD(bytes[2]) << 8) | bytes[3];
    guid.Data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
    guid.Data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
    std::memcpy(guid.Data4, bytes + 8, 8);
    return guid;
}

} // namespace Platform::Com
