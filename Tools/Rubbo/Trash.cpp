#include "Tools/Rubbo/Trash.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"

namespace Rubbo {
namespace {

// Far beyond any real clash; it only keeps a trash that cannot take a new name from looping.
constexpr int MaxNameAttempts = 100000;

std::string parentOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// A trash folder must be a folder; one that other users can reach (on a shared file system)
// must also be a real folder of the user's, or another user could have planted it to read or
// redirect what is trashed.
DWORD ensureFolder(const std::string& path, bool mustBeOwned, uid_t uid)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return ExitCodeFromErrno(errno);
    struct stat info {};
    const int result = mustBeOwned ? ::lstat(path.c_str(), &info) : ::stat(path.c_str(), &info);
    if (result != 0)
        return ExitCodeFromErrno(errno);
    if (!S_ISDIR(info.st_mode))
        return mustBeOwned ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
    if (mustBeOwned && info.st_uid != uid)
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

DWORD ensureTrashFolders(const std::string& trashFolder, bool mustBeOwned, uid_t uid)
{
    DWORD code = ensureFolder(trashFolder, mustBeOwned, uid);
    if (code == ERROR_SUCCESS)
        code = ensureFolder(trashFolder + "/files", mustBeOwned, uid);
    if (code == ERROR_SUCCESS)
        code = ensureFolder(trashFolder + "/info", mustBeOwned, uid);
    return code;
}

// The home trash's parents are made as the base-directory rules ask: 0700, each one missing.
DWORD ensureHomeTrash(const std::string& homeTrash, uid_t uid)
{
    for (std::size_t slash = homeTrash.find('/', 1); slash != std::string::npos;
         slash = homeTrash.find('/', slash + 1)) {
        if (::mkdir(homeTrash.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST)
            return ExitCodeFromErrno(errno);
    }
    return ensureTrashFolders(homeTrash, false, uid);
}

// The device the home trash is (or would be, once made) on.
bool homeTrashDevice(const std::string& homeTrash, dev_t& device)
{
    for (std::string path = homeTrash;; path = parentOf(path)) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) {
            device = info.st_dev;
            return true;
        }
        if (path == "/" || path == ".")
            return false;
    }
}

// The mount point of the file system that holds folder (a canonical path) on device.
std::string topDirectory(const std::string& folder, dev_t device)
{
    std::string top = folder;
    while (top != "/") {
        const std::string up = parentOf(top);
        struct stat info {};
        if (::stat(up.c_str(), &info) != 0 || info.st_dev != device)
            break;
        top = up;
    }
    return top;
}

std::string deletionDate()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Creates the info file under a name no other entry holds. 0 with the file made; EEXIST when
// the name is taken; else the errno.
int createInfo(const std::string& infoPath, const std::string& content)
{
    const int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno;
    // Synced before the entry moves, so that a crash never leaves a trashed entry whose info
    // file is empty and which no trash program could put back.
    int error = 0;
    if (!writeAll(fd, content))
        error = errno ? errno : EIO;
    else if (::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0)
        ::unlink(infoPath.c_str());
    return error;
}

// Moves without ever replacing an entry of the trash. 0, EEXIST for a taken name, or the errno.
int moveNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS)
        return error;
    // A file system without the no-replace flag: look first, then move. The trash is the
    // user's own, so the gap between the two is not open to other users.
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0)
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

DWORD moveInto(const std::string& trashFolder, const std::string& entryPath, const std::string& name,
               Trashed* trashed)
{
    const std::string content =
        "[Trash Info]\nPath=" + EncodeTrashPath(entryPath) + "\nDeletionDate=" + deletionDate() + "\n";
    for (int attempt = 1; attempt <= MaxNameAttempts; ++attempt) {
        const std::string trashName = attempt == 1 ? name : name + "." + std::to_string(attempt);
        const std::string infoPath = trashFolder + "/info/" + trashName + ".trashinfo";
        const int infoError = createInfo(infoPath, content);
        if (infoError == EEXIST)
            continue;
        if (infoError != 0)
            return ExitCodeFromErrno(infoError);

        const int moveError = moveNoReplace(entryPath, trashFolder + "/files/" + trashName);
        if (moveError == 0) {
            if (trashed)
                *trashed = {trashFolder, trashName};
            return ERROR_SUCCESS;
        }
        ::unlink(infoPath.c_str());
        // A files/ entry left without its info file (by a crash or another program) keeps its
        // name; the next one is tried.
        if (moveError != EEXIST && moveError != ENOTEMPTY)
            return ExitCodeFromErrno(moveError);
    }
    return ERROR_ALREADY_EXISTS;
}

} // namespace

bool CurrentUser(TrashUser& user)
{
    user.uid = ::getuid();
    // Relative values are invalid by the base-directory rules and are ignored.
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == '/') {
        user.homeTrash = join(dataHome, "Trash");
        return true;
    }
    std::string home;
    if (const char* homeVariable = std::getenv("HOME"); homeVariable && homeVariable[0] == '/') {
        home = homeVariable;
    } else {
        const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
        struct passwd entry {};
        struct passwd* found = nullptr;
        if (::getpwuid_r(user.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
            !found->pw_dir || found->pw_dir[0] != '/')
            return false;
        home = found->pw_dir;
    }
    user.homeTrash = join(home, ".local/share/Trash");
    return true;
}

DWORD MoveToTrash(const std::string& path, const TrashUser& user, Trashed* trashed)
{
    // Trailing separators go first: "link/" would make lstat follow the link.
    std::string text = path;
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const auto slash = text.find_last_of('/');
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return ERROR_INVALID_PARAMETER;

    // The folder is resolved, the last element never: the trash must get the link, not its target.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(parentOf(text).c_str(), nullptr), &std::free);
    if (!resolved)
        return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ExitCodeFromErrno(errno);
    const std::string folder = resolved.get();
    const std::string entryPath = join(folder, name);

    struct stat entry {};
    if (::lstat(entryPath.c_str(), &entry) != 0)
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ExitCodeFromErrno(errno);
    struct stat parent {};
    if (::stat(folder.c_str(), &parent) != 0)
        return ExitCodeFromErrno(errno);
    if (parent.st_dev != entry.st_dev)
        return ERROR_SHARING_VIOLATION;

    std::string trashFolder;
    dev_t homeDevice = 0;
    if (!user.homeTrash.empty() && user.homeTrash.front() == '/' && homeTrashDevice(user.homeTrash, homeDevice) &&
        homeDevice == entry.st_dev) {
        if (const DWORD code = ensureHomeTrash(user.homeTrash, user.uid); code != ERROR_SUCCESS)
            return code;
        trashFolder = user.homeTrash;
    } else if (const DWORD code = PrepareTopDirTrash(topDirectory(folder, entry.st_dev), user.uid, trashFolder);
               code != ERROR_SUCCESS) {
        return code;
    }
    return moveInto(trashFolder, entryPath, name, trashed);
}

DWORD PrepareTopDirTrash(const std::string& topDir, uid_t uid, std::string& trashFolder)
{
    // An administrator's shared trash is used only with the sticky bit, which keeps users from
    // removing each other's folders in it; without it, or when the user's folder there cannot be
    // had, the user's own trash at the top is used.
    const std::string shared = join(topDir, ".Trash");
    struct stat info {};
    if (::lstat(shared.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)) {
        const std::string candidate = join(shared, std::to_string(uid));
        if (ensureTrashFolders(candidate, true, uid) == ERROR_SUCCESS) {
            trashFolder = candidate;
            return ERROR_SUCCESS;
        }
    }
    const std::string own = join(topDir, ".Trash-" + std::to_string(uid));
    if (const DWORD code = ensureTrashFolders(own, true, uid); code != ERROR_SUCCESS)
        return code;
    trashFolder = own;
    return ERROR_SUCCESS;
}

std::string EncodeTrashPath(const std::string& absolutePath)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(absolutePath.size());
    for (const char c : absolutePath) {
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                          byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
        if (keep) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0x0F];
        }
    }
    return encoded;
}

DWORD ExitCodeFromErrno(int error)
{
    const DWORD code = Platform::Win32ErrorFromErrno(error);
    // An exit status keeps only its low eight bits: a larger code would read as another one.
    return code <= 255 ? code : ERROR_INVALID_FUNCTION;
}

} // namespace Rubbo
