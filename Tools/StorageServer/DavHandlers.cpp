// The WebDAV verbs that work on names and properties: OPTIONS, HEAD, PROPFIND, PROPPATCH, MKCOL,
// DELETE, MOVE and COPY. Every check and change of one request happens under the account lock,
// so that a change and its journal entries are one step.

#include <algorithm>
#include <mutex>

#include "Tools/StorageServer/Accounts.h"
#include "Tools/StorageServer/DavCommon.h"
#include "Tools/StorageServer/DavProperties.h"
#include "Tools/StorageServer/Faults.h"
#include "Tools/StorageServer/Server.h"
#include "Tools/StorageServer/Store.h"
#include "Tools/StorageServer/StoreOps.h"

namespace StorageServer::Dav {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// This text is separate from the handler registration at the end, so a verb added there has to be
// added here as well.
constexpr const char* AllowedMethods =
    "OPTIONS, HEAD, GET, PUT, DELETE, MKCOL, MOVE, COPY, PROPFIND, PROPPATCH, SIGNATURE, DELTA, FILEPATCH";

// Joins what the tree knows (kind and size) with what the metadata knows (times, id and flags).
// Nothing is returned for a missing path, for an entry that is neither file nor folder, or when no
// metadata is found; HEAD and PROPFIND turn that into a 404 for the requested path.
std::optional<Resource> resourceOf(Account& account, const std::string& path)
{
    const EntryKind kind = account.tree().kind(path);
    if (kind != EntryKind::File && kind != EntryKind::Directory) {
        return std::nullopt;
    }
    const std::optional<Metadata> entry = StoreOps::metadataOf(account, path);
    if (!entry) {
        return std::nullopt;
    }
    Resource resource;
    resource.path = path;
    resource.collection = kind == EntryKind::Directory;
    resource.size = resource.collection ? 0 : account.tree().fileSize(path);
    resource.created = entry->created;
    resource.modified = entry->modified;
    resource.resourceId = entry->id;
    resource.readOnly = entry->readOnly;
    resource.immutable = entry->immutable;
    return resource;
}

// The storage paths of a folder's children that the service can name: plain files and folders
// whose names are valid storage names, in name order, at most MaxListing of them.
std::vector<std::string> childrenOf(Account& account, const std::string& path)
{
    std::vector<std::string> children;
    std::error_code error;
    std::filesystem::directory_iterator it(account.tree().nativePath(path), error);
    // The error_code forms keep a folder that vanishes or cannot be read from throwing; the walk
    // then ends with the children found so far. The limit counts accepted children in directory
    // order, before the sort, so a cut listing is not necessarily the first names in order.
    for (; !error && it != std::filesystem::directory_iterator() && children.size() < MaxListing; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::string child = path.empty() ? name : path + "/" + name;
        try {
            // A name is listed only if storagePath accepts it and returns it unchanged. One that
            // it would alter could not be reached by the path shown in the listing.
            if (Tree::storagePath("/" + child) != child) {
                continue;
            }
        } catch (const HttpError&) {
            continue;
        }
        children.push_back(std::move(child));
    }
    std::sort(children.begin(), children.end());
    return children;
}

// Returns a copy: a change to it takes effect only once it is put back into the metadata store.
Metadata existingEntry(Account& account, const std::string& path)
{
    std::optional<Metadata> entry = StoreOps::metadataOf(account, path);
    if (!entry) {
        throw HttpError(404);
    }
    return *entry;
}

// A parent that is missing and a parent that is a plain file both give 409, the WebDAV status for
// a missing intermediate collection.
void requireParentCollection(Account& account, const std::string& path)
{
    if (!isDirectory(account, Tree::parentOf(path))) {
        throw HttpError(409);
    }
}

// Needs no account and takes no lock, as the answer is the same for every path. DAV class 1 means
// the server offers no LOCK or UNLOCK.
void handleOptions(Request&, Response& response)
{
    response.headers.set("DAV", "1");
    response.headers.set("Allow", AllowedMethods);
    response.headers.set("Accept-Ranges", "bytes");
}

void handleHead(Request& request, Response& response)
{
    Account& account = accountOf(request);
    Lock lock(account.mutex());
    const std::string path = storagePathOf(request);
    const std::optional<Resource> resource = resourceOf(account, path);
    if (!resource) {
        throw HttpError(404);
    }
    response.headers.set("Last-Modified", httpDate(resource->modified));
    if (resource->collection) {
        response.headers.set("Content-Type", "text/html; charset=utf-8");
        // A HEAD reply has no body to take the length from, so the length is announced separately.
        response.announcedLength = 0;
    } else {
        response.headers.set("Content-Type", "application/octet-stream");
        response.headers.set("Accept-Ranges", "bytes");
        response.announcedLength = resource->size;
    }
}

// OneNoRoot asks for the children of a folder without the folder itself.
enum class Depth { Zero, One, OneNoRoot, Infinity };

Depth depthOf(const Request& request)
{
    std::optional<std::string> value = request.headers.find("Depth");
    // An absent header means infinity, as WebDAV defines, so a PROPFIND without Depth meets the
    // refusal of infinite listings below.
    if (!value) {
        return Depth::Infinity;
    }
    std::string text;
    // Blanks are dropped and letters lowered first, so "1, NoRoot" matches "1,noroot".
    for (char c : *value) {
        if (c != ' ' && c != '\t') {
            text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (text == "0") {
        return Depth::Zero;
    }
    if (text == "1") {
        return Depth::One;
    }
    if (text == "1,noroot") {
        return Depth::OneNoRoot;
    }
    if (text == "infinity") {
        return Depth::Infinity;
    }
    throw HttpError(400, "Bad Depth");
}

// A body that no XML parser accepts: the start of a listing cut inside an element.
std::string brokenXml(const FaultRule& rule)
{
    // A text given with the fault is sent as it is, in place of the built-in fragment.
    if (!rule.text.empty()) {
        return rule.text;
    }
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/</D:hr";
}

void handlePropfind(Request& request, Response& response)
{
    Account& account = accountOf(request);
    Depth depth = depthOf(request);
    // The fault is looked up only for a noroot request. It then makes the server answer like one
    // that does not know the extension: the folder itself appears in the list.
    if (depth == Depth::OneNoRoot && request.fault(FaultKind::IgnoreNoRoot)) {
        depth = Depth::One;
    }
    PropfindRequest query;
    try {
        // The body is read and parsed before the lock is taken, so a slow sender does not hold up
        // other requests of the account.
        query = parsePropfind(request.readBody(MaxXmlBodyBytes));
    } catch (const XmlError& error) {
        throw HttpError(400, "Bad XML");
    }
    // Refused without looking at the tree, so even a missing path gets this 403. The element in
    // the body is the WebDAV code for a server that lists only to a finite depth.
    if (depth == Depth::Infinity) {
        response.status = 403;
        response.setBody("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                         "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>",
                         "text/xml; charset=\"utf-8\"");
        return;
    }

    // The lock covers only the gathering. The resources are copies, so the XML is built after
    // other requests may go on.
    std::vector<Resource> resources;
    {
        Lock lock(account.mutex());
        const std::string path = storagePathOf(request);
        const std::optional<Resource> self = resourceOf(account, path);
        if (!self) {
            throw HttpError(404);
        }
        // The folder is looked up in any case, so a missing one is still a 404 with noroot. A
        // plain file asked for with noroot gives an empty list.
        if (depth != Depth::OneNoRoot) {
            resources.push_back(*self);
        }
        if (depth != Depth::Zero && self->collection) {
            for (const std::string& child : childrenOf(account, path)) {
                // A link or device planted in the tree is left out, not a reason to fail the listing.
                try {
                    if (std::optional<Resource> resource = resourceOf(account, child)) {
                        resources.push_back(std::move(*resource));
                    }
                } catch (const HttpError&) {
                }
            }
        }
    }
    response.status = 207;
    // The fault changes only the body: the status stays 207, so the client meets the damage in its
    // XML parser and not as an HTTP error.
    const FaultRule* invalid = request.fault(FaultKind::InvalidXml);
    response.setBody(invalid ? brokenXml(*invalid) : multiStatus(resources, query), "text/xml; charset=\"utf-8\"");
}

void handleProppatch(Request& request, Response& response)
{
    Account& account = accountOf(request);
    PropertyUpdate update;
    try {
        update = parsePropertyUpdate(request.readBody(MaxXmlBodyBytes));
    } catch (const XmlError&) {
        throw HttpError(400, "Bad XML");
    }

    Lock lock(account.mutex());
    const std::string path = storagePathOf(request);
    Metadata entry = existingEntry(account, path);
    checkUnmodifiedSince(request, entry);

    // Only the three file times are stored; the update is all or nothing.
    std::vector<PropertyStatus> statuses;
    bool failed = false;
    bool timesChanged = false;
    // The updates collect in this copy, while entry keeps the stored state for the flag checks.
    // Dropping the copy is all that is needed to undo a failed request.
    Metadata changed = entry;
    for (const PropertyUpdate::Item& item : update.items) {
        int status = 200;
        const bool fileTime = item.name.ns == FileTimesNamespace
            && (item.name.name == "creationdate" || item.name.name == "lastaccessed"
                || item.name.name == "getlastmodified");
        // Removing a property is refused like an unknown one, since the file times can be set but
        // not taken away.
        if (!fileTime || item.remove) {
            status = 403;
        } else if (entry.readOnly || entry.immutable) {
            // Reported per property and not thrown through checkChangeable, so the client still
            // gets a 207 with a status for each item.
            status = 423;
        } else if (std::optional<KoviUtils::Timestamp> time = parseHttpDate(item.value)) {
            if (item.name.name == "creationdate") {
                changed.created = *time;
                timesChanged = true;
            } else if (item.name.name == "getlastmodified") {
                changed.modified = *time;
                timesChanged = true;
            } else {
                // An access time alone does not set timesChanged: it is stored and put on disk but
                // not journaled, so no Modified entry appears for it.
                changed.accessed = *time;
            }
        } else {
            status = 409;
        }
        failed = failed || status != 200;
        statuses.push_back({item.name, status});
    }
    // If a valid creationdate comes with an unknown property, the first turns from 200 into 424
    // (failed dependency), the second keeps its 403, and nothing is stored.
    if (failed) {
        for (PropertyStatus& status : statuses) {
            if (status.status == 200) {
                status.status = 424;
            }
        }
    } else {
        account.metadata().put(path, changed);
        applyRealTimes(account.tree().nativePath(path), changed);
        if (timesChanged) {
            journalModified(account, path, changed, request.clientId);
        }
    }
    response.status = 207;
    // Only the two fields set here are filled in, as this Resource serves just to build the href
    // of the reply.
    Resource self;
    self.path = path;
    self.collection = entry.isDir;
    response.setBody(propPatchStatus(hrefOf(self), statuses), "text/xml; charset=\"utf-8\"");
}

void handleMkcol(Request& request, Response& response)
{
    Account& account = accountOf(request);
    // MKCOL defines no body here, so one is refused with 415 before anything is looked up.
    if (request.body && request.body->contentLength() > 0) {
        throw HttpError(415);
    }
    // Both headers are parsed before the folder is made, so a bad date gives 400 and leaves
    // nothing behind.
    const std::optional<KoviUtils::Timestamp> created = timeHeader(request, "X-Varqo-Created");
    const std::optional<KoviUtils::Timestamp> modified = timeHeader(request, "X-Varqo-Modified");

    Lock lock(account.mutex());
    const std::string path = storagePathOf(request);
    const EntryKind kind = account.tree().kind(path);
    // Comes before the payment and parent checks, so an unpaid account can still learn the id of a
    // folder it already has.
    if (kind == EntryKind::Directory) {
        // The client takes 405 as "already there" and still reads the id.
        response.status = 405;
        if (std::optional<Metadata> existing = StoreOps::metadataOf(account, path)) {
            response.headers.set("X-Varqo-Obj-Id", existing->id);
        }
        return;
    }
    if (kind != EntryKind::Missing) {
        // Not 405: the client would take a file in the way for the folder it asked for.
        throw HttpError(409, "A file has that name");
    }
    checkPaid(account);
    // Error reports go into folders the client never creates itself.
    const bool parents = Tree::isWithin(path, std::string(ErrorReportRoot)) && path != ErrorReportRoot;
    // The exception covers paths below the report area, such as "ClientErrorReports/x/y". The area
    // itself and every other folder need an existing parent, else 409.
    if (!parents) {
        requireParentCollection(account, path);
    }
    // makeCollection takes a single time: the modified header if sent, else the created one, else
    // a null time.
    const KoviUtils::Timestamp time = modified ? *modified : created ? *created : KoviUtils::Timestamp();
    Metadata entry = StoreOps::makeCollection(account, path, time, request.clientId, parents);
    // With both headers the folder was made with the modified time, so a differing creation time
    // is put in afterwards.
    if (created && entry.created != *created) {
        entry.created = *created;
        account.metadata().put(path, entry);
    }
    // Done last, so that the disk gets the final entry, with the creation of the folder already
    // behind it.
    applyRealTimes(account.tree().nativePath(path), entry);
    response.status = 201;
    response.headers.set("X-Varqo-Obj-Id", entry.id);
}

void handleDelete(Request& request, Response& response)
{
    Account& account = accountOf(request);
    Lock lock(account.mutex());
    const std::string path = storagePathOf(request);
    // An empty storage path is the root of the account.
    if (path.empty()) {
        throw HttpError(403, "The root cannot be deleted");
    }
    const Metadata entry = existingEntry(account, path);
    // A refusal is never 405: the client reads 405 as "already gone" and forgets the entry.
    checkUnmodifiedSince(request, entry);
    checkChangeable(entry);
    // With "If-Empty: 1" a folder goes only while it has no children; for a file the header has no
    // effect. The check and the removal share one hold of the lock, so no other request working
    // under it can add a child in between.
    if (headerIs(request, "If-Empty", "1") && isDirectory(account, path) && !childrenOf(account, path).empty()) {
        throw HttpError(409, "Collection not empty");
    }
    StoreOps::removeEntry(account, path, request.clientId);
    response.status = 204;
}

// MOVE and COPY: the checks they share, then the operation.
void transfer(Request& request, Response& response, bool move)
{
    Account& account = accountOf(request);
    Lock lock(account.mutex());
    // Both paths are resolved under the lock, as the spelling found in the tree must still be the
    // right one when the entry is moved or copied.
    const std::string source = storagePathOf(request);
    const std::string destination = destinationOf(request);
    // Only "F" forbids replacing; an absent header means overwrite, as WebDAV defines.
    const bool overwrite = !headerIs(request, "Overwrite", "F");
    const std::optional<KoviUtils::Timestamp> created = timeHeader(request, "X-Varqo-Created");
    const std::optional<KoviUtils::Timestamp> modified = timeHeader(request, "X-Varqo-Modified");
    // A folder cannot go into itself, and it cannot replace a folder above it: with source "a/b/c"
    // and destination "a/b", removing the old "a/b" below would take the source with it.
    if (source.empty() || destination.empty() || Tree::isWithin(destination, source)
        || Tree::isWithin(source, destination)) {
        throw HttpError(403);
    }

    const Metadata entry = existingEntry(account, source);
    checkUnmodifiedSince(request, entry);
    // A move takes the source away, so a read-only or immutable one is refused with 423. Copying
    // only reads it and stays allowed.
    if (move) {
        checkChangeable(entry);
    }
    requireParentCollection(account, destination);
    const bool replaced = account.tree().kind(destination) != EntryKind::Missing;
    if (replaced) {
        if (!overwrite) {
            throw HttpError(412);
        }
        // Something is at the destination, but without metadata it is not an entry the service
        // manages, so it is not replaced.
        const std::optional<Metadata> existing = StoreOps::metadataOf(account, destination);
        if (!existing) {
            throw HttpError(403);
        }
        checkChangeable(*existing);
    }
    // Only a copy adds bytes, so a move is not held to the quota or to payment. The bytes of a
    // replaced destination count in favour: copying 100 bytes over 30 needs room for 70.
    if (!move) {
        checkPaid(account);
        // Only regular files count, as only they are copied.
        checkQuota(account, replaced ? account.tree().bytesUnder(destination) : 0,
            account.tree().bytesUnder(source));
    }
    // Removal waits until every check has passed, so a refused request leaves the old destination
    // in place.
    if (replaced) {
        StoreOps::removeEntry(account, destination, request.clientId);
    }
    if (move) {
        StoreOps::moveEntry(account, source, destination, request.clientId);
    } else {
        StoreOps::copyEntry(account, source, destination, request.clientId);
    }
    // The time headers apply to the destination entry itself, not to entries inside a folder. A
    // header that was not sent keeps the time the operation left there.
    if (created || modified) {
        if (std::optional<Metadata> moved = StoreOps::metadataOf(account, destination)) {
            moved->created = created ? *created : moved->created;
            moved->modified = modified ? *modified : moved->modified;
            account.metadata().put(destination, *moved);
            applyRealTimes(account.tree().nativePath(destination), *moved);
        }
    }
    // Uses the state from before the removal, since by now the destination exists in both cases.
    response.status = replaced ? 204 : 201;
}

} // namespace

} // namespace StorageServer::Dav

namespace StorageServer {

// MOVE and COPY share transfer() and differ in its last argument. The two calls at the end add the
// transfer and rsync verbs, so this one function sets up the whole WebDAV side.
void registerDavHandlers(Server& server)
{
    using namespace Dav;
    server.handle("OPTIONS", handleOptions);
    server.handle("HEAD", handleHead);
    server.handle("PROPFIND", handlePropfind);
    server.handle("PROPPATCH", handleProppatch);
    server.handle("MKCOL", handleMkcol);
    server.handle("DELETE", handleDelete);
    server.handle("MOVE", [](Request& request, Response& response) { transfer(request, response, true); });
    server.handle("COPY", [](Request& request, Response& response) { transfer(request, response, false); });
    registerTransferHandlers(server);
    registerRsyncHandlers(server);
}

} // namespace StorageServer
