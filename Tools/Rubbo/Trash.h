#pragma once
// Moving one file or folder into the user's trash in the freedesktop.org trash layout, so that
// the desktop's own trash shows it and can put it back. Results are Win32
// error codes, because the caller reads the helper's exit code as one.

#include <sys/types.h>

#include <string>

#include "Platform/Win32/Types.h"

namespace Rubbo {

// Whose trash and where it lies.
struct TrashUser {
    // The home trash: $XDG_DATA_HOME/Trash, by default ~/.local/share/Trash.
    std::string homeTrash;
    uid_t uid = 0;
};

// The calling process's user, from its environment (HOME, XDG_DATA_HOME) and, without HOME, the
// user database. False when no home folder can be found.
bool CurrentUser(TrashUser& user);

// Where MoveToTrash put an entry.
struct Trashed {
    // The trash folder that holds files/ and info/.
    std::string trashFolder;
    // The entry's name in files/ (and, with ".trashinfo", in info/).
    std::string name;
};

// Moves the entry at path into a trash of the user's: the home trash when it is on the entry's
// file system, else the trash at the top of that file system. A symbolic link as the last
// element is trashed itself, never what it points to. Returns 0, or a Win32 error code small
// enough for an exit status: ERROR_FILE_NOT_FOUND (the entry is missing), ERROR_PATH_NOT_FOUND
// (its folder is), ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION (a mount point), ERROR_DISK_FULL,
// ERROR_INVALID_PARAMETER (no name to trash, such as "/" or "..", or a trash inside the entry).
DWORD MoveToTrash(const std::string& path, const TrashUser& user, Trashed* trashed = nullptr);

// The trash on a file system other than the home's, whose mount point is topDir: the shared
// "$topDir/.Trash/$uid" when "$topDir/.Trash" is a real folder with the sticky bit, else
// "$topDir/.Trash-$uid", created 0700. A trash folder that is not a real folder owned by the
// user is refused (ERROR_ACCESS_DENIED). Gives the folder with files/ and info/ made.
DWORD PrepareTopDirTrash(const std::string& topDir, uid_t uid, std::string& trashFolder);

// The Path value of a trash info file: bytes outside the unreserved set percent-encoded
// (upper-case digits), '/' kept.
std::string EncodeTrashPath(const std::string& absolutePath);

// The Win32 code for an errno, limited to what an exit status can carry.
DWORD ExitCodeFromErrno(int error);

} // namespace Rubbo
