#include "KoviCore/Storage/File.h"

#include "KoviCore/Storage/ChildTable.h"
#include "KoviCore/Storage/FileListHooks.h"
#include "Platform/Win32/TickCount.h"

#include <algorithm>
#include <limits>

namespace Sync {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;

namespace {

std::atomic<std::uint32_t> initialAttempts{3};
std::atomic<std::uint32_t> minRetryTime{5000};
std::atomic<std::uint32_t> maxRetryTime{1800000};
std::atomic<std::uint32_t> createOutcomeWait{120000};
// The latest mark given to a record of the engine's on a remote State (see remoteRecordMark).
std::atomic<std::uint64_t> remoteRecords{0};

std::uint8_t toByte(boost::logic::tribool value)
{
    return boost::logic::indeterminate(value) ? 2 : (value ? 1 : 0);
}

// The pair rule for one tracked value with a changed flag on each side: equal values need no
// step; a value known on one side only travels from there; two different values keep their
// flags (a change on both sides is a conflict).
void pairRule(bool localSet, bool remoteSet, bool equal, bool& localFlag, bool& remoteFlag)
{
    if (equal) {
        localFlag = remoteFlag = false;
    } else if (!localSet && remoteSet) {
        localFlag = false;
        remoteFlag = true;
    } else if (localSet && !remoteSet) {
        localFlag = true;
        remoteFlag = false;
    }
}

} // namespace

File::RetrySettings File::retrySettings()
{
    return RetrySettings{initialAttempts.load(), minRetryTime.load(), maxRetryTime.load(), createOutcomeWait.load()};
}

void File::setRetrySettings(const RetrySettings& settings)
{
    initialAttempts = settings.initialAttempts;
    minRetryTime = settings.minRetryTime;
    maxRetryTime = settings.maxRetryTime;
    createOutcomeWait = settings.createOutcomeWait;
}

File::File(bool root, const std::wstring& id, bool directory, const boost::shared_ptr<FileListHooks>& fileList)
    : local_(*this)
    , remote_(*this)
    , id_(id)
    , fileList_(fileList)
    , root_(root)
    , directory_(directory)
{
}

File::~File() = default;

void File::attach()
{
    auto lock = writeLock();
    local_.wantsCached_ = 2;
    remote_.wantsCached_ = 1;
    local_.invalidateCached();
    remote_.invalidateCached();
}

File::StatePtr File::local() const
{
    return StatePtr(boost::const_pointer_cast<File>(shared_from_this()), const_cast<State*>(&local_));
}

File::StatePtr File::remote() const
{
    return StatePtr(boost::const_pointer_cast<File>(shared_from_this()), const_cast<State*>(&remote_));
}

File::StatePtr File::other(const StatePtr& state) const
{
    return state.get() == &local_ ? remote() : local();
}

std::wstring File::id() const
{
    auto lock = readLock();
    return id_.str();
}

void File::setId(const std::wstring& id)
{
    auto lock = writeLock();
    const auto list = fileListHooks();
    if (!list) {
        id_ = id;
        return;
    }
    const Ptr me = shared_from_this();
    list->remove(me);
    CompactString old = id_;
    id_ = id;
    try {
        list->add(me);
    } catch (...) {
        id_ = std::move(old);
        try {
            list->add(me);
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
}

bool File::isDirectory() const
{
    return directory_;
}

UnixPath File::localPath() const
{
    return local_.path();
}

UnixPath File::remotePath() const
{
    return remote_.path();
}

bool File::isDirtyUnlocked() const
{
    return local_.isDirty() || remote_.isDirty();
}

bool File::isDirty() const
{
    auto lock = readLock();
    return isDirtyUnlocked();
}

bool File::isExcluded() const
{
    auto lock = readLock();
    return local_.isExcluded() || remote_.isExcluded();
}

boost::logic::tribool File::excludeOverride() const
{
    const auto list = fileListHooks();
    const boost::logic::tribool listSetting = list ? list->excludeOverride() : boost::logic::indeterminate;
    if (boost::logic::indeterminate(listSetting))
        return boost::logic::indeterminate;
    auto lock = readLock();
    return excludeOverride_ != 2 ? boost::logic::tribool(excludeOverride_ == 1) : listSetting;
}

void File::setExcludeOverride(boost::logic::tribool value)
{
    auto lock = writeLock();
    excludeOverride_ = toByte(value);
    // The setting changes what both States' exclusion answers, and so the dirty sets above them.
    reconcile();
}

SyncStatus File::syncState() const
{
    auto lock = readLock();
    if (root_)
        return SYNCSTATUS_NOSYNC;
    if (local_.isExcluded() || remote_.isExcluded())
        return SYNCSTATUS_NOSYNC;
    if (conflict_)
        return SYNCSTATUS_CONFLICT;
    if (isDirtyUnlocked())
        return SYNCSTATUS_SYNCING;
    return local_.wantsCachedEffective() ? SYNCSTATUS_SYNCED : SYNCSTATUS_NOSYNC;
}

DirtyDirection File::modifySyncStateUnlocked() const
{
    const bool remoteModified = remote_.modifiedChanged_ && remote_.deleted_.isNull();
    const bool localModified = local_.modifiedChanged_ && local_.deleted_.isNull();
    return DirtyDirection((remoteModified ? 1 : 0) | (localModified ? 2 : 0));
}

DirtyDirection File::pathSyncStateUnlocked() const
{
    const bool remoteMoved = (remote_.nameChanged_ || remote_.parentChanged_) && remote_.deleted_.isNull();
    const bool localMoved = (local_.nameChanged_ || local_.parentChanged_) && local_.deleted_.isNull();
    return DirtyDirection((remoteMoved ? 1 : 0) | (localMoved ? 2 : 0));
}

DirtyDirection File::modifySyncState() const
{
    auto lock = readLock();
    return modifySyncStateUnlocked();
}

DirtyDirection File::pathSyncState() const
{
    auto lock = readLock();
    return pathSyncStateUnlocked();
}

std::int32_t File::deleteSyncState() const
{
    auto lock = readLock();
    return (local_.deletedChanged_ ? 2 : 0) | (remote_.deletedChanged_ ? 1 : 0);
}

bool File::conflict() const
{
    auto lock = readLock();
    return conflict_;
}

bool File::resolve(ConflictResolution resolution, bool path)
{
    auto lock = writeLock();
    const DirtyDirection direction = path ? pathSyncStateUnlocked() : modifySyncStateUnlocked();
    if (direction != CONFLICT || static_cast<std::uint32_t>(resolution) > RESOLVE_EARLIEST)
        return false;
    const std::uint64_t localTime = (path ? local_.moved_ : local_.modified_).toUInt64();
    const std::uint64_t remoteTime = (path ? remote_.moved_ : remote_.modified_).toUInt64();
    const bool localEarlier = localTime < remoteTime;
    // The side whose change is dropped: the other side's value then travels over it.
    State* loser = nullptr;
    switch (resolution) {
    case RESOLVE_LOCAL:
        loser = &remote_;
        break;
    case RESOLVE_REMOTE:
        loser = &local_;
        break;
    case RESOLVE_LATEST:
        loser = localEarlier ? &local_ : &remote_;
        break;
    case RESOLVE_EARLIEST:
        loser = localEarlier ? &remote_ : &local_;
        break;
    }
    if (path) {
        loser->nameChanged_ = false;
        loser->parentChanged_ = false;
    } else {
        loser->modifiedChanged_ = false;
    }
    reconcile();
    return true;
}

bool File::resolveModifiedConflict(ConflictResolution resolution)
{
    return resolve(resolution, false);
}

bool File::resolvePathConflict(ConflictResolution resolution)
{
    return resolve(resolution, true);
}

void File::reconcile()
{
    auto lock = writeLock();
    State& l = local_;
    State& r = remote_;
    bool lf, rf;

    if (directory_ && l.existsUnlocked() && r.existsUnlocked()) {
        // Folders carry no content of their own.
        l.modifiedChanged_ = r.modifiedChanged_ = false;
    } else {
        lf = l.modifiedChanged_;
        rf = r.modifiedChanged_;
        // Times are whole seconds: the same time with another size is another content.
        const bool same = l.modified_ == r.modified_ && (l.modified_.isNull() || l.size_ == r.size_);
        pairRule(!l.modified_.isNull(), !r.modified_.isNull(), same, lf, rf);
        l.modifiedChanged_ = lf;
        r.modifiedChanged_ = rf;
    }

    lf = l.deletedChanged_;
    rf = r.deletedChanged_;
    pairRule(!l.deleted_.isNull(), !r.deleted_.isNull(), l.deleted_ == r.deleted_, lf, rf);
    l.deletedChanged_ = lf;
    r.deletedChanged_ = rf;

    // Storage names compare exactly: a change of letter case is a rename to carry over.
    lf = l.nameChanged_;
    rf = r.nameChanged_;
    pairRule(!l.name_.empty(), !r.name_.empty(), l.name_ == r.name_, lf, rf);
    l.nameChanged_ = lf;
    r.nameChanged_ = rf;

    const StatePtr lp = l.liveParent();
    const StatePtr rp = r.liveParent();
    const bool sameParent = (!lp && !rp) || (lp && rp && lp->file_ == rp->file_);
    lf = l.parentChanged_;
    rf = r.parentChanged_;
    pairRule(bool(lp), bool(rp), sameParent, lf, rf);
    l.parentChanged_ = lf;
    r.parentChanged_ = rf;

    conflict_ = modifySyncStateUnlocked() == CONFLICT || pathSyncStateUnlocked() == CONFLICT;

    refreshDirty();
    if (lp)
        lp->updateDirtyChild(local());
    if (rp)
        rp->updateDirtyChild(remote());
}

void File::refreshDirty()
{
    const bool dirty = isDirtyUnlocked();
    if (dirty != lastDirty_) {
        lastDirty_ = dirty;
        notifyDirty(dirty);
    }
}

void File::notifyDirty(bool dirty)
{
    if (dirty != isDirty())
        return;
    if (const auto list = fileListHooks())
        list->notifyDirtyChanged(shared_from_this());
}

bool File::bothExist() const
{
    auto lock = readLock();
    return local_.existsUnlocked() && remote_.existsUnlocked();
}

bool File::neitherExists() const
{
    auto lock = readLock();
    return neitherExistsUnlocked();
}

bool File::neitherExistsUnlocked() const
{
    return !local_.existsUnlocked() && !remote_.existsUnlocked();
}

// --- Failure record and retry back-off ---

void File::addFailure()
{
    auto lock = writeLock();
    // 0 means "no failure"; a failure at tick 0 is recorded one tick later.
    const std::uint32_t now = GetTickCount();
    const std::uint32_t tick = now != 0 ? now : 1;
    if (failureCount_ == 0)
        firstFailureTick_ = tick;
    lastFailureTick_ = tick;
    if (failureCount_ != std::numeric_limits<std::uint32_t>::max())
        ++failureCount_;
}

void File::resetFailures()
{
    auto lock = writeLock();
    failureCount_ = 0;
    firstFailureTick_ = 0;
    lastFailureTick_ = 0;
    minRetryWait_.store(0);
}

std::uint64_t File::remoteRecordMark()
{
    return remoteRecords.load();
}

bool File::remoteRecordedSince(std::uint64_t mark) const
{
    auto lock = readLock();
    return remoteRecorded_ > mark;
}

void File::noteRemoteRecordUnlocked()
{
    remoteRecorded_ = remoteRecords.fetch_add(1) + 1;
}

void File::awaitCreateOutcome(const std::wstring& idBefore)
{
    auto lock = writeLock();
    if (!id_.str().empty() && id_.str() != idBefore)
        return;
    const std::uint32_t now = GetTickCount();
    createOutcomeTick_ = now != 0 ? now : 1;
    createOutcomeWithId_ = !id_.str().empty();
}

void File::createOutcomeRead(std::uint32_t fetchTick)
{
    auto lock = writeLock();
    // Only a fetch that began after the failure can hold the entry the create made. Ticks are
    // compared by their signed difference, right across the wrap.
    if (createOutcomeTick_ != 0 && static_cast<std::int32_t>(fetchTick - createOutcomeTick_) > 0)
        createOutcomeTick_ = 0;
}

void File::endCreateOutcomeWait()
{
    auto lock = writeLock();
    createOutcomeTick_ = 0;
}

void File::awaitLeftCopy()
{
    auto lock = writeLock();
    const std::uint32_t now = GetTickCount();
    createOutcomeTick_ = now != 0 ? now : 1;
    // The File knows the copy's id: only the journal's word of where the copy went ends the wait.
    createOutcomeWithId_ = !id_.str().empty();
    leftCopyAwaited_ = true;
}

bool File::leftCopyAwaited() const
{
    auto lock = readLock();
    return leftCopyAwaited_;
}

void File::endLeftCopyWait()
{
    auto lock = writeLock();
    leftCopyAwaited_ = false;
}

bool File::awaitsCreateOutcome() const
{
    auto lock = readLock();
    return awaitsCreateOutcomeUnlocked();
}

bool File::awaitsCreateOutcomeUnlocked() const
{
    // A remote State that exists has learned the entry (a listing found it, the journal told it),
    // as has a File marked without an id that has one now (the journal's own creation entry, read
    // after the failure, though from a fetch begun before it): nothing waits any more, and the
    // File's moves and updates (or another client's deletion of the entry) go on.
    return createOutcomeTick_ != 0 && !remote_.existsUnlocked() && (createOutcomeWithId_ || id_.str().empty())
        && GetTickCount() - createOutcomeTick_ < createOutcomeWait.load();
}

bool File::canRetry() const
{
    auto lock = readLock();
    if (awaitsCreateOutcomeUnlocked())
        return false;
    if (failureCount_ == 0)
        return true;
    // Measured from the latest failure, so that the pauses between attempts grow with every
    // failure; measured from the first one, a file failing for longer than the longest wait would
    // be tried again at every pass. Unsigned 32-bit difference: right across the wrap.
    const std::uint32_t elapsed = lastFailureTick_ != 0 ? GetTickCount() - lastFailureTick_ : 0;
    const std::uint64_t first = initialAttempts.load();
    const std::uint64_t minimum = minRetryTime.load();
    const std::uint64_t maximum = maxRetryTime.load();
    const std::uint64_t n = failureCount_;
    std::uint64_t wait;
    if (n <= first) {
        // Both factors fit in 32 bits, so the product fits in 64.
        wait = std::min(n * minimum, std::max(minimum, maximum));
    } else {
        const std::uint64_t doublings = n - first - 1;
        if (doublings == 0)
            wait = minimum;
        else if (minimum == 0)
            wait = 0;
        else if (doublings >= 32)
            // A 32-bit minimum doubled 32 times is past every 32-bit maximum.
            wait = maximum;
        else
            wait = std::min(minimum << doublings, maximum);
    }
    wait = std::max<std::uint64_t>(wait, minRetryWait_.load());
    return elapsed > wait;
}

std::uint32_t File::failureCount() const
{
    auto lock = readLock();
    return failureCount_;
}

std::uint32_t File::firstFailureTick() const
{
    auto lock = readLock();
    return firstFailureTick_;
}

std::uint32_t File::lastFailureTick() const
{
    auto lock = readLock();
    return lastFailureTick_;
}

// --- Transfer file ---

boost::shared_ptr<Storage::File> File::transferFile() const
{
    auto lock = readLock();
    return transferFile_;
}

void File::setTransferFile(const boost::shared_ptr<Storage::File>& file)
{
    auto lock = writeLock();
    transferFile_ = file;
}

void File::clearTransferFile()
{
    auto lock = writeLock();
    transferFile_.reset();
}

// --- Leaving the list ---

void File::detach()
{
    const Ptr me = shared_from_this();
    FileLock lock;
    for (;;) {
        local_.reset();
        remote_.reset();
        lock = writeLock();
        if (!local_.children_ && !remote_.children_)
            break;
        // Children were added while the States were reset without the lock: once more.
        lock.setQuiet();
        lock.release();
    }
    if (const auto list = fileListHooks()) {
        list->removeFromFilterCache(local());
        list->removeFromFilterCache(remote());
        list->remove(me);
    }
    id_ = CompactString();
    firstFailureTick_ = 0;
    lastFailureTick_ = 0;
    failureCount_ = 0;
    detached_.store(true, std::memory_order_relaxed);
    // A detached File reports no change: the filter caches have just let it go.
    lock.setQuiet();
    lock.release();
}

void File::drop()
{
    if (const auto list = fileListHooks())
        list->remove(shared_from_this());
    detach();
}

FileLock File::readLock() const
{
    return FileLock::readLock(boost::const_pointer_cast<File>(shared_from_this()));
}

FileLock File::writeLock() const
{
    return FileLock::writeLock(boost::const_pointer_cast<File>(shared_from_this()));
}

// --- LockableFile ---

void File::notifyLocalChanged()
{
    // The States of a detached File were let go by the filter caches and the list.
    if (detached())
        return;
    local_.notifyChanged();
    if (localTouched_.exchange(false))
        if (const auto list = fileListHooks())
            list->notifyLocalStateChanged(shared_from_this());
}

void File::notifyRemoteChanged()
{
    if (detached())
        return;
    remote_.notifyChanged();
}

std::wstring File::localPathText() const
{
    return localPath().string();
}

std::wstring File::remotePathText() const
{
    return remotePath().string();
}

} // namespace Sync
