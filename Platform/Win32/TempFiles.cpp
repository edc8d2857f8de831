// Temporary folders and files. Names are never predictable (mkostemps), files are made 0600, so a
// temporary file is safe also in a folder that other users can write.

#include "Platform/Win32/Files.h"

#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/FilesInternal.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Strings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <string_view>
#include <unistd.h>

using namespace Platform::FilesInternal;

namespace {

// As Windows ends the names it makes with ".TMP": the owner of a folder can tell its own leftovers
// from other files.
constexpr std::wstring_view TempSuffix = L".tmp";
// What mkostemps puts in place of the six X.
constexpr std::size_t RandomLength = 6;

bool isRandomCharacter(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
}

// The file's full name, or empty with the last error set.
std::wstring makeTempFile(LPCWSTR folder, LPCWSTR prefix)
{
    if (!folder || !*folder) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::wstring();
    }
    // Windows takes the first three characters of the prefix.
    const std::wstring shortPrefix = std::wstring(prefix ? prefix : L"").substr(0, 3);
    if (shortPrefix.find(L'/') != std::wstring::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::wstring();
    }
    std::string name = nativeBytes(folder);
    if (name.back() != '/')
        name += '/';
    name += Platform::WideToUtf8(shortPrefix + std::wstring(RandomLength, L'X') + std::wstring(TempSuffix));
    const int fd = ::mkostemps(name.data(), static_cast<int>(TempSuffix.size()), O_CLOEXEC);
    if (fd < 0) {
        failAt(errno, name);
        return std::wstring();
    }
    ::close(fd);
    SetLastError(ERROR_SUCCESS);
    return Platform::Utf8ToWide(name);
}

} // namespace

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer)
{
    const std::wstring folder = Platform::TempFolder();
    if (!buffer || bufferLength <= folder.size()) {
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(folder.size() + 1);
    }
    std::wmemcpy(buffer, folder.data(), folder.size());
    buffer[folder.size()] = L'\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(folder.size());
}

UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName)
{
    if (unique != 0 || !tempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::wstring name = makeTempFile(pathName, prefixString);
    if (name.empty())
        return 0;
    if (name.size() >= MAX_PATH) {
        ::unlink(nativeBytes(name).c_str());
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    std::wmemcpy(tempFileName, name.data(), name.size());
    tempFileName[name.size()] = L'\0';
    // Windows returns the number it put in the name; here the name has letters, so any number
    // that is not 0 says "created".
    const auto number = static_cast<UINT>(std::hash<std::wstring>{}(name) & 0xFFFF);
    return number == 0 ? 1 : number;
}

namespace Platform {

std::wstring TempFolder()
{
    // $TMPDIR belongs to the process's user; a thread acting for another user does not use it.
    std::wstring folder = L"/tmp";
    const char* configured = std::getenv("TMPDIR");
    if (!IsImpersonating() && configured && configured[0] == '/')
        folder = Utf8ToWide(configured);
    if (folder.back() != L'/')
        folder += L'/';
    return folder;
}

std::wstring MakeTempFile(const std::wstring& folder, const std::wstring& prefix)
{
    return makeTempFile(folder.c_str(), prefix.c_str());
}

bool IsTempFileName(const std::wstring& fileName)
{
    const std::size_t shortest = RandomLength + TempSuffix.size();
    if (fileName.size() < shortest || fileName.size() > 3 + shortest || !fileName.ends_with(TempSuffix) ||
        fileName.find(L'/') != std::wstring::npos)
        return false;
    const auto random = fileName.end() - static_cast<std::ptrdiff_t>(shortest);
    return std::all_of(random, random + static_cast<std::ptrdiff_t>(RandomLength), isRandomCharacter);
}

} // namespace Platform
