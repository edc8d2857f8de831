#pragma once
// One synchronised entry: a file or folder that exists, existed or is to exist locally, remotely
// or on both sides. It pairs a local and a remote State, carries the remote id and a reader/writer
// lock, and derives from the two States what the rest of the system asks: is it in sync, which way
// must a change travel, is there a conflict, may a failed transfer be retried now.
//
// Always owned through boost::shared_ptr; the file list owns every File, a File keeps its list
// only weakly. The two States live inside the File (see FileState.h).
//
// Provided by FileList (Sync::FileList derives from Sync::FileListHooks, FileListHooks.h, and
// overrides): localStorage(), remoteStorage(), root(), excludeOverride() (the list's own
// exclusion setting), isExcluded(State), cachedByDefault(State), add(File), remove(File),
// notifyDirtyChanged(File) (emits the dirty-change signal), updateFilterCache(State) and
// removeFromFilterCache(State) (the State's side by State::isLocal).

#include <boost/enable_shared_from_this.hpp>
#include <boost/logic/tribool.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "KoviCore/Storage/CompactString.h"
#include "KoviCore/Storage/FileErrors.h"
#include "KoviCore/Storage/FileLock.h"
#include "KoviCore/Storage/FileState.h"
#include "KoviCore/Storage/Storage.h"
#include "KoviUtility/Path.h"

namespace Sync {

class FileList;
class FileListHooks;

// Values as in the COM type library.
enum SyncStatus : std::int32_t {
    SYNCSTATUS_NOSYNC = 0,
    SYNCSTATUS_SYNCED = 1,
    SYNCSTATUS_SYNCING = 2,
    SYNCSTATUS_CONFLICT = 3,
};

// Bit 0: the remote side changed (travels to the local side); bit 1: the local side changed.
enum DirtyDirection : std::int32_t {
    UP_TO_DATE = 0,
    REMOTE_TO_LOCAL = 1,
    LOCAL_TO_REMOTE = 2,
    CONFLICT = 3,
};

enum ConflictResolution : std::int32_t {
    RESOLVE_LOCAL = 0,
    RESOLVE_REMOTE = 1,
    RESOLVE_LATEST = 2,
    RESOLVE_EARLIEST = 3,
};

class File : public LockableFile, public boost::enable_shared_from_this<File> {
public:
    using State = FileState;
    using FileLock = Sync::FileLock;
    using Ptr = boost::shared_ptr<File>;
    using StatePtr = boost::shared_ptr<State>;
    using Set = std::set<Ptr>;

    // The retry back-off's process-wide values; the synchronisation service sets them from its
    // settings when it is created.
    struct RetrySettings {
        std::uint32_t initialAttempts = 3;
        std::uint32_t minRetryTime = 5000;
        std::uint32_t maxRetryTime = 1800000;
        // The longest wait of a create whose outcome is unknown (awaitCreateOutcome), in ms.
        std::uint32_t createOutcomeWait = 120000;
    };
    static RetrySettings retrySettings();
    static void setRetrySettings(const RetrySettings& settings);

    // Two new States; no exclusion setting of its own; flags and failure record clear. Bind the
    // States with attach once the File is in a shared pointer.
    File(bool root, const std::wstring& id, bool directory, const boost::shared_ptr<FileListHooks>& fileList);
    ~File() override;

    // Binds the States to the File and its list: local wants-cached inherits, remote is true.
    void attach();

    StatePtr local() const;
    StatePtr remote() const;
    StatePtr other(const StatePtr& state) const;
    template <class Side>
    StatePtr state() const;

    std::wstring id() const;
    // Leaves the file list's indexes, stores the id, enters them again.
    void setId(const std::wstring& id);
    // The file list's reference of the File (0 until the list gives one); kept by the list.
    std::int64_t reference() const noexcept { return reference_.load(std::memory_order_relaxed); }
    void setReference(std::int64_t reference) noexcept { reference_.store(reference, std::memory_order_relaxed); }

    bool isRoot() const noexcept { return root_; }
    bool isDirectory() const;

    // The owning file list, empty when gone. List is Sync::FileList unless a test names its own.
    template <class List = FileList>
    boost::shared_ptr<List> fileList() const
    {
        return boost::static_pointer_cast<List>(fileList_.lock());
    }
    boost::shared_ptr<FileListHooks> fileListHooks() const { return fileList_.lock(); }

    KoviUtils::UnixPath localPath() const;
    KoviUtils::UnixPath remotePath() const;

    // Either State is dirty. No lock of its own.
    bool isDirty() const;
    bool isExcluded() const;
    // Effective setting: indeterminate while the list's own setting is; else the File's own
    // setting when determinate, else the list's.
    boost::logic::tribool excludeOverride() const;
    void setExcludeOverride(boost::logic::tribool value);

    SyncStatus syncState() const;
    DirtyDirection modifySyncState() const;
    DirtyDirection pathSyncState() const;
    std::int32_t deleteSyncState() const;
    // The File's kept conflict flag.
    bool conflict() const;
    // Drop one side's change of the conflict, so that the other side's travels. Do nothing
    // without that conflict at the time of the call or with a resolution outside 0-3, and then
    // return false: the caller learns that its resolution took no effect (the File may have
    // changed meanwhile) rather than waiting for a transfer that will not come.
    [[nodiscard]] bool resolveModifiedConflict(ConflictResolution resolution);
    [[nodiscard]] bool resolvePathConflict(ConflictResolution resolution);
    // Pairs the changed flags of the two States, keeps the conflict flag, reports a change of
    // dirtiness and lets the parents re-evaluate the States. Run by every State change.
    void reconcile();
    bool bothExist() const;
    bool neitherExists() const;

    // Counts a failure; the first of a run also records its tick.
    void addFailure();
    void resetFailures();
    // No failure, or the back-off wait for the count (at least the minimum retry wait) has passed
    // since the latest failure.
    bool canRetry() const;
    std::uint32_t failureCount() const;
    std::uint32_t firstFailureTick() const;
    std::uint32_t lastFailureTick() const;
    // A create of the File's whose reply was lost (a time-out, a dropped connection) may have
    // made the server's entry all the same, whose id the File then never learned. Retried at
    // once, it would make the entry a second time, and another client's change of the first one
    // (named by its id alone) would match nothing: a deletion would be dropped and the entry
    // come back. The File is not retried until the engine has read the server's journal past the
    // failure (where the engine's own change of the entry tells its id), or the wait's bound
    // (createOutcomeWait) has passed since: a journal that stays unreadable then holds it no
    // longer, and it is retried as any failure. Kept in memory only, as the failure record is.
    // A File that took another id while the attempt ran (the journal's own creation entry, read
    // before the reply's time-out ended the attempt) has learned the outcome already: nothing is
    // marked. Marked then, the wait would outlast the journal that told it and hold the File's
    // next action for the whole bound, a deletion by another client that reached it included.
    // For the same reason a File marked without an id stops waiting once it learns one.
    void awaitCreateOutcome(const std::wstring& idBefore = std::wstring());
    // The journal has been read, from a fetch that began at the tick: a wait marked before it ends.
    void createOutcomeRead(std::uint32_t fetchTick);
    // A create of the File's succeeded. (A reset of the failure record alone keeps the wait.)
    void endCreateOutcomeWait();
    // Marked, within the bound, and the remote State not there yet.
    bool awaitsCreateOutcome() const;
    // The File's own unfinished copy was missing at its place: another client moved or deleted it,
    // which the journal tells by the copy's id (a File without it learns it from the move). The
    // File waits for the journal as for a create's outcome (awaitCreateOutcome); once that wait
    // has been spent, a copy still missing is taken as gone. Kept in memory only; cleared when the
    // copy is found or given up.
    void awaitLeftCopy();
    bool leftCopyAwaited() const;
    void endLeftCopyWait();
    // The engine's own record of what it wrote to the server file (the remote State's
    // setTransferredContent, after the server answered). A reading of the server's that began
    // before such a record may hold the file as it was before the write or while its body still
    // arrived: written into the State after the record, it would pass for a change of the server's
    // and undo the record. Readers take remoteRecordMark before they ask the server and, where
    // remoteRecordedSince the mark, read the file again. Marks only grow, process-wide.
    static std::uint64_t remoteRecordMark();
    bool remoteRecordedSince(std::uint64_t mark) const;
    // Written by the engine's cancel without the File's lock.
    std::uint32_t minRetryWait() const noexcept { return minRetryWait_.load(std::memory_order_relaxed); }
    void setMinRetryWait(std::uint32_t ms) noexcept { minRetryWait_.store(ms, std::memory_order_relaxed); }

    boost::shared_ptr<Storage::File> transferFile() const;
    void setTransferFile(const boost::shared_ptr<Storage::File>& file);
    void clearTransferFile();

    // A create of the File's on the server is running, from its start until it has recorded its
    // outcome or given up. Its file may land in a folder whatever the States say meanwhile (the
    // user deleted the local file, and the File then has neither side), and the create ends by
    // removing what it made there once it finds the local file gone. So the File stays in the list
    // while the create runs (a folder's deletion finds it below, and waits), rather than be
    // dropped with neither side existing. Kept in memory only; needs no lock.
    bool uploadRunning() const noexcept { return uploadRunning_.load(std::memory_order_acquire); }
    void setUploadRunning(bool running) noexcept { uploadRunning_.store(running, std::memory_order_release); }
    // The time of the content that the server's journal told the server took from an update of
    // the File's still running, whose reply had not come (null: none told). The update records it
    // where it ends without the reply (stopped, or the reply lost). Kept in memory only; needs no
    // lock.
    KoviUtils::Timestamp updateTaken() const noexcept
    {
        return KoviUtils::Timestamp::fromUInt64(updateTaken_.load(std::memory_order_acquire));
    }
    void setUpdateTaken(const KoviUtils::Timestamp& time) noexcept
    {
        updateTaken_.store(time.toUInt64(), std::memory_order_release);
    }
    // An update of the File's local copy from the server is running, from its start until it has
    // recorded what it put in place. Its patch may land before the record: the local copy holds the
    // server's content while the File still records the older one on both sides. A deletion of the
    // local copy read meanwhile waits for the record, or it would take the server's content for a
    // change the user never had and be refused. Kept in memory only; needs no lock.
    bool downloadRunning() const noexcept { return downloadRunning_.load(std::memory_order_acquire); }
    void setDownloadRunning(bool running) noexcept { downloadRunning_.store(running, std::memory_order_release); }

    // Detaches both trees below the File, takes it out of the list's filter caches and indexes,
    // and leaves an empty shell: no id, both States non-existing, no change reported.
    void detach();
    // Leaves the list's indexes, then detach.
    void drop();
    // Whether the File has been detached: a shell that stands for nothing, is never listed again
    // and reports no change.
    bool detached() const noexcept { return detached_.load(std::memory_order_relaxed); }

    FileLock readLock() const;
    FileLock writeLock() const;

    // Follows the path from this File's State of the side; NotExists when a name is missing.
    template <class Side>
    Ptr findFile(const KoviUtils::UnixPath& path) const;
    // Empties the set and fills it with the Files of the side's States collected from this File's
    // State (State::collect).
    template <class Side>
    void collect(const State::Filter& predicate, int flags, bool recursive, Set& out) const;

    // Reports a change of dirtiness to the list's dirty-change signal while it still holds.
    void notifyDirty(bool dirty);

    // LockableFile
    void notifyLocalChanged() override;
    void notifyRemoteChanged() override;
    std::wstring localPathText() const override;
    std::wstring remotePathText() const override;

private:
    friend class FileState;
    friend class FileList;
    friend class StateFileAccess;

    bool isDirtyUnlocked() const;
    bool neitherExistsUnlocked() const;
    bool awaitsCreateOutcomeUnlocked() const;
    // Reports a change of the File's dirtiness since it was last reported (write lock held).
    void refreshDirty();
    DirtyDirection modifySyncStateUnlocked() const;
    DirtyDirection pathSyncStateUnlocked() const;
    // Gives the File the next record mark (write lock held).
    void noteRemoteRecordUnlocked();
    bool resolve(ConflictResolution resolution, bool path);

    boost::shared_ptr<Storage::File> transferFile_;
    State local_;
    State remote_;
    CompactString id_;
    boost::weak_ptr<FileListHooks> fileList_;
    std::atomic<std::int64_t> reference_{0};
    // The File's place in its list's membership array; guarded by the list's lock.
    std::uint32_t listIndex_ = UINT32_MAX;
    std::uint32_t firstFailureTick_ = 0;
    std::uint32_t lastFailureTick_ = 0;
    std::uint32_t failureCount_ = 0;
    // The mark of the engine's latest record of the remote State's content; 0 when none.
    std::uint64_t remoteRecorded_ = 0;
    // The tick of a create's failure whose outcome is unknown; 0 when none.
    std::uint32_t createOutcomeTick_ = 0;
    std::atomic<std::uint32_t> minRetryWait_{0};
    const bool root_;
    const bool directory_;
    bool conflict_ = false;
    // Set by detach, under the write lock; read by a report of changes after the lock too.
    std::atomic<bool> detached_{false};
    // A create's wait for its outcome began while the File had an id (an older entry's): learning
    // one does not end it.
    bool createOutcomeWithId_ = false;
    // awaitLeftCopy marked the wait, and nothing has found or given up the copy since.
    bool leftCopyAwaited_ = false;
    std::atomic<bool> uploadRunning_{false};
    std::atomic<bool> downloadRunning_{false};
    std::atomic<std::uint64_t> updateTaken_{0};
    // The dirtiness last reported to the list's dirty-change signal.
    bool lastDirty_ = false;
    // tribool value: 0 false, 1 true, 2 indeterminate.
    std::uint8_t excludeOverride_ = 2;
    // Either State excluded; refreshed by the States' exclusion evaluation under a read lock.
    mutable std::atomic<bool> excluded_{false};
    // A setter of the local State ran since the last report to the list's file-changed signal.
    std::atomic<bool> localTouched_{false};
};

template <>
inline File::StatePtr File::state<Local>() const
{
    return local();
}

template <>
inline File::StatePtr File::state<Remote>() const
{
    return remote();
}

template <class Side>
File::Ptr File::findFile(const KoviUtils::UnixPath& path) const
{
    return State::findState(path, state<Side>())->file();
}

template <class Side>
void File::collect(const State::Filter& predicate, int flags, bool recursive, Set& out) const
{
    out.clear();
    State::Set states;
    state<Side>()->collect(predicate, states, flags, recursive);
    for (const auto& s : states)
        out.insert(s->file());
}

} // namespace Sync
