#pragma once
// The synchronisation engine of one session. It owns the thread that keeps the local and the
// remote tree of the session's file list in step, the thread that loads the local tree at log-in,
// the server journal and the two saved state files.
//
// The synchronisation thread loads what is not loaded yet (the saved state and a scan of the
// local side; the journal since the saved state, or a full scan of the remote side), then runs
// passes until it is stopped: journal, dirty paths of both sides, the pending test, structure and
// deletions in both directions, file transfers, cache upkeep, the file list's per-pass call, a
// pause. Every step runs inside one ladder of failure handlers: interruption ends the thread;
// no space and payment required raise their signal and end it; anything else is logged and the
// engine goes on with its next step or pass.
//
// Signals are emitted on the thread that runs the step (the load thread or the synchronisation
// thread). A receiver must not stop the service on that thread: stop waits for it.

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "KoviCore/Storage/File.h"
#include "KoviCore/Sync/ProgressData.h"
#include "KoviCore/Sync/TaskList.h"
#include "KoviUtility/Path.h"
#include "KoviUtility/Timestamp.h"
#include "KoviUtility/UserHelpers.h"

namespace Sync {

class FileList;
class Journal;
class RemoteStorageService;
class Storage;
template <class Side>
class StateUpdater;

class SynchronizationService : public boost::enable_shared_from_this<SynchronizationService> {
public:
    // The least retry wait given to a File whose transfer was cancelled, by default.
    static constexpr std::uint32_t CancelledRetryWait = 300000;

    // The session's settings for the engine, each a 32-bit value with its default.
    struct Settings {
        // A cached copy accessed less than this long ago (ms) is kept.
        std::uint32_t CacheRetainPeriod = 120000;
        // The pause between two passes (ms).
        std::uint32_t SynchronizationPeriod = 5000;
        // Most transfer tasks running at once.
        std::uint32_t MaxSyncThreads = 3;
        // Carried for the session; no step reads it.
        std::uint32_t MinReadChunkSize = 4096;
        // Least time between two journal loads the loop asks for (ms).
        std::uint32_t JournalRefreshPeriod = 60000;
        // More journal entries than this at start-up make a full remote load.
        std::uint32_t FullUpdateThreshold = 1000;
        // A download for the virtual drive not asked for this long is stopped (ms).
        std::uint32_t DownloadIdlePeriod = 15000;
        // The retry back-off of failed files (File::canRetry).
        std::uint32_t InitialAttempts = 3;
        std::uint32_t MinRetryTime = 5000;
        std::uint32_t MaxRetryTime = 1800000;
        // The least wait before a File whose transfer was cancelled is tried again (ms).
        std::uint32_t CancelRetryTime = CancelledRetryWait;
        // The longest wait of a create whose outcome is unknown for the journal that tells it,
        // while the journal cannot be read (ms; File::awaitCreateOutcome).
        std::uint32_t CreateOutcomeWait = 120000;
    };

    // The pause after a pass that failed during the initial phase, when the loop would otherwise
    // repeat it at once (ms).
    static constexpr std::uint32_t FailedPassPause = 1000;

    // The file list, the two state updaters of the session and its storage service. The local
    // tree starts loading at once, on a thread of its own. Called on a thread that acts as the
    // session's user: the engine's threads act as that user too.
    static boost::shared_ptr<SynchronizationService> New(const Settings& settings,
                                                         const boost::shared_ptr<FileList>& fileList,
                                                         const boost::shared_ptr<StateUpdater<Remote>>& remoteUpdater,
                                                         const boost::shared_ptr<StateUpdater<Local>>& localUpdater,
                                                         const boost::shared_ptr<RemoteStorageService>& storageService);
    // Stops the threads, then saves the state files when both trees are loaded.
    virtual ~SynchronizationService();
    SynchronizationService(const SynchronizationService&) = delete;
    SynchronizationService& operator=(const SynchronizationService&) = delete;

    // Before each load and each refresh of a pass.
    boost::signals2::signal<void()> loading;
    // At the end of each side's load.
    boost::signals2::signal<void()> loaded;
    // In every pass whose pending test finds work.
    boost::signals2::signal<void()> syncing;
    // In every pass after the initial one whose pending test finds nothing.
    boost::signals2::signal<void()> synced;
    // Once per run of the thread, after both trees are loaded.
    boost::signals2::signal<void()> ready;
    // As the last act of the synchronisation thread, whatever ended it.
    boost::signals2::signal<void()> stopped;
    boost::signals2::signal<void()> paymentRequired;
    boost::signals2::signal<void()> noSpace;

    // Per-file progress of the engine's actions; empty until the session assigns it.
    Actions::ProgressCallback progressCallback;
    // What the engine's actions report through during the initial pass: only records of actions
    // that did storage work reach progressCallback.
    Actions::ProgressCallback initialProgressCallback;

    // Starts the synchronisation thread unless one is held (also one that has ended: stop first).
    void start();
    // Stops the synchronisation thread and the transfers; nothing of the engine runs afterwards.
    void stop();

    // Writes both trees into the state files, stamped with the journal time, when both are
    // loaded; a failure deletes the files, so that the next start is a cold one.
    void saveStateFiles();

    // Fetches the journal since the last applied change, unless not forced and the last load is
    // less than JournalRefreshPeriod ago. True when entries wait to be applied. `read`, when
    // given, tells whether a fetch was made and got all there was. `keepOwn` keeps the engine's
    // own entries where no other client's come with them.
    bool loadJournal(bool force, bool* read = nullptr, bool keepOwn = false);
    // Applies the waiting entries to the remote tree and moves the journal time on.
    void processJournal();

    // Asks for the File's content to be brought into the local cache; the cache's readers wait
    // for it. True when a download was started for it.
    virtual bool downloadFile(const boost::shared_ptr<File>& file);
    // Cancels the File's running or pending transfer and makes it wait CancelRetryTime before an
    // automatic retry.
    virtual void cancelSync(const boost::shared_ptr<File>& file);

    // The path (and its ancestors) is re-read on both sides in the next pass, and the journal
    // is fetched then too.
    void markDirty(const KoviUtils::UnixPath& path);
    // Passes the record on to progressCallback when the action did storage work.
    void forwardInitialProgress(const Actions::ProgressData& record);

    // --- What the tests and the session look at ---

    const Settings& settings() const { return settings_; }
    bool localLoaded() const { return localLoaded_; }
    bool remoteLoaded() const { return remoteLoaded_; }
    bool stateLoaded() const { return stateLoaded_; }
    bool initialPass() const { return initialPass_; }
    KoviUtils::Timestamp journalTime() const;
    std::uint32_t journalTick() const { return journalTick_; }
    // The running transfer tasks; the session interrupts them all when it goes offline.
    TaskList& tasks() { return tasks_; }
    boost::shared_ptr<Journal> journal() const;
    // Whether the synchronisation or the load thread is running now.
    bool running() const;
    // Whether the synchronisation thread is held: started and not stopped (it may have ended).
    bool started() const;

protected:
    SynchronizationService(const Settings& settings, const boost::shared_ptr<FileList>& fileList,
                           const boost::shared_ptr<StateUpdater<Remote>>& remoteUpdater,
                           const boost::shared_ptr<StateUpdater<Local>>& localUpdater,
                           const boost::shared_ptr<RemoteStorageService>& storageService);
    // A service that runs nothing, for test doubles of the cache's requests.
    SynchronizationService();

private:
    // Thread bodies.
    void main();
    void loadLocalThread();
    // A thread that runs `body`, counted as running from before it is made; `body` gives the
    // count back when it ends.
    boost::shared_ptr<boost::thread> startCounted(const std::function<void()>& body);
    // Interrupts and joins the load thread. Only with the synchronisation thread ended: that
    // thread joins the load thread at its start, and two joins at once can leave this one
    // waiting for good (see stop).
    void stopLoadThread();

    // Loading and saving the trees.
    void loadStateFiles();
    void loadLocal();
    void loadRemote();
    // Deletes the saved state (and what could bring it back), each deletion guarded.
    void discardStateFiles();

    // One pass of the loop.
    void pass(bool& pendingBefore);
    // The journal step of a pass. Creates whose outcome is unknown have it fetched now rather
    // than after its refresh period, and once it has been read and applied past their failure
    // they may be retried.
    void refreshJournal(bool pendingBefore);

    // Whether anything waits to be carried over or cached (SyncTransfers.cpp).
    bool findPending();

    // The structure pass: moves, renames and new folders of the source side carried over to the
    // destination side (SyncPasses.cpp).
    template <class Source, class Destination>
    void syncStructureAll();
    // The deletion pass: deletions of the source side carried over, entries before their
    // folders (SyncPasses.cpp).
    template <class Source, class Destination>
    void syncDeleteAll();
    // Local placeholders that no download will finish leave the local side (SyncPasses.cpp).
    void removeLeftPlaceholders();
    // Unfinished server copies of the engine's own uploads that no attempt will resume leave the
    // server (SyncPasses.cpp).
    void removeLeftUploads();

    // Transfers (SyncTransfers.cpp): the scheduler thread is woken (or started) once per pass
    // and starts tasks while slots are free; stopTransfers ends it and the tasks it started.
    void syncFileTransfers();
    void transferLoop();
    void stopTransfers();
    // The next File of the direction that needs a transfer now, its task started; empty when none.
    template <class Source, class Destination>
    TaskList::TaskPtr startNextTask();
    // Task bodies: a modified file's create or update, and a forced create into the cache.
    template <class Source, class Destination>
    void syncModifiedFile(boost::shared_ptr<File> file);
    template <class Source, class Destination>
    void syncCachedFile(boost::shared_ptr<File> file);

    // Cache upkeep (SyncCacheUpkeep.cpp): unwanted cached copies not used for CacheRetainPeriod
    // are dropped.
    void cleanCache();

    // The progress callback for the actions: initialProgressCallback during the initial pass.
    Actions::ProgressCallback actionCallback() const;
    // The per-file failure ladder of the passes and the task bodies: interruption passes; a
    // missing parent is skipped silently; no space and payment required raise their signal and
    // end the thread; a storage that does not look as recorded gets its paths (and the File's)
    // re-read on both sides; anything else is logged. The File goes on at the next pass.
    void perFile(const boost::shared_ptr<File>& file, const KoviUtils::CodeLocation& at,
                 const std::function<void()>& work);

    // The failure ladder around one step: interruption passes; no space and payment required
    // raise their signal and end the thread; anything else is logged. True when the step ended
    // without a failure.
    bool guarded(const KoviUtils::CodeLocation& at, const std::function<void()>& step);
    // Sleeps the milliseconds (an interruption point).
    static void pause(std::uint32_t milliseconds);

    Settings settings_;
    KoviUtils::ScopedHandle token_;
    boost::shared_ptr<boost::thread> loadThread_;
    boost::shared_ptr<boost::thread> syncThread_;
    // Guards the two thread pointers.
    mutable std::mutex threadsMutex_;

    boost::shared_ptr<FileList> fileList_;
    boost::shared_ptr<Storage> localStorage_;
    boost::shared_ptr<Storage> remoteStorage_;
    boost::shared_ptr<StateUpdater<Local>> localUpdater_;
    boost::shared_ptr<StateUpdater<Remote>> remoteUpdater_;
    boost::shared_ptr<RemoteStorageService> storageService_;

    // The state files lie beside the local storage's root folder.
    static constexpr const wchar_t* LocalStateName = L"state.local";
    static constexpr const wchar_t* RemoteStateName = L"state.remote";
    static constexpr const wchar_t* AttributesName = L"xattributes";

    // The transfer scheduler.
    TaskList tasks_;
    boost::shared_ptr<boost::thread> transferThread_;
    // Guards the two refresh flags, the wait on transferWake_ and transferThread_. Boost's, so
    // that the scheduler's wait is an interruption point: stopTransfers runs after the
    // synchronisation thread, which would otherwise be the only one to wake it, has ended.
    boost::mutex transferMutex_;
    boost::condition_variable transferWake_;
    bool downloadRefresh_ = false;
    bool uploadRefresh_ = false;
    // Used by the scheduler thread only.
    std::set<boost::shared_ptr<File>> downloadCandidates_;
    std::set<boost::shared_ptr<File>> uploadCandidates_;

    std::atomic<bool> stateLoaded_{false};
    // Written by the loop and by the session's journal command; guarded by journalMutex_.
    mutable std::mutex journalMutex_;
    boost::shared_ptr<Journal> journal_;
    KoviUtils::Timestamp journalTime_;
    std::atomic<std::uint32_t> journalTick_{0};
    std::atomic<bool> localLoaded_{false};
    std::atomic<bool> remoteLoaded_{false};
    std::atomic<bool> initialPass_{true};
    // The synchronisation and load threads that have not ended yet.
    std::atomic<int> threadsRunning_{0};
    // False for the inert service of test doubles.
    bool active_ = true;
};

} // namespace Sync
