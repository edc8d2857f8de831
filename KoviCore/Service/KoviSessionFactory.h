#pragma once
// The class object of KoviSession: a creation hands the caller its user's one session object
// (CKoviSession::Instance) rather than a new object. Registered by the service module at start
// and held by the runtime until revoked; it does not keep the module alive.

#include "KoviCore/Service/KoviSession.h"
#include "Platform/Com/ClassFactory.h"

class CKoviSessionFactory : public Platform::Com::ClassFactoryImpl<CKoviSessionFactory> {
public:
    // CLASS_E_NOAGGREGATION with an outer object, E_INVALIDARG without an out pointer; else the
    // user's object queried for iid. A KoviException is logged and answered with E_FAIL, an ATL
    // exception with its result (a failed construction's code among them), anything else E_FAIL.
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;

    // A new class object registered on the calling thread's apartment for the local server's
    // multiple use; the cookie revokes it.
    static HRESULT Register(DWORD* cookie);
};
