#pragma once
// The ladders that turn a member's KoviException into its result code, one per kind of object,
// for KoviCom::CallFrame (ComCallFrame.h); and the connection object's frame, which maps nothing
// and logs every failure.
//
// A ladder tries the exception types in a fixed order and the first match decides, so a family
// whose members derive from one another must list the derived types first (the missing user
// name and password are kinds of refused log-in).

#include <boost/system/system_error.hpp>
#include <boost/thread/exceptions.hpp>

#include <exception>

#include "KoviCore/Service/ComCallFrame.h"
#include "KoviUtility/KoviException.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/ScopeGuard.h"
#include "Platform/Com/AtlException.h"
#include "Platform/Com/CallContext.h"
#include "Platform/Com/ComErrors.h"

namespace KoviCom {

// The session object: the log-in, connection, payment, drive, folder-pair and file failures get
// their KOVI_E_* codes; every other failure (InvalidAuthToken, NotFound, BadName and Unknown of
// the web service among them) is E_FAIL. KOVI_E_NO_SESSION never comes from here.
HRESULT SessionFailure(const KoviException& failure);

// The folder-link object: only the five folder-pair failures have codes of their own.
HRESULT SymbolicLinkFailure(const KoviException& failure);

// The file object maps nothing: KoviCom::AnyFailure.

// Any failure as a KoviException, for frames that log everything: a std::exception and a system
// error by their conversions, a COM error and an ATL exception with the text of their code (code
// 0 and the HRESULT respectively), anything else "Unexpected and unknown error, it is possible a
// logical error" with code 0. Call inside a catch block only.
KoviException CurrentFailureAsKoviException();

// The connection object's frame: the body runs as the caller (as in CallFrame); every exception
// but a thread interruption is turned into a KoviException, logged at the member's site and
// answered with E_FAIL.
template <class Body>
HRESULT ConnectionCallFrame(const KoviUtils::CodeLocation& member, Body&& body)
{
    try {
        const HRESULT impersonated = CoImpersonateClient();
        auto revert = KoviUtils::MakeGuard([] { CoRevertToSelf(); });
        if (FAILED(impersonated) && impersonated != RPC_E_CALL_COMPLETE)
            throw withLocation(KoviException(L"Unexpected error", impersonated), member);
        return std::forward<Body>(body)();
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        CurrentFailureAsKoviException().log(KoviUtils::LogSite(&KoviUtils::DebugLogger::instance(), member));
        return E_FAIL;
    }
}

} // namespace KoviCom
