#pragma once
// What the WebDAV handlers share: the account and storage path of a request, the time headers,
// the preconditions every changing verb checks, and keeping the real file times in step with the
// metadata.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "KoviUtility/Timestamp.h"
#include "Tools/StorageServer/Metadata.h"
#include "Tools/StorageServer/ServerHttp.h"

namespace StorageServer {
class Server;
}

namespace StorageServer::Dav {

// The folder whose missing intermediate collections MKCOL creates (error reports).
inline constexpr std::string_view ErrorReportRoot = "ClientErrorReports";
// Bounds on what one listing or one request may walk or hold.
inline constexpr std::size_t MaxListing = 100000;
inline constexpr std::uint64_t MaxSignatureBytes = 64ull << 20;
inline constexpr std::uint64_t MaxDeltaBytes = 64ull << 30;
// The largest file size a request may name: what the file-size type (off_t) holds.
inline constexpr std::uint64_t MaxFileBytes = std::uint64_t(INT64_MAX);
// The largest result a patch may make, whatever the quota: no larger than a delta that carried
// the whole result as literal data, since only repeated copies make a result larger than that.
inline constexpr std::uint64_t MaxPatchResultBytes = MaxDeltaBytes;

// The authenticated account of the request (401 when there is none).
Account& accountOf(Request& request);
// The checked storage path of the request target, as the account's tree spells it (Tree::canonical).
// Resolved under the account's lock that the request then acts under: a spelling found before it,
// which another request then renamed in letter case, made a second file of the name beside the
// renamed one, a pair the case-insensitive tree never holds.
std::string storagePathOf(const Request& request);
// The checked storage path of a Destination header (absolute URL or server path), as the tree
// spells it; the request's own source in another letter case keeps the case given (a rename).
std::string destinationOf(const Request& request);

// A time header; nothing when absent. Throws HttpError 400 for a value that is not an HTTP date,
// since the client expects the time it sends to be applied.
std::optional<KoviUtils::Timestamp> timeHeader(const Request& request, std::string_view name);
// 412 when the request carries If-Unmodified-Since and the entry was modified after it. An
// unreadable value is ignored, as HTTP asks.
void checkUnmodifiedSince(const Request& request, const Metadata& entry);
// 423 for an entry the account may not change.
void checkChangeable(const Metadata& entry);
// 402 for an account that has not paid.
void checkPaid(const Account& account);
// Whether an entry of `oldBytes` may become `newBytes` within the account's quota: shrinking
// always may.
bool fitsQuota(const Account& account, std::uint64_t oldBytes, std::uint64_t newBytes);
// 507 unless fitsQuota.
void checkQuota(const Account& account, std::uint64_t oldBytes, std::uint64_t newBytes);
// How many bytes the account may still grow by.
std::uint64_t quotaRoom(const Account& account);
bool isDirectory(Account& account, const std::string& path);
// True when the header is present with the given value (compared without case).
bool headerIs(const Request& request, std::string_view name, std::string_view value);

// Sets the file's access and modification times on disk to those of `entry` (not following a
// symbolic link); failures are ignored, the metadata is what replies report.
void applyRealTimes(const std::filesystem::path& file, const Metadata& entry);
// A new empty file name in the account's temporary folder.
std::filesystem::path temporaryFile(Account& account, std::string_view purpose);
// Records a Modified entry for the path with the request's client id.
void journalModified(Account& account, const std::string& path, const Metadata& entry, const std::string& clientId);

// Handler registration of the transfer and rsync verbs.
void registerTransferHandlers(Server& server);
void registerRsyncHandlers(Server& server);

} // namespace StorageServer::Dav
