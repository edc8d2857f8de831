/*
 * Builds one user's session, routes the engine's events to the handlers of the layer above, and
 * takes everything down again. New runs the constructor, which creates the engine objects in
 * dependency order and loads the settings into them, and then wire, which connects the signals and
 * progress callbacks. Engine events go through one of two messagers, so the handlers run on the
 * thread that built the session. The handler functions are guarded by callbackLock, which stays
 * held while one of them runs. The destructor ends the status reports first, then stops and
 * disconnects the engine, and goes offline last.
 */
#include "KoviCore/Session/Session.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "KoviCore/Cache/CachedStorage.h"
#include "KoviCore/Drive/KoviRequestDispatcher.h"
#include "KoviCore/Drive/MrxCallback.h"
#include "KoviCore/Local/SymLinkStorage.h"
#include "KoviCore/Local/SymbolicLinks.h"
#include "KoviCore/Remote/HttpRequest.h"
#include "KoviCore/Remote/RemoteStorage.h"
#include "KoviCore/Session/ProgressMessager.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Sync/StateUpdater.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "KoviUtility/Guards.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/Messager.h"
#include "KoviUtility/Settings.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

namespace {

using KoviUtils::Settings;

// Runs one read of a setting and hands it on; a read that fails changes nothing.
template <class Work>
void guarded(Work&& work)
{
    try {
        std::forward<Work>(work)();
    } catch (const boost::thread_interrupted&) {
        // Interruption needs its own clause: the catch-all below would swallow it and the thread
        // would carry on.
        throw;
    } catch (...) {
    }
}

template <class Target, class Value>
void readGuarded(Target& target, const Value& value)
{
    // The read happens inside the lambda, so when get() throws nothing is assigned and the target
    // keeps the default it came with.
    guarded([&] { target = static_cast<Target>(value.get()); });
}

// The uid of the named user: the calling thread's own when the name is its user's (two accounts
// may share a name), else the user database's.
uid_t uidOfUser(const std::wstring& name)
{
    const Platform::Identity current = Platform::CurrentThreadIdentity();
    if (current && current->name == name)
        return current->uid;
    if (const Platform::Identity found = Platform::LookupUserByName(name))
        return found->uid;
    // Ends the construction of the session. At that point no messager exists and no request
    // handler is registered, so the members' own destructors are enough to clean up.
    KOVI_THROW(KoviException(L"Unknown user '" + name + L"'", static_cast<std::int32_t>(ERROR_NONE_MAPPED)));
}

// Runs one step of the teardown; a failure is logged and the next step follows.
template <class Step>
void teardownStep(const KoviUtils::CodeLocation& at, Step&& step)
{
    try {
        // Unlike guarded, the outer catch-all stops thread interruption too, because this runs in
        // the destructor, which must not throw.
        KoviUtils::logExceptions(at, [&] { KoviUtils::convertExceptions(at, std::forward<Step>(step)); });
    } catch (...) {
    }
}

} // namespace

boost::shared_ptr<Session> Session::New(const std::wstring& windowsUser, const std::wstring& localRoot,
                                        const std::wstring& login, const std::wstring& password,
                                        const std::wstring& serviceUrl, const std::wstring& clientId)
{
    // When the constructor throws, ~Session does not run. When wire throws, this pointer is
    // already the owner, so the whole teardown runs.
    boost::shared_ptr<Session> session(new Session(windowsUser, localRoot, login, password, serviceUrl, clientId));
    // The handlers hold the session weakly, so they are wired once it has its shared pointer.
    session->wire();
    return session;
}

// Each engine object is given the ones built before it: the file list needs both storages, the
// updaters need the file list, and the service and the cached storage need the updaters. Keep that
// order when adding one. Registration with the dispatcher is the last step, since a constructor
// that throws later would leave the handler registered with no destructor to remove it.
Session::Session(const std::wstring& windowsUser, const std::wstring& localRoot, const std::wstring& login,
                 const std::wstring& password, const std::wstring& serviceUrl, const std::wstring& clientId)
    : clientId_(clientId), windowsUser_(windowsUser)
{
    // The token of the user the service thread acts for right now.
    KoviUtils::OpenCurrentToken(userToken_);

    remoteStorageService_ = Sync::RemoteStorageService::New(serviceUrl, login, password, clientId);
    localStorage_ = boost::make_shared<Sync::SymLinkStorage>(KoviUtils::WindowsPath(localRoot));
    // The WebDAV root comes with the client parameters when the session goes online.
    remoteStorage_ = Sync::RemoteStorage::New(std::wstring(), login, password, clientId);
    fileList_ = Sync::FileList::New(localStorage_, remoteStorage_);
    remoteUpdater_ = Sync::StateUpdater<Sync::Remote>::New(fileList_, &Sync::onRemoteEntryGone);
    localUpdater_ = Sync::StateUpdater<Sync::Local>::New(fileList_, &Sync::onLocalEntryGone);
    symbolicLinks_ = Sync::SymbolicLinks::New(localUpdater_, fileList_);

    windowsUid_ = uidOfUser(windowsUser_);

    // Both messagers belong to the calling thread and must exist before wire, which captures weak
    // pointers to them.
    messager = KoviUtils::Messager::create();
    progressMessager = ProgressMessager::create();

    KoviUtils::DebugLogger::instance().write(L"Local Root Directory (" + localStorage_->GetFileSystemName() + L") : " +
                                             localStorage_->GetRootPath().file_string() + L"\r\n");

    Settings settings;
    Sync::SynchronizationService::Settings block;
    // A setting that cannot be read leaves the block's own default in place, and the reads after
    // it still run.
    readGuarded(block.CacheRetainPeriod, settings.CacheRetainPeriod);
    readGuarded(block.SynchronizationPeriod, settings.SynchronizationPeriod);
    readGuarded(block.MinReadChunkSize, settings.MinReadChunkSize);
    readGuarded(block.MaxSyncThreads, settings.MaxSyncThreads);
    readGuarded(block.InitialAttempts, settings.InitialAttempts);
    readGuarded(block.MinRetryTime, settings.MinRetryTime);
    readGuarded(block.MaxRetryTime, settings.MaxRetryTime);
    readGuarded(block.JournalRefreshPeriod, settings.JournalRefreshPeriod);
    readGuarded(block.FullUpdateThreshold, settings.FullUpdateThreshold);
    readGuarded(block.DownloadIdlePeriod, settings.DownloadIdlePeriod);
    block.CancelRetryTime = Sync::SynchronizationService::CancelledRetryWait;

    syncService_ = Sync::SynchronizationService::New(block, fileList_, remoteUpdater_, localUpdater_,
                                                      remoteStorageService_);

    guarded([&] { localUpdater_->maxThreads = settings.MaxUpdateThreads.get(); });
    guarded([&] { remoteUpdater_->maxThreads = settings.MaxUpdateThreads.get(); });

    readGuarded(loginRefreshPeriod_, settings.LoginRefreshPeriod);
    readGuarded(spaceRefreshPeriod_, settings.SpaceRefreshPeriod);
    readGuarded(pingWaitPeriod_, settings.PingWaitPeriod);

    // One guarded call for each setting, so that a failed read does not skip the next one.
    guarded([&] { fileList_->setExcludeHidden(settings.ExcludeHidden.get()); });
    guarded([&] { fileList_->setExcludeSystem(settings.ExcludeSystem.get()); });
    guarded([&] { fileList_->setExcluded(settings.ExcludedExtensions.get()); });

    applyProxy();
    applyCacheSettings();

    // No default: without a saved value the offset stays unknown until measured.
    guarded([&] { remoteStorage_->serverOffset = static_cast<std::int64_t>(settings.LastServerOffset.get()); });

    // Read once so that both clients get the same timeout. It is not wrapped in guarded, so an
    // exception here leaves the constructor and New passes it on.
    const std::uint32_t timeout = settings.ConnectionTimeout.get();
    remoteStorage_->requestTimeout = static_cast<std::int32_t>(timeout);
    remoteStorageService_->setTimeout(timeout);
    // Certificate authorities trusted beside the system's store, for both clients.
    guarded([&] { HttpRequest::setCaFile(Platform::WideToUtf8(settings.CaFile.get())); });

    cachedStorage_ = Sync::CachedStorage::New(fileList_, localUpdater_, remoteUpdater_, remoteStorageService_,
                                              syncService_);

    requestHandler_ = MrxCallback::create(cachedStorage_);
    // The uid is the dispatcher's key for this handler; the destructor removes it by the same
    // stored value.
    KoviRequestDispatcher::Instance()->addHandler(windowsUid_, requestHandler_);
}

boost::function<void()> Session::throughMessager(void (Session::*handler)())
{
    // Empty if called from the constructor, where no shared pointer owns the session yet; every
    // posted call would then find no session and do nothing.
    const boost::weak_ptr<Session> self = weak_from_this();
    const boost::weak_ptr<KoviUtils::Messager> queue = messager;
    return [self, queue, handler] {
        // The slot itself only posts, so the emitting engine thread does not run the handler. The
        // session is looked up when the posted call runs, and the strong pointer then keeps it
        // alive until the handler returns.
        KoviUtils::postToMessager(queue, [self, handler] {
            if (const boost::shared_ptr<Session> session = self.lock())
                (session.get()->*handler)();
        });
    };
}

void Session::wire()
{
    const boost::weak_ptr<Session> self = weak_from_this();
    const boost::weak_ptr<KoviUtils::Messager> queue = messager;

    engineConnections.insert(syncService_->loading.connect(throughMessager(&Session::onLoading)));
    engineConnections.insert(syncService_->loaded.connect(throughMessager(&Session::onLoaded)));
    engineConnections.insert(syncService_->syncing.connect(throughMessager(&Session::onSyncing)));
    engineConnections.insert(syncService_->synced.connect(throughMessager(&Session::onSynced)));
    engineConnections.insert(syncService_->ready.connect([] {}));
    engineConnections.insert(syncService_->stopped.connect(throughMessager(&Session::onStopped)));
    engineConnections.insert(syncService_->paymentRequired.connect(throughMessager(&Session::onPaymentRequired)));
    engineConnections.insert(syncService_->noSpace.connect(throughMessager(&Session::onNoSpace)));

    engineConnections.insert(symbolicLinks_->changed.connect(throughMessager(&Session::onSymbolicLinksChanged)));

    const boost::weak_ptr<ProgressMessager> progressQueue = progressMessager;
    // The session stores this function and hands it to objects it owns, so capturing a strong
    // pointer would form a cycle and the session would never be destroyed.
    progressRelay = [self, progressQueue](const Sync::Actions::ProgressData& record) {
        relayProgress(self, progressQueue, record);
    };
    syncService_->progressCallback = progressRelay;
    cachedStorage_->progress = progressRelay;
    symbolicLinks_->setProgress(progressRelay);

    // A File's local State changed (on the thread that changed it, with no File lock held).
    engineConnections.insert(fileList_->fileChanged.connect([self, queue](const boost::shared_ptr<Sync::File>& file) {
        KoviUtils::postToMessager(queue, [self, file] {
            if (const boost::shared_ptr<Session> session = self.lock())
                session->onFileChanged(file);
        });
    }));
}

Session::~Session()
{
    // Comes before the step that clears the handlers, or the final status would have nobody to go
    // to.
    teardownStep(KOVI_HERE, [&] { endStatusReports(); });
    teardownStep(KOVI_HERE, [&] { syncService_->stop(); });
    teardownStep(KOVI_HERE, [&] {
        boost::recursive_mutex::scoped_lock lock(callbackLock);
        sessionStatusHandler.clear();
        updateStorageProgressHandler.clear();
        localStateChangedHandler.clear();
        symbolicLinkChangedHandler.clear();
        // Destroying a boost::signals2::connection does not disconnect its slot, so clearing the
        // set alone would leave the slots attached to the signals.
        for (const boost::signals2::connection& connection : engineConnections)
            connection.disconnect();
        engineConnections.clear();
        // The relays find no session from now on; the folder pairs' one is swapped under their
        // lock, so it goes at once.
        symbolicLinks_->setProgress(Sync::SymbolicLinkIndex::Progress());
    });
    teardownStep(KOVI_HERE, [&] { logUploadLink.reset(); });
    // Calls still queued never run.
    teardownStep(KOVI_HERE, [&] { messager->destroyWindow(); });
    teardownStep(KOVI_HERE, [&] { progressMessager->destroyWindow(); });
    teardownStep(KOVI_HERE, [&] { KoviRequestDispatcher::Instance()->removeHandler(windowsUid_); });
    try {
        Settings settings;
        // The cast keeps the bits of a negative offset: -5000 is passed on as
        // 18446744073709546616, and the constructor's cast back to a signed value gives -5000
        // again.
        settings.LastServerOffset.set(static_cast<std::uint64_t>(remoteStorage_->serverOffset.load()));
    } catch (...) {
    }
    teardownStep(KOVI_HERE, [&] {
        // Must precede online(false), which starts a connection-check thread again while this flag
        // is set.
        wantOnline = false;
        online(false);
    });
}

// --- Events ---

void Session::connectSessionStatus(SessionStatusHandler handler)
{
    boost::recursive_mutex::scoped_lock lock(callbackLock);
    sessionStatusHandler = std::move(handler);
}

void Session::endStatusReports()
{
    boost::recursive_mutex::scoped_lock lock(callbackLock);
    // Makes a second call harmless: when the owner has already ended the reports, the destructor's
    // call finds no handler and SS_NO_SESSION is not reported twice.
    if (!sessionStatusHandler)
        return;
    // Let go of first: a report made while the handler runs (it may pump messages) is a later one.
    const SessionStatusHandler handler = std::move(sessionStatusHandler);
    sessionStatusHandler.clear();
    // Calls the handler directly, so the status member keeps its last value. The lock is still
    // held, but it is recursive, so the handler may call back into the session on this thread.
    handler(SS_NO_SESSION);
}

void Session::connectUpdateStorageProgress(UpdateStorageProgressHandler handler)
{
    boost::recursive_mutex::scoped_lock lock(callbackLock);
    updateStorageProgressHandler = std::move(handler);
}

void Session::connectLocalStateChanged(LocalStateChangedHandler handler)
{
    boost::recursive_mutex::scoped_lock lock(callbackLock);
    localStateChangedHandler = std::move(handler);
}

void Session::connectSymbolicLinkChanged(SymbolicLinkChangedHandler handler)
{
    boost::recursive_mutex::scoped_lock lock(callbackLock);
    symbolicLinkChangedHandler = std::move(handler);
}

void Session::relayProgress(const boost::weak_ptr<Session>& session, const boost::weak_ptr<ProgressMessager>& messager,
                            const Sync::Actions::ProgressData& record)
{
    // Only the messager is locked here, not the session: a strong session pointer on an engine
    // thread could become the last one and run the destructor on that thread.
    const boost::shared_ptr<ProgressMessager> queue = messager.lock();
    if (!queue)
        return;
    // The callback may run long after this call returns, when the caller's record may be gone.
    const Sync::Actions::ProgressData copy = record;
    // The file is the queue's key, so a newer record replaces one still waiting and handleProgress
    // may miss intermediate records. Records without a file share a single key.
    queue->postMessage(copy.file, [session, copy] {
        if (const boost::shared_ptr<Session> self = session.lock())
            self->handleProgress(copy);
    });
}

void Session::handleProgress(const Sync::Actions::ProgressData& record)
{
    boost::recursive_mutex::scoped_lock lock(callbackLock);
    // The counters first: a handler that throws leaves them counted.
    countProgress(record);
    if (record.workStarted && updateStorageProgressHandler)
        updateStorageProgressHandler(record);
    // A completed upload changes nothing locally and is not reported here, while a completed
    // download is. A refresh is reported whatever its direction.
    if ((record.status == Sync::ACTION_STATUS_COMPLETED && record.direction == Sync::REMOTE_TO_LOCAL) ||
        record.status == Sync::ACTION_STATUS_REFRESH) {
        Sync::Actions::StateUpdateData change;
        change.type = record.type;
        change.oldLocalPath = record.localFilePath;
        change.oldLocalFullPath = KoviUtils::UnixPath(record.localFullFilePath);
        // The old path is the one in the record, the new path is asked of the file now. If the
        // record says a.txt and the file has since become b.txt, the change carries both. When the
        // path cannot be had, the new path stays empty and the change is still reported.
        try {
            if (record.file)
                change.newLocalPath = record.file->localPath().string();
        } catch (const boost::thread_interrupted&) {
            throw;
        } catch (...) {
        }
        if (localStateChangedHandler)
            localStateChangedHandler(change);
    }
}

void Session::onFileChanged(const boost::shared_ptr<Sync::File>& file)
{
    boost::recursive_mutex::scoped_lock lock(callbackLock);
    if (!file || file->isRoot())
        return;
    Sync::Actions::StateUpdateData change;
    change.type = Sync::ACTION_TYPE_UPDATE;
    try {
        const KoviUtils::UnixPath path = file->localPath();
        change.oldLocalPath = path.string();
        change.newLocalPath = path.string();
        // Filled in last, so a failure here leaves the two relative paths set and the change is
        // reported without a full path. The same happens when the file has no local storage.
        if (const auto storage = file->local()->storage())
            change.oldLocalFullPath = KoviUtils::UnixPath(storage->ToStoragePath(path));
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
    }
    if (localStateChangedHandler)
        localStateChangedHandler(change);
}

void Session::onSymbolicLinksChanged()
{
    boost::recursive_mutex::scoped_lock lock(callbackLock);
    // Tested under the lock, so the handler cannot be replaced or cleared between the test and the
    // call by another thread.
    if (symbolicLinkChangedHandler)
        symbolicLinkChangedHandler();
}
