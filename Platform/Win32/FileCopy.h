#pragma once
// Copying a file, through the file calls of Files.h (so links and special files are never
// followed, and the calling thread's user does the reading and writing).

#include "Platform/Win32/Types.h"

// Copies the content of existingFileName to newFileName; an existing target is replaced unless
// failIfExists (then ERROR_FILE_EXISTS). The new file's times and attributes are its own. A
// failure after the target was opened leaves a partial target. Errors as CreateFileW, ReadFile
// and WriteFile give them.
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);
