#include "KoviCore/Session/Session.h"

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/make_shared.hpp>

#include "KoviCore/Cache/CachedStorage.h"
#include "KoviCore/Remote/InternetCheckConnection.h"
#include "KoviCore/Remote/RemoteStorage.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "KoviUtility/Guards.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/Messager.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/TickCount.h"

namespace ERemote = Sync::ERemoteStorageService;

namespace {

// The session whose connection-check thread the calling thread is, if any.
thread_local const Session* checkThreadOwner = nullptr;

// Acts as the token's user until the scope ends, then as the thread's own identity again.
// Throws when either token cannot be had or the user cannot be acted as.
class ActingAsUser {
public:
    explicit ActingAsUser(HANDLE token)
    {
        KoviUtils::OpenCurrentToken(own_);
        if (!::ImpersonateLoggedOnUser(token))
            KOVI_THROW(KoviException(L"Cannot act as the session's user", static_cast<std::int32_t>(GetLastError())));
    }
    ~ActingAsUser() { ::ImpersonateLoggedOnUser(own_.get()); }
    ActingAsUser(const ActingAsUser&) = delete;
    ActingAsUser& operator=(const ActingAsUser&) = delete;

private:
    KoviUtils::ScopedHandle own_;
};

} // namespace

bool Session::onCheckThread() const
{
    return checkThreadOwner == this;
}

void Session::online(bool value)
{
    if (!value) {
        goOffline();
        return;
    }
    try {
        // The check thread runs because the user wants to be online; it must not bring that
        // wish back after the user (or the teardown) withdrew it while it was trying.
        if (!onCheckThread())
            wantOnline = true;
        applyProxy();
        checkConnections(1);
        login();
        ClientParams params = remoteStorageService_->GetClientParameters();
        {
            boost::lock_guard<boost::mutex> lock(clientParamsLock);
            clientParams.swap(params);
        }
        // The storage's fields are read without a lock by whatever thread uses the storage:
        // written only when they change, which is the first time.
        const std::wstring davUrl = clientParam(Sync::RemoteStorageService::DAV_URL);
        if (remoteStorage_->baseUrl != davUrl)
            remoteStorage_->baseUrl = davUrl;
        remoteStorage_->GetServerOffset(true);
        refreshSpace();
        cachedStorage_->setOnline(true);
        online_ = true;
        setSyncing(true);
        startCheckThread(false);
    } catch (const boost::thread_interrupted&) {
        // Only an offline switch or the teardown interrupts the check thread, and either undoes
        // what this attempt set.
        throw;
    } catch (const KoviException&) {
        KoviUtils::runGuarded(KOVI_HERE, [this] { goOffline(); });
        throw;
    } catch (...) {
        KoviUtils::runGuarded(KOVI_HERE, [this] { goOffline(); });
        KOVI_THROW(KoviException(KoviUtils::UnexpectedErrorMessage, 0));
    }
}

void Session::goOffline()
{
    // The check thread cannot wait for itself: the service thread does the switch, and starts a
    // fresh check thread while the user wants to be online.
    if (onCheckThread()) {
        postOffline();
        return;
    }
    boost::shared_ptr<boost::thread> thread;
    {
        boost::lock_guard<boost::mutex> lock(checkThreadLock);
        thread.swap(checkThread);
    }
    if (thread)
        KoviUtils::InterruptAndJoin(*thread, __FILE__, __LINE__);
    syncService_->tasks().interruptAll();
    remoteStorageService_->clearSpaceFigures();
    cachedStorage_->setOnline(false);
    setSyncing(false);
    online_ = false;
    setStatus(SS_OFFLINE);
    if (wantOnline)
        startCheckThread(true);
}

void Session::startCheckThread(bool pauseFirst)
{
    // Going online on the check thread: that thread is the one to keep, even when an offline
    // switch on the service thread has already taken it out to end it.
    if (onCheckThread())
        return;
    boost::lock_guard<boost::mutex> lock(checkThreadLock);
    if (!checkThread)
        checkThread = boost::make_shared<boost::thread>([this, pauseFirst] { checkConnectionThread(pauseFirst); });
}

bool Session::hasCheckThread() const
{
    boost::lock_guard<boost::mutex> lock(checkThreadLock);
    return static_cast<bool>(checkThread);
}

void Session::setSyncing(bool value)
{
    if (!value) {
        syncService_->stop();
        return;
    }
    if (!online_)
        online(true);
    syncService_->start();
}

bool Session::login()
{
    const DWORD last = lastLoginTick;
    if (last != 0 && static_cast<DWORD>(GetTickCount() - last) <= loginRefreshPeriod_)
        return false;
    try {
        remoteStorageService_->GetAuthToken();
    } catch (const ERemote::NoUsername&) {
        setStatus(SS_NOTLOGGEDIN);
        throw;
    } catch (const ERemote::NoPassword&) {
        setStatus(SS_NOTLOGGEDIN);
        throw;
    } catch (const ERemote::LoginInvalid&) {
        setStatus(SS_LOGIN_INVALID);
        throw;
    } catch (const ERemote::AccountLocked&) {
        setStatus(SS_ACCOUNT_LOCKED);
        throw;
    } catch (const ERemote::ServiceUnavailable&) {
        setStatus(SS_SERVICE_UNAVAILABLE);
        throw;
    } catch (const ERemote::UpdateSoftware&) {
        setStatus(SS_UPDATE_SOFTWARE);
        throw;
    } catch (const ERemote::PermissionDenied&) {
        setStatus(SS_PERMISSION_DENIED);
        throw;
    } catch (const ERemote::NotFound&) {
        setStatus(SS_NOT_FOUND);
        throw;
    } catch (const ERemote::BadName&) {
        setStatus(SS_BAD_NAME);
        throw;
    } catch (const ERemote::Timeout&) {
        setStatus(SS_TIMEOUT);
        throw;
    } catch (const ERemote::Configuration&) {
        // An endpoint that is no usable URL, or one that would carry the credentials off the
        // machine in the clear: the server address is what the user must fix.
        setStatus(SS_BAD_NAME);
        throw;
    } catch (const ERemote::Unknown& error) {
        error.log(KOVI_LOG_SITE);
        KOVI_THROW(ESession::NoConnection(L"Rethrowing ERemoteStorageService::Unknown as ESession::NoConnection",
                                          remoteStorageService_->ServiceUrl()));
    }
    lastLoginTick = GetTickCount();
    return true;
}

void Session::checkConnections(std::uint32_t attempts) const
{
    std::wstring proxyHost;
    std::uint16_t proxyPort = 0;
    obtainProxy(proxyHost, proxyPort);
    if (!proxyHost.empty() && proxyPort != 0) {
        // Through a proxy the endpoints are the proxy's business.
        if (!checkConnection(proxyHost, proxyPort, attempts, pingWaitPeriod_))
            KOVI_THROW(ESession::NoConnection(L"No proxy server connection", proxyHost, proxyPort));
        return;
    }
    const auto probe = [&](const std::wstring& url, const wchar_t* text) {
        if (url.empty())
            return;
        std::wstring scheme, host;
        std::uint16_t port = 0;
        crackUrl(url, scheme, host, port);
        if (!checkConnection(host, port, attempts, pingWaitPeriod_))
            KOVI_THROW(ESession::NoConnection(text, url));
    };
    probe(remoteStorage_->url(), L"No WebDav connection");
    probe(remoteStorageService_->ServiceUrl(), L"No SOAP connection");
}

void Session::refreshSpace()
{
    const DWORD last = lastSpaceTick;
    if (last != 0 && static_cast<DWORD>(GetTickCount() - last) <= spaceRefreshPeriod_)
        return;
    try {
        remoteStorageService_->GetSpaceUsage();
        lastSpaceTick = GetTickCount();
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
    }
}

void Session::postOffline()
{
    const boost::weak_ptr<Session> self = weak_from_this();
    KoviUtils::postToMessager(messager, [self] {
        if (const boost::shared_ptr<Session> session = self.lock())
            session->online(false);
    });
}

void Session::postApplyProxy()
{
    const boost::weak_ptr<Session> self = weak_from_this();
    KoviUtils::postToMessager(messager, [self] {
        if (const boost::shared_ptr<Session> session = self.lock())
            session->applyProxy();
    });
}

void Session::checkConnectionThread(bool pauseFirst)
{
    checkThreadOwner = this;
    try {
        ActingAsUser acting(userToken_.get());
        // Each refused log-in ends the thread and the offline switch starts the next one: without
        // this pause the service would be asked again as fast as it answers, for as long as the
        // user wants to be online.
        if (pauseFirst)
            boost::this_thread::sleep(boost::posix_time::milliseconds(offlineCheckPeriod.load()));
        for (;;) {
            try {
                checkConnections(3);
                if (login())
                    remoteStorage_->GetServerOffset(true);
                refreshSpace();
                if (!online_)
                    online(true);
            } catch (const boost::thread_interrupted&) {
                throw;
            } catch (const ESession::NoConnection&) {
                setStatus(SS_NO_CONNECTION);
                postApplyProxy();
                if (online_) {
                    postOffline();
                    throw;
                }
            } catch (const ERemote::Exception&) {
                throw;
            } catch (const KoviException& error) {
                error.log(KOVI_LOG_SITE);
            }
            boost::this_thread::sleep(
                boost::posix_time::milliseconds(online_ ? onlineCheckPeriod.load() : offlineCheckPeriod.load()));
        }
    } catch (const boost::thread_interrupted&) {
    } catch (const KoviException& error) {
        error.log(KOVI_LOG_SITE);
        postOffline();
    } catch (...) {
        KoviUtils::MakeException(KOVI_HERE, 0, KoviUtils::UnexpectedErrorMessage).log(KOVI_LOG_SITE);
        postOffline();
    }
    checkThreadOwner = nullptr;
}

void Session::applyProxy()
{
    ActingAsUser acting(userToken_.get());
    std::wstring host;
    std::uint16_t port = 0;
    obtainProxy(host, port);
    remoteStorageService_->setProxy(host, port);
    // Read without a lock by the storage's users (transfers may be running): written only when
    // the user's choice changed.
    if (remoteStorage_->proxyHost != host)
        remoteStorage_->proxyHost = host;
    if (remoteStorage_->proxyPort != port)
        remoteStorage_->proxyPort = port;
}

std::wstring Session::clientParam(ClientParamType key)
{
    // The session's address may be one its user chose: it fills the machine's parameters only
    // when it is the machine's own.
    loadMachineClientParams(remoteStorageService_->ServiceUrl());
    {
        boost::lock_guard<boost::mutex> lock(clientParamsLock);
        const auto found = clientParams.find(key);
        if (found != clientParams.end())
            return found->second;
    }
    return clientParamGlobal(key);
}
