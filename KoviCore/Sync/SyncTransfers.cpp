// Transfers: the scheduler thread, the pending test, the virtual drive's downloads, cancelling,
// and the task bodies.
//
// File contents move only in transfer tasks, one thread per File. The scheduler thread starts
// them while fewer than MaxSyncThreads are recorded, woken once per pass of the loop; the drive
// starts downloads of its own through downloadFile, outside that limit, and keeps them alive by
// asking again. A File never has two tasks: every start goes through the task list's
// find-or-start, under its mutex.

#include "KoviCore/Sync/SynchronizationService.h"

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include <algorithm>
#include <type_traits>

#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Sync/ActingAs.h"
#include "KoviCore/Sync/SyncFunctions.h"
#include "KoviUtility/Guards.h"
#include "KoviUtility/Logger.h"
#include "Platform/Win32/TickCount.h"

namespace Sync {

using KoviUtils::CodeLocation;
using KoviUtils::UnixPath;

namespace {

// A reader that asks for a File clears the retry back-off of its earlier failures, but not of one
// that came less than this long ago: a download that just failed fails the reader at once.
constexpr std::uint32_t RecentFailureMs = 5000;

UnixPath localPathOf(const boost::shared_ptr<File>& file)
{
    try {
        return file ? file->localPath() : UnixPath();
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        return UnixPath();
    }
}

// A download's local State that records the user's deletion of the local copy, not carried over
// yet: the deletion pass weighs it against the server's content, and the transfer waits for that.
// The watcher's report may come after that pass has looked (a slow request holds it up), while the
// server's record still lags behind what an earlier download brought (another client wrote the file
// again within the second of its listed time, and only the next reading of the server tells the
// size). Taken for a server change, the lag made the create bring the deleted copy back.
template <class Destination>
bool awaitsLocalDeletion(const boost::shared_ptr<File>& file)
{
    if constexpr (std::is_same_v<Destination, Local>)
        return !file->isDirectory() && file->local()->isDeleted() && !file->local()->exists();
    return false;
}

} // namespace

// ---- The pending test -----------------------------------------------------------------------

bool SynchronizationService::findPending()
{
    static const CodeLocation site = KOVI_HERE;
    bool pending = false;
    guarded(site, [&] {
        FileList::Members files;
        fileList_->collect<Remote>(FileState::changeCandidate(), files);
        fileList_->collect<Local>(FileState::changeCandidate(), files, true);
        fileList_->collect<Local>(FileState::cacheCandidate(), files, true);
        for (const File::Ptr& file : files) {
            // The first pass reports work only for what the cache does not hold yet.
            if (initialPass_ && file->local()->isCached())
                continue;
            if (file->isExcluded())
                continue;
            pending = true;
            return;
        }
    });
    return pending;
}

// ---- The scheduler --------------------------------------------------------------------------

void SynchronizationService::syncFileTransfers()
{
    boost::lock_guard<boost::mutex> lock(transferMutex_);
    downloadRefresh_ = true;
    uploadRefresh_ = true;
    if (transferThread_)
        transferWake_.notify_all();
    else
        transferThread_ = boost::make_shared<boost::thread>([this] { transferLoop(); });
}

void SynchronizationService::transferLoop()
{
    static const CodeLocation site = KOVI_HERE;
    // A limit of 0 would leave the scheduler reaping an empty list without end.
    const unsigned maxTasks = std::max(1u, settings_.MaxSyncThreads);
    try {
        KoviUtils::runGuarded(site, [&] {
            const ActingAs user(token_.get());
            for (;;) {
                boost::this_thread::interruption_point();
                guarded(site, [&] {
                    while (tasks_.count() >= maxTasks)
                        tasks_.reap();
                    // Downloads go first only while uploads run and downloads are at most half
                    // of the tasks: neither direction keeps the other out of the slots.
                    const unsigned running = tasks_.count();
                    const unsigned downloads = tasks_.countDownloads();
                    const bool uploadsFirst = downloads == running || downloads > running / 2;
                    TaskList::TaskPtr started;
                    if (uploadsFirst) {
                        started = startNextTask<Local, Remote>();
                        if (!started)
                            started = startNextTask<Remote, Local>();
                    } else {
                        started = startNextTask<Remote, Local>();
                        if (!started)
                            started = startNextTask<Local, Remote>();
                    }
                    if (started)
                        return;
                    boost::unique_lock<boost::mutex> lock(transferMutex_);
                    // A pass that asked for a refill while this round looked is served in the next
                    // round rather than a pass later.
                    if (!downloadRefresh_ && !uploadRefresh_)
                        transferWake_.wait(lock);
                });
            }
        });
    } catch (const boost::thread_interrupted&) {
        KOVI_LOG(KoviUtils::LogInfo, L"Thread interrupted");
    }
    // The scheduler's own tasks end with it; the drive's downloads go on for their readers.
    boost::this_thread::disable_interruption quiet;
    KoviUtils::runGuarded(site, [this] { tasks_.upkeep(0); });
}

void SynchronizationService::stopTransfers()
{
    boost::shared_ptr<boost::thread> thread;
    {
        boost::lock_guard<boost::mutex> lock(transferMutex_);
        thread.swap(transferThread_);
    }
    if (thread)
        KoviUtils::InterruptAndJoin(*thread, __FILE__, __LINE__);
}

template <class Source, class Destination>
TaskList::TaskPtr SynchronizationService::startNextTask()
{
    constexpr bool upload = std::is_same_v<Source, Local>;
    std::set<File::Ptr>& candidates = upload ? uploadCandidates_ : downloadCandidates_;
    bool& refresh = upload ? uploadRefresh_ : downloadRefresh_;
    const TaskList::Kind kind = upload ? TaskList::Upload : TaskList::Download;
    for (;;) {
        while (!candidates.empty()) {
            boost::this_thread::interruption_point();
            const File::Ptr file = *candidates.begin();
            candidates.erase(candidates.begin());
            // A File whose task still runs (the drive's download, or one started in an earlier
            // round) is looked at again after the next refill.
            if (file->neitherExists() || tasks_.get(file) || !file->canRetry())
                continue;
            // Chosen under the task list's mutex, where the end of the drive's download for the
            // File, if it came since the look above, is seen.
            const auto choose = [&]() -> TaskList::Body {
                const File::StatePtr source = file->state<Source>();
                const File::StatePtr destination = file->state<Destination>();
                if (source->isExcluded())
                    return TaskList::Body();
                // Content changed on both sides waits for the user's resolution: a transfer
                // could only be refused, and a refusal counts no failure, so nothing would hold
                // the next attempt back. The pass after the resolution offers the File again.
                if (file->modifySyncState() == CONFLICT)
                    return TaskList::Body();
                if (source->isModified() && !awaitsLocalDeletion<Destination>(file))
                    return [this](const File::Ptr& f) { syncModifiedFile<Source, Destination>(f); };
                // The rule of the refill, looked at again: the set may be older than the copy.
                if (destination->wantsCachedEffective() && file->bothExist() && !file->local()->needsSync()
                    && !file->remote()->needsSync() && !destination->isCached())
                    return [this](const File::Ptr& f) { syncCachedFile<Source, Destination>(f); };
                return TaskList::Body();
            };
            bool started = false;
            TaskList::TaskPtr task = tasks_.findOrStart(choose, kind, file, started);
            if (started)
                return task;
        }
        {
            boost::lock_guard<boost::mutex> lock(transferMutex_);
            if (!refresh)
                return TaskList::TaskPtr();
            refresh = false;
        }
        if constexpr (upload) {
            fileList_->collect<Local>(FileState::transferCandidate(), candidates);
        } else {
            fileList_->collect<Remote>(FileState::transferCandidate(), candidates);
            fileList_->collect<Local>(FileState::cacheCandidate(), candidates, true);
        }
    }
}

template TaskList::TaskPtr SynchronizationService::startNextTask<Local, Remote>();
template TaskList::TaskPtr SynchronizationService::startNextTask<Remote, Local>();

// ---- The task bodies ------------------------------------------------------------------------

template <class Source, class Destination>
void SynchronizationService::syncModifiedFile(boost::shared_ptr<File> file)
{
    static const CodeLocation site = KOVI_HERE;
    try {
        const ActingAs user(token_.get());
        perFile(file, site, [&] {
            // Looked at again now: the File may have changed since it was chosen.
            if (file->bothExist())
                Actions::syncUpdateFile<Source, Destination>(file, false, actionCallback());
            else if (file->state<Source>()->exists() && !file->state<Destination>()->exists()
                     && !awaitsLocalDeletion<Destination>(file))
                Actions::syncCreateFile<Source, Destination>(file, false, actionCallback());
        });
    } catch (const boost::thread_interrupted&) {
        KOVI_LOG(KoviUtils::LogInfo, L"Thread interrupted");
    }
}

template <class Source, class Destination>
void SynchronizationService::syncCachedFile(boost::shared_ptr<File> file)
{
    static const CodeLocation site = KOVI_HERE;
    try {
        const ActingAs user(token_.get());
        perFile(file, site, [&] { Actions::syncCreateFile<Source, Destination>(file, true, actionCallback()); });
    } catch (const boost::thread_interrupted&) {
        KOVI_LOG(KoviUtils::LogInfo, L"Thread interrupted");
    }
}

template void SynchronizationService::syncModifiedFile<Local, Remote>(boost::shared_ptr<File>);
template void SynchronizationService::syncModifiedFile<Remote, Local>(boost::shared_ptr<File>);
template void SynchronizationService::syncCachedFile<Local, Remote>(boost::shared_ptr<File>);
template void SynchronizationService::syncCachedFile<Remote, Local>(boost::shared_ptr<File>);

// ---- Requests of the drive and the session --------------------------------------------------

bool SynchronizationService::downloadFile(const boost::shared_ptr<File>& file)
{
    if (!file || file->remote()->isExcluded() || !file->local()->exists())
        KOVI_THROW(EStorage::NotExists(0, localPathOf(file), UnixPath(), L"SynchronizationService::downloadFile"));
    if (const TaskList::TaskPtr running = tasks_.get(file)) {
        running->touch();
        return false;
    }
    if (file->local()->isCached())
        return false;
    const std::uint32_t first = file->firstFailureTick();
    const std::uint32_t since = GetTickCount() - first;
    if (first == 0 || since == 0 || since >= RecentFailureMs)
        file->resetFailures();
    // The scheduler may have started a task for the File since the look above: then that one
    // serves the reader, and no second writer starts on the same copy. A download that ended
    // meanwhile has left the copy cached.
    bool started = false;
    const TaskList::TaskPtr task = tasks_.findOrStart(
        [this, &file]() -> TaskList::Body {
            if (file->local()->isCached())
                return TaskList::Body();
            return [this](const File::Ptr& f) { syncCachedFile<Remote, Local>(f); };
        },
        TaskList::Download, file, started);
    if (task)
        task->touch();
    return started;
}

void SynchronizationService::cancelSync(const boost::shared_ptr<File>& file)
{
    static const CodeLocation site = KOVI_HERE;
    KoviUtils::runGuarded(site, [&] {
        const ActingAs user(token_.get());
        if (file && !file->isDirectory()) {
            tasks_.stop(file);
            file->setMinRetryWait(settings_.CancelRetryTime);
        }
    });
}

} // namespace Sync
