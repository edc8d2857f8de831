/*
 * Speaks SOAP over HTTP: it splits a service URL into an Endpoint, writes the request envelope as
 * text, posts it and turns the reply's XML into a tree of Elements. postOverHttp sends a body that
 * is already written and returns status, reason and raw bytes without interpreting them;
 * parseReply takes such bytes separately. Bad input is reported by type: BadUrl for an address,
 * BadText for a value XML cannot carry, BadReply for an answer that is too large or has the wrong
 * shape. Apart from the one-time parser set-up, the functions here share no state.
 */
#include "KoviCore/Remote/SoapClient.h"

#include <boost/asio/ip/address.hpp>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>

#include "KoviCore/Remote/HttpRequest.h"
#include "KoviUtility/UrlEscape.h"

namespace Sync::Soap {

namespace {

// Changes A to Z only and ignores the locale, so the bytes of a UTF-8 sequence pass through
// untouched.
char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerAscii(std::string text)
{
    // The lambda picks the char overload; the bare name would be ambiguous as an argument to
    // std::transform.
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return lowerAscii(c); });
    return text;
}

// ---- Writing ----

void appendEscaped(std::string& out, std::string_view text)
{
    // Both kinds of quote are escaped as well, so the result fits an attribute value, as for the
    // namespace in writeEnvelope, and element text alike.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // A raw carriage return would reach the service as a line feed (XML line-end
        // normalisation); a reference keeps it, which matters inside a password.
        case '\r': out += "&#13;"; break;
        default:
            // XML 1.0 allows no other characters below 0x20, not even as references, so they can
            // only be refused. Without the cast a UTF-8 byte such as 0xC3 would be negative where
            // char is signed and be taken for a control character.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n')
                throw BadText("a control character cannot travel in XML");
            out += c;
        }
    }
}

// ---- Reading ----

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// xmlNodeGetContent returns a copy that the caller owns and must release with xmlFree, not delete.
struct XmlFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

void initialiseParser()
{
    // libxml2's global set-up should be finished before several threads parse at once; call_once
    // makes the others wait for it.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

bool isElement(const xmlNode* node)
{
    return node && node->type == XML_ELEMENT_NODE;
}

// Returns the node itself if it is an element, so a loop has to pass child->next to move on. Skips
// the whitespace and comments between elements; null in gives null out.
const xmlNode* firstElement(const xmlNode* node)
{
    while (node && !isElement(node))
        node = node->next;
    return node;
}

// libxml2 stores the prefix apart from the name, so soap:Body yields "Body" whatever prefix the
// service chose.
std::string localName(const xmlNode* node)
{
    return node->name ? reinterpret_cast<const char*>(node->name) : "";
}

bool hasLocalName(const xmlNode* node, std::string_view name)
{
    // The element test comes first and also covers null, which lets callers pass a missing root or
    // child straight in.
    return isElement(node) && localName(node) == name;
}

// Expects an element, since properties has a meaning only there. The prefix of the attribute is
// not looked at, and the first attribute called nil decides.
bool isNil(const xmlNode* element)
{
    for (const xmlAttr* attribute = element->properties; attribute; attribute = attribute->next) {
        if (!attribute->name || std::string_view(reinterpret_cast<const char*>(attribute->name)) != "nil")
            continue;
        std::unique_ptr<xmlChar, XmlFree> value(xmlNodeGetContent(reinterpret_cast<const xmlNode*>(attribute)));
        const std::string text = value ? reinterpret_cast<const char*>(value.get()) : "";
        // "true" and "1" are the two ways an XML Schema boolean spells true; other text counts as
        // not nil.
        return text == "true" || text == "1";
    }
    return false;
}

// Copies an element and what is below it into plain strings, so the result does not depend on the
// libxml2 document. Text pieces split by child elements or comments are joined: <a>x<b/>y</a>
// gives the text "xy" and one child.
Element readElement(const xmlNode* node, int depth)
{
    // libxml2 bounds the document's depth itself; this keeps the copy's recursion bounded too.
    if (depth > 64)
        throw BadReply("SOAP reply nested too deeply");
    Element element;
    element.name = localName(node);
    element.nil = isNil(node);
    for (const xmlNode* child = node->children; child; child = child->next) {
        if (isElement(child)) {
            element.children.push_back(readElement(child, depth + 1));
        } else if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content) {
            element.text += reinterpret_cast<const char*>(child->content);
        } else if (child->type == XML_ENTITY_REF_NODE) {
            // The parser resolves the predefined references such as &amp; itself; another entity
            // stays behind as a node of this type, and skipping it would silently drop part of a
            // value.
            throw BadReply("SOAP reply uses an entity reference");
        }
    }
    return element;
}

} // namespace

// ---- Endpoint ----

Endpoint Endpoint::parse(const std::string& url)
{
    Endpoint endpoint;
    endpoint.url = url;
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        throw BadUrl("not an http or https URL");
    endpoint.scheme = lowerAscii(url.substr(0, schemeEnd));
    if (endpoint.scheme != "http" && endpoint.scheme != "https")
        throw BadUrl("not an http or https URL");

    const std::size_t authorityStart = schemeEnd + 3;
    // The authority ends at the first of these characters; if there is none, find_first_of returns
    // npos and std::min turns that into the end of the URL.
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
    const std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
    // Has to come before the split at the colon, which would otherwise take "user" as the host of
    // user:word@h.
    if (authority.find('@') != std::string::npos)
        throw BadUrl("user information in the URL");

    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos)
            throw BadUrl("unclosed IPv6 address");
        // The brackets stay part of the host, so it can be put back into a URL with a port after
        // it; loopback strips them for its own test.
        endpoint.host = authority.substr(0, close + 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                throw BadUrl("text after the IPv6 address");
            portText = rest.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        // Without a colon the count is npos and the whole authority becomes the host.
        endpoint.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            portText = authority.substr(colon + 1);
    }
    if (endpoint.host.empty() || endpoint.host == "[]")
        throw BadUrl("no host");
    if (portText.empty()) {
        endpoint.port = endpoint.secure() ? 443 : 80;
    } else {
        const bool digits =
            std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
        // At most five digits keeps std::stoul from running out of range; 99999 still passes here
        // and is refused by the range test below.
        if (portText.size() > 5 || !digits)
            throw BadUrl("bad port");
        const unsigned long port = std::stoul(portText);
        if (port == 0 || port > 65535)
            throw BadUrl("bad port");
        endpoint.port = static_cast<std::uint16_t>(port);
    }

    const std::size_t fragment = std::min(url.find('#', authorityEnd), url.size());
    endpoint.path = url.substr(authorityEnd, fragment - authorityEnd);
    if (endpoint.path.empty() || endpoint.path[0] != '/')
        endpoint.path = "/" + endpoint.path;
    return endpoint;
}

// Decides from the text of the host alone, without a name lookup: a name other than localhost is
// not loopback, even if it would resolve to such an address.
bool Endpoint::loopback() const
{
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (lowerAscii(name) == "localhost")
        return true;
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(name, error);
    if (error)
        return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

std::string Endpoint::serviceNamespace() const
{
    // A namespace is an identifier and not an address to fetch: the scheme stays http for an https
    // endpoint as well, and the port is left out.
    return "http://" + host + "/Storage/API";
}

// ---- Envelope ----

std::string writeEnvelope(std::string_view operation, std::string_view serviceNamespace,
                          const std::vector<Argument>& arguments)
{
    // The operation and the argument names are inserted as they stand, so callers must pass valid
    // XML names; the argument values and the service namespace are escaped.
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    out += "<soap:Envelope xmlns:soap=\"";
    out += EnvelopeNamespace;
    out += "\" xmlns:soapenc=\"";
    out += EncodingNamespace;
    out += "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" soap:encodingStyle=\"";
    out += EncodingNamespace;
    out += "\"><soap:Body><ns:";
    out += operation;
    out += " xmlns:ns=\"";
    appendEscaped(out, serviceNamespace);
    out += "\">";
    for (const Argument& argument : arguments) {
        out += "<" + argument.name + " xsi:type=\"xsd:string\"";
        // An absent value is sent as nil, which differs from an empty string: that one goes out as
        // an element with no text.
        if (!argument.value) {
            out += " xsi:nil=\"true\"/>";
            continue;
        }
        out += ">";
        appendEscaped(out, *argument.value);
        out += "</" + argument.name + ">";
    }
    out += "</ns:";
    out += operation;
    out += "></soap:Body></soap:Envelope>";
    return out;
}

std::string soapAction(std::string_view operation)
{
    // The double quotes are part of the header value: for the operation Get the result is
    // "urn:#Get" with its quotes.
    return "\"urn:#" + std::string(operation) + "\"";
}

// ---- Reply ----

const Element* Element::child(std::string_view childName) const
{
    // Looks at direct children only and returns the first match. The pointer leads into children,
    // so it is valid only while this element lives and its list is unchanged.
    for (const Element& element : children) {
        if (element.name == childName)
            return &element;
    }
    return nullptr;
}

std::optional<std::string> Element::string(std::string_view childName) const
{
    const Element* element = child(childName);
    // A missing child and a nil one both give nothing, while a child that is present but empty
    // gives an empty string.
    if (!element || element->nil)
        return std::nullopt;
    return element->text;
}

Reply parseReply(std::string_view body)
{
    // xmlReadMemory takes the length as an int, so the second test keeps the cast below from
    // changing the number.
    if (body.size() > MaxReplyBytes || body.size() > static_cast<std::size_t>(INT_MAX))
        throw BadReply("SOAP reply too large");
    initialiseParser();
    // No XML_PARSE_NOENT (entities are not substituted), no DTD loading, no network.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadMemory(body.data(), static_cast<int>(body.size()), "reply.xml", nullptr, options));
    if (!doc)
        throw BadReply("SOAP reply is not well-formed XML");
    // A reply has no use for a document type; one could only serve entity expansion tricks.
    if (doc->intSubset || doc->extSubset)
        throw BadReply("SOAP reply carries a document type declaration");

    const xmlNode* envelope = xmlDocGetRootElement(doc.get());
    if (!hasLocalName(envelope, "Envelope"))
        throw BadReply("SOAP reply without Envelope");
    const xmlNode* bodyElement = nullptr;
    // Goes through the elements directly under the Envelope, so a Header before the Body is passed
    // over.
    for (const xmlNode* child = firstElement(envelope->children); child; child = firstElement(child->next)) {
        if (hasLocalName(child, "Body")) {
            bodyElement = child;
            break;
        }
    }
    if (!bodyElement)
        throw BadReply("SOAP reply without Body");
    // Only the first element in the Body is read, as the operation's response or as a Fault; later
    // siblings are ignored.
    const xmlNode* content = firstElement(bodyElement->children);
    if (!content)
        throw BadReply("SOAP reply with an empty Body");

    Reply reply;
    reply.response = readElement(content, 0);
    // A fault is returned, not thrown, so the caller has to test the flag. A missing or nil code
    // or string becomes empty text.
    if (reply.response.name == "Fault") {
        reply.fault = true;
        reply.faultCode = reply.response.string("faultcode").value_or("");
        reply.faultString = reply.response.string("faultstring").value_or("");
    }
    return reply;
}

// ---- Transport ----

HttpResult postOverHttp(const Exchange& exchange)
{
    const Endpoint& endpoint = exchange.endpoint;
    // The path goes in the request line; the query, as written, rides on the URL, which the
    // request object appends to the escaped path.
    const std::size_t question = endpoint.path.find('?');
    // With no query, question is npos and substr returns the whole path.
    const std::string path = endpoint.path.substr(0, question);
    std::string target = endpoint.scheme + "://" + endpoint.host + ":" + std::to_string(endpoint.port);
    if (question != std::string::npos)
        target += endpoint.path.substr(question);
    boost::shared_ptr<HttpRequest> request = HttpRequest::create(target, exchange.proxyUrl, exchange.timeout);
    request->setHeader("Content-Type", "text/xml; charset=utf-8");
    request->setHeader("SOAPAction", soapAction(exchange.operation));
    request->setHeader("Content-Length", std::to_string(exchange.body.size()));
    // The connection serves this one exchange, so the server is told not to keep it open
    // afterwards.
    request->setHeader("Connection", "close");
    // The request line escapes the path again, so it is handed over decoded.
    request->sendHead("POST", KoviUtils::UrlDecodeUtf8(path));
    request->write(exchange.body.data(), exchange.body.size());
    request->readHead();

    HttpResult result;
    // The status is passed on without a check, because SOAP faults travel with HTTP status 500 and
    // their body must still reach the caller.
    result.status = request->status();
    result.reason = request->reason();
    const auto trimmed = [](std::string text) {
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos)
            return std::string();
        return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    };
    result.reason = trimmed(result.reason);

    char buffer[16384];
    // A read of 0 bytes ends the body.
    while (std::uint32_t count = request->read(buffer, sizeof buffer)) {
        // Tested before appending, so the collected body does not grow past MaxReplyBytes however
        // much the server sends.
        if (result.body.size() + count > MaxReplyBytes)
            throw BadReply("SOAP reply too large");
        result.body.append(buffer, count);
    }
    return result;
}

} // namespace Sync::Soap
