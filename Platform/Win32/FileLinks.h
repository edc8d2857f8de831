#pragma once
// Hard links and folder syncing: what a file that is replaced by a rename needs to keep its
// previous content under a second name, and to make the change of names itself durable.

#include <string>

#include "Platform/Win32/Types.h"

// A second name for a regular file (linkat, never following a link). securityAttributes must be
// null. An existing fileName fails with ERROR_ALREADY_EXISTS; a folder, link or special file as
// the source with ERROR_ACCESS_DENIED (folder) or ERROR_FILE_NOT_FOUND (the others, which do not
// exist for the code above); a file system without hard links with the mapped errno (EPERM gives
// ERROR_ACCESS_DENIED), so that callers can fall back to a copy.
BOOL CreateHardLinkW(LPCWSTR fileName, LPCWSTR existingFileName, void* securityAttributes);

namespace Platform {

// fsync of a folder, so that names created, removed or renamed in it survive a crash. FALSE with
// the Win32 code when the folder cannot be opened or synced.
BOOL SyncFolder(const std::wstring& path);

} // namespace Platform
