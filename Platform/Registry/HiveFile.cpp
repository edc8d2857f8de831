#include "Platform/Registry/HiveFile.h"

#include "Platform/Debug/DebugOutput.h"
#include "Platform/Registry/HiveText.h"
#include "Platform/Shell/KnownFolders.h"
#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace Platform::Hive {
namespace {

constexpr const char* HiveFileName = "registry.hive";

std::string settingsRoot()
{
    const char* root = std::getenv(SettingsRootVariable);
    return root ? root : "";
}

std::string parentFolder(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool isAtOrBelow(const std::string& path, const std::string& folder)
{
    return !folder.empty() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

LONG errnoCode(int error)
{
    return static_cast<LONG>(Win32ErrorFromErrno(error));
}

// A thread acting as root that writes a user's hive must leave the user's files owned by the
// user, or the user's own programs could no longer write them. A thread that impersonates the
// user creates them as the user anyway (and could not give them away).
bool mustHandOver(const Location& location)
{
    return location.userHive && location.ownerUid != 0 && IsPrivileged() && CurrentThreadIdentity()->uid == 0;
}

class FileLock {
public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // The lock file holds no data: it is made readable by all so that whoever may read the hive
    // may lock it (flock needs no write access).
    LONG acquire(const Location& location, int operation, bool create)
    {
        const std::string path = location.file + ".lock";
        bool created = false;
        if (create) {
            m_fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
            created = m_fd >= 0;
            if (!created && errno != EEXIST)
                return errnoCode(errno);
        }
        if (m_fd < 0)
            m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (m_fd < 0)
            return errnoCode(errno);
        if (created) {
            ::fchmod(m_fd, 0644);
            if (mustHandOver(location) && ::fchown(m_fd, location.ownerUid, location.ownerGid) != 0)
                return errnoCode(errno);
        }
        while (::flock(m_fd, operation) != 0) {
            if (errno != EINTR)
                return errnoCode(errno);
        }
        return ERROR_SUCCESS;
    }

private:
    int m_fd = -1;
};

// The file's text; a missing file is an empty text.
LONG readText(const Location& location, std::string& text, mode_t* mode)
{
    text.clear();
    const int fd = ::open(location.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT ? ERROR_SUCCESS : errnoCode(errno);
    struct stat status {};
    LONG result = ERROR_SUCCESS;
    if (::fstat(fd, &status) != 0) {
        result = errnoCode(errno);
    } else if (!S_ISREG(status.st_mode)) {
        result = ERROR_CANTOPEN;
    } else {
        if (mode)
            *mode = status.st_mode & 07777;
        text.reserve(static_cast<std::size_t>(status.st_size));
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                text.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0) {
                break;
            } else if (errno != EINTR) {
                result = errnoCode(errno);
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

// The parsed form of the text each hive file was last seen with. Hives are few; the bound only
// matters to a process that visits many settings roots, such as the tests.
struct Parsed {
    std::string text;
    Tree root;
};
std::mutex parsedMutex;
std::map<std::string, Parsed> parsedHives;
constexpr std::size_t ParsedHivesKept = 8;

void remember(const std::string& file, std::string text, Tree root)
{
    std::lock_guard<std::mutex> lock(parsedMutex);
    if (parsedHives.size() >= ParsedHivesKept && !parsedHives.count(file))
        parsedHives.clear();
    parsedHives[file] = Parsed{std::move(text), std::move(root)};
}

LONG parse(const Location& location, std::string text, Tree& root)
{
    Tree previous;
    {
        std::lock_guard<std::mutex> lock(parsedMutex);
        auto found = parsedHives.find(location.file);
        if (found != parsedHives.end()) {
            if (found->second.text == text) {
                root = found->second.root;
                return ERROR_SUCCESS;
            }
            previous = found->second.root;
        }
    }
    auto parsed = std::make_shared<Key>();
    ParseError error;
    if (!ParseText(text, *parsed, error, previous.get())) {
        // A damaged hive is refused as a whole and left as it is for a person to mend: reading
        // what could be read and writing that back would lose the rest.
        const std::string message = "Registry hive " + location.file + " is damaged at line " +
                                    std::to_string(error.line) + ": " + error.reason + "; it is left unchanged.\n";
        OutputDebugStringW(Utf8ToWide(message).c_str());
        return ERROR_INVALID_DATA;
    }
    root = parsed;
    remember(location.file, std::move(text), root);
    return ERROR_SUCCESS;
}

LONG makeFolders(const Location& location, const std::string& folder)
{
    std::vector<std::string> missing;
    for (std::string at = folder; at != "/" && at != ".";) {
        struct stat status {};
        if (::stat(at.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode))
                return ERROR_PATH_NOT_FOUND;
            break;
        }
        if (errno != ENOENT)
            return errnoCode(errno);
        missing.push_back(at);
        at = parentFolder(at);
    }
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        const bool owned = location.userHive && isAtOrBelow(*at, location.ownerFolder);
        const mode_t mode = owned ? 0700 : 0755;
        if (::mkdir(at->c_str(), mode) != 0) {
            if (errno == EEXIST)
                continue;
            return errnoCode(errno);
        }
        // Exact modes whatever the umask: other users must be able to read the machine hive.
        ::chmod(at->c_str(), mode);
        if (owned && mustHandOver(location) && ::chown(at->c_str(), location.ownerUid, location.ownerGid) != 0)
            return errnoCode(errno);
    }
    return ERROR_SUCCESS;
}

LONG writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errnoCode(errno);
        }
        done += static_cast<std::size_t>(put);
    }
    return ERROR_SUCCESS;
}

LONG replaceFile(const Location& location, const std::string& text, mode_t mode)
{
    std::string temporary = location.file + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return errnoCode(errno);
    LONG result = ERROR_SUCCESS;
    if (::fchmod(fd, mode) != 0 ||
        (mustHandOver(location) && ::fchown(fd, location.ownerUid, location.ownerGid) != 0))
        result = errnoCode(errno);
    if (result == ERROR_SUCCESS)
        result = writeAll(fd, text);
    if (result == ERROR_SUCCESS && ::fsync(fd) != 0)
        result = errnoCode(errno);
    if (::close(fd) != 0 && result == ERROR_SUCCESS)
        result = errnoCode(errno);
    if (result == ERROR_SUCCESS && ::rename(temporary.c_str(), location.file.c_str()) != 0)
        result = errnoCode(errno);
    // The folder is not synced: a crash may lose the last change, as the registry's own lazy
    // flush could, but never leaves a hive half written.
    if (result != ERROR_SUCCESS)
        ::unlink(temporary.c_str());
    return result;
}

} // namespace

Location MachineLocation()
{
    Location location;
    const std::string root = settingsRoot();
    location.file = root.empty() ? std::string("/etc/kovi/") + HiveFileName : root + "/etc/" + HiveFileName;
    return location;
}

Location UserLocation(const UserIdentity& user)
{
    Location location;
    location.userHive = true;
    location.ownerUid = user.uid;
    location.ownerGid = user.gid;
    const std::string root = settingsRoot();
    const std::string name = WideToUtf8(user.name);
    std::string folder;
    if (!root.empty()) {
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
            return location;
        location.ownerFolder = root + "/home/" + name;
        folder = location.ownerFolder;
    } else if (user.uid == ::geteuid()) {
        // The process's own user: its environment says where its configuration goes.
        const char* configHome = std::getenv("XDG_CONFIG_HOME");
        const char* home = std::getenv("HOME");
        if (configHome && configHome[0] == '/') {
            location.ownerFolder = configHome;
            folder = location.ownerFolder + "/kovi";
        } else {
            location.ownerFolder = home && home[0] == '/' ? home : user.home;
            folder = location.ownerFolder + "/.config/kovi";
        }
    } else {
        // Another user's environment is not ours to read: the user database gives the home.
        location.ownerFolder = user.home;
        folder = user.home + "/.config/kovi";
    }
    if (location.ownerFolder.empty() || location.ownerFolder[0] != '/')
        return location;
    location.file = folder + "/" + HiveFileName;
    return location;
}

LONG Read(const Location& location, Tree& root)
{
    // Puts back the process's file credentials on a thread that inherited another's.
    CurrentThreadIdentity();
    if (location.file.empty())
        return ERROR_PATH_NOT_FOUND;
    std::string text;
    LONG result = ERROR_SUCCESS;
    {
        // Replacement by rename keeps an unlocked read whole, so a lock file that cannot be
        // opened (none written yet, or not readable) does not stop the read.
        FileLock lock;
        lock.acquire(location, LOCK_SH, false);
        result = readText(location, text, nullptr);
    }
    return result == ERROR_SUCCESS ? parse(location, std::move(text), root) : result;
}

LONG Update(const Location& location, const Change& change)
{
    CurrentThreadIdentity();
    if (location.file.empty())
        return ERROR_PATH_NOT_FOUND;
    const std::string lockFile = location.file + ".lock";
    struct stat status {};
    if (::stat(lockFile.c_str(), &status) != 0) {
        Tree current;
        LONG result = Read(location, current);
        if (result != ERROR_SUCCESS)
            return result;
        Key copy(*current);
        bool changed = false;
        result = change(copy, changed);
        if (result != ERROR_SUCCESS || !changed)
            return result;
    }

    const std::string folder = parentFolder(location.file);
    LONG result = makeFolders(location, folder);
    FileLock lock;
    if (result == ERROR_SUCCESS)
        result = lock.acquire(location, LOCK_EX, true);
    std::string text;
    mode_t mode = location.userHive ? 0600 : 0644;
    if (result == ERROR_SUCCESS)
        result = readText(location, text, &mode);
    Tree current;
    if (result == ERROR_SUCCESS)
        result = parse(location, std::move(text), current);
    if (result != ERROR_SUCCESS)
        return result;

    // Values are shared, not copied: a copy of the tree is cheap.
    auto changedRoot = std::make_shared<Key>(*current);
    bool changed = false;
    result = change(*changedRoot, changed);
    if (result != ERROR_SUCCESS || !changed)
        return result;
    CompleteLines(*changedRoot);
    text = ToText(*changedRoot, {}, false);
    result = replaceFile(location, text, mode);
    if (result == ERROR_SUCCESS)
        remember(location.file, std::move(text), std::move(changedRoot));
    return result;
}

} // namespace Platform::Hive
