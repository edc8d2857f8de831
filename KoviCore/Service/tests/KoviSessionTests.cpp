// The session object: one object per user, its factory, construction, release, the service-stop
// teardown, and the frame its members run in (who may call, the no-session answer, the ladder of
// result codes).

#include "KoviCore/Service/FailureLadders.h"
#include "KoviCore/Service/KoviSession.h"
#include "KoviCore/Service/KoviSessionFactory.h"
#include "KoviCore/Session/tests/SessionWorld.h"

#include "KoviCore/Local/SymbolicLink.h"
#include "KoviCore/Storage/FileErrors.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "Platform/Security/Token.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

namespace {

using namespace Platform::Com;
using CoreSessionTests::SessionWorld;

// A settings root and a reference service of the test's own; every session object is torn down
// at the end, so that no test sees another's.
class KoviSessionTest : public ::testing::Test {
protected:
    // The pump time belongs to the class, not to one object, so it is set here before a test body
    // creates its first object.
    KoviSessionTest() { CKoviSession::setShutdownPumpTime(20); }
    // This body runs before the member world is destroyed, so the objects are torn down while
    // their settings root and service still exist. The order inside matters too: clearSessions
    // acts as a service stop, and the shutdown state is reset only afterwards, so that the next
    // test in the same process starts without it.
    ~KoviSessionTest() override
    {
        CKoviSession::clearSessions();
        CKoviSession::resetShutdownForTesting();
    }

    // Goes through the factory as a client does, under whichever caller identity is in force at
    // the call. Without a result pointer the creation has to succeed; with one, the code is handed
    // over and the caller judges it. The returned pointer owns the reference that CreateInstance
    // gave out, so dropping it can end the object.
    static ComPtr<IKoviSession> create(HRESULT* result = nullptr)
    {
        ComPtr<CKoviSessionFactory> factory;
        EXPECT_EQ(CreateComObject(&factory), S_OK);
        ComPtr<IKoviSession> session;
        const HRESULT hr = factory->CreateInstance(nullptr, IID_IKoviSession,
                                                   reinterpret_cast<void**>(session.ReleaseAndGetAddressOf()));
        if (result)
            *result = hr;
        else
            EXPECT_EQ(hr, S_OK);
        return session;
    }
    // Reaches the members that the interface does not offer. The downcast holds because the
    // factory builds the object in this process, with no proxy between. No reference is taken, so
    // the result may be used only while the given pointer holds the object.
    static CKoviSession* object(const ComPtr<IKoviSession>& session) { return static_cast<CKoviSession*>(session.Get()); }

    SessionWorld world;
};

// ---- the factory and the instances ----

TEST_F(KoviSessionTest, TheFactoryRefusesAggregationAndAMissingOutPointer)
{
    ComPtr<CKoviSessionFactory> factory;
    ASSERT_EQ(CreateComObject(&factory), S_OK);
    // A mark that is neither null nor a real address: when out is null after the failed query
    // below, CreateInstance itself must have cleared it.
    void* out = reinterpret_cast<void*>(1);
    // The aggregation check needs a non-null outer object, and a session is at hand. It has an
    // entry of its own, so it is released before the count is read; a count of zero then shows
    // that neither refused call left anything behind.
    ComPtr<IKoviSession> outer = create();
    EXPECT_EQ(factory->CreateInstance(outer.Get(), IID_IKoviSession, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IKoviSession, nullptr), E_INVALIDARG);
    outer.Reset();
    EXPECT_EQ(CKoviSession::instanceCountForTesting(), 0u);

    // An interface the object does not offer: no object stays behind. It claims no safety for
    // untrusted callers.
    const IID objectSafety = *GuidFromString(L"{CB5BDC81-93C1-11CF-8F20-00805F2CD064}");
    EXPECT_EQ(factory->CreateInstance(nullptr, objectSafety, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CKoviSession::instanceCountForTesting(), 0u);

    // A caller that cannot be impersonated fails the creation.
    {
        // The identity applies only inside these braces, so the count below is read as the test
        // process again. The count must still be zero: a failed impersonation may not leave an
        // entry for that uid.
        CallerScope unknown(CallerIdentity{0x7FFFFFF0, 0x7FFFFFF0, 1});
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IKoviSession, &out), E_FAIL);
    }
    EXPECT_EQ(CKoviSession::instanceCountForTesting(), 0u);
}

// Callers of one uid share one object; when the last client lets go, the entry goes, and the next
// creation builds a new object that reads the settings again.
TEST_F(KoviSessionTest, OneObjectPerUserUntilItsLastClientLetsGo)
{
    KoviUtils::Settings settings;
    // Stored before the first creation, because an object reads the drive letter while it is
    // built. The value q: is normalised, so the object holds a bare upper-case Q.
    settings.Drive.set(L"q:");
    ComPtr<IKoviSession> first = create();
    ComPtr<IKoviSession> second = create();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Get(), second.Get());
    // COM compares objects by their identity pointer, not by interface pointers, so equality is
    // checked both ways.
    EXPECT_EQ(IdentityOf(first.Get()), IdentityOf(second.Get()));
    // No caller scope is open here, so the caller is the test process and the owner is its
    // effective uid.
    EXPECT_EQ(object(first)->ownerUid(), ::geteuid());
    EXPECT_EQ(object(first)->windowsUser(), KoviUtils::GetUserNameW());
    EXPECT_EQ(object(first)->shareDrive(), L'Q');
    EXPECT_EQ(CKoviSession::instanceCountForTesting(), 1u);

    // The second pointer still holds the object, so the entry stays. After the next release no
    // client is left and the count falls to zero, which shows that the entry by itself does not
    // keep an object alive.
    first.Reset();
    EXPECT_EQ(CKoviSession::instanceCountForTesting(), 1u);
    second.Reset();
    EXPECT_EQ(CKoviSession::instanceCountForTesting(), 0u);

    // A digit is not a drive letter, so the new object holds 0, meaning no letter. Had the old
    // object survived its last release, the letter would still read Q.
    settings.Drive.set(L"7");
    ComPtr<IKoviSession> fresh = create();
    EXPECT_EQ(object(fresh)->shareDrive(), 0);
    EXPECT_EQ(CKoviSession::instanceCountForTesting(), 1u);
}

// The first object of the machine makes its client identifier; later ones read it back.
TEST_F(KoviSessionTest, TheClientIdIsMadeOnceAsABracedGuid)
{
    KoviUtils::Settings settings;
    std::wstring made;
    {
        // The inner block releases the object, so the creation further down builds a new one,
        // whose identifier can then only come from the stored setting.
        ComPtr<IKoviSession> session = create();
        made = object(session)->clientId();
    }
    // regex_match has to cover the whole string: 32 upper-case hex digits, four hyphens and two
    // braces, 38 characters in all. Lower-case digits or missing braces fail.
    EXPECT_TRUE(std::regex_match(made, std::wregex(LR"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
        << Platform::WideToUtf8(made);
    EXPECT_EQ(settings.ClientId.get(), made);
    ComPtr<IKoviSession> again = create();
    EXPECT_EQ(object(again)->clientId(), made);
}

TEST_F(KoviSessionTest, TheShareDriveTakesOneLetter)
{
    ComPtr<IKoviSession> session = create();
    struct Case {
        const wchar_t* value;
        HRESULT result;
        // The letter the object holds after the call, whether the value was taken or refused.
        wchar_t stored;
    };
    const Case cases[] = {
        {L"k:\\", S_OK, L'K'}, {L"", E_FAIL, L'K'},   {L"1:", E_INVALIDARG, L'K'},
        {L"Z", S_OK, L'Z'},    {L"\u00e9", E_INVALIDARG, L'Z'}, {L"b:", S_OK, L'B'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(session->put_ShareDrive(c.value), c.result) << Platform::WideToUtf8(c.value);
        EXPECT_EQ(object(session)->shareDrive(), c.stored) << Platform::WideToUtf8(c.value);
    }
}

// ---- the ladders ----

TEST(FailureLadders, EachFailureGetsItsCodeByTheFirstRowThatMatches)
{
    namespace W = Sync::ERemoteStorageService;
    namespace L = Sync::ESymbolicLink;
    // The PaymentRequired row captures this by reference, so it has to outlive the table.
    const KoviUtils::UnixPath path(L"/a");
    struct Case {
        const char* name;
        // Throws the row's exception. It is called inside the frame under test, so that the
        // frame's own handlers do the sorting.
        std::function<void()> raise;
        // The code expected from the ladder of the session object; the next field is the one for
        // the folder-link ladder.
        HRESULT session;
        HRESULT link;
    };
    // The five symbolic link failures get the same code from both ladders, and the link ladder
    // turns the rest into E_FAIL. Two different NoConnection types share one session code, and the
    // two similar names NotExist and NotExists belong to different families with different codes.
    // A new exception with a code of its own needs a row here with both expectations.
    const Case cases[] = {
        {"NoUsername", [] { throw W::NoUsername(); }, KOVI_E_NO_USERNAME, E_FAIL},
        {"NoPassword", [] { throw W::NoPassword(); }, KOVI_E_NO_PASSWORD, E_FAIL},
        {"LoginInvalid", [] { throw W::LoginInvalid(); }, KOVI_E_LOGIN_INVALID, E_FAIL},
        {"AccountLocked", [] { throw W::AccountLocked(); }, KOVI_E_ACCOUNT_LOCKED, E_FAIL},
        {"ServiceUnavailable", [] { throw W::ServiceUnavailable(); }, KOVI_E_SERVICE_UNAVAILABLE, E_FAIL},
        {"UpdateSoftware", [] { throw W::UpdateSoftware(); }, KOVI_E_UPDATE_SOFTWARE, E_FAIL},
        {"PermissionDenied", [] { throw W::PermissionDenied(); }, KOVI_E_PERMISSION_DENIED, E_FAIL},
        {"ESession::NoConnection", [] { throw ESession::NoConnection(L"SOAP", L"http://127.0.0.1:1/"); },
         KOVI_E_NO_CONNECTION, E_FAIL},
        {"PaymentRequired", [&] { throw Sync::EStorage::PaymentRequired(402, path, path, L""); },
         KOVI_E_PAYMENT_REQUIRED, E_FAIL},
        {"W::NoConnection", [] { throw W::NoConnection(); }, KOVI_E_NO_CONNECTION, E_FAIL},
        {"Timeout", [] { throw W::Timeout(); }, KOVI_E_TIMEOUT, E_FAIL},
        {"EDriveMapping", [] { throw EDriveMapping::Exception(L"Failed to add connection", 85); }, KOVI_E_DRIVE_ERROR,
         E_FAIL},
        {"CreateFailed", [] { throw L::CreateFailed(); }, KOVI_E_SYMLINK_FAILED, KOVI_E_SYMLINK_FAILED},
        {"LocalExist", [] { throw L::LocalExist(); }, KOVI_E_SYMLINK_LOCALEXIST, KOVI_E_SYMLINK_LOCALEXIST},
        {"RemoteExist", [] { throw L::RemoteExist(); }, KOVI_E_SYMLINK_REMOTEEXIST, KOVI_E_SYMLINK_REMOTEEXIST},
        {"NotExist", [] { throw L::NotExist(); }, KOVI_E_SYMLINK_NOTEXIST, KOVI_E_SYMLINK_NOTEXIST},
        {"BadPath", [] { throw L::BadPath(); }, KOVI_E_SYMLINK_BADPATH, KOVI_E_SYMLINK_BADPATH},
        {"EFile::NotExists", [] { throw Sync::EFile::NotExists(); }, KOVI_E_FILE_NOTEXISTS, E_FAIL},
        // The web service's other failures, and every other KoviException.
        {"Unknown", [] { throw W::Unknown(L"HTTP 500", 500); }, E_FAIL, E_FAIL},
        {"InvalidAuthToken", [] { throw W::InvalidAuthToken(); }, E_FAIL, E_FAIL},
        {"NotFound", [] { throw W::NotFound(); }, E_FAIL, E_FAIL},
        {"BadName", [] { throw W::BadName(); }, E_FAIL, E_FAIL},
        {"EFile::Locked", [] { throw Sync::EFile::Locked({}); }, E_FAIL, E_FAIL},
        {"KoviException", [] { throw KoviException(L"other", 7); }, E_FAIL, E_FAIL},
    };
    for (const Case& c : cases) {
        // The S_OK after raise is reached only if nothing was thrown. No row expects S_OK, so a
        // row that fails to throw shows up as a mismatch.
        EXPECT_EQ(KoviCom::CallFrame(KOVI_HERE, [&]() -> HRESULT { c.raise(); return S_OK; }, &KoviCom::SessionFailure),
                  c.session)
            << c.name;
        EXPECT_EQ(KoviCom::CallFrame(KOVI_HERE, [&]() -> HRESULT { c.raise(); return S_OK; }, &KoviCom::SymbolicLinkFailure),
                  c.link)
            << c.name;
    }
}

// The connection object's frame answers every failure with E_FAIL, an ATL one included, and lets
// a thread interruption through.
TEST(FailureLadders, TheConnectionFrameAnswersEveryFailureWithEFail)
{
    // One of each kind: the product's own exception, a standard one, an ATL one, a COM error and a
    // plain int that only a catch-all can take. The ATL and COM ones carry result codes of their
    // own, E_OUTOFMEMORY and E_ACCESSDENIED, and these must not reach the caller.
    const std::function<void()> raises[] = {
        [] { throw KoviException(L"k", 3); }, [] { throw std::runtime_error("s"); }, [] { AtlThrow(E_OUTOFMEMORY); },
        [] { throw _com_error(E_ACCESSDENIED); }, [] { throw 5; },
    };
    for (const auto& raise : raises)
        EXPECT_EQ(KoviCom::ConnectionCallFrame(KOVI_HERE, [&]() -> HRESULT { raise(); return S_OK; }), E_FAIL);
    // A code that is returned rather than thrown passes unchanged; S_FALSE is used because it
    // differs from both S_OK and E_FAIL.
    EXPECT_EQ(KoviCom::ConnectionCallFrame(KOVI_HERE, [] { return S_FALSE; }), S_FALSE);
    // Boost ends an interrupted thread by letting this exception unwind its stack. A frame that
    // turned it into E_FAIL would swallow the interruption and the thread would carry on. As the
    // frame also has to catch a plain int, the interruption needs to be let out ahead of the
    // catch-all.
    EXPECT_THROW(KoviCom::ConnectionCallFrame(KOVI_HERE, []() -> HRESULT { throw boost::thread_interrupted(); }),
                 boost::thread_interrupted);
}

// ---- the no-session answer ----

// The out values of a call, each set to a mark that no member writes by chance.
struct Outs {
    // VARIANT_BOOL has the two values 0 and -1, so 7 cannot come from a proper answer.
    VARIANT_BOOL b = 7;
    BSTR s = L"untouched";
    VARIANT v = VARIANT::I4(42);
    SAFEARRAY a = SAFEARRAY::FromStrings({L"untouched"});
    LONG l = 42;
    UINT u = 42;
    ULONGLONG q = 42;
    SessionStatus status = SS_SHUTDOWN;
    ::ProxySetting proxy = PS_COUNT;
    CacheDefaultSetting cache = CACHEDEFAULT_COUNT;
};

// What a member does to its out value before it answers that there is no core session: leaves it
// alone, empties the VARIANT, or nulls the array.
enum class Clears { Nothing, Variant, Array };

// One interface member with sample arguments and the behaviour expected of it without a core
// session. A member added to the interface needs a row in the table below, and the two totals in
// the test have to follow.
struct MemberCase {
    const char* name;
    bool needsSession;
    Clears clears;
    // Makes the call and writes any answer into the matching field of the given Outs, so the test
    // can compare the fields without knowing the member's signature.
    std::function<HRESULT(IKoviSession*, Outs&)> call;
};

// Every member in the order of the interface.
std::vector<MemberCase> everyMember()
{
    const Clears N = Clears::Nothing;
    // The rows run one after another on the same object, so what a setter stores is still there
    // for later rows. The arguments need not lead to success: put_ShareDrive with an empty string,
    // for one, answers E_FAIL. put_LoggedIn passes VARIANT_FALSE because signing in could create a
    // core session and spoil the rows after it. Four rows clear a VARIANT and one clears an array.
    return {
        {"get_LoggedIn", false, N, [](IKoviSession* s, Outs& o) { return s->get_LoggedIn(&o.b); }},
        {"put_LoggedIn", false, N, [](IKoviSession* s, Outs&) { return s->put_LoggedIn(VARIANT_FALSE); }},
        {"get_Online", false, N, [](IKoviSession* s, Outs& o) { return s->get_Online(&o.b); }},
        {"put_Online", true, N, [](IKoviSession* s, Outs&) { return s->put_Online(VARIANT_TRUE); }},
        {"get_WebServiceUrl", false, N, [](IKoviSession* s, Outs& o) { return s->get_WebServiceUrl(&o.s); }},
        {"put_WebServiceUrl", false, N, [](IKoviSession* s, Outs&) { return s->put_WebServiceUrl(L"http://x/"); }},
        {"get_LocalRoot", false, N, [](IKoviSession* s, Outs& o) { return s->get_LocalRoot(&o.s); }},
        {"put_LocalRoot", false, N, [](IKoviSession* s, Outs&) { return s->put_LocalRoot(L"/tmp/x"); }},
        {"get_Username", false, N, [](IKoviSession* s, Outs& o) { return s->get_Username(&o.s); }},
        {"put_Username", false, N, [](IKoviSession* s, Outs&) { return s->put_Username(L"u"); }},
        {"put_Password", false, N, [](IKoviSession* s, Outs&) { return s->put_Password(L"p"); }},
        {"get_UserId", true, N, [](IKoviSession* s, Outs& o) { return s->get_UserId(&o.s); }},
        {"get_AuthToken", true, N, [](IKoviSession* s, Outs& o) { return s->get_AuthToken(&o.s); }},
        {"get_ClientParam", false, N, [](IKoviSession* s, Outs& o) { return s->get_ClientParam(HELP_URL, &o.s); }},
        {"get_AvailableDrives", false, N, [](IKoviSession* s, Outs& o) { return s->get_AvailableDrives(&o.a); }},
        {"get_ShareDrive", false, N, [](IKoviSession* s, Outs& o) { return s->get_ShareDrive(&o.s); }},
        {"put_ShareDrive", false, N, [](IKoviSession* s, Outs&) { return s->put_ShareDrive(L""); }},
        {"get_ShareLabel", false, N, [](IKoviSession* s, Outs& o) { return s->get_ShareLabel(&o.s); }},
        {"put_ShareLabel", false, N, [](IKoviSession* s, Outs&) { return s->put_ShareLabel(L"l"); }},
        {"get_ShareIcon", false, N, [](IKoviSession* s, Outs& o) { return s->get_ShareIcon(&o.s); }},
        {"put_ShareIcon", false, N, [](IKoviSession* s, Outs&) { return s->put_ShareIcon(L"i"); }},
        {"get_Status", false, N, [](IKoviSession* s, Outs& o) { return s->get_Status(&o.status); }},
        {"get_FileById", true, N, [](IKoviSession* s, Outs& o) { return s->get_FileById(L"id", &o.v); }},
        {"get_FileByPath", true, N, [](IKoviSession* s, Outs& o) { return s->get_FileByPath(L"/a", &o.v); }},
        {"get_Conflicts", true, N, [](IKoviSession* s, Outs& o) { return s->get_Conflicts(L"/", VARIANT_TRUE, &o.a); }},
        {"get_Dirty", true, N, [](IKoviSession* s, Outs& o) { return s->get_Dirty(&o.a); }},
        {"get_RootFile", true, N, [](IKoviSession* s, Outs& o) { return s->get_RootFile(&o.v); }},
        {"LoadJournal", true, N, [](IKoviSession* s, Outs&) { return s->LoadJournal(); }},
        {"get_Syncing", false, N, [](IKoviSession* s, Outs& o) { return s->get_Syncing(&o.b); }},
        {"put_Syncing", true, N, [](IKoviSession* s, Outs&) { return s->put_Syncing(VARIANT_TRUE); }},
        {"get_UploadTxfrRate", true, N, [](IKoviSession* s, Outs& o) { return s->get_UploadTxfrRate(&o.l); }},
        {"get_DownloadTxfrRate", true, N, [](IKoviSession* s, Outs& o) { return s->get_DownloadTxfrRate(&o.l); }},
        {"get_NetworkAvailable", false, N, [](IKoviSession* s, Outs& o) { return s->get_NetworkAvailable(&o.b); }},
        {"get_ProxySetting", false, N, [](IKoviSession* s, Outs& o) { return s->get_ProxySetting(&o.proxy); }},
        {"put_ProxySetting", false, N, [](IKoviSession* s, Outs&) { return s->put_ProxySetting(PS_DIRECT_CONNECTION); }},
        {"get_ProxyHost", false, N, [](IKoviSession* s, Outs& o) { return s->get_ProxyHost(&o.s); }},
        {"put_ProxyHost", false, N, [](IKoviSession* s, Outs&) { return s->put_ProxyHost(L"h"); }},
        {"get_ProxyPort", false, N, [](IKoviSession* s, Outs& o) { return s->get_ProxyPort(&o.u); }},
        {"put_ProxyPort", false, N, [](IKoviSession* s, Outs&) { return s->put_ProxyPort(8080); }},
        {"SymbolicLinkCreate", true, Clears::Variant,
         [](IKoviSession* s, Outs& o) { return s->SymbolicLinkCreate(L"/r", L"/l", &o.v); }},
        {"get_SymbolicLinks", true, Clears::Array, [](IKoviSession* s, Outs& o) { return s->get_SymbolicLinks(&o.a); }},
        {"get_SymbolicLinkByHandle", true, Clears::Variant,
         [](IKoviSession* s, Outs& o) { return s->get_SymbolicLinkByHandle(1, &o.v); }},
        {"get_SymbolicLinkByLocalPath", true, Clears::Variant,
         [](IKoviSession* s, Outs& o) { return s->get_SymbolicLinkByLocalPath(L"/l", &o.v); }},
        {"get_SymbolicLinkByRemotePath", true, Clears::Variant,
         [](IKoviSession* s, Outs& o) { return s->get_SymbolicLinkByRemotePath(L"/r", &o.v); }},
        {"get_CompileTime", false, N, [](IKoviSession* s, Outs& o) { return s->get_CompileTime(&o.v); }},
        {"get_CompileVersion", false, N, [](IKoviSession* s, Outs& o) { return s->get_CompileVersion(&o.s); }},
        {"get_UploadLogs", false, N, [](IKoviSession* s, Outs& o) { return s->get_UploadLogs(&o.b); }},
        {"put_UploadLogs", true, N, [](IKoviSession* s, Outs&) { return s->put_UploadLogs(VARIANT_TRUE); }},
        {"get_CacheDefault", true, N, [](IKoviSession* s, Outs& o) { return s->get_CacheDefault(&o.cache); }},
        {"put_CacheDefault", true, N, [](IKoviSession* s, Outs&) { return s->put_CacheDefault(CACHEDEFAULT_CACHEALL); }},
        {"get_CacheDefaultLimit", true, N, [](IKoviSession* s, Outs& o) { return s->get_CacheDefaultLimit(&o.q); }},
        {"put_CacheDefaultLimit", true, N, [](IKoviSession* s, Outs&) { return s->put_CacheDefaultLimit(1); }},
        {"get_UploadTxfrRateLimit", true, N, [](IKoviSession* s, Outs& o) { return s->get_UploadTxfrRateLimit(&o.q); }},
        {"put_UploadTxfrRateLimit", true, N, [](IKoviSession* s, Outs&) { return s->put_UploadTxfrRateLimit(1); }},
        {"get_DownloadTxfrRateLimit", true, N,
         [](IKoviSession* s, Outs& o) { return s->get_DownloadTxfrRateLimit(&o.q); }},
        {"put_DownloadTxfrRateLimit", true, N, [](IKoviSession* s, Outs&) { return s->put_DownloadTxfrRateLimit(1); }},
        {"get_WantOnline", false, N, [](IKoviSession* s, Outs& o) { return s->get_WantOnline(&o.b); }},
        {"get_Progress", true, N, [](IKoviSession* s, Outs& o) { return s->get_Progress(&o.a); }},
        {"get_StorageUpdatePending", true, N,
         [](IKoviSession* s, Outs& o) { return s->get_StorageUpdatePending(10, &o.a); }},
        {"get_UpdatePending", true, N, [](IKoviSession* s, Outs& o) { return s->get_UpdatePending(10, &o.a); }},
        {"put_EventPreference", false, N,
         [](IKoviSession* s, Outs&) { return s->put_EventPreference(1, EVENTPREFERENCE_SESSION); }},
        {"get_File", false, N, [](IKoviSession* s, Outs& o) { return s->get_File(1, &o.v); }},
    };
}

// Without a core session the 29 members that need one answer KOVI_E_NO_SESSION and leave their
// out values alone, but for the folder-link lookups, which clear theirs first; no other member
// gives that answer, and with a core session none does.
TEST_F(KoviSessionTest, TheMembersThatNeedACoreSessionSayThereIsNone)
{
    ComPtr<IKoviSession> session = create();
    const std::vector<MemberCase> members = everyMember();
    // The totals guard the table itself: a lost row or a flipped needsSession flag fails here,
    // before the loops rely on them.
    ASSERT_EQ(members.size(), 62u);
    EXPECT_EQ(std::count_if(members.begin(), members.end(), [](const MemberCase& m) { return m.needsSession; }), 29);

    const Outs marks;
    for (const MemberCase& member : members) {
        // Fresh marks for each member, so that a value written by one call cannot be blamed on the
        // next.
        Outs outs;
        const HRESULT hr = member.call(session.Get(), outs);
        if (!member.needsSession) {
            // Other failures are fine here, since such a member may lack an address or a valid
            // argument; only the no-session code would be wrong.
            EXPECT_NE(hr, KOVI_E_NO_SESSION) << member.name;
            continue;
        }
        EXPECT_EQ(hr, KOVI_E_NO_SESSION) << member.name;
        // The fields compared from here on are the ones that the 29 members write. The boolean,
        // the status, the port and the proxy setting belong to members that work without a core
        // session.
        EXPECT_EQ(outs.s, marks.s) << member.name;
        EXPECT_EQ(outs.l, marks.l) << member.name;
        EXPECT_EQ(outs.q, marks.q) << member.name;
        EXPECT_EQ(outs.cache, marks.cache) << member.name;
        // The mark is the integer 42, so VT_EMPTY can only come from the member clearing the value
        // before it looked for a core session.
        if (member.clears == Clears::Variant)
            EXPECT_EQ(outs.v.vt(), VT_EMPTY) << member.name;
        else
            EXPECT_EQ(outs.v, marks.v) << member.name;
        if (member.clears == Clears::Array)
            EXPECT_TRUE(outs.a.isNull()) << member.name;
        else
            EXPECT_EQ(outs.a, marks.a) << member.name;
    }

    // The second pass repeats the calls with a core session in place. The first pass left none, so
    // the first round attaches one, and the round after put_LoggedIn attaches another.
    for (const MemberCase& member : members) {
        // Signing out drops the core session: the next member gets a new one.
        if (!object(session)->hasSession())
            object(session)->attachSessionForTesting(world.makeSession());
        Outs outs;
        // Only the no-session code is ruled out; the call may still fail for a reason of its own,
        // such as an identifier that does not exist.
        EXPECT_NE(member.call(session.Get(), outs), KOVI_E_NO_SESSION) << member.name;
    }
}

// ---- service stop ----

// Every object is torn down once: its core session goes (reporting SS_NO_SESSION once), later
// calls of clients that still hold it fail as disconnected, and a second stop finds nothing.
TEST_F(KoviSessionTest, AtServiceStopEveryObjectIsTornDownOnce)
{
    ComPtr<IKoviSession> held = create();
    boost::shared_ptr<Session> core = world.makeSession();
    // A weak pointer sees the core session end without keeping it alive. The strong one is moved
    // into the object for the same reason: a copy left here would keep the session alive and
    // expired() would stay false.
    const boost::weak_ptr<Session> watch = core;
    object(held)->attachSessionForTesting(std::move(core));
    ASSERT_TRUE(object(held)->hasSession());

    CKoviSession::clearSessions();
    // The count covers the registered objects, not the ones in memory: it is zero although held
    // still keeps its object alive, which is why the object can be asked below.
    EXPECT_EQ(CKoviSession::instanceCountForTesting(), 0u);
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(object(held)->hasSession());
    EXPECT_EQ(world.count(Session::SS_NO_SESSION), 1u);

    Outs outs;
    // The disconnected answer comes before the other checks. get_UserId would otherwise say
    // KOVI_E_NO_SESSION, as the core session is gone, and put_ShareDrive would store K; the letter
    // is still 0 afterwards.
    EXPECT_EQ(held->put_ShareDrive(L"k"), RPC_E_DISCONNECTED);
    EXPECT_EQ(held->get_UserId(&outs.s), RPC_E_DISCONNECTED);
    EXPECT_EQ(held->put_EventPreference(1, EVENTPREFERENCE_SESSION), RPC_E_DISCONNECTED);
    EXPECT_EQ(object(held)->shareDrive(), 0);

    // The object was already taken off the list, so a second stop must not tear it down again; the
    // count of SS_NO_SESSION reports stays at one to the end.
    CKoviSession::clearSessions();
    // The client's own release is the last and frees the object (the sanitizer sees any other
    // end).
    held.Reset();
    EXPECT_EQ(world.count(Session::SS_NO_SESSION), 1u);
}

// ---- users ----

// Root only: objects of two users, each refusing the other user's calls; root may call both. The
// client identifier is written as the service even when the first caller could not write it.
TEST_F(KoviSessionTest, EachUserHasItsOwnObjectThatOnlyItAndRootMayCall)
{
    // GTEST_SKIP returns from the test, so nothing below runs without the right to switch users.
    if (!Platform::IsPrivileged())
        GTEST_SKIP() << "needs root to act as other users";
    // Looked up by number, because the names of these accounts differ between systems; the names
    // found are what windowsUser is compared with later.
    const Platform::Identity nobody = Platform::LookupUser(65534);
    const Platform::Identity daemon = Platform::LookupUser(1);
    if (!nobody || !daemon)
        GTEST_SKIP() << "needs the users 65534 and 1 in the user database";

    // A caller with the user's uid and gid but this process's own pid, since no second process
    // takes part.
    auto as = [](const Platform::Identity& user) { return CallerIdentity{user->uid, user->gid, ::getpid()}; };
    ComPtr<IKoviSession> nobodys;
    ComPtr<IKoviSession> daemons;
    {
        CallerScope caller(as(nobody));
        nobodys = create();
        // The second creation finds the object already registered for this uid. Its temporary
        // reference ends with the statement, and nobodys goes on holding the object.
        EXPECT_EQ(create().Get(), nobodys.Get());
    }
    {
        CallerScope caller(as(daemon));
        daemons = create();
    }
    ASSERT_TRUE(nobodys && daemons);
    EXPECT_NE(nobodys.Get(), daemons.Get());
    // The owner is taken from the calling identity, not from the process, which runs with root's
    // rights throughout.
    EXPECT_EQ(object(nobodys)->ownerUid(), nobody->uid);
    EXPECT_EQ(object(nobodys)->windowsUser(), nobody->name);
    EXPECT_EQ(object(daemons)->windowsUser(), daemon->name);
    // Three creations so far, two of them by the same user, make two entries.
    EXPECT_EQ(CKoviSession::instanceCountForTesting(), 2u);
    EXPECT_FALSE(object(nobodys)->clientId().empty());
    // The first user's object made the identifier and stored it in the machine's settings; the
    // second user's object then has to read that one back instead of making its own.
    EXPECT_EQ(KoviUtils::Settings().ClientId.get(), object(nobodys)->clientId());
    EXPECT_EQ(object(daemons)->clientId(), object(nobodys)->clientId());

    {
        CallerScope caller(as(daemon));
        Outs outs;
        // The caller is checked before the core session: neither object has one, so get_UserId
        // would otherwise answer KOVI_E_NO_SESSION. The same user's call on its own object, at the
        // end of the block, goes through.
        EXPECT_EQ(nobodys->put_ShareDrive(L"m"), E_ACCESSDENIED);
        EXPECT_EQ(nobodys->get_UserId(&outs.s), E_ACCESSDENIED);
        EXPECT_EQ(nobodys->put_EventPreference(1, EVENTPREFERENCE_SESSION), E_ACCESSDENIED);
        EXPECT_EQ(nobodys->get_File(1, &outs.v), E_ACCESSDENIED);
        EXPECT_EQ(daemons->put_ShareDrive(L"m"), S_OK);
    }
    // The refused call must not have stored M. The letter is read straight from the C++ object,
    // outside the caller scope.
    EXPECT_EQ(object(nobodys)->shareDrive(), 0);
    {
        // Uid 0 does not own this object either, yet its call is accepted and N is stored.
        CallerScope caller(CallerIdentity{0, 0, ::getpid()});
        EXPECT_EQ(nobodys->put_ShareDrive(L"n"), S_OK);
    }
    EXPECT_EQ(object(nobodys)->shareDrive(), L'N');

    // Another thread of the same user gets the same object.
    ComPtr<IKoviSession> fromThread;
    // The scope is opened inside the new thread, so the creation there runs as the same user. The
    // join comes before fromThread is read, and it also keeps the captured references valid while
    // the thread runs.
    std::thread([&] {
        CallerScope caller(as(nobody));
        fromThread = create();
    }).join();
    EXPECT_EQ(fromThread.Get(), nobodys.Get());
}

} // namespace
