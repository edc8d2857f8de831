// The session object's sign-in, connection, account, share and status members, called in-process
// against the reference storage service on loopback: what a new object holds, signing in and out,
// going online with the right and the wrong password, the client parameters and whose they are,
// the drive letters, the rates and the reachability test.

#include "KoviCore/Service/KoviSession.h"
#include "KoviCore/Service/KoviSessionFactory.h"
#include "KoviCore/Session/tests/SessionWorld.h"

#include "KoviCore/Remote/RateBucket.h"
#include "Platform/Registry/Registry.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace Platform::Com;
namespace fs = std::filesystem;
using CoreSessionTests::closedPort;
using CoreSessionTests::pumpUntil;
using CoreSessionTests::SessionWorld;
using StorageServer::Testing::TestServer;

class KoviSessionSignIn : public ::testing::Test {
protected:
    KoviSessionSignIn() { CKoviSession::setShutdownPumpTime(20); }
    ~KoviSessionSignIn() override
    {
        CKoviSession::clearSessions();
        CKoviSession::resetShutdownForTesting();
    }

    static ComPtr<IKoviSession> create()
    {
        ComPtr<CKoviSessionFactory> factory;
        EXPECT_EQ(CreateComObject(&factory), S_OK);
        ComPtr<IKoviSession> session;
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IKoviSession,
                                          reinterpret_cast<void**>(session.ReleaseAndGetAddressOf())),
                  S_OK);
        return session;
    }
    static CKoviSession* object(const ComPtr<IKoviSession>& session) { return static_cast<CKoviSession*>(session.Get()); }

    // The account of the reference service, set as a client sets it before signing in.
    void account(IKoviSession* session, const std::string& password = TestServer::alice.password)
    {
        const fs::path root = world.folder.path() / "local";
        fs::create_directories(root);
        EXPECT_EQ(session->put_WebServiceUrl(soapUrl), S_OK);
        EXPECT_EQ(session->put_LocalRoot(Platform::Utf8ToWide(root.string())), S_OK);
        EXPECT_EQ(session->put_Username(Platform::Utf8ToWide(TestServer::alice.name)), S_OK);
        EXPECT_EQ(session->put_Password(Platform::Utf8ToWide(password)), S_OK);
    }

    static bool flag(IKoviSession* session, HRESULT (IKoviSession::*getter)(VARIANT_BOOL*))
    {
        VARIANT_BOOL value = 7;
        EXPECT_EQ((session->*getter)(&value), S_OK);
        EXPECT_TRUE(value == VARIANT_TRUE || value == VARIANT_FALSE) << value;
        return value == VARIANT_TRUE;
    }
    static std::wstring text(IKoviSession* session, HRESULT (IKoviSession::*getter)(BSTR*), HRESULT expected = S_OK)
    {
        BSTR value = L"untouched";
        EXPECT_EQ((session->*getter)(&value), expected);
        return value;
    }
    static SessionStatus status(IKoviSession* session)
    {
        SessionStatus value = SS_SHUTDOWN;
        EXPECT_EQ(session->get_Status(&value), S_OK);
        return value;
    }

    // The machine's cached client parameter of that name, if any.
    static std::optional<std::wstring> machineParam(const std::wstring& name)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (KoviUtils::ProductKeyPath + L"\\Params").c_str(), 0, KEY_READ, &key)
            != ERROR_SUCCESS)
            return std::nullopt;
        DWORD type = 0;
        DWORD size = 0;
        const LONG found = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
        RegCloseKey(key);
        if (found != ERROR_SUCCESS)
            return std::nullopt;
        return std::wstring(L"present");
    }

    SessionWorld world;
    // Kept: the service may be stopped.
    const std::wstring soapUrl = world.service->soapUrl();
};

// A fresh object: the machine's address and drive letter, nothing else; the setters store what
// they are given by their rules, and the status reads "not logged in" rather than nothing.
TEST_F(KoviSessionSignIn, ANewObjectHoldsTheMachineSettingsAndStoresWhatItIsGiven)
{
    KoviUtils::Settings settings;
    settings.WebServiceUrl.set(L"https://files.example.test/soap");
    settings.Drive.set(L"q:");
    ComPtr<IKoviSession> session = create();
    EXPECT_EQ(text(session.Get(), &IKoviSession::get_WebServiceUrl), L"https://files.example.test/soap");
    EXPECT_EQ(text(session.Get(), &IKoviSession::get_ShareDrive), L"Q:");
    for (auto getter : {&IKoviSession::get_LocalRoot, &IKoviSession::get_Username, &IKoviSession::get_ShareLabel,
                        &IKoviSession::get_ShareIcon})
        EXPECT_EQ(text(session.Get(), getter), L"");
    EXPECT_EQ(status(session.Get()), SS_NOTLOGGEDIN);
    for (auto getter : {&IKoviSession::get_LoggedIn, &IKoviSession::get_Online, &IKoviSession::get_WantOnline,
                        &IKoviSession::get_Syncing})
        EXPECT_FALSE(flag(session.Get(), getter));

    // An empty address is no change.
    EXPECT_EQ(session->put_WebServiceUrl(L""), S_FALSE);
    EXPECT_EQ(text(session.Get(), &IKoviSession::get_WebServiceUrl), L"https://files.example.test/soap");

    EXPECT_EQ(session->put_LocalRoot(L"C:/Users/a/store/."), S_OK);
    EXPECT_EQ(text(session.Get(), &IKoviSession::get_LocalRoot), L"C:\\Users\\a\\store");
    EXPECT_EQ(session->put_ShareLabel(L"Storage"), S_OK);
    EXPECT_EQ(session->put_ShareIcon(L"/opt/kovi/drive.ico"), S_OK);
    EXPECT_EQ(text(session.Get(), &IKoviSession::get_ShareLabel), L"Storage");
    EXPECT_EQ(text(session.Get(), &IKoviSession::get_ShareIcon), L"/opt/kovi/drive.ico");
    EXPECT_EQ(session->put_ShareDrive(L"k:\\"), S_OK);
    EXPECT_EQ(text(session.Get(), &IKoviSession::get_ShareDrive), L"K:");
    EXPECT_EQ(session->put_ShareDrive(L"1:"), E_INVALIDARG);
    EXPECT_EQ(text(session.Get(), &IKoviSession::get_ShareDrive), L"K:");
}

// Signing in makes a core session offline, with nothing from the service yet; signing in again
// replaces it; signing out drops it. Online and Syncing need it.
TEST_F(KoviSessionSignIn, SigningInMakesACoreSessionAndSigningOutDropsIt)
{
    world.quickSettings();
    ComPtr<IKoviSession> session = create();
    EXPECT_EQ(session->put_Online(VARIANT_TRUE), KOVI_E_NO_SESSION);
    EXPECT_EQ(session->put_Syncing(VARIANT_TRUE), KOVI_E_NO_SESSION);
    account(session.Get());

    EXPECT_EQ(session->put_LoggedIn(VARIANT_TRUE), S_OK);
    EXPECT_TRUE(flag(session.Get(), &IKoviSession::get_LoggedIn));
    EXPECT_FALSE(flag(session.Get(), &IKoviSession::get_Online));
    EXPECT_EQ(status(session.Get()), SS_OFFLINE);
    EXPECT_EQ(text(session.Get(), &IKoviSession::get_UserId), L"");
    EXPECT_EQ(text(session.Get(), &IKoviSession::get_AuthToken), L"");
    // Stopping synchronisation while offline does not go online.
    EXPECT_EQ(session->put_Syncing(VARIANT_FALSE), S_OK);
    EXPECT_FALSE(flag(session.Get(), &IKoviSession::get_Online));

    EXPECT_EQ(session->put_LoggedIn(VARIANT_TRUE), S_OK);
    EXPECT_TRUE(object(session)->hasSession());
    EXPECT_EQ(session->put_LoggedIn(VARIANT_FALSE), S_OK);
    EXPECT_FALSE(object(session)->hasSession());
    EXPECT_FALSE(flag(session.Get(), &IKoviSession::get_LoggedIn));
    EXPECT_EQ(status(session.Get()), SS_NOTLOGGEDIN);
    EXPECT_EQ(text(session.Get(), &IKoviSession::get_UserId, KOVI_E_NO_SESSION), L"untouched");
}

// A session whose core session cannot be made stays logged out: a local root that is a file.
TEST_F(KoviSessionSignIn, ACoreSessionThatCannotBeMadeLeavesTheObjectLoggedOut)
{
    ComPtr<IKoviSession> session = create();
    account(session.Get());
    const fs::path file = world.folder.path() / "a-file";
    std::ofstream(file) << "x";
    EXPECT_EQ(session->put_LocalRoot(Platform::Utf8ToWide(file.string())), S_OK);
    EXPECT_NE(session->put_LoggedIn(VARIANT_TRUE), S_OK);
    EXPECT_FALSE(object(session)->hasSession());
    EXPECT_FALSE(flag(session.Get(), &IKoviSession::get_LoggedIn));
}

// Going online with each account: the result code, and what the session wants and is after.
TEST_F(KoviSessionSignIn, GoingOnlineAnswersWithTheLogInResult)
{
    world.quickSettings();
    struct Case {
        const char* name;
        std::string password;
        bool serviceRuns;
        HRESULT result;
    };
    const Case cases[] = {
        {"right password", TestServer::alice.password, true, S_OK},
        {"wrong password", "not-the-password", true, KOVI_E_LOGIN_INVALID},
        {"no service", TestServer::alice.password, false, KOVI_E_NO_CONNECTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.serviceRuns)
            world.service->stop();
        ComPtr<IKoviSession> session = create();
        account(session.Get(), c.password);
        ASSERT_EQ(session->put_LoggedIn(VARIANT_TRUE), S_OK);

        EXPECT_EQ(session->put_Online(VARIANT_TRUE), c.result);
        EXPECT_TRUE(flag(session.Get(), &IKoviSession::get_WantOnline));
        EXPECT_EQ(flag(session.Get(), &IKoviSession::get_Online), c.result == S_OK);
        EXPECT_EQ(flag(session.Get(), &IKoviSession::get_Syncing), c.result == S_OK);
        EXPECT_EQ(text(session.Get(), &IKoviSession::get_UserId).empty(), c.result != S_OK);
        EXPECT_EQ(text(session.Get(), &IKoviSession::get_AuthToken).empty(), c.result != S_OK);
        if (c.result == S_OK) {
            // Synchronisation stops and the session stays online.
            EXPECT_EQ(session->put_Syncing(VARIANT_FALSE), S_OK);
            EXPECT_FALSE(flag(session.Get(), &IKoviSession::get_Syncing));
            EXPECT_TRUE(flag(session.Get(), &IKoviSession::get_Online));
            EXPECT_EQ(session->put_Syncing(VARIANT_TRUE), S_OK);
            EXPECT_TRUE(flag(session.Get(), &IKoviSession::get_Syncing));
        }

        EXPECT_EQ(session->put_Online(VARIANT_FALSE), S_OK);
        EXPECT_FALSE(flag(session.Get(), &IKoviSession::get_WantOnline));
        EXPECT_FALSE(flag(session.Get(), &IKoviSession::get_Online));
        EXPECT_EQ(status(session.Get()), SS_OFFLINE);
        EXPECT_EQ(session->put_LoggedIn(VARIANT_FALSE), S_OK);
    }
}

// Parameters asked of an address the client chose stay with the client's object: the machine's
// table and its registry cache are filled only from the machine's own address.
TEST_F(KoviSessionSignIn, ParametersOfAClientChosenAddressStayWithItsObject)
{
    ComPtr<IKoviSession> session = create();
    ASSERT_EQ(session->put_WebServiceUrl(soapUrl), S_OK);
    BSTR help;
    ASSERT_EQ(session->get_ClientParam(HELP_URL, &help), S_OK);
    EXPECT_EQ(help.substr(help.size() - 4), L"help");
    EXPECT_THROW(Session::clientParamGlobal(Session::ClientParamType::HELP_URL), ESession::ClientParamNotFound);
    EXPECT_FALSE(machineParam(L"HELP_URL"));
    BSTR none = L"untouched";
    EXPECT_EQ(session->get_ClientParam(PARAMTYPE_SIZE, &none), E_FAIL);
    EXPECT_EQ(session->get_ClientParam(static_cast<ClientParamType>(-1), &none), E_FAIL);
    EXPECT_EQ(none, L"untouched");
    session.Reset();

    // The same address as the machine's: a new object fills the machine's table and cache.
    KoviUtils::Settings().WebServiceUrl.set(soapUrl);
    session = create();
    EXPECT_EQ(Session::clientParamGlobal(Session::ClientParamType::HELP_URL), help);
    EXPECT_TRUE(machineParam(L"HELP_URL"));
    BSTR common;
    ASSERT_EQ(session->get_ClientParam(COMMON_NAME, &common), S_OK);
    EXPECT_EQ(common, L"Kovi reference storage");
}

// Which addresses may fill the machine's parameters.
TEST_F(KoviSessionSignIn, OnlyTheMachinesOwnAddressOverTlsOrLoopbackFillsTheMachinesParameters)
{
    struct Case {
        const wchar_t* machine;
        const wchar_t* asked;
        bool source;
    };
    const Case cases[] = {
        {L"https://files.example.test/soap", L"https://files.example.test/soap", true},
        {L"https://files.example.test/soap", L"https://elsewhere.example.test/soap", false},
        {L"https://files.example.test/soap", L"http://files.example.test/soap", false},
        {L"http://files.example.test/soap", L"http://files.example.test/soap", false},
        {L"http://127.0.0.1:8080/soap", L"http://127.0.0.1:8080/soap", true},
        {L"http://localhost:8080/soap", L"http://localhost:8080/soap", true},
        {L"http://127.0.0.9/soap", L"http://127.0.0.9/soap", true},
        {L"http://127.example.test/soap", L"http://127.example.test/soap", false},
        {L"http://10.0.0.1/soap", L"http://10.0.0.1/soap", false},
        {L"http://127.0.0.1:8080/soap", L"http://127.0.0.1:8081/soap", false},
        {L"", L"", false},
        {L"ftp://127.0.0.1/soap", L"ftp://127.0.0.1/soap", false},
    };
    KoviUtils::Settings settings;
    for (const Case& c : cases) {
        settings.WebServiceUrl.set(c.machine);
        EXPECT_EQ(Session::isMachineParamsSource(c.asked), c.source)
            << Platform::WideToUtf8(c.machine) << " asked " << Platform::WideToUtf8(c.asked);
    }
}

// With a core session that went online, the session's own answer comes first.
TEST_F(KoviSessionSignIn, OnlineTheSessionsOwnParametersAnswer)
{
    world.quickSettings();
    ComPtr<IKoviSession> session = create();
    account(session.Get());
    ASSERT_EQ(session->put_LoggedIn(VARIANT_TRUE), S_OK);
    ASSERT_EQ(session->put_Online(VARIANT_TRUE), S_OK);
    BSTR dav;
    ASSERT_EQ(session->get_ClientParam(DAV_URL, &dav), S_OK);
    EXPECT_EQ(dav, Platform::Utf8ToWide(world.service->url() + "/"));
    EXPECT_THROW(Session::clientParamGlobal(Session::ClientParamType::DAV_URL), ESession::ClientParamNotFound);
}

// The free letters: from C: on, in order, without the letter the session's drive now holds.
TEST_F(KoviSessionSignIn, AvailableDrivesLeaveOutTheMappedLetter)
{
    ComPtr<IKoviSession> session = create();
    account(session.Get());
    SAFEARRAY before;
    ASSERT_EQ(session->get_AvailableDrives(&before), S_OK);
    ASSERT_FALSE(before.strings().empty());
    EXPECT_TRUE(std::is_sorted(before.strings().begin(), before.strings().end()));
    EXPECT_GE(before.strings().front(), L"C:");

    ASSERT_EQ(session->put_ShareDrive(L"m"), S_OK);
    ASSERT_EQ(session->put_LoggedIn(VARIANT_TRUE), S_OK);
    SAFEARRAY after;
    ASSERT_EQ(session->get_AvailableDrives(&after), S_OK);
    std::vector<BSTR> expected = before.strings();
    expected.erase(std::remove(expected.begin(), expected.end(), L"M:"), expected.end());
    EXPECT_EQ(after.strings(), expected);
    EXPECT_LT(after.strings().size(), before.strings().size());
}

// The rates are the user's meters, read through a core session; a rate beyond the interface's
// 32 bits reads as its largest value.
TEST_F(KoviSessionSignIn, TransferRatesAreTheUsersMetersCappedAt32Bits)
{
    ComPtr<IKoviSession> session = create();
    object(session)->attachSessionForTesting(world.makeSession());
    RateBucket::instance(RateBucket::Upload)->reset();
    RateBucket::instance(RateBucket::Download)->reset();
    LONG rate = 42;
    EXPECT_EQ(session->get_UploadTxfrRate(&rate), S_OK);
    EXPECT_EQ(rate, 0);

    RateBucket::instance(RateBucket::Upload)->add(5'000'000'000ull);
    RateBucket::instance(RateBucket::Download)->add(1234);
    EXPECT_EQ(session->get_UploadTxfrRate(&rate), S_OK);
    EXPECT_EQ(rate, 0x7FFFFFFF);
    EXPECT_EQ(session->get_DownloadTxfrRate(&rate), S_OK);
    EXPECT_EQ(rate, 1234);
    RateBucket::instance(RateBucket::Upload)->reset();
    RateBucket::instance(RateBucket::Download)->reset();
}

// One connection attempt to the address's host and port; an address that cannot be split fails.
TEST_F(KoviSessionSignIn, NetworkAvailableTriesTheServicesPort)
{
    ComPtr<IKoviSession> session = create();
    VARIANT_BOOL available = 7;
    EXPECT_EQ(session->get_NetworkAvailable(&available), E_FAIL) << "no address stored";
    EXPECT_EQ(available, 7);

    ASSERT_EQ(session->put_WebServiceUrl(soapUrl), S_OK);
    EXPECT_EQ(session->get_NetworkAvailable(&available), S_OK);
    EXPECT_EQ(available, VARIANT_TRUE);

    ASSERT_EQ(session->put_WebServiceUrl(L"http://127.0.0.1:" + std::to_wstring(closedPort()) + L"/soap"), S_OK);
    EXPECT_EQ(session->get_NetworkAvailable(&available), S_OK);
    EXPECT_EQ(available, VARIANT_FALSE);
}

} // namespace
