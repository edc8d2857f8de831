#include "Tools/StorageServer/SoapService.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "KoviUtility/KoviException.h"
#include "KoviUtility/Timestamp.h"
#include "Tools/StorageServer/Accounts.h"
#include "Tools/StorageServer/Faults.h"
#include "Tools/StorageServer/Journal.h"
#include "Tools/StorageServer/Server.h"
#include "Tools/StorageServer/ServerClock.h"
#include "Tools/StorageServer/SoapMessage.h"
#include "Tools/StorageServer/Tokens.h"

namespace StorageServer {

namespace Soap {

namespace {

struct Fault {
    FaultSide side;
    std::string code;
};

Fault clientFault(const char* code)
{
    return Fault{FaultSide::Client, code};
}

// The one refusal that is the service's state rather than the caller's mistake.
FaultSide sideOf(const std::string& code)
{
    return code == FaultCode::ServiceUnavailable ? FaultSide::Server : FaultSide::Client;
}

void writeFault(Response& response, const Fault& fault)
{
    // SOAP 1.1 carries faults with status 500; the client reads the body, not the status.
    response.status = 500;
    response.setBody(faultEnvelope(fault.side, fault.code), "text/xml; charset=utf-8");
}

bool isEmpty(const std::optional<std::string>& text)
{
    return !text || text->empty();
}

// The account the token names. A token for an account that is gone is NOT_FOUND: the token
// itself was good, the account is not there any more.
std::shared_ptr<Account> accountOfToken(Server& server, const std::optional<std::string>& token)
{
    if (isEmpty(token))
        throw clientFault(FaultCode::NoAuthToken);
    const std::optional<std::string> name = server.tokens().accountOf(*token);
    if (!name)
        throw clientFault(FaultCode::InvalidAuthToken);
    std::shared_ptr<Account> account = server.accounts().find(*name);
    if (!account)
        throw clientFault(FaultCode::NotFound);
    if (account->info().locked)
        throw clientFault(FaultCode::AccountLocked);
    return account;
}

std::string getAuthToken(Server& server, const Call& call)
{
    const std::optional<std::string> email = call.text("email");
    const std::optional<std::string> password = call.text("password");
    if (isEmpty(email))
        throw clientFault(FaultCode::NoEmail);
    if (isEmpty(password))
        throw clientFault(FaultCode::NoPassword);
    const std::shared_ptr<Account> account = server.accounts().authenticate(*email, *password);
    // Locked and outdated are told only to someone who knows the password.
    if (!account)
        throw clientFault(FaultCode::LoginInvalid);
    const AccountInfo info = account->info();
    if (info.locked)
        throw clientFault(FaultCode::AccountLocked);
    if (info.needsUpdate)
        throw clientFault(FaultCode::UpdateSoftware);
    const std::string token = server.tokens().issue(account->name());
    return stringElement("authToken", token) + stringElement("user_id", account->name());
}

// The base URL of the listener kind the request came in on, so that a client that reached
// the service over https is pointed at https and one on plain loopback at plain http.
std::string baseUrlFor(Server& server, const Request& request)
{
    const auto& listeners = server.config().listeners;
    for (std::size_t index = 0; index < listeners.size(); ++index) {
        if (listeners[index].tls == request.secure)
            return server.url(index);
    }
    return server.preferredUrl();
}

// "http://<host>/Storage/API", the service namespace on this server's host, for replies to calls
// that came without one.
std::string serviceNamespace(const std::string& baseUrl)
{
    const auto schemeEnd = baseUrl.find("://");
    std::string host = schemeEnd == std::string::npos ? baseUrl : baseUrl.substr(schemeEnd + 3);
    const auto port = host.rfind(':');
    if (port != std::string::npos && host.find(']', port) == std::string::npos)
        host.erase(port);
    return "http://" + host + "/Storage/API";
}

std::string getClientParameters(Server& server, const Request& request, const Call& call)
{
    // The anonymous loader sends a nil token; it gets the same public parameters.
    const std::optional<std::string> token = call.text("authToken");
    if (!isEmpty(token))
        accountOfToken(server, token);
    const int year = server.clock().now().toSystemTime().wYear;
    std::vector<std::string> members;
    for (const auto& [name, value] : clientParameters(baseUrlFor(server, request), year))
        members.push_back(stringElement("name", name) + stringElement("value", value));
    return arrayElement("getClientParametersReturn", "parameter", members);
}

bool plausible(const SYSTEMTIME& time)
{
    return time.wYear >= 1601 && time.wYear <= 30827 && time.wMonth >= 1 && time.wMonth <= 12 &&
           time.wDay >= 1 && time.wDay <= 31 && time.wHour < 24 && time.wMinute < 60 && time.wSecond < 60;
}

KoviUtils::Timestamp parseTimeStamp(const std::optional<std::string>& text)
{
    // No time: the whole journal.
    if (isEmpty(text))
        return {};
    try {
        const SYSTEMTIME time = KoviUtils::Timestamp::fromUnix(*text);
        if (plausible(time))
            return KoviUtils::Timestamp(time);
    } catch (const KoviException&) {
    }
    throw clientFault(FaultCode::InvalidTimestamp);
}

std::string timeText(const KoviUtils::Timestamp& time)
{
    return KoviUtils::Timestamp::toUnix(time.toSystemTime());
}

std::string getJournalSinceEx(Server& server, const Call& call)
{
    const std::shared_ptr<Account> account = accountOfToken(server, call.text("authToken"));
    const KoviUtils::Timestamp from = parseTimeStamp(call.text("timeStamp"));
    const std::vector<JournalEntry> entries = account->journal().since(from);
    std::vector<std::string> members;
    members.reserve(entries.size());
    for (const JournalEntry& entry : entries) {
        std::string item;
        item += stringElement("uri", entry.uri);
        item += stringElement("type", entry.type);
        item += stringElement("detail", entry.detail);
        item += stringElement("timestamp", timeText(entry.timestamp));
        item += stringElement("modifyTime", entry.modifyTime.isNull()
                                                ? std::nullopt
                                                : std::optional<std::string>(timeText(entry.modifyTime)));
        item += stringElement("uriId", entry.uriId);
        item += stringElement("detailId", entry.detailId);
        item += stringElement("clientId", entry.clientId);
        item += intElement("isDir", entry.isDir ? 1 : 0);
        members.push_back(std::move(item));
    }
    return arrayElement("journalEx", "journalEntryEx", members);
}

std::string getSpaceUsage(Server& server, const Call& call)
{
    const std::shared_ptr<Account> account = accountOfToken(server, call.text("authToken"));
    const std::uint64_t total = account->info().quota;
    const std::uint64_t used = std::min(account->usedSpace(), total);
    return integerElement("totalSpace", total, "xsd:nonNegativeInteger") +
           integerElement("usedSpace", used, "xsd:nonNegativeInteger");
}

std::string dispatchCall(Server& server, const Request& request, const Call& call)
{
    if (call.operation == "getAuthToken")
        return getAuthToken(server, call);
    if (call.operation == "getClientParameters")
        return getClientParameters(server, request, call);
    if (call.operation == "getJournalSinceEx")
        return getJournalSinceEx(server, call);
    if (call.operation == "getSpaceUsage")
        return getSpaceUsage(server, call);
    throw clientFault(FaultCode::UnknownOperation);
}

} // namespace

std::vector<std::pair<std::string, std::string>> clientParameters(const std::string& baseUrl, int year)
{
    const std::string web = baseUrl + "/web/";
    return {
        {"COMMON_NAME", "Kovi reference storage"},
        {"DAV_URL", baseUrl + "/"},
        {"HELP_URL", web + "help"},
        {"HOME_URL", web + "home"},
        {"LOGINHELP_URL", web + "login-help"},
        {"SIGNUP_URL", web + "signup"},
        {"DOWNLOAD_URL", web + "download"},
        {"SEND_URL", web + "send"},
        {"LINK_URL", web + "link"},
        {"EMBED_URL", web + "embed"},
        {"MYACCOUNT_URL", web + "account"},
        {"VIEW_FILE_URL", web + "view-file"},
        {"VIEW_FOLDER_URL", web + "view-folder"},
        {"CLIENTUPDATE64_URL", web + "update64"},
        {"CLIENTUPDATE32_URL", web + "update32"},
        {"ERROR_REPORT_PATH", "/" + std::to_string(year)},
        {"GETTING_STARTED_URL", web + "getting-started"},
        {"STATUS_URL", web + "status"},
        {"SOAP_URL", baseUrl + std::string(EndpointPath)},
    };
}

void handleRequest(Server& server, Request& request, Response& response)
{
    if (request.method != "POST") {
        response.status = 405;
        response.headers.set("Allow", "POST");
        return;
    }
    // Larger bodies are answered 413 from their Content-Length, before any byte is read.
    const std::string body = request.readBody(MaxRequestBytes);

    Call call;
    try {
        call = parseCall(body);
    } catch (const MalformedRequest&) {
        writeFault(response, clientFault(FaultCode::InvalidRequest));
        return;
    }
    if (call.operationNamespace.empty())
        call.operationNamespace = serviceNamespace(baseUrlFor(server, request));
    // A client whose action header names another operation than its body has a bug worth
    // seeing; an action that names none (or no header) is fine.
    const std::string action = operationFromAction(request.header("SOAPAction"));
    if (!action.empty() && action != call.operation) {
        writeFault(response, clientFault(FaultCode::InvalidRequest));
        return;
    }
    try {
        // Taken only for a well-formed call, so that a rule meant for one operation is not used
        // up by another or by garbage.
        if (const auto rule = server.faults().takeSoapFault(call.operation))
            throw Fault{sideOf(rule->text), rule->text};
        const std::string parts = dispatchCall(server, request, call);
        response.status = 200;
        response.setBody(responseEnvelope(call, parts), "text/xml; charset=utf-8");
    } catch (const Fault& fault) {
        writeFault(response, fault);
    }
}

} // namespace Soap

void registerSoapHandlers(Server& server)
{
    server.handlePath("*", std::string(Soap::EndpointPath),
                      [&server](Request& request, Response& response) {
                          Soap::handleRequest(server, request, response);
                      },
                      Auth::None);
}

} // namespace StorageServer
