/*
 * Carries out Win32 file calls on POSIX descriptors. CreateFileW turns the access mask and
 * disposition into open flags, registers the open in the share table and wraps descriptor, rights
 * and registration in a FileHandle, which the handle calls get back through fileOf. The calls that
 * take a path convert it with nativeBytes; the two that remove an entry hold a DeleteAccessGuard
 * from the share check through the removal. FileHeldAlone adds a kernel lease on top of an open
 * handle. Outcomes travel as a return value plus the last error, except that CreateDirectoryTree
 * returns its code directly.
 */
#include "Platform/Win32/Files.h"

#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/FileShare.h"
#include "Platform/Win32/FilesInternal.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Strings.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <cstring>
#include <csignal>
#include <cwchar>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::FilesInternal {

// Converting a path is also the point where the path calls settle the thread's identity, the step
// SetFileTime takes by itself because it has no path. A system call on a path should therefore
// come after this conversion. A null path gives an empty string.
std::string nativeBytes(LPCWSTR path)
{
    Platform::CurrentThreadIdentity();
    return Platform::WideToUtf8(path ? std::wstring(path) : std::wstring());
}

std::string nativeBytes(const std::wstring& path)
{
    Platform::CurrentThreadIdentity();
    return Platform::WideToUtf8(path);
}

} // namespace Platform::FilesInternal

using namespace Platform::FilesInternal;

namespace {

// The specific rights that the generic ones stand for on files.
DWORD specificRights(DWORD access)
{
    // The generic bits stay set beside the added ones: GENERIC_READ, 0x80000000, becomes
    // 0x80120089. The checks in this file test specific bits, so a mask has to pass through here
    // before it is stored or tested.
    if (access & GENERIC_ALL)
        access |= FILE_ALL_ACCESS;
    if (access & GENERIC_READ)
        access |= FILE_GENERIC_READ;
    if (access & GENERIC_WRITE)
        access |= FILE_GENERIC_WRITE;
    return access;
}

// Owns the descriptor and the share entry together. The destructor body closes the descriptor
// before the members are destroyed, so the entry outlasts the descriptor and no conflicting open
// can pass the share check while this one is still live.
struct FileHandle : Platform::HandleObject {
    FileHandle(int descriptor, DWORD access, bool isFolder, Platform::ShareRegistration registration)
        : fd(descriptor), rights(specificRights(access)), folder(isFolder), share(std::move(registration))
    {
    }
    ~FileHandle() override { ::close(fd); }

    // A folder handle counts as neither readable nor writable, whatever its mask says: openFolder
    // accepts GENERIC_READ, yet ReadFile on that handle fails with ERROR_ACCESS_DENIED.
    bool canRead() const { return !folder && (rights & FILE_READ_DATA); }
    bool canWrite() const { return !folder && (rights & (FILE_WRITE_DATA | FILE_APPEND_DATA)); }

    int fd;
    DWORD rights;
    bool folder;
    Platform::ShareRegistration share;
};

FileHandle* fileOf(HANDLE handle)
{
    auto* file = Platform::HandleAs<FileHandle>(handle);
    if (!file)
        SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

HANDLE failOpen(DWORD code)
{
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
}

// A link or special file at the path is never opened: for the code above it does not exist, and
// it cannot be created either.
HANDLE refuseNonFile(DWORD disposition)
{
    switch (disposition) {
    case CREATE_NEW: return failOpen(ERROR_FILE_EXISTS);
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING: return failOpen(ERROR_FILE_NOT_FOUND);
    // OPEN_ALWAYS and CREATE_ALWAYS end here. They promise a usable file, so "not found" would
    // mislead a caller that expects the file to be created.
    default: return failOpen(ERROR_ACCESS_DENIED);
    }
}

HANDLE openFolder(const std::string& path, DWORD access, DWORD shareMode, DWORD disposition, bool writes)
{
    // The folder already exists at this point, so only the dispositions that can open an existing
    // entry without truncating it make sense.
    if (writes || (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS))
        return failOpen(ERROR_ACCESS_DENIED);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // CreateFileW saw a folder here a moment ago. If a link or a file has taken its place
        // since, O_NOFOLLOW and O_DIRECTORY make the open fail with one of these two codes, and it
        // is reported as missing.
        return failOpen(error == ELOOP || error == ENOTDIR ? ERROR_FILE_NOT_FOUND : codeAt(error, path));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The code is copied first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return failOpen(Platform::Win32ErrorFromErrno(error));
    }
    bool ok = false;
    auto registration = Platform::RegisterFileShare(identityOf(st), access, shareMode, ok);
    // The share check has already set ERROR_SHARING_VIOLATION, so the plain failure value is
    // returned without touching the last error.
    if (!ok) {
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    auto* handle = new FileHandle(fd, access, true, std::move(registration));
    SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

} // namespace

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile)
{
    // The range test relies on the five dispositions being the consecutive values 1 to 5.
    if (!fileName || securityAttributes || templateFile || creationDisposition < CREATE_NEW ||
        creationDisposition > TRUNCATE_EXISTING)
        return failOpen(ERROR_INVALID_PARAMETER);
    const DWORD rights = specificRights(desiredAccess);
    const bool reads = rights & FILE_READ_DATA;
    const bool writes = rights & (FILE_WRITE_DATA | FILE_APPEND_DATA);
    const bool truncates = creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING;
    // ftruncate needs a descriptor open for writing, so CREATE_ALWAYS with GENERIC_READ alone is
    // turned down before anything is opened.
    if (truncates && !writes)
        return failOpen(ERROR_INVALID_PARAMETER);

    // These flags cover the gap between the lstat below and the open: O_NOFOLLOW makes a link at
    // the end of the path fail, and O_NONBLOCK keeps a FIFO that has just appeared from blocking
    // the thread. O_NONBLOCK is cleared again once the file is known to be regular.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    // A mask without data rights, such as FILE_WRITE_ATTRIBUTES alone or 0, still needs a
    // descriptor and gets O_RDONLY.
    flags |= reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    // Append-only access: every write lands at the end, also when another process appends too.
    if ((rights & FILE_APPEND_DATA) && !(rights & FILE_WRITE_DATA))
        flags |= O_APPEND;
    if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH)
        flags |= O_DSYNC;

    const std::string path = nativeBytes(fileName);
    // Special files are refused before they are opened: opening a FIFO could block, a device
    // could act on the open.
    struct stat before {};
    // A failing lstat is not reported here: the file may be about to be created, and otherwise the
    // open below gives the real error.
    if (::lstat(path.c_str(), &before) == 0) {
        if (S_ISDIR(before.st_mode)) {
            if (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)
                return openFolder(path, desiredAccess, shareMode, creationDisposition, writes);
            return failOpen(creationDisposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
        }
        if (!S_ISREG(before.st_mode))
            return refuseNonFile(creationDisposition);
    }

    // Whether the file was there is decided by the open itself (O_EXCL), never guessed from an
    // earlier look.
    bool existed = false;
    int fd = -1;
    int error = 0;
    if (creationDisposition == CREATE_NEW) {
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
        error = errno;
    } else if (creationDisposition == OPEN_EXISTING || creationDisposition == TRUNCATE_EXISTING) {
        fd = ::open(path.c_str(), flags);
        error = errno;
        existed = true;
    } else {
        // A file that disappears between the two tries is looked for again, a few times.
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            // O_EXCL makes success mean that this call created the file. If the file is there, the
            // result is EEXIST and the plain open follows; if it has vanished by then, that open
            // gives ENOENT and the next round tries to create it again. O_TRUNC is left out even
            // for CREATE_ALWAYS, since the share check must come first.
            fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
            error = errno;
            if (fd >= 0 || error != EEXIST)
                break;
            fd = ::open(path.c_str(), flags);
            error = errno;
            existed = fd >= 0;
            if (fd < 0 && error != ENOENT)
                break;
        }
    }
    if (fd < 0) {
        if (error == EEXIST && creationDisposition == CREATE_NEW)
            return failOpen(ERROR_FILE_EXISTS);
        // ELOOP is what O_NOFOLLOW gives for a link, and ENXIO comes from a socket, or from a FIFO
        // without a reader when it is opened for writing.
        if (error == ELOOP || error == ENXIO || error == ENODEV)
            return refuseNonFile(creationDisposition);
        // A folder that appeared after the lstat fails this way only when opened for writing. A
        // read-only open of it succeeds and is caught by the fstat check below.
        if (error == EISDIR)
            return failOpen(ERROR_ACCESS_DENIED);
        return failOpen(codeAt(error, path));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Replaced by something else since the look above.
        const bool folder = S_ISDIR(st.st_mode);
        ::close(fd);
        return folder ? failOpen(ERROR_ACCESS_DENIED) : refuseNonFile(creationDisposition);
    }
    // The share check comes before anything is truncated, as on Windows.
    bool shared = false;
    // The identity comes from the open descriptor, not from the path, so the entry describes the
    // file really opened even if the name has since moved to another one.
    auto registration = Platform::RegisterFileShare(identityOf(st), desiredAccess, shareMode, shared);
    if (!shared) {
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    // A file just created, or already empty, needs no truncation. On failure the local
    // registration goes out of scope and takes its table entry with it.
    if (truncates && existed && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
        error = errno;
        ::close(fd);
        return failOpen(Platform::Win32ErrorFromErrno(error));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // From here on the handle object owns both the descriptor and the share entry; every failure
    // path above had to close the descriptor itself.
    auto* handle = new FileHandle(fd, desiredAccess, false, std::move(registration));
    // As on Windows, opening an existing file with OPEN_ALWAYS or CREATE_ALWAYS succeeds and
    // says so through the last error.
    SetLastError(existed && (creationDisposition == OPEN_ALWAYS || creationDisposition == CREATE_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return handle;
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped)
{
    // The count is cleared before any check, so it reads 0 after every failure, an invalid handle
    // included.
    if (bytesRead)
        *bytesRead = 0;
    auto* file = fileOf(handle);
    if (!file)
        return FALSE;
    if (!file->canRead())
        return failCode(ERROR_ACCESS_DENIED);
    // The two halves form one 64-bit offset: OffsetHigh 1 with Offset 0x10 gives 0x100000010.
    // Values above the largest off_t are refused because the cast below would turn them negative.
    const std::uint64_t offset = overlapped ? (std::uint64_t(overlapped->OffsetHigh) << 32) | overlapped->Offset : 0;
    if (offset > std::uint64_t(std::numeric_limits<off_t>::max()))
        return failCode(ERROR_INVALID_PARAMETER);
    ssize_t n;
    do {
        // pread leaves the descriptor's position alone, while read advances it. At the end of the
        // file both return 0, which is a success with a count of 0, and a count below the request
        // is also passed on as it is.
        n = overlapped ? ::pread(file->fd, buffer, bytesToRead, static_cast<off_t>(offset))
                       : ::read(file->fd, buffer, bytesToRead);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return fail(errno);
    if (bytesRead)
        *bytesRead = static_cast<DWORD>(n);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten, void* overlapped)
{
    if (bytesWritten)
        *bytesWritten = 0;
    auto* file = fileOf(handle);
    if (!file)
        return FALSE;
    if (overlapped)
        return failCode(ERROR_NOT_SUPPORTED);
    if (!file->canWrite())
        return failCode(ERROR_ACCESS_DENIED);
    const auto* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < bytesToWrite) {
        // write may take only part of the data, so the loop continues from where it stopped. If 60
        // of 100 bytes go out and the next call fails, the caller gets FALSE with a count of 60. A
        // request for 0 bytes never enters the loop and succeeds.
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
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD GetFileSize(HANDLE handle, DWORD* fileSizeHigh)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size))
        return INVALID_FILE_SIZE;
    if (fileSizeHigh)
        *fileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(size.QuadPart) >> 32);
    SetLastError(ERROR_SUCCESS);
    // Only the low half is returned: for 0x140000000 bytes that is 0x40000000, with 1 in
    // fileSizeHigh. A low half of 0xFFFFFFFF equals INVALID_FILE_SIZE, and the ERROR_SUCCESS set
    // above is what tells it from a failure.
    return static_cast<DWORD>(size.QuadPart);
}

BOOL GetFileSizeEx(HANDLE handle, LARGE_INTEGER* size)
{
    auto* file = fileOf(handle);
    if (!file)
        return FALSE;
    if (!size)
        return failCode(ERROR_INVALID_PARAMETER);
    struct stat st {};
    if (::fstat(file->fd, &st) != 0)
        return fail(errno);
    size->QuadPart = st.st_size;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD SetFilePointer(HANDLE handle, LONG distanceToMove, LONG* distanceToMoveHigh, DWORD moveMethod)
{
    LARGE_INTEGER distance;
    // With a high half, the low one is taken as unsigned, so that its sign bits cannot overwrite
    // the upper 32. High -1 and low -16 combine to -16; high 0 and low -16 mean 4294967280
    // forward. Without a high half the low one is a signed distance.
    distance.QuadPart = distanceToMoveHigh
                            ? static_cast<std::int64_t>((static_cast<std::uint64_t>(*distanceToMoveHigh) << 32) |
                                                        static_cast<DWORD>(distanceToMove))
                            : distanceToMove;
    LARGE_INTEGER position;
    if (!SetFilePointerEx(handle, distance, &position, moveMethod))
        return INVALID_SET_FILE_POINTER;
    if (distanceToMoveHigh)
        *distanceToMoveHigh = static_cast<LONG>(static_cast<std::uint64_t>(position.QuadPart) >> 32);
    // A valid low half may equal INVALID_SET_FILE_POINTER; the last error is then ERROR_SUCCESS,
    // set by SetFilePointerEx.
    return static_cast<DWORD>(position.QuadPart);
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distanceToMove, LARGE_INTEGER* newPosition, DWORD moveMethod)
{
    auto* file = fileOf(handle);
    if (!file)
        return FALSE;
    const int whence = moveMethod == FILE_BEGIN     ? SEEK_SET
                       : moveMethod == FILE_CURRENT ? SEEK_CUR
                       : moveMethod == FILE_END     ? SEEK_END
                                                    : -1;
    if (whence < 0)
        return failCode(ERROR_INVALID_PARAMETER);
    const off_t position = ::lseek(file->fd, distanceToMove.QuadPart, whence);
    if (position < 0) {
        const int error = errno;
        // With a valid whence, EINVAL points to the resulting offset, so it becomes the seek
        // error. Moving past the end is allowed and does not grow the file by itself.
        return error == EINVAL ? failCode(ERROR_NEGATIVE_SEEK) : fail(error);
    }
    if (newPosition)
        newPosition->QuadPart = position;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetEndOfFile(HANDLE handle)
{
    auto* file = fileOf(handle);
    if (!file)
        return FALSE;
    if (!file->canWrite())
        return failCode(ERROR_ACCESS_DENIED);
    // A seek by 0 from the current position only reads that position. The file is then cut or
    // extended to it, and bytes added by extending read as zeros.
    const off_t position = ::lseek(file->fd, 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(file->fd, position) != 0)
        return fail(errno);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE handle)
{
    auto* file = fileOf(handle);
    if (!file)
        return FALSE;
    // Windows refuses a handle without write access; syncing it does no harm, and a caller that
    // flushes before every close keeps working for files it only read.
    if (::fsync(file->fd) != 0)
        return fail(errno);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Tries to take a write lease and records the outcome in state_, which stays Unknown on each early
// return except the one for EAGAIN. Only the descriptor number is kept, not ownership of it, so
// the handle must stay open until this object is destroyed.
Platform::FileHeldAlone::FileHeldAlone(HANDLE handle)
{
    auto* file = fileOf(handle);
    if (!file)
        return;
    if (file->folder) {
        failCode(ERROR_INVALID_PARAMETER);
        return;
    }
    // While the lease is held, an open elsewhere breaks it, and the kernel signals this process:
    // SIGIO unless the descriptor names another signal, and SIGIO's default action would end the
    // process. SIGURG is ignored by default and nothing here handles it. It is named before every
    // lease: giving a lease back resets the descriptor's signal.
    if (::fcntl(file->fd, F_SETSIG, SIGURG) != 0) {
        fail(errno);
        return;
    }
    if (::fcntl(file->fd, F_SETLEASE, F_WRLCK) == 0) {
        fd_ = file->fd;
        state_ = OpenElsewhere::No;
        SetLastError(ERROR_SUCCESS);
        return;
    }
    // EAGAIN is the kernel's answer when the file has another open that conflicts with the lease;
    // other errors mean that no lease could be had and say nothing about other opens.
    if (errno == EAGAIN) {
        failCode(ERROR_SHARING_VIOLATION);
        state_ = OpenElsewhere::Yes;
        return;
    }
    fail(errno);
}

Platform::FileHeldAlone::~FileHeldAlone()
{
    if (fd_ >= 0)
        ::fcntl(fd_, F_SETLEASE, F_UNLCK);
}

// An undisturbed hold reports F_WRLCK and a waiting reader F_RDLCK, so both give false, as does a
// failed query.
bool Platform::FileHeldAlone::writerWaits() const
{
    // A lease being broken reports what it must become: a read lease for a reader that waits,
    // none for a writer or a truncation.
    return fd_ >= 0 && ::fcntl(fd_, F_GETLEASE) == F_UNLCK;
}

Platform::OpenElsewhere Platform::FileOpenElsewhere(HANDLE handle)
{
    // The lease is given back at once: a look, not a hold.
    return FileHeldAlone(handle).openElsewhere();
}

BOOL GetFileTime(HANDLE handle, FILETIME* creationTime, FILETIME* lastAccessTime, FILETIME* lastWriteTime)
{
    auto* file = fileOf(handle);
    if (!file)
        return FALSE;
    struct statx st {};
    if (int error = statEntry(file->fd, "", st))
        return fail(error);
    // The times are worked out once, whichever pointers were passed. Unlike SetFileTime, this call
    // asks for no particular right on the handle.
    const EntryTimes times = timesOf(st, AttributeTarget{file->fd, nullptr});
    if (creationTime)
        *creationTime = times.creation;
    if (lastAccessTime)
        *lastAccessTime = times.lastAccess;
    if (lastWriteTime)
        *lastWriteTime = times.lastWrite;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetFileTime(HANDLE handle, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                 const FILETIME* lastWriteTime)
{
    auto* file = fileOf(handle);
    if (!file)
        return FALSE;
    // A GENERIC_READ handle lacks this bit and is refused. A folder handle has to be opened with
    // FILE_WRITE_ATTRIBUTES itself, since openFolder turns GENERIC_WRITE down for its data rights.
    if (!(file->rights & FILE_WRITE_ATTRIBUTES))
        return failCode(ERROR_ACCESS_DENIED);
    // Setting times and extended attributes is checked against the caller's file-system
    // identity: make sure it is the one the thread acts for.
    Platform::CurrentThreadIdentity();
    if (int error = setTimes(AttributeTarget{file->fd, nullptr}, creationTime, lastAccessTime, lastWriteTime))
        return fail(error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName)
{
    if (!fileName)
        return failCode(ERROR_INVALID_PARAMETER);
    const std::string path = nativeBytes(fileName);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return failAt(errno, path);
    if (S_ISDIR(st.st_mode))
        return failCode(ERROR_ACCESS_DENIED);
    if (!S_ISREG(st.st_mode))
        return failCode(ERROR_FILE_NOT_FOUND);
    // The guard lives until the function returns, so the unlink runs with the table still locked.
    // Handles that share delete keep working on the file afterwards, though its name is gone at
    // once.
    Platform::DeleteAccessGuard guard;
    if (!guard.allows(identityOf(st)))
        return FALSE;
    if (::unlink(path.c_str()) != 0)
        return failAt(errno, path);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, void* securityAttributes)
{
    // Null must be caught here: the call below builds a std::wstring from the pointer, which is
    // undefined for null.
    if (!pathName || securityAttributes)
        return failCode(ERROR_INVALID_PARAMETER);
    return Platform::CreateDirectoryWithMode(pathName, 0777);
}

BOOL RemoveDirectoryW(LPCWSTR pathName)
{
    if (!pathName)
        return failCode(ERROR_INVALID_PARAMETER);
    const std::string path = nativeBytes(pathName);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return failAt(errno, path);
    // The order of the two tests gives a regular file its own code; what remains besides folders
    // is links and special files, which count as missing.
    if (S_ISREG(st.st_mode))
        return failCode(ERROR_DIRECTORY);
    if (!S_ISDIR(st.st_mode))
        return failCode(ERROR_FILE_NOT_FOUND);
    Platform::DeleteAccessGuard guard;
    if (!guard.allows(identityOf(st)))
        return FALSE;
    if (::rmdir(path.c_str()) != 0) {
        const int error = errno;
        // POSIX allows either errno for a folder that still has entries.
        return error == EEXIST ? failCode(ERROR_DIR_NOT_EMPTY) : failAt(error, path);
    }
    SetLastError(ERROR_SUCCESS);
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
    // readlink writes no terminator, so the string is built from the returned length.
    std::wstring path = Platform::Utf8ToWide(std::string(buffer, static_cast<std::size_t>(n)));
    // Equality is already too small, because the terminator needs a place. With size 10 and a path
    // of 10 characters, 9 are copied, the terminator follows and 10 is returned; a complete copy
    // always returns less than size.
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

namespace Platform {

BOOL CreateDirectoryWithMode(const std::wstring& pathName, mode_t mode)
{
    const std::string path = nativeBytes(pathName);
    if (::mkdir(path.c_str(), mode) != 0)
        return failAt(errno, path);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

int CreateDirectoryTree(const std::wstring& pathName, mode_t mode)
{
    // Only absolute paths are accepted, so the result never depends on the working folder.
    if (pathName.empty() || pathName[0] != L'/')
        return ERROR_INVALID_PARAMETER;
    const std::string full = nativeBytes(pathName);
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    // Each pass cuts the path at the next slash: "/a/b/c" gives "/a", "/a/b" and then, with npos,
    // the whole path. Cuts that end in a slash, as doubled or trailing slashes produce, are
    // skipped.
    for (std::size_t slash = full.find('/', 1);; slash = full.find('/', slash + 1)) {
        const std::string step = full.substr(0, slash);
        // EEXIST is accepted because upper folders are usually there, and another thread or
        // process may create a step at the same time. Folders already made stay in place when a
        // later step fails.
        if (!step.empty() && step.back() != '/' && ::mkdir(step.c_str(), mode) != 0 && errno != EEXIST)
            return static_cast<int>(Win32ErrorFromErrno(errno));
        if (slash == std::string::npos)
            break;
    }
    // An existing step that is a file or a link makes the last mkdir fail above (ENOTDIR).
    if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ERROR_PATH_NOT_FOUND;
    return ERROR_SUCCESS;
}

} // namespace Platform
