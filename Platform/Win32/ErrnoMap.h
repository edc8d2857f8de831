#pragma once
// The one table that turns POSIX errno values into Win32 error codes, so that every file call of
// the platform layer reports failures with the numbers the code above it tests for, and the texts
// that go with those codes.

#include <string>

#include "Platform/Win32/Types.h"

namespace Platform {

DWORD Win32ErrorFromErrno(int error);

// SetLastError of the mapped errno; returns the mapped code. The errno is remembered for
// LastErrno.
DWORD SetLastErrorFromErrno(int error);

// The errno behind the calling thread's last error, when that error was set by
// SetLastErrorFromErrno and not replaced since; 0 otherwise.
int LastErrno();

// The description of a Win32 code: empty for 0; the system's text for the codes the file calls
// report; otherwise the strerror text of originalErrno when it is not 0; else "Unspecified Error".
std::wstring Win32ErrorText(DWORD code, int originalErrno = 0);

} // namespace Platform
