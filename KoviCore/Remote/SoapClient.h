#pragma once
// The SOAP 1.1 (RPC style, SOAP encoding) layer under the storage service client: the endpoint
// URL, the request envelope, one POST over our HTTP client, and the reply read with libxml2.
// Replies are matched by local element names only, so any prefix and any service namespace
// text are accepted; network access, external entities and document type declarations are
// refused.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Sync::Soap {

inline constexpr std::string_view EnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view EncodingNamespace = "http://schemas.xmlsoap.org/soap/encoding/";

// A reply body larger than this is refused as a broken or hostile peer. The largest honest reply
// is a journal page that finishes a second flooded with changes, some hundred bytes per entry.
inline constexpr std::size_t MaxReplyBytes = 128u << 20;

// An endpoint URL that is not "http://" or "https://" followed by a host.
struct BadUrl : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A body that is not a SOAP envelope with one element in its Body.
struct BadReply : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Text that XML 1.0 cannot carry (control characters other than tab, line feed, carriage return).
struct BadText : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct Endpoint {
    // Throws BadUrl. The scheme is compared without regard to case; user information in the URL
    // is refused (credentials never travel in a URL).
    static Endpoint parse(const std::string& url);

    std::string url;
    // "http" or "https", lower case.
    std::string scheme;
    // As written in the URL (an IPv6 address keeps its brackets).
    std::string host;
    std::uint16_t port = 0;
    // The path as written (still percent-encoded, with the query when there is one), "/" when
    // the URL has none; no fragment.
    std::string path;

    bool secure() const { return scheme == "https"; }
    // localhost, 127.0.0.0/8, ::1 or an IPv4-mapped loopback address.
    bool loopback() const;
    // The service namespace on the endpoint's host: "http://<host>/Storage/API".
    std::string serviceNamespace() const;
};

// One parameter of a call: UTF-8 text, or nil.
struct Argument {
    std::string name;
    std::optional<std::string> value;
};

// The request envelope: the operation element in the service namespace, each argument an
// unqualified xsd:string child in the given order. Throws BadText.
std::string writeEnvelope(std::string_view operation, std::string_view serviceNamespace,
                          const std::vector<Argument>& arguments);

// "\"urn:#<operation>\"", quotation marks included.
std::string soapAction(std::string_view operation);

// An element of a reply, by local name, with its text (for a leaf) and child elements.
struct Element {
    std::string name;
    bool nil = false;
    std::string text;
    std::vector<Element> children;

    // The first child of that local name; null when there is none.
    const Element* child(std::string_view name) const;
    // The child's text; nothing when it is absent or nil.
    std::optional<std::string> string(std::string_view name) const;
};

struct Reply {
    bool fault = false;
    std::string faultCode;
    std::string faultString;
    // The one element of the Body (the operation's response element) when not a fault.
    Element response;
};

// Throws BadReply.
Reply parseReply(std::string_view body);

// One POST of an envelope.
struct Exchange {
    Endpoint endpoint;
    // "http://host:port" of the proxy, empty for a direct connection.
    std::string proxyUrl;
    // Milliseconds, for each read of the reply.
    std::int32_t timeout = 0;
    std::string operation;
    std::string body;
};

struct HttpResult {
    std::int32_t status = 0;
    // The reason phrase, trimmed.
    std::string reason;
    std::string body;
};

// Sends an exchange and returns the reply. Network failures throw boost::system::system_error,
// a broken reply std::exception; boost::thread_interrupted passes.
using Transport = std::function<HttpResult(const Exchange&)>;

// The transport over HttpRequest: one new connection per call, the proxy, TLS verification and
// timeout rules of the WebDAV side.
HttpResult postOverHttp(const Exchange& exchange);

} // namespace Sync::Soap
