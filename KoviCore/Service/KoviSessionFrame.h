#pragma once
// The frame of the session object's members, for the sources that hold their bodies: the
// refusal of other users and of calls after the teardown, then KoviCom::CallFrame with the
// session's ladder; sessionFrame answers KOVI_E_NO_SESSION first while there is no core session.

#include "KoviCore/Service/ComCallFrame.h"
#include "KoviCore/Service/FailureLadders.h"
#include "KoviCore/Service/KoviSession.h"

template <class Body>
HRESULT CKoviSession::frame(const KoviUtils::CodeLocation& member, Body&& body)
{
    if (const HRESULT refused = admit(); FAILED(refused))
        return refused;
    return KoviCom::CallFrame(member, std::forward<Body>(body), &KoviCom::SessionFailure);
}

template <class Body, class ClearOut>
HRESULT CKoviSession::sessionFrame(const KoviUtils::CodeLocation& member, ClearOut&& clearOut, Body&& body)
{
    return frame(member, [&]() -> HRESULT {
        if (!session_) {
            clearOut();
            return KOVI_E_NO_SESSION;
        }
        return body();
    });
}

template <class Body>
HRESULT CKoviSession::sessionFrame(const KoviUtils::CodeLocation& member, Body&& body)
{
    return sessionFrame(member, [] {}, std::forward<Body>(body));
}
