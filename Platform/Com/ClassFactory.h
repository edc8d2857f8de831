#pragma once
// Class objects: factories registered by class identifier, and object creation.
//
// A server registers one class object per class it serves (CoRegisterClassObject) from its
// apartment thread; creation requests from other processes run on that thread, in the caller's
// context (see CallContext.h), and call the factory's CreateInstance(null, iid, out). Registering
// for CLSCTX_LOCAL_SERVER also makes the process listen on the service socket (LocalServer.h).

#include <memory>
#include <optional>

#include "Platform/Com/ComErrors.h"
#include "Platform/Com/ObjectBase.h"

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;

constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;

struct IClassFactory : IUnknown {
    static constexpr const IID& Iid = IID_IClassFactory;

    // outer must be null (CLASS_E_NOAGGREGATION otherwise).
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

namespace Platform::Com {

// A class factory with LockServer done; Derived supplies CreateInstance.
template <class Derived>
class ClassFactoryImpl : public ObjectBase<Derived, IClassFactory> {
public:
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// The standard class factory of a class T made with CreateComObject.
template <class T>
class ClassFactory : public ClassFactoryImpl<ClassFactory<T>> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        ComPtr<T> made;
        const HRESULT hr = CreateComObject(&made);
        if (FAILED(hr))
            return hr;
        return made->QueryInterface(iid, object);
    }
};

} // namespace Platform::Com

// Registers the class object (which must answer IClassFactory) for the contexts
// (CLSCTX_INPROC_SERVER, CLSCTX_LOCAL_SERVER) until revoked; *cookie names the registration.
// CO_E_NOTINITIALIZED for CLSCTX_LOCAL_SERVER on a thread without an apartment (CoInitialize):
// creation requests need a thread to run on. A second registration of a class replaces the
// first for new creations. For CLSCTX_LOCAL_SERVER the first registration starts the service
// socket and fails with its error when it cannot be bound.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags, DWORD* cookie);
// E_INVALIDARG for a cookie that names no registration.
HRESULT CoRevokeClassObject(DWORD cookie);

// The class object registered in this process for the class (REGDB_E_CLASSNOTREG when none).
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID iid, void** object);

// Creates an object of the class. CLSCTX_INPROC_SERVER uses a class object registered in this
// process and runs the factory on the calling thread; CLSCTX_LOCAL_SERVER asks the service
// process over its socket and gives a proxy (RPC_E_SERVER_UNAVAILABLE when no service listens).
// With both, the process's own registration is tried first.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);

namespace Platform::Com {

class Apartment;

namespace Detail {

// For the transport: the class object registered for the class and the context, with the
// apartment that registered it (null for an in-process registration from a thread without one).
struct ClassRegistration {
    ComPtr<IUnknown> classObject;
    std::shared_ptr<Apartment> apartment;
};
std::optional<ClassRegistration> FindClassObject(REFCLSID clsid, DWORD context);

} // namespace Detail

} // namespace Platform::Com
