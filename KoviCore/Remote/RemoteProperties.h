#pragma once
// The reader of a PROPFIND multistatus reply: fed the body as it arrives, it turns each
// D:response into a FileProps keyed by the entry's name.
//
// Names are read as the server wrote them (prefix and all), the way the client always has:
// "D:href" and "D:propstat" ignoring case, the property names and "D:collection" exactly. The
// responses themselves are found by namespace, so any prefix bound to "DAV:" selects them.
// White space between elements is not a node.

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
    //   a date that is not an HTTP date              KoviUtils::ETimestamp::BadConversion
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
