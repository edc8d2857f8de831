/*
 * Turns PROPFIND and PROPPATCH bodies into plain structs, and structs into 207 reply text. Both
 * parsers get their tree from parseDocument, which returns one only for a body that passes its
 * checks, then walk it with the node helpers and copy the strings out before the tree is freed.
 * Replies are built by concatenation, so values are escaped where they are inserted, and the D:
 * elements rely on the prefix bound on the multistatus root. Nothing is kept between calls except
 * the one-time libxml2 initialisation.
 */
#include "Tools/StorageServer/DavProperties.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "KoviUtility/KoviException.h"
#include "KoviUtility/UrlEscape.h"

namespace StorageServer::Dav {

namespace {

constexpr std::string_view DavNamespace = "DAV:";

// Frees the whole tree, so node pointers and the views from nsOf and nameOf must not outlive the
// DocPtr.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// Frees the parser state only; a document already handed out by xmlCtxtReadMemory survives it.
struct ContextFree {
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

// Called when a document type declaration starts, before anything in it is read: our bodies
// never carry one, and stopping here means no entity of any kind is declared or loaded.
void refuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*)
{
    // libxml2 passes the parser context itself as the user data by default. Stopping sets its
    // disableSAX flag, which parseDocument tests to refuse the body.
    xmlStopParser(static_cast<xmlParserCtxt*>(context));
}

// Returns a tree that is never null; each refusal is thrown as XmlError.
DocPtr parseDocument(std::string_view body)
{
    // Checked first, which also keeps the cast of the size to int below in range. A body of
    // exactly the limit passes.
    if (body.size() > MaxXmlBodyBytes) {
        throw XmlError("XML body too large");
    }
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
    std::unique_ptr<xmlParserCtxt, ContextFree> context(xmlNewParserCtxt());
    if (!context || !context->sax) {
        throw XmlError("no XML parser");
    }
    // Must be replaced before reading starts, as the handler runs in the middle of the parse.
    context->sax->internalSubset = refuseDocumentType;
    // No network, no DTD loading, no entity substitution.
    DocPtr doc(xmlCtxtReadMemory(context.get(), body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA));
    // A prefix that no declaration binds leaves its element in no namespace, with the prefix
    // glued to its name: not a document that can be answered well-formed.
    if (!doc || !context->wellFormed || !context->nsWellFormed || context->disableSAX) {
        // The null test is not enough: libxml2 still returns a tree after a namespace error, and
        // only nsWellFormed tells.
        throw XmlError("malformed XML");
    }
    if (doc->intSubset || doc->extSubset) {
        throw XmlError("document type declarations are not accepted");
    }
    return doc;
}

// The view points into the tree and is empty for an element in no namespace.
std::string_view nsOf(const xmlNode* node)
{
    if (node->ns && node->ns->href) {
        return reinterpret_cast<const char*>(node->ns->href);
    }
    return {};
}

std::string_view nameOf(const xmlNode* node)
{
    return reinterpret_cast<const char*>(node->name);
}

// Compares the namespace URI and not the prefix, so a client may bind any prefix, or the default
// namespace, to DAV:.
bool isDav(const xmlNode* node, std::string_view name)
{
    return node->type == XML_ELEMENT_NODE && nsOf(node) == DavNamespace && nameOf(node) == name;
}

// Direct children only; the whitespace, comments and processing instructions between them are
// skipped.
std::vector<const xmlNode*> elementChildren(const xmlNode* node)
{
    std::vector<const xmlNode*> result;
    for (const xmlNode* child = node->children; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) {
            result.push_back(child);
        }
    }
    return result;
}

// alreadyHeld carries the count from earlier prop elements, so the cap holds for the request and
// not for each element. With 200 held, 56 more are accepted and the 57th throws.
std::vector<PropertyName> propertyNames(const xmlNode* prop, std::size_t alreadyHeld)
{
    std::vector<PropertyName> names;
    for (const xmlNode* child : elementChildren(prop)) {
        if (alreadyHeld + names.size() >= MaxPropertiesPerRequest) {
            throw XmlError("too many properties");
        }
        // A property is named by its namespace and local name; one without a namespace cannot be
        // written back in a multistatus reply.
        if (nsOf(child).empty()) {
            throw XmlError("property name without a namespace");
        }
        names.push_back({std::string(nsOf(child)), std::string(nameOf(child))});
    }
    return names;
}

// Joins the direct text pieces, which a comment or child element can split into several nodes, and
// trims the ends. Text inside child elements is left out.
std::string textOf(const xmlNode* node)
{
    std::string text;
    for (const xmlNode* child = node->children; child; child = child->next) {
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content) {
            text += reinterpret_cast<const char*>(child->content);
        }
    }
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    // The last search cannot fail, since a non-blank character was found above. For " ab\n" first
    // is 1 and last is 2, giving a length of 2.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

const char* reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 424: return "Failed Dependency";
    default: return "Error";
    }
}

std::string statusLine(int status)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status);
}

// An element for a property of any namespace: "D:" for DAV:, otherwise a prefix bound on the spot.
std::string emptyElement(const PropertyName& name)
{
    if (name.ns == DavNamespace) {
        return "<D:" + name.name + "/>";
    }
    // Reached for PROPPATCH names, which parsePropertyUpdate accepts without a namespace;
    // parsePropfind refuses them.
    if (name.ns.empty()) {
        return "<" + name.name + " xmlns=\"\"/>";
    }
    // Z is declared on the element itself, so neighbours can bind it to different namespaces. The
    // local name is not escaped and must already be a valid XML name, as the parsers deliver it.
    return "<Z:" + name.name + " xmlns:Z=\"" + xmlEscape(name.ns) + "\"/>";
}

std::string element(std::string_view name, std::string_view text)
{
    std::string result = "<D:";
    result += name;
    result += '>';
    result += xmlEscape(text);
    result += "</D:";
    result += name;
    result += '>';
    return result;
}

// "2025-01-13T09:00:00Z": WebDAV's creation date is an RFC 3339 time, unlike the HTTP date of
// the modification time. A null time is written as the placeholder 1970-01-02.
std::string rfc3339Date(KoviUtils::Timestamp time)
{
    const SYSTEMTIME t = (time.isNull() ? KoviUtils::Time19700102 : time).toSystemTime();
    // Six 16-bit fields print at most 30 digits, plus 6 separators, so the text is never cut and
    // length is its true size.
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", unsigned(t.wYear),
        unsigned(t.wMonth), unsigned(t.wDay), unsigned(t.wHour), unsigned(t.wMinute), unsigned(t.wSecond));
    return std::string(text, std::size_t(length));
}

// The value of a live property, or nothing when the resource has no such property.
std::optional<std::string> liveProperty(const Resource& resource, std::string_view name)
{
    if (name == "creationdate") {
        return element(name, rfc3339Date(resource.created));
    }
    if (name == "getcontentlength") {
        // A collection reports 0 whatever its size field holds; the etag below uses the field as
        // it is.
        return element(name, std::to_string(resource.collection ? 0 : resource.size));
    }
    if (name == "getlastmodified") {
        return element(name, httpDate(resource.modified));
    }
    if (name == "resourceid") {
        return element(name, resource.resourceId);
    }
    if (name == "read-only") {
        return element(name, resource.readOnly ? "true" : "false");
    }
    if (name == "immutable") {
        return element(name, resource.immutable ? "true" : "false");
    }
    if (name == "resourcetype") {
        // Written as a literal because element() would escape the nested tag.
        return std::string(resource.collection ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>");
    }
    if (name == "displayname") {
        // The last path segment: "a/b.txt" gives "b.txt". A path without a slash is used whole, so
        // the root has an empty name.
        const auto slash = resource.path.rfind('/');
        return element(name, slash == std::string::npos ? resource.path : resource.path.substr(slash + 1));
    }
    // Changes whenever the id, modification time or size does. The quotes are part of the value
    // and are escaped by element().
    if (name == "getetag") {
        return element(name, "\"" + resource.resourceId + "-" + std::to_string(resource.modified.toUInt64()) + "-"
                                 + std::to_string(resource.size) + "\"");
    }
    // A collection falls through to nothing: a 404 when asked for by name, and no entry in a
    // propname listing.
    if (name == "getcontenttype" && !resource.collection) {
        return element(name, "application/octet-stream");
    }
    // Present but empty, so a client asking for them gets a 200 that lists no locks.
    if (name == "supportedlock" || name == "lockdiscovery") {
        return "<D:" + std::string(name) + "/>";
    }
    return std::nullopt;
}

// The storage client reads exactly these, in this order, from every response.
constexpr std::string_view allPropNames[] = {"creationdate", "getcontentlength", "getlastmodified", "resourceid",
                                             "read-only", "immutable", "resourcetype"};
// Answered when named and listed by propname, but not sent for allprop. A property added to
// liveProperty must also be added to one of these two lists, or propname will not show it.
constexpr std::string_view extraNames[] = {"displayname", "getetag", "getcontenttype", "supportedlock", "lockdiscovery"};

// props is inserted as it stands, so it must already be serialised and escaped.
std::string propstat(const std::string& props, int status)
{
    return "<D:propstat><D:prop>" + props + "</D:prop><D:status>" + statusLine(status) + "</D:status></D:propstat>";
}

} // namespace

// One pass, so the ampersands it writes are not escaped again, but text that is already escaped
// would be escaped twice. Multi-byte UTF-8 matches no case and passes unchanged.
std::string xmlEscape(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': result += "&amp;"; break;
        case '<': result += "&lt;"; break;
        case '>': result += "&gt;"; break;
        case '"': result += "&quot;"; break;
        case '\'': result += "&apos;"; break;
        default: result += c;
        }
    }
    return result;
}

std::string hrefOf(const Resource& resource)
{
    // Without this case a root marked as a collection would come out as "//".
    if (resource.path.empty()) {
        return "/";
    }
    return "/" + KoviUtils::UrlEncode(resource.path) + (resource.collection ? "/" : "");
}

std::string httpDate(KoviUtils::Timestamp time)
{
    return KoviUtils::Timestamp::toHttp((time.isNull() ? KoviUtils::Time19700102 : time).toSystemTime());
}

std::optional<KoviUtils::Timestamp> parseHttpDate(std::string_view text)
{
    // The conversion to Timestamp is inside the try as well, so a KoviException from either step
    // gives nothing.
    try {
        const SYSTEMTIME fields = KoviUtils::Timestamp::fromHttp(std::string(text));
        return KoviUtils::Timestamp(fields);
    } catch (const KoviException&) {
        return std::nullopt;
    }
}

PropfindRequest parsePropfind(std::string_view body)
{
    // Must come before parsing, which would refuse a blank body as malformed. The default request
    // has kind AllProp.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return {};
    }
    const DocPtr doc = parseDocument(body);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || !isDav(root, "propfind")) {
        throw XmlError("not a propfind document");
    }
    PropfindRequest request;
    // Children other than propname and prop are ignored, so an allprop element simply leaves the
    // default kind. If both are present the last one sets the kind, and names from several prop
    // elements add up.
    for (const xmlNode* child : elementChildren(root)) {
        if (isDav(child, "propname")) {
            request.kind = PropfindRequest::Kind::PropName;
        } else if (isDav(child, "prop")) {
            request.kind = PropfindRequest::Kind::Prop;
            auto names = propertyNames(child, request.properties.size());
            request.properties.insert(request.properties.end(), names.begin(), names.end());
        }
    }
    return request;
}

// Unlike a PROPFIND, an empty body is an error here.
PropertyUpdate parsePropertyUpdate(std::string_view body)
{
    const DocPtr doc = parseDocument(body);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || !isDav(root, "propertyupdate")) {
        throw XmlError("not a propertyupdate document");
    }
    PropertyUpdate update;
    for (const xmlNode* action : elementChildren(root)) {
        const bool remove = isDav(action, "remove");
        if (!remove && !isDav(action, "set")) {
            continue;
        }
        for (const xmlNode* prop : elementChildren(action)) {
            if (!isDav(prop, "prop")) {
                continue;
            }
            for (const xmlNode* property : elementChildren(prop)) {
                // Counts across all set and remove blocks, so the 257th property in the body
                // throws.
                if (update.items.size() >= MaxPropertiesPerRequest) {
                    throw XmlError("too many properties");
                }
                update.items.push_back(
                    {{std::string(nsOf(property)), std::string(nameOf(property))}, remove, remove ? "" : textOf(property)});
            }
        }
    }
    if (update.items.empty()) {
        throw XmlError("propertyupdate without properties");
    }
    return update;
}

// Writes one response per resource, in the order given.
std::string multiStatus(const std::vector<Resource>& resources, const PropfindRequest& request)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
    for (const Resource& resource : resources) {
        xml += "<D:response><D:href>" + xmlEscape(hrefOf(resource)) + "</D:href>";
        switch (request.kind) {
        case PropfindRequest::Kind::AllProp: {
            std::string props;
            for (std::string_view name : allPropNames) {
                // Dereferenced unchecked: liveProperty must return a value for each name in
                // allPropNames, whatever the resource.
                props += *liveProperty(resource, name);
            }
            xml += propstat(props, 200);
            break;
        }
        case PropfindRequest::Kind::PropName: {
            std::string props;
            for (std::string_view name : allPropNames) {
                props += "<D:" + std::string(name) + "/>";
            }
            for (std::string_view name : extraNames) {
                // Tested per resource because getcontenttype exists only for non-collections.
                if (liveProperty(resource, name)) {
                    props += "<D:" + std::string(name) + "/>";
                }
            }
            xml += propstat(props, 200);
            break;
        }
        case PropfindRequest::Kind::Prop: {
            std::string found;
            std::string missing;
            for (const PropertyName& name : request.properties) {
                std::optional<std::string> value;
                // A foreign property with the same local name as a live one must not get its
                // value, so it goes to the missing ones.
                if (name.ns == DavNamespace) {
                    value = liveProperty(resource, name.name);
                }
                if (value) {
                    found += *value;
                } else {
                    missing += emptyElement(name);
                }
            }
            // When no property was named both strings are empty, and an empty 200 block is still
            // written so the response has a propstat. When all are missing only the 404 block
            // appears.
            if (!found.empty() || missing.empty()) {
                xml += propstat(found, 200);
            }
            if (!missing.empty()) {
                xml += propstat(missing, 404);
            }
            break;
        }
        }
        xml += "</D:response>";
    }
    xml += "</D:multistatus>";
    return xml;
}

std::string propPatchStatus(const std::string& href, const std::vector<PropertyStatus>& statuses)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>"
        + xmlEscape(href) + "</D:href>";
    // Groups properties by status in order of first appearance: 200, 403, 200 gives a 200 block
    // with the first and third, then a 403 block with the second.
    std::vector<int> seen;
    for (const PropertyStatus& status : statuses) {
        if (std::find(seen.begin(), seen.end(), status.status) != seen.end()) {
            continue;
        }
        seen.push_back(status.status);
        std::string props;
        for (const PropertyStatus& same : statuses) {
            if (same.status == status.status) {
                props += emptyElement(same.name);
            }
        }
        xml += propstat(props, status.status);
    }
    xml += "</D:response></D:multistatus>";
    return xml;
}

} // namespace StorageServer::Dav
