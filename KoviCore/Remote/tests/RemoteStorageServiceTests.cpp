#include "KoviCore/Remote/RemoteStorageService.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <typeindex>
#include <vector>

#include "KoviCore/Remote/HttpRequest.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/Timestamp.h"
#include "Platform/Win32/Strings.h"
#include "Tools/StorageServer/Journal.h"
#include "Tools/StorageServer/ProxyServer.h"
#include "Tools/StorageServer/SoapMessage.h"
#include "Tools/StorageServer/StoreOps.h"
#include "Tools/StorageServer/TestCertificates.h"
#include "Tools/StorageServer/tests/TestServer.h"

namespace {

using Sync::Journal;
using Sync::RemoteStorageService;
using KoviUtils::Timestamp;
using StorageServer::Testing::TestServer;
namespace E = Sync::ERemoteStorageService;
namespace Soap = Sync::Soap;
namespace ServerSoap = StorageServer::Soap;
using Platform::Utf8ToWide;
using Platform::WideToUtf8;

const char* const Namespace = "http://svc.example.test/Storage/API";
const wchar_t* const RemoteUrl = L"https://svc.example.test/Pages/SOAP";

// What an operation threw: its class, message, code and the function it was stamped with.
struct Outcome {
    std::type_index type = typeid(void);
    std::wstring message;
    std::int32_t code = 0;
    std::wstring function;
};

Outcome outcome(const std::function<void()>& action)
{
    try {
        action();
    } catch (const E::Exception& error) {
        return {typeid(error), error.messageText, error.code, error.function};
    }
    return {};
}

// A transport that records every exchange and answers from a script, or sends it on to the
// real service when no script is set.
struct Recorder {
    std::vector<Soap::Exchange> exchanges;
    std::function<Soap::HttpResult(const Soap::Exchange&)> answer;

    Soap::Transport transport()
    {
        return [this](const Soap::Exchange& exchange) {
            exchanges.push_back(exchange);
            return answer ? answer(exchange) : Soap::postOverHttp(exchange);
        };
    }
    ServerSoap::Call call(std::size_t index) const { return ServerSoap::parseCall(exchanges.at(index).body); }
};

Soap::HttpResult ok(const std::string& operation, const std::string& parts)
{
    return {200, "OK", ServerSoap::responseEnvelope(operation, Namespace, parts)};
}

Soap::HttpResult fault(const std::string& text)
{
    return {500, "Internal Server Error", ServerSoap::faultEnvelope(ServerSoap::FaultSide::Client, text)};
}

std::string spaceParts(std::uint64_t total, std::uint64_t used)
{
    return ServerSoap::integerElement("totalSpace", total, "xsd:nonNegativeInteger") +
           ServerSoap::integerElement("usedSpace", used, "xsd:nonNegativeInteger");
}

// A client that already holds a token, talking to a canned service.
boost::shared_ptr<RemoteStorageService> loggedIn(Recorder& recorder, const std::wstring& clientId = L"me")
{
    auto service = RemoteStorageService::New(RemoteUrl, L"alice@example.test", L"secret", clientId);
    service->setTransport(recorder.transport());
    recorder.answer = [](const Soap::Exchange&) {
        return ok("getAuthToken", ServerSoap::stringElement("authToken", std::string("T0K3N")) +
                                      ServerSoap::stringElement("user_id", std::string("alice")));
    };
    service->GetAuthToken();
    recorder.exchanges.clear();
    return service;
}

Timestamp at(int year, int month, int day, int hour, int minute, int second)
{
    SYSTEMTIME time{};
    time.wYear = WORD(year);
    time.wMonth = WORD(month);
    time.wDay = WORD(day);
    time.wHour = WORD(hour);
    time.wMinute = WORD(minute);
    time.wSecond = WORD(second);
    return Timestamp(time);
}

Timestamp plus(const Timestamp& time, int seconds)
{
    return Timestamp::fromUInt64(time.toUInt64() + std::uint64_t(seconds) * 10'000'000ull);
}

std::string unixText(const Timestamp& time)
{
    return Timestamp::toUnix(time.toSystemTime());
}

struct Item {
    std::string time;
    std::string uri;
    std::string type = "Modified";
    std::string clientId = "other";
    std::optional<std::string> modifyTime;
    std::string isDir = "0";
    std::string detail;
};

Item item(std::string time, std::string uri, std::string type = "Modified", std::string clientId = "other")
{
    Item result;
    result.time = std::move(time);
    result.uri = std::move(uri);
    result.type = std::move(type);
    result.clientId = std::move(clientId);
    return result;
}

std::string journalPage(const std::vector<Item>& items)
{
    std::vector<std::string> members;
    for (const Item& entry : items) {
        std::string member = ServerSoap::stringElement("uri", entry.uri) + ServerSoap::stringElement("type", entry.type) +
                             ServerSoap::stringElement("detail", entry.detail) +
                             ServerSoap::stringElement("timestamp", entry.time) +
                             ServerSoap::stringElement("modifyTime", entry.modifyTime) +
                             ServerSoap::stringElement("uriId", "id-" + entry.uri) +
                             ServerSoap::stringElement("detailId", std::string("did")) +
                             ServerSoap::stringElement("clientId", entry.clientId) + "<isDir xsi:type=\"xsd:int\">" +
                             entry.isDir + "</isDir>";
        members.push_back(member);
    }
    return ServerSoap::arrayElement("journalEx", "journalEntryEx", members);
}

std::vector<std::wstring> uris(const Journal& journal)
{
    std::vector<std::wstring> result;
    for (const Journal::EntryPtr& entry : journal.entries())
        result.push_back(entry->uri.string());
    return result;
}

std::wstring soapUrl(const TestServer& server)
{
    return Utf8ToWide(server.url()) + L"/Pages/SOAP";
}

// What the process-wide log receives while it lives, as UTF-8.
class LogCapture {
public:
    LogCapture() { log().setFileName((folder_.path() / "core%s.log").wstring()); }
    ~LogCapture() { log().setFileName(L"default%s.log"); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const
    {
        std::ifstream file(folder_.path() / "core.log", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::u16string units(bytes.size() / 2, u'\0');
        std::memcpy(units.data(), bytes.data(), units.size() * 2);
        return WideToUtf8(Platform::Utf16ToWide(units));
    }

private:
    static KoviUtils::Logger& log() { return KoviUtils::DebugLogger::instance(); }
    StorageServer::Testing::TempFolder folder_;
};

std::size_t occurrences(const std::string& text, const std::string& piece)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

std::uint16_t closedPort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// ---- The request on the wire ----

TEST(RemoteStorageServiceWire, RequestsCarryTheActionTheNamespaceAndTheArgumentsInOrder)
{
    Recorder recorder;
    auto service = RemoteStorageService::New(L"https://svc.example.test:8443/Pages/SOAP",
                                             L"ann\u00e9e@example.test", L"p&<'\"\r\n]]>\u00fc", L"client-7");
    service->setTransport(recorder.transport());
    recorder.answer = [](const Soap::Exchange& exchange) {
        return ok(exchange.operation, ServerSoap::stringElement("authToken", std::string("tok")) +
                                          ServerSoap::stringElement("user_id", std::string("u")));
    };
    service->GetAuthToken();

    ASSERT_EQ(recorder.exchanges.size(), 1u);
    const Soap::Exchange& exchange = recorder.exchanges[0];
    EXPECT_EQ(exchange.endpoint.path, "/Pages/SOAP");
    EXPECT_EQ(exchange.endpoint.port, 8443);
    EXPECT_EQ(exchange.timeout, 30000);
    EXPECT_EQ(Soap::soapAction(exchange.operation), "\"urn:#getAuthToken\"");
    const ServerSoap::Call call = recorder.call(0);
    EXPECT_EQ(call.operation, "getAuthToken");
    EXPECT_EQ(call.operationNamespace, "http://svc.example.test/Storage/API");
    ASSERT_EQ(call.arguments.size(), 3u);
    EXPECT_EQ(call.arguments[0].first, "email");
    EXPECT_EQ(call.arguments[0].second, WideToUtf8(L"ann\u00e9e@example.test"));
    EXPECT_EQ(call.arguments[1].first, "password");
    // Every character comes through the escaping, the carriage return included.
    EXPECT_EQ(call.arguments[1].second, WideToUtf8(L"p&<'\"\r\n]]>\u00fc"));
    EXPECT_EQ(call.arguments[2], (std::pair<std::string, std::optional<std::string>>("service", "WinClient 2.2.0.3")));
    EXPECT_EQ(service->AuthToken(), L"tok");
    EXPECT_EQ(service->UserId(), L"u");

    // The token's absence travels as nil, an empty client id as an empty text.
    auto anonymous = RemoteStorageService::NewAnonymous(L"http://svc.example.test/Pages/SOAP");
    anonymous->setTransport(recorder.transport());
    recorder.answer = [](const Soap::Exchange&) {
        return ok("getClientParameters", ServerSoap::arrayElement("getClientParametersReturn", "parameter", {}));
    };
    anonymous->GetClientParameters();
    const ServerSoap::Call parameters = recorder.call(1);
    EXPECT_EQ(parameters.operation, "getClientParameters");
    ASSERT_EQ(parameters.arguments.size(), 3u);
    EXPECT_EQ(parameters.arguments[0].first, "authToken");
    EXPECT_FALSE(parameters.arguments[0].second);
    EXPECT_EQ(parameters.arguments[1].second, std::optional<std::string>(""));
    EXPECT_EQ(recorder.exchanges[1].timeout, 5000);
}

TEST(RemoteStorageServiceWire, RepliesAreReadByLocalNameAndDocumentTypesAreRefused)
{
    struct Case {
        const char* name;
        std::string body;
        bool parses;
    };
    const Case cases[] = {
        {"other prefixes",
         "<S:Envelope xmlns:S='http://schemas.xmlsoap.org/soap/envelope/'><S:Body>"
         "<m:getSpaceUsageResponse xmlns:m='urn:anything'><totalSpace>5</totalSpace><usedSpace>2</usedSpace>"
         "</m:getSpaceUsageResponse></S:Body></S:Envelope>",
         true},
        {"default namespace", "<Envelope xmlns='urn:x'><Header/><Body><getSpaceUsageResponse>"
                              "<totalSpace>5</totalSpace><usedSpace>2</usedSpace></getSpaceUsageResponse></Body></Envelope>",
         true},
        {"internal entity", "<!DOCTYPE E [<!ENTITY big 'BIG'>]><Envelope><Body><getSpaceUsageResponse>"
                            "<totalSpace>&big;</totalSpace></getSpaceUsageResponse></Body></Envelope>",
         false},
        {"external entity", "<!DOCTYPE E [<!ENTITY x SYSTEM 'file:///etc/hostname'>]><Envelope><Body>"
                            "<getSpaceUsageResponse><totalSpace>&x;</totalSpace></getSpaceUsageResponse></Body></Envelope>",
         false},
        {"not XML", "<html><body>Bad gateway", false},
        {"no Body", "<Envelope><Header/></Envelope>", false},
        {"empty Body", "<Envelope><Body/></Envelope>", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.parses) {
            EXPECT_THROW(Soap::parseReply(c.body), Soap::BadReply);
            continue;
        }
        const Soap::Reply reply = Soap::parseReply(c.body);
        EXPECT_FALSE(reply.fault);
        EXPECT_EQ(reply.response.name, "getSpaceUsageResponse");
        EXPECT_EQ(reply.response.string("totalSpace"), std::optional<std::string>("5"));
    }

    // Through the client, a reply that is not SOAP is an unknown failure, never a crash or a
    // silently empty answer.
    Recorder recorder;
    auto service = loggedIn(recorder);
    recorder.answer = [&](const Soap::Exchange&) { return Soap::HttpResult{200, "OK", cases[3].body}; };
    const Outcome result = outcome([&] { service->GetSpaceUsage(); });
    EXPECT_EQ(result.type, typeid(E::Unknown));
    EXPECT_EQ(service->totalSpace(), 0u);
}

TEST(RemoteStorageServiceWire, EndpointAndCredentialRulesAreCheckedBeforeSending)
{
    struct Case {
        const wchar_t* url;
        bool anonymous;
        bool sent;
    };
    const Case cases[] = {
        {L"", true, false},
        {L"ftp://svc.example.test/Pages/SOAP", true, false},
        {L"http://user:pw@127.0.0.1/Pages/SOAP", false, false},
        {L"http://svc.example.test/Pages/SOAP", false, false},
        {L"http://10.0.0.1:8080/Pages/SOAP", false, false},
        {L"http://svc.example.test/Pages/SOAP", true, true},
        {L"https://svc.example.test/Pages/SOAP", false, true},
        {L"HTTPS://svc.example.test/Pages/SOAP", false, true},
        {L"http://127.0.0.5:8080/Pages/SOAP", false, true},
        {L"http://localhost:8080/Pages/SOAP", false, true},
        {L"http://[::1]:8080/Pages/SOAP", false, true},
        {L"http://[::ffff:127.0.0.1]/Pages/SOAP", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.url) + (c.anonymous ? " anonymous" : " log-in"));
        Recorder recorder;
        recorder.answer = [](const Soap::Exchange& exchange) {
            if (exchange.operation == "getAuthToken")
                return ok(exchange.operation, ServerSoap::stringElement("authToken", std::string("t")) +
                                                  ServerSoap::stringElement("user_id", std::string("u")));
            return ok(exchange.operation, ServerSoap::arrayElement("getClientParametersReturn", "parameter", {}));
        };
        auto service = c.anonymous ? RemoteStorageService::NewAnonymous(c.url)
                                   : RemoteStorageService::New(c.url, L"alice", L"secret", L"me");
        service->setTransport(recorder.transport());
        const Outcome result = outcome([&] {
            if (c.anonymous)
                service->GetClientParameters();
            else
                service->GetAuthToken();
        });
        EXPECT_EQ(recorder.exchanges.size(), c.sent ? 1u : 0u);
        EXPECT_EQ(result.type, c.sent ? std::type_index(typeid(void)) : std::type_index(typeid(E::Configuration)));
    }

    // Plain http to a loopback endpoint through a proxy on another host would hand the password
    // to that host in clear; a proxy on this machine keeps it here.
    for (const auto& [proxyHost, sent] :
         {std::pair<const wchar_t*, bool>{L"proxy.example.test", false}, {L"10.1.2.3", false}, {L"127.0.0.1", true}}) {
        SCOPED_TRACE(WideToUtf8(proxyHost));
        Recorder recorder;
        recorder.answer = [](const Soap::Exchange& exchange) {
            return ok(exchange.operation, ServerSoap::stringElement("authToken", std::string("t")) +
                                              ServerSoap::stringElement("user_id", std::string("u")));
        };
        auto service = RemoteStorageService::New(L"http://127.0.0.1:8080/Pages/SOAP", L"alice", L"secret", L"me");
        service->setTransport(recorder.transport());
        service->setProxy(proxyHost, 3128);
        const Outcome result = outcome([&] { service->GetAuthToken(); });
        EXPECT_EQ(recorder.exchanges.size(), sent ? 1u : 0u);
        EXPECT_EQ(result.type, sent ? std::type_index(typeid(void)) : std::type_index(typeid(E::Configuration)));
    }

    // The refusal names the URL, which is logged and shown, but not a password written into it.
    for (const wchar_t* url : {L"https://alice:hunter2@svc.example.test/Pages/SOAP", L"alice:hunter2@svc.example.test/"}) {
        const Outcome refused = outcome([&] { RemoteStorageService::New(url, L"alice", L"secret", L"me")->GetAuthToken(); });
        EXPECT_EQ(refused.type, typeid(E::Configuration));
        EXPECT_EQ(refused.message.find(L"hunter2"), std::wstring::npos) << WideToUtf8(refused.message);
        EXPECT_NE(refused.message.find(L"svc.example.test"), std::wstring::npos) << WideToUtf8(refused.message);
    }

    // A token is a credential too.
    Recorder recorder;
    auto service = loggedIn(recorder);
    recorder.answer = [](const Soap::Exchange& exchange) {
        return ok(exchange.operation,
                  ServerSoap::arrayElement("getClientParametersReturn", "parameter",
                                           {ServerSoap::stringElement("name", std::string("SOAP_URL")) +
                                            ServerSoap::stringElement("value", std::string("http://svc.example.test/S"))}));
    };
    service->GetClientParameters();
    EXPECT_EQ(outcome([&] { service->GetSpaceUsage(); }).type, typeid(E::Configuration));
    EXPECT_EQ(recorder.exchanges.size(), 1u);
}

// ---- Failures ----

TEST(RemoteStorageServiceFailures, TransportErrorsMapByCondition)
{
    namespace errc = boost::system::errc;
    namespace asio_error = boost::asio::error;
    struct Case {
        const char* name;
        std::function<Soap::HttpResult()> exchange;
        std::type_index type;
        std::int32_t code;
    };
    auto throwing = [](boost::system::error_code error) {
        return [error]() -> Soap::HttpResult { throw boost::system::system_error(error); };
    };
    const Case cases[] = {
        {"generic timed_out", throwing(errc::make_error_code(errc::timed_out)), typeid(E::Timeout), 0},
        {"socket timed_out", throwing(asio_error::timed_out), typeid(E::Timeout), 0},
        {"host not found", throwing(asio_error::host_not_found), typeid(E::BadName), 0},
        {"try again", throwing(asio_error::host_not_found_try_again), typeid(E::BadName), 0},
        // The resolver's forms of EAI_FAIL and of the netdb "no address" answer.
        {"no recovery", throwing(asio_error::no_recovery), typeid(E::BadName), 0},
        {"no data", throwing(asio_error::no_data), typeid(E::BadName), 0},
        {"refused", throwing(asio_error::connection_refused), typeid(E::NoConnection), 0},
        {"network unreachable", throwing(asio_error::network_unreachable), typeid(E::NoConnection), 0},
        {"host unreachable", throwing(asio_error::host_unreachable), typeid(E::NoConnection), 0},
        {"reset", throwing(asio_error::connection_reset), typeid(E::NoConnection), 0},
        {"access denied", throwing(errc::make_error_code(errc::permission_denied)), typeid(E::Unknown), EACCES},
        {"invalid response", []() -> Soap::HttpResult { throw HttpRequest::EInvalidResponse(); }, typeid(E::Unknown), 0},
        {"HTTP 502 page", [] { return Soap::HttpResult{502, "Bad Gateway", "<html>proxy error</html>"}; },
         typeid(E::Unknown), 502},
        {"HTTP 200 without SOAP", [] { return Soap::HttpResult{200, "OK", "hello"}; }, typeid(E::Unknown), 0},
        {"HTTP 200 other response", [] { return ok("getAuthToken", ""); }, typeid(E::Unknown), 0},
        {"fault with 200", [] { return Soap::HttpResult{200, "OK", fault("ACCOUNT_LOCKED").body}; },
         typeid(E::AccountLocked), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        auto service = loggedIn(recorder);
        recorder.answer = [&](const Soap::Exchange&) { return c.exchange(); };
        const Outcome result = outcome([&] { service->GetSpaceUsage(); });
        EXPECT_EQ(result.type, c.type);
        EXPECT_EQ(result.code, c.code);
        EXPECT_NE(result.function.find(L"GetSpaceUsage"), std::wstring::npos) << WideToUtf8(result.function);
    }
}

TEST(RemoteStorageServiceFailures, RepliesNotUnderstoodKeepSecretsOutOfTheMessage)
{
    // The message of a failure is logged: a token or password in the reply must not reach it.
    const std::string secret = "S3CR3T-T0K3N";
    const std::string padding(240, '.');
    struct Case {
        const char* name;
        bool logIn;
        Soap::HttpResult reply;
        // A piece of the reply that the message still shows, to tell what came back.
        const wchar_t* shown;
    };
    const Case cases[] = {
        {"log-in reply under another name", true,
         {200, "OK",
          "<Envelope><Body><getAuthTokenResult><authToken>" + secret +
              "</authToken><user_id>alice</user_id></getAuthTokenResult></Body></Envelope>"},
         nullptr},
        {"log-in answered by a page", true, {502, "Bad Gateway", "<html>token=" + secret + "</html>"}, nullptr},
        {"space reply holding a token", false,
         {200, "OK",
          "<Envelope><Body><getSpaceUsageResult><m:authToken xsi:type='xsd:string'>" + secret +
              "</m:authToken></getSpaceUsageResult></Body></Envelope>"},
         L"<getSpaceUsageResult>"},
        {"error page echoing the request", false,
         {500, "Internal Server Error",
          "<Envelope><Body><getSpaceUsage><authToken>" + secret + "</authToken></getSpaceUsage></Body></Envelope>"},
         L"<getSpaceUsage>"},
        {"prefixed password in CDATA", false,
         {500, "Internal Server Error", "<e><m:Password><![CDATA[" + secret + "]]></m:Password><next/></e>"},
         L"<next/>"},
        {"token cut by the excerpt's length", false,
         {503, "Service Unavailable", padding + "<authToken>" + secret + "</authToken>"}, L"....<authToken>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        auto service = loggedIn(recorder);
        recorder.answer = [&](const Soap::Exchange&) { return c.reply; };
        const Outcome result = outcome([&] {
            if (c.logIn)
                service->GetAuthToken();
            else
                service->GetSpaceUsage();
        });
        EXPECT_EQ(result.type, typeid(E::Unknown));
        EXPECT_EQ(result.message.find(Utf8ToWide(secret.substr(0, 3))), std::wstring::npos)
            << WideToUtf8(result.message);
        if (c.shown) {
            EXPECT_NE(result.message.find(c.shown), std::wstring::npos) << WideToUtf8(result.message);
        }
    }
}

TEST(RemoteStorageServiceFailures, EveryFaultStringOfTheServiceMapsToItsException)
{
    struct Case {
        const char* fault;
        std::type_index type;
        const wchar_t* message;
    };
    const Case cases[] = {
        {"NO_EMAIL", typeid(E::NoUsername), L"No username provided"},
        {"NO_PASSWORD", typeid(E::NoPassword), L"No password provided"},
        {"LOGIN_INVALID", typeid(E::LoginInvalid), L"Invalid username or password"},
        {"ACCOUNT_LOCKED", typeid(E::AccountLocked), L"Account is locked"},
        {"SERVICE_UNAVAILABLE", typeid(E::ServiceUnavailable), L"Service is not available"},
        {"UPDATE_SOFTWARE", typeid(E::UpdateSoftware), L"Software update is required"},
        {"PERMISSION_DENIED", typeid(E::PermissionDenied), L"Permission Denied"},
        {"NO_AUTH_TOKEN", typeid(E::InvalidAuthToken), L"Invalid authentication token"},
        {"INVALID_AUTH_TOKEN", typeid(E::InvalidAuthToken), L"Invalid authentication token"},
        {"NOT_FOUND", typeid(E::NotFound), L"Not found"},
        {"login_invalid", typeid(E::Exception), L"login_invalid"},
        {"QUOTA_EXCEEDED", typeid(E::Exception), L"QUOTA_EXCEEDED"},
    };
    TestServer server;
    auto service = RemoteStorageService::New(soapUrl(server), Utf8ToWide(TestServer::alice.name),
                                             Utf8ToWide(TestServer::alice.password), L"me");
    service->GetAuthToken();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        StorageServer::FaultRule rule;
        rule.kind = StorageServer::FaultKind::SoapFault;
        rule.operation = "getSpaceUsage";
        rule.text = c.fault;
        server.server().faults().add(rule);
        const Outcome result = outcome([&] { service->GetSpaceUsage(); });
        EXPECT_EQ(result.type, c.type);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.code, 0);
    }
    // The rules were used up: the next call is answered.
    service->GetSpaceUsage();
    EXPECT_EQ(service->totalSpace(), 1ull << 30);
}

TEST(RemoteStorageServiceFailures, NetworkFailuresOfTheRealExchange)
{
    TestServer server;
    // Nothing listens on a port just released.
    auto refused = RemoteStorageService::NewAnonymous(L"http://127.0.0.1:" + std::to_wstring(closedPort()) + L"/Pages/SOAP");
    EXPECT_EQ(outcome([&] { refused->GetClientParameters(); }).type, typeid(E::NoConnection));

    // A service that does not answer within the timeout.
    auto slow = RemoteStorageService::NewAnonymous(soapUrl(server));
    slow->setTimeout(200);
    StorageServer::FaultRule delay;
    delay.kind = StorageServer::FaultKind::Delay;
    delay.path = "/Pages/SOAP";
    delay.delay = std::chrono::milliseconds(1500);
    server.server().faults().add(delay);
    EXPECT_EQ(outcome([&] { slow->GetClientParameters(); }).type, typeid(E::Timeout));

    // A connection closed before the status line, and a refusal without a SOAP body.
    StorageServer::FaultRule drop;
    drop.kind = StorageServer::FaultKind::Drop;
    drop.path = "/Pages/SOAP";
    server.server().faults().add(drop);
    auto anonymous = RemoteStorageService::NewAnonymous(soapUrl(server));
    EXPECT_EQ(outcome([&] { anonymous->GetClientParameters(); }).type, typeid(E::Unknown));
    StorageServer::FaultRule status;
    status.kind = StorageServer::FaultKind::Status;
    status.path = "/Pages/SOAP";
    status.status = 503;
    server.server().faults().add(status);
    const Outcome unavailable = outcome([&] { anonymous->GetClientParameters(); });
    EXPECT_EQ(unavailable.type, typeid(E::Unknown));
    EXPECT_EQ(unavailable.code, 503);
}

TEST(RemoteStorageServiceFailures, UnresolvableHostIsABadName)
{
    auto service = RemoteStorageService::NewAnonymous(L"http://no-such-host.invalid/Pages/SOAP");
    EXPECT_EQ(outcome([&] { service->GetClientParameters(); }).type, typeid(E::BadName));
}

// ---- Log-in ----

TEST(RemoteStorageServiceLogin, TokenForGoodCredentialsNothingForBadOnes)
{
    TestServer server;
    Recorder recorder;
    auto service = RemoteStorageService::New(soapUrl(server), Utf8ToWide(TestServer::alice.name),
                                             Utf8ToWide(TestServer::alice.password), L"me");
    service->setTransport(recorder.transport());
    service->GetAuthToken();
    EXPECT_FALSE(service->AuthToken().empty());
    EXPECT_EQ(service->UserId(), Utf8ToWide(TestServer::alice.name));

    auto wrong = RemoteStorageService::New(soapUrl(server), Utf8ToWide(TestServer::alice.name), L"wrong", L"me");
    EXPECT_EQ(outcome([&] { wrong->GetAuthToken(); }).type, typeid(E::LoginInvalid));
    EXPECT_EQ(wrong->AuthToken(), L"");
    EXPECT_EQ(wrong->UserId(), L"");

    // Refused by the client itself: nothing goes out, and a handler of LoginInvalid sees both.
    recorder.exchanges.clear();
    using Refusal = std::tuple<const wchar_t*, const wchar_t*, std::type_index>;
    for (auto [name, password, type] :
         {Refusal{L"", L"secret", typeid(E::NoUsername)}, Refusal{L"alice@example.test", L"", typeid(E::NoPassword)}}) {
        auto empty = RemoteStorageService::New(soapUrl(server), name, password, L"me");
        empty->setTransport(recorder.transport());
        EXPECT_EQ(outcome([&] { empty->GetAuthToken(); }).type, type);
        EXPECT_THROW(empty->GetAuthToken(), E::LoginInvalid);
    }
    EXPECT_TRUE(recorder.exchanges.empty());

    // A failed log-in forgets the token of the earlier one.
    server.server().accounts().addOrUpdate({TestServer::alice.name, "changed", 1ull << 30});
    EXPECT_EQ(outcome([&] { service->GetAuthToken(); }).type, typeid(E::LoginInvalid));
    EXPECT_EQ(service->AuthToken(), L"");
}

TEST(RemoteStorageServiceLogin, AnEndpointWithAQueryIsPostedToItsPath)
{
    // The service answers on its path whatever the query says; a query escaped into the path
    // names a page that does not exist.
    TestServer server;
    for (const std::wstring query : {L"?tenant=a%2Fb&x=1", L"?"}) {
        SCOPED_TRACE(WideToUtf8(query));
        auto service = RemoteStorageService::New(soapUrl(server) + query, Utf8ToWide(TestServer::alice.name),
                                                 Utf8ToWide(TestServer::alice.password), L"me");
        EXPECT_NO_THROW(service->GetAuthToken());
        EXPECT_FALSE(service->AuthToken().empty());
    }
}

TEST(RemoteStorageServiceLogin, WorksOverVerifiedTlsAndThroughTheProxy)
{
    StorageServer::Testing::TempFolder certificates;
    const StorageServer::TestCertificates made = StorageServer::makeTestCertificates(certificates.path());
    TestServer server([&](StorageServer::ServerConfig& config) {
        config.listeners = {StorageServer::ListenerConfig{"127.0.0.1", 0, true}};
        config.certificateFile = made.serverCertificate;
        config.privateKeyFile = made.serverKey;
    });
    // Trusted for this test only, whichever way it ends.
    struct TrustedCa {
        explicit TrustedCa(const std::string& file) { HttpRequest::setCaFile(file); }
        ~TrustedCa() { HttpRequest::setCaFile(""); }
    } trusted(made.caCertificate.string());
    StorageServer::ProxyServer proxy;
    proxy.start();

    auto service = RemoteStorageService::New(soapUrl(server), Utf8ToWide(TestServer::alice.name),
                                             Utf8ToWide(TestServer::alice.password), L"me");
    ASSERT_EQ(service->ServiceUrl().rfind(L"https://", 0), 0u);
    service->GetAuthToken();
    EXPECT_FALSE(service->AuthToken().empty());

    service->setProxy(L"127.0.0.1", proxy.port());
    service->GetSpaceUsage();
    EXPECT_EQ(service->totalSpace(), 1ull << 30);
    EXPECT_EQ(proxy.counters().tunnelled, 1u);
}

// ---- Client parameters ----

TEST(RemoteStorageServiceParameters, AnonymousCallGetsThePublicParametersAndTheEndpoint)
{
    TestServer server;
    Recorder recorder;
    // The loader starts from the configured address and keeps the one the service names.
    auto anonymous = RemoteStorageService::NewAnonymous(Utf8ToWide(server.url()) + L"//Pages/SOAP");
    anonymous->setTransport(recorder.transport());
    EXPECT_EQ(anonymous->timeout(), 5000u);

    const RemoteStorageService::ClientParams parameters = anonymous->GetClientParameters();

    ASSERT_EQ(recorder.exchanges.size(), 1u);
    EXPECT_FALSE(recorder.call(0).text("authToken"));
    EXPECT_EQ(parameters.size(), 19u);
    const std::wstring base = Utf8ToWide(server.url());
    EXPECT_EQ(parameters.at(RemoteStorageService::DAV_URL), base + L"/");
    EXPECT_EQ(parameters.at(RemoteStorageService::SOAP_URL), base + L"/Pages/SOAP");
    EXPECT_EQ(parameters.at(RemoteStorageService::DOWNLOAD_URL), base + L"/web/download?_auth=");
    EXPECT_EQ(parameters.at(RemoteStorageService::HELP_URL), base + L"/web/help");
    EXPECT_EQ(anonymous->ServiceUrl(), base + L"/Pages/SOAP");
    EXPECT_EQ(anonymous->AuthToken(), L"");
}

TEST(RemoteStorageServiceParameters, NameTableAndTheAuthRule)
{
    const auto table = RemoteStorageService::ClientParamTypeMap();
    EXPECT_EQ(table.size(), 19u);
    EXPECT_EQ(table.at(L"COMMON_NAME"), RemoteStorageService::COMMON_NAME);
    EXPECT_EQ(table.at(L"VIEW_FOLDER_URL"), 12);
    EXPECT_EQ(table.at(L"ERROR_REPORT_PATH"), 15);
    EXPECT_EQ(table.at(L"SOAP_URL"), 18);

    Recorder recorder;
    auto service = loggedIn(recorder);
    std::vector<std::pair<std::string, std::string>> sent = {
        {"DAV_URL", "https://first/"},
        {"dav_url", "https://lower-case/"},
        {"BOGUS_URL", "https://bogus/"},
        {"DAV_URL", "https://second/"},
        {"DOWNLOAD_URL", "https://svc/d?x=1"},
        {"LINK_URL", "https://svc/l?token_auth=1"},
        {"HOME_URL", "https://svc/h?_auth="},
        {"HELP_URL", "https://svc/help"},
    };
    recorder.answer = [&](const Soap::Exchange&) {
        std::vector<std::string> members;
        for (const auto& [name, value] : sent)
            members.push_back(ServerSoap::stringElement("name", name) + ServerSoap::stringElement("value", value));
        return ok("getClientParameters", ServerSoap::arrayElement("getClientParametersReturn", "parameter", members));
    };
    RemoteStorageService::ClientParams parameters = service->GetClientParameters();

    EXPECT_EQ(recorder.call(0).text("authToken"), std::optional<std::string>("T0K3N"));
    EXPECT_EQ(recorder.call(0).text("clientId"), std::optional<std::string>("me"));
    using P = RemoteStorageService;
    const RemoteStorageService::ClientParams expected = {
        {P::DAV_URL, L"https://second/"},
        {P::HELP_URL, L"https://svc/help"},
        {P::DOWNLOAD_URL, L"https://svc/d?x=1?_auth="},
        {P::LINK_URL, L"https://svc/l?token_auth=1"},
        {P::HOME_URL, L"https://svc/h?_auth="},
        {P::SEND_URL, L"?_auth="},
        {P::EMBED_URL, L"?_auth="},
        {P::MYACCOUNT_URL, L"?_auth="},
        {P::VIEW_FOLDER_URL, L"?_auth="},
        {P::VIEW_FILE_URL, L"?_auth="},
        {P::SOAP_URL, L""},
    };
    EXPECT_EQ(parameters, expected);
    EXPECT_EQ(service->ServiceUrl(), RemoteUrl);

    // A SOAP_URL the service names becomes the endpoint of every later call.
    sent = {{"SOAP_URL", "https://elsewhere.example.test:444/Other/SOAP"}};
    service->GetClientParameters();
    EXPECT_EQ(service->ServiceUrl(), L"https://elsewhere.example.test:444/Other/SOAP");
    recorder.answer = [](const Soap::Exchange&) { return ok("getSpaceUsage", spaceParts(10, 4)); };
    service->GetSpaceUsage();
    EXPECT_EQ(recorder.exchanges.back().endpoint.host, "elsewhere.example.test");
    EXPECT_EQ(recorder.exchanges.back().endpoint.path, "/Other/SOAP");
}

// ---- Space usage ----

TEST(RemoteStorageServiceSpace, StoresTheServiceFigures)
{
    TestServer server;
    server.server().accounts().addOrUpdate({TestServer::alice.name, TestServer::alice.password, 1000000});
    StorageServer::StoreOps::writeFile(*server.account(), "a.bin", std::string(1234, 'x'), {}, "other-client");
    auto service = RemoteStorageService::New(soapUrl(server), Utf8ToWide(TestServer::alice.name),
                                             Utf8ToWide(TestServer::alice.password), L"me");
    service->GetAuthToken();
    service->GetSpaceUsage();
    EXPECT_EQ(service->totalSpace(), 1000000u);
    EXPECT_EQ(service->usedSpace(), 1234u);
    EXPECT_EQ(service->freeSpace(), 1000000u - 1234u);

    // A failed refresh keeps the last figures; a report of more used than total shows no free space.
    Recorder recorder;
    service->setTransport(recorder.transport());
    recorder.answer = [](const Soap::Exchange&) { return fault("INVALID_AUTH_TOKEN"); };
    EXPECT_THROW(service->GetSpaceUsage(), E::InvalidAuthToken);
    EXPECT_EQ(service->totalSpace(), 1000000u);
    recorder.answer = [](const Soap::Exchange&) { return ok("getSpaceUsage", spaceParts(100, 150)); };
    service->GetSpaceUsage();
    EXPECT_EQ(service->usedSpace(), 150u);
    EXPECT_EQ(service->freeSpace(), 0u);
    // 64-bit figures pass whole; a figure that is not a number is a failure, not a zero.
    recorder.answer = [](const Soap::Exchange&) { return ok("getSpaceUsage", spaceParts(1ull << 42, 1ull << 41)); };
    service->GetSpaceUsage();
    EXPECT_EQ(service->freeSpace(), 1ull << 41);
    recorder.answer = [](const Soap::Exchange&) {
        return ok("getSpaceUsage", "<totalSpace>lots</totalSpace><usedSpace>1</usedSpace>");
    };
    EXPECT_THROW(service->GetSpaceUsage(), E::Unknown);
    EXPECT_EQ(service->totalSpace(), 1ull << 42);
}

// ---- Journal ----

TEST(RemoteStorageServiceJournal, PagesThroughTwoThousandEntriesWith450InOneSecond)
{
    TestServer server([](StorageServer::ServerConfig& config) { config.errorReportArea = false; });
    const Timestamp base = at(2025, 1, 14, 10, 0, 0);
    // 775 entries one per second, 450 in the next second, 775 one per second again.
    StorageServer::Journal& serverJournal = server.account()->journal();
    std::vector<std::wstring> expected;
    int second = 0;
    for (int i = 0; i < 2000; ++i) {
        StorageServer::JournalEntry entry;
        entry.type = StorageServer::JournalType::Modified;
        entry.uri = "f/" + std::to_string(i);
        entry.clientId = "other-client";
        entry.timestamp = plus(base, second);
        serverJournal.append(entry);
        expected.push_back(L"f/" + std::to_wstring(i));
        if (i < 775 || i >= 1224)
            ++second;
    }

    Recorder recorder;
    auto service = RemoteStorageService::New(soapUrl(server), Utf8ToWide(TestServer::alice.name),
                                             Utf8ToWide(TestServer::alice.password), L"me");
    service->GetAuthToken();
    service->setTransport(recorder.transport());
    const boost::shared_ptr<Journal> journal = service->GetJournal(base);

    // Inclusive paging sends each page's last second again; every entry is there, in order.
    std::vector<std::wstring> distinct;
    std::set<std::wstring> seen;
    Timestamp previous;
    for (const Journal::EntryPtr& entry : journal->entries()) {
        EXPECT_GE(entry->timestamp, previous);
        previous = entry->timestamp;
        if (seen.insert(entry->uri.string()).second)
            distinct.push_back(entry->uri.string());
    }
    EXPECT_EQ(distinct, expected);
    EXPECT_EQ(journal->newest(), plus(base, second - 1));
    EXPECT_LE(recorder.exchanges.size(), 8u);
    // Each request starts at the newest time of the page before, or just after a full second.
    std::vector<std::string> asked;
    for (std::size_t i = 0; i < recorder.exchanges.size(); ++i)
        asked.push_back(recorder.call(i).text("timeStamp").value_or(""));
    EXPECT_EQ(asked.front(), "2025-01-14 10:00:00");
    EXPECT_NE(std::find(asked.begin(), asked.end(), unixText(plus(base, 775))), asked.end());
    EXPECT_NE(std::find(asked.begin(), asked.end(), unixText(plus(base, 776))), asked.end());
}

TEST(RemoteStorageServiceJournal, APageThatDoesNotAdvanceTheCursorEndsTheFetch)
{
    // A service that ignores the time asked for and sends the same full page every time.
    const Timestamp t = at(2025, 3, 1, 12, 0, 30);
    std::vector<Item> items;
    for (int i = 0; i < 400; ++i)
        items.push_back(item(unixText(t), "same/" + std::to_string(i)));
    Recorder recorder;
    auto service = loggedIn(recorder);
    recorder.answer = [&](const Soap::Exchange&) { return ok("getJournalSinceEx", journalPage(items)); };

    const boost::shared_ptr<Journal> journal = service->GetJournal(plus(t, -60));

    // Once from the start, once from its second (which it holds whole), once after it: the
    // last page lies before the cursor, so the fetch ends with what it has.
    ASSERT_EQ(recorder.exchanges.size(), 3u);
    EXPECT_EQ(recorder.call(0).text("timeStamp"), unixText(plus(t, -60)));
    EXPECT_EQ(recorder.call(1).text("timeStamp"), unixText(t));
    EXPECT_EQ(recorder.call(2).text("timeStamp"), unixText(plus(t, 1)));
    EXPECT_EQ(journal->size(), 1200u);
    EXPECT_EQ(journal->newest(), t);
}

TEST(RemoteStorageServiceJournal, EntriesAreReadDroppedOrKeptAndOwnTimesAdvanceTheCursor)
{
    const Timestamp t = at(2025, 5, 2, 8, 0, 0);
    std::vector<Item> first;
    // 396 plain entries one per second, then the special ones.
    for (int i = 0; i < 396; ++i)
        first.push_back(item(unixText(plus(t, i)), "p/" + std::to_string(i)));
    first.push_back(item("yesterday", "unreadable"));
    Item moved = item("2025-05-02T09:00:00", "/lead/slash", "mOvE");
    moved.modifyTime = "2025-05-01 07:06:05";
    moved.isDir = "1";
    moved.detail = "/to/there";
    first.push_back(moved);
    first.push_back(item(unixText(plus(t, 3700)), "bogus-type", "Rename"));
    // The newest of the page is our own, of a kind nothing needs: not kept, yet the next page
    // starts from it.
    first.push_back(item(unixText(plus(t, 3800)), "own", "Copy", "me"));
    const std::vector<Item> second = {item(unixText(plus(t, 3800)), "own", "Copy", "me"),
                                      item(unixText(plus(t, 3801)), "after", "flush", "ME")};
    ASSERT_EQ(first.size(), 400u);

    Recorder recorder;
    auto service = loggedIn(recorder);
    recorder.answer = [&](const Soap::Exchange&) {
        return ok("getJournalSinceEx", journalPage(recorder.exchanges.size() == 1 ? first : second));
    };
    const boost::shared_ptr<Journal> journal = service->GetJournal(t);

    ASSERT_EQ(recorder.exchanges.size(), 2u);
    const ServerSoap::Call call = recorder.call(1);
    EXPECT_EQ(call.text("authToken"), std::optional<std::string>("T0K3N"));
    EXPECT_EQ(call.text("timeStamp"), std::optional<std::string>(unixText(plus(t, 3800))));
    EXPECT_EQ(call.text("clientId"), std::optional<std::string>("me"));

    std::vector<std::wstring> kept = uris(*journal);
    ASSERT_EQ(kept.size(), 398u);
    EXPECT_EQ(kept[395], L"p/395");
    EXPECT_EQ(kept[396], L"lead/slash");
    EXPECT_EQ(kept[397], L"after");

    const std::vector<Journal::EntryPtr> entries = journal->entries();
    const Journal::EntryPtr& move = entries[396];
    EXPECT_EQ(move->type, Journal::Entry::Move);
    EXPECT_TRUE(move->isDir);
    EXPECT_EQ(move->detail.string(), L"to/there");
    EXPECT_EQ(move->uriId, L"id-/lead/slash");
    EXPECT_EQ(move->detailId, L"did");
    EXPECT_EQ(move->timestamp, plus(t, 3600));
    EXPECT_EQ(move->modifyTime, at(2025, 5, 1, 7, 6, 5));
    EXPECT_FALSE(entries[0]->isDir);
    EXPECT_TRUE(entries[0]->modifyTime.isNull());
    // Another letter case of our id is another client.
    EXPECT_EQ(entries[397]->type, Journal::Entry::Flush);
}

TEST(RemoteStorageServiceJournal, UnusableEntriesStillMoveTheCursor)
{
    // A service that pages as the real one does: the first 400 entries at or after the time asked.
    // A full page of entries that cannot be used, then three good ones.
    const Timestamp t = at(2025, 7, 1, 9, 0, 0);
    std::vector<Item> served;
    for (int i = 0; i < 400; ++i) {
        Item bad = item(unixText(plus(t, i + 1)), "bad/" + std::to_string(i));
        switch (i % 3) {
        case 0: bad.isDir = "yes"; break;
        case 1: bad.isDir = ""; break;
        default: bad.modifyTime = "last Tuesday"; break;
        }
        served.push_back(bad);
    }
    for (int i = 0; i < 3; ++i)
        served.push_back(item(unixText(plus(t, 401 + i)), "good/" + std::to_string(i)));

    Recorder recorder;
    auto service = loggedIn(recorder);
    recorder.answer = [&](const Soap::Exchange&) {
        const std::string since = recorder.call(recorder.exchanges.size() - 1).text("timeStamp").value_or("");
        std::vector<Item> page;
        for (const Item& entry : served)
            if (entry.time >= since && page.size() < RemoteStorageService::JournalPageSize)
                page.push_back(entry);
        return ok("getJournalSinceEx", journalPage(page));
    };
    boost::shared_ptr<Journal> journal;
    std::string text;
    {
        LogCapture log;
        journal = service->GetJournal(t);
        text = log.text();
    }

    EXPECT_EQ(uris(*journal), (std::vector<std::wstring>{L"good/0", L"good/1", L"good/2"}));
    ASSERT_EQ(recorder.exchanges.size(), 2u);
    EXPECT_EQ(recorder.call(1).text("timeStamp"), unixText(plus(t, 400)));
    // Each bad entry is told once, also the one the second page sends again.
    EXPECT_EQ(occurrences(text, "'bad/"), 400u) << text.substr(0, 2000);
    EXPECT_EQ(occurrences(text, "'bad/399'"), 1u);
}

TEST(RemoteStorageServiceJournal, FailuresEndTheFetchWithWhatWasGathered)
{
    const Timestamp t = at(2025, 6, 1, 0, 0, 0);
    std::vector<Item> full;
    for (int i = 0; i < 400; ++i)
        full.push_back(item(unixText(plus(t, i)), "e/" + std::to_string(i)));

    Recorder recorder;
    auto service = loggedIn(recorder);
    recorder.answer = [](const Soap::Exchange&) -> Soap::HttpResult {
        throw boost::system::system_error(boost::asio::error::connection_refused);
    };
    boost::shared_ptr<Journal> journal;
    std::string text;
    {
        LogCapture log;
        ASSERT_NO_THROW(journal = service->GetJournal(t));
        text = log.text();
    }
    EXPECT_EQ(journal->size(), 0u);
    // One record of the failure, stamped with the operation.
    EXPECT_EQ(occurrences(text, "Could not connect to web service"), 1u) << text;
    EXPECT_NE(text.find("GetJournal"), std::string::npos) << text;

    recorder.exchanges.clear();
    recorder.answer = [&](const Soap::Exchange&) {
        return recorder.exchanges.size() == 1 ? ok("getJournalSinceEx", journalPage(full)) : fault("INVALID_AUTH_TOKEN");
    };
    journal = service->GetJournal(t);
    EXPECT_EQ(recorder.exchanges.size(), 2u);
    EXPECT_EQ(journal->size(), 400u);
}

// Changes of other clients come back; of the own ones, marked as such, the changes and deletions
// (a change tells the id of an entry whose create lost its reply, a deletion that the entry has
// gone since) and the moves after another entry (which name where that entry's places are now).
// A fetch of the own changes alone brings nothing to apply (each refresh brings their second again),
// yet moves the journal on past them; beside another client's change they come along.
TEST(RemoteStorageServiceJournal, OwnChangesAloneBringNothingButMoveTheJournalOn)
{
    TestServer server([](StorageServer::ServerConfig& config) { config.errorReportArea = false; });
    StorageServer::Account& account = *server.account();
    StorageServer::StoreOps::makeCollection(account, "mine", {}, "me");
    StorageServer::StoreOps::writeFile(account, "mine/a.txt", "x", {}, "me");

    auto service = RemoteStorageService::New(soapUrl(server), Utf8ToWide(TestServer::alice.name),
                                             Utf8ToWide(TestServer::alice.password), L"me");
    service->GetAuthToken();
    const Timestamp since = at(2020, 1, 1, 0, 0, 0);
    const boost::shared_ptr<Journal> alone = service->GetJournal(since);
    EXPECT_EQ(alone->size(), 0u);
    EXPECT_GT(alone->newest(), since);

    StorageServer::StoreOps::removeEntry(account, "mine/a.txt", "other-client");
    const boost::shared_ptr<Journal> beside = service->GetJournal(since);
    ASSERT_EQ(beside->size(), 3u);
    EXPECT_TRUE(beside->entries()[0]->own);
    EXPECT_TRUE(beside->entries()[1]->own);
    EXPECT_FALSE(beside->entries()[2]->own);
}

TEST(RemoteStorageServiceJournal, ChangesOfOtherClientsComeBackWithTheOwnOnesThatCanTellSomething)
{
    TestServer server([](StorageServer::ServerConfig& config) { config.errorReportArea = false; });
    StorageServer::Account& account = *server.account();
    StorageServer::StoreOps::makeCollection(account, "early", {}, "me");
    StorageServer::StoreOps::moveEntry(account, "early", "earlier", "me");
    StorageServer::StoreOps::makeCollection(account, "docs", {}, "other-client");
    StorageServer::StoreOps::writeFile(account, "docs/mine.txt", "x", {}, "me");
    StorageServer::StoreOps::moveEntry(account, "docs", "papers", "other-client");
    StorageServer::StoreOps::moveEntry(account, "papers", "archive", "me");
    StorageServer::StoreOps::removeEntry(account, "earlier", "me");

    auto service = RemoteStorageService::New(soapUrl(server), Utf8ToWide(TestServer::alice.name),
                                             Utf8ToWide(TestServer::alice.password), L"me");
    service->GetAuthToken();
    const boost::shared_ptr<Journal> journal = service->GetJournal(at(2020, 1, 1, 0, 0, 0));

    struct Expected {
        Journal::Entry::Type type;
        const wchar_t* uri;
        const wchar_t* detail;
        bool isDir;
        bool own;
    };
    const Expected expected[] = {
        {Journal::Entry::Modified, L"early", L"", true, true},
        {Journal::Entry::Move, L"early", L"earlier", true, true},
        {Journal::Entry::Modified, L"docs", L"", true, false},
        {Journal::Entry::Modified, L"docs/mine.txt", L"", false, true},
        {Journal::Entry::Move, L"docs", L"papers", true, false},
        {Journal::Entry::Move, L"papers", L"archive", true, true},
        {Journal::Entry::Delete, L"earlier", L"", true, true},
    };
    const std::vector<Journal::EntryPtr> entries = journal->entries();
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i]->type, expected[i].type);
        EXPECT_EQ(entries[i]->uri.string(), expected[i].uri);
        EXPECT_EQ(entries[i]->detail.string(), expected[i].detail);
        EXPECT_EQ(entries[i]->isDir, expected[i].isDir);
        EXPECT_EQ(entries[i]->own, expected[i].own);
        EXPECT_FALSE(entries[i]->uriId.empty());
    }
    EXPECT_FALSE(entries[2]->modifyTime.isNull());
    EXPECT_EQ(entries[4]->uriId, entries[2]->uriId);
    EXPECT_FALSE(entries[3]->modifyTime.isNull());
}

} // namespace
