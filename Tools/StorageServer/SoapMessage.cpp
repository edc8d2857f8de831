/*
 * Turns a SOAP request body into a Call and builds the XML of replies. Parsing walks from the root
 * Envelope through Body to the first element inside, whose name is the operation and whose child
 * elements are the arguments; a request that does not fit raises MalformedRequest. For replies,
 * the output of the element builders is joined and passed to responseEnvelope(), which wraps it
 * unescaped. The envelope declares the prefixes those elements use, so they are valid only inside
 * it.
 */
#include "Tools/StorageServer/SoapMessage.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace StorageServer::Soap {

namespace {

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// libxml2 must be initialised once before threads parse at the same time.
void initLibxml()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// The node name excludes a bound prefix, so soap:Body and Body both match, whatever their
// namespace.
bool hasLocalName(const xmlNode* node, const char* name)
{
    return node && node->type == XML_ELEMENT_NODE && node->name &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The given node itself counts, so callers step on by passing node->next; whitespace and comments
// between elements are skipped.
const xmlNode* firstElement(const xmlNode* node)
{
    for (; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE)
            return node;
    }
    return nullptr;
}

// The attribute is matched by local name in whatever namespace. The first one named nil decides,
// and only the exact texts true and 1 count; with false the argument is read as text.
bool isNil(const xmlNode* element)
{
    for (const xmlAttr* attr = element->properties; attr; attr = attr->next) {
        if (!attr->name || std::strcmp(reinterpret_cast<const char*>(attr->name), "nil") != 0)
            continue;
        xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(attr));
        const bool nil = value && (std::strcmp(reinterpret_cast<const char*>(value), "true") == 0 ||
                                   std::strcmp(reinterpret_cast<const char*>(value), "1") == 0);
        xmlFree(value);
        return nil;
    }
    return false;
}

// Joins text and CDATA children, so ab and cd split by a comment give abcd, and an element without
// children gives an empty string. A nested element is refused rather than flattened.
std::string simpleContent(const xmlNode* element)
{
    std::string text;
    for (const xmlNode* child = element->children; child; child = child->next) {
        switch (child->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            if (child->content)
                text += reinterpret_cast<const char*>(child->content);
            break;
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            break;
        default:
            throw MalformedRequest("argument is not a simple value");
        }
    }
    return text;
}

// Quotes come off after the outer blanks and only as a pair; the size test keeps a lone quote from
// counting as both ends. Blanks inside the quotes stay.
std::string_view trimQuotes(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return text;
}

} // namespace

bool Call::has(std::string_view name) const
{
    for (const auto& argument : arguments) {
        if (argument.first == name)
            return true;
    }
    return false;
}

// Gives nothing both for an absent argument and for a nil one; has() tells the two apart. When a
// name repeats, the first one counts.
std::optional<std::string> Call::text(std::string_view name) const
{
    for (const auto& argument : arguments) {
        if (argument.first == name)
            return argument.second;
    }
    return std::nullopt;
}

Call parseCall(std::string_view body)
{
    if (body.empty())
        throw MalformedRequest("empty request");
    if (body.size() > MaxRequestBytes)
        throw MalformedRequest("request too large");
    initLibxml();
    // No XML_PARSE_NOENT (entities stay unexpanded), no DTD loading, no network; a document type
    // declaration is refused below, so no entity of the sender's is ever defined.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadMemory(body.data(), static_cast<int>(body.size()), "request.xml", nullptr, options));
    if (!doc)
        throw MalformedRequest("request is not well-formed XML");
    if (doc->intSubset || doc->extSubset)
        throw MalformedRequest("document type declarations are not accepted");

    const xmlNode* envelope = xmlDocGetRootElement(doc.get());
    if (!hasLocalName(envelope, "Envelope"))
        throw MalformedRequest("no Envelope");
    const xmlNode* bodyElement = nullptr;
    for (const xmlNode* child = firstElement(envelope->children); child;
         child = firstElement(child->next)) {
        if (hasLocalName(child, "Body")) {
            bodyElement = child;
            break;
        }
    }
    if (!bodyElement)
        throw MalformedRequest("no Body");
    // Only the first element of the Body is read; further ones are ignored.
    const xmlNode* operation = firstElement(bodyElement->children);
    if (!operation)
        throw MalformedRequest("no operation");

    Call call;
    call.operation = reinterpret_cast<const char*>(operation->name);
    if (operation->ns && operation->ns->href)
        call.operationNamespace = reinterpret_cast<const char*>(operation->ns->href);
    for (const xmlNode* argument = firstElement(operation->children); argument;
         argument = firstElement(argument->next)) {
        // Tested before the append, so exactly MaxArguments pass and the next one is refused.
        if (call.arguments.size() == MaxArguments)
            throw MalformedRequest("too many arguments");
        std::optional<std::string> value;
        if (!isNil(argument))
            value = simpleContent(argument);
        call.arguments.emplace_back(reinterpret_cast<const char*>(argument->name), std::move(value));
    }
    return call;
}

// Takes what follows the last '#': "urn:x#GetFile", quoted or not, gives GetFile. No '#', or
// nothing after it, gives an empty string.
std::string operationFromAction(std::string_view soapAction)
{
    const std::string_view action = trimQuotes(soapAction);
    const auto hash = action.rfind('#');
    if (hash == std::string_view::npos)
        return {};
    return std::string(action.substr(hash + 1));
}

std::string escapeXml(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // A literal carriage return would be normalised to a line feed by the receiving XML
        // parser; the character reference survives.
        case '\r': out += "&#13;"; break;
        default: out += c; break;
        }
    }
    return out;
}

// Keeps a missing value distinct from an empty one: the first becomes a nil element, the second a
// typed element without content. The name goes in unescaped.
std::string stringElement(std::string_view name, const std::optional<std::string>& value)
{
    std::string out = "<";
    out += name;
    if (!value) {
        out += " xsi:nil=\"true\"/>";
        return out;
    }
    out += " xsi:type=\"xsd:string\">";
    out += escapeXml(*value);
    out += "</";
    out += name;
    out += ">";
    return out;
}

// The type is written as given and so must carry its prefix, as in xsd:long; the envelope binds
// xsd.
std::string integerElement(std::string_view name, std::uint64_t value, std::string_view xsdType)
{
    std::string out = "<";
    out += name;
    out += " xsi:type=\"";
    out += xsdType;
    out += "\">";
    out += std::to_string(value);
    out += "</";
    out += name;
    out += ">";
    return out;
}

std::string intElement(std::string_view name, std::int64_t value)
{
    std::string out = "<";
    out += name;
    out += " xsi:type=\"xsd:int\">";
    out += std::to_string(value);
    out += "</";
    out += name;
    out += ">";
    return out;
}

// Members are inserted unescaped, so each must already be finished XML content. The declared size
// comes from the vector: two members of type Entry give ns:Entry[2], none gives ns:Entry[0] and no
// items.
std::string arrayElement(std::string_view name, std::string_view itemType,
                         const std::vector<std::string>& members)
{
    std::string out = "<";
    out += name;
    out += " xsi:type=\"soapenc:Array\" soapenc:arrayType=\"ns:";
    out += itemType;
    out += "[" + std::to_string(members.size()) + "]\">";
    for (const std::string& member : members) {
        out += "<item xsi:type=\"ns:";
        out += itemType;
        out += "\">";
        out += member;
        out += "</item>";
    }
    out += "</";
    out += name;
    out += ">";
    return out;
}

namespace {

// Leaves Envelope and Body open, so EnvelopeClose must follow the content. An empty namespace
// leaves the ns prefix undeclared, which suits a fault because it does not use that prefix.
std::string envelopeOpen(std::string_view operationNamespace)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<soap:Envelope xmlns:soap=\"";
    out += EnvelopeNamespace;
    out += "\" xmlns:soapenc=\"";
    out += EncodingNamespace;
    out += "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";
    if (!operationNamespace.empty()) {
        out += " xmlns:ns=\"";
        out += escapeXml(operationNamespace);
        out += "\"";
    }
    out += " soap:encodingStyle=\"";
    out += EncodingNamespace;
    out += "\"><soap:Body>";
    return out;
}

constexpr std::string_view EnvelopeClose = "</soap:Body></soap:Envelope>\n";

} // namespace

// For operation GetFile the wrapper element is ns:GetFileResponse. The operation name and the
// parts are written unescaped; the namespace is escaped in envelopeOpen().
std::string responseEnvelope(std::string_view operation, std::string_view operationNamespace,
                             std::string_view parts)
{
    // A call without a namespace still gets a bound "ns" prefix, since array types name it.
    const std::string_view ns = operationNamespace.empty() ? std::string_view("urn:storage-api")
                                                           : operationNamespace;
    std::string out = envelopeOpen(ns);
    out += "<ns:";
    out += operation;
    out += "Response>";
    out += parts;
    out += "</ns:";
    out += operation;
    out += "Response>";
    out += EnvelopeClose;
    return out;
}

std::string responseEnvelope(const Call& call, std::string_view parts)
{
    return responseEnvelope(call.operation, call.operationNamespace, parts);
}

// Unlike the parts of a response, faultString is plain text and is escaped here, so callers must
// not escape it first.
std::string faultEnvelope(FaultSide side, std::string_view faultString)
{
    std::string out = envelopeOpen({});
    out += "<soap:Fault><faultcode>";
    out += side == FaultSide::Client ? "soap:Client" : "soap:Server";
    out += "</faultcode><faultstring>";
    out += escapeXml(faultString);
    out += "</faultstring></soap:Fault>";
    out += EnvelopeClose;
    return out;
}

} // namespace StorageServer::Soap
