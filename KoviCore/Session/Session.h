#pragma once
// The core session of one signed-in user: it owns every engine object of that user (the SOAP
// client and the WebDAV storage, the local storage with the folder pairs, the file list and the
// cached storage, the two state updaters, the synchronisation service and the request handler of
// the user's virtual drive), goes online and offline, logs in, watches its connections on a
// thread of its own while the user wants to be online, and reports its status, progress and
// local changes to the layer above.
//
// Threads. A session is built, used and destroyed on one thread, the service thread, which must
// pump its messages: every engine signal, status change and offline switch asked for by another
// thread is posted there through the session's Messager, and progress through its
// ProgressMessager, so that the event handlers run only on that thread. Posted work holds the
// session weakly: what is still queued when the session goes runs nothing. The connection-check
// thread acts as the session's user; it may bring the session online itself, but every offline
// switch it needs is posted to the service thread, which never waits for a thread from that
// thread itself.

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "KoviCore/Remote/RemoteStorageService.h"
#include "KoviCore/Session/DriveMapping.h"
#include "KoviCore/Session/SessionErrors.h"
#include "KoviCore/Session/SessionStatics.h"
#include "KoviCore/Sync/ProgressData.h"
#include "KoviUtility/UserHelpers.h"
#include "Platform/Win32/Types.h"

namespace KoviUtils {
class Messager;
}
namespace Sync {
struct CachedStorage;
class File;
class FileList;
class RemoteStorage;
class SymLinkStorage;
class SymbolicLink;
class SymbolicLinks;
class SynchronizationService;
template <class Side>
class StateUpdater;
struct Local;
struct Remote;
} // namespace Sync
class MrxCallback;
class ProgressMessager;
namespace Sync {
enum CacheDefaultSetting : std::uint32_t;
}

class Session : public boost::enable_shared_from_this<Session>, public SessionStatics {
public:
    // Values as in the COM type library.
    enum SessionStatus : std::int32_t {
        SS_NOTLOGGEDIN = 0,
        SS_LOADING = 1,
        SS_SYNCING = 2,
        SS_SYNCED = 3,
        SS_PAUSED = 4,
        SS_OFFLINE = 5,
        SS_PAYMENT_REQUIRED = 6,
        SS_NO_SPACE = 7,
        SS_LOGIN_INVALID = 8,
        SS_ACCOUNT_LOCKED = 9,
        SS_SERVICE_UNAVAILABLE = 10,
        SS_UPDATE_SOFTWARE = 11,
        SS_PERMISSION_DENIED = 12,
        SS_NOT_FOUND = 13,
        SS_NO_CONNECTION = 14,
        SS_BAD_NAME = 15,
        SS_TIMEOUT = 16,
        SS_NO_SESSION = 17,
        SS_SHUTDOWN = 18,
    };

    // One upload of the logs (made by uploadLogs).
    struct LogUploadLink;

    using SessionStatusHandler = boost::function<void(SessionStatus)>;
    using UpdateStorageProgressHandler = boost::function<void(const Sync::Actions::ProgressData&)>;
    using LocalStateChangedHandler = boost::function<void(const Sync::Actions::StateUpdateData&)>;
    using SymbolicLinkChangedHandler = boost::function<void()>;

    // The defaults of the periods that the settings replace (ms).
    static constexpr std::uint32_t DefaultLoginRefreshPeriod = 900000;
    static constexpr std::uint32_t DefaultSpaceRefreshPeriod = 120000;
    static constexpr std::uint32_t DefaultPingWaitPeriod = 5000;
    // The connection-check thread's pause between two rounds (ms).
    static constexpr std::uint32_t DefaultOnlineCheckPeriod = 60000;
    static constexpr std::uint32_t DefaultOfflineCheckPeriod = 5000;

    // Builds the session of the user the calling thread impersonates, offline; nothing goes over
    // the network. windowsUser names that user, localRoot is the folder of the local cache,
    // serviceUrl the SOAP endpoint. The calling thread receives the session's posted work and
    // must pump its messages. A failure leaves no session and passes on.
    static boost::shared_ptr<Session> New(const std::wstring& windowsUser, const std::wstring& localRoot,
                                          const std::wstring& login, const std::wstring& password,
                                          const std::wstring& serviceUrl, const std::wstring& clientId);
    // On the service thread. Reports SS_NO_SESSION, stops everything the session started and
    // writes the server offset back; throws nothing.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // --- The engine objects ---

    boost::shared_ptr<Sync::FileList> fileList() const { return fileList_; }
    boost::shared_ptr<Sync::SynchronizationService> syncService() const { return syncService_; }
    boost::shared_ptr<Sync::SymLinkStorage> localStorage() const { return localStorage_; }
    boost::shared_ptr<Sync::RemoteStorage> remoteStorage() const { return remoteStorage_; }
    boost::shared_ptr<Sync::StateUpdater<Sync::Remote>> remoteUpdater() const { return remoteUpdater_; }
    boost::shared_ptr<Sync::StateUpdater<Sync::Local>> localUpdater() const { return localUpdater_; }
    boost::shared_ptr<Sync::RemoteStorageService> remoteStorageService() const { return remoteStorageService_; }
    boost::shared_ptr<Sync::CachedStorage> cachedStorage() const { return cachedStorage_; }
    boost::shared_ptr<Sync::SymbolicLinks> symbolicLinks() const { return symbolicLinks_; }
    boost::shared_ptr<MrxCallback> requestHandler() const { return requestHandler_; }
    const std::wstring& windowsUser() const { return windowsUser_; }
    // The user id the request handler is registered under.
    uid_t windowsUid() const { return windowsUid_; }
    const std::wstring& clientId() const { return clientId_; }
    std::uint32_t loginRefreshPeriod() const { return loginRefreshPeriod_; }
    std::uint32_t spaceRefreshPeriod() const { return spaceRefreshPeriod_; }
    std::uint32_t pingWaitPeriod() const { return pingWaitPeriod_; }

    // --- Online and offline ---

    // True goes online: proxy, connection check, log-in, client parameters and the WebDAV root,
    // server offset, space, synchronisation, and the connection-check thread. A failure goes
    // offline and passes on; while wantOnline is set a check thread keeps trying. False goes
    // offline; a check thread is started again while wantOnline is set. On the check thread the
    // offline switch is posted to the service thread rather than run.
    void online(bool value);
    // Whether the session is online.
    bool online() const { return online_.load(); }
    // The user wants online operation; the layer above writes it before it calls online(bool).
    std::atomic<bool> wantOnline{false};
    // False stops the synchronisation; true goes online first when needed, then starts it.
    void setSyncing(bool value);

    // Logs in unless the last log-in is less than loginRefreshPeriod ago (true when it did). A
    // refused log-in sets the matching status and passes on.
    bool login();
    // Probes the proxy when one is set (and nothing else), else the WebDAV root and the SOAP
    // endpoint that are known, each with the attempts. ESession::NoConnection for the first that
    // does not answer.
    void checkConnections(std::uint32_t attempts) const;
    // Asks for the space figures when the last answer is older than spaceRefreshPeriod; never
    // throws but thread interruption.
    void refreshSpace();
    // Run online(false) and applyProxy on the service thread.
    void postOffline();
    void postApplyProxy();

    // Gives the proxy of the session's user to the SOAP client and the WebDAV storage.
    void applyProxy();
    // The session's own client parameter, else the process-wide one (loaded when needed);
    // ESession::ClientParamNotFound when neither has it.
    std::wstring clientParam(ClientParamType key);

    // Whether a connection-check thread is held (it may have ended).
    bool hasCheckThread() const;

    // The connection-check thread's pauses while online and while offline (ms); tests shorten them.
    std::atomic<std::uint32_t> onlineCheckPeriod{DefaultOnlineCheckPeriod};
    std::atomic<std::uint32_t> offlineCheckPeriod{DefaultOfflineCheckPeriod};

    // --- Status ---

    // The last status stored; the layer above reads it directly.
    std::atomic<SessionStatus> status{SS_OFFLINE};
    // Any thread: stores the status at once and reports it on the service thread.
    void setStatus(SessionStatus value);
    // Service thread: stores the status and hands it to sessionStatusHandler.
    void notifyStatus(SessionStatus value);

    // --- Events; each connect replaces the handler of its kind, an empty function clears it ---

    void connectSessionStatus(SessionStatusHandler handler);
    // Service thread: reports SS_NO_SESSION, the session's last status, and lets the status
    // handler go, so that no later report follows it. The destructor does it first. An owner
    // that lets go of the session does it before, since the session may outlive that: a call of
    // its own further up the thread holds it (an event call to another process pumps messages),
    // and its end, heard only then, came after what the owner reported next.
    void endStatusReports();
    void connectUpdateStorageProgress(UpdateStorageProgressHandler handler);
    void connectLocalStateChanged(LocalStateChangedHandler handler);
    void connectSymbolicLinkChanged(SymbolicLinkChangedHandler handler);

    // --- Work that comes with the tray's features ---

    // True starts an upload of the logs, false ends the one in progress.
    void uploadLogs(bool value);
    // Clears the progress counters.
    void resetProgress();
    // Gives the user's cache settings to the file list, read as the session's user whoever calls.
    void applyCacheSettings();

    // --- Log upload ---
    // An upload pairs the log folder with a folder of the service's error-report area under a
    // temporary root name, excludes everything else, lets the engine upload the folder (with
    // copies of the state files and exports of the settings that leave out every secret) and
    // undoes it all when the engine reports SS_SYNCED or the caller ends it. A failure while it
    // is set up undoes what was done and passes on.

    // The root name of the remote folder while logs are uploaded.
    static constexpr const wchar_t* LogUploadRootName = L"Uploading logs";
    // Whether an upload of the logs is in progress.
    bool uploadingLogs() const { return bool(logUploadLink); }
    // For tests: the setup of the next upload fails right after its step (1 to 7: root name,
    // remote folder, child times, remote re-read, folder pair, exclusions, restart); 0: none.
    static void failLogUploadStepForTesting(int step);

    // --- Cache and transfer limits ---
    // The settings of the user the calling thread acts for. The readers never fail: the cache
    // mode reads a stored value of 3 or more, or a registry failure, as CACHEDEFAULT_NOCACHE; the
    // limit reads a failure as 15 MiB. The writers pass a registry failure on and then change
    // nothing else. The rate limits are the process-wide limiter's, shared by every session: they
    // read back as kept there (rounded down to a multiple of 100 bytes per second, below 100 as
    // 0, unlimited), and the stored values are not read back.

    static Sync::CacheDefaultSetting getCacheDefault();
    // Stores the mode and makes the file list work out its pending sets anew; the caller then
    // calls applyCacheSettings.
    void setCacheDefault(Sync::CacheDefaultSetting value);
    static std::uint64_t getCacheDefaultLimit();
    void setCacheDefaultLimit(std::uint64_t bytes);
    static std::uint64_t getUploadTxfrRateLimit();
    static void setUploadTxfrRateLimit(std::uint64_t bytesPerSecond);
    static std::uint64_t getDownloadTxfrRateLimit();
    static void setDownloadTxfrRateLimit(std::uint64_t bytesPerSecond);

    // --- Progress record: what has been transferred since the last synced state ---

    // The part of one running transfer already counted in the byte counters.
    struct FileProgress {
        std::uint64_t bytes = 0;
        // Sync::REMOTE_TO_LOCAL for a download, Sync::LOCAL_TO_REMOTE for an upload.
        std::int32_t direction = 0;
    };
    // Eighteen 32-bit words, in this order, for the layer above.
    struct ProgressSummary {
        std::int32_t status = 0;
        std::uint32_t filesDownloaded = 0;
        std::uint32_t filesToDownload = 0;
        std::uint32_t filesUploaded = 0;
        std::uint32_t filesToUpload = 0;
        // Pending updates of both sides that are not content transfers.
        std::uint32_t otherUpdates = 0;
        std::uint32_t secondsLeft = 0;
        std::int32_t percentDone = 0;
        std::uint32_t uploadRate = 0;
        std::uint32_t downloadRate = 0;
        std::uint64_t bytesDownloaded = 0;
        std::uint64_t bytesToDownload = 0;
        std::uint64_t bytesUploaded = 0;
        std::uint64_t bytesToUpload = 0;
    };
    static_assert(sizeof(ProgressSummary) == 18 * 4, "the summary is eighteen 32-bit words");
    // A rate meter gives an estimate of the time left only once its samples span more than this
    // share of its window.
    static constexpr double ESTIMATE_COVERAGE = 0.35;

    // The summary, under callbackLock; rates are those of the meters of the calling thread's user.
    ProgressSummary progress();
    // A copy of the file's entry, taken under callbackLock, so that any thread may ask; empty
    // when the file has no transfer in progress.
    boost::optional<FileProgress> findProgress(const boost::shared_ptr<Sync::File>& file);

    // --- Operations of the layer above (on the service thread, acting as its caller) ---

    std::wstring userId() const;
    std::wstring authToken() const;
    boost::shared_ptr<Sync::File> rootFile() const;
    // Sync::EFile::NotExists when no file has the id.
    boost::shared_ptr<Sync::File> fileById(const std::wstring& id) const;
    // A path on the mapped drive (its letter in either case), an absolute local path inside the
    // local root or a folder pair (Sync::EStorage::NotExists outside them), or a storage path
    // relative to the root. Sync::EFile::NotExists when no file has the path.
    boost::shared_ptr<Sync::File> fileByPath(const KoviUtils::WindowsPath& path) const;
    // Once the local side is loaded: the files with changes to carry over on either side, then
    // those waiting to be cached. Empty before.
    void dirty(std::set<boost::shared_ptr<Sync::File>>& files) const;
    bool fileDirty(const boost::shared_ptr<Sync::File>& file) const;
    void storageUpdatePending(std::set<boost::shared_ptr<Sync::File>>& files) const;
    void updatePending(std::set<boost::shared_ptr<Sync::File>>& files) const;
    // An empty file reads false and setting it does nothing. The setters apply to the file and
    // everything below it; clearing a wish stops the downloads of the unchanged files among them.
    bool wantCached(const boost::shared_ptr<Sync::File>& file) const;
    void wantCached(const boost::shared_ptr<Sync::File>& file, bool value);
    bool inheritWantCached(const boost::shared_ptr<Sync::File>& file) const;
    void inheritWantCached(const boost::shared_ptr<Sync::File>& file, bool value);
    bool cached(const boost::shared_ptr<Sync::File>& file) const;
    // Fetches the journal now and applies it.
    void loadJournal();
    // Re-reads the file's entry (recursive: and everything below it) on the local or the remote
    // side, each at the file's path on that side.
    void updateLocal(const boost::shared_ptr<Sync::File>& file, bool recursive);
    void updateRemote(const boost::shared_ptr<Sync::File>& file, bool recursive);
    // Bytes per second of the calling thread's user.
    std::uint64_t uploadTxfrRate() const;
    std::uint64_t downloadTxfrRate() const;
    // Stops the file's transfer and clears its cache wish (a failure of the latter is ignored).
    void cancelSync(const boost::shared_ptr<Sync::File>& file);
    // Folder pairs; synchronisation is paused while the set changes and restored on every way
    // out, also on failure.
    boost::shared_ptr<Sync::SymbolicLink> createSymbolicLink(const KoviUtils::UnixPath& remote,
                                                             const KoviUtils::WindowsPath& local, bool persistent);
    void symbolicLinkUnlink(const boost::shared_ptr<Sync::SymbolicLink>& link);
    boost::shared_ptr<Sync::SymbolicLinks> getSymbolicLinks() const { return symbolicLinks_; }
    // Maps the drive letter to the user's virtual drive with its label and icon, and gives the
    // label to the drive's volume queries; a failed mapping leaves the label as it was.
    void mapDrive(wchar_t drive, const std::wstring& label, const std::wstring& icon);
    // Tests stand for a mapped drive with this letter.
    void setDriveLetterForTesting(wchar_t letter) { driveMapping.drive = letter; }

private:
    Session(const std::wstring& windowsUser, const std::wstring& localRoot, const std::wstring& login,
            const std::wstring& password, const std::wstring& serviceUrl, const std::wstring& clientId);

    // Connects the engine's signals and progress callbacks; needs the session's shared pointer.
    void wire();
    // A slot that posts the handler, bound weakly to the session, to the messager.
    boost::function<void()> throughMessager(void (Session::*handler)());

    // Going offline; on the session's check thread it is posted instead.
    void goOffline();
    // Starts the connection-check thread unless one is held. After a failed attempt or a lost
    // connection the thread pauses first, so that a refused log-in is not repeated at once.
    void startCheckThread(bool pauseFirst);
    void checkConnectionThread(bool pauseFirst);
    // Whether the calling thread is this session's connection-check thread.
    bool onCheckThread() const;

    // The engine's signals (on the service thread).
    void onLoading();
    void onLoaded();
    void onSyncing();
    void onSynced();
    void onStopped();
    void onPaymentRequired();
    void onNoSpace();
    // Stops the synchronisation after the service refused more data.
    void halt();
    // A halt's status stands while the engine it stopped stays stopped.
    bool haltedStatus() const;

    // Events (on the service thread).
    void onFileChanged(const boost::shared_ptr<Sync::File>& file);
    void onSymbolicLinksChanged();
    static void relayProgress(const boost::weak_ptr<Session>& session,
                              const boost::weak_ptr<ProgressMessager>& messager,
                              const Sync::Actions::ProgressData& record);
    void handleProgress(const Sync::Actions::ProgressData& record);

    // Members, in the order they are built; destroyed in reverse, the token last.
    KoviUtils::ScopedHandle userToken_;
    std::wstring clientId_;
    std::atomic<bool> online_{false};
    boost::shared_ptr<Sync::RemoteStorageService> remoteStorageService_;
    boost::shared_ptr<Sync::SymLinkStorage> localStorage_;
    boost::shared_ptr<Sync::RemoteStorage> remoteStorage_;
    boost::shared_ptr<Sync::FileList> fileList_;
    boost::shared_ptr<Sync::StateUpdater<Sync::Remote>> remoteUpdater_;
    boost::shared_ptr<Sync::StateUpdater<Sync::Local>> localUpdater_;
    boost::shared_ptr<Sync::SymbolicLinks> symbolicLinks_;
    boost::shared_ptr<Sync::SynchronizationService> syncService_;
    boost::shared_ptr<Sync::CachedStorage> cachedStorage_;
    std::wstring windowsUser_;
    uid_t windowsUid_ = 0;
    boost::shared_ptr<MrxCallback> requestHandler_;
    DriveMapping driveMapping;
    // Guards the pointer (not the thread): the service thread replaces it while the check thread
    // may look at it.
    mutable boost::mutex checkThreadLock;
    boost::shared_ptr<boost::thread> checkThread;
    std::atomic<DWORD> lastLoginTick{0};
    std::atomic<DWORD> lastSpaceTick{0};
    boost::shared_ptr<KoviUtils::Messager> messager;
    boost::shared_ptr<ProgressMessager> progressMessager;
    std::uint32_t loginRefreshPeriod_ = DefaultLoginRefreshPeriod;
    std::uint32_t spaceRefreshPeriod_ = DefaultSpaceRefreshPeriod;
    std::uint32_t pingWaitPeriod_ = DefaultPingWaitPeriod;
    std::set<boost::signals2::connection> engineConnections;
    boost::recursive_mutex callbackLock;
    SessionStatusHandler sessionStatusHandler;
    UpdateStorageProgressHandler updateStorageProgressHandler;
    LocalStateChangedHandler localStateChangedHandler;
    SymbolicLinkChangedHandler symbolicLinkChangedHandler;
    // Written by going online (perhaps on the check thread), read by clientParam on any thread.
    mutable boost::mutex clientParamsLock;
    ClientParams clientParams;
    Sync::Actions::ProgressCallback progressRelay;
    boost::shared_ptr<LogUploadLink> logUploadLink;

    // --- Progress record and operations (helpers and counters) ---

    // The counting part of handleProgress (callbackLock held).
    void countProgress(const Sync::Actions::ProgressData& record);
    // Stops the downloads of unchanged files whose wish was cleared and reports each file's
    // change to the local-state handler.
    void cancelUnwanted(const std::set<boost::shared_ptr<Sync::File>>& files, bool value);
    // Runs the change of the folder-pair set with synchronisation paused.
    void withSyncPaused(const boost::function<void()>& change);

    // Guarded by callbackLock; changed only on the service thread.
    std::uint32_t filesUploaded = 0;
    std::uint32_t filesDownloaded = 0;
    std::uint64_t bytesUploaded = 0;
    std::uint64_t bytesDownloaded = 0;
    std::map<boost::shared_ptr<Sync::File>, FileProgress> fileProgress;
};
