// PROPFIND: the property queries of the remote storage and the reader of their replies.

#include "KoviCore/Remote/RemoteProperties.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "KoviCore/Local/LocalPaths.h"
#include "KoviCore/Remote/RemoteStorage.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/Timestamp.h"
#include "KoviUtility/UrlEscape.h"
#include "Platform/Win32/Strings.h"

namespace Sync {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;

namespace {

// The reply is handed to the parser in pieces of this size as it arrives.
constexpr std::uint32_t ReadChunk = 65536;

const wchar_t* const InvalidXml = L"Could not retrieve file properties - Invalid XML";

void initLibxml()
{
    // libxml2 sets up its globals once; doing it before any thread parses keeps that race-free.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// Elements are told by namespace and local name: servers bind "DAV:" to any prefix they like
// ("D", "lp1", the default namespace), and only the pair names the property.
constexpr const char* DavNamespace = "DAV:";

bool inDav(const xmlNode* node)
{
    return node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
           std::strcmp(reinterpret_cast<const char*>(node->ns->href), DavNamespace) == 0;
}

bool isDav(const xmlNode* node, const char* localName)
{
    return inDav(node) && std::strcmp(reinterpret_cast<const char*>(node->name), localName) == 0;
}

bool equalsIgnoringCase(const std::string& a, const char* b)
{
    const std::size_t length = std::strlen(b);
    if (a.size() != length)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The child nodes as the client has always seen them: indentation between elements is not one.
std::vector<const xmlNode*> childNodes(const xmlNode* node)
{
    std::vector<const xmlNode*> children;
    for (const xmlNode* child = node->children; child; child = child->next) {
        if (child->type == XML_TEXT_NODE && xmlIsBlankNode(const_cast<xmlNode*>(child)))
            continue;
        children.push_back(child);
    }
    return children;
}

// The node's text, surrounding white space dropped.
std::string textOf(const xmlNode* node)
{
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The leading decimal digits; text without them is 0. A negative number is no size: 0.
std::uint64_t sizeOf(const std::string& text)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::uint64_t value = 0;
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    return negative ? 0 : value;
}

// Repeated separators collapsed (as the server collapses them), the trailing one dropped, and
// case folded: the folder itself never differs from its listing's href by more than that.
std::wstring comparablePath(const std::wstring& path)
{
    std::wstring result;
    for (const wchar_t c : path) {
        if (c == L'/' && !result.empty() && result.back() == L'/')
            continue;
        result += Platform::FoldCase(c);
    }
    if (!result.empty() && result.front() != L'/')
        result.insert(result.begin(), L'/');
    while (!result.empty() && result.back() == L'/')
        result.pop_back();
    return result;
}

// Reads the properties of one prop element into `props`. A date that is in no form the reply may use
// reads as absent: one odd entry must not cost the whole listing. The first such date of a reply
// is logged, the others would only repeat it.
class PropertyReader {
public:
    explicit PropertyReader(const UnixPath& path) : path_(path) {}

    void read(const xmlNode* prop, const std::wstring& name, Storage::FileProps& props)
    {
        for (const xmlNode* property : childNodes(prop)) {
            if (!inDav(property))
                continue;
            if (isDav(property, "creationdate")) {
                props.created = dateOf(textOf(property), name, true);
            } else if (isDav(property, "getcontentlength")) {
                props.size = sizeOf(textOf(property));
            } else if (isDav(property, "getlastmodified")) {
                props.modified = dateOf(textOf(property), name, false);
            } else if (isDav(property, "resourceid")) {
                props.id = Platform::Utf8ToWide(textOf(property));
            } else if (isDav(property, "read-only")) {
                // The entry is read-only for the account, whatever its attributes: both flags say so.
                props.readOnly = props.serverReadOnly = equalsIgnoringCase(textOf(property), "true");
            } else if (isDav(property, "immutable")) {
                props.immutable = equalsIgnoringCase(textOf(property), "true");
            } else if (isDav(property, "resourcetype")) {
                const std::vector<const xmlNode*> kinds = childNodes(property);
                props.directory = !kinds.empty() && isDav(kinds.front(), "collection");
            }
        }
    }

private:
    // HTTP dates everywhere; the creation date also in the RFC 3339 form that WebDAV gives it.
    Timestamp dateOf(const std::string& text, const std::wstring& name, bool creation)
    {
        try {
            return Timestamp(Timestamp::fromHttp(text));
        } catch (const KoviUtils::ETimestamp::Exception&) {
        }
        if (creation) {
            try {
                return Timestamp(Timestamp::fromRfc3339(text));
            } catch (const KoviUtils::ETimestamp::Exception&) {
            }
        }
        if (!logged_) {
            logged_ = true;
            KOVI_LOG(KoviUtils::LogWarning, L"Remote entry '%s' in '%s': the date '%s' could not be read, taken as none",
                     name, path_.string(), Platform::Utf8ToWide(text));
        }
        return Timestamp();
    }

    const UnixPath& path_;
    bool logged_ = false;
};

} // namespace

struct PropertyReply::Parser {
    // A reply has no business declaring a document type: stopping at the declaration keeps
    // every entity, internal or external, out of the parse.
    static void refuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*)
    {
        auto* parserContext = static_cast<xmlParserCtxtPtr>(context);
        static_cast<Parser*>(parserContext->_private)->failed = true;
        xmlStopParser(parserContext);
    }

    xmlParserCtxtPtr context = nullptr;
    std::uint64_t bytes = 0;
    bool failed = false;

    ~Parser()
    {
        if (context) {
            if (context->myDoc)
                xmlFreeDoc(context->myDoc);
            xmlFreeParserCtxt(context);
        }
    }
};

PropertyReply::PropertyReply()
    : parser_(std::make_unique<Parser>())
{
    initLibxml();
    parser_->context = xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr);
    if (!parser_->context)
        throw std::bad_alloc();
    // No network, no DTD loading, no entity substitution, nothing printed on stderr.
    xmlCtxtUseOptions(parser_->context, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    parser_->context->_private = parser_.get();
    parser_->context->sax->internalSubset = &Parser::refuseDocumentType;
}

PropertyReply::~PropertyReply() = default;

void PropertyReply::feed(const char* data, std::size_t size)
{
    Parser& parser = *parser_;
    parser.bytes += size;
    while (size > 0 && !parser.failed) {
        const int piece = static_cast<int>(std::min<std::size_t>(size, ReadChunk));
        if (xmlParseChunk(parser.context, data, piece, 0) != 0 || !parser.context->wellFormed)
            parser.failed = true;
        data += piece;
        size -= static_cast<std::size_t>(piece);
    }
}

void PropertyReply::finish(Storage::Listing& listing, const UnixPath& path, const std::wstring& self)
{
    Parser& parser = *parser_;
    if (parser.bytes == 0)
        KOVI_THROW(EStorage::Critical(0, path, UnixPath(), InvalidXml));
    if (!parser.failed && (xmlParseChunk(parser.context, nullptr, 0, 1) != 0 || !parser.context->wellFormed))
        parser.failed = true;
    xmlDocPtr document = parser.context->myDoc;
    if (parser.failed || !document)
        KOVI_THROW(EStorage::Critical(0, UnixPath(), UnixPath(), L"Unknown exception"));

    std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> xpath(xmlXPathNewContext(document),
                                                                           &xmlXPathFreeContext);
    if (!xpath || xmlXPathRegisterNs(xpath.get(), BAD_CAST "D", BAD_CAST "DAV:") != 0)
        KOVI_THROW(EStorage::Critical(0, path, UnixPath(), InvalidXml));
    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> selection(
        xmlXPathEvalExpression(BAD_CAST "//D:response", xpath.get()), &xmlXPathFreeObject);
    if (!selection || selection->type != XPATH_NODESET)
        KOVI_THROW(EStorage::Critical(0, path, UnixPath(), InvalidXml));
    if (!selection->nodesetval)
        return;

    // Filled apart, so that a reply failing halfway leaves the caller's listing as it was.
    Storage::Listing entries;
    const std::wstring selfPath = self.empty() ? std::wstring() : comparablePath(self);
    PropertyReader reader(path);
    for (int i = 0; i < selection->nodesetval->nodeNr; ++i) {
        const xmlNode* response = selection->nodesetval->nodeTab[i];
        Storage::FileProps props;
        std::wstring name;
        bool isSelf = false;
        for (const xmlNode* child : childNodes(response)) {
            if (!inDav(child))
                continue;
            const std::string localName = reinterpret_cast<const char*>(child->name);
            if (equalsIgnoringCase(localName, "href")) {
                const std::string href = textOf(child);
                name = nameOfHref(href);
                isSelf = !self.empty() && comparablePath(pathOfHref(href)) == selfPath;
            } else if (equalsIgnoringCase(localName, "propstat")) {
                const std::vector<const xmlNode*> parts = childNodes(child);
                if (!parts.empty())
                    reader.read(parts.front(), name, props);
            }
        }
        if (!self.empty()) {
            if (isSelf)
                continue;
            if (!IsStorableName(name)) {
                KOVI_LOG(KoviUtils::LogWarning, L"Remote entry '%s' in '%s' skipped: the name cannot be stored",
                         name, path.string());
                continue;
            }
        }
        entries[name] = props;
    }
    if (listing.empty()) {
        listing.swap(entries);
        return;
    }
    for (auto& [name, props] : entries)
        listing[name] = std::move(props);
}

std::wstring PropertyReply::pathOfHref(const std::string& href)
{
    std::string path = href;
    // An absolute URL: only its path names the entry.
    std::size_t scheme = 0;
    while (scheme < path.size() && (std::isalnum(static_cast<unsigned char>(path[scheme])) ||
                                    path[scheme] == '+' || path[scheme] == '-' || path[scheme] == '.'))
        ++scheme;
    if (scheme > 0 && std::isalpha(static_cast<unsigned char>(path[0])) && path.compare(scheme, 3, "://") == 0) {
        const std::size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? std::string("/") : path.substr(slash);
    }
    return KoviUtils::UrlDecodeUtf8(path);
}

std::wstring PropertyReply::nameOfHref(const std::string& href)
{
    std::wstring path = pathOfHref(href);
    while (!path.empty() && path.back() == L'/')
        path.pop_back();
    return path.substr(path.rfind(L'/') == std::wstring::npos ? 0 : path.rfind(L'/') + 1);
}

// --- The property queries of the remote storage ---

void RemoteStorage::FindFileProps(const UnixPath& path, Listing& listing, bool includeSelf, bool includeChildren)
{
    const char* depth = includeSelf ? (includeChildren ? "1" : "0") : (includeChildren ? "1,noroot" : nullptr);
    if (!depth)
        throw std::invalid_argument("Invalid depth value in FindFileProps");

    translateFailures(KOVI_HERE, [&] {
        const std::wstring serverPath = ToStoragePath(path);
        boost::shared_ptr<HttpRequest> request = newRequest();
        request->setHeader("Content-type", "text/xml");
        request->setHeader("depth", depth);
        request->setHeader("Translate", "f");
        request->request("PROPFIND", serverPath);
        checkStatus(request->reason(), path, UnixPath(), KOVI_HERE, request->status(), {207});

        PropertyReply reply;
        std::vector<char> buffer(ReadChunk);
        while (const std::uint32_t got = request->read(buffer.data(), ReadChunk))
            reply.feed(buffer.data(), got);
        reply.finish(listing, path, includeSelf ? std::wstring() : serverPath);
    });
}

Storage::FileProps RemoteStorage::GetFileProps(const UnixPath& path)
{
    Listing listing;
    FindFileProps(path, listing, true, false);
    if (listing.size() != 1)
        KOVI_THROW(EStorage::NotExists(0, path, UnixPath(), L"Could not retrieve file properties"));
    return listing.begin()->second;
}

void RemoteStorage::GetFileProps(const UnixPath& path, Listing& listing)
{
    FindFileProps(path, listing, false, true);
    if (!path.empty())
        return;
    for (const auto& [rootName, remotePath] : rootPaths()) {
        // One unreachable root name must not hide the rest of the root's listing.
        try {
            listing[rootName.string()] = GetFileProps(rootName);
        } catch (const boost::thread_interrupted&) {
            throw;
        } catch (const KoviException& error) {
            error.log(KOVI_LOG_SITE);
        } catch (...) {
            KOVI_LOG(KoviUtils::LogError, L"Unexpected and unknown error, it is possible a logical error");
        }
    }
}

} // namespace Sync
