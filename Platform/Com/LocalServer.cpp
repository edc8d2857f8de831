// The service socket arrives with the transport; until then a process serves itself only.
#include "Platform/Com/LocalServer.h"

#include "Platform/Com/Apartment.h"
#include "Platform/Com/ClassFactory.h"
#include "Platform/Com/ComErrors.h"

#include <atomic>

namespace Platform::Com {

namespace {
std::atomic<DWORD> callTimeout{30000};
} // namespace

void SetCallTimeout(DWORD milliseconds)
{
    callTimeout = milliseconds;
}

DWORD CallTimeout()
{
    return callTimeout;
}

namespace Detail {

HRESULT StartLocalServer(const std::shared_ptr<Apartment>&)
{
    return S_OK;
}

HRESULT CreateRemoteInstance(REFCLSID, REFIID, void**)
{
    return RPC_E_SERVER_UNAVAILABLE;
}

} // namespace Detail

} // namespace Platform::Com

HRESULT CoDisconnectObject(IUnknown*, DWORD)
{
    return S_OK;
}
