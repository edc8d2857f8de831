#include "Platform/Win32/Files.h"

#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Strings.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FileHandle : Platform::HandleObject {
    explicit FileHandle(int descriptor) : fd(descriptor) {}
    ~FileHandle() override { ::close(fd); }
    int fd;
};

// The POSIX form of a path, taken right before a call that touches the file system. Looking up
// the thread's identity also puts the process's credentials back on a thread that inherited an
// impersonation's credentials from the kernel when it was started, so its file access happens as
// the user it acts for.
std::string nativeBytes(LPCWSTR path)
{
    Platform::CurrentThreadIdentity();
    return Platform::WideToUtf8(path ? std::wstring(path) : std::wstring());
}

BOOL fail(int error)
{
    Platform::SetLastErrorFromErrno(error);
    return FALSE;
}

FileHandle* fileOf(HANDLE handle)
{
    auto* file = Platform::HandleAs<FileHandle>(handle);
    if (!file)
        SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

} // namespace

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD /*shareMode*/, void* securityAttributes,
                   DWORD creationDisposition, DWORD /*flagsAndAttributes*/, HANDLE templateFile)
{
    if (!fileName || securityAttributes || templateFile) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const bool reads = desiredAccess & (GENERIC_READ | FILE_READ_DATA);
    const bool writes = desiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA);
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    flags |= reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    // Append-only access: every write lands at the end, also when another process appends too.
    if ((desiredAccess & FILE_APPEND_DATA) && !(desiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA)))
        flags |= O_APPEND;
    switch (creationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if ((flags & O_TRUNC) && !writes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string path = nativeBytes(fileName);
    bool existed = ::access(path.c_str(), F_OK) == 0;
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        const int error = errno;
        // CREATE_NEW on an existing file is ERROR_FILE_EXISTS, not ERROR_ALREADY_EXISTS.
        SetLastError(error == EEXIST ? ERROR_FILE_EXISTS : Platform::Win32ErrorFromErrno(error));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Only regular files are opened: a directory, FIFO, socket or device is refused.
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // As on Windows, opening an existing file with OPEN_ALWAYS or CREATE_ALWAYS succeeds and
    // says so through the last error.
    SetLastError(existed && (creationDisposition == OPEN_ALWAYS || creationDisposition == CREATE_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return new FileHandle(fd);
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped)
{
    if (bytesRead)
        *bytesRead = 0;
    auto* file = fileOf(handle);
    if (!file)
        return FALSE;
    if (overlapped) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    ssize_t n;
    do {
        n = ::read(file->fd, buffer, bytesToRead);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return fail(errno);
    if (bytesRead)
        *bytesRead = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten, void* overlapped)
{
    if (bytesWritten)
        *bytesWritten = 0;
    auto* file = fileOf(handle);
    if (!file)
        return FALSE;
    if (overlapped) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    const auto* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < bytesToWrite) {
        ssize_t n = ::write(file->fd, bytes + done, bytesToWrite - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (bytesWritten)
                *bytesWritten = done;
            return fail(errno);
        }
        done += static_cast<DWORD>(n);
    }
    if (bytesWritten)
        *bytesWritten = done;
    return TRUE;
}

DWORD GetFileSize(HANDLE handle, DWORD* fileSizeHigh)
{
    auto* file = fileOf(handle);
    if (!file)
        return INVALID_FILE_SIZE;
    struct stat st {};
    if (::fstat(file->fd, &st) != 0) {
        Platform::SetLastErrorFromErrno(errno);
        return INVALID_FILE_SIZE;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (fileSizeHigh)
        *fileSizeHigh = static_cast<DWORD>(size >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

DWORD SetFilePointer(HANDLE handle, LONG distanceToMove, LONG* distanceToMoveHigh, DWORD moveMethod)
{
    auto* file = fileOf(handle);
    if (!file)
        return INVALID_SET_FILE_POINTER;
    std::int64_t distance = distanceToMoveHigh
                                ? static_cast<std::int64_t>((static_cast<std::uint64_t>(*distanceToMoveHigh) << 32) |
                                                            static_cast<DWORD>(distanceToMove))
                                : distanceToMove;
    int whence = moveMethod == FILE_BEGIN ? SEEK_SET : moveMethod == FILE_CURRENT ? SEEK_CUR : moveMethod == FILE_END ? SEEK_END : -1;
    if (whence < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    off_t position = ::lseek(file->fd, distance, whence);
    if (position < 0) {
        const int error = errno;
        SetLastError(error == EINVAL ? ERROR_NEGATIVE_SEEK : Platform::Win32ErrorFromErrno(error));
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceToMoveHigh)
        *distanceToMoveHigh = static_cast<LONG>(static_cast<std::uint64_t>(position) >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(position);
}

DWORD GetFileAttributesW(LPCWSTR fileName)
{
    struct stat st {};
    if (::lstat(nativeBytes(fileName).c_str(), &st) != 0) {
        Platform::SetLastErrorFromErrno(errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes;
    if (S_ISDIR(st.st_mode)) {
        attributes = FILE_ATTRIBUTE_DIRECTORY;
    } else if (S_ISREG(st.st_mode)) {
        attributes = FILE_ATTRIBUTE_ARCHIVE;
    } else {
        // Links and special files do not exist for the code above.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (!(st.st_mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

BOOL DeleteFileW(LPCWSTR fileName)
{
    const std::string path = nativeBytes(fileName);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return fail(errno);
    if (S_ISDIR(st.st_mode))
        return fail(EACCES);
    if (::unlink(path.c_str()) != 0)
        return fail(errno);
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, void* securityAttributes)
{
    if (securityAttributes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (::mkdir(nativeBytes(pathName).c_str(), 0777) != 0)
        return fail(errno);
    return TRUE;
}

DWORD GetModuleFileNameW(void* module, LPWSTR fileName, DWORD size)
{
    if (module || !fileName || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n < 0) {
        Platform::SetLastErrorFromErrno(errno);
        return 0;
    }
    std::wstring path = Platform::Utf8ToWide(std::string(buffer, static_cast<std::size_t>(n)));
    if (path.size() >= size) {
        // Windows truncates and terminates, reporting the buffer as too small.
        std::wmemcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::wmemcpy(fileName, path.data(), path.size());
    fileName[path.size()] = L'\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}
