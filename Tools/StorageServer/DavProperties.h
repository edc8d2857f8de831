#pragma once
// The XML of PROPFIND and PROPPATCH: reading the (optional) PROPFIND body and the PROPPATCH
// body, and writing the 207 Multi-Status replies. Replies bind "D" to "DAV:" and write every
// element with that prefix; the creation date is an RFC 3339 time and the modification date an
// HTTP date, as RFC 4918 has them. Request bodies must be well-formed with namespaces, and a
// PROPFIND may only name properties that have a namespace (a reply could not name the others).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "KoviUtility/Timestamp.h"

namespace StorageServer::Dav {

// Namespace of the three file times a client sets with PROPPATCH.
inline constexpr std::string_view FileTimesNamespace = "urn:kovi:win32-file-times";
// Request bodies beyond this are refused unread: the largest real body is a few hundred bytes.
inline constexpr std::size_t MaxXmlBodyBytes = 256 * 1024;
// A request naming more properties than this is not a client's.
inline constexpr std::size_t MaxPropertiesPerRequest = 256;

// A body that is not well-formed XML, declares a document type, or is not the expected
// document; answered with 400.
struct XmlError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct PropertyName {
    std::string ns;
    std::string name;
    friend bool operator==(const PropertyName&, const PropertyName&) = default;
};

struct PropfindRequest {
    enum class Kind { AllProp, PropName, Prop };
    Kind kind = Kind::AllProp;
    std::vector<PropertyName> properties; // for Kind::Prop
};

// An empty body asks for all properties.
PropfindRequest parsePropfind(std::string_view body);

struct PropertyUpdate {
    struct Item {
        PropertyName name;
        bool remove = false;
        std::string value; // text content of a set
    };
    std::vector<Item> items; // in document order
};

PropertyUpdate parsePropertyUpdate(std::string_view body);

// What a listing reports about one resource.
struct Resource {
    std::string path; // storage path, UTF-8, no leading "/", empty for the root
    bool collection = false;
    std::uint64_t size = 0;
    KoviUtils::Timestamp created;
    KoviUtils::Timestamp modified;
    std::string resourceId;
    bool readOnly = false;
    bool immutable = false;
};

// "/" + escaped path, with a trailing "/" for collections.
std::string hrefOf(const Resource& resource);
// The HTTP date of a time; a null time is written as the placeholder 1970-01-02.
std::string httpDate(KoviUtils::Timestamp time);
// Reads an HTTP date; nothing for text that is not one.
std::optional<KoviUtils::Timestamp> parseHttpDate(std::string_view text);

// The 207 body for a PROPFIND.
std::string multiStatus(const std::vector<Resource>& resources, const PropfindRequest& request);

// One property's outcome in a PROPPATCH reply.
struct PropertyStatus {
    PropertyName name;
    int status;
};
// The 207 body for a PROPPATCH of `href`.
std::string propPatchStatus(const std::string& href, const std::vector<PropertyStatus>& statuses);

// Escapes text for element content and attribute values.
std::string xmlEscape(std::string_view text);

} // namespace StorageServer::Dav
