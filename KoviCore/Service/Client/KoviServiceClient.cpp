/*
 * Wraps the COM activation and connection point calls for client programs. The session is created
 * out of process, and both event functions reach its event connection point through findPoint.
 * Nothing is kept here between calls, so the caller holds the session and the cookie.
 */
#include "KoviCore/Service/Client/KoviServiceClient.h"

namespace KoviService {

using Platform::Com::ComPtr;

HRESULT CreateSession(ComPtr<IKoviSession>* session)
{
    if (!session)
        return E_POINTER;
    return CoCreateInstance(CLSID_KoviSession, nullptr, CLSCTX_LOCAL_SERVER, IID_IKoviSession,
                            reinterpret_cast<void**>(session->ReleaseAndGetAddressOf()));
}

namespace {

HRESULT findPoint(IKoviSession* session, ComPtr<IConnectionPoint>& point)
{
    if (!session)
        return E_POINTER;
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = ComPtr<IKoviSession>(session).As(&container);
    if (FAILED(hr))
        return hr;
    return container->FindConnectionPoint(IID_IKoviSessionEvents, point.ReleaseAndGetAddressOf());
}

} // namespace

HRESULT AdviseEvents(IKoviSession* session, IUnknown* sink, LONG preference, DWORD* cookie)
{
    if (!cookie)
        return E_POINTER;
    *cookie = 0;
    ComPtr<IConnectionPoint> point;
    HRESULT hr = findPoint(session, point);
    if (FAILED(hr))
        return hr;
    DWORD made = 0;
    hr = point->Advise(sink, &made);
    if (FAILED(hr))
        return hr;
    // The preference is stored under the cookie, so it can be set only once Advise has handed one
    // out.
    hr = session->put_EventPreference(made, static_cast<EventPreferenceType>(preference));
    if (FAILED(hr)) {
        // Takes the sink off again, as the caller gets cookie 0 and could not unsubscribe it.
        point->Unadvise(made);
        return hr;
    }
    *cookie = made;
    return S_OK;
}

HRESULT UnadviseEvents(IKoviSession* session, DWORD cookie)
{
    ComPtr<IConnectionPoint> point;
    HRESULT hr = findPoint(session, point);
    if (FAILED(hr))
        return hr;
    return point->Unadvise(cookie);
}

} // namespace KoviService
