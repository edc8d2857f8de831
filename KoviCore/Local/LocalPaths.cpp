/*
 * Checks entry names as plain strings, without touching the disk. IsStorableName first demands
 * what IsSafePathElement does, then refuses further characters, endings and device names, so a
 * storable name is also a safe element.
 */
#include "KoviCore/Local/LocalPaths.h"

#include <array>

namespace Sync {

namespace {

bool isControl(wchar_t c)
{
    return c < 0x20 || c == 0x7f;
}

wchar_t asciiUpper(wchar_t c)
{
    return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// Windows reserves these device names with any extension ("nul.txt" too), in any case.
bool isReservedDeviceName(const std::wstring& name)
{
    // Cut at the first dot, then stripped of blanks at the end: "nul.tar.gz" gives "nul" and "con
    // .txt" gives "con". Without a dot, find returns npos and the whole name is taken.
    std::wstring stem = name.substr(0, name.find(L'.'));
    while (!stem.empty() && stem.back() == L' ')
        stem.pop_back();
    for (wchar_t& c : stem)
        c = asciiUpper(c);
    static const std::array<const wchar_t*, 4> plain = {L"CON", L"PRN", L"AUX", L"NUL"};
    for (const wchar_t* reserved : plain)
        if (stem == reserved)
            return true;
    // COM1 to COM9 match, and LPT likewise; COM0 and COM10 do not.
    if (stem.size() == 4 && (stem.compare(0, 3, L"COM") == 0 || stem.compare(0, 3, L"LPT") == 0) &&
        stem[3] >= L'1' && stem[3] <= L'9')
        return true;
    return false;
}

} // namespace

bool IsSafePathElement(const std::wstring& name)
{
    if (name.empty() || name == L"." || name == L"..")
        return false;
    for (wchar_t c : name)
        if (isControl(c) || c == L'/' || c == L'\\')
            return false;
    return true;
}

bool IsStorableName(const std::wstring& name)
{
    if (!IsSafePathElement(name))
        return false;
    for (wchar_t c : name)
        switch (c) {
        case L':':
        case L'*':
        case L'?':
        case L'"':
        case L'<':
        case L'>':
        case L'|':
            return false;
        default:
            break;
        }
    // back() needs a non-empty name, which IsSafePathElement has ensured above.
    if (name.back() == L'.' || name.back() == L' ')
        return false;
    return !isReservedDeviceName(name);
}

} // namespace Sync
