#pragma once
// The service's side of the redirector's control plane: the driver's control device, the drive
// mounts of the connections, and the connection table shared with the network provider.
//
// The table lives in named shared memory that only the service may write (mode 0644, owned by
// the service's user); network providers open it read-only and watch the mutex section's change
// counter to read it whole (ConnectionTableReader). The named mutex guards it: every connection
// operation holds it for its whole run, device command and mount included, and every request of
// the virtual drive takes it to switch to its user. Waits for it run in slices (30000 ms) with a
// warning after each; an abandoned mutex (its holder died) is taken and the table checked before
// use; a wait that fails otherwise raises.
//
// Users are known by their uid, not by name: two accounts of one name are two users. The
// identity a request acts as is kept here in the service's memory under the user id, never in the
// table, so nothing a reader of the table can do changes who a request runs as.
//
// Connection operations run as the network provider's caller (the calling thread's identity).
// Operations that act as another user restore the calling thread's identity before they return.

#include <boost/shared_ptr.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KoviCore/Drive/ConnectionTable.h"
#include "KoviCore/Drive/RedirectorDevices.h"
#include "KoviUtility/UserHelpers.h"
#include "Platform/SharedMemory/SharedMemory.h"

class KoviMrxManager {
public:
    // Who asks for a connection operation: a token to act as, the user's uid and name.
    struct Caller {
        KoviUtils::ScopedHandle token;
        uid_t uid = 0;
        std::wstring name;
    };

    struct Options {
        std::string memoryName = "/KOVIMRXNPMEMORY";
        std::string mutexName = "/KOVIMRXNPMUTEX";
        std::chrono::milliseconds waitSlice{30000};
        // The caller of a connection operation; empty: the calling thread's identity.
        std::function<Caller()> caller;
    };

    static constexpr mode_t TableMode = 0644;
    // Moves the table and its mutex to other names: the variable's value followed by "MEMORY" and
    // "MUTEX", so that several services (tests) can run side by side on one machine.
    static constexpr const char* TableNameVariable = "KOVI_DRIVE_TABLE";

    // The options of the machine's service: the table's names, moved by the variable when it is set.
    static Options MachineOptions();

    // The process's manager, made by the service's start; KoviException when there is none.
    static boost::shared_ptr<KoviMrxManager> Instance();
    static boost::shared_ptr<KoviMrxManager> Create(std::shared_ptr<Drive::ControlDevice> control,
                                                    std::shared_ptr<Drive::DriveMounts> mounts, Options options);

    // Creates the table and its mutex, then sends the driver its start command (result ignored).
    // KoviException "Unexpected error" with the Win32 code when either cannot be made.
    KoviMrxManager(std::shared_ptr<Drive::ControlDevice> control, std::shared_ptr<Drive::DriveMounts> mounts,
                   Options options);
    KoviMrxManager(const KoviMrxManager&) = delete;
    KoviMrxManager& operator=(const KoviMrxManager&) = delete;
    ~KoviMrxManager();

    // Adds the caller's connection of record's local and remote names and writes devicePath,
    // inUse and userId into the record. Win32 result: 0; 67 for a remote name without two leading
    // backslashes; 1200 for a local name that is not a drive; 206 for a name or device path too
    // long for its field; 68 for a 33rd user; 85 for a drive in use; the device's or the mount's
    // error. KoviException "No more connections is allowed!" when all 26 slots are in use.
    DWORD AddConnection(KOVINP_NETRESOURCE& record);
    // Removes the caller's connection by local name, or by remote name when name starts with two
    // backslashes; force keeps a refused DELCONN out of the log. 2250 for a name under 2 characters.
    DWORD CancelConnection(const std::wstring& name, bool force);
    // The remote name of the caller's connection on the local name.
    bool GetConnection(const std::wstring& localName, std::wstring& remoteName);

    // The request side: the calling thread acts as the user of the id, then as itself again.
    // KoviException "Invalid user id %d. Max userId is %d" for an id with no user.
    void ImpersonateUser(std::uint32_t userId);
    void RevertToSelf();

    // At shutdown: removes every remaining connection as its owner, then drops the users'
    // identities. Failures are logged per connection and the walk goes on.
    void CleanupConnectionDatabase();
    // Sends the driver its stop command; the service does so after the cleanup.
    DWORD StopRedirector();
    // Closes the mutex, then the table; the manager is not used again.
    void CloseHandles();

    // The first user record of the uid, or the number of users when it has none.
    std::uint32_t FindUserRecord(uid_t uid) const;
    // The first slot of 0..lastConnection in use with these names (an empty one is not compared;
    // names compared ignoring case) and that user id; -1 when none.
    static int FindConnection(const KOVINP_SHARED_MEMORY& table, const std::wstring& localName,
                              const std::wstring& remoteName, std::uint32_t userId);

private:
    class Locked;
    struct UserRecord {
        uid_t uid = 0;
        KoviUtils::ScopedHandle token;
    };

    void CreateSharedMemory();
    Platform::SharedMutex::Wait WaitForSingleObjectWithLog();
    Caller currentCaller() const;
    // Creates or refreshes the caller's user record with a copy of its token. Caller holds the lock.
    void CreateUserRecord(KOVINP_SHARED_MEMORY& table, const Caller& caller);
    // Withdraws the connection of the slot from the driver and its mount. Caller holds the lock
    // and acts as the connection's user.
    DWORD RemoveConnection(KOVINP_SHARED_MEMORY& table, int slot, bool quiet);

    std::shared_ptr<Drive::ControlDevice> control_;
    std::shared_ptr<Drive::DriveMounts> mounts_;
    Options options_;
    std::unique_ptr<Platform::SharedSection> section_;
    std::unique_ptr<Platform::SharedMutex> mutex_;
    // Guarded by the table's mutex.
    std::vector<UserRecord> users_;
};
