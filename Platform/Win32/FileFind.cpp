// Folder listings: opendir/readdir with lstat data per entry. Entries that the code above cannot
// handle (links, FIFOs, sockets, devices, names that are not UTF-8) are left out here, so that
// they are never opened, followed or synchronised.

#include "Platform/Win32/Files.h"

#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/FilesInternal.h"
#include "Platform/Win32/Strings.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

using namespace Platform::FilesInternal;

namespace {

// Owns the open DIR and closes it on deletion, which happens in FindClose, or in FindFirstFileW
// when there is no first entry to give.
struct FindHandle : Platform::HandleObject {
    FindHandle(DIR* opened, std::string path) : dir(opened), folder(std::move(path)) {}
    ~FindHandle() override { ::closedir(dir); }

    DIR* dir;
    std::string folder;
    // "." and ".." come first, as on Windows; this counts how many were given.
    int dotsGiven = 0;
};

// Checks the entry before writing to data; false tells next() to pass over this entry, not to end
// the listing.
bool fill(FindHandle& find, const char* name, WIN32_FIND_DATAW& data)
{
    struct statx st {};
    if (statEntry(::dirfd(find.dir), name, st) != 0 || requireFileOrFolder(st) != 0)
        return false;
    // The root needs its own case to avoid a double slash: "/" and "a" give "/a", while "/x" and
    // "a" give "/x/a".
    const std::string full = find.folder == "/" ? "/" + std::string(name) : find.folder + "/" + name;
    const std::string& target = std::string(name) == "." ? find.folder : full;
    const AttributeTarget attributes{-1, target.c_str()};
    data.dwFileAttributes = attributesOf(st, attributes, name);
    const EntryTimes times = timesOf(st, attributes);
    data.ftCreationTime = times.creation;
    data.ftLastAccessTime = times.lastAccess;
    data.ftLastWriteTime = times.lastWrite;
    // The 64-bit size is split into two halves: 5368709120 bytes (5 GiB) give high 1 and low
    // 1073741824.
    data.nFileSizeHigh = static_cast<DWORD>(st.stx_size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(st.stx_size);
    data.dwReserved0 = data.dwReserved1 = 0;
    data.name = Platform::Utf8ToWide(name);
    // data.name keeps the whole name; the fixed array gets at most MAX_PATH - 1 characters, which
    // leaves room for the terminator.
    const std::size_t kept = std::min<std::size_t>(data.name.size(), MAX_PATH - 1);
    std::wmemcpy(data.cFileName, data.name.data(), kept);
    data.cFileName[kept] = L'\0';
    data.cAlternateFileName[0] = L'\0';
    return true;
}

// A name that does not come back byte for byte from the wide form could not be reopened by a
// caller that only has that form.
bool representable(const char* name)
{
    const std::string bytes(name);
    return Platform::WideToUtf8(Platform::Utf8ToWide(bytes)) == bytes;
}

// The next entry, or FALSE with ERROR_NO_MORE_FILES or the error of the listing.
BOOL next(FindHandle& find, WIN32_FIND_DATAW& data)
{
    // The count goes up before fill() runs, so a dot entry that cannot be read is passed over once
    // and not tried again.
    while (find.dotsGiven < 2) {
        const char* dots = find.dotsGiven++ == 0 ? "." : "..";
        if (fill(find, dots, data)) {
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
    }
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(find.dir);
        if (!entry) {
            const int error = errno;
            return error == 0 ? failCode(ERROR_NO_MORE_FILES) : fail(error);
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // Some file systems give no type here; DT_UNKNOWN goes on to fill(), whose stat decides.
        if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_REG && entry->d_type != DT_DIR)
            continue;
        // An entry that went away since readdir saw it is simply not listed.
        if (representable(entry->d_name) && fill(find, entry->d_name, data)) {
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
    }
}

} // namespace

HANDLE FindFirstFileW(LPCWSTR fileName, WIN32_FIND_DATAW* findData)
{
    if (!fileName || !findData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string pattern = nativeBytes(fileName);
    const auto slash = pattern.rfind('/');
    const std::string wildcard = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    if (wildcard != "*" && wildcard != "*.*") {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : pattern.substr(0, slash);

    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        // The open gives ENOTDIR for a plain file as well as for a bad parent in the path, so
        // lstat picks out the plain file, which gets its own code.
        if (error == ENOTDIR && ::lstat(folder.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            SetLastError(ERROR_DIRECTORY);
        else if (error == ENOENT || error == ENOTDIR || error == ELOOP)
            SetLastError(ERROR_PATH_NOT_FOUND);
        else
            Platform::SetLastErrorFromErrno(error);
        return INVALID_HANDLE_VALUE;
    }
    // On success the DIR takes over fd and closedir closes it; on failure fd still has to be
    // closed here.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        Platform::SetLastErrorFromErrno(error);
        return INVALID_HANDLE_VALUE;
    }
    auto* find = new FindHandle(dir, std::move(folder));
    if (!next(*find, *findData)) {
        // The code is read before the delete, whose closedir could disturb it. No entry at all
        // means "file not found" on the first call, not "no more files".
        const DWORD error = GetLastError();
        delete find;
        SetLastError(error == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : error);
        return INVALID_HANDLE_VALUE;
    }
    return find;
}

BOOL FindNextFileW(HANDLE handle, WIN32_FIND_DATAW* findData)
{
    auto* find = Platform::HandleAs<FindHandle>(handle);
    if (!find)
        return failCode(ERROR_INVALID_HANDLE);
    if (!findData)
        return failCode(ERROR_INVALID_PARAMETER);
    return next(*find, *findData);
}

BOOL FindClose(HANDLE handle)
{
    auto* find = Platform::HandleAs<FindHandle>(handle);
    if (!find)
        return failCode(ERROR_INVALID_HANDLE);
    delete find;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
