#include "KoviCore/Sync/SynchronizationService.h"

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <vector>

#include "KoviCore/Local/LocalStorage.h"
#include "KoviCore/Remote/RemoteStorageService.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/StateFileStore.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Sync/ActingAs.h"
#include "KoviCore/Sync/Journal.h"
#include "KoviCore/Sync/StateUpdater.h"
#include "KoviUtility/Guards.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/ScopeGuard.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/TickCount.h"

namespace Sync {

using KoviUtils::CodeLocation;
using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using KoviUtils::WindowsPath;

namespace {

// A tick count of 0 means "none", so a real one that happens to be 0 is kept as 1.
std::uint32_t tickNow()
{
    const std::uint32_t now = GetTickCount();
    return now != 0 ? now : 1;
}

// The earlier of the file's creation and last-write times; NotExists when it cannot be read.
Timestamp savedTime(const WindowsPath& file)
{
    FILETIME created{};
    FILETIME written{};
    if (!Platform::GetFileTimesByPath(file.native(), &created, nullptr, &written))
        KOVI_THROW(EStorage::NotExists(GetLastError(), UnixPath(file), UnixPath(),
                                       L"The saved state cannot be read"));
    const Timestamp a(created);
    const Timestamp b(written);
    if (a.isNull())
        return b;
    if (b.isNull())
        return a;
    return std::min(a, b);
}

bool exists(const std::wstring& path)
{
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

// ---- Construction ---------------------------------------------------------------------------

boost::shared_ptr<SynchronizationService> SynchronizationService::New(
    const Settings& settings, const boost::shared_ptr<FileList>& fileList,
    const boost::shared_ptr<StateUpdater<Remote>>& remoteUpdater,
    const boost::shared_ptr<StateUpdater<Local>>& localUpdater,
    const boost::shared_ptr<RemoteStorageService>& storageService)
{
    boost::shared_ptr<SynchronizationService> service(
        new SynchronizationService(settings, fileList, remoteUpdater, localUpdater, storageService));
    // The local tree starts loading at log-in, before synchronisation is switched on.
    std::lock_guard<std::mutex> lock(service->threadsMutex_);
    service->loadThread_ = service->startCounted([raw = service.get()] { raw->loadLocalThread(); });
    return service;
}

SynchronizationService::SynchronizationService(const Settings& settings, const boost::shared_ptr<FileList>& fileList,
                                               const boost::shared_ptr<StateUpdater<Remote>>& remoteUpdater,
                                               const boost::shared_ptr<StateUpdater<Local>>& localUpdater,
                                               const boost::shared_ptr<RemoteStorageService>& storageService)
    : settings_(settings), fileList_(fileList), localStorage_(fileList->localStorage()),
      remoteStorage_(fileList->remoteStorage()), localUpdater_(localUpdater), remoteUpdater_(remoteUpdater),
      storageService_(storageService), journal_(Journal::New())
{
    initialProgressCallback = [this](const Actions::ProgressData& record) { forwardInitialProgress(record); };
    // The constructing thread acts as the session's user: the engine's threads take its token.
    KoviUtils::OpenCurrentToken(token_);
    File::setRetrySettings(
        {settings.InitialAttempts, settings.MinRetryTime, settings.MaxRetryTime, settings.CreateOutcomeWait});
}

SynchronizationService::SynchronizationService()
    : journal_(Journal::New()), active_(false)
{
}

SynchronizationService::~SynchronizationService()
{
    if (!active_)
        return;
    static const CodeLocation site = KOVI_HERE;
    // Stop ends the load thread too, and only once the synchronisation thread, which may be
    // joining it, has ended (see stop).
    KoviUtils::swallowExceptions([&] { KoviUtils::logExceptions(site, [&] { stop(); }); });
    // The virtual drive's downloads outlive the scheduler, not the service.
    KoviUtils::swallowExceptions([&] { KoviUtils::logExceptions(site, [&] { tasks_.interruptAll(); }); });
    KoviUtils::swallowExceptions([&] { KoviUtils::logExceptions(site, [&] { saveStateFiles(); }); });
}

// ---- Start and stop -------------------------------------------------------------------------

void SynchronizationService::start()
{
    if (!active_)
        return;
    std::lock_guard<std::mutex> lock(threadsMutex_);
    if (syncThread_)
        return;
    syncThread_ = startCounted([this] { main(); });
}

boost::shared_ptr<boost::thread> SynchronizationService::startCounted(const std::function<void()>& body)
{
    // Counted from here, not from the thread's first step: a caller that asks right after a
    // start whether the engine runs must not find it stopped (a pause around a change of the
    // settings then never resumed it). The thread's body gives the count back when it ends.
    ++threadsRunning_;
    try {
        return boost::make_shared<boost::thread>(body);
    } catch (...) {
        --threadsRunning_;
        throw;
    }
}

void SynchronizationService::stop()
{
    if (!active_)
        return;
    // The synchronisation thread first: it is what starts transfers, so stopping the transfers
    // before it could leave new ones running after stop returns.
    boost::shared_ptr<boost::thread> thread;
    {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        thread = syncThread_;
    }
    if (thread)
        KoviUtils::InterruptAndJoin(*thread, __FILE__, __LINE__);
    {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        if (syncThread_ == thread)
            syncThread_.reset();
    }
    // The local tree's load, begun when the service was made, may still run: nothing of the
    // engine may. The next start loads what the interrupted load did not finish.
    // Only now that the synchronisation thread has ended: at its start it waits for the load by
    // joining the load thread itself, and the wait here, in slices, looks once whether there is
    // a thread to wait for. A join of the synchronisation thread's, done after that look and
    // before a slice, left each slice finding nothing to wait for and no interruption pending:
    // the service's end (which stopped the load first) logged "Interruption eaten" thousands of
    // times a second and never returned.
    stopLoadThread();
    stopTransfers();
}

void SynchronizationService::stopLoadThread()
{
    boost::shared_ptr<boost::thread> thread;
    {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        thread.swap(loadThread_);
    }
    if (thread)
        KoviUtils::InterruptAndJoin(*thread, __FILE__, __LINE__);
}

bool SynchronizationService::running() const
{
    return threadsRunning_ != 0;
}

bool SynchronizationService::started() const
{
    std::lock_guard<std::mutex> lock(threadsMutex_);
    return static_cast<bool>(syncThread_);
}

// ---- The failure ladder ---------------------------------------------------------------------

bool SynchronizationService::guarded(const CodeLocation& at, const std::function<void()>& step)
{
    const KoviUtils::LogSite site(&KoviUtils::DebugLogger::instance(), at);
    try {
        step();
        return true;
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (const EStorage::NoSpace& error) {
        noSpace();
        error.log(site);
        throw boost::thread_interrupted();
    } catch (const EStorage::PaymentRequired& error) {
        paymentRequired();
        error.log(site);
        throw boost::thread_interrupted();
    } catch (const KoviException& error) {
        error.log(site);
    } catch (const boost::system::system_error& error) {
        KoviException::fromSystemError(error).log(site);
    } catch (const std::exception& error) {
        KoviException::fromStdException(error).log(site);
    } catch (...) {
        KoviUtils::MakeException(at, 0, KoviUtils::UnexpectedErrorMessage).log(site);
    }
    return false;
}

void SynchronizationService::pause(std::uint32_t milliseconds)
{
    boost::this_thread::sleep(boost::posix_time::milliseconds(milliseconds));
}

// ---- The synchronisation thread -------------------------------------------------------------

void SynchronizationService::main()
{
    static const CodeLocation site = KOVI_HERE;
    // Counted by startCounted.
    const KoviUtils::ScopeGuard counted([this] { --threadsRunning_; });
    try {
        guarded(site, [this] {
            const ActingAs user(token_.get());
            // The online storage must answer before anything is loaded or compared.
            remoteStorage_->FileObjectExists(UnixPath());

            boost::shared_ptr<boost::thread> loader;
            {
                std::lock_guard<std::mutex> lock(threadsMutex_);
                loader = loadThread_;
            }
            if (loader) {
                loading();
                loader->join();
                std::lock_guard<std::mutex> lock(threadsMutex_);
                if (loadThread_ == loader)
                    loadThread_.reset();
            }
            if (!localLoaded_) {
                loading();
                loadLocal();
            }
            // A load that could not read the server is made again: the engine must not take an
            // unread server for an empty one.
            while (!remoteLoaded_) {
                loading();
                loadRemote();
                if (!remoteLoaded_)
                    pause(FailedPassPause);
            }
            boost::this_thread::interruption_point();
            ready();

            bool pendingBefore = false;
            static const CodeLocation passSite = KOVI_HERE;
            for (;;) {
                boost::this_thread::interruption_point();
                const bool passed = guarded(passSite, [&] { pass(pendingBefore); });
                if (!initialPass_)
                    pause(settings_.SynchronizationPeriod);
                else if (!passed)
                    // A failure that keeps the initial pass from completing would otherwise be
                    // met again at once, over and over.
                    pause(std::min(settings_.SynchronizationPeriod, FailedPassPause));
            }
        });
    } catch (const boost::thread_interrupted&) {
        KOVI_LOG(KoviUtils::LogInfo, L"Thread interrupted");
    }
    KoviUtils::swallowExceptions([&] { KoviUtils::logExceptions(site, [&] { stopped(); }); });
}

void SynchronizationService::pass(bool& pendingBefore)
{
    static const CodeLocation site = KOVI_HERE;
    boost::this_thread::interruption_point();
    refreshJournal(pendingBefore);
    if (remoteUpdater_->hasDirty()) {
        if (!pendingBefore)
            loading();
        remoteUpdater_->updateDirty();
    }
    if (localUpdater_->hasDirty()) {
        if (!pendingBefore)
            loading();
        localUpdater_->updateDirty();
    }
    bool pending = false;
    guarded(site, [&] { pending = findPending(); });
    pendingBefore = pending;
    if (pending)
        syncing();
    else if (!initialPass_)
        synced();

    syncStructureAll<Remote, Local>();
    syncDeleteAll<Remote, Local>();
    syncStructureAll<Local, Remote>();
    syncDeleteAll<Local, Remote>();
    removeLeftPlaceholders();
    removeLeftUploads();
    syncFileTransfers();
    tasks_.upkeep(settings_.DownloadIdlePeriod);
    guarded(site, [this] { cleanCache(); });
    fileList_->purge();
    initialPass_ = false;
}

void SynchronizationService::refreshJournal(bool pendingBefore)
{
    static const CodeLocation site = KOVI_HERE;
    // Taken before the fetch begins: only a failure before it can be told by what it reads.
    const std::uint32_t fetchTick = tickNow();
    FileList::Members waiting;
    guarded(site, [&] {
        fileList_->collect<Local>(FileState::changeCandidate(), waiting);
        std::erase_if(waiting, [](const File::Ptr& file) { return !file->awaitsCreateOutcome(); });
    });
    bool read = false;
    if (loadJournal(!waiting.empty(), &read)) {
        if (!pendingBefore)
            loading();
        processJournal();
    }
    // The engine's own change of an entry a create made has been applied by now (the File has
    // its id), or the create made nothing that the journal could tell.
    if (!read || journal()->size() != 0)
        return;
    for (const File::Ptr& file : waiting)
        guarded(site, [&] { file->createOutcomeRead(fetchTick); });
}

// ---- What the passes and the task bodies share ----------------------------------------------

Actions::ProgressCallback SynchronizationService::actionCallback() const
{
    return initialPass_ ? initialProgressCallback : progressCallback;
}

void SynchronizationService::perFile(const boost::shared_ptr<File>& file, const CodeLocation& at,
                                     const std::function<void()>& work)
{
    const KoviUtils::LogSite site(&KoviUtils::DebugLogger::instance(), at);
    try {
        work();
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (const EFile::NoParent&) {
        // The parent comes first, in a later step or pass.
    } catch (const EStorage::NoSpace& error) {
        noSpace();
        error.log(site);
        throw boost::thread_interrupted();
    } catch (const EStorage::PaymentRequired& error) {
        paymentRequired();
        error.log(site);
        throw boost::thread_interrupted();
    } catch (const EFile::Exception& error) {
        error.log(site);
    } catch (const EStorage::FileLocked& error) {
        error.log(site);
    } catch (const EStorage::InvalidState& error) {
        error.log(site);
        // The storage does not look as recorded: both sides re-read what the failure names.
        const auto mark = [this](const std::function<UnixPath()>& path) {
            KoviUtils::swallowExceptions([&] { markDirty(path()); });
        };
        mark([&] { return error.sourcePath; });
        mark([&] { return error.destPath; });
        if (file) {
            mark([&] { return file->localPath(); });
            mark([&] { return file->remotePath(); });
        }
    } catch (const KoviException& error) {
        error.log(site);
    } catch (const boost::system::system_error& error) {
        KoviException::fromSystemError(error).log(site);
    } catch (const std::exception& error) {
        KoviException::fromStdException(error).log(site);
    } catch (...) {
        KoviUtils::MakeException(at, 0, KoviUtils::UnexpectedErrorMessage).log(site);
    }
}

// ---- Requests of the passes and the session -------------------------------------------------

void SynchronizationService::markDirty(const UnixPath& path)
{
    const int entryAndAncestors = UpdateEntry | UpdateAncestors;
    KoviUtils::swallowExceptions([&] { localUpdater_->pushDirty(path, entryAndAncestors); });
    KoviUtils::swallowExceptions([&] { remoteUpdater_->pushDirty(path, entryAndAncestors); });
    journalTick_ = 0;
}

void SynchronizationService::forwardInitialProgress(const Actions::ProgressData& record)
{
    // During the initial pass only actions that moved or changed something are worth showing:
    // the rest is the engine learning what is already in step.
    if (record.workStarted && progressCallback)
        progressCallback(record);
}

// ---- The journal ----------------------------------------------------------------------------

Timestamp SynchronizationService::journalTime() const
{
    std::lock_guard<std::mutex> lock(journalMutex_);
    return journalTime_;
}

boost::shared_ptr<Journal> SynchronizationService::journal() const
{
    std::lock_guard<std::mutex> lock(journalMutex_);
    return journal_;
}

bool SynchronizationService::loadJournal(bool force, bool* read, bool keepOwn)
{
    static const CodeLocation site = KOVI_HERE;
    bool waiting = false;
    if (read)
        *read = false;
    guarded(site, [&] {
        const std::uint32_t last = journalTick_;
        if (!force && last != 0 && GetTickCount() - last <= settings_.JournalRefreshPeriod)
            return;
        boost::shared_ptr<Journal> journal;
        Timestamp since;
        {
            std::lock_guard<std::mutex> lock(journalMutex_);
            journal = journal_;
            since = std::max(journalTime_, journal->newest());
        }
        bool complete = true;
        const boost::shared_ptr<Journal> fetched = storageService_->GetJournal(since, &complete, keepOwn);
        journal->merge(*fetched);
        // A fetch at start-up that failed leaves the tick at "none", so that the first pass asks
        // again; later ones wait their period like any other.
        if (complete || remoteLoaded_)
            journalTick_ = tickNow();
        if (read)
            *read = complete;
        waiting = journal->size() != 0;
    });
    return waiting;
}

void SynchronizationService::processJournal()
{
    static const CodeLocation site = KOVI_HERE;
    guarded(site, [&] {
        const boost::shared_ptr<Journal> journal = this->journal();
        if (journal->size() == 0)
            return;
        const auto advance = [&] {
            // Entries left (an application that failed) are fetched again from the first of them,
            // also after a restart, which reads the time from the saved state.
            std::lock_guard<std::mutex> lock(journalMutex_);
            journalTime_ = journal->size() != 0 ? journal->oldest() : journal->newest();
        };
        try {
            remoteUpdater_->updateJournal(journal);
        } catch (...) {
            advance();
            throw;
        }
        advance();
    });
}

// ---- Loading and saving the trees -----------------------------------------------------------

void SynchronizationService::loadLocalThread()
{
    static const CodeLocation site = KOVI_HERE;
    // Counted by startCounted.
    const KoviUtils::ScopeGuard counted([this] { --threadsRunning_; });
    try {
        guarded(site, [this] { loadLocal(); });
    } catch (const boost::thread_interrupted&) {
        KOVI_LOG(KoviUtils::LogInfo, L"Thread interrupted");
    }
}

void SynchronizationService::discardStateFiles()
{
    const auto local = boost::dynamic_pointer_cast<LocalStorage>(localStorage_);
    if (!local)
        return;
    for (const wchar_t* name : {LocalStateName, RemoteStateName, AttributesName}) {
        KoviUtils::swallowExceptions([&] {
            const WindowsPath file = local->stateFilePath(name);
            // The rotation's siblings too: a ".last" pair left behind would be loaded at the next
            // start in place of the state thrown away.
            for (const std::wstring& path :
                 {file.native(), StateFileStore::lastPath(file), StateFileStore::tempPath(file)}) {
                if (!::DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
                    KOVI_LOG(KoviUtils::LogWarning, L"The saved state '%s' cannot be deleted (error %u)", path,
                             GetLastError());
            }
        });
    }
}

void SynchronizationService::loadStateFiles()
{
    const auto local = boost::dynamic_pointer_cast<LocalStorage>(localStorage_);
    if (!local)
        return;
    const WindowsPath localFile = local->stateFilePath(LocalStateName);
    const WindowsPath remoteFile = local->stateFilePath(RemoteStateName);
    // The pair the file list loads: the current one, or the one kept by the last save when a
    // save was cut short.
    const StateFileStore::Pair files = StateFileStore::pairToLoad(localFile, remoteFile);
    if (!exists(files.local) && !exists(files.remote))
        return;
    try {
        // Half a pair would pair the records of one save with those of another.
        if (!exists(files.local) || !exists(files.remote))
            KOVI_THROW(EStorage::NotExists(0, UnixPath(localFile), UnixPath(remoteFile),
                                           L"Only one of the saved state files is there"));
        // From the clearing on: what a pair's watcher entered between the two would meet the
        // records.
        const FileList::Loading loadRuns = fileList_->loading();
        fileList_->clear();
        const Timestamp time =
            std::min(savedTime(WindowsPath(files.local)), savedTime(WindowsPath(files.remote)));
        {
            std::lock_guard<std::mutex> lock(journalMutex_);
            journalTime_ = time;
        }
        fileList_->load(localFile, remoteFile);
        // A local deletion not carried over when the state was saved is found again by the
        // local scan that follows, if the entry is still gone.
        for (const File::Ptr& file : fileList_->members()) {
            const File::StatePtr state = file->local();
            if (state->isDeleted())
                state->setDeleted(Timestamp());
        }
        stateLoaded_ = true;
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        static const CodeLocation site = KOVI_HERE;
        KoviUtils::swallowExceptions([&] {
            KoviUtils::logExceptions(site, [] { throw; });
        });
        discardStateFiles();
        KoviUtils::swallowExceptions([&] { fileList_->clear(); });
        std::lock_guard<std::mutex> lock(journalMutex_);
        journalTime_ = Timestamp();
    }
}

void SynchronizationService::loadLocal()
{
    if (localLoaded_)
        return;
    loading();
    const ActingAs user(token_.get());
    loading();
    loadStateFiles();
    localUpdater_->updatePath(UnixPath(), UpdateRecursive);
    if (!stateLoaded_) {
        // A cold start: the files found in the local folders stay in the cache.
        for (const File::Ptr& file : fileList_->members()) {
            const File::StatePtr state = file->local();
            if (!file->isDirectory() && state->exists() && !state->wantsCachedEffective())
                state->setWantsCached(true);
        }
    }
    localLoaded_ = true;
    loaded();
}

void SynchronizationService::loadRemote()
{
    if (remoteLoaded_)
        return;
    loading();
    bool viaJournal = false;
    // Whether the journal since the save is still to be read once the scan is done.
    bool journalUnread = false;
    if (stateLoaded_) {
        try {
            // A fetch that failed tells nothing of the server since the save. Taken for a journal
            // without changes, it left the engine ready with the server as the save knew it: a
            // local file new since then whose upload the save did not record (an abrupt stop)
            // stood alone, and the user's deletion of it forgot the File, while the server's copy
            // came down again once a listing met it. The server is read in full instead.
            //
            // The engine's own changes since the save come along even where no other client's
            // do: after an abrupt stop the save knows nothing of them. Dropped, a file the engine
            // had sent up stood as new to the start's scan, and another client's deletion of the
            // server's copy, told after that fetch, named an id no File knew: the file went up
            // again, a file another client deleted come back.
            bool read = false;
            loadJournal(true, &read, true);
            if (!read) {
                journalUnread = true;
                throw KoviException(L"The journal could not be read, resorting to a full load", 0);
            }
            if (journal()->size() > settings_.FullUpdateThreshold)
                throw KoviException(L"Exceeded journal threshold, resorting to a full load", 0);
            processJournal();
            remoteUpdater_->updatePath(UnixPath(), UpdateEntry);
            viaJournal = true;
        } catch (const boost::thread_interrupted&) {
            throw;
        } catch (const KoviException& error) {
            error.log(KoviUtils::LogSite(&KoviUtils::DebugLogger::instance(), KOVI_HERE));
        } catch (...) {
        }
    }
    if (!viaJournal) {
        {
            std::lock_guard<std::mutex> lock(journalMutex_);
            journal_ = Journal::New();
        }
        // Taken before the scan: changes made on the server while it runs come again with the
        // next journal. In whole seconds, as the journal's times and the saved files' times are.
        // A journal that could not be read keeps the save's time instead: the scan cannot read a
        // folder it is refused, and the changes there since the save would never come again
        // (applied once more, the changes the scan did read change nothing).
        if (!journalUnread) {
            const Timestamp serverTime(remoteStorage_->GetCurrentTime().fileTime());
            std::lock_guard<std::mutex> lock(journalMutex_);
            journalTime_ = serverTime;
        }
        // A scan whose read of the root failed knows nothing of the server. Taken as loaded, it
        // left every server entry unknown: each local file looked new and went up, one the
        // server had meanwhile lost to another client's deletion came back, and server entries
        // stayed unread until the journal named them. The load is made again instead.
        const std::uint64_t failedBefore = remoteUpdater_->rootReadFailures();
        remoteUpdater_->updatePath(UnixPath(), UpdateEntry | UpdateRecursive);
        if (remoteUpdater_->rootReadFailures() != failedBefore) {
            KOVI_LOG(KoviUtils::LogWarning, L"The online storage could not be read; its load is made again");
            return;
        }
    }
    remoteLoaded_ = true;
    loaded();
}

void SynchronizationService::saveStateFiles()
{
    if (!active_ || !localLoaded_ || !remoteLoaded_)
        return;
    static const CodeLocation site = KOVI_HERE;
    guarded(site, [this] {
        boost::this_thread::disable_interruption noInterruption;
        const auto local = boost::dynamic_pointer_cast<LocalStorage>(localStorage_);
        if (!local)
            return;
        try {
            const WindowsPath localFile = local->stateFilePath(LocalStateName);
            const WindowsPath remoteFile = local->stateFilePath(RemoteStateName);
            // The drive writes cache copies without write-through: their data reaches the disk
            // before a saved State can describe it.
            fileList_->save(localFile, remoteFile, [&local] { local->FlushVolume(); });
            // The journal time travels in the files' times, not in their content.
            const FILETIME time = journalTime().fileTime();
            for (const WindowsPath& file : {localFile, remoteFile}) {
                if (!Platform::SetFileTimesByPath(file.native(), &time, nullptr, &time))
                    KOVI_THROW(EStorage::Critical(GetLastError(), UnixPath(file), UnixPath(),
                                                  L"The saved state's time cannot be set"));
            }
        } catch (...) {
            // A half-written state is never loaded: the next start is a cold one.
            discardStateFiles();
            throw;
        }
    });
}

} // namespace Sync
