#include "KoviCore/Service/KoviSession.h"

#include <boost/thread/exceptions.hpp>

#include <map>
#include <mutex>

#include "KoviCore/Service/KoviSessionFrame.h"
#include "KoviCore/Session/Session.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/Messager.h"
#include "KoviUtility/ScopeGuard.h"
#include "KoviUtility/Settings.h"
#include "Platform/Security/Token.h"

using Platform::Com::ComPtr;

namespace {

using InstanceMap = std::map<uid_t, ComPtr<IKoviSession>>;

std::recursive_mutex& instanceLock()
{
    static std::recursive_mutex lock;
    return lock;
}

InstanceMap& instances()
{
    static InstanceMap map;
    return map;
}

std::atomic<bool> shuttingDown{false};
std::atomic<DWORD> shutdownPumpTime{2000};

// The caller of the current call: the peer over the socket, else the user the thread acts as.
uid_t callerUid()
{
    if (const auto caller = Platform::Com::CurrentCaller())
        return caller->uid;
    return Platform::CurrentThreadIdentity()->uid;
}

// Runs the rest of a scope as another user (the token given) or as the service itself (no
// token), and puts the thread back as it was at the end, whatever it acted as before.
class ActAs {
public:
    explicit ActAs(HANDLE token)
    {
        if (Platform::IsImpersonating())
            OpenThreadToken(GetCurrentThread(), TOKEN_ALL_ACCESS, TRUE, &saved_);
        if (token)
            ImpersonateLoggedOnUser(token);
        else
            RevertToSelf();
    }
    ~ActAs()
    {
        RevertToSelf();
        if (saved_) {
            ImpersonateLoggedOnUser(saved_);
            CloseHandle(saved_);
        }
    }
    ActAs(const ActAs&) = delete;
    ActAs& operator=(const ActAs&) = delete;

private:
    HANDLE saved_ = nullptr;
};

// Runs a step whose failure must not stop the caller; only a thread interruption passes.
template <class Step>
void swallowing(Step&& step)
{
    try {
        step();
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
    }
}

} // namespace

CKoviSession::CKoviSession(uid_t owner) : ownerUid_(owner)
{
    KoviUtils::OpenCurrentToken(userToken_);
}

CKoviSession::~CKoviSession() = default;

// ---- instances ----------------------------------------------------------------------------------

ComPtr<IKoviSession> CKoviSession::Instance()
{
    std::lock_guard<std::recursive_mutex> lock(instanceLock());
    const HRESULT impersonated = CoImpersonateClient();
    auto revert = KoviUtils::MakeGuard([] { CoRevertToSelf(); });
    if (FAILED(impersonated) && impersonated != RPC_E_CALL_COMPLETE)
        throw KoviUtils::MakeException(KOVI_HERE, impersonated, L"Unexpected error");

    const uid_t key = callerUid();
    InstanceMap& map = instances();
    if (auto found = map.find(key); found != map.end())
        return found->second;

    ComPtr<CKoviSession> made;
    HRESULT hr = Platform::Com::CreateComObject(&made, key);
    if (FAILED(hr))
        AtlThrow(hr);
    ComPtr<IKoviSession> session;
    hr = made.As(&session);
    if (FAILED(hr))
        AtlThrow(hr);
    // Not in the map yet: this release finds no entry to remove.
    made.Reset();
    map[key] = session;
    return session;
}

ULONG CKoviSession::Release()
{
    if (shuttingDown && !shutdownDone_)
        serviceStopTeardown();

    // Released after the lock, so that the destruction it brings does not run under it.
    ComPtr<IKoviSession> mapEntry;
    ULONG count = 0;
    {
        // Under the lock, so that a creation cannot take the map's reference between this
        // count and the removal of the entry.
        std::lock_guard<std::recursive_mutex> lock(instanceLock());
        count = InternalRelease();
        if (count == 1 && !shutdownDone_) {
            InstanceMap& map = instances();
            auto entry = map.find(ownerUid_);
            if (entry != map.end() && entry->second.Get() == static_cast<IKoviSession*>(this)) {
                mapEntry = std::move(entry->second);
                map.erase(entry);
            }
        }
    }
    if (count == 0)
        destroy();
    return count;
}

void CKoviSession::clearSessions()
{
    try {
        InstanceMap copy;
        {
            std::lock_guard<std::recursive_mutex> lock(instanceLock());
            copy = instances();
            instances().clear();
        }
        shuttingDown = true;
        // Each release is the object's first since the flag: it runs the teardown.
        copy.clear();
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
    }
}

void CKoviSession::serviceStopTeardown()
{
    shutdownDone_ = true;
    // The teardown calls out (events, messages): it keeps the object alive until it is done.
    InternalAddRef();
    auto hold = KoviUtils::MakeGuard([this] { InternalRelease(); });
    try {
        {
            ActAs owner(userToken_.get());
            // Its end is heard before the shutdown, even where the session outlives this.
            if (session_)
                session_->endStatusReports();
            session_.reset();
        }
        fireServiceShutdown();
        KoviUtils::WaitPumpingMessages(shutdownPumpTime);
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        KoviCom::CurrentFailureAsKoviException().log(KoviUtils::LogSite(&KoviUtils::DebugLogger::instance(), KOVI_HERE));
    }
    // Clients may still hold references: they now reach a dead object rather than freed memory,
    // and other processes lose theirs.
    disconnected_ = true;
    CoDisconnectObject(static_cast<IKoviSession*>(this), 0);
    CoDisconnectObject(&events_, 0);
}

void CKoviSession::FinalRelease()
{
    try {
        ActAs owner(userToken_.get());
        session_.reset();
        KoviUtils::LogSite(&KoviUtils::DebugLogger::instance(), KOVI_HERE).log(0, L"KoviSession object destroyed");
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        KoviCom::CurrentFailureAsKoviException().log(KoviUtils::LogSite(&KoviUtils::DebugLogger::instance(), KOVI_HERE));
    }
}

void CKoviSession::setShutdownPumpTime(DWORD milliseconds)
{
    shutdownPumpTime = milliseconds;
}

std::size_t CKoviSession::instanceCountForTesting()
{
    std::lock_guard<std::recursive_mutex> lock(instanceLock());
    return instances().size();
}

void CKoviSession::attachSessionForTesting(boost::shared_ptr<Session> session)
{
    session_ = std::move(session);
}

void CKoviSession::resetShutdownForTesting()
{
    shuttingDown = false;
}

// ---- construction -------------------------------------------------------------------------------

HRESULT CKoviSession::FinalConstruct()
{
    return KoviCom::CallFrame(
        KOVI_HERE,
        [this] {
            windowsUser_ = KoviUtils::GetUserNameW();
            KoviUtils::Settings settings;
            swallowing([&] { clientId_ = settings.ClientId.get(); });
            if (clientId_.empty()) {
                swallowing([&] {
                    // A machine setting: written as the service, not as the caller.
                    ActAs service(nullptr);
                    GUID guid{};
                    const HRESULT made = CoCreateGuid(&guid);
                    if (FAILED(made))
                        AtlThrow(made);
                    wchar_t text[40] = {};
                    StringFromGUID2(guid, text, 40);
                    clientId_ = text;
                    settings.ClientId.set(clientId_);
                });
            }
            swallowing([&] { webServiceUrl_ = settings.WebServiceUrl.get(); });
            swallowing([&] { storeShareDrive(settings.Drive.get()); });
            if (!webServiceUrl_.empty())
                Session::loadMachineClientParams(webServiceUrl_);
            return S_OK;
        },
        &KoviCom::SessionFailure);
}

// ---- the frame ----------------------------------------------------------------------------------

HRESULT CKoviSession::admit() const
{
    const uid_t caller = callerUid();
    if (caller != ownerUid_ && caller != 0)
        return E_ACCESSDENIED;
    if (disconnected_)
        return RPC_E_DISCONNECTED;
    return S_OK;
}

namespace {

// The body of a member whose work is not built yet.
HRESULT notBuilt()
{
    return E_NOTIMPL;
}

// Clears an out VARIANT if there is one.
auto clearing(VARIANT* value)
{
    return [value] {
        if (value)
            *value = VARIANT();
    };
}

} // namespace

// ---- members, in the order of the interface -----------------------------------------------------

HRESULT CKoviSession::get_FileById(BSTR, VARIANT*)
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::get_FileByPath(BSTR, VARIANT*)
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::get_Conflicts(BSTR, VARIANT_BOOL, SAFEARRAY*)
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::get_Dirty(SAFEARRAY*)
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::get_RootFile(VARIANT*)
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::LoadJournal()
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::get_ProxySetting(::ProxySetting*)
{
    return frame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::put_ProxySetting(::ProxySetting)
{
    return frame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::get_ProxyHost(BSTR*)
{
    return frame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::put_ProxyHost(BSTR)
{
    return frame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::get_ProxyPort(UINT*)
{
    return frame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::put_ProxyPort(UINT)
{
    return frame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::SymbolicLinkCreate(BSTR, BSTR, VARIANT* link)
{
    return sessionFrame(KOVI_HERE, clearing(link), notBuilt);
}

HRESULT CKoviSession::get_SymbolicLinks(SAFEARRAY* value)
{
    return sessionFrame(
        KOVI_HERE,
        [value] {
            if (value)
                *value = SAFEARRAY();
        },
        notBuilt);
}

HRESULT CKoviSession::get_SymbolicLinkByHandle(LONG, VARIANT* link)
{
    return sessionFrame(KOVI_HERE, clearing(link), notBuilt);
}

HRESULT CKoviSession::get_SymbolicLinkByLocalPath(BSTR, VARIANT* link)
{
    return sessionFrame(KOVI_HERE, clearing(link), notBuilt);
}

HRESULT CKoviSession::get_SymbolicLinkByRemotePath(BSTR, VARIANT* link)
{
    return sessionFrame(KOVI_HERE, clearing(link), notBuilt);
}

HRESULT CKoviSession::get_CompileTime(VARIANT*)
{
    return frame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::get_CompileVersion(BSTR*)
{
    return frame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::get_UploadLogs(VARIANT_BOOL*)
{
    return frame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::put_UploadLogs(VARIANT_BOOL)
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::get_CacheDefault(CacheDefaultSetting*)
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::put_CacheDefault(CacheDefaultSetting)
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::get_CacheDefaultLimit(ULONGLONG*)
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::put_CacheDefaultLimit(ULONGLONG)
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::get_UploadTxfrRateLimit(ULONGLONG*)
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::put_UploadTxfrRateLimit(ULONGLONG)
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::get_DownloadTxfrRateLimit(ULONGLONG*)
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::put_DownloadTxfrRateLimit(ULONGLONG)
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::get_Progress(SAFEARRAY*)
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::get_StorageUpdatePending(UINT, SAFEARRAY*)
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

HRESULT CKoviSession::get_UpdatePending(UINT, SAFEARRAY*)
{
    return sessionFrame(KOVI_HERE, notBuilt);
}

// Without impersonation: a lookup by reference in the caller's own session.
HRESULT CKoviSession::get_File(ULONGLONG, VARIANT*)
{
    if (const HRESULT refused = admit(); FAILED(refused))
        return refused;
    return notBuilt();
}
