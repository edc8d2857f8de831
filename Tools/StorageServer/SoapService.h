#pragma once
// The SOAP interface of the storage service: log-in (getAuthToken), client parameters,
// the change journal (getJournalSinceEx) and space usage, at one POST endpoint. Refusals are
// SOAP faults whose faultstring is the code the client compares (NO_EMAIL, LOGIN_INVALID...).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tools/StorageServer/ServerHttp.h"

namespace StorageServer {

class Server;

namespace Soap {

// The decoded path of the endpoint; SOAP_URL names it.
inline constexpr std::string_view EndpointPath = "/Pages/SOAP";

// Fault codes as the client compares them.
namespace FaultCode {
inline constexpr const char* NoEmail = "NO_EMAIL";
inline constexpr const char* NoPassword = "NO_PASSWORD";
inline constexpr const char* LoginInvalid = "LOGIN_INVALID";
inline constexpr const char* AccountLocked = "ACCOUNT_LOCKED";
inline constexpr const char* ServiceUnavailable = "SERVICE_UNAVAILABLE";
inline constexpr const char* UpdateSoftware = "UPDATE_SOFTWARE";
inline constexpr const char* PermissionDenied = "PERMISSION_DENIED";
inline constexpr const char* NoAuthToken = "NO_AUTH_TOKEN";
inline constexpr const char* InvalidAuthToken = "INVALID_AUTH_TOKEN";
inline constexpr const char* NotFound = "NOT_FOUND";
// Ours, for requests the client never sends; it reports them as a generic failure.
inline constexpr const char* InvalidRequest = "INVALID_REQUEST";
inline constexpr const char* UnknownOperation = "UNKNOWN_OPERATION";
inline constexpr const char* InvalidTimestamp = "INVALID_TIMESTAMP";
} // namespace FaultCode

// The parameters every caller gets, anonymous or not, for a service whose base URL (scheme,
// host, port, no trailing '/') is `baseUrl`: DAV_URL is the base with '/', SOAP_URL the
// endpoint, ERROR_REPORT_PATH "/<year>", the web pages under "<base>/web/".
std::vector<std::pair<std::string, std::string>> clientParameters(const std::string& baseUrl,
                                                                   int year);

// Answers one POST to the endpoint (registered by registerSoapHandlers).
void handleRequest(Server& server, Request& request, Response& response);

} // namespace Soap

} // namespace StorageServer
