#pragma once
// The frame that every member of the service's objects runs its body in: act as the caller
// for the body, then turn whatever the body threw into a result code.
//
//   HRESULT CKoviFile::get_LocalPath(BSTR* value)
//   {
//       return KoviCom::CallFrame(KOVI_HERE, [&] { ...; return S_OK; });
//   }
//
// In order:
//   1. CoImpersonateClient. RPC_E_CALL_COMPLETE (no caller in another process) is no failure:
//      the body runs as the service. Any other failure throws KoviException "Unexpected error"
//      with the failure as its code, stamped with the member's site, and goes through 3 and 4.
//   2. The body runs; a guard reverts the impersonation (CoRevertToSelf) however it ends.
//   3. Inner handlers: a KoviException is logged at the error level at the member's site, with
//      its own throw record, and goes on to 4; an ATL exception returns its HRESULT and any
//      other exception E_FAIL, neither logged.
//   4. The ladder turns the KoviException into the member's result (default: E_FAIL).
// Only a thread interruption passes through.

#include <boost/thread/exceptions.hpp>

#include "KoviUtility/KoviException.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/ScopeGuard.h"
#include "Platform/Com/AtlException.h"
#include "Platform/Com/CallContext.h"
#include "Platform/Com/ComErrors.h"

namespace KoviCom {

// The ladder of objects that map no failure to a code of their own.
inline HRESULT AnyFailure(const KoviException&)
{
    return E_FAIL;
}

template <class Body, class Ladder = HRESULT (*)(const KoviException&)>
HRESULT CallFrame(const KoviUtils::CodeLocation& member, Body&& body, Ladder&& ladder = &AnyFailure)
{
    try {
        try {
            const HRESULT impersonated = CoImpersonateClient();
            auto revert = KoviUtils::MakeGuard([] { CoRevertToSelf(); });
            if (FAILED(impersonated) && impersonated != RPC_E_CALL_COMPLETE)
                throw withLocation(KoviException(L"Unexpected error", impersonated), member);
            return std::forward<Body>(body)();
        } catch (const boost::thread_interrupted&) {
            throw;
        } catch (const KoviException& e) {
            e.log(KoviUtils::LogSite(&KoviUtils::DebugLogger::instance(), member));
            throw;
        } catch (const CAtlException& e) {
            return e.m_hr;
        } catch (...) {
            return E_FAIL;
        }
    } catch (const KoviException& e) {
        return ladder(e);
    }
}

} // namespace KoviCom
