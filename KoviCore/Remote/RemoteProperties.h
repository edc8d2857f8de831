#pragma once
// The reader of a PROPFIND multistatus reply: fed the body as it arrives, it turns each
// D:response into a FileProps keyed by the entry's name.
//
// Elements are told by namespace URI and local name, never by prefix: "DAV:" may be bound to
// "D", to "lp1" or to no prefix at all. The local names "href" and "propstat" compare ignoring
// case, the property names and "collection" exactly. White space between elements is not a node.
//
// Dates: HTTP dates, and for the creation date also RFC 3339 (the form WebDAV servers write). A
// date in neither form reads as absent; the first of a reply is logged.

#include <cstddef>
#include <memory>
#include <string>

#include "KoviCore/Storage/Storage.h"
#include "KoviUtility/Path.h"

namespace Sync {

class PropertyReply {
public:
    PropertyReply();
    ~PropertyReply();
    PropertyReply(const PropertyReply&) = delete;
    PropertyReply& operator=(const PropertyReply&) = delete;

    // The next piece of the body. Once the body proved not to be XML, later pieces are ignored.
    void feed(const char* data, std::size_t size);

    // Ends the body and adds the responses to `listing` (a later name, in any letter case,
    // replaces an earlier one). `path` is the request's path for the errors. When `self` is not
    // empty it is the requested folder's server path: a response for the folder itself is left
    // out (a server that ignores "noroot" sends one), and so is a name the storage cannot hold.
    // Failures, each distinct:
    //   no document at all (an empty body)          EStorage::Critical "... - Invalid XML"
    //   not well-formed, or a document type          EStorage::Critical "Unknown exception"
    // A document without responses adds nothing.
    void finish(Storage::Listing& listing, const KoviUtils::UnixPath& path, const std::wstring& self = {});

    // The entry name of an href: scheme and host dropped, %XX decoded, UTF-8 read, the last
    // element (a trailing "/" does not count).
    static std::wstring nameOfHref(const std::string& href);
    // The decoded path of an href, for comparing with a server path.
    static std::wstring pathOfHref(const std::string& href);

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
};

} // namespace Sync
