// Renames with the Windows rules: nothing is put in place of an existing entry unless the caller
// asks for it for a file, entries open without delete sharing stay where they are, and a move to
// another file system is a copy only when the caller allows it.

#include "Platform/Win32/Files.h"

#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/FileShare.h"
#include "Platform/Win32/FilesInternal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Platform::FilesInternal;

namespace {

// RAII for a descriptor.
struct Descriptor {
    // A negative value means there is nothing to close, so the result of a failed open can be
    // stored directly.
    explicit Descriptor(int value = -1) : fd(value) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same number twice, and by then it could belong to another open file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

// renameat2(RENAME_NOREPLACE); a file system without it gets a look before the rename, which
// another process could outrun.
int renameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL and ENOSYS mean that the flag or the call is not supported; any other error is the
    // real outcome of the rename.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    struct stat st {};
    // lstat also finds a link whose target is gone, so such a link counts as an existing entry.
    if (::lstat(to.c_str(), &st) == 0)
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Best effort: a folder that cannot be opened or synced is ignored, and the move still counts as
// done.
void syncFolder(const std::string& folder)
{
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd >= 0)
        ::fsync(fd.fd);
}

// The times, permissions and our extended attributes of source go to the open copy.
int copyMetadata(int sourceFd, const struct statx& st, int copyFd)
{
    const AttributeTarget source{sourceFd, nullptr};
    const AttributeTarget copy{copyFd, nullptr};
    if (auto stored = readStoredAttributes(source)) {
        if (int error = writeStoredAttributes(copy, *stored))
            return error;
    }
    const EntryTimes times = timesOf(st, source);
    // The times are set after the content has been written, because each write would move the last
    // write time again.
    if (int error = setTimes(copy, &times.creation, &times.lastAccess, &times.lastWrite))
        return error;
    // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644. Until this
    // point the copy has the owner-only mode it was created with.
    return ::fchmod(copyFd, st.stx_mode & 07777) == 0 ? 0 : errno;
}

// Returns 0 at the end of the source or the errno of the failed call. Calls interrupted by a
// signal are repeated.
int copyData(int from, int to)
{
    std::vector<char> buffer(1 << 18);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return 0;
        // write may take less than it was given: of 262144 bytes it may accept 100000, and the
        // next round then sends the remaining 162144 from offset 100000.
        for (ssize_t done = 0; done < n;) {
            const ssize_t written = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += written;
        }
    }
}

// Declared ahead because copyEntry and copyTree call each other for nested folders.
int copyTree(const std::string& from, const std::string& to, bool toExists);

// Copies one entry to a path that does not exist yet (or to the open file copyFd, when given).
int copyEntry(const std::string& from, const std::string& to, int copyFd = -1)
{
    struct statx st {};
    if (int error = statEntry(AT_FDCWD, from.c_str(), st))
        return error;
    if (S_ISLNK(st.stx_mode)) {
        // A link inside a moved folder stays a link; it is never followed.
        std::vector<char> target(PATH_MAX + 1);
        // readlink adds no terminator, so one byte of the buffer is held back for the one written
        // below.
        const ssize_t n = ::readlink(from.c_str(), target.data(), target.size() - 1);
        if (n < 0)
            return errno;
        target[static_cast<std::size_t>(n)] = '\0';
        return ::symlink(target.data(), to.c_str()) == 0 ? 0 : errno;
    }
    if (S_ISDIR(st.stx_mode))
        return copyTree(from, to, false);
    // One FIFO, socket or device in a folder fails the whole copy; moveAcross then removes what
    // was copied and leaves the source as it was.
    if (!S_ISREG(st.stx_mode))
        return EACCES;
    // O_NOFOLLOW makes the open fail if the file was exchanged for a link after the stat above.
    Descriptor source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (source.fd < 0)
        return errno;
    // created owns only a descriptor opened here. One passed in as copyFd stays with the caller,
    // who closes it.
    Descriptor created(copyFd < 0 ? ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1);
    const int target = copyFd < 0 ? created.fd : copyFd;
    if (target < 0)
        return errno;
    if (int error = copyData(source.fd, target))
        return error;
    if (int error = copyMetadata(source.fd, st, target))
        return error;
    return ::fsync(target) == 0 ? 0 : errno;
}

// toExists is true for the top folder, which mkdtemp has already made; nested folders are made
// here. Both start with mode 0700, so entries can be added even when the source folder is
// read-only, and get their final mode at the end.
int copyTree(const std::string& from, const std::string& to, bool toExists)
{
    if (!toExists && ::mkdir(to.c_str(), 0700) != 0)
        return errno;
    Descriptor folder(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd < 0)
        return errno;
    // The names are collected first so that the directory stream is closed before the recursion;
    // each level then keeps only folder.fd open.
    std::vector<std::string> names;
    {
        // closedir closes the descriptor given to fdopendir, so it gets a duplicate; folder.fd is
        // needed again below for the metadata.
        DIR* dir = ::fdopendir(::dup(folder.fd));
        if (!dir)
            return errno;
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name(entry->d_name);
            if (name != "." && name != "..")
                names.push_back(name);
        }
        const int error = errno;
        ::closedir(dir);
        if (error != 0)
            return error;
    }
    for (const auto& name : names) {
        if (int error = copyEntry(from + "/" + name, to + "/" + name))
            return error;
    }
    // The folder's own times last, after its entries stopped changing it.
    Descriptor copy(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (copy.fd < 0)
        return errno;
    struct statx st {};
    if (int error = statEntry(folder.fd, "", st))
        return error;
    if (int error = copyMetadata(folder.fd, st, copy.fd))
        return error;
    return ::fsync(copy.fd) == 0 ? 0 : errno;
}

// Removes a file, a link or a folder tree, never following links.
int removeTree(const std::string& path)
{
    struct stat st {};
    // A path that is already gone counts as removed, so an entry that another process deletes
    // meanwhile is no error.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(path.c_str()) == 0 ? 0 : errno;
    // A read-only folder (in Windows terms) is emptied all the same.
    if (!(st.st_mode & S_IWUSR))
        ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
    // The list is complete before anything is deleted, so removals do not disturb readdir. If the
    // folder cannot be opened the list stays empty, and rmdir reports the error when entries
    // remain.
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name(entry->d_name);
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    // The first failure ends the removal, and what was deleted before it stays deleted.
    for (const auto& name : names) {
        if (int error = removeTree(path + "/" + name))
            return error;
    }
    return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

// The move to another file system: a copy beside the destination under a name of its own, one
// rename that puts it in place, then the source goes.
BOOL moveAcross(const std::string& from, const struct stat& source, const std::string& to, bool replace,
                bool writeThrough)
{
    struct stat existing {};
    // The destination is looked up again here, as it may have changed since MoveFileExW tried its
    // rename.
    const bool destinationExists = ::lstat(to.c_str(), &existing) == 0;
    if (destinationExists && S_ISDIR(existing.st_mode) && S_ISREG(source.st_mode) && replace)
        return failCode(ERROR_ACCESS_DENIED);
    if (destinationExists && !replace)
        return failCode(ERROR_ALREADY_EXISTS);

    const std::string parent = parentOf(to);
    // Being in the destination's own folder keeps the final rename within one file system in the
    // usual case. mkdtemp or mkostemp writes the unique name over the X characters in place.
    std::string copy = parent + "/.kovi-move-XXXXXX";
    int error = 0;
    if (S_ISDIR(source.st_mode)) {
        if (!::mkdtemp(copy.data()))
            return failAt(errno, to);
        error = copyTree(from, copy, true);
    } else {
        Descriptor fd(::mkostemp(copy.data(), O_CLOEXEC));
        if (fd.fd < 0)
            return failAt(errno, to);
        error = copyEntry(from, copy, fd.fd);
    }
    if (error == 0) {
        // The guard is created only after the long copy and lives until the rename below is done,
        // so the checks and the rename fall under the same guard.
        Platform::DeleteAccessGuard guard;
        // The source may have been opened meanwhile; it must still be free to go.
        if (!guard.allows(identityOf(source))) {
            // The code is saved because removeTree runs further calls before it is reported.
            const DWORD code = GetLastError();
            removeTree(copy);
            return failCode(code);
        }
        if (destinationExists && replace && !guard.allows(identityOf(existing))) {
            const DWORD code = GetLastError();
            removeTree(copy);
            return failCode(code);
        }
        // For a replacing file a plain rename swaps the new content in as one step. Otherwise an
        // entry that appeared at the destination during the copy makes the rename fail with
        // EEXIST.
        error = replace && S_ISREG(source.st_mode) ? (::rename(copy.c_str(), to.c_str()) == 0 ? 0 : errno)
                                                   : renameNoReplace(copy, to);
    }
    // Up to here the source has not been changed, so dropping the copy restores the state before
    // the call.
    if (error != 0) {
        removeTree(copy);
        return fail(error);
    }
    // Done even without writeThrough: the new name should reach the disk before the source is
    // deleted, or a crash could lose both.
    syncFolder(parent);
    // A failure at this stage returns FALSE with the destination already complete and some or all
    // of the source still there.
    if (int removed = removeTree(from))
        return fail(removed);
    if (writeThrough)
        syncFolder(parentOf(from));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags)
{
    constexpr DWORD known = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;
    // An unknown flag is refused, not ignored, so a caller does not get a move without the
    // behaviour it asked for.
    if (!existingFileName || !newFileName || (flags & ~known))
        return failCode(ERROR_INVALID_PARAMETER);
    const std::string from = nativeBytes(existingFileName);
    const std::string to = nativeBytes(newFileName);
    struct stat source {};
    if (::lstat(from.c_str(), &source) != 0)
        return failAt(errno, from);
    if (!isFileOrFolder(source.st_mode))
        return failCode(ERROR_FILE_NOT_FOUND);
    // A folder is never put in place of anything (a plain rename would replace an empty folder).
    const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) && S_ISREG(source.st_mode);
    const bool writeThrough = flags & MOVEFILE_WRITE_THROUGH;

    int error = 0;
    {
        // The guard covers the sharing checks together with the rename. Its block ends before
        // moveAcross, which makes a guard of its own.
        Platform::DeleteAccessGuard guard;
        if (!guard.allows(identityOf(source)))
            return FALSE;
        struct stat existing {};
        if (replace && ::lstat(to.c_str(), &existing) == 0) {
            if (S_ISDIR(existing.st_mode))
                return failCode(ERROR_ACCESS_DENIED);
            if (!guard.allows(identityOf(existing)))
                return FALSE;
        }
        if (replace)
            error = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        else
            error = renameNoReplace(from, to);
    }
    // EXDEV means that the two paths are on different file systems, where a rename cannot work.
    if (error == EXDEV) {
        if (!(flags & MOVEFILE_COPY_ALLOWED))
            return failCode(ERROR_NOT_SAME_DEVICE);
        return moveAcross(from, source, to, replace, writeThrough);
    }
    // This and EISDIR can still come up when a folder appears at the destination between the look
    // at it and the rename.
    if (error == ENOTEMPTY)
        return failCode(ERROR_ALREADY_EXISTS);
    if (error == EISDIR)
        return failCode(ERROR_ACCESS_DENIED);
    if (error != 0) {
        struct stat st {};
        // rename does not say which path failed. If the source is still there, the error is put
        // down to the destination: ENOENT then means a missing folder on the way to the new name.
        return failAt(error, ::lstat(from.c_str(), &st) == 0 ? to : from);
    }
    if (writeThrough) {
        // The folder with the new name is synced first, then the one that lost the old name;
        // within a single folder one sync covers both.
        syncFolder(parentOf(to));
        if (parentOf(to) != parentOf(from))
            syncFolder(parentOf(from));
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Swaps the contents behind two names in one step, so at no moment is either name missing. Both
// must exist and be regular files on the same file system.
BOOL ExchangeFilesW(LPCWSTR first, LPCWSTR second, bool writeThrough)
{
    if (!first || !second)
        return failCode(ERROR_INVALID_PARAMETER);
    const std::string a = nativeBytes(first);
    const std::string b = nativeBytes(second);
    int error = 0;
    {
        Platform::DeleteAccessGuard guard;
        // Both files must pass under the same guard before anything is changed, so a refusal of
        // the second leaves the first as it was.
        for (const std::string* path : {&a, &b}) {
            struct stat st {};
            if (::lstat(path->c_str(), &st) != 0)
                return failAt(errno, *path);
            if (!S_ISREG(st.st_mode))
                return failCode(ERROR_ACCESS_DENIED);
            if (!guard.allows(identityOf(st)))
                return FALSE;
        }
        error = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
    }
    if (error == EXDEV)
        return failCode(ERROR_NOT_SAME_DEVICE);
    // There is no fallback with several renames, as that would leave a moment with one name
    // missing; the caller gets a distinct code instead.
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)
        return failCode(ERROR_NOT_SUPPORTED);
    if (error != 0) {
        struct stat st {};
        // If the first file still exists, the error is reported for the second, otherwise for the
        // first.
        return failAt(error, ::lstat(a.c_str(), &st) == 0 ? b : a);
    }
    if (writeThrough) {
        syncFolder(parentOf(a));
        if (parentOf(a) != parentOf(b))
            syncFolder(parentOf(b));
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
