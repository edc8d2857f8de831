#pragma once
// The redirector driver's stand-in on Linux. It is the control device (a connection added is a
// FUSE mount on its owner's mount point, a connection removed is unmounted, and so is every one
// when the driver stops), the drive names of the connections, and, through its request queue, the
// request device: every kernel file operation on a mount becomes request records of the eight
// types, queued for the back end with the connection's user id, and the replies become the
// kernel's answers.
//
// One drive per user, as one letter per session: the mount point is the user's "MountPoint"
// setting, or the folder Kovi in the user's home ($KOVI_ROOT/home/<user> when the settings root
// is moved). A drive name is "in use" when the user's mount point already has a mount on it.
//
// Connection operations arrive from KoviMrxManager under its table mutex, on a thread acting as
// the connection's user; the redirector's own mutex guards its tables and is never held while a
// mount is made or taken down. Kernel operations run on the mounts' threads.

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "KoviCore/Drive/FuseRequestQueue.h"
#include "KoviCore/Drive/RedirectorDevices.h"
#include "Platform/Fuse/FuseMount.h"
#include "Platform/Security/Token.h"

namespace Drive {

// The errno of an NTSTATUS the back end answered.
int ErrnoFromNtStatus(NTSTATUS status);

class FuseRedirector : public ControlDevice, public DriveMounts {
public:
    struct Options {
        // How long a kernel operation waits for the back end's reply.
        std::chrono::milliseconds requestTimeout{std::chrono::minutes(5)};
        // The mount point of a user; empty: the user's setting, or the default folder.
        std::function<std::string(const Platform::UserIdentity&)> mountPoint;
        unsigned maxThreads = 256;
        std::chrono::milliseconds attributeTimeout{1000};
    };

    explicit FuseRedirector(Options options);
    FuseRedirector();
    // Unmounts every drive.
    ~FuseRedirector() override;

    const boost::shared_ptr<FuseRequestQueue>& requests() const { return requests_; }

    // The mount point of the user: the setting or the default, without creating it.
    std::string mountPointOf(const Platform::UserIdentity& user) const;

    // ControlDevice. addConnection mounts the connection's drive: the user id is the device path's
    // last three digits, the owner the calling thread's user. removeConnection unmounts it; stop
    // unmounts every drive.
    DWORD start() override;
    DWORD stop() override;
    DWORD addConnection(const std::wstring& devicePath) override;
    DWORD removeConnection(const std::wstring& devicePath) override;

    // DriveMounts, per user: the drive names of the calling thread's user, each naming a mounted
    // connection.
    DWORD query(const std::wstring& drive, std::wstring& target) override;
    DWORD define(const std::wstring& drive, const std::wstring& devicePath) override;
    DWORD remove(const std::wstring& drive, const std::wstring& devicePath) override;
    DWORD removeAny(const std::wstring& drive) override;

    // The mount point of a connection while it is mounted; empty otherwise.
    std::string mountedAt(const std::wstring& devicePath) const;

private:
    struct Connection {
        std::uint32_t userId = 0;
        Platform::Identity owner;
        // A number of its own, so that the requests of a mount that goes can be told apart.
        std::uint32_t tag = 0;
        std::string mountPoint;
        std::unique_ptr<Platform::FuseMount> mount;
    };
    using DriveKey = std::pair<uid_t, std::wstring>;

    DriveKey keyOf(const std::wstring& drive) const;
    // Takes the connection's mount out of the table; the caller unmounts it without the lock.
    std::unique_ptr<Platform::FuseMount> takeMount(Connection& connection);
    void unmount(std::unique_ptr<Platform::FuseMount> mount, std::uint32_t tag);

    Options options_;
    boost::shared_ptr<FuseRequestQueue> requests_;
    mutable boost::mutex mutex_;
    std::map<std::wstring, Connection> connections_;
    std::map<DriveKey, std::wstring> drives_;
    std::uint32_t lastTag_ = 0;
};

} // namespace Drive
