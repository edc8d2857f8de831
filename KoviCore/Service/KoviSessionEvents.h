#pragma once
// CProxyIKoviSessionEvents: the session object's one connection point, for IKoviSessionEvents.
// Clients advise their sinks here and then choose, per subscription, which groups of events they
// want (the event preference, EVENTPREFERENCE_* bits; a subscription without one gets all).
//
// The sinks are kept in an array: a sink's cookie is its position + 1, an unadvise empties the
// position and the next advise takes the first empty one, so cookies come back. A subscription's
// preference goes with it (unadvise, pruning): a later sink that gets the same cookie starts with
// all events, not with another client's filter.
//
// The point is part of its owner: it has an identity of its own (QueryInterface answers
// IUnknown and IConnectionPoint with itself) but no count of its own; AddRef and Release are
// the owner's, so a client that holds the point holds the object. Its members refuse the same
// callers as the owner's (Owner::admit).
//
// Threads. Everything runs on the owner's thread (the service thread): advise, unadvise, the
// fires and the pruning. A fire reads the array without a lock, and while it waits for the
// reply of a sink in another process that thread serves other calls, an unadvise or an advise
// among them: a fire therefore holds the sink it calls, takes the number of positions once at its
// start and passes over positions that are empty or gone by the time it gets there. Notifications
// raised on other threads are handed to the owner's thread first (post).

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <map>
#include <vector>

#include "KoviCore/Service/KoviCoreLib.h"

namespace KoviUtils {
class Messager;
}

template <class Owner>
class CProxyIKoviSessionEvents final : public IConnectionPoint {
public:
    // On the owner's thread: later posts run there.
    explicit CProxyIKoviSessionEvents(Owner& owner);
    ~CProxyIKoviSessionEvents();
    CProxyIKoviSessionEvents(const CProxyIKoviSessionEvents&) = delete;
    CProxyIKoviSessionEvents& operator=(const CProxyIKoviSessionEvents&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    COM_ICONNECTIONPOINT_MEMBERS(COM_OVERRIDE_MEMBER)

    // Stores the bits for the cookie, replacing an earlier value, whether or not a sink holds
    // the cookie.
    void setPreference(DWORD cookie, LONG bits);
    // The bits of the subscription of the sink (its first position when it was advised twice);
    // 7 without a preference.
    LONG preferenceOf(IKoviSessionEvents* sink) const;

    // Each calls the sinks that want the event, through Invoke, in the order of their positions.
    // The result is that of the last sink called (S_OK when none was): an earlier failure that a
    // later success follows is not reported.
    HRESULT Fire_OnSessionStatus(SessionStatus status);
    HRESULT Fire_OnUpdateStorageProgress(const VARIANT& file, SyncActionType type, SyncActionStatus status,
                                         signed char progress, ULONG totalLow, ULONG totalHigh, ULONG rateLow,
                                         ULONG rateHigh, ULONG doneLow, ULONG doneHigh, DirtyDirection direction,
                                         const BSTR& localPath, const BSTR& remotePath, const BSTR& localFullPath,
                                         const BSTR& remoteFullPath);
    HRESULT Fire_OnServiceShutdown();
    HRESULT Fire_OnSymbolicLinkChanged();
    HRESULT Fire_OnLocalStateChanged(SyncActionType type, const BSTR& oldLocalPath, const BSTR& oldLocalFullPath,
                                     const BSTR& newLocalPath);

    // Asks every sink, whatever its preference, for OnSessionStatus(status) through its own
    // slot; a sink whose process is gone (result code 1722) is unadvised with its preference.
    void prune(SessionStatus status);

    // Whether the calling thread is the owner's; post runs the job there when it next pumps
    // messages (dropped once the point is gone).
    bool onOwnerThread() const;
    void post(boost::function0<void> job);

    // The number of positions, empty ones included, and the preferences held.
    std::size_t positions() const { return sinks_.size(); }
    const std::map<DWORD, LONG>& preferences() const { return preferences_; }

private:
    HRESULT fire(DISPID dispid, LONG bit, const std::vector<Platform::Com::Variant>& arguments);
    // Empties the cookie's position; the sink is released after the array no longer holds it.
    HRESULT remove(DWORD cookie);

    Owner& owner_;
    std::vector<Platform::Com::ComPtr<IKoviSessionEvents>> sinks_;
    std::map<DWORD, LONG> preferences_;
    DWORD ownerThread_;
    boost::shared_ptr<KoviUtils::Messager> queue_;
};
