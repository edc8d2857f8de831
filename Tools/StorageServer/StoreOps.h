#pragma once
// Whole changes of an account's tree: the file operation, the metadata, the journal entry and
// the account's used space in one step under the account lock. Used by the test hooks ("changes made by another client") and
// available to the request handlers. Paths are checked storage paths (Tree::storagePath).
// Failures throw HttpError: 404 missing source, 409 missing parent, 412 existing destination.

#include <optional>
#include <string>

#include "KoviUtility/Timestamp.h"
#include "Tools/StorageServer/Metadata.h"

namespace StorageServer {

class Account;

namespace StoreOps {

// Creates or replaces a file; modified null → now; journals Modified.
Metadata writeFile(Account& account, const std::string& path, const std::string& content,
    KoviUtils::Timestamp modified, const std::string& clientId);
// Creates a folder (and, with parents, the missing ones above it); journals Modified per folder
// made. An existing folder is left as it is.
Metadata makeCollection(Account& account, const std::string& path, KoviUtils::Timestamp time,
    const std::string& clientId, bool parents = false);
// Renames an entry, id kept; journals Move.
void moveEntry(Account& account, const std::string& from, const std::string& to,
    const std::string& clientId);
// Removes an entry with everything below it; journals Delete per removed resource, descendants
// first.
void removeEntry(Account& account, const std::string& path, const std::string& clientId);
// Copies an entry with everything below it, fresh ids; journals Copy; returns the new id.
std::string copyEntry(Account& account, const std::string& from, const std::string& to,
    const std::string& clientId);
// Journals Flush for the subtree (a "rescan this" hint).
void flush(Account& account, const std::string& path, const std::string& clientId);
// The entry's metadata, created from the file's own times when it has none yet (an entry put
// there behind the service's back); nothing when the entry does not exist or is not a plain
// file or folder.
std::optional<Metadata> metadataOf(Account& account, const std::string& path);

} // namespace StoreOps

} // namespace StorageServer
