#pragma once
// What a client program needs to reach the core service: create the calling user's session
// object there, call it through its typed proxy (IKoviSession and the objects it hands out,
// from KoviCoreLib.h), and subscribe an event sink with an event preference.
//
// Calls may come from any thread of the client. A sink made on a thread that called
// CoInitialize is called on that thread while it pumps messages (its message loop, or the wait
// of any call it makes to the service); a sink made elsewhere is called on the runtime's
// dispatcher thread. A sink may call the service from inside an event.

#include "KoviCore/Service/KoviCoreLib.h"

namespace KoviService {

// The calling user's session object in the core service. RPC_E_SERVER_UNAVAILABLE when the
// service does not run; otherwise the service's result (KOVI_E_*, E_FAIL, ...).
HRESULT CreateSession(Platform::Com::ComPtr<IKoviSession>* session);

// Subscribes the sink (which must answer IKoviSessionEvents) to the session's events, then
// sets the subscription's event preference (EVENTPREFERENCE_* bits). *cookie names the
// subscription for UnadviseEvents; it is 0 when the subscription failed.
HRESULT AdviseEvents(IKoviSession* session, IUnknown* sink, LONG preference, DWORD* cookie);
HRESULT UnadviseEvents(IKoviSession* session, DWORD cookie);

// A base for event sinks: every event is answered with S_OK; a sink overrides those it wants.
//   class TraySink : public KoviService::SessionEventsBase<TraySink> { HRESULT OnSessionStatus(...) override; };
template <class Derived>
class SessionEventsBase
    : public Platform::Com::ObjectBase<Derived, Platform::Com::DispatchImpl<IKoviSessionEvents>> {
public:
    HRESULT OnSessionStatus(SessionStatus) override { return S_OK; }
    HRESULT OnUpdateStorageProgress(VARIANT, SyncActionType, SyncActionStatus, signed char, ULONG, ULONG, ULONG,
                                    ULONG, ULONG, ULONG, DirtyDirection, BSTR, BSTR, BSTR, BSTR) override
    {
        return S_OK;
    }
    HRESULT OnServiceShutdown() override { return S_OK; }
    HRESULT OnSymbolicLinkChanged() override { return S_OK; }
    HRESULT OnLocalStateChanged(SyncActionType, BSTR, BSTR, BSTR) override { return S_OK; }
};

} // namespace KoviService
