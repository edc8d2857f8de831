#pragma once
// GUIDs with the layout and the text forms that COM gives them: class, interface and library
// identifiers, the client identifier the service makes, and the registry form with braces.

#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Win32/Types.h"

struct GUID {
    DWORD Data1 = 0;
    WORD Data2 = 0;
    WORD Data3 = 0;
    BYTE Data4[8] = {};
};

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPOLESTR = wchar_t*;

constexpr bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}

constexpr bool operator<(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1)
        return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2)
        return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3)
        return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return a.Data4[i] < b.Data4[i];
    return false;
}

inline constexpr GUID GUID_NULL{};
inline constexpr IID IID_NULL{};

// Well-known interface identifiers, with the values COM gives them.
inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IConnectionPointContainer{
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// A new random (version 4) GUID. E_FAIL only when the system gives no random bytes.
HRESULT CoCreateGuid(GUID* guid);

// The registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hexadecimal), terminated.
// Returns the characters written, terminator included (39), or 0 when the buffer is null or
// holds fewer than 39 characters.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int size);

namespace Platform::Com {

// The registry form of StringFromGUID2 as a string.
std::wstring GuidToString(const GUID& guid);

// Reads the registry form (braces required, either case of hexadecimal); nothing for any other
// text.
std::optional<GUID> GuidFromString(std::wstring_view text);

} // namespace Platform::Com

template <>
struct std::hash<GUID> {
    std::size_t operator()(const GUID& guid) const noexcept
    {
        std::size_t value = guid.Data1;
        value = value * 31 + guid.Data2;
        value = value * 31 + guid.Data3;
        for (BYTE b : guid.Data4)
            value = value * 31 + b;
        return value;
    }
};
