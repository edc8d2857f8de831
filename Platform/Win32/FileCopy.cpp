/*
 * Copies one file by moving its bytes from a read handle to a write handle until a read gives
 * nothing. The source is opened before the target, so a source that cannot be opened leaves an
 * existing target untouched. Both handles sit in scope objects, so an early return closes what was
 * opened and still hands the caller the error of the call that failed.
 */
#include "Platform/Win32/FileCopy.h"

#include <vector>

#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Handle.h"

namespace {

// Closes the handle when the scope ends, keeping the last error of the work before it.
struct Closing {
    HANDLE handle;
    ~Closing()
    {
        if (handle != INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            ::CloseHandle(handle);
            SetLastError(error);
        }
    }
};

} // namespace

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists)
{
    if (!existingFileName || !newFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Closing source{::CreateFileW(existingFileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (source.handle == INVALID_HANDLE_VALUE)
        return FALSE;
    Closing target{::CreateFileW(newFileName, GENERIC_WRITE, 0, nullptr, failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (target.handle == INVALID_HANDLE_VALUE)
        return FALSE;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(source.handle, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
            return FALSE;
        if (read == 0)
            break;
        DWORD written = 0;
        if (!::WriteFile(target.handle, buffer.data(), read, &written, nullptr))
            return FALSE;
        // WriteFile has reported success here, so a short count brings no error code of its own
        // and one is set.
        if (written != read) {
            SetLastError(ERROR_DISK_FULL);
            return FALSE;
        }
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
