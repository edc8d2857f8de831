#pragma once
// Faults on cue for tests of the client: rules that match the next request(s) by method and
// path and make the service misbehave in one chosen way. Set through the library
// (Server::faults()) or the admin endpoint.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace StorageServer {

namespace FaultKind {
enum : int {
    // Answer `status` without running the handler.
    Status = 1,
    // Read `bytes` of the request body, then answer `status` early, drain the rest, close.
    EarlyReply,
    // Send only `bytes` of the reply body, then close.
    CutBody,
    // Wait `delay` before writing the reply head.
    Delay,
    // Leave out the Date header.
    OmitDate,
    // Leave out X-Varqo-Obj-Id.
    OmitObjectId,
    // PROPFIND treats "1,noroot" as "1" (applied by the handler).
    IgnoreNoRoot,
    // The reply body is invalid XML (applied by the handler).
    InvalidXml,
    // The SOAP operation answers the fault `text`; not returned by take(), the SOAP handler
    // asks takeSoapFault() with the operation name.
    SoapFault,
    // Close the connection before the status line.
    Drop,
};
}

struct FaultRule {
    int kind = FaultKind::Status;
    // Upper-case method; empty matches any.
    std::string method;
    // Decoded request path ("/a/b"); empty matches any. With `prefix`, paths below it match too.
    std::string path;
    bool prefix = false;
    // SOAP operation name for SoapFault ("getAuthToken"); empty matches any operation.
    std::string operation;
    // X-Varqo-ClientId the request must carry; empty matches any client.
    std::string clientId;
    // Requests the rule still applies to; negative = until cleared.
    int remaining = 1;
    int status = 500;
    std::uint64_t bytes = 0;
    std::chrono::milliseconds delay{0};
    // Fault string for SoapFault; reason phrase for Status/EarlyReply (empty → standard).
    std::string text;
};

class FaultRegistry {
public:
    void add(FaultRule rule);
    void clear();
    // The rules matching the request, each counted down once (rules at 0 are dropped).
    std::vector<std::shared_ptr<const FaultRule>> take(const std::string& method,
        const std::string& path, const std::string& clientId = {});
    // The first SoapFault rule for the operation (or for any operation), counted down.
    std::shared_ptr<const FaultRule> takeSoapFault(const std::string& operation);
    std::size_t size() const;

    // Parses a kind name as the admin endpoint takes it: "status", "early-reply", "cut-body",
    // "delay", "omit-date", "omit-obj-id", "ignore-noroot", "invalid-xml", "soap-fault", "drop".
    // Returns 0 for an unknown name.
    static int kindFromName(const std::string& name);

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FaultRule>> rules_;
};

} // namespace StorageServer
