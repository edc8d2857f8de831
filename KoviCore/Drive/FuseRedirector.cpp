/*
 * Turns a device path into a FUSE mount and keeps two tables under one mutex: connections by
 * device path, and drive names by user and name, each leading to a device path. Adding a
 * connection makes the folder as the user, mounts with the service's rights outside the lock and
 * then enters the result in the table; a name can be defined after that. On removal the mount
 * leaves the table under the lock, its waiting requests are abandoned by tag, then it is
 * unmounted. The calling thread's identity decides whose drive is meant.
 */
#include "KoviCore/Drive/FuseRedirector.h"

#include <boost/make_shared.hpp>

#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <vector>

#include "KoviCore/Drive/FuseDrive.h"
#include "KoviUtility/Guards.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/Settings.h"
#include "KoviUtility/UserHelpers.h"
#include "Platform/Shell/KnownFolders.h"
#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/NtStatus.h"
#include "Platform/Win32/Strings.h"

namespace Drive {

namespace {

// The calling thread acts as the service itself for the object's lifetime, then as before: a
// mount needs the service's own rights, whoever asked for it.
class AsService {
public:
    AsService()
    {
        // The token has to be opened before RevertToSelf, which takes it off the thread. Without
        // impersonation saved_ stays empty and the destructor changes nothing.
        if (Platform::IsImpersonating()) {
            KoviUtils::OpenCurrentToken(saved_);
            ::RevertToSelf();
        }
    }
    ~AsService()
    {
        if (saved_)
            ::ImpersonateLoggedOnUser(saved_.get());
    }
    AsService(const AsService&) = delete;
    AsService& operator=(const AsService&) = delete;

private:
    KoviUtils::ScopedHandle saved_;
};

Platform::Identity caller()
{
    return Platform::CurrentThreadIdentity();
}

} // namespace

// Gives a positive errno. A status without a case of its own becomes EIO, as does the
// STATUS_UNSUCCESSFUL that FuseRequestQueue::flush answers when it has no service.
int ErrnoFromNtStatus(NTSTATUS status)
{
    switch (status) {
    case STATUS_SUCCESS: return 0;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ENOENT;
    case STATUS_OBJECT_NAME_COLLISION: return EEXIST;
    case STATUS_ACCESS_DENIED: return EACCES;
    case STATUS_DIRECTORY_NOT_EMPTY: return ENOTEMPTY;
    case STATUS_DISK_FULL: return ENOSPC;
    case STATUS_INVALID_HANDLE: return EBADF;
    case STATUS_FILE_LOCK_CONFLICT: return EBUSY;
    case STATUS_NOT_SAME_DEVICE: return EXDEV;
    case STATUS_TRANSACTION_TIMED_OUT: return ETIMEDOUT;
    case STATUS_INVALID_PARAMETER: return EINVAL;
    case STATUS_NOT_IMPLEMENTED: return ENOSYS;
    default: return EIO;
    }
}

FuseRedirector::FuseRedirector() : FuseRedirector(Options()) {}

FuseRedirector::FuseRedirector(Options options)
    : options_(std::move(options)), requests_(boost::make_shared<FuseRequestQueue>())
{
}

FuseRedirector::~FuseRedirector()
{
    try {
        stop();
    } catch (...) {
    }
}

// Tries the options' function, whose answer is final even when empty, then the setting, then the
// default folder. With the settings root at /srv/k, the user anna gets /srv/k/home/anna/Kovi.
// addConnection reports an empty result as ERROR_PATH_NOT_FOUND.
std::string FuseRedirector::mountPointOf(const Platform::UserIdentity& user) const
{
    if (options_.mountPoint)
        return options_.mountPoint(user);
    try {
        const std::wstring setting = KoviUtils::Settings().MountPoint.get();
        if (!setting.empty())
            return Platform::WideToUtf8(setting);
    } catch (...) {
        // No setting: the default folder.
    }
    std::string home = user.home;
    if (const char* root = std::getenv(Platform::SettingsRootVariable); root && *root)
        home = std::string(root) + "/home/" + Platform::WideToUtf8(user.name);
    return home.empty() ? std::string() : home + "/Kovi";
}

// Upper-cases the name so that "k:" and "K:" are one drive: for uid 1000 both give {1000, "K:"}.
// The uid is the calling thread's, so this must not run inside an AsService scope.
FuseRedirector::DriveKey FuseRedirector::keyOf(const std::wstring& drive) const
{
    std::wstring name = drive;
    for (auto& c : name)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    const Platform::Identity user = caller();
    return {user ? user->uid : static_cast<uid_t>(-1), name};
}

// The caller holds mutex_. The entry stays in the table without its mount until the caller erases
// it, so its tag can still be read.
std::unique_ptr<Platform::FuseMount> FuseRedirector::takeMount(Connection& connection)
{
    std::unique_ptr<Platform::FuseMount> mount = std::move(connection.mount);
    connection.mountPoint.clear();
    return mount;
}

void FuseRedirector::unmount(std::unique_ptr<Platform::FuseMount> mount, std::uint32_t tag)
{
    if (!mount)
        return;
    // Operations waiting for the back end end now, so that the mount's threads can end.
    requests_->abandon(tag);
    AsService service;
    mount->unmount();
}

DWORD FuseRedirector::start()
{
    return ERROR_SUCCESS;
}

// Empties both tables under the lock and unmounts from a list of its own afterwards. A second call
// finds those mounts gone, so the destructor may follow an explicit stop().
DWORD FuseRedirector::stop()
{
    std::vector<std::pair<std::unique_ptr<Platform::FuseMount>, std::uint32_t>> mounts;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        for (auto& [path, connection] : connections_)
            mounts.emplace_back(takeMount(connection), connection.tag);
        connections_.clear();
        drives_.clear();
    }
    for (auto& [mount, tag] : mounts)
        unmount(std::move(mount), tag);
    return ERROR_SUCCESS;
}

DWORD FuseRedirector::addConnection(const std::wstring& devicePath)
{
    // The device path ends with the user id in three digits.
    if (devicePath.size() < 3)
        return ERROR_INVALID_PARAMETER;
    // Reads from the left: a path ending in 042 gives 0, 4, then 42. Another character among the
    // last three refuses the path before anything is made.
    std::uint32_t userId = 0;
    for (std::size_t i = devicePath.size() - 3; i < devicePath.size(); ++i) {
        if (devicePath[i] < L'0' || devicePath[i] > L'9')
            return ERROR_INVALID_PARAMETER;
        userId = userId * 10 + static_cast<std::uint32_t>(devicePath[i] - L'0');
    }
    const Platform::Identity owner = caller();
    if (!owner)
        return ERROR_NO_TOKEN;
    const std::string point = mountPointOf(*owner);
    if (point.empty())
        return ERROR_PATH_NOT_FOUND;
    std::uint32_t tag = 0;
    {
        // A first look that spares a useless mount; the lock is free while mounting, so the table
        // is checked again at the end. The tag is used up even if the mount fails.
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (connections_.count(devicePath))
            return ERROR_ALREADY_EXISTS;
        tag = ++lastTag_;
    }
    // The folder is made as the user asking, so that it is the user's own.
    const int made = SHCreateDirectoryExW(nullptr, Platform::Utf8ToWide(point).c_str(), nullptr);
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS)
        return static_cast<DWORD>(made);

    Platform::FuseMount::Options mountOptions;
    mountOptions.mountPoint = point;
    mountOptions.owner = owner->uid;
    mountOptions.ownerGroup = owner->gid;
    mountOptions.allowOther = Platform::IsPrivileged();
    mountOptions.maxThreads = options_.maxThreads;
    mountOptions.attributeTimeout = options_.attributeTimeout;
    std::unique_ptr<Platform::FuseMount> mount;
    {
        AsService service;
        mount = Platform::FuseMount::Mount(
            std::make_shared<FuseDrive>(requests_, userId, tag, options_.requestTimeout, options_.attributeTimeout,
                                        owner->uid),
            mountOptions);
        // errno is read before the AsService scope closes, since its destructor makes calls that
        // may overwrite it.
        if (!mount)
            return Platform::Win32ErrorFromErrno(errno);
    }
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (connections_.count(devicePath)) {
        // Added meanwhile by another caller: this mount is not wanted.
        AsService service;
        mount.reset();
        return ERROR_ALREADY_EXISTS;
    }
    // The entry is made once the mount is up, so a failed attempt leaves none for query or define
    // to find.
    Connection& connection = connections_[devicePath];
    connection.userId = userId;
    connection.owner = owner;
    connection.tag = tag;
    connection.mountPoint = point;
    connection.mount = std::move(mount);
    return ERROR_SUCCESS;
}

DWORD FuseRedirector::removeConnection(const std::wstring& devicePath)
{
    std::unique_ptr<Platform::FuseMount> mount;
    std::uint32_t tag = 0;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        const auto found = connections_.find(devicePath);
        if (found == connections_.end())
            return ERROR_FILE_NOT_FOUND;
        mount = takeMount(found->second);
        tag = found->second.tag;
        connections_.erase(found);
    }
    unmount(std::move(mount), tag);
    return ERROR_SUCCESS;
}

// A name the user has defined gives its device path. Failing that, a connection on the user's
// mount point makes other names taken too: with K: mounted there, asking for L: gives K:'s device
// path. Last, a mount from outside the table gives the mount point itself. On ERROR_FILE_NOT_FOUND
// target keeps its value.
DWORD FuseRedirector::query(const std::wstring& drive, std::wstring& target)
{
    const Platform::Identity user = caller();
    if (!user)
        return ERROR_NO_TOKEN;
    const std::string point = mountPointOf(*user);
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (const auto found = drives_.find(keyOf(drive)); found != drives_.end()) {
        target = found->second;
        return ERROR_SUCCESS;
    }
    // One drive per user: a mount point that holds a drive already, or any other mount, is busy.
    for (const auto& [path, connection] : connections_) {
        if (connection.mount && connection.mountPoint == point) {
            target = path;
            return ERROR_SUCCESS;
        }
    }
    if (!point.empty() && Platform::IsMountPoint(point)) {
        target = Platform::Utf8ToWide(point);
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

// The connection has to be added first. A name the user already has is pointed at the new path
// without an error.
DWORD FuseRedirector::define(const std::wstring& drive, const std::wstring& devicePath)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (!connections_.count(devicePath))
        return ERROR_FILE_NOT_FOUND;
    drives_[keyOf(drive)] = devicePath;
    return ERROR_SUCCESS;
}

// Erases the name if it still leads to devicePath; one defined anew for another connection stays.
DWORD FuseRedirector::remove(const std::wstring& drive, const std::wstring& devicePath)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    const auto found = drives_.find(keyOf(drive));
    if (found == drives_.end() || found->second != devicePath)
        return ERROR_FILE_NOT_FOUND;
    drives_.erase(found);
    return ERROR_SUCCESS;
}

DWORD FuseRedirector::removeAny(const std::wstring& drive)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    return drives_.erase(keyOf(drive)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

std::string FuseRedirector::mountedAt(const std::wstring& devicePath) const
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    const auto found = connections_.find(devicePath);
    return found == connections_.end() || !found->second.mount ? std::string() : found->second.mountPoint;
}

} // namespace Drive
