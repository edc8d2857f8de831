/*
 * Turns Win32 error codes into thrown EStorage exceptions. Both checkWin32Error overloads return
 * quietly for success, otherwise they settle the description and the code location and pass them
 * to raise, whose switch picks the exception type. The text comes from win32ErrorText, which
 * consults the thread's last error, so a check belongs directly after the failed call, before
 * another call can overwrite that state.
 */
#include "KoviCore/Local/LocalStorage.h"

#include <algorithm>

#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"

namespace Sync {

namespace {

// Codes the local file calls can report that Errors.h does not name.
constexpr DWORD ErrorBadNetName = 67;
constexpr DWORD ErrorDriveLocked = 108;
constexpr DWORD ErrorBadPathname = 161;
constexpr DWORD ErrorLockFailed = 167;

// Does not return: each case throws, and the default catches codes without a case of their own, so
// a new code surfaces as Critical until it is given one.
[[noreturn]] void raise(DWORD code, const KoviUtils::UnixPath& path, const KoviUtils::UnixPath& secondPath,
                        const std::wstring& description, const KoviUtils::CodeLocation& at)
{
    // The exceptions take a signed code, so values above 0x7FFFFFFF turn negative: 0x80070005 is
    // stored as -2147024891.
    const auto signedCode = static_cast<std::int32_t>(code);
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ErrorBadNetName:
    case ErrorBadPathname:
        throw withLocation(EStorage::NotExists(signedCode, path, secondPath, description), at);
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_IMPERSONATION_LEVEL:
        throw withLocation(EStorage::AccessDenied(signedCode, path, secondPath, description), at);
    case ERROR_INVALID_HANDLE:
        throw withLocation(EStorage::FileNotOpen(signedCode, path, description), at);
    case ERROR_NOT_SAME_DEVICE:
        // The code, both paths and the description are dropped here; a handler learns only the
        // type and the location.
        throw withLocation(EStorage::DifferentDrive(), at);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ErrorDriveLocked:
    case ErrorLockFailed:
        throw withLocation(EStorage::FileLocked(signedCode, path, secondPath, description), at);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        throw withLocation(EStorage::Exists(signedCode, path, secondPath, description), at);
    case ERROR_DISK_FULL:
        throw withLocation(EStorage::NoSpace(signedCode, path, secondPath, description), at);
    case ERROR_DIRECTORY:
        throw withLocation(EStorage::NotDirectory(signedCode, path, secondPath, description), at);
    default:
        throw withLocation(EStorage::Critical(signedCode, path, secondPath, description), at);
    }
}

} // namespace

void LocalStorage::checkWin32Error(DWORD code, const KoviUtils::UnixPath& path, const KoviUtils::UnixPath& secondPath,
                                   const std::wstring& description, const std::source_location& at)
{
    if (code == ERROR_SUCCESS)
        return;
    raise(code, path, secondPath, description.empty() ? win32ErrorText(code) : description,
          KoviUtils::CodeLocation(at.function_name(), at.file_name(), static_cast<int>(at.line())));
}

void LocalStorage::checkWin32Error(const KoviUtils::UnixPath& path, const KoviUtils::UnixPath& secondPath,
                                   const KoviUtils::CodeLocation& site, DWORD code,
                                   std::initializer_list<DWORD> accepted)
{
    // An accepted code returns just as success does, so a caller that must tell them apart has to
    // keep the code itself.
    if (code == ERROR_SUCCESS || std::find(accepted.begin(), accepted.end(), code) != accepted.end())
        return;
    raise(code, path, secondPath, win32ErrorText(code), site);
}

std::wstring LocalStorage::win32ErrorText(DWORD code)
{
    if (code == ERROR_SUCCESS)
        return std::wstring();
    // The errno is only known when the last error still is the one it produced.
    const int originalErrno = GetLastError() == code ? Platform::LastErrno() : 0;
    std::wstring text = Platform::Win32ErrorText(code, originalErrno);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
        text.pop_back();
    // Tested after the trimming, so a text made up only of line breaks also gets the fallback.
    return text.empty() ? std::wstring(L"Unspecified Error") : text;
}

} // namespace Sync
