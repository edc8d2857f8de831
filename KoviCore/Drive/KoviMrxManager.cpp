/*
 * Keeps the drive connections in a shared table and, in private memory, a token for each user who
 * added one, so that drive requests can later run as that user. A connection operation identifies
 * its caller, takes the table mutex through Locked, and does its device command and mount before
 * it lets go. Each new connection carries its user's index in users_, which ImpersonateUser turns
 * back into a token. users_ only grows, so an index stays valid once given out. Create must come
 * before Instance, and CloseHandles last, since the operations use section and mutex without
 * testing for them.
 */
#include "KoviCore/Drive/KoviMrxManager.h"

#include <boost/format.hpp>

#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <mutex>

#include "KoviUtility/Guards.h"
#include "KoviUtility/Logger.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

namespace {

const std::wstring DeviceName = L"\\Device\\KoviMiniRdr";

// Read and set only under processManagerLock. This reference keeps the manager alive even when no
// caller holds one.
boost::shared_ptr<KoviMrxManager> processManager;
std::mutex processManagerLock;

// The code comes in as a parameter, so callers read GetLastError before building the exception can
// disturb it.
[[noreturn]] void raiseUnexpected(DWORD error, const KoviUtils::CodeLocation& at)
{
    throw KoviUtils::MakeException(at, static_cast<std::int32_t>(error), L"Unexpected error");
}

// Logs an error with a code, as the connection operations report what they return.
template <class... Args>
void logError(const KoviUtils::CodeLocation& at, DWORD code, std::wstring_view format, const Args&... args)
{
    KoviUtils::MakeException(at, static_cast<std::int32_t>(code), format, args...)
        .log(KoviUtils::LogSite(&KoviUtils::DebugLogger::instance(), at));
}

// The length is tested first, so the two index reads stay inside a short or empty name.
bool startsWithTwoBackslashes(const std::wstring& name)
{
    return name.size() >= 2 && name[0] == L'\\' && name[1] == L'\\';
}

// Folds one character at a time, so names of different lengths never match, whatever their case
// mapping.
bool equalIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Platform::FoldCase(a[i]) != Platform::FoldCase(b[i]))
            return false;
    }
    return true;
}

// Gives the drive in one spelling, so "z:" and "Z:" reach the mounts as "Z:". The name must not be
// empty; both callers check for at least two characters first.
std::wstring driveOf(const std::wstring& localName)
{
    return std::wstring(1, static_cast<wchar_t>(std::towupper(static_cast<wint_t>(localName[0])))) + L":";
}

// Acts as a token for its lifetime, then as the thread acted before: the token it impersonated,
// or itself.
class ActingAs {
public:
    explicit ActingAs(HANDLE token)
    {
        // The present token has to be saved before the switch below replaces it. With no
        // impersonation saved_ stays empty, which tells the destructor to revert to the process's
        // own identity.
        if (Platform::IsImpersonating())
            KoviUtils::OpenCurrentToken(saved_);
        if (!::ImpersonateLoggedOnUser(token))
            raiseUnexpected(GetLastError(), KOVI_HERE);
    }
    ~ActingAs()
    {
        if (saved_)
            ::ImpersonateLoggedOnUser(saved_.get());
        else
            ::RevertToSelf();
    }
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;

private:
    KoviUtils::ScopedHandle saved_;
};

} // namespace

// The table's mutex, held for one operation. A holder that changes the table keeps the change
// counter odd meanwhile, so that readers who cannot take the mutex see their copy is torn.
class KoviMrxManager::Locked {
public:
    // The view of the table is built before the wait but not read until the mutex is held. Pass
    // changes as true for anything that may write: it is what makes the counter odd for readers.
    Locked(KoviMrxManager& manager, bool changes)
        : manager_(manager), changes_(changes), table_(std::span<std::uint8_t>(manager.section_->data(), KOVINP_SHARED_MEMORY::Size))
    {
        switch (manager_.WaitForSingleObjectWithLog()) {
        case Platform::SharedMutex::Wait::Acquired: break;
        case Platform::SharedMutex::Wait::Abandoned:
            // Taken over without a word, but not trusted blindly: a holder that died mid-change
            // may have left the counters past the arrays.
            try {
                checkTable();
            } catch (...) {
                // A constructor that throws gets no destructor call, so the mutex must be released
                // by hand here or it would stay locked.
                manager_.mutex_->unlock();
                throw;
            }
            break;
        default: raiseUnexpected(GetLastError(), KOVI_HERE);
        }
        if (changes_) {
            manager_.mutex_->changeCounter().fetch_add(1, std::memory_order_relaxed);
            // The odd count is seen before any change of the table is.
            std::atomic_thread_fence(std::memory_order_release);
        }
    }
    ~Locked()
    {
        // The second step makes the count even again, and release order publishes the table writes
        // before it. A change that starts at 8 runs at 9 and ends at 10, so a reader that saw 8
        // before and 10 after knows its copy is torn.
        if (changes_)
            manager_.mutex_->changeCounter().fetch_add(1, std::memory_order_release);
        manager_.mutex_->unlock();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    KOVINP_SHARED_MEMORY& table() { return table_; }

private:
    void checkTable()
    {
        table_.lastConnection();
        // users_ is the authority on who the users are. CreateUserRecord raises both counts under
        // one lock, so a difference means the table no longer fits the tokens held here.
        if (table_.userCount() != manager_.users_.size())
            KOVI_THROW(KoviException(L"The connection table is damaged", ERROR_INVALID_DATA));
        // A writer that died between its two steps left the counter odd.
        auto& counter = manager_.mutex_->changeCounter();
        // Without this step the parity would stay inverted: from 7, the next change would run at 8
        // and look finished to readers. Stepping to 8 first lets that change run at 9 and end at
        // 10.
        if (counter.load() % 2 != 0)
            ++counter;
    }

    KoviMrxManager& manager_;
    bool changes_;
    KOVINP_SHARED_MEMORY table_;
};

// A prefix of "/test1" gives "/test1MEMORY" and "/test1MUTEX". An unset or empty variable leaves
// both default names.
KoviMrxManager::Options KoviMrxManager::MachineOptions()
{
    Options options;
    if (const char* prefix = std::getenv(TableNameVariable); prefix && *prefix) {
        options.memoryName = std::string(prefix) + "MEMORY";
        options.mutexName = std::string(prefix) + "MUTEX";
    }
    return options;
}

boost::shared_ptr<KoviMrxManager> KoviMrxManager::Instance()
{
    std::lock_guard<std::mutex> lock(processManagerLock);
    if (!processManager)
        KOVI_THROW(KoviException(L"The redirector manager was not created", 0));
    return processManager;
}

// Only the first successful call builds a manager; later calls return that one and ignore their
// arguments. If the constructor throws, processManager stays empty and the next call tries again.
boost::shared_ptr<KoviMrxManager> KoviMrxManager::Create(std::shared_ptr<Drive::ControlDevice> control,
                                                         std::shared_ptr<Drive::DriveMounts> mounts, Options options)
{
    std::lock_guard<std::mutex> lock(processManagerLock);
    if (!processManager)
        processManager = boost::shared_ptr<KoviMrxManager>(
            new KoviMrxManager(std::move(control), std::move(mounts), std::move(options)));
    return processManager;
}

KoviMrxManager::KoviMrxManager(std::shared_ptr<Drive::ControlDevice> control,
                               std::shared_ptr<Drive::DriveMounts> mounts, Options options)
    : control_(std::move(control)), mounts_(std::move(mounts)), options_(std::move(options))
{
    // The table and mutex exist before the driver is started, so a failure to make them raises
    // without the driver having been told anything.
    CreateSharedMemory();
    control_->start();
}

KoviMrxManager::~KoviMrxManager()
{
    CloseHandles();
}

void KoviMrxManager::CreateSharedMemory()
{
    section_ = Platform::SharedSection::Create(options_.memoryName, KOVINP_SHARED_MEMORY::Size, TableMode);
    if (!section_)
        raiseUnexpected(GetLastError(), KOVI_HERE);
    // Before the mutex exists no one can wait for the table, so this needs no lock.
    KOVINP_SHARED_MEMORY(std::span<std::uint8_t>(section_->data(), KOVINP_SHARED_MEMORY::Size)).initialise();
    mutex_ = Platform::SharedMutex::Create(options_.mutexName, TableMode);
    if (!mutex_) {
        // The code is saved first, because releasing the section may itself change the last error.
        const DWORD error = GetLastError();
        section_.reset();
        raiseUnexpected(error, KOVI_HERE);
    }
}

// May run twice, once by an explicit call and once from the destructor: resetting an empty pointer
// does nothing.
void KoviMrxManager::CloseHandles()
{
    mutex_.reset();
    section_.reset();
}

// Never returns TimedOut, so Locked has only acquired, abandoned and failed waits to tell apart. A
// holder that never lets go keeps this looping, with one warning per slice.
Platform::SharedMutex::Wait KoviMrxManager::WaitForSingleObjectWithLog()
{
    for (;;) {
        const auto result = mutex_->lock(options_.waitSlice);
        if (result != Platform::SharedMutex::Wait::TimedOut)
            return result;
        KOVI_LOG(KoviUtils::LogWarning, L"WaitForSingleObjectWithLog: WaitForSingleObject timed out. Retrying... \n");
    }
}

// Runs before the table is locked, so a caller that cannot be identified raises without touching
// the mutex. A caller function in the options replaces the thread's token altogether.
KoviMrxManager::Caller KoviMrxManager::currentCaller() const
{
    if (options_.caller)
        return options_.caller();
    Caller caller;
    KoviUtils::OpenCurrentToken(caller.token);
    const Platform::Identity identity = Platform::TokenIdentity(caller.token.get());
    if (!identity)
        raiseUnexpected(ERROR_NO_TOKEN, KOVI_HERE);
    caller.uid = identity->uid;
    caller.name = identity->name;
    return caller;
}

// The "not found" value doubles as the id a new user would get. With two users, an unknown uid
// yields 2: AddConnection gives that id to the newcomer, while FindConnection matches nothing, as
// ids in use are 0 and 1. Read it under the table's mutex, or the number may be stale.
std::uint32_t KoviMrxManager::FindUserRecord(uid_t uid) const
{
    for (std::size_t i = 0; i < users_.size(); ++i) {
        if (users_[i].uid == uid)
            return static_cast<std::uint32_t>(i);
    }
    return static_cast<std::uint32_t>(users_.size());
}

int KoviMrxManager::FindConnection(const KOVINP_SHARED_MEMORY& table, const std::wstring& localName,
                                   const std::wstring& remoteName, std::uint32_t userId)
{
    const int last = table.lastConnection();
    for (int slot = 0; slot <= last; ++slot) {
        const KOVINP_NETRESOURCE record = table.connection(slot);
        if (record.inUse && (localName.empty() || equalIgnoringCase(record.localName, localName)) &&
            (remoteName.empty() || equalIgnoringCase(record.remoteName, remoteName)) && record.userId == userId)
            return slot;
    }
    return -1;
}

void KoviMrxManager::CreateUserRecord(KOVINP_SHARED_MEMORY& table, const Caller& caller)
{
    HANDLE copy = nullptr;
    // The caller's token is closed when its Caller goes, while the record has to serve requests
    // long after, so it keeps a duplicate.
    if (!::DuplicateToken(caller.token.get(), &copy))
        throw KoviUtils::MakeException(KOVI_HERE, static_cast<std::int32_t>(GetLastError()),
                                       L"Cannot copy impersonation token");
    KoviUtils::ScopedHandle token(copy);
    const std::uint32_t index = FindUserRecord(caller.uid);
    if (index < users_.size()) {
        // A known user gets the newest token under the same id, so connections already in the
        // table act with it too.
        users_[index].token = std::move(token);
        return;
    }
    // The name is for readers to show; a name too long for its field is cut, the uid tells.
    std::wstring name = caller.name;
    while (!Drive::FitsNameField(name))
        name.pop_back();
    table.setUser(index, name, caller.uid);
    users_.push_back(UserRecord{caller.uid, std::move(token)});
    // The count is raised after the entry is written and users_ has grown, keeping the equality
    // that Locked tests after an abandoned mutex.
    table.setUserCount(static_cast<std::uint32_t>(users_.size()));
}

// Runs in three stages under one lock: checks that change nothing, then the user record, driver
// and mount, and last the table entry. A failure in the second stage leaves no connection in the
// table, though the user record stays.
DWORD KoviMrxManager::AddConnection(KOVINP_NETRESOURCE& record)
{
    const Caller caller = currentCaller();
    if (!startsWithTwoBackslashes(record.remoteName))
        return ERROR_BAD_NET_NAME;

    Locked locked(*this, true);
    KOVINP_SHARED_MEMORY& table = locked.table();
    // For a new user this is the id CreateUserRecord assigns further down. The two agree because
    // the lock is held from here to there.
    const std::uint32_t userId = FindUserRecord(caller.uid);
    const std::wstring idText = (boost::wformat(L"%03d") % userId).str();
    if (record.localName.empty())
        return ERROR_SUCCESS;
    if (record.localName.size() < 2 || record.localName[1] != L':')
        return ERROR_BAD_DEVICE;

    const std::wstring drive = driveOf(record.localName);
    // For user 3, drive "z:" and remote name "\\server\share" this gives
    // "\Device\KoviMiniRdr\;Z:\server\share003". substr(1) drops one of the two leading
    // backslashes, as the drive is followed by a single one.
    const std::wstring devicePath = DeviceName + L"\\;" + drive + record.remoteName.substr(1) + idText;
    // Every field is checked before anything is written, so a refusal leaves the table as it was.
    if (!Drive::FitsNameField(devicePath) || !Drive::FitsNameField(record.localName) ||
        !Drive::FitsNameField(record.remoteName))
        return ERROR_FILENAME_EXCED_RANGE;
    // Only a newcomer can be refused here. With MaxUsers at 32 the ids run from 0 to 31, so a new
    // user would be 32, while a known user passes however full the list is.
    if (userId == users_.size() && userId >= KOVINP_SHARED_MEMORY::MaxUsers)
        return ERROR_TOO_MANY_NAMES;

    std::wstring target;
    const DWORD query = mounts_->query(drive, target);
    if (query == ERROR_SUCCESS) {
        logError(KOVI_HERE, 0, L"Local name '%s' is already in use by '%s'", drive, target);
        return ERROR_ALREADY_ASSIGNED;
    }
    // "Not found" is the answer wanted here, since it means the drive is free. Other codes leave
    // that unknown, so they raise instead of risking a mount over an existing one.
    if (query != ERROR_FILE_NOT_FOUND)
        raiseUnexpected(query, KOVI_HERE);

    // A slot freed by a removal is taken again; the walked range grows only when none is free.
    const int last = table.lastConnection();
    // If slots 0 to 2 are in use, last is 2 and the new slot is 3. If slot 1 had been freed, the
    // loop picks 1 and last stays at 2.
    int slot = last + 1;
    for (int i = 0; i <= last; ++i) {
        if (!table.connection(i).inUse) {
            slot = i;
            break;
        }
    }
    if (slot >= KOVINP_SHARED_MEMORY::ConnectionSlots)
        throw KoviUtils::MakeException(KOVI_HERE, 0, L"No more connections is allowed!");

    // These go into the caller's own record, which keeps them even if the driver or the mount
    // refuses below.
    record.devicePath = devicePath;
    record.inUse = 1;
    record.userId = userId;
    CreateUserRecord(table, caller);

    const DWORD added = control_->addConnection(devicePath);
    if (added != ERROR_SUCCESS) {
        logError(KOVI_HERE, added, L"Failed to send ADDCONN command!");
        return added;
    }
    const DWORD defined = mounts_->define(drive, devicePath);
    if (defined != ERROR_SUCCESS) {
        logError(KOVI_HERE, defined, L"DefineDosDevice failed!");
        // The driver accepted the connection: withdraw it, or it would outlive its refusal.
        control_->removeConnection(devicePath);
        return defined;
    }
    // Written only once the connection stands, so a failed one never shows in the table.
    table.setConnection(slot, record);
    if (slot > last)
        table.setLastConnection(slot);
    return ERROR_SUCCESS;
}

// Takes the table as a parameter instead of locking it, because both callers already hold Locked.
// The driver is told first, but its refusal is at most logged: the mount's result alone decides
// whether the slot is freed and what is returned.
DWORD KoviMrxManager::RemoveConnection(KOVINP_SHARED_MEMORY& table, int slot, bool quiet)
{
    const KOVINP_NETRESOURCE record = table.connection(slot);
    const DWORD removed = control_->removeConnection(record.devicePath);
    if (removed != ERROR_SUCCESS && !quiet)
        logError(KOVI_HERE, removed, L"Failed to send DELCONN command!");
    const DWORD undefined =
        record.localName.size() >= 2 ? mounts_->remove(driveOf(record.localName), record.devicePath) : ERROR_FILE_NOT_FOUND;
    if (undefined == ERROR_SUCCESS) {
        table.setInUse(slot, false);
        return ERROR_SUCCESS;
    }
    logError(KOVI_HERE, undefined, L"DefineDosDevice failed!");
    // The mount is already gone, so nothing is left to undo and the slot can be reused. After
    // another error the slot stays in use, and a later cancel can find it and try again.
    if (undefined == ERROR_FILE_NOT_FOUND) {
        table.setInUse(slot, false);
        return ERROR_SUCCESS;
    }
    return undefined;
}

DWORD KoviMrxManager::CancelConnection(const std::wstring& name, bool force)
{
    const Caller caller = currentCaller();
    if (name.size() < 2)
        return ERROR_NOT_CONNECTED;
    const bool remote = startsWithTwoBackslashes(name);

    Locked locked(*this, true);
    KOVINP_SHARED_MEMORY& table = locked.table();
    const std::uint32_t userId = FindUserRecord(caller.uid);
    // Exactly one of the two names is passed and the other left empty, so the search compares only
    // the kind of name the caller gave.
    const int slot = FindConnection(table, remote ? L"" : name, remote ? name : L"", userId);
    if (slot < 0) {
        mounts_->removeAny(name);
        return ERROR_SUCCESS;
    }
    // Declared after locked, so it is destroyed first: the thread has its former identity back
    // before the mutex is released. The index is in range, as a slot was found for this user id.
    ActingAs owner(users_[userId].token.get());
    return RemoveConnection(table, slot, force);
}

bool KoviMrxManager::GetConnection(const std::wstring& localName, std::wstring& remoteName)
{
    const Caller caller = currentCaller();
    // Nothing is changed, so the counter stays even and readers in other processes need not copy
    // again.
    Locked locked(*this, false);
    const int slot = FindConnection(locked.table(), localName, L"", FindUserRecord(caller.uid));
    if (slot < 0)
        return false;
    remoteName = locked.table().connection(slot).remoteName;
    return true;
}

void KoviMrxManager::ImpersonateUser(std::uint32_t userId)
{
    // The lock covers the token lookup, because AddConnection may replace this token or move
    // users_ as it grows. The identity outlasts the lock: the thread stays the user until
    // RevertToSelf.
    Locked locked(*this, false);
    if (userId >= users_.size())
        throw KoviUtils::MakeException(KOVI_HERE, 0, L"Invalid user id %d. Max userId is %d", userId, users_.size());
    if (!::ImpersonateLoggedOnUser(users_[userId].token.get()))
        raiseUnexpected(GetLastError(), KOVI_HERE);
}

void KoviMrxManager::RevertToSelf()
{
    // Logged, not thrown, since the request dispatcher calls this from a scope guard. The leading
    // colons reach the system call; without them the method would call itself.
    if (!::RevertToSelf())
        logError(KOVI_HERE, GetLastError(), L"Unexpected error");
}

void KoviMrxManager::CleanupConnectionDatabase()
{
    Locked locked(*this, true);
    KOVINP_SHARED_MEMORY& table = locked.table();
    const int last = table.lastConnection();
    for (int slot = 0; slot <= last; ++slot) {
        // Each slot has its own guard, so an exception ends only that slot's turn. The return
        // inside skips a free slot, not the whole walk.
        KoviUtils::runGuarded(KOVI_HERE, [&] {
            const KOVINP_NETRESOURCE record = table.connection(slot);
            if (!record.inUse)
                return;
            // The id comes from shared memory, so it is checked before it indexes users_.
            if (record.userId >= users_.size())
                throw KoviUtils::MakeException(KOVI_HERE, 0, L"Invalid user id %d. Max userId is %d", record.userId,
                                               users_.size());
            ActingAs owner(users_[record.userId].token.get());
            const DWORD result = RemoveConnection(table, slot, true);
            if (result != ERROR_SUCCESS)
                throw KoviUtils::MakeException(KOVI_HERE, static_cast<std::int32_t>(result),
                                               L"Failed to close local connection '%s'", record.localName);
        });
    }
    // Only the tokens go. The records stay, so ids keep their meaning and the table's user count
    // still matches. This waits until the walk is over, because each removal acts through its
    // owner's token.
    for (auto& user : users_)
        user.token.reset();
}

DWORD KoviMrxManager::StopRedirector()
{
    return control_->stop();
}
