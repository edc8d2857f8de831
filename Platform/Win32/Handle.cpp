#include "Platform/Win32/Handle.h"

#include "Platform/Win32/Errors.h"

BOOL CloseHandle(HANDLE handle)
{
    if (!Platform::IsValidHandle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete static_cast<Platform::HandleObject*>(handle);
    return TRUE;
}
