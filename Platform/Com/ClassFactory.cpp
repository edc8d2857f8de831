/*
 * Keeps the process-wide table of registered class objects and resolves creations against it.
 * CoRegisterClassObject adds an entry tied to the calling thread's apartment; CoGetClassObject
 * serves callers in this process from it, while FindClassObject also tells the transport which
 * apartment has to run the factory. One mutex guards both the entries and the cookie counter.
 */
#include "Platform/Com/ClassFactory.h"

#include "Platform/Com/Apartment.h"
#include "Platform/Com/ComErrors.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace Platform::Com {

namespace {

struct Registration {
    DWORD cookie;
    CLSID clsid;
    DWORD context;
    ComPtr<IUnknown> classObject;
    std::shared_ptr<Apartment> apartment;
};

struct ClassTable {
    std::mutex lock;
    std::vector<Registration> registrations;
    DWORD lastCookie = 0;
};

ClassTable& classTable()
{
    // Never destroyed: the transport's threads look classes up until the process ends.
    static ClassTable* instance = new ClassTable;
    return *instance;
}

} // namespace

namespace Detail {

// Gives out a counted copy, so the class object outlives a revocation that follows at once. With
// cookies 1 and 2 registered for one class, 2 is found; once 2 is revoked, 1 answers again. An
// entry matches when its context shares at least one bit with the one asked for.
std::optional<ClassRegistration> FindClassObject(REFCLSID clsid, DWORD context)
{
    ClassTable& table = classTable();
    std::lock_guard<std::mutex> guard(table.lock);
    // The latest registration wins.
    for (auto it = table.registrations.rbegin(); it != table.registrations.rend(); ++it)
        if (it->clsid == clsid && (it->context & context))
            return ClassRegistration{it->classObject, it->apartment};
    return std::nullopt;
}

// Starts the service socket for the first local-server registration (LocalServer.cpp).
HRESULT StartLocalServer(const std::shared_ptr<Apartment>& apartment);
// Asks the service process for an object (LocalServer.cpp).
HRESULT CreateRemoteInstance(REFCLSID clsid, REFIID iid, void** object);

} // namespace Detail

} // namespace Platform::Com

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD, DWORD* cookie)
{
    using namespace Platform::Com;
    if (!classObject || !cookie)
        return E_INVALIDARG;
    *cookie = 0;
    if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER)))
        return E_INVALIDARG;
    // Checked before the service socket is started, so an object that is no factory is refused
    // here and not at the first creation.
    ComPtr<IClassFactory> factory;
    if (FAILED(ComPtr<IUnknown>(classObject).As(&factory)))
        return E_NOINTERFACE;
    std::shared_ptr<Apartment> apartment = Apartment::current();
    if (context & CLSCTX_LOCAL_SERVER) {
        if (!apartment)
            return CO_E_NOTINITIALIZED;
        // Runs before the entry is added and without the table's lock, so a failure leaves no
        // registration behind.
        const HRESULT hr = Detail::StartLocalServer(apartment);
        if (FAILED(hr))
            return hr;
    }
    ClassTable& table = classTable();
    std::lock_guard<std::mutex> guard(table.lock);
    // Counting starts at 1, so the 0 that a failed registration leaves in *cookie names no entry.
    const DWORD made = ++table.lastCookie;
    table.registrations.push_back(Registration{made, clsid, context, ComPtr<IUnknown>(classObject), apartment});
    *cookie = made;
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie)
{
    using namespace Platform::Com;
    ComPtr<IUnknown> released;
    {
        ClassTable& table = classTable();
        std::lock_guard<std::mutex> guard(table.lock);
        auto found = std::find_if(table.registrations.begin(), table.registrations.end(),
                                  [cookie](const Registration& r) { return r.cookie == cookie; });
        if (found == table.registrations.end())
            return E_INVALIDARG;
        // Moved out first, as erase would otherwise drop the table's reference with the lock still
        // held.
        released = std::move(found->classObject);
        table.registrations.erase(found);
    }
    // Released outside the lock: the class object's destructor may do anything.
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    auto found = Platform::Com::Detail::FindClassObject(clsid, context);
    if (!found)
        return REGDB_E_CLASSNOTREG;
    return found->classObject->QueryInterface(iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object)
{
    using namespace Platform::Com;
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (context & CLSCTX_INPROC_SERVER) {
        ComPtr<IClassFactory> factory;
        // A factory found here settles the creation: even its failure is returned and the service
        // process is not asked. Only a missing class object, or one without IClassFactory, leads
        // on to the next context.
        if (SUCCEEDED(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                       reinterpret_cast<void**>(factory.GetAddressOf()))))
            return factory->CreateInstance(outer, iid, object);
    }
    if (context & CLSCTX_LOCAL_SERVER) {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        return Detail::CreateRemoteInstance(clsid, iid, object);
    }
    return REGDB_E_CLASSNOTREG;
}
