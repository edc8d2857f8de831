/*
 * Hands out the shared session object through COM's class factory protocol, turning failures into
 * result codes, and registers the factory with the runtime.
 */
#include "KoviCore/Service/KoviSessionFactory.h"

#include <boost/thread/exceptions.hpp>

#include "KoviUtility/KoviException.h"
#include "KoviUtility/Logger.h"

HRESULT CKoviSessionFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object)
{
    if (outer)
        return CLASS_E_NOAGGREGATION;
    if (!object)
        return E_INVALIDARG;
    *object = nullptr;
    try {
        // This reference ends with the call; the client keeps the object through the one
        // QueryInterface adds.
        const Platform::Com::ComPtr<IKoviSession> session = CKoviSession::Instance();
        return session->QueryInterface(iid, object);
    } catch (const boost::thread_interrupted&) {
        // Rethrown before the catch-all below, which would otherwise turn a thread interruption
        // into E_FAIL.
        throw;
    } catch (const KoviException& e) {
        e.log(KoviUtils::LogSite(&KoviUtils::DebugLogger::instance(), KOVI_HERE));
        return E_FAIL;
    } catch (const CAtlException& e) {
        return e.m_hr;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CKoviSessionFactory::Register(DWORD* cookie)
{
    Platform::Com::ComPtr<CKoviSessionFactory> factory;
    HRESULT hr = Platform::Com::CreateComObject(&factory);
    // The runtime takes its own reference, so the factory outlives the local pointer.
    if (SUCCEEDED(hr))
        hr = CoRegisterClassObject(CLSID_KoviSession, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, cookie);
    return hr;
}
