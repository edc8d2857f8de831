/*
 * Keeps one last-error code per thread, ERROR_SUCCESS until set.
 */
#include "Platform/Win32/Errors.h"

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}

DWORD GetLastError()
{
    return lastError;
}

void SetLastError(DWORD code)
{
    lastError = code;
}
