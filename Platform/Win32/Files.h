#pragma once
// Win32 file calls over POSIX, with the Win32 contracts: failures return the documented failure
// value and leave a Win32 error code for GetLastError. Paths are the native form (POSIX path,
// '/' separators). Symbolic links, FIFOs, sockets and devices are never followed or opened: to
// these calls they do not exist (ERROR_FILE_NOT_FOUND), and listings leave them out.
//
// Share modes are kept in an in-process table (Platform/Win32/FileShare.h). They bind the opens,
// deletes and renames of this process only; other processes are not constrained by them.
//
// Windows attributes on POSIX:
// - directory: a directory;
// - read-only: the owner write bit is clear (setting it clears every write bit, clearing it sets
//   the owner's);
// - hidden: the name begins with '.', or the hidden bit of the "user.kovi.attrib" extended
//   attribute is set;
// - archive and system: bits of the "user.kovi.attrib" extended attribute (a 4-byte
//   little-endian attribute mask). A regular file without that attribute reports archive, as a
//   new file on Windows does. Where the file system has no user extended attributes, writing
//   these bits is silently skipped.
// Creation time: the "user.kovi.created" extended attribute (8-byte little-endian FILETIME) when
// present, else the birth time when the file system reports one, else the last-write time.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Win32/FileShare.h"
#include "Platform/Win32/Handle.h"
#include "Platform/Win32/Types.h"

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_ALL = 0x10000000u;
constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
constexpr DWORD FILE_APPEND_DATA = 0x0004;
constexpr DWORD FILE_EXECUTE = 0x0020;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr DWORD DELETE = 0x00010000;
constexpr DWORD FILE_ALL_ACCESS = 0x001F01FF;
constexpr DWORD FILE_GENERIC_READ = 0x00120089;
constexpr DWORD FILE_GENERIC_WRITE = 0x00120116;

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

constexpr DWORD MAX_PATH = 260;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes = 0;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh = 0;
    DWORD nFileSizeLow = 0;
};

// One listing entry. Linux names can be longer than MAX_PATH characters: `name` always holds the
// whole name; cFileName holds it cut to MAX_PATH - 1 characters (use `name`). There are no 8.3
// names: cAlternateFileName is always empty. The size is reported for folders too.
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes = 0;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh = 0;
    DWORD nFileSizeLow = 0;
    DWORD dwReserved0 = 0;
    DWORD dwReserved1 = 0;
    WCHAR cFileName[MAX_PATH] = {};
    WCHAR cAlternateFileName[14] = {};
    std::wstring name;
};

// ---- Open files -------------------------------------------------------------------------------

// Opens a regular file. securityAttributes and templateFile must be null.
// - Access: any read right (GENERIC_READ, FILE_READ_DATA, FILE_GENERIC_READ, ...) and any write
//   right (GENERIC_WRITE, FILE_WRITE_DATA, FILE_APPEND_DATA, ...) choose O_RDONLY/O_WRONLY/O_RDWR;
//   FILE_APPEND_DATA without FILE_WRITE_DATA appends. The access mask is kept with the handle:
//   SetFileTime needs FILE_WRITE_ATTRIBUTES (included in GENERIC_WRITE, FILE_GENERIC_WRITE,
//   FILE_ALL_ACCESS, GENERIC_ALL), ReadFile a read right, WriteFile and SetEndOfFile a write
//   right; otherwise they fail with ERROR_ACCESS_DENIED, as on Windows.
// - Share mode: checked against the other opens of the same file in this process (Windows rules,
//   DELETE access included); a conflict fails with ERROR_SHARING_VIOLATION before anything is
//   created or truncated. Opens with none of the read, write or delete rights (for example
//   FILE_WRITE_ATTRIBUTES alone) neither conflict nor constrain, as on Windows.
// - Disposition: CREATE_NEW on an existing file fails with ERROR_FILE_EXISTS. After a successful
//   OPEN_ALWAYS or CREATE_ALWAYS the last error is ERROR_ALREADY_EXISTS when the file was there
//   before, else ERROR_SUCCESS (the creation is detected with O_EXCL, not guessed).
// - FILE_FLAG_WRITE_THROUGH: every write reaches the disk before WriteFile returns (O_DSYNC).
// - FILE_FLAG_BACKUP_SEMANTICS: a directory may be opened (OPEN_EXISTING or OPEN_ALWAYS, without
//   write rights), for GetFileTime/SetFileTime only. Without it a directory fails with
//   ERROR_ACCESS_DENIED.
// - A link or special file at the path is never opened: ERROR_FILE_NOT_FOUND for OPEN_EXISTING
//   and TRUNCATE_EXISTING, ERROR_FILE_EXISTS for CREATE_NEW, ERROR_ACCESS_DENIED for the
//   dispositions that would create it.
// A missing file gives ERROR_FILE_NOT_FOUND, a missing parent folder ERROR_PATH_NOT_FOUND.
// CloseHandle releases the handle's share-table entry.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
// The position of a read. Only Offset and OffsetHigh are used; there is no asynchronous I/O.
struct OVERLAPPED {
    std::uintptr_t Internal = 0;
    std::uintptr_t InternalHigh = 0;
    DWORD Offset = 0;
    DWORD OffsetHigh = 0;
    HANDLE hEvent = nullptr;
};

// With an OVERLAPPED, ReadFile reads from the position it gives and leaves the handle's own
// position where it was (a positioned read), so several threads may read one handle at once.
// WriteFile takes no OVERLAPPED (ERROR_NOT_SUPPORTED).
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten, void* overlapped);
DWORD GetFileSize(HANDLE file, DWORD* fileSizeHigh);
DWORD SetFilePointer(HANDLE file, LONG distanceToMove, LONG* distanceToMoveHigh, DWORD moveMethod);

// lseek. newPosition may be null. A position before the start fails with ERROR_NEGATIVE_SEEK.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, LARGE_INTEGER* newPosition, DWORD moveMethod);
// fstat. A closed or invalid handle fails with ERROR_INVALID_HANDLE (6).
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
// Truncates or extends the file to the current position (ftruncate); the position stays.
BOOL SetEndOfFile(HANDLE file);
// fsync. Unlike Windows, a handle without write access is accepted too (nothing to flush).
BOOL FlushFileBuffers(HANDLE file);

// Null pointers leave a time unread or unchanged. Last write is the modification time, last
// access the access time, creation as described at the top. Setting a creation time writes the
// extended attribute; a file system without user extended attributes ignores it silently.
BOOL GetFileTime(HANDLE file, FILETIME* creationTime, FILETIME* lastAccessTime, FILETIME* lastWriteTime);
BOOL SetFileTime(HANDLE file, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                 const FILETIME* lastWriteTime);

// ---- Entries by path --------------------------------------------------------------------------

// The attributes described at the top; FILE_ATTRIBUTE_NORMAL alone when no other bit is set.
DWORD GetFileAttributesW(LPCWSTR fileName);
// infoLevel must be GetFileExInfoStandard and information a WIN32_FILE_ATTRIBUTE_DATA. The size
// is 0 for folders.
BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel, void* information);
// Read-only through the write bits, hidden/system/archive through the extended attribute (hidden
// cannot be cleared from a name beginning with '.'); other bits (directory, normal) are ignored.
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes);

// unlink (a read-only file goes too, as unlink allows). A folder fails with ERROR_ACCESS_DENIED; a file open in this process without
// FILE_SHARE_DELETE with ERROR_SHARING_VIOLATION; a link or special file with
// ERROR_FILE_NOT_FOUND.
BOOL DeleteFileW(LPCWSTR fileName);
// mkdir (mode 0777 less the umask); an existing entry fails with ERROR_ALREADY_EXISTS.
BOOL CreateDirectoryW(LPCWSTR pathName, void* securityAttributes);
// rmdir. A folder with entries fails with ERROR_DIR_NOT_EMPTY (145), a file with ERROR_DIRECTORY,
// a link or special file with ERROR_FILE_NOT_FOUND.
BOOL RemoveDirectoryW(LPCWSTR pathName);

// Renames a file or a folder, never following links.
// - Folders are never put in place of an existing entry, and files only with
//   MOVEFILE_REPLACE_EXISTING (which never replaces a folder: ERROR_ACCESS_DENIED); an existing
//   destination fails with ERROR_ALREADY_EXISTS (183), also for a folder onto an empty folder.
// - The source, and a destination that would be replaced, open in this process without
//   FILE_SHARE_DELETE: ERROR_SHARING_VIOLATION.
// - Another file system: ERROR_NOT_SAME_DEVICE (17) without MOVEFILE_COPY_ALLOWED; with it the
//   file or folder tree is copied (times, permissions and our extended attributes kept, data
//   synced, symbolic links inside a tree copied as links), put in place by one rename, and the
//   source is removed.
// - MOVEFILE_WRITE_THROUGH: the folders involved are synced before the call returns.
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);

// Swaps the names of two regular files in one step (renameat2 RENAME_EXCHANGE): each path then
// names the other's file, and no moment exists at which either path names nothing. Links are
// never followed. Either missing: ERROR_FILE_NOT_FOUND; either not a regular file:
// ERROR_ACCESS_DENIED; either open in this process without FILE_SHARE_DELETE:
// ERROR_SHARING_VIOLATION; two file systems: ERROR_NOT_SAME_DEVICE; a file system that cannot
// exchange: ERROR_NOT_SUPPORTED. writeThrough syncs the folders involved before it returns.
BOOL ExchangeFilesW(LPCWSTR first, LPCWSTR second, bool writeThrough);

namespace Platform {

enum class OpenElsewhere { No, Yes, Unknown };
// Whether the file open through `file` is open through anything else too: another handle of this
// process, a descriptor of another thread or process (for reading or writing), a shared mapping.
// Windows refuses to replace or delete a file that another program holds open; Linux lets the
// other program keep it and write into a file that no longer has a name. A caller about to
// remove a file looks first. The answer comes from a write lease, which the kernel grants only
// to the file's one open and which is given back at once; Unknown (last error set) where no
// lease can be had: a file system without leases, leases turned off, a file of another user
// without CAP_LEASE, a folder. It is a look: an open right after it is not seen.
OpenElsewhere FileOpenElsewhere(HANDLE file);

// Keeps the file open through `file` to that open alone while it lives, as a Windows handle that
// shares nothing would: it is had only where nothing else holds the file open, and an open of the
// file meanwhile, by any thread or process, waits until it ends (at most the kernel's lease-break
// time). A caller that moves the file away holds it so: no program can open it on its way out of
// its place and write into it where nobody looks. openElsewhere(): No where it is held, Yes
// (nothing held) where something else holds the file open, Unknown where no lease can be had (as
// for FileOpenElsewhere; the last error is set by the constructor in each case).
class FileHeldAlone {
public:
    explicit FileHeldAlone(HANDLE file);
    ~FileHeldAlone();
    FileHeldAlone(const FileHeldAlone&) = delete;
    FileHeldAlone& operator=(const FileHeldAlone&) = delete;

    OpenElsewhere openElsewhere() const { return state_; }
    // Whether an open for writing (or a truncation) of the file waits for the hold now: a program
    // that found the file by its name before it moved and means to write into it. False where
    // nothing is held.
    bool writerWaits() const;

private:
    int fd_ = -1;
    OpenElsewhere state_ = OpenElsewhere::Unknown;
};

} // namespace Platform

// ---- Listing ----------------------------------------------------------------------------------

// fileName is "<folder>/*" or "<folder>/*.*" (both list every entry); other patterns fail with
// ERROR_INVALID_PARAMETER. As on Windows, "." and ".." come first (the folder and its parent), so
// that an empty folder lists successfully: callers skip them. Every other entry is a regular file
// or a folder with its lstat data; links, FIFOs, sockets, devices, and names that are not valid
// UTF-8, never appear. A missing folder fails with ERROR_PATH_NOT_FOUND, a file with
// ERROR_DIRECTORY (267). FindNextFileW fails with ERROR_NO_MORE_FILES at the end.
HANDLE FindFirstFileW(LPCWSTR fileName, WIN32_FIND_DATAW* findData);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* findData);
BOOL FindClose(HANDLE find);

// ---- Volumes, temporary files, full paths -----------------------------------------------------

// statvfs: bytes free to the caller (f_bavail), total bytes, total free bytes (f_bfree). Any out
// pointer may be null. On failure every given value is set to zero.
BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, ULARGE_INTEGER* freeBytesAvailableToCaller,
                         ULARGE_INTEGER* totalNumberOfBytes, ULARGE_INTEGER* totalNumberOfFreeBytes);

// The calling thread's user's temporary folder, with a trailing '/': $TMPDIR when set and the
// thread does not impersonate, else /tmp. Returns the length without the terminator, or, when the
// buffer is too small, the size needed with the terminator (nothing written).
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);

// Creates a new empty file "<pathName>/<first three characters of prefix><6 random letters or
// digits>.tmp", mode 0600, with mkostemps (never a predictable name), and writes its full name
// into tempFileName, which must hold MAX_PATH characters (a longer name is removed again and fails
// with ERROR_FILENAME_EXCED_RANGE). unique must be 0; a prefix holding '/' fails with
// ERROR_INVALID_PARAMETER. Returns a non-zero number on success, 0 on failure. Prefer
// Platform::MakeTempFile.
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName);

// Platform::CanonicalPath in the Win32 shape. Returns the length without the terminator, or, when
// the buffer is too small, the size needed with the terminator. filePart (may be null) points to
// the last element in buffer.
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);

// The full path of the running program (GetModuleFileNameW of the process's own module).
DWORD GetModuleFileNameW(void* module, LPWSTR fileName, DWORD size);

namespace Platform {

// mkdir with an explicit mode (less the umask), as CreateDirectoryW otherwise. Store folders are
// made 0700.
BOOL CreateDirectoryWithMode(const std::wstring& path, mode_t mode);
// SHCreateDirectoryExW with a mode for every folder it creates: ERROR_SUCCESS, ERROR_ALREADY_EXISTS
// when the folder was there, ERROR_FILE_EXISTS when a file is, or the Win32 code of the failure.
int CreateDirectoryTree(const std::wstring& path, mode_t mode);

// The times of a file or folder by path, with the rules of GetFileTime/SetFileTime; links are not
// followed (a link or special file fails with ERROR_FILE_NOT_FOUND). No open handle, so no share
// check.
BOOL GetFileTimesByPath(const std::wstring& path, FILETIME* creationTime, FILETIME* lastAccessTime,
                        FILETIME* lastWriteTime);
BOOL SetFileTimesByPath(const std::wstring& path, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                        const FILETIME* lastWriteTime);

// Gives target the permission bits of source (both regular files, never followed). A file that
// replaces another (a patched file built in a temporary file) keeps the mode the user gave the
// original. FALSE with the Win32 code when either cannot be reached.
BOOL CopyPermissions(const std::wstring& source, const std::wstring& target);

// True when both paths are one entry: equal device and inode (lstat). False when either cannot
// be examined.
bool SameFile(const std::wstring& a, const std::wstring& b);
// The identity of the entry at the path (device and inode, lstat), to tell it later from another
// entry put in its place. False when the path cannot be examined.
bool GetFileIdentity(const std::wstring& path, FileIdentity& identity);
// True when both paths lie on one file system (equal st_dev, lstat). Meant for a source and the
// destination's parent folder before a move. True when either cannot be examined, so that the
// move itself reports the real failure.
bool IsSameDevice(const std::wstring& a, const std::wstring& b);
// True for "/" and for a mount point (its st_dev differs from its parent's). Lexical on the
// canonical path; false when the path cannot be examined.
bool IsVolumeRoot(const std::wstring& path);

struct VolumeInfo {
    // The file-system type ("ext4", "vfat", "tmpfs", ...), or the test probe's answer.
    std::wstring fileSystemName;
    // statvfs f_fsid folded to 32 bits.
    DWORD serial = 0;
    // Where the file system holding the path is mounted.
    std::wstring mountPoint;
};
// The volume holding the path, from /proc/self/mountinfo and statvfs. FALSE with the Win32 code
// when the path cannot be examined.
BOOL GetVolumeInfo(const std::wstring& path, VolumeInfo& info);
// The file-system type of the volume holding the path; empty when it cannot be found.
std::wstring VolumeFileSystemName(const std::wstring& path);
// Tests make GetVolumeInfo and VolumeFileSystemName report a chosen file-system type (for example
// "vfat") through a probe; the reset goes back to the mount table. Process-wide.
void SetFileSystemProbe(std::function<std::wstring(const std::wstring& path)> probe);
void ResetFileSystemProbe();

// GetTempPathW as a string (trailing '/').
std::wstring TempFolder();
// GetTempFileNameW as a string: the full name of the new file, or empty with the last error set.
std::wstring MakeTempFile(const std::wstring& folder, const std::wstring& prefix);
// True for a file name (no folder) of the form GetTempFileNameW and MakeTempFile make: up to three
// characters, six letters or digits, ".tmp".
bool IsTempFileName(const std::wstring& fileName);

// The absolute form of a path: a relative path is taken against the working folder, empty
// elements and "." go, ".." removes the element before it (never above "/"). Lexical only: links
// are not resolved and nothing needs to exist. Trailing dots and blanks of names are kept as
// they are (no trailing-character device needed). "/" stays "/"; no trailing '/' otherwise. An
// empty path gives an empty result.
std::wstring CanonicalPath(const std::wstring& path);

} // namespace Platform
