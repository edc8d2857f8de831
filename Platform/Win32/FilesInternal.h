#pragma once
// Helpers shared by the file calls of the platform layer; not for code above Platform/.

#include <sys/stat.h>
#include <sys/types.h>

#include <fcntl.h>

#include <optional>
#include <string>

#include "Platform/Win32/FileShare.h"
#include "Platform/Win32/Types.h"

namespace Platform::FilesInternal {

// The POSIX form of a path, taken right before a call that touches the file system. Looking up
// the thread's identity also puts the process's credentials back on a thread that inherited an
// impersonation's credentials from the kernel when it was started, so its file access happens as
// the user it acts for. Every call that touches the file system goes through it first.
std::string nativeBytes(LPCWSTR path);
std::string nativeBytes(const std::wstring& path);

// SetLastError of the mapped errno; FALSE.
BOOL fail(int error);
BOOL failCode(DWORD code);
// The Win32 code for an errno met on a path: ENOENT gives ERROR_PATH_NOT_FOUND when the parent
// folder is missing too, as Windows reports it.
DWORD codeAt(int error, const std::string& path);
BOOL failAt(int error, const std::string& path);

std::string parentOf(const std::string& path);
std::string lastElement(const std::string& path);

inline bool isFileOrFolder(mode_t mode)
{
    return S_ISREG(mode) || S_ISDIR(mode);
}

inline FileIdentity identityOf(const struct stat& st)
{
    return FileIdentity{st.st_dev, st.st_ino};
}

// Where an extended attribute is read or written: an open descriptor, or a path whose last
// element is never followed.
struct AttributeTarget {
    int fd = -1;
    const char* path = nullptr;
};

constexpr const char* CreatedAttributeName = "user.kovi.created";
constexpr const char* AttributesAttributeName = "user.kovi.attrib";
// The attribute bits kept in the extended attribute.
constexpr DWORD StoredAttributeBits = 0x02 | 0x04 | 0x20; // hidden, system, archive

std::optional<FILETIME> readCreated(const AttributeTarget& target);
std::optional<DWORD> readStoredAttributes(const AttributeTarget& target);
// Writes a value; a file system without user extended attributes ignores it (returns 0). A file
// of ours whose owner write bit is clear is made writable for the moment of the write, since the
// kernel asks for write permission. Returns 0 or an errno.
int writeCreated(const AttributeTarget& target, const FILETIME& time);
int writeStoredAttributes(const AttributeTarget& target, DWORD attributes);

// statx without following a link at the end (with fd >= 0 and an empty path: the descriptor).
// Returns 0 or an errno.
int statEntry(int dirFd, const char* path, struct statx& out);
// 0 when the entry is a regular file or a folder; else the errno to report (ENOENT for links and
// special files, which do not exist for the code above).
int requireFileOrFolder(const struct statx& st);

struct EntryTimes {
    FILETIME creation;
    FILETIME lastAccess;
    FILETIME lastWrite;
};
EntryTimes timesOf(const struct statx& st, const AttributeTarget& target);

// The Windows attributes of an entry (the rules at the top of Files.h).
DWORD attributesOf(const struct statx& st, const AttributeTarget& target, const std::string& name);

// futimens/utimensat with UTIME_OMIT for null times, then the creation time. Returns 0 or errno.
int setTimes(const AttributeTarget& target, const FILETIME* creation, const FILETIME* lastAccess,
             const FILETIME* lastWrite);

} // namespace Platform::FilesInternal
