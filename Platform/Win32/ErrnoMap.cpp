/*
 * Translates errno values to Win32 codes and those codes to text. Because several errno values
 * share a code, the setter also keeps the errno itself in thread-local storage next to the code it
 * produced. LastErrno hands it back just while the two still match, and a caller can pass it on to
 * Win32ErrorText, which falls back on it for codes without a text in its table.
 */
#include "Platform/Win32/ErrnoMap.h"

#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

#include <cerrno>
#include <cstring>

namespace Platform {

namespace {

// The errno behind the last SetLastErrorFromErrno, with the code it gave: the pair is only
// believed while the thread's last error is still that code.
thread_local int lastErrno = 0;
thread_local DWORD lastErrnoCode = ERROR_SUCCESS;

} // namespace

// The mapping cannot be reversed: EACCES, EPERM and EISDIR all give ERROR_ACCESS_DENIED. An errno
// without a case becomes ERROR_INVALID_FUNCTION rather than success, so an unknown failure still
// shows as one.
DWORD Win32ErrorFromErrno(int error)
{
    switch (error) {
    case 0: return ERROR_SUCCESS;
    // The errno alone cannot tell a missing file from a missing folder above it; codeAt in
    // FileAttributes.cpp looks at the parent to separate them.
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ELOOP: return ERROR_CANTOPEN; // a symbolic link that the platform layer refuses to follow
    // On Linux EWOULDBLOCK has the same value, so a lock that cannot be had at once ends here too.
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EIO: return ERROR_CANTREAD;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case EFBIG: return ERROR_DISK_FULL;
    default: return ERROR_INVALID_FUNCTION;
    }
}

DWORD SetLastErrorFromErrno(int error)
{
    DWORD code = Win32ErrorFromErrno(error);
    SetLastError(code);
    // The pair is written together, and only here. A plain SetLastError leaves it alone, which
    // makes it stale as soon as the codes differ.
    lastErrno = error;
    lastErrnoCode = code;
    return code;
}

int LastErrno()
{
    // After EPERM the last error is 5 and this gives EPERM; once SetLastError(87) has run, the
    // codes no longer match and it gives 0.
    return GetLastError() == lastErrnoCode ? lastErrno : 0;
}

std::wstring Win32ErrorText(DWORD code, int originalErrno)
{
    // The system's own texts for the codes the file calls report, without the trailing line
    // break, so that error descriptions read as they do on Windows.
    struct Text {
        DWORD code;
        const wchar_t* text;
    };
    static constexpr Text texts[] = {
        {ERROR_INVALID_FUNCTION, L"Incorrect function."},
        {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified."},
        {ERROR_TOO_MANY_OPEN_FILES, L"The system cannot open the file."},
        {ERROR_ACCESS_DENIED, L"Access is denied."},
        {ERROR_INVALID_HANDLE, L"The handle is invalid."},
        {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory resources are available to process this command."},
        {ERROR_NOT_SAME_DEVICE, L"The system cannot move the file to a different disk drive."},
        {ERROR_NO_MORE_FILES, L"There are no more files."},
        {ERROR_WRITE_PROTECT, L"The media is write protected."},
        {ERROR_SHARING_VIOLATION, L"The process cannot access the file because it is being used by another process."},
        {ERROR_LOCK_VIOLATION,
         L"The process cannot access the file because another process has locked a portion of the file."},
        {ERROR_NOT_SUPPORTED, L"The request is not supported."},
        {ERROR_FILE_EXISTS, L"The file exists."},
        {ERROR_INVALID_PARAMETER, L"The parameter is incorrect."},
        {ERROR_BROKEN_PIPE, L"The pipe has been ended."},
        {ERROR_DISK_FULL, L"There is not enough space on the disk."},
        {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small."},
        {ERROR_NEGATIVE_SEEK, L"An attempt was made to move the file pointer before the beginning of the file."},
        {ERROR_DIR_NOT_EMPTY, L"The directory is not empty."},
        {ERROR_ALREADY_EXISTS, L"Cannot create a file when that file already exists."},
        {ERROR_FILENAME_EXCED_RANGE, L"The filename or extension is too long."},
        {ERROR_DIRECTORY, L"The directory name is invalid."},
        {ERROR_OPERATION_ABORTED, L"The I/O operation has been aborted because of either a thread exit or an application request."},
        {ERROR_BAD_IMPERSONATION_LEVEL,
         L"Either a required impersonation level was not provided, or the provided impersonation level is invalid."},
        {ERROR_TIMEOUT, L"This operation returned because the timeout period expired."},
    };
    if (code == ERROR_SUCCESS)
        return std::wstring();
    // A text found here wins over originalErrno.
    for (const auto& text : texts) {
        if (text.code == code)
            return text.text;
    }
    // EIO, for example, maps to ERROR_CANTREAD, which the table lacks, so its strerror text is
    // used when the caller passes the errno. The text is converted at once, as strerror may reuse
    // its buffer.
    if (originalErrno != 0)
        return Utf8ToWide(std::strerror(originalErrno));
    return L"Unspecified Error";
}

} // namespace Platform
