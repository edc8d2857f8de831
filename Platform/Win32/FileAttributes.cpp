// Attributes and times of entries, kept in POSIX terms: the mode's write bits, the name, the
// time stamps, and two extended attributes of ours for what POSIX has no place for.

#include "Platform/Win32/Files.h"

#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/FilesInternal.h"
#include "Platform/Win32/Time.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Platform::FilesInternal {

// Returns FALSE so that a caller can set the error and leave in one statement.
BOOL fail(int error)
{
    SetLastErrorFromErrno(error);
    return FALSE;
}

// For failures that no errno stands behind, such as a bad argument.
BOOL failCode(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// Splits ENOENT in two, as Win32 does. For "/a/b/c.txt" the answer is ERROR_FILE_NOT_FOUND while
// "/a/b" is a folder, and ERROR_PATH_NOT_FOUND when "/a/b" is missing or is itself no folder.
// Other errno values go through the table unchanged.
DWORD codeAt(int error, const std::string& path)
{
    if (error == ENOENT) {
        struct stat st {};
        const std::string parent = parentOf(path);
        if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return ERROR_PATH_NOT_FOUND;
    }
    return Win32ErrorFromErrno(error);
}

BOOL failAt(int error, const std::string& path)
{
    const DWORD code = codeAt(error, path);
    // The errno is recorded first, then the finer code replaces the mapped one where they differ.
    // In that case LastErrno gives 0, because the recorded code is no longer the last error.
    if (SetLastErrorFromErrno(error) != code)
        SetLastError(code);
    return FALSE;
}

// Trailing slashes do not count: "/a/b/" gives "/a". "/a" and "/" both give "/", and a bare "a"
// gives ".", so the result can always be passed to lstat.
std::string parentOf(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : trimmed.substr(0, slash);
}

// "/a/.b/" gives ".b". The root gives an empty string, which is why attributesOf checks for an
// empty name before it looks at the first character.
std::string lastElement(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

namespace {

// A target is a descriptor when fd is 0 or more, otherwise a path. The path form does not follow a
// symbolic link in the last element.
ssize_t getAttribute(const AttributeTarget& target, const char* name, void* value, std::size_t size)
{
    return target.fd >= 0 ? ::fgetxattr(target.fd, name, value, size) : ::lgetxattr(target.path, name, value, size);
}

int setAttribute(const AttributeTarget& target, const char* name, const void* value, std::size_t size)
{
    return target.fd >= 0 ? ::fsetxattr(target.fd, name, value, size, 0)
                          : ::lsetxattr(target.path, name, value, size, 0);
}

int statTarget(const AttributeTarget& target, struct stat& st)
{
    return target.fd >= 0 ? ::fstat(target.fd, &st) : ::lstat(target.path, &st);
}

// Unlike the other helpers, chmod by path follows a symbolic link, so the caller has to look at
// the entry's own mode first.
int chmodTarget(const AttributeTarget& target, mode_t mode)
{
    return target.fd >= 0 ? ::fchmod(target.fd, mode) : ::chmod(target.path, mode);
}

// Returns 0 or an errno. A file system without extended attributes (ENOTSUP) counts as success:
// the value is simply not kept, and the readers fall back on what the entry itself tells.
int writeAttribute(const AttributeTarget& target, const char* name, const void* value, std::size_t size)
{
    if (setAttribute(target, name, value, size) == 0)
        return 0;
    int error = errno;
    if (error == ENOTSUP)
        return 0;
    if (error != EACCES && error != EPERM)
        return error;
    // User extended attributes need write permission on the file: a read-only (in Windows terms)
    // file of ours gets its owner write bit back for the moment of the write.
    struct stat st {};
    // If the owner could write already, the refusal has another cause and a retry would not help,
    // so the first error stands.
    if (statTarget(target, st) != 0 || !isFileOrFolder(st.st_mode) || (st.st_mode & S_IWUSR))
        return error;
    if (chmodTarget(target, (st.st_mode & 07777) | S_IWUSR) != 0)
        return error;
    const int result = setAttribute(target, name, value, size);
    // errno is taken before the mode is put back, since that chmod may overwrite it. A file of
    // mode 0444 goes to 0644 for the write and returns to 0444 whether or not the write worked.
    error = result == 0 ? 0 : errno;
    chmodTarget(target, st.st_mode & 07777);
    return error == ENOTSUP ? 0 : error;
}

// The first byte is the lowest: 34 12 reads as 0x1234. The loop runs from the last byte down,
// testing before it decrements, so the unsigned index ends at 0 without a wrapped value being
// used.
std::uint64_t readLittleEndian(const unsigned char* bytes, std::size_t size)
{
    std::uint64_t value = 0;
    for (std::size_t i = size; i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

// A fixed byte order keeps the stored value readable on a machine of the other endianness.
void writeLittleEndian(unsigned char* bytes, std::size_t size, std::uint64_t value)
{
    for (std::size_t i = 0; i < size; ++i, value >>= 8)
        bytes[i] = static_cast<unsigned char>(value & 0xFF);
}

FILETIME fromStatx(const struct statx_timestamp& time)
{
    struct timespec ts {};
    ts.tv_sec = time.tv_sec;
    ts.tv_nsec = time.tv_nsec;
    return FileTimeFromTimespec(ts);
}

// A null time becomes UTIME_OMIT, which tells the kernel to leave that stamp as it is.
struct timespec timespecOrOmit(const FILETIME* time)
{
    if (time)
        return TimespecFromFileTime(*time);
    struct timespec omit {};
    omit.tv_nsec = UTIME_OMIT;
    return omit;
}

} // namespace

// Only a value of exactly 8 bytes counts. A missing attribute, a shorter value and a longer one,
// which the call refuses with ERANGE, all give nullopt.
std::optional<FILETIME> readCreated(const AttributeTarget& target)
{
    unsigned char bytes[8];
    if (getAttribute(target, CreatedAttributeName, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes))
        return std::nullopt;
    const std::uint64_t value = readLittleEndian(bytes, sizeof bytes);
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(value);
    time.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return time;
}

std::optional<DWORD> readStoredAttributes(const AttributeTarget& target)
{
    unsigned char bytes[4];
    if (getAttribute(target, AttributesAttributeName, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes))
        return std::nullopt;
    // Masked on reading as well as on writing, so that a stray bit in the stored value does not
    // reach the caller.
    return static_cast<DWORD>(readLittleEndian(bytes, sizeof bytes)) & StoredAttributeBits;
}

int writeCreated(const AttributeTarget& target, const FILETIME& time)
{
    unsigned char bytes[8];
    // The high half is widened before the shift; in 32 bits it would be lost.
    writeLittleEndian(bytes, sizeof bytes,
                      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    return writeAttribute(target, CreatedAttributeName, bytes, sizeof bytes);
}

int writeStoredAttributes(const AttributeTarget& target, DWORD attributes)
{
    unsigned char bytes[4];
    writeLittleEndian(bytes, sizeof bytes, attributes & StoredAttributeBits);
    return writeAttribute(target, AttributesAttributeName, bytes, sizeof bytes);
}

// Returns 0 or the errno, and reports on a symbolic link itself rather than on its target. An
// empty path means the entry that dirFd refers to.
int statEntry(int dirFd, const char* path, struct statx& out)
{
    int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT;
    if (path[0] == '\0')
        flags |= AT_EMPTY_PATH;
    return ::statx(dirFd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &out) == 0 ? 0 : errno;
}

// Anything else is reported as not there, so failAt turns it into a not-found code.
int requireFileOrFolder(const struct statx& st)
{
    return isFileOrFolder(st.stx_mode) ? 0 : ENOENT;
}

// The creation time comes from our attribute if there is one, as POSIX calls cannot set a birth
// time. Next comes the birth time, if the file system delivered it (stx_mask says so), and last
// the time of the last write.
EntryTimes timesOf(const struct statx& st, const AttributeTarget& target)
{
    EntryTimes times;
    times.lastAccess = fromStatx(st.stx_atime);
    times.lastWrite = fromStatx(st.stx_mtime);
    if (auto created = readCreated(target))
        times.creation = *created;
    else if (st.stx_mask & STATX_BTIME)
        times.creation = fromStatx(st.stx_btime);
    else
        times.creation = times.lastWrite;
    return times;
}

// Merges stored bits with what the entry shows. A file ".conf" of mode 0444 without our attribute
// reports archive, hidden and read-only. Only the owner's write bit decides about read-only.
DWORD attributesOf(const struct statx& st, const AttributeTarget& target, const std::string& name)
{
    const bool folder = S_ISDIR(st.stx_mode);
    DWORD attributes = folder ? FILE_ATTRIBUTE_DIRECTORY : 0;
    // A file without our attribute reports archive, as a newly written file on Windows does.
    attributes |= readStoredAttributes(target).value_or(folder ? 0 : FILE_ATTRIBUTE_ARCHIVE);
    if (!name.empty() && name[0] == '.')
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    if (!(st.stx_mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    // NORMAL stands alone and means no other bit. Only a file whose stored bits are 0 gets here
    // with 0, since a folder has its directory bit.
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

// Null times stay unchanged. The creation time is written first; if that fails, the two stamps are
// not touched. Returns 0 or an errno.
int setTimes(const AttributeTarget& target, const FILETIME* creation, const FILETIME* lastAccess,
             const FILETIME* lastWrite)
{
    if (creation) {
        if (int error = writeCreated(target, *creation))
            return error;
    }
    if (!lastAccess && !lastWrite)
        return 0;
    // The kernel takes last access first and last write second.
    const struct timespec times[2] = {timespecOrOmit(lastAccess), timespecOrOmit(lastWrite)};
    const int result = target.fd >= 0 ? ::futimens(target.fd, times)
                                      : ::utimensat(AT_FDCWD, target.path, times, AT_SYMLINK_NOFOLLOW);
    return result == 0 ? 0 : errno;
}

} // namespace Platform::FilesInternal

using namespace Platform::FilesInternal;

// The last error tells a caller why INVALID_FILE_ATTRIBUTES came back, as the call below sets it.
DWORD GetFileAttributesW(LPCWSTR fileName)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    return GetFileAttributesExW(fileName, GetFileExInfoStandard, &data) ? data.dwFileAttributes
                                                                       : INVALID_FILE_ATTRIBUTES;
}

BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel, void* information)
{
    if (!fileName || infoLevel != GetFileExInfoStandard || !information)
        return failCode(ERROR_INVALID_PARAMETER);
    const std::string path = nativeBytes(fileName);
    struct statx st {};
    int error = statEntry(AT_FDCWD, path.c_str(), st);
    if (error == 0)
        error = requireFileOrFolder(st);
    if (error != 0)
        return failAt(error, path);
    // Holds a pointer into path, so path must live as long as target does.
    const AttributeTarget target{-1, path.c_str()};
    auto& data = *static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information);
    data.dwFileAttributes = attributesOf(st, target, lastElement(path));
    const EntryTimes times = timesOf(st, target);
    data.ftCreationTime = times.creation;
    data.ftLastAccessTime = times.lastAccess;
    data.ftLastWriteTime = times.lastWrite;
    const std::uint64_t size = S_ISDIR(st.stx_mode) ? 0 : st.stx_size;
    // A file of 5 GiB, 0x140000000 bytes, gives 1 in the high half and 0x40000000 in the low one.
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Spreads the wanted attributes over two places: read-only goes into the mode's write bits, the
// storable rest into our extended attribute. Bits outside these are ignored without an error.
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes)
{
    if (!fileName)
        return failCode(ERROR_INVALID_PARAMETER);
    const std::string path = nativeBytes(fileName);
    struct statx st {};
    int error = statEntry(AT_FDCWD, path.c_str(), st);
    if (error == 0)
        error = requireFileOrFolder(st);
    if (error != 0)
        return failAt(error, path);
    const AttributeTarget target{-1, path.c_str()};
    const bool folder = S_ISDIR(st.stx_mode);
    // Searching backwards from position 0 can only match there, so this tests the first character.
    const bool dotName = lastElement(path).rfind('.', 0) == 0;
    const mode_t mode = st.stx_mode & 07777;

    // The name makes a dot file hidden; the stored bit would only repeat it.
    DWORD wanted = attributes & StoredAttributeBits;
    if (dotName)
        wanted &= ~FILE_ATTRIBUTE_HIDDEN;
    // The same default as in attributesOf: setting archive on a file without our attribute changes
    // nothing and writes no attribute.
    DWORD current = readStoredAttributes(target).value_or(folder ? 0 : FILE_ATTRIBUTE_ARCHIVE);
    if (dotName)
        current &= ~FILE_ATTRIBUTE_HIDDEN;

    const bool readOnly = attributes & FILE_ATTRIBUTE_READONLY;
    // Write permission first when clearing read-only, last when setting it, so that the extended
    // attribute can be written in between.
    if (!readOnly && !(mode & S_IWUSR) && ::chmod(path.c_str(), mode | S_IWUSR) != 0)
        return fail(errno);
    if (wanted != current) {
        if ((error = writeStoredAttributes(target, wanted)) != 0)
            return fail(error);
    }
    // All three write bits go, while clearing read-only gives back just the owner's: 0664 becomes
    // 0444 and later 0644.
    if (readOnly && (mode & 0222) && ::chmod(path.c_str(), mode & ~0222) != 0)
        return fail(errno);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace Platform {

// Each output may be null when the caller does not want that time; on failure none is written.
BOOL GetFileTimesByPath(const std::wstring& fileName, FILETIME* creationTime, FILETIME* lastAccessTime,
                        FILETIME* lastWriteTime)
{
    const std::string path = nativeBytes(fileName);
    struct statx st {};
    int error = statEntry(AT_FDCWD, path.c_str(), st);
    if (error == 0)
        error = requireFileOrFolder(st);
    if (error != 0)
        return failAt(error, path);
    const EntryTimes times = timesOf(st, AttributeTarget{-1, path.c_str()});
    if (creationTime)
        *creationTime = times.creation;
    if (lastAccessTime)
        *lastAccessTime = times.lastAccess;
    if (lastWriteTime)
        *lastWriteTime = times.lastWrite;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetFileTimesByPath(const std::wstring& fileName, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                        const FILETIME* lastWriteTime)
{
    const std::string path = nativeBytes(fileName);
    struct statx st {};
    int error = statEntry(AT_FDCWD, path.c_str(), st);
    if (error == 0)
        error = requireFileOrFolder(st);
    // Runs only for an existing file or folder. Its errors share the failAt path below, so a name
    // that vanishes in between is still reported as not found.
    if (error == 0)
        error = setTimes(AttributeTarget{-1, path.c_str()}, creationTime, lastAccessTime, lastWriteTime);
    if (error != 0)
        return failAt(error, path);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace Platform

namespace Platform {

// Copies the mode bits, including set-user-ID, set-group-ID and sticky, between two regular files.
// Owner, group and extended attributes stay as they are.
BOOL CopyPermissions(const std::wstring& source, const std::wstring& target)
{
    struct stat from {}, to {};
    const std::string targetPath = nativeBytes(target);
    if (::lstat(nativeBytes(source).c_str(), &from) != 0 || ::lstat(targetPath.c_str(), &to) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // lstat reports a link as a link, so links are refused here; the chmod below would otherwise
    // change the file a link points to.
    if (!S_ISREG(from.st_mode) || !S_ISREG(to.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::chmod(targetPath.c_str(), from.st_mode & 07777) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

} // namespace Platform
