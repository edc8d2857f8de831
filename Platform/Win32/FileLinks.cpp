/*
 * Gives a regular file a second name and flushes a folder to disk, two separate operations that
 * report through the last error. Creating a link does not sync anything, so a caller that needs
 * the new name to be durable calls SyncFolder on its folder afterwards.
 */
#include "Platform/Win32/FileLinks.h"

#include "Platform/Win32/Errors.h"
#include "Platform/Win32/FilesInternal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Platform::FilesInternal;

BOOL CreateHardLinkW(LPCWSTR fileName, LPCWSTR existingFileName, void* securityAttributes)
{
    if (!fileName || !existingFileName || securityAttributes)
        return failCode(ERROR_INVALID_PARAMETER);
    const std::string from = nativeBytes(existingFileName);
    const std::string to = nativeBytes(fileName);
    struct stat source {};
    if (::lstat(from.c_str(), &source) != 0)
        return failAt(errno, from);
    if (S_ISDIR(source.st_mode))
        return failCode(ERROR_ACCESS_DENIED);
    if (!S_ISREG(source.st_mode))
        return failCode(ERROR_FILE_NOT_FOUND);
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0)
        return failAt(errno, to);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace Platform {

BOOL SyncFolder(const std::wstring& path)
{
    const std::string folder = nativeBytes(path);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failAt(errno, folder);
    // errno is taken before close, which could overwrite it, and the descriptor is closed whether
    // or not the sync worked.
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (error != 0)
        return fail(error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace Platform
