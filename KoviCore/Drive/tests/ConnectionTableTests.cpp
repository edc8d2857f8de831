// The redirector manager over real shared memory with fake control device and drive mounts:
// connection results, the table as a reader sees it, slot reuse, the bounds on users and names,
// the mutex's waits, the identity each request takes on, and a second process that reads the
// table as another user.

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "KoviCore/Drive/ConnectionTableReader.h"
#include "KoviCore/Drive/KoviMrxManager.h"
#include "KoviCore/Drive/tests/DriveFakes.h"
#include "Platform/Process/Process.h"

namespace {

using namespace DriveTest;

// A caller of a connection operation that is not a user of this system: its uid and name are its
// own, its token the process's.
KoviMrxManager::Caller fakeCaller(uid_t uid, const std::wstring& name)
{
    KoviMrxManager::Caller caller;
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &token);
    caller.token.reset(token);
    caller.uid = uid;
    caller.name = name;
    return caller;
}

// Fixture for callers that are not real users. The manager asks options.caller who is calling, and
// that lambda reads callerUid and callerName when it runs, so actAs changes the user for the next
// request while the manager and its table stay the same.
class ConnectionTableTest : public ::testing::Test {
protected:
    ConnectionTableTest()
    {
        options.memoryName = uniqueSharedName("mem");
        options.mutexName = uniqueSharedName("mutex");
        // Short enough for a test to sit through several timed-out slices; the mutex test below
        // holds the mutex for 170 ms against this value.
        options.waitSlice = std::chrono::milliseconds(50);
        options.caller = [this] { return fakeCaller(callerUid, callerName); };
        manager = std::make_unique<KoviMrxManager>(control, mounts, options);
    }

    void actAs(uid_t uid, const std::wstring& name)
    {
        callerUid = uid;
        callerName = name;
    }

    // Adds a connection as the current caller. The record is copied to out whatever the result
    // code, so a test can read the device path of an add that failed; if AddConnection throws, out
    // is left as it was. The provider words are arbitrary values that let a comparison of whole
    // records notice if they get lost on the way to the table.
    DWORD add(const std::wstring& local, const std::wstring& remote, KOVINP_NETRESOURCE* out = nullptr)
    {
        KOVINP_NETRESOURCE record;
        record.localName = local;
        record.remoteName = remote;
        record.providerWords = {1, 2, 3, 4};
        const DWORD result = manager->AddConnection(record);
        if (out)
            *out = record;
        return result;
    }

    // Opens the objects by name on each call and reads the shared memory itself, so the tests
    // check what a separate reader would find and not what the manager holds in its own members.
    ConnectionTableSnapshot snapshot() const
    {
        return ConnectionTableReader(options.memoryName, options.mutexName).snapshot();
    }

    // Declared first and so destroyed last: the log capture outlives the manager, which is
    // destroyed before the fakes and the options too.
    LogCapture log;
    std::shared_ptr<FakeControlDevice> control = std::make_shared<FakeControlDevice>();
    std::shared_ptr<FakeDriveMounts> mounts = std::make_shared<FakeDriveMounts>();
    KoviMrxManager::Options options;
    std::unique_ptr<KoviMrxManager> manager;
    uid_t callerUid = 5001;
    std::wstring callerName = L"alice";
};

// Building the manager is enough to send the driver its start command and to publish an empty
// table, for which the last connection index is -1.
TEST_F(ConnectionTableTest, StartsEmptyOwnedByTheServiceAndStartsTheDriver)
{
    EXPECT_EQ(control->calls(), std::vector<std::wstring>{L"start"});
    const ConnectionTableSnapshot table = snapshot();
    EXPECT_EQ(table.lastConnection, -1);
    EXPECT_TRUE(table.connections.empty());
    EXPECT_TRUE(table.users.empty());
    // On Linux a named shared memory object shows up as a file under /dev/shm, so stat can check
    // its owner and rights. The mask drops the file type bits, and 0644 lets other users read the
    // object but not write it.
    for (const std::string& name : {options.memoryName, options.mutexName}) {
        struct stat status {};
        ASSERT_EQ(::stat(("/dev/shm" + name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_mode & 07777, 0644u) << name;
        EXPECT_EQ(status.st_uid, ::geteuid()) << name;
    }
}

TEST_F(ConnectionTableTest, AddConnectionResults)
{
    KOVINP_NETRESOURCE record;
    ASSERT_EQ(add(L"x:", L"\\\\srv\\docs", &record), ERROR_SUCCESS);
    // The path is built from the drive in upper case, the remote name less one of its two leading
    // backslashes, and the user id as three digits: x: and \\srv\docs for user 0 give
    // ;X:\srv\docs000.
    EXPECT_EQ(record.devicePath, L"\\Device\\KoviMiniRdr\\;X:\\srv\\docs000");
    EXPECT_EQ(record.inUse, 1u);
    EXPECT_EQ(record.userId, 0u);
    EXPECT_EQ(mounts->mounts().at(L"X:"), record.devicePath);
    EXPECT_EQ(control->calls().back(), L"add " + record.devicePath);

    const ConnectionTableSnapshot table = snapshot();
    ASSERT_EQ(table.connections.size(), 1u);
    // Compares the whole record, so the provider words and the device path must have reached the
    // table as well.
    EXPECT_EQ(table.connections[0].record, record) << "the lower-case drive stays as given in the table";
    EXPECT_EQ(table.lastConnection, 0);
    ASSERT_EQ(table.users.size(), 1u);
    EXPECT_EQ(table.users[0].name, L"alice");
    EXPECT_EQ(table.users[0].uid, 5001u);

    struct Case {
        const wchar_t* local;
        std::wstring remote;
        DWORD result;
    };
    // No row adds a connection, not even the one that returns ERROR_SUCCESS, so the counts after
    // the loop stay at 1. In the last row the path takes 23 units up to the drive's colon, 234 for
    // the remote name less one backslash and 3 for the user digits: 260, or 261 with the
    // terminator. With 232 letters it comes to 260 and is accepted.
    const std::vector<Case> refused{
        {L"y:", L"\\", ERROR_BAD_NET_NAME},
        {L"y:", L"\\srv\\docs", ERROR_BAD_NET_NAME},
        {L"", L"\\\\srv\\docs", ERROR_SUCCESS}, // nothing to add
        {L"y", L"\\\\srv\\docs", ERROR_BAD_DEVICE},
        {L"yz", L"\\\\srv\\docs", ERROR_BAD_DEVICE},
        {L"x:", L"\\\\srv\\other", ERROR_ALREADY_ASSIGNED},
        // The device path would need 261 units with its terminator.
        {L"y:", L"\\\\" + std::wstring(233, L'n'), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.remote);
        EXPECT_EQ(add(c.local, c.remote), c.result);
    }
    // The message names the drive in upper case, although both requests gave it as x:.
    EXPECT_TRUE(log.contains(L"Local name 'X:' is already in use by '" + record.devicePath + L"'"));
    EXPECT_EQ(snapshot().connections.size(), 1u);
    EXPECT_EQ(mounts->mounts().size(), 1u);
    // One character less fits.
    EXPECT_EQ(add(L"y:", L"\\\\" + std::wstring(232, L'n')), ERROR_SUCCESS);

    // When the query fails it is unknown whether the drive is taken, so the request must not go
    // on. Unlike the refusals above, this is raised as an exception that carries the system error
    // in its code.
    mounts->failQuery = ERROR_ACCESS_DENIED;
    try {
        add(L"z:", L"\\\\srv\\docs");
        ADD_FAILURE() << "a failed query went on";
    } catch (const KoviException& e) {
        EXPECT_EQ(e.messageText, L"Unexpected error");
        EXPECT_EQ(static_cast<DWORD>(e.code), ERROR_ACCESS_DENIED);
    }
}

// An add goes to the driver first and to the drive mount second. A failure in the first step must
// leave no mount, and a failure in the second must take the driver's connection back; in both
// cases the caller gets the error of the step that failed.
TEST_F(ConnectionTableTest, FailedDeviceStepsLeaveNoConnection)
{
    control->failAdd = ERROR_NOT_ENOUGH_MEMORY;
    EXPECT_EQ(add(L"x:", L"\\\\srv\\docs"), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(log.contains(L"Failed to send ADDCONN command!"));
    EXPECT_TRUE(mounts->mounts().empty());

    // The driver took the connection but the drive could not be mounted: it is withdrawn.
    mounts->failDefine = ERROR_ACCESS_DENIED;
    KOVINP_NETRESOURCE record;
    EXPECT_EQ(add(L"x:", L"\\\\srv\\docs", &record), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(log.contains(L"DefineDosDevice failed!"));
    const auto calls = control->calls();
    // Guards the index size() - 2 below, which would wrap around on a shorter list.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], L"add " + record.devicePath);
    EXPECT_EQ(calls.back(), L"remove " + record.devicePath);
    // The table is back to its empty state, index included, so a failed add does not use up a
    // slot.
    EXPECT_TRUE(snapshot().connections.empty());
    EXPECT_EQ(snapshot().lastConnection, -1);
}

TEST_F(ConnectionTableTest, CancelAndGetActForTheCallerOnly)
{
    ASSERT_EQ(add(L"x:", L"\\\\srv\\docs"), ERROR_SUCCESS);
    actAs(5002, L"bob");
    // Same share as alice's but for the case of the server name, so a cancel by remote name could
    // match both connections and the owner has to decide.
    ASSERT_EQ(add(L"y:", L"\\\\SRV\\docs"), ERROR_SUCCESS);

    std::wstring remote;
    EXPECT_FALSE(manager->GetConnection(L"x:", remote)) << "alice's drive is not bob's";
    // The drive was added as y: and is found as Y:, while the remote name comes back exactly as
    // bob gave it.
    EXPECT_TRUE(manager->GetConnection(L"Y:", remote));
    EXPECT_EQ(remote, L"\\\\SRV\\docs");

    // By remote name, without regard to case: only bob's connection goes.
    EXPECT_EQ(manager->CancelConnection(L"\\\\srv\\DOCS", false), ERROR_SUCCESS);
    ConnectionTableSnapshot table = snapshot();
    ASSERT_EQ(table.connections.size(), 1u);
    EXPECT_EQ(table.connections[0].record.localName, L"x:");
    EXPECT_EQ(mounts->mounts().count(L"Y:"), 0u);

    // A name that is not in the table only loses its mount.
    mounts->set(L"Q:", L"\\elsewhere");
    EXPECT_EQ(manager->CancelConnection(L"q:", false), ERROR_SUCCESS);
    EXPECT_EQ(mounts->mounts().count(L"Q:"), 0u);
    // Without its colon the name is not a drive, unlike q: above, and no remote name matches it,
    // so there is nothing to cancel.
    EXPECT_EQ(manager->CancelConnection(L"x", false), ERROR_NOT_CONNECTED);

    // A DELCONN the driver refuses is logged unless forced; the connection still goes.
    actAs(5001, L"alice");
    control->failRemove = ERROR_NOT_FOUND;
    EXPECT_EQ(manager->CancelConnection(L"x:", true), ERROR_SUCCESS);
    EXPECT_FALSE(log.contains(L"Failed to send DELCONN command!"));
    EXPECT_TRUE(snapshot().connections.empty());

    // A mount that cannot be removed keeps the connection.
    control->failRemove = ERROR_SUCCESS;
    ASSERT_EQ(add(L"x:", L"\\\\srv\\docs"), ERROR_SUCCESS);
    mounts->failRemove = ERROR_ACCESS_DENIED;
    EXPECT_EQ(manager->CancelConnection(L"x:", false), ERROR_ACCESS_DENIED);
    // Here the entry has to stay: the drive is still mounted, and dropping the record would leave
    // a mount that the table does not show.
    EXPECT_EQ(snapshot().connections.size(), 1u);
}

// Twenty-six connections fill slots 0 to 25. A slot freed in the middle must be taken again, and
// the last index must go on covering the highest slot in use.
TEST_F(ConnectionTableTest, FreedSlotsAreReused)
{
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter)
        ASSERT_EQ(add(std::wstring(1, letter) + L":", L"\\\\srv\\docs"), ERROR_SUCCESS) << char(letter);
    EXPECT_EQ(snapshot().lastConnection, 25);
    try {
        // All the letters are mounted by now, so another letter would be refused as already
        // assigned before the lack of a free slot could show.
        add(L"1:", L"\\\\srv\\more"); // a drive name not yet taken
        ADD_FAILURE() << "a 27th connection was taken";
    } catch (const KoviException& e) {
        EXPECT_EQ(e.messageText, L"No more connections is allowed!");
    }

    ASSERT_EQ(manager->CancelConnection(L"C:", false), ERROR_SUCCESS);
    ASSERT_EQ(manager->CancelConnection(L"F:", false), ERROR_SUCCESS);
    // Slots 2 and 5 are free at this point, and the new connection takes the lower one. The
    // snapshot then holds 26 - 2 + 1 = 25 connections, and its element 2 is slot 2 because slots 0
    // and 1 are still in use.
    ASSERT_EQ(add(L"C:", L"\\\\srv\\again"), ERROR_SUCCESS);
    ConnectionTableSnapshot table = snapshot();
    EXPECT_EQ(table.connections.size(), 25u);
    EXPECT_EQ(table.connections[2].slot, 2);
    EXPECT_EQ(table.connections[2].record.remoteName, L"\\\\srv\\again");
    EXPECT_EQ(add(L"F:", L"\\\\srv\\again"), ERROR_SUCCESS);
    // Filling slot 5 does not move the last index, since Z: has held slot 25 all along.
    EXPECT_EQ(snapshot().lastConnection, 25);
}

// User records outlast their connections, so 32 users who each add and cancel one drive fill the
// user table while the connection table ends up empty. The next new user is then refused for lack
// of a user record, not of a slot.
TEST_F(ConnectionTableTest, ThirtyThirdUserIsRefusedWithNothingWritten)
{
    for (uid_t user = 0; user < 32; ++user) {
        actAs(7000 + user, L"user" + std::to_wstring(user));
        // A user record comes with a connection; each one is cancelled to free its drive.
        ASSERT_EQ(add(L"m:", L"\\\\srv\\docs"), ERROR_SUCCESS) << user;
        ASSERT_EQ(manager->CancelConnection(L"m:", false), ERROR_SUCCESS);
    }
    EXPECT_EQ(snapshot().users.size(), 32u);
    // The driver must not hear of the refused add: the user record is settled before any command
    // is sent, and the unchanged count shows it.
    const auto callsBefore = control->calls().size();

    actAs(9999, L"late");
    EXPECT_EQ(add(L"m:", L"\\\\srv\\docs"), ERROR_TOO_MANY_NAMES);
    const ConnectionTableSnapshot table = snapshot();
    EXPECT_EQ(table.users.size(), 32u);
    EXPECT_TRUE(table.connections.empty());
    EXPECT_EQ(control->calls().size(), callsBefore);
    // A known user still adds.
    actAs(7031, L"user31");
    EXPECT_EQ(add(L"m:", L"\\\\srv\\docs"), ERROR_SUCCESS);
}

// Users are told apart by uid and not by name. The second sam gets a record of his own with id 1,
// which puts 001 at the end of his device path, and he cannot see the drive of the first.
TEST_F(ConnectionTableTest, AccountsOfOneNameAreTwoUsers)
{
    actAs(6001, L"sam");
    ASSERT_EQ(add(L"x:", L"\\\\srv\\docs"), ERROR_SUCCESS);
    actAs(6002, L"sam");
    KOVINP_NETRESOURCE record;
    ASSERT_EQ(add(L"y:", L"\\\\srv\\docs", &record), ERROR_SUCCESS);
    EXPECT_EQ(record.userId, 1u);
    EXPECT_EQ(record.devicePath, L"\\Device\\KoviMiniRdr\\;Y:\\srv\\docs001");
    std::wstring remote;
    EXPECT_FALSE(manager->GetConnection(L"x:", remote));
    const ConnectionTableSnapshot table = snapshot();
    ASSERT_EQ(table.users.size(), 2u);
    EXPECT_EQ(table.users[1].uid, 6002u);
}

// User ids count from 0 in the order in which users first add a connection. With one user in the
// table, 0 is valid and 1 is the first id to be refused.
TEST_F(ConnectionTableTest, InvalidUserIdIsRefused)
{
    ASSERT_EQ(add(L"x:", L"\\\\srv\\docs"), ERROR_SUCCESS);
    try {
        manager->ImpersonateUser(1);
        ADD_FAILURE() << "an unknown user id was taken";
    } catch (const KoviException& e) {
        EXPECT_EQ(e.messageText, L"Invalid user id 1. Max userId is 1");
    }
    manager->ImpersonateUser(0);
    manager->RevertToSelf();
}

// A new manager must not adopt an object that already carries its name. The stale one is made
// recognisable by its filled first bytes and by the wider rights asked for it, and neither may
// show once the second manager has started.
TEST_F(ConnectionTableTest, ALeftoverTableOfTheNameIsReplaced)
{
    ASSERT_EQ(add(L"x:", L"\\\\srv\\docs"), ERROR_SUCCESS);
    // The earlier run ended without closing: its objects still carry the names.
    auto leftoverTable = Platform::SharedSection::Open(options.memoryName, KOVINP_SHARED_MEMORY::Size, false);
    ASSERT_TRUE(leftoverTable);
    // Ends the first manager before the stale object is created, so that its closing cannot touch
    // the object the second one is to find.
    manager.reset();
    auto stale = Platform::SharedSection::Create(options.memoryName, KOVINP_SHARED_MEMORY::Size, 0666);
    ASSERT_TRUE(stale);
    std::fill(stale->data(), stale->data() + 4, 0x05);
    manager = std::make_unique<KoviMrxManager>(control, mounts, options);
    const ConnectionTableSnapshot table = snapshot();
    EXPECT_EQ(table.lastConnection, -1);
    struct stat status {};
    ASSERT_EQ(::stat(("/dev/shm" + options.memoryName).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
}

// Uses a second handle to the same named mutex to play another holder, first one that releases it
// late and then one that ends while still holding it.
TEST_F(ConnectionTableTest, MutexWaitsInSlicesAndTakesAnAbandonedMutex)
{
    ASSERT_EQ(add(L"x:", L"\\\\srv\\docs"), ERROR_SUCCESS);
    auto other = Platform::SharedMutex::Open(options.mutexName, true);
    ASSERT_TRUE(other);

    // Held for three slices by another holder: the manager waits, warning after each slice.
    boost::mutex heldLock;
    boost::condition_variable heldChanged;
    bool held = false;
    // The thread refers to locals of this test, so it has to be joined before they go out of
    // scope.
    boost::thread holder([&] {
        ASSERT_EQ(other->lock(std::chrono::milliseconds(1000)), Platform::SharedMutex::Wait::Acquired);
        {
            boost::lock_guard<boost::mutex> lock(heldLock);
            held = true;
        }
        heldChanged.notify_all();
        // Longer than three slices of 50 ms, so the manager times out and retries before the mutex
        // is released.
        boost::this_thread::sleep(boost::posix_time::milliseconds(170));
        other->unlock();
    });
    {
        // Waits until the holder really owns the mutex; otherwise the manager could get it first
        // and no slice would time out. The predicate also covers a notification sent before this
        // wait begins.
        boost::unique_lock<boost::mutex> lock(heldLock);
        heldChanged.wait(lock, [&] { return held; });
    }
    std::wstring remote;
    EXPECT_TRUE(manager->GetConnection(L"x:", remote));
    holder.join();
    EXPECT_TRUE(log.contains(L"WaitForSingleObjectWithLog: WaitForSingleObject timed out. Retrying..."));

    // A holder that ends without releasing leaves the mutex abandoned: it is taken over.
    boost::thread([&] { other->lock(std::chrono::milliseconds(1000)); }).join();
    EXPECT_TRUE(manager->GetConnection(L"x:", remote));
    // A further request after the takeover shows that the mutex was left usable and was not just
    // acquired once.
    EXPECT_EQ(add(L"y:", L"\\\\srv\\docs"), ERROR_SUCCESS);
}

// The last index read from shared memory bounds the walk over the slots, so it is checked before
// it is used. A value out of range raises an exception for lookups and adds alike.
TEST_F(ConnectionTableTest, ADamagedTableIsNotWalked)
{
    ASSERT_EQ(add(L"x:", L"\\\\srv\\docs"), ERROR_SUCCESS);
    // Only the service may write the table; the test writes through the owner's rights.
    auto writable = Platform::SharedSection::Open(options.memoryName, KOVINP_SHARED_MEMORY::Size, true);
    ASSERT_TRUE(writable);
    // A view over a writable mapping of the same memory, so what is set here is what the manager
    // reads next.
    KOVINP_SHARED_MEMORY table(std::span<std::uint8_t>(writable->data(), KOVINP_SHARED_MEMORY::Size));
    // Far beyond 25, the highest index that 26 slots allow; a walk up to it would leave the table.
    table.setLastConnection(400);
    std::wstring remote;
    EXPECT_THROW(manager->GetConnection(L"x:", remote), KoviException);
    EXPECT_THROW(add(L"y:", L"\\\\srv\\docs"), KoviException);

    // Abandoned over a damaged table: refused, and the mutex is released for the next one.
    auto other = Platform::SharedMutex::Open(options.mutexName, true);
    boost::thread([&] { other->lock(std::chrono::milliseconds(1000)); }).join();
    EXPECT_THROW(manager->GetConnection(L"x:", remote), KoviException);
    // Restores the index of the one connection, x: in slot 0. The lookup that follows succeeds
    // only if the refused request released the mutex.
    table.setLastConnection(0);
    EXPECT_TRUE(manager->GetConnection(L"x:", remote));
}

// A wait can end in an error as well as in ownership or a timeout. The error must reach the caller
// as an exception, because going on would mean reading the table without holding the mutex.
TEST_F(ConnectionTableTest, AFailedMutexWaitRaises)
{
    // The mutex lives in a shared object of its own, so its name can be opened as plain memory and
    // its bytes changed.
    auto writable = Platform::SharedSection::Open(options.mutexName, 40, true);
    ASSERT_TRUE(writable);
    // The mutex's kind made invalid: the wait fails, and is not taken for ownership.
    std::fill(writable->data() + 16, writable->data() + 20, 0x7F);
    std::wstring remote;
    try {
        manager->GetConnection(L"x:", remote);
        ADD_FAILURE() << "a failed wait was taken for ownership";
    } catch (const KoviException& e) {
        EXPECT_EQ(e.messageText, L"Unexpected error");
        EXPECT_NE(e.code, 0);
    }
    manager.reset(); // the broken mutex is never unlocked
}

TEST_F(ConnectionTableTest, CleanupRemovesEveryConnectionAsItsOwner)
{
    ASSERT_EQ(add(L"x:", L"\\\\srv\\docs"), ERROR_SUCCESS);
    actAs(5002, L"bob");
    ASSERT_EQ(add(L"y:", L"\\\\srv\\docs"), ERROR_SUCCESS);
    mounts->failRemove = ERROR_ACCESS_DENIED;
    ASSERT_EQ(add(L"z:", L"\\\\srv\\stuck"), ERROR_SUCCESS);
    mounts->failRemove = ERROR_SUCCESS;

    // Called while bob is the caller, yet alice's drive goes too: unlike CancelConnection, the
    // cleanup is not limited to the caller's own connections.
    manager->CleanupConnectionDatabase();
    EXPECT_TRUE(snapshot().connections.empty());
    EXPECT_TRUE(mounts->mounts().empty());
    // The identities are gone: no request can act as those users any more.
    EXPECT_THROW(manager->ImpersonateUser(0), KoviException);
    EXPECT_EQ(manager->StopRedirector(), ERROR_SUCCESS);
    EXPECT_EQ(control->calls().back(), L"stop");
}

// ---------------------------------------------------------------------------------------------
// Real users: the identity a request takes on, and a second process reading as another user.

Platform::Identity otherUser()
{
    // A null identity tells the fixture to skip, since only a privileged process can act as
    // another user.
    return Platform::IsPrivileged() ? Platform::LookupUserByName(L"nobody") : nullptr;
}

// Fixture for real accounts. It sets no options.caller, so the manager has to work out the caller
// from the identity the calling thread has taken on. The setup is in SetUp and not in a
// constructor because GTEST_SKIP returns from the function it is used in and keeps the test body
// from running without a manager.
class ConnectionTableUsers : public ::testing::Test {
protected:
    void SetUp() override
    {
        user = otherUser();
        if (!user)
            GTEST_SKIP() << "acting as another user needs root and a user 'nobody'";
        options.memoryName = uniqueSharedName("mem");
        options.mutexName = uniqueSharedName("mutex");
        manager = std::make_unique<KoviMrxManager>(control, mounts, options);
    }

    // Adds a connection as the user, as the network provider's caller would be impersonated.
    DWORD addAs(const Platform::UserIdentity& who, const std::wstring& local)
    {
        KoviUtils::ScopedHandle token(Platform::OpenUserToken(who.uid));
        // Impersonation belongs to the thread and lasts until it is reverted, so it is undone
        // before returning; otherwise the next add would run as this user.
        EXPECT_TRUE(::ImpersonateLoggedOnUser(token.get()));
        KOVINP_NETRESOURCE record;
        record.localName = local;
        record.remoteName = L"\\\\srv\\docs";
        const DWORD result = manager->AddConnection(record);
        ::RevertToSelf();
        return result;
    }

    LogCapture log;
    std::shared_ptr<FakeControlDevice> control = std::make_shared<FakeControlDevice>();
    std::shared_ptr<FakeDriveMounts> mounts = std::make_shared<FakeDriveMounts>();
    KoviMrxManager::Options options;
    std::unique_ptr<KoviMrxManager> manager;
    Platform::Identity user;
};

// The process's user adds first and gets id 0, the other user id 1. Each id must switch the thread
// to the matching account, and reverting must leave no impersonation behind.
TEST_F(ConnectionTableUsers, EachRequestActsAsItsConnectionsOwner)
{
    ASSERT_EQ(addAs(*Platform::ProcessIdentity(), L"x:"), ERROR_SUCCESS);
    ASSERT_EQ(addAs(*user, L"y:"), ERROR_SUCCESS);

    manager->ImpersonateUser(1);
    EXPECT_EQ(Platform::CurrentThreadIdentity()->uid, user->uid);
    // Goes straight from one user to the other without a revert in between.
    manager->ImpersonateUser(0);
    EXPECT_EQ(Platform::CurrentThreadIdentity()->uid, ::geteuid());
    manager->RevertToSelf();
    EXPECT_FALSE(Platform::IsImpersonating());

    // Cancelling acts as the owner for the removal and then as the caller again.
    KoviUtils::ScopedHandle token(Platform::OpenUserToken(user->uid));
    ASSERT_TRUE(::ImpersonateLoggedOnUser(token.get()));
    EXPECT_EQ(manager->CancelConnection(L"y:", false), ERROR_SUCCESS);
    // The caller was impersonating before the request, so that identity has to come back and not
    // the process's own.
    EXPECT_EQ(Platform::CurrentThreadIdentity()->uid, user->uid);
    ::RevertToSelf();
    // Removes what is left, the connection of the process's user, and must again leave the thread
    // without an impersonation.
    manager->CleanupConnectionDatabase();
    EXPECT_FALSE(Platform::IsImpersonating());
}

// Runs the reader program as the other user and compares its whole report, which covers both the
// refused attempts to write and the contents of the table.
TEST_F(ConnectionTableUsers, AReaderProcessOfAnotherUserSeesTheTableAndCannotWriteIt)
{
    ASSERT_EQ(addAs(*Platform::ProcessIdentity(), L"x:"), ERROR_SUCCESS);
    ASSERT_EQ(addAs(*user, L"y:"), ERROR_SUCCESS);

    KoviTest::TestFolder folder;
    // The reader runs as the other user and has to create its output file in this folder.
    std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
    const std::string output = (folder.path() / "seen.txt").string();
    // Starts as a failure value, so an exit code that was not filled in cannot pass for success.
    DWORD exitCode = 99;
    ASSERT_TRUE(Platform::StartProcessAsUser(*user, KOVI_TABLE_READER, {options.memoryName, options.mutexName, output},
                                             folder.path().string(), exitCode));
    // Read before the exit code is checked, so that a failure message can show what the reader
    // wrote.
    const std::string seen = KoviTest::readBytes(output);
    ASSERT_EQ(exitCode, 0u) << seen;

    const std::string process = Platform::WideToUtf8(Platform::ProcessIdentity()->name);
    std::ostringstream expected;
    // The last index is 1 for two connections. The local names keep the lower case they were given
    // in while the device paths have it raised, and each path ends in the digits of its owner's
    // id, 000 and 001.
    expected << "write-table denied\n"
             << "write-mutex denied\n"
             << "last 1\n"
             << "user 0 " << ::geteuid() << " " << process << "\n"
             << "user 1 " << user->uid << " nobody\n"
             << "conn 0 x: \\\\srv\\docs \\Device\\KoviMiniRdr\\;X:\\srv\\docs000 0\n"
             << "conn 1 y: \\\\srv\\docs \\Device\\KoviMiniRdr\\;Y:\\srv\\docs001 1\n";
    EXPECT_EQ(seen, expected.str());
}

} // namespace
