// Objects in one process: reference counting and QueryInterface, class objects, the caller's
// context and impersonation, late binding through descriptions, and proxies against stubs
// through the byte form.

#include "Platform/Com/Com.h"
#include "Platform/Com/WireCodec.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Strings.h"

#include "TestInterfaces.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

namespace {

using namespace Platform::Com;

// An object with two interfaces and hooks that record what ran.
class CTwoFaced : public ObjectBase<CTwoFaced, DispatchImpl<ITestSink>, IConnectionPointContainer> {
public:
    // Kept outside the object so that a test can still read it after the object is gone; it must
    // therefore outlive the object.
    struct Record {
        int finalReleases = 0;
        bool destroyed = false;
    };
    // The construct argument becomes the result of FinalConstruct, which lets a test make creation
    // fail at that step.
    explicit CTwoFaced(Record& record, HRESULT construct = S_OK) : record_(record), construct_(construct) {}
    ~CTwoFaced() override { record_.destroyed = true; }

    HRESULT FinalConstruct()
    {
        // References taken and dropped here must not destroy the half-made object.
        AddRef();
        Release();
        return construct_;
    }
    // Takes and drops a reference while the object is already on its way out. If that Release
    // reached zero as an ordinary one does, FinalRelease would run again, and the counter would
    // show more than 1.
    void FinalRelease()
    {
        ++record_.finalReleases;
        AddRef();
        Release();
    }

    HRESULT Notify(LONG value, LONG* result) override
    {
        *result = value;
        return S_OK;
    }
    HRESULT FindConnectionPoint(REFIID, IConnectionPoint** point) override
    {
        *point = nullptr;
        return CONNECT_E_NOCONNECTION;
    }

private:
    Record& record_;
    HRESULT construct_;
};

// Walks between the interfaces of one live object, then lets the last reference go and reads the
// record. The second half repeats the lifetime checks for an object whose FinalConstruct fails.
TEST(ObjectBase, QueryInterfaceAndLifetime)
{
    CTwoFaced::Record record;
    {
        ComPtr<CTwoFaced> object;
        ASSERT_EQ(CreateComObject(&object, record), S_OK);
        ComPtr<ITestSink> sink;
        ComPtr<IConnectionPointContainer> container;
        ComPtr<IDispatch> dispatch;
        // The cast through ITestSink picks one base, since the object has two interface bases that
        // each lead to IUnknown. From there the pointers are obtained by QueryInterface, not by
        // C++ conversion.
        ASSERT_EQ(ComPtr<IUnknown>(static_cast<ITestSink*>(object.Get())).As(&container), S_OK);
        ASSERT_EQ(container.As(&sink), S_OK);
        ASSERT_EQ(container.As(&dispatch), S_OK);
        // One identity whichever interface asks; IDispatch is the dual interface's.
        EXPECT_EQ(IdentityOf(sink.Get()), IdentityOf(container.Get()));
        EXPECT_EQ(static_cast<void*>(dispatch.Get()), static_cast<void*>(sink.Get()));
        ComPtr<ITestEcho> none;
        // The object does not implement ITestEcho, and a failed query must leave the pointer
        // empty.
        EXPECT_EQ(sink.As(&none), E_NOINTERFACE);
        EXPECT_FALSE(none);
    }
    EXPECT_EQ(record.finalReleases, 1);
    EXPECT_TRUE(record.destroyed);

    CTwoFaced::Record failed;
    ComPtr<CTwoFaced> object;
    // The failure code must reach the caller unchanged with no object handed out, yet the object
    // is still destroyed and its FinalRelease runs once.
    EXPECT_EQ(CreateComObject(&object, failed, E_ACCESSDENIED), E_ACCESSDENIED);
    EXPECT_FALSE(object);
    EXPECT_TRUE(failed.destroyed);
    EXPECT_EQ(failed.finalReleases, 1);
}

// A class that decides its own releases, as an object kept in a map does: the last client
// reference leaves the map's own, which then lets go.
class CMapped : public ObjectBase<CMapped, DispatchImpl<ITestSink>> {
public:
    // Shared by the whole process, so a test that fills it must leave it empty for those that
    // follow.
    static inline std::map<int, ComPtr<CMapped>> map;

    // At a count of 1 the remaining reference is taken to be the map's. Erasing the entry drops
    // it, which calls this method again from inside; that inner call sees 0 and destroys the
    // object.
    ULONG Release() override
    {
        const ULONG count = InternalRelease();
        if (count == 1)
            map.erase(1);
        else if (count == 0)
            destroy();
        // After the erase the object may no longer exist, so only the local count is used here,
        // not a member.
        return count;
    }
    HRESULT Notify(LONG, LONG*) override { return S_OK; }
};

// Three references exist at first: client, the map and second. Resetting second leaves 2 and
// nothing happens; resetting client leaves 1, so the map entry goes and the object with it.
TEST(ObjectBase, ReleaseHook)
{
    ComPtr<CMapped> client;
    ASSERT_EQ(CreateComObject(&client), S_OK);
    CMapped::map[1] = client;
    ComPtr<ITestSink> second = client;
    second.Reset();
    EXPECT_EQ(CMapped::map.size(), 1u);
    client.Reset();
    EXPECT_TRUE(CMapped::map.empty());
}

// Follows one class object through registration, creation by CLSID and revocation, and checks that
// each step has taken effect by what the next call returns.
TEST(ClassObjects, RegisterCreateRevoke)
{
    ComPtr<ClassFactory<CTestEcho>> factory;
    ASSERT_EQ(CreateComObject(&factory), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestEcho, static_cast<IClassFactory*>(factory.Get()), CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    ComPtr<ITestEcho> echo;
    ASSERT_EQ(CoCreateInstance(CLSID_TestEcho, nullptr, CLSCTX_INPROC_SERVER, IID_ITestEcho,
                               reinterpret_cast<void**>(echo.GetAddressOf())),
              S_OK);
    ComPtr<IUnknown> aggregated;
    // A non-null outer object asks for aggregation, which the factory refuses; any live object
    // will do as the outer one.
    EXPECT_EQ(factory->CreateInstance(echo.Get(), IID_IUnknown, reinterpret_cast<void**>(aggregated.GetAddressOf())),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // A cookie is spent after its first use, so revoking it twice is an error and not a silent
    // success.
    EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
    // ReleaseAndGetAddressOf drops the object made earlier before its pointer is reused; plain
    // GetAddressOf would leak that reference.
    EXPECT_EQ(CoCreateInstance(CLSID_TestEcho, nullptr, CLSCTX_INPROC_SERVER, IID_ITestEcho,
                               reinterpret_cast<void**>(echo.ReleaseAndGetAddressOf())),
              REGDB_E_CLASSNOTREG);
    // Serving other processes needs a thread for their calls.
    EXPECT_EQ(CoRegisterClassObject(CLSID_TestEcho, static_cast<IClassFactory*>(factory.Get()), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              CO_E_NOTINITIALIZED);
}

// With no CallerScope on the thread there is no caller to impersonate, so both calls fail and the
// thread's identity stays untouched.
TEST(CallContext, OutsideACallTheCodeRunsAsTheProcess)
{
    EXPECT_FALSE(CurrentCaller());
    EXPECT_EQ(CoImpersonateClient(), RPC_E_CALL_COMPLETE);
    EXPECT_FALSE(Platform::IsImpersonating());
    EXPECT_EQ(CoRevertToSelf(), RPC_E_CALL_COMPLETE);
}

TEST(CallContext, ScopesNestAndRestoreWhatTheyFound)
{
    // The test's own user serves as the caller, so impersonation here does not depend on
    // privilege.
    const CallerIdentity self{::geteuid(), ::getegid(), ::getpid()};
    {
        CallerScope outer(self);
        ASSERT_TRUE(CurrentCaller());
        EXPECT_EQ(CurrentCaller()->pid, ::getpid());
        ASSERT_EQ(CoImpersonateClient(), S_OK);
        EXPECT_TRUE(Platform::IsImpersonating());
        {
            // A nested call starts as the process, and may leave its impersonation behind.
            CallerScope inner(CallerIdentity{self.uid, self.gid, 4242});
            // The inner scope must suspend the outer impersonation, not inherit it. The pid 4242
            // is made up and only tells the two callers apart.
            EXPECT_FALSE(Platform::IsImpersonating());
            EXPECT_EQ(CurrentCaller()->pid, 4242);
            ASSERT_EQ(CoImpersonateClient(), S_OK);
        }
        // The inner scope ended while impersonating, with no CoRevertToSelf; the outer caller and
        // its impersonation must be back in place all the same.
        EXPECT_TRUE(Platform::IsImpersonating());
        EXPECT_EQ(CurrentCaller()->pid, ::getpid());
    }
    // The outer impersonation was not reverted by hand either, so the scope's destructor has to
    // end it.
    EXPECT_FALSE(Platform::IsImpersonating());
    EXPECT_FALSE(CurrentCaller());

    // A caller whose user the system does not know.
    CallerScope unknown(CallerIdentity{0x7FFFFFF0, 0x7FFFFFF0, 1});
    // This relies on no account having the uid 0x7FFFFFF0. The failure must be about the unknown
    // user, before any question of privilege.
    EXPECT_EQ(CoImpersonateClient(), HRESULT_FROM_WIN32(ERROR_NONE_MAPPED));
}

// Has two outcomes depending on who runs it: an ordinary user sees the refusal and stops there,
// while a privileged one goes on to check the owner of a file made as the caller.
TEST(CallContext, AnotherUserIsImpersonatedOnlyWithPrivilege)
{
    const Platform::Identity nobody = Platform::LookupUserByName(L"nobody");
    // The same uid would prove nothing, since impersonating oneself is allowed without privilege.
    if (!nobody || nobody->uid == ::geteuid())
        GTEST_SKIP() << "no user 'nobody' distinct from the test's user";
    CallerScope caller(CallerIdentity{nobody->uid, nobody->gid, 1});
    if (!Platform::IsPrivileged()) {
        EXPECT_EQ(CoImpersonateClient(), HRESULT_FROM_WIN32(ERROR_BAD_IMPERSONATION_LEVEL));
        return;
    }
    // Privileged: files made while impersonating belong to the caller.
    char folder[] = "/tmp/kovi-com-XXXXXX";
    // mkdtemp writes the final name into the array and makes the folder accessible to its owner
    // alone. The wider mode set next is what lets the other user create a file in it.
    ASSERT_TRUE(::mkdtemp(folder));
    ::chmod(folder, 0777);
    ComPtr<CTestEcho> echo;
    ASSERT_EQ(CreateComObject(&echo), S_OK);
    ULONG owner = 0;
    EXPECT_EQ(echo->Impersonate(Platform::Utf8ToWide(std::string(folder) + "/made"), &owner), S_OK);
    EXPECT_EQ(owner, nobody->uid);
    // The method must not leave the thread impersonating; the clean-up that follows also needs the
    // process's own rights.
    EXPECT_FALSE(Platform::IsImpersonating());
    std::filesystem::remove_all(folder);
}

// ---- late binding ---------------------------------------------------------------------------

TEST(Dispatch, InvokeByDispatchIdentifier)
{
    // Member 2 is the Name property and member 3 is Split, which takes one number and gives back
    // its low and high halves.
    ComPtr<CTestEcho> echo;
    ASSERT_EQ(CreateComObject(&echo), S_OK);
    IDispatch* dispatch = static_cast<ITestEcho*>(echo.Get());

    // A property put names its value; a get returns it.
    DISPPARAMS put{{Variant::Bstr(L"first")}, {DISPID_PROPERTYPUT}};
    ASSERT_EQ(dispatch->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr),
              S_OK);
    Variant result;
    DISPPARAMS none;
    // Passes both the method and the property-get flag, as a late-bound caller does when its
    // syntax cannot tell the two apart. The get must still be found.
    ASSERT_EQ(dispatch->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &none,
                               &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.bstrVal(), L"first");

    // Arguments arrive last one first; an out parameter that is not the return value is
    // written back into its argument; a numeric argument is coerced to the parameter's type.
    DISPPARAMS split{{Variant(), Variant::I4(0x7FFFFFFF)}, {}};
    // The number sits in the last slot because it is the first parameter. 0x7FFFFFFF fits in 32
    // bits, so the low half, written back to slot 0, is the whole value and the returned high half
    // is 0.
    ASSERT_EQ(dispatch->Invoke(3, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &split, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(split.rgvarg[0].ulVal(), 0x7FFFFFFFu);
    EXPECT_EQ(result.ulVal(), 0u);

    UINT argument = 99;
    DISPPARAMS wrongType{{Variant(), Variant::Bstr(L"x")}, {}};
    EXPECT_EQ(dispatch->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &wrongType, &result, nullptr, &argument),
              DISP_E_TYPEMISMATCH);
    // The index counts in the reversed argument array, where the string stands in slot 1. The
    // starting value 99 would show if it had not been set.
    EXPECT_EQ(argument, 1u);
    // Split needs a slot for its low half as well; only the return value travels outside the
    // argument list.
    DISPPARAMS tooFew{{Variant::UI8(1)}, {}};
    EXPECT_EQ(dispatch->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &tooFew, &result, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(dispatch->Invoke(99, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    // Name is a property: it cannot be called as a put with DISPATCH_METHOD only.
    EXPECT_EQ(dispatch->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &put, &result, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
}

// The first name is a member and those after it are parameters of that member, which are numbered
// from 0 in declaration order.
TEST(Dispatch, NamesMatchWithoutRegardToCase)
{
    ComPtr<CTestEcho> echo;
    ASSERT_EQ(CreateComObject(&echo), S_OK);
    IDispatch* dispatch = static_cast<ITestEcho*>(echo.Get());
    for (LPCWSTR name : {L"MakeChild", L"makechild", L"MAKECHILD"}) {
        DISPID id = 0;
        EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
        EXPECT_EQ(id, 5);
    }
    LPCWSTR withParameter[] = {L"split", L"HIGH", L"nothing"};
    DISPID ids[3];
    // One unknown name fails the call, but the other identifiers are still filled in: Split is 3
    // and its third parameter, high, is 2.
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, withParameter, 3, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 3);
    EXPECT_EQ(ids[1], 2);
    EXPECT_EQ(ids[2], DISPID_UNKNOWN);
}

TEST(Descriptions, ADescriptionThatContradictsItsMethodIsRefused)
{
    // Three contradictions in turn: a signed type for an unsigned result, one parameter too few,
    // and an in-parameter where the method takes a pointer.
    EXPECT_THROW(Describe<&ITestEcho::Split>(10, 3, MemberKind::Method, L"Split",
                                             {In(VT_UI8), Out(VT_UI4), Retval(VT_I4)}),
                 BadDescription);
    EXPECT_THROW(Describe<&ITestEcho::Split>(10, 3, MemberKind::Method, L"Split", {In(VT_UI8), Out(VT_UI4)}),
                 BadDescription);
    EXPECT_THROW(Describe<&ITestEcho::Split>(10, 3, MemberKind::Method, L"Split",
                                             {In(VT_UI8), In(VT_UI4), Retval(VT_UI4)}),
                 BadDescription);
    // The correct description of the same method shows that the refusals above come from the
    // contradictions and not from the method or its numbers.
    EXPECT_NO_THROW(Describe<&ITestEcho::Split>(10, 3, MemberKind::Method, L"Split",
                                                {In(VT_UI8), Out(VT_UI4), Retval(VT_UI4)}));
}

// ---- proxies against stubs --------------------------------------------------------------------

// A proxy owner that sends every call through the byte form to the stub thunk of a real
// object: what the transport does, without the socket.
class Loopback : public ProxyOwner, public Wire::ObjectMarshaller {
public:
    explicit Loopback(IUnknown* target) : target_(target) {}

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        *object = nullptr;
        if (iid == IID_IUnknown) {
            AddRef();
            *object = static_cast<ProxyOwner*>(this);
            return S_OK;
        }
        const InterfaceInfo* info = FindInterface(iid);
        if (!info)
            return E_NOINTERFACE;
        // Each interface gets one proxy face, made on the first request and then kept, so repeated
        // queries return the same pointer. The faces belong to the map, while the references are
        // counted on the owner.
        auto& face = faces_[iid];
        if (!face)
            face = info->makeProxy(*this);
        AddRef();
        *object = face->face();
        return S_OK;
    }
    // Counts but does not delete: the owner is a local variable of the test, and its scope ends
    // its life.
    ULONG AddRef() override { return ++count_; }
    ULONG Release() override { return --count_; }

    // Plays both ends of a call. The in-values cross the byte form, are checked, and go to the
    // real object through the member's stub; the out-values come back the same way. A failure at
    // any step returns at once, and outs is filled only after the method has succeeded.
    HRESULT Call(const InterfaceInfo& info, const MemberInfo& member, std::vector<Variant>& ins,
                 std::vector<Variant>& outs) override
    {
        ++calls;
        std::vector<Variant> received = roundTrip(ins);
        HRESULT hr = member.checkIns(received);
        if (FAILED(hr))
            return hr;
        void* object = nullptr;
        hr = target_->QueryInterface(info.iid, &object);
        if (FAILED(hr))
            return hr;
        ComPtr<IUnknown> held;
        // Attach takes over the reference that QueryInterface added, so it is released on each
        // path out. Plain assignment would add another and leak one.
        held.Attach(static_cast<IUnknown*>(object));
        std::vector<Variant> made;
        hr = member.call(object, member, received, made);
        if (FAILED(hr))
            return hr;
        outs = roundTrip(made);
        return member.checkOuts(outs);
    }

    // The id is the position in objects_: the first export gets 0, the next 1, even for the same
    // object. Entries are not removed, so an id stays valid as long as the Loopback does.
    Wire::ObjectRef exportObject(IUnknown* object, const IID& iid) override
    {
        objects_.emplace_back(object);
        return Wire::ObjectRef{Wire::ObjectRef::SenderObject, objects_.size() - 1, iid};
    }
    ComPtr<IUnknown> importObject(const Wire::ObjectRef& ref) override
    {
        ComPtr<IUnknown> object;
        // Sender and receiver share one table here, so the kind of the reference plays no part. An
        // id that was not handed out makes at() throw.
        objects_.at(ref.id)->QueryInterface(ref.iid, reinterpret_cast<void**>(object.GetAddressOf()));
        return object;
    }

    int calls = 0;

private:
    // Values are written back to back with no count, so the reader takes as many as were written.
    // expectEnd then catches a type whose writing and reading disagree about its length.
    std::vector<Variant> roundTrip(const std::vector<Variant>& values)
    {
        Wire::Writer writer;
        for (const Variant& value : values)
            Wire::WriteValue(writer, value, *this);
        Wire::Reader reader(writer.data().data(), writer.size());
        std::vector<Variant> back;
        for (std::size_t i = 0; i < values.size(); ++i)
            back.push_back(Wire::ReadValue(reader, this));
        reader.expectEnd();
        return back;
    }

    ComPtr<IUnknown> target_;
    std::map<IID, std::unique_ptr<ProxyFaceBase>> faces_;
    std::vector<ComPtr<IUnknown>> objects_;
    int count_ = 1;
};

TEST(Proxies, EveryKindOfParameterCrossesToTheStubAndBack)
{
    ComPtr<CTestEcho> echo;
    ASSERT_EQ(CreateComObject(&echo), S_OK);
    Loopback loopback(static_cast<ITestEcho*>(echo.Get()));
    // Declared after the loopback so that it is released first; its face belongs to the loopback,
    // and its Release ends there.
    ComPtr<ITestEcho> proxy;
    ASSERT_EQ(loopback.QueryInterface(IID_ITestEcho, reinterpret_cast<void**>(proxy.GetAddressOf())), S_OK);
    ASSERT_NE(static_cast<void*>(proxy.Get()), static_cast<void*>(static_cast<ITestEcho*>(echo.Get())));

    ASSERT_EQ(proxy->put_Name(L"n\u00e4me"), S_OK);
    EXPECT_EQ(echo->name, L"n\u00e4me");
    // Starts with text in it to show that the getter replaces the old value.
    BSTR name = L"stale";
    ASSERT_EQ(proxy->get_Name(&name), S_OK);
    EXPECT_EQ(name, L"n\u00e4me");

    ULONG low = 0, high = 0;
    ASSERT_EQ(proxy->Split(0x123456789ull, &low, &high), S_OK);
    EXPECT_EQ(low, 0x23456789u);
    EXPECT_EQ(high, 1u);
    // A null out-pointer must come back as an error instead of being written through.
    EXPECT_EQ(proxy->Split(1, nullptr, &high), E_POINTER);

    Variant echoed;
    ASSERT_EQ(proxy->Echo(Variant::Array(SafeArray::FromStrings({L"a", L"b"})), &echoed), S_OK);
    EXPECT_EQ(echoed.parray().strings().size(), 2u);

    SafeArray bytes;
    ASSERT_EQ(proxy->get_Bytes(3, &bytes), S_OK);
    EXPECT_EQ(bytes.bytes(), (std::vector<BYTE>{0, 1, 2}));

    // Objects both ways: an out-object, and an in-object the stub calls back.
    ComPtr<ITestEcho> child;
    // importObject queries the stored object itself, so child speaks to the real child and not to
    // a second proxy.
    ASSERT_EQ(proxy->MakeChild(L"child", child.GetAddressOf()), S_OK);
    BSTR childName;
    ASSERT_EQ(child->get_Name(&childName), S_OK);
    EXPECT_EQ(childName, L"child");
    ComPtr<CTestSink> sink;
    ASSERT_EQ(CreateComObject(&sink), S_OK);
    LONG doubled = 0;
    ASSERT_EQ(proxy->CallSink(static_cast<ITestSink*>(sink.Get()), 21, &doubled), S_OK);
    EXPECT_EQ(doubled, 42);

    // IDispatch of the proxy goes through the same description.
    Variant result;
    // Only the number is given, with no slot for the low half, so the first Invoke fails on the
    // count.
    DISPPARAMS arguments{{Variant::UI8(0x200000001ull)}, {}};
    ASSERT_EQ(static_cast<IDispatch*>(proxy.Get())->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &arguments, &result,
                                                           nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    // Inserted at the front because arguments run last one first; the number moves to slot 1 and
    // the low half gets slot 0.
    arguments.rgvarg.insert(arguments.rgvarg.begin(), Variant());
    // Taken after the failed attempt, so the check that follows counts the successful Invoke
    // alone, which must cross to the stub exactly once.
    const int before = loopback.calls;
    ASSERT_EQ(static_cast<IDispatch*>(proxy.Get())->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &arguments, &result,
                                                           nullptr, nullptr),
              S_OK);
    EXPECT_EQ(loopback.calls, before + 1);
    // 0x200000001 has 2 in its high half, which is returned, and 1 in its low half, which is
    // written back into slot 0.
    EXPECT_EQ(result.ulVal(), 2u);
    EXPECT_EQ(arguments.rgvarg[0].ulVal(), 1u);
}

} // namespace
