// The client library against a stand-in of the session object, served over the service socket
// by a service thread of this program: typed proxies of the type library both ways, objects in
// VARIANTs, and the subscription of an event sink with its preference.

#include "KoviCore/Service/Client/KoviServiceClient.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <filesystem>
#include <future>
#include <map>

namespace {

using namespace Platform::Com;
namespace fs = std::filesystem;

// Turns one row of a member list into an override that answers E_NOTIMPL. Only kind, name and
// params are used; the other columns are there because the list passes them.
#define NOT_IMPLEMENTED(slot, dispid, kind, name, params, args, types)                             \
    HRESULT COM_METHOD_NAME(kind, name) params override { return E_NOTIMPL; }

// The parameters are named in the member list; these defaults use none of them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class SessionDefaults : public DispatchImpl<IKoviSession> {
public:
    // Expands the whole member list, so FakeSession overrides just the members the tests need and
    // stays a concrete class.
    KOVI_IKOVISESSION_MEMBERS(NOT_IMPLEMENTED)
};
#pragma GCC diagnostic pop

class FakeLink : public ObjectBase<FakeLink, DispatchImpl<IKoviSymbolicLink>> {
public:
    // The comma operator does the assignment first and then yields S_OK as the returned value.
    HRESULT get_LocalPath(BSTR* value) override { return *value = L"/home/u/linked", S_OK; }
    HRESULT get_RemotePath(BSTR* value) override { return *value = L"/remote", S_OK; }
    HRESULT get_Handle(LONG* value) override { return *value = 3, S_OK; }
    HRESULT Unlink() override { return S_OK; }
};

// The events connection point: sinks by 1-based cookie, as the session object keeps them.
class FakePoint : public ObjectBase<FakePoint, IConnectionPoint> {
public:
    HRESULT GetConnectionInterface(IID* iid) override { return *iid = IID_IKoviSessionEvents, S_OK; }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
    // The cookie is the list's size after the push, so the first sink gets 1 and 0 stays free to
    // mean no subscription.
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override
    {
        ComPtr<IKoviSessionEvents> events;
        if (FAILED(ComPtr<IUnknown>(sink).As(&events)))
            return CONNECT_E_CANNOTCONNECT;
        sinks.push_back(events);
        *cookie = static_cast<DWORD>(sinks.size());
        return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override
    {
        // Zero is tested first because cookie - 1 would wrap around. An emptied slot counts as
        // unknown too, so a second Unadvise with the same cookie fails.
        if (cookie == 0 || cookie > sinks.size() || !sinks[cookie - 1])
            return CONNECT_E_NOCONNECTION;
        // The slot is emptied, not erased, so other cookies keep their index: with sinks 1 and 2,
        // dropping 1 leaves 2 at index 1, and the next Advise returns 3.
        sinks[cookie - 1].Reset();
        return S_OK;
    }
    std::vector<ComPtr<IKoviSessionEvents>> sinks;
};

class FakeSession : public ObjectBase<FakeSession, SessionDefaults, IConnectionPointContainer> {
public:
    // Makes the connection point together with the session, so that FindConnectionPoint has one to
    // hand out.
    HRESULT FinalConstruct() { return CreateComObject(&point); }

    HRESULT get_Username(BSTR* value) override { return *value = username, S_OK; }
    HRESULT put_Username(BSTR value) override { return username = value, S_OK; }
    HRESULT put_Online(VARIANT_BOOL) override { return KOVI_E_NO_SESSION; }
    HRESULT get_AvailableDrives(SAFEARRAY* value) override
    {
        *value = SafeArray::FromStrings({L"H:", L"K:"});
        return S_OK;
    }
    // The handle is ignored: each call makes a new link object, which travels to the client inside
    // the VARIANT.
    HRESULT get_SymbolicLinkByHandle(LONG, VARIANT* link) override
    {
        ComPtr<FakeLink> made;
        CreateComObject(&made);
        *link = Variant::Dispatch(static_cast<IKoviSymbolicLink*>(made.Get()));
        return S_OK;
    }
    HRESULT put_EventPreference(ULONG cookie, EventPreferenceType value) override
    {
        // Kept by cookie, so a test can check which subscription a preference was set for.
        preferences[cookie] = value;
        return S_OK;
    }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** found) override
    {
        *found = nullptr;
        if (!(iid == IID_IKoviSessionEvents))
            return CONNECT_E_NOCONNECTION;
        return point.CopyTo(reinterpret_cast<FakePoint**>(found)) == S_OK ? S_OK : E_FAIL;
    }

    std::wstring username;
    ComPtr<FakePoint> point;
    std::map<ULONG, LONG> preferences;
};

// Hands out one shared session, so a test can look through the factory into the very object its
// client is calling.
class SessionFactory : public ClassFactoryImpl<SessionFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        // Created on the first request and reused afterwards; any failure to create it is reported
        // as E_OUTOFMEMORY.
        if (!session && FAILED(CreateComObject(&session)))
            return E_OUTOFMEMORY;
        return session->QueryInterface(iid, object);
    }
    ComPtr<FakeSession> session;
};

// Runs the service on a thread of its own for each test, with a socket path in a fresh temporary
// folder. The test body plays the client, and reaches the service's objects through onService.
class ServiceClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char made[] = "/tmp/kovi-client-XXXXXX";
        ASSERT_TRUE(::mkdtemp(made));
        folder = made;
        ::setenv(SocketPathVariable, (folder + "/KoviCore.socket").c_str(), 1);
        std::promise<HRESULT> started;
        service = boost::thread([this, &started] {
            CoInitialize(nullptr);
            // Saved so that the test thread can post work to this thread; it is set before the
            // promise is fulfilled and is therefore ready when SetUp returns.
            apartment = Apartment::current();
            CreateComObject(&factory);
            DWORD cookie = 0;
            const HRESULT hr = CoRegisterClassObject(CLSID_KoviSession, static_cast<IClassFactory*>(factory.Get()),
                                                     CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
            started.set_value(hr);
            if (SUCCEEDED(hr)) {
                // Serves posted work and incoming calls until PostQuitMessage ends the loop.
                Platform::RunMessageLoop();
                CoRevokeClassObject(cookie);
            }
            // The factory, and with it the session it holds, is released on the service thread
            // while COM is still initialized there.
            factory.Reset();
            CoUninitialize();
        });
        // Waits until the class is registered, so no test can ask for a session too early. The
        // wait also keeps the promise alive, which the thread captured by reference.
        ASSERT_EQ(started.get_future().get(), S_OK);
    }

    void TearDown() override
    {
        // PostQuitMessage ends the loop of the thread that calls it, so it has to run on the
        // service thread.
        apartment->post([] { PostQuitMessage(0); });
        // The join comes before the folder is removed, so the service has stopped using its socket
        // by then.
        service.join();
        ::unsetenv(SocketPathVariable);
        fs::remove_all(folder);
    }

    // Runs the work on the service thread and waits for its result. An exception from the work,
    // such as a failed map lookup, is rethrown here through the future.
    template <class Work>
    auto onService(Work work) -> decltype(work())
    {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        // Capturing the local task by reference works because result.get() blocks until the task
        // has run.
        apartment->post([&task] { task(); });
        return result.get();
    }

    std::string folder;
    boost::thread service;
    std::shared_ptr<Apartment> apartment;
    ComPtr<SessionFactory> factory;
};

// Records the statuses in order of arrival; the base class answers the other events.
class RecordingSink : public KoviService::SessionEventsBase<RecordingSink> {
public:
    HRESULT OnSessionStatus(SessionStatus status) override
    {
        statuses.push_back(status);
        return S_OK;
    }
    std::vector<SessionStatus> statuses;
};

TEST_F(ServiceClient, TheSessionIsCalledThroughItsTypedProxy)
{
    ComPtr<IKoviSession> session;
    ASSERT_EQ(KoviService::CreateSession(&session), S_OK);
    EXPECT_EQ(session->put_Username(L"user"), S_OK);
    BSTR name;
    EXPECT_EQ(session->get_Username(&name), S_OK);
    EXPECT_EQ(name, L"user");
    EXPECT_EQ(session->put_Online(VARIANT_TRUE), KOVI_E_NO_SESSION);
    // FakeSession does not override this member, so the answer of SessionDefaults has to cross the
    // proxy unchanged.
    EXPECT_EQ(session->LoadJournal(), E_NOTIMPL);

    SafeArray drives;
    ASSERT_EQ(session->get_AvailableDrives(&drives), S_OK);
    EXPECT_EQ(drives.strings(), (std::vector<BSTR>{L"H:", L"K:"}));

    // An object in a VARIANT arrives as a proxy of its dual interface.
    Variant link;
    ASSERT_EQ(session->get_SymbolicLinkByHandle(3, &link), S_OK);
    ASSERT_EQ(link.vt(), VT_DISPATCH);
    ComPtr<IKoviSymbolicLink> typed;
    ASSERT_EQ(ComPtr<IUnknown>(link.punkVal()).As(&typed), S_OK);
    BSTR path;
    EXPECT_EQ(typed->get_LocalPath(&path), S_OK);
    EXPECT_EQ(path, L"/home/u/linked");
}

TEST_F(ServiceClient, AnEventSinkIsSubscribedWithItsPreferenceAndCalledBothWays)
{
    ComPtr<IKoviSession> session;
    ASSERT_EQ(KoviService::CreateSession(&session), S_OK);
    ComPtr<RecordingSink> sink;
    ASSERT_EQ(CreateComObject(&sink), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(KoviService::AdviseEvents(session.Get(), static_cast<IKoviSessionEvents*>(sink.Get()),
                                        EVENTPREFERENCE_SESSION | EVENTPREFERENCE_STORAGE, &cookie),
              S_OK);
    EXPECT_EQ(cookie, 1u);
    // The first sink has cookie 1, and 5 is the two preference bits combined by the call above.
    EXPECT_EQ(onService([this] { return factory->session->preferences.at(1); }), 5);

    // The service fires through IDispatch::Invoke, and probes through the slot directly.
    const HRESULT fired = onService([this] {
        // The test thread never calls CoInitialize, so the sink is not bound to it and can be
        // called while onService blocks that thread.
        IKoviSessionEvents* events = factory->session->point->sinks[0].Get();
        DISPPARAMS arguments{{Variant::I4(SS_SYNCING)}, {}};
        Variant result;
        // Member 1 is OnSessionStatus, so SS_SYNCING must be the first status the sink records.
        HRESULT hr = events->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &arguments, &result, nullptr,
                                    nullptr);
        if (SUCCEEDED(hr))
            hr = events->OnSessionStatus(SS_NO_SESSION);
        return hr;
    });
    EXPECT_EQ(fired, S_OK);
    EXPECT_EQ(sink->statuses, (std::vector<SessionStatus>{SS_SYNCING, SS_NO_SESSION}));

    EXPECT_EQ(KoviService::UnadviseEvents(session.Get(), cookie), S_OK);
    // The first call emptied the slot, so the same cookie is now refused.
    EXPECT_EQ(KoviService::UnadviseEvents(session.Get(), cookie), CONNECT_E_NOCONNECTION);
}

} // namespace
