#pragma once
// The one table that turns POSIX errno values into Win32 error codes, so that every file call of
// the platform layer reports failures with the numbers the code above it tests for.

#include "Platform/Win32/Types.h"

namespace Platform {

DWORD Win32ErrorFromErrno(int error);

// SetLastError of the mapped errno; returns the mapped code.
DWORD SetLastErrorFromErrno(int error);

} // namespace Platform
