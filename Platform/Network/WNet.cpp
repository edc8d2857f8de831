/*
 * Keeps an in-memory map from user and drive letter to share name, behind calls that add, remove
 * and look up one entry. Arguments are checked before the shared mutex is taken, and a remote name
 * is checked for its form only, with no server contacted. The user is read anew in each call, so a
 * thread that changes identity in between works on different entries.
 */
#include "Platform/Network/WNet.h"

#include <sys/types.h>

#include <cwctype>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"

namespace {

std::mutex tableLock;
// (uid, upper-case letter) -> remote name.
std::map<std::pair<uid_t, wchar_t>, std::wstring> table;

// The upper-case letter of "X:", or 0.
wchar_t letterOf(LPCWSTR name)
{
    // The order matters: each character is read only once the one before it is known not to be the
    // terminator. "k:" gives 'K', while "K:\" gives 0.
    if (!name || !std::iswalpha(static_cast<wint_t>(name[0])) || name[0] > 0x7f || name[1] != L':' || name[2] != 0)
        return 0;
    return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(name[0])));
}

uid_t actingUid()
{
    return Platform::CurrentThreadIdentity()->uid;
}

// \\server\share: both parts present, nothing after the share.
bool isShareName(LPCWSTR name)
{
    if (!name)
        return false;
    const std::wstring text(name);
    if (text.size() < 5 || text.compare(0, 2, L"\\\\") != 0)
        return false;
    // The search starts past the leading pair, so \\a\b finds index 3; an index of 2 would mean an
    // empty server name.
    const std::size_t slash = text.find(L'\\', 2);
    return slash != std::wstring::npos && slash > 2 && slash + 1 < text.size() &&
           text.find(L'\\', slash + 1) == std::wstring::npos;
}

} // namespace

DWORD WNetAddConnection3W(void*, NETRESOURCEW* resource, LPCWSTR, LPCWSTR, DWORD)
{
    if (!resource || !resource->lpLocalName || !resource->lpRemoteName)
        return ERROR_INVALID_PARAMETER;
    const wchar_t letter = letterOf(resource->lpLocalName);
    if (!letter)
        return ERROR_BAD_DEVICE;
    if (!isShareName(resource->lpRemoteName))
        return ERROR_BAD_NET_NAME;
    std::lock_guard<std::mutex> lock(tableLock);
    // emplace leaves an existing entry untouched, so repeating even the same remote name reports
    // ERROR_ALREADY_ASSIGNED.
    const bool added = table.emplace(std::make_pair(actingUid(), letter), resource->lpRemoteName).second;
    return added ? ERROR_SUCCESS : ERROR_ALREADY_ASSIGNED;
}

DWORD WNetCancelConnection2W(LPCWSTR name, DWORD, BOOL)
{
    const wchar_t letter = letterOf(name);
    if (!letter)
        return name ? ERROR_NOT_CONNECTED : ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(tableLock);
    return table.erase(std::make_pair(actingUid(), letter)) ? ERROR_SUCCESS : ERROR_NOT_CONNECTED;
}

DWORD WNetGetConnectionW(LPCWSTR localName, LPWSTR remoteName, DWORD* length)
{
    if (!length)
        return ERROR_INVALID_PARAMETER;
    const wchar_t letter = letterOf(localName);
    if (!letter)
        return localName ? ERROR_BAD_DEVICE : ERROR_INVALID_PARAMETER;
    std::wstring remote;
    {
        std::lock_guard<std::mutex> lock(tableLock);
        const auto found = table.find(std::make_pair(actingUid(), letter));
        if (found == table.end())
            return ERROR_NOT_CONNECTED;
        remote = found->second;
    }
    // Counts the terminator: \\a\b needs 6, so a length of 5 is answered with 6 and nothing is
    // copied.
    const DWORD needed = static_cast<DWORD>(remote.size() + 1);
    if (!remoteName || *length < needed) {
        *length = needed;
        return ERROR_MORE_DATA;
    }
    // wstring::copy writes no terminator, hence the separate store after it.
    remote.copy(remoteName, remote.size());
    remoteName[remote.size()] = 0;
    return ERROR_SUCCESS;
}
