#pragma once
// Reading SOAP 1.1 RPC calls and writing their replies and faults. Only what the storage
// client sends is understood: one operation element in the Body whose children are simple
// string or number arguments, each possibly nil. Elements are matched by local name, so any
// prefix and any service namespace URI work.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace StorageServer::Soap {

// Larger request bodies are refused before parsing: the biggest real call is a few hundred bytes.
inline constexpr std::size_t MaxRequestBytes = 64 * 1024;
// More arguments than any operation has means the request is not one of ours.
inline constexpr std::size_t MaxArguments = 32;

inline constexpr std::string_view EnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view EncodingNamespace = "http://schemas.xmlsoap.org/soap/encoding/";

// A request that is not a well-formed call; answered with a soap:Client fault.
struct MalformedRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Call {
    std::string operation;
    // Namespace URI of the operation element; the reply's elements use the same one.
    std::string operationNamespace;
    // Arguments in document order by local name; nil arguments have no value.
    std::vector<std::pair<std::string, std::optional<std::string>>> arguments;

    bool has(std::string_view name) const;
    // The argument's text, or nothing when it is absent or nil.
    std::optional<std::string> text(std::string_view name) const;
};

// Parses a request body. Network access, external entities and document type declarations are
// refused; throws MalformedRequest on anything that is not an Envelope with a Body holding one
// operation element.
Call parseCall(std::string_view body);

// The operation a SOAPAction header value names: the text after its last '#', quotation marks
// dropped ("\"urn:#getAuthToken\"" -> "getAuthToken"); empty when the value names none.
std::string operationFromAction(std::string_view soapAction);

// Escapes text for element content and attribute values.
std::string escapeXml(std::string_view text);

// Parts of a reply body, each a complete element. A string without value is written nil.
std::string stringElement(std::string_view name, const std::optional<std::string>& value);
std::string integerElement(std::string_view name, std::uint64_t value, std::string_view xsdType);
std::string intElement(std::string_view name, std::int64_t value);
// A SOAP-encoded array of structures; each member is the inner XML of one item.
std::string arrayElement(std::string_view name, std::string_view itemType,
                         const std::vector<std::string>& members);

// The whole envelope of a reply to the call: <ns:operationResponse> around the given parts.
std::string responseEnvelope(const Call& call, std::string_view parts);
std::string responseEnvelope(std::string_view operation, std::string_view operationNamespace,
                             std::string_view parts);

enum class FaultSide { Client, Server };

// The envelope of a fault whose faultstring is the code the client compares.
std::string faultEnvelope(FaultSide side, std::string_view faultString);

} // namespace StorageServer::Soap
