#include "Platform/Win32/Handle.h"

#include "Platform/Win32/Errors.h"

BOOL CloseHandle(HANDLE handle)
{
    // Closing a pseudo-handle is allowed and does nothing, as on Windows.
    if (Platform::IsPseudoHandle(handle) && handle != INVALID_HANDLE_VALUE)
        return TRUE;
    if (!Platform::IsValidHandle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete static_cast<Platform::HandleObject*>(handle);
    return TRUE;
}
