// The session object's events: its connection point, the preferences, the fires, the core
// session's notifications passed on to the clients' sinks, and the pruning of dead sinks.

#include "KoviCore/Service/KoviSessionEvents.h"

#include <boost/thread/exceptions.hpp>

#include <new>

#include "KoviCore/Service/FailureLadders.h"
#include "KoviCore/Service/KoviSession.h"
#include "KoviCore/Session/Session.h"
#include "KoviCore/Sync/ProgressData.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/Messager.h"
#include "Platform/Win32/Threads.h"

using Platform::Com::ComPtr;
using Platform::Com::Variant;

namespace {

// A subscription without a preference gets every event.
constexpr LONG AllEvents = EVENTPREFERENCE_SESSION | EVENTPREFERENCE_LOCAL | EVENTPREFERENCE_STORAGE;

enum EventDispid : DISPID {
    DispidSessionStatus = 1,
    DispidUpdateStorageProgress = 2,
    DispidServiceShutdown = 3,
    DispidSymbolicLinkChanged = 4,
    DispidLocalStateChanged = 5,
};

// The Win32 code that an HRESULT carries in its low word: RPC_S_SERVER_UNAVAILABLE means the
// sink's process is gone.
bool sinkProcessGone(HRESULT result)
{
    return (static_cast<DWORD>(result) & 0xFFFF) == RPC_S_SERVER_UNAVAILABLE;
}

} // namespace

// ---- the connection point -----------------------------------------------------------------------

template <class Owner>
CProxyIKoviSessionEvents<Owner>::CProxyIKoviSessionEvents(Owner& owner)
    : owner_(owner), ownerThread_(GetCurrentThreadId()), queue_(KoviUtils::Messager::create())
{
}

template <class Owner>
CProxyIKoviSessionEvents<Owner>::~CProxyIKoviSessionEvents()
{
    // Jobs still queued hold the owner, so none is left when it is destroyed; the window goes
    // with it.
    queue_->destroyWindow();
    // Released one by one, the array emptied first: a sink's release may call out.
    std::vector<ComPtr<IKoviSessionEvents>> sinks;
    sinks.swap(sinks_);
    sinks.clear();
}

template <class Owner>
HRESULT CProxyIKoviSessionEvents<Owner>::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_IConnectionPoint))
        return E_NOINTERFACE;
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
}

template <class Owner>
ULONG CProxyIKoviSessionEvents<Owner>::AddRef()
{
    return static_cast<IKoviSession&>(owner_).AddRef();
}

template <class Owner>
ULONG CProxyIKoviSessionEvents<Owner>::Release()
{
    return static_cast<IKoviSession&>(owner_).Release();
}

template <class Owner>
HRESULT CProxyIKoviSessionEvents<Owner>::GetConnectionInterface(IID* iid)
{
    if (const HRESULT refused = owner_.admit(); FAILED(refused))
        return refused;
    if (!iid)
        return E_POINTER;
    *iid = IID_IKoviSessionEvents;
    return S_OK;
}

template <class Owner>
HRESULT CProxyIKoviSessionEvents<Owner>::GetConnectionPointContainer(IConnectionPointContainer** container)
{
    if (const HRESULT refused = owner_.admit(); FAILED(refused))
        return refused;
    if (!container)
        return E_POINTER;
    *container = static_cast<IConnectionPointContainer*>(&owner_);
    (*container)->AddRef();
    return S_OK;
}

template <class Owner>
HRESULT CProxyIKoviSessionEvents<Owner>::Advise(IUnknown* sink, DWORD* cookie)
{
    if (cookie)
        *cookie = 0;
    // Another user must not hear this user's events.
    if (const HRESULT refused = owner_.admit(); FAILED(refused))
        return refused;
    if (!sink || !cookie)
        return E_POINTER;
    ComPtr<IKoviSessionEvents> events;
    if (FAILED(sink->QueryInterface(IID_IKoviSessionEvents, reinterpret_cast<void**>(events.GetAddressOf()))) ||
        !events)
        return CONNECT_E_CANNOTCONNECT;
    // The query may have served other calls while it waited for the sink's process: the array
    // is looked at only now.
    std::size_t position = 0;
    while (position < sinks_.size() && sinks_[position])
        ++position;
    try {
        if (position == sinks_.size())
            sinks_.emplace_back();
    } catch (const std::bad_alloc&) {
        return CONNECT_E_ADVISELIMIT;
    }
    sinks_[position] = std::move(events);
    *cookie = static_cast<DWORD>(position + 1);
    return S_OK;
}

template <class Owner>
HRESULT CProxyIKoviSessionEvents<Owner>::Unadvise(DWORD cookie)
{
    if (const HRESULT refused = owner_.admit(); FAILED(refused))
        return refused;
    return remove(cookie);
}

template <class Owner>
HRESULT CProxyIKoviSessionEvents<Owner>::remove(DWORD cookie)
{
    if (cookie == 0 || cookie > sinks_.size() || !sinks_[cookie - 1])
        return CONNECT_E_NOCONNECTION;
    ComPtr<IKoviSessionEvents> gone = std::move(sinks_[cookie - 1]);
    sinks_[cookie - 1].Reset();
    // The next sink at this position is another subscription: it must not inherit this one's
    // filter.
    preferences_.erase(cookie);
    gone.Reset();
    return S_OK;
}

template <class Owner>
void CProxyIKoviSessionEvents<Owner>::setPreference(DWORD cookie, LONG bits)
{
    preferences_[cookie] = bits;
}

template <class Owner>
LONG CProxyIKoviSessionEvents<Owner>::preferenceOf(IKoviSessionEvents* sink) const
{
    DWORD cookie = 0;
    for (std::size_t i = 0; i < sinks_.size(); ++i)
        if (sinks_[i].Get() == sink) {
            cookie = static_cast<DWORD>(i + 1);
            break;
        }
    const auto found = preferences_.find(cookie);
    return found == preferences_.end() ? AllEvents : found->second;
}

template <class Owner>
HRESULT CProxyIKoviSessionEvents<Owner>::fire(DISPID dispid, LONG bit, const std::vector<Variant>& arguments)
{
    const std::size_t count = sinks_.size();
    HRESULT result = S_OK;
    for (std::size_t i = 0; i < count; ++i) {
        // An unadvise served during an earlier sink's call may have emptied this position.
        if (i >= sinks_.size() || !sinks_[i])
            continue;
        const ComPtr<IKoviSessionEvents> sink = sinks_[i];
        if (!(preferenceOf(sink.Get()) & bit))
            continue;
        // Automation takes the arguments last one first; each sink gets its own copy.
        DISPPARAMS params;
        params.rgvarg.assign(arguments.rbegin(), arguments.rend());
        Variant answer;
        result = sink->Invoke(dispid, GUID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &answer, nullptr,
                              nullptr);
        answer.Clear();
    }
    return result;
}

template <class Owner>
HRESULT CProxyIKoviSessionEvents<Owner>::Fire_OnSessionStatus(SessionStatus status)
{
    return fire(DispidSessionStatus, EVENTPREFERENCE_SESSION, {Variant::I4(status)});
}

template <class Owner>
HRESULT CProxyIKoviSessionEvents<Owner>::Fire_OnUpdateStorageProgress(
    const VARIANT& file, SyncActionType type, SyncActionStatus status, signed char progress, ULONG totalLow,
    ULONG totalHigh, ULONG rateLow, ULONG rateHigh, ULONG doneLow, ULONG doneHigh, DirtyDirection direction,
    const BSTR& localPath, const BSTR& remotePath, const BSTR& localFullPath, const BSTR& remoteFullPath)
{
    return fire(DispidUpdateStorageProgress, EVENTPREFERENCE_STORAGE,
                {file, Variant::I4(type), Variant::I4(status), Variant::I1(progress), Variant::UI4(totalLow),
                 Variant::UI4(totalHigh), Variant::UI4(rateLow), Variant::UI4(rateHigh), Variant::UI4(doneLow),
                 Variant::UI4(doneHigh), Variant::I4(direction), Variant::Bstr(localPath), Variant::Bstr(remotePath),
                 Variant::Bstr(localFullPath), Variant::Bstr(remoteFullPath)});
}

template <class Owner>
HRESULT CProxyIKoviSessionEvents<Owner>::Fire_OnServiceShutdown()
{
    return fire(DispidServiceShutdown, EVENTPREFERENCE_SESSION, {});
}

template <class Owner>
HRESULT CProxyIKoviSessionEvents<Owner>::Fire_OnSymbolicLinkChanged()
{
    return fire(DispidSymbolicLinkChanged, EVENTPREFERENCE_SESSION, {});
}

template <class Owner>
HRESULT CProxyIKoviSessionEvents<Owner>::Fire_OnLocalStateChanged(SyncActionType type, const BSTR& oldLocalPath,
                                                                  const BSTR& oldLocalFullPath,
                                                                  const BSTR& newLocalPath)
{
    return fire(DispidLocalStateChanged, EVENTPREFERENCE_LOCAL,
                {Variant::I4(type), Variant::Bstr(oldLocalPath), Variant::Bstr(oldLocalFullPath),
                 Variant::Bstr(newLocalPath)});
}

template <class Owner>
void CProxyIKoviSessionEvents<Owner>::prune(SessionStatus status)
{
    // The size is read again at every step: the probe may serve calls that change the array.
    for (std::size_t i = 0; i < sinks_.size(); ++i) {
        const ComPtr<IKoviSessionEvents> sink = sinks_[i];
        if (!sink)
            continue;
        HRESULT result = E_FAIL;
        ComPtr<IKoviSessionEvents> events;
        if (SUCCEEDED(sink.As(&events)) && events)
            result = events->OnSessionStatus(status);
        if (!sinkProcessGone(result))
            continue;
        DWORD cookie = 0;
        for (std::size_t j = 0; j < sinks_.size(); ++j)
            if (sinks_[j] == sink) {
                cookie = static_cast<DWORD>(j + 1);
                break;
            }
        remove(cookie);
    }
}

template <class Owner>
bool CProxyIKoviSessionEvents<Owner>::onOwnerThread() const
{
    return GetCurrentThreadId() == ownerThread_;
}

template <class Owner>
void CProxyIKoviSessionEvents<Owner>::post(boost::function0<void> job)
{
    queue_->postMessage(std::move(job));
}

template class CProxyIKoviSessionEvents<CKoviSession>;

// ---- the session object's side ------------------------------------------------------------------

namespace {

ULONG low(std::uint64_t value)
{
    return static_cast<ULONG>(value & 0xFFFFFFFFu);
}

ULONG high(std::uint64_t value)
{
    return static_cast<ULONG>(value >> 32);
}

// Allocation failures while the arguments are built leave as the ATL exception of the runtime.
template <class Build>
auto building(Build build)
{
    try {
        return build();
    } catch (const std::bad_alloc&) {
        AtlThrow(E_OUTOFMEMORY);
    }
}

} // namespace

// A notification's fire runs on the object's thread: at once when the notification arrived
// there, else posted to it with the object held until it ran. A posted fire throws nothing (it
// runs from the message loop): its failure is logged. Once the object is torn down a posted
// fire does nothing.
template <class Fire>
void CKoviSession::fireOnObjectThread(Fire fire)
{
    if (events_.onOwnerThread()) {
        fire();
        return;
    }
    const ComPtr<CKoviSession> held(this);
    events_.post([held, fire]() mutable {
        try {
            if (!held->disconnected_)
                fire();
        } catch (const boost::thread_interrupted&) {
            throw;
        } catch (...) {
            KoviCom::CurrentFailureAsKoviException().log(
                KoviUtils::LogSite(&KoviUtils::DebugLogger::instance(), KOVI_HERE));
        }
    });
}

// The core session's statuses travel to the clients as the type library's by value.
namespace {
constexpr bool sameStatus(Session::SessionStatus core, SessionStatus library)
{
    return static_cast<int>(core) == static_cast<int>(library);
}
} // namespace
static_assert(sameStatus(Session::SS_NOTLOGGEDIN, SS_NOTLOGGEDIN) && sameStatus(Session::SS_OFFLINE, SS_OFFLINE) &&
              sameStatus(Session::SS_NO_CONNECTION, SS_NO_CONNECTION) &&
              sameStatus(Session::SS_NO_SESSION, SS_NO_SESSION) && sameStatus(Session::SS_SHUTDOWN, SS_SHUTDOWN));

void CKoviSession::onSessionStatus(std::int32_t status)
{
    fireOnObjectThread([this, status] {
        if (FAILED(events_.Fire_OnSessionStatus(static_cast<SessionStatus>(status))))
            pruneSinks();
    });
}

void CKoviSession::onUpdateStorageProgress(const Sync::Actions::ProgressData& data)
{
    // The record's figures and texts are taken now: the caller's record does not outlive the call.
    struct Arguments {
        SyncActionType type;
        SyncActionStatus status;
        signed char progress;
        std::uint64_t total;
        std::uint64_t rate;
        std::uint64_t done;
        DirtyDirection direction;
        BSTR localPath;
        BSTR remotePath;
        BSTR localFullPath;
        BSTR remoteFullPath;
    };
    const auto arguments = building([&] {
        return boost::shared_ptr<const Arguments>(new Arguments{
            static_cast<SyncActionType>(data.type), static_cast<SyncActionStatus>(data.status),
            static_cast<signed char>(data.progress & 0xFF), data.total, data.rate, data.done,
            static_cast<DirtyDirection>(data.direction), data.localFilePath, data.remoteFilePath,
            data.localFullFilePath, data.remoteFullFilePath});
    });
    fireOnObjectThread([this, arguments] {
        const Arguments& a = *arguments;
        // The file argument stays empty until the session hands out file objects.
        const VARIANT file;
        const HRESULT result = events_.Fire_OnUpdateStorageProgress(
            file, a.type, a.status, a.progress, low(a.total), high(a.total), low(a.rate), high(a.rate), low(a.done),
            high(a.done), a.direction, a.localPath, a.remotePath, a.localFullPath, a.remoteFullPath);
        if (FAILED(result))
            pruneSinks();
    });
}

void CKoviSession::onLocalStateChanged(const Sync::Actions::StateUpdateData& data)
{
    struct Arguments {
        SyncActionType type;
        BSTR oldLocalPath;
        BSTR oldLocalFullPath;
        BSTR newLocalPath;
    };
    const auto arguments = building([&] {
        return boost::shared_ptr<const Arguments>(new Arguments{static_cast<SyncActionType>(data.type),
                                                                data.oldLocalPath, data.oldLocalFullPath.string(),
                                                                data.newLocalPath});
    });
    fireOnObjectThread([this, arguments] {
        const Arguments& a = *arguments;
        if (FAILED(events_.Fire_OnLocalStateChanged(a.type, a.oldLocalPath, a.oldLocalFullPath, a.newLocalPath)))
            pruneSinks();
    });
}

void CKoviSession::onSymbolicLinkChanged()
{
    // Not followed by pruning: a failure here removes no sink.
    fireOnObjectThread([this] { events_.Fire_OnSymbolicLinkChanged(); });
}

void CKoviSession::pruneSinks()
{
    const SessionStatus status = session_ ? static_cast<SessionStatus>(session_->status.load()) : SS_NOTLOGGEDIN;
    events_.prune(status);
}

void CKoviSession::fireServiceShutdown()
{
    if (FAILED(events_.Fire_OnServiceShutdown()))
        pruneSinks();
}

// ---- the members ---------------------------------------------------------------------------------

HRESULT CKoviSession::FindConnectionPoint(REFIID iid, IConnectionPoint** point)
{
    if (const HRESULT refused = admit(); FAILED(refused))
        return refused;
    if (!point)
        return E_POINTER;
    *point = nullptr;
    if (!(iid == IID_IKoviSessionEvents))
        return CONNECT_E_NOCONNECTION;
    *point = &events_;
    events_.AddRef();
    return S_OK;
}

// Without the frame: choosing events acts for no one and needs no session. The cookie and the
// bits are taken as given.
HRESULT CKoviSession::put_EventPreference(ULONG cookie, EventPreferenceType bits)
{
    if (const HRESULT refused = admit(); FAILED(refused))
        return refused;
    try {
        events_.setPreference(cookie, bits);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}
