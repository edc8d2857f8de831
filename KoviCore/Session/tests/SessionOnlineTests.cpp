// Going online and offline against the reference storage service: the log-in and its statuses,
// the connection checks with and without a proxy, TLS with the machine's CA file, and the
// connection-check thread that brings the session back.

#include "KoviCore/Session/tests/SessionWorld.h"

#include <boost/asio/error.hpp>

#include <atomic>
#include <functional>
#include <optional>

#include "KoviCore/Cache/CachedStorage.h"
#include "KoviCore/Remote/RemoteStorage.h"
#include "KoviCore/Remote/SoapClient.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "Platform/Win32/TickCount.h"
#include "Tools/StorageServer/ProxyServer.h"

namespace CoreSessionTests {
namespace {

namespace ERemote = Sync::ERemoteStorageService;
namespace Soap = Sync::Soap;
using StorageServer::FaultKind::SoapFault;

// The next `times` calls of the SOAP operation answer the fault.
void soapFault(ReferenceService& service, const std::string& operation, const std::string& text, int times = 1)
{
    StorageServer::FaultRule rule;
    rule.kind = SoapFault;
    rule.operation = operation;
    rule.text = text;
    rule.remaining = times;
    service.server().faults().add(rule);
}

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SessionOnline, GoesOnlineWithTheServiceFiguresAndSynchronises)
{
    SessionWorld world;
    world.quickSettings();
    // The service's clock an hour ahead: the offset is measured, not taken from nowhere.
    world.service->server().clock().setSkew(std::chrono::hours(1));
    auto session = world.makeSession();
    fs::create_directories(SessionWorld::localFile(session, ""));
    std::ofstream(SessionWorld::localFile(session, "hello.txt")) << "hello";
    session->syncService()->markDirty(KoviUtils::UnixPath(L"hello.txt"));

    session->online(true);

    EXPECT_TRUE(session->online());
    EXPECT_TRUE(session->wantOnline);
    EXPECT_TRUE(session->hasCheckThread());
    EXPECT_EQ(session->remoteStorage()->url(), Platform::Utf8ToWide(world.service->url() + "/"));
    EXPECT_EQ(session->clientParam(Sync::RemoteStorageService::DAV_URL), session->remoteStorage()->url());
    const double offsetSeconds = double(session->remoteStorage()->serverOffset.load()) / 1e7;
    EXPECT_NEAR(offsetSeconds, 3600, 5);
    EXPECT_EQ(session->remoteStorageService()->totalSpace(), 1ull << 30);
    EXPECT_TRUE(session->cachedStorage()->isOnline());

    const fs::path uploaded = world.service->treeOf(TestServer::alice) / "hello.txt";
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(uploaded) && world.count(Session::SS_SYNCED) > 0; }));
    EXPECT_EQ(readAll(uploaded), "hello");
    EXPECT_TRUE(world.sawInOrder({Session::SS_LOADING, Session::SS_SYNCED}));
}

TEST(SessionOnline, OfflineByRequestStopsEverythingAndSyncingAgainResumes)
{
    SessionWorld world;
    world.quickSettings();
    auto session = world.makeSession();
    session->online(true);
    ASSERT_TRUE(pumpUntil([&] { return world.count(Session::SS_SYNCED) > 0; }));

    // As the layer above asks for it.
    session->wantOnline = false;
    session->online(false);
    EXPECT_FALSE(session->online());
    EXPECT_FALSE(session->hasCheckThread());
    EXPECT_FALSE(session->cachedStorage()->isOnline());
    EXPECT_EQ(session->remoteStorageService()->totalSpace(), 0u);
    EXPECT_EQ(session->status, Session::SS_OFFLINE);
    fs::create_directories(SessionWorld::localFile(session, ""));
    std::ofstream(SessionWorld::localFile(session, "later.txt")) << "later";
    session->syncService()->markDirty(KoviUtils::UnixPath(L"later.txt"));
    pumpFor(std::chrono::milliseconds(600));
    const fs::path uploaded = world.service->treeOf(TestServer::alice) / "later.txt";
    EXPECT_FALSE(fs::exists(uploaded));
    EXPECT_FALSE(session->hasCheckThread());

    // Asking for synchronisation brings the session online first.
    session->setSyncing(true);
    EXPECT_TRUE(session->online());
    EXPECT_TRUE(session->wantOnline);
    EXPECT_TRUE(session->hasCheckThread());
    EXPECT_TRUE(pumpUntil([&] { return fs::exists(uploaded); }));
}

// The service goes away while online: SS_NO_CONNECTION, then offline, probing on; when it is
// back (same port) the session returns online by itself.
TEST(SessionOnline, ALostServiceTakesTheSessionOfflineUntilItIsBack)
{
    SessionWorld world;
    world.quickSettings();
    auto session = world.makeSession();
    session->online(true);
    ASSERT_TRUE(pumpUntil([&] { return world.count(Session::SS_SYNCED) > 0; }));
    world.statuses.clear();

    world.service->stop();
    ASSERT_TRUE(pumpUntil([&] { return world.sawInOrder({Session::SS_NO_CONNECTION, Session::SS_OFFLINE}); }));
    EXPECT_FALSE(session->online());
    EXPECT_TRUE(session->wantOnline);
    EXPECT_FALSE(session->cachedStorage()->isOnline());
    // Still trying, and still failing while the service is away.
    const std::size_t lost = world.count(Session::SS_NO_CONNECTION);
    ASSERT_TRUE(pumpUntil([&] { return world.count(Session::SS_NO_CONNECTION) > lost; }));
    EXPECT_FALSE(session->online());

    world.service->start();
    ASSERT_TRUE(pumpUntil([&] { return session->online(); }));
    EXPECT_TRUE(session->cachedStorage()->isOnline());
    EXPECT_TRUE(pumpUntil([&] { return session->status == Session::SS_SYNCED; }));
}

TEST(SessionOnline, AWrongPasswordReportsItGoesOfflineAndKeepsTrying)
{
    SessionWorld world;
    world.quickSettings();
    auto session = world.makeSession("root", "not-the-password");

    session->offlineCheckPeriod = 300;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(session->online(true), ERemote::LoginInvalid);
    EXPECT_FALSE(session->online());
    EXPECT_TRUE(session->hasCheckThread());
    // The check thread tries again, and again after the next offline switch; each new thread
    // first waits its pause, so the refused log-in is not repeated as fast as the service answers.
    ASSERT_TRUE(pumpUntil([&] { return world.count(Session::SS_LOGIN_INVALID) >= 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
    EXPECT_TRUE(world.sawInOrder({Session::SS_LOGIN_INVALID, Session::SS_OFFLINE, Session::SS_LOGIN_INVALID,
                                  Session::SS_OFFLINE}));
    EXPECT_FALSE(session->online());

    session->wantOnline = false;
    session->online(false);
    EXPECT_FALSE(session->hasCheckThread());
    // What the ended thread had posted still arrives; nothing after.
    pumpFor(std::chrono::milliseconds(100));
    world.statuses.clear();
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(world.count(Session::SS_LOGIN_INVALID), 0u);
}

// Each way a log-in can fail, to its status (none where the failure is no log-in answer).
TEST(SessionOnline, EachLogInFailureSetsItsStatus)
{
    SessionWorld world;
    world.quickSettings();
    auto session = world.makeSession();
    const auto throwing = [&](boost::system::error_code error) {
        session->remoteStorageService()->setTransport(
            [error](const Soap::Exchange&) -> Soap::HttpResult { throw boost::system::system_error(error); });
    };
    const auto fault = [&](const char* text) { soapFault(*world.service, "getAuthToken", text); };
    namespace errc = boost::system::errc;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<Status> status;
        std::function<bool(const std::exception_ptr&)> thrown;
    };
    const auto is = [](auto* sample) {
        return [](const std::exception_ptr& error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::remove_pointer_t<decltype(sample)>&) {
                return true;
            } catch (...) {
                return false;
            }
        };
    };
    const std::vector<Case> cases = {
        {"no user name", [&] { fault("NO_EMAIL"); }, Session::SS_NOTLOGGEDIN, is((ERemote::NoUsername*)nullptr)},
        {"no password", [&] { fault("NO_PASSWORD"); }, Session::SS_NOTLOGGEDIN, is((ERemote::NoPassword*)nullptr)},
        {"refused", [&] { fault("LOGIN_INVALID"); }, Session::SS_LOGIN_INVALID, is((ERemote::LoginInvalid*)nullptr)},
        {"locked", [&] { fault("ACCOUNT_LOCKED"); }, Session::SS_ACCOUNT_LOCKED, is((ERemote::AccountLocked*)nullptr)},
        {"unavailable", [&] { fault("SERVICE_UNAVAILABLE"); }, Session::SS_SERVICE_UNAVAILABLE,
         is((ERemote::ServiceUnavailable*)nullptr)},
        {"update", [&] { fault("UPDATE_SOFTWARE"); }, Session::SS_UPDATE_SOFTWARE, is((ERemote::UpdateSoftware*)nullptr)},
        {"denied", [&] { fault("PERMISSION_DENIED"); }, Session::SS_PERMISSION_DENIED,
         is((ERemote::PermissionDenied*)nullptr)},
        {"not found", [&] { fault("NOT_FOUND"); }, Session::SS_NOT_FOUND, is((ERemote::NotFound*)nullptr)},
        {"bad name", [&] { throwing(boost::asio::error::host_not_found); }, Session::SS_BAD_NAME,
         is((ERemote::BadName*)nullptr)},
        {"timeout", [&] { throwing(errc::make_error_code(errc::timed_out)); }, Session::SS_TIMEOUT,
         is((ERemote::Timeout*)nullptr)},
        {"token refused", [&] { fault("INVALID_AUTH_TOKEN"); }, std::nullopt,
         is((ERemote::InvalidAuthToken*)nullptr)},
        {"no connection", [&] { throwing(errc::make_error_code(errc::connection_refused)); }, std::nullopt,
         is((ERemote::NoConnection*)nullptr)},
        {"unknown", [&] { throwing(errc::make_error_code(errc::io_error)); }, std::nullopt,
         [](const std::exception_ptr& error) {
             try {
                 std::rethrow_exception(error);
             } catch (const ESession::NoConnection& e) {
                 return e.messageText.rfind(L"Rethrowing ERemoteStorageService::Unknown as ESession::NoConnection", 0) == 0;
             } catch (...) {
                 return false;
             }
         }},
    };
    // The end of the engine's first local load reports SS_OFFLINE: let it pass before counting.
    ASSERT_TRUE(pumpUntil([&] { return session->syncService()->localLoaded(); }));
    pumpFor(std::chrono::milliseconds(200));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session->remoteStorageService()->setTransport(&Soap::postOverHttp);
        session->status = Session::SS_OFFLINE;
        world.statuses.clear();
        c.arrange();
        std::exception_ptr error;
        try {
            session->login();
        } catch (...) {
            error = std::current_exception();
        }
        ASSERT_TRUE(error);
        EXPECT_TRUE(c.thrown(error));
        pumpFor(std::chrono::milliseconds(50));
        if (c.status) {
            EXPECT_EQ(session->status, *c.status);
            EXPECT_EQ(world.statuses, std::vector<Status>{*c.status});
        } else {
            EXPECT_EQ(session->status, Session::SS_OFFLINE);
            EXPECT_EQ(world.count(Session::SS_LOGIN_INVALID), 0u);
        }
    }
    session->remoteStorageService()->setTransport(&Soap::postOverHttp);
    EXPECT_TRUE(session->login());
}

// An endpoint that cannot carry the credentials (plain http off the machine): the server
// address is wrong.
TEST(SessionOnline, AnEndpointThatCannotCarryTheCredentialsIsABadName)
{
    SessionWorld world;
    auto session = Session::New(KoviUtils::GetUserNameW(), Platform::Utf8ToWide((world.folder.path() / "l").string()),
                                L"alice", L"secret", L"http://storage.example/Pages/SOAP", L"c");
    EXPECT_THROW(session->login(), ERemote::Configuration);
    EXPECT_EQ(session->status, Session::SS_BAD_NAME);
}

// Log-ins within the refresh period go without traffic, across the wrap of the tick count; a
// failed one leaves the next free to try at once.
TEST(SessionOnline, LogInsAreThrottledAcrossTheTickWrap)
{
    SessionWorld world;
    KoviUtils::Settings().LoginRefreshPeriod.set(10000);
    Platform::FakeTickClock clock(0xFFFFFFFFu - 999);
    auto session = world.makeSession();
    std::atomic<int> calls{0};
    session->remoteStorageService()->setTransport([&](const Soap::Exchange& exchange) {
        ++calls;
        return Soap::postOverHttp(exchange);
    });

    EXPECT_TRUE(session->login());
    EXPECT_EQ(calls, 1);
    clock.advance(2000); // past zero
    EXPECT_FALSE(session->login());
    clock.advance(8000); // exactly the period
    EXPECT_FALSE(session->login());
    EXPECT_EQ(calls, 1);
    clock.advance(1);
    EXPECT_TRUE(session->login());
    EXPECT_EQ(calls, 2);

    clock.advance(10001);
    soapFault(*world.service, "getAuthToken", "SERVICE_UNAVAILABLE");
    EXPECT_THROW(session->login(), ERemote::ServiceUnavailable);
    EXPECT_TRUE(session->login());
    EXPECT_EQ(calls, 4);
}

// With a proxy set only the proxy is probed: an unreachable one fails going online with its
// address, a reachable one passes the check without the endpoints being tried.
TEST(SessionOnline, OnlyTheProxyIsProbedWhenOneIsSet)
{
    SessionWorld world;
    world.quickSettings();
    Knockable endpoint;
    StorageServer::ProxyServer proxy;
    proxy.start();
    auto session = Session::New(KoviUtils::GetUserNameW(), Platform::Utf8ToWide((world.folder.path() / "l").string()),
                                L"alice", L"secret",
                                L"http://127.0.0.1:" + std::to_wstring(endpoint.port()) + L"/Pages/SOAP", L"c");
    KoviUtils::Settings settings;
    settings.ProxySetting.set(Session::PS_USE_PROXY);
    settings.ProxyHost.set(L"127.0.0.1");

    const std::uint16_t closed = closedPort();
    settings.ProxyPort.set(closed);
    try {
        session->online(true);
        ADD_FAILURE() << "went online through a proxy that is not there";
    } catch (const ESession::NoConnection& error) {
        EXPECT_EQ(error.messageText,
                  L"No proxy server connection. Failed to connect to 127.0.0.1:" + std::to_wstring(closed));
    }
    EXPECT_FALSE(session->online());
    session->wantOnline = false;
    session->online(false);
    EXPECT_FALSE(endpoint.knocked());

    settings.ProxyPort.set(proxy.port());
    EXPECT_NO_THROW(session->checkConnections(1));
    EXPECT_FALSE(endpoint.knocked());
}

TEST(SessionOnline, GoesOnlineOverTlsTrustingTheMachinesCaFile)
{
    SessionWorld world(true);
    world.quickSettings();
    KoviUtils::Settings().CaFile.set(Platform::Utf8ToWide(world.service->caCertificate().string()));
    auto session = world.makeSession();

    session->online(true);

    EXPECT_TRUE(session->online());
    EXPECT_EQ(session->remoteStorage()->url().rfind(L"https://", 0), 0u);
    EXPECT_EQ(session->remoteStorageService()->totalSpace(), 1ull << 30);
    EXPECT_TRUE(pumpUntil([&] { return world.count(Session::SS_SYNCED) > 0; }));
}

// Going online fails on the connection-check thread (here: the client parameters are refused a
// few times after a good log-in): the service thread takes the session offline and starts a
// fresh check thread, which brings it online once the service answers.
TEST(SessionOnline, AFailedOnlineOnTheCheckThreadKeepsTrying)
{
    SessionWorld world;
    world.quickSettings();
    auto session = world.makeSession();
    soapFault(*world.service, "getClientParameters", "SERVICE_UNAVAILABLE", 4);

    EXPECT_THROW(session->online(true), ERemote::Exception);
    EXPECT_FALSE(session->online());
    ASSERT_TRUE(pumpUntil([&] { return session->online(); }));
    // Three of the refusals were met by check threads.
    EXPECT_EQ(world.service->server().faults().size(), 0u);
    EXPECT_TRUE(session->cachedStorage()->isOnline());
    EXPECT_TRUE(session->hasCheckThread());
    EXPECT_GE(world.count(Session::SS_OFFLINE), 4u);
    EXPECT_TRUE(pumpUntil([&] { return world.count(Session::SS_SYNCED) > 0; }));
}

} // namespace
} // namespace CoreSessionTests
