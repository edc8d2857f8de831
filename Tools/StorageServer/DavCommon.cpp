/*
 * Holds the checks and conversions that the WebDAV handlers build on. The checks throw HttpError
 * with the status the client is to see, so a handler calls them in order and goes on only when
 * they pass. Nothing here takes the account's mutex() itself: the handler holds it from resolving
 * the path to the end of the change, so that what was checked still holds when the change is made.
 */
#include "Tools/StorageServer/DavCommon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "Tools/StorageServer/Accounts.h"
#include "Tools/StorageServer/DavProperties.h"
#include "Tools/StorageServer/Journal.h"
#include "Tools/StorageServer/Server.h"
#include "Tools/StorageServer/Store.h"

namespace StorageServer::Dav {

namespace {

timespec toTimespec(KoviUtils::Timestamp time)
{
    // FILETIME counts 100 ns units from 1601; the Unix epoch is 11644473600 s later.
    constexpr std::int64_t epochOffset = 11'644'473'600LL;
    // Worked example: 116444736000000005 ticks divide into 11644473600 s, less the offset gives 0,
    // and the remainder of 5 ticks is 500 ns. A time before 1970 gets negative seconds with
    // nanoseconds still counting forward, as timespec expects.
    const auto ticks = static_cast<std::int64_t>(time.toUInt64());
    timespec result{};
    result.tv_sec = ticks / 10'000'000 - epochOffset;
    result.tv_nsec = (ticks % 10'000'000) * 100;
    return result;
}

} // namespace

// Called first by the handlers that need an account, so an unauthenticated request ends before its
// body or path is looked at.
Account& accountOf(Request& request)
{
    if (!request.account) {
        throw HttpError(401);
    }
    return *request.account;
}

std::string storagePathOf(const Request& request)
{
    const std::string path = Tree::storagePath(request.path);
    return request.account ? request.account->tree().canonical(path) : path;
}

std::string destinationOf(const Request& request)
{
    const std::string destination = request.header("Destination");
    if (destination.empty()) {
        throw HttpError(400, "Destination missing");
    }
    const std::string path = Tree::storagePath(decodeTargetPath(destination));
    if (!request.account) {
        return path;
    }
    const std::string found = request.account->tree().canonical(path);
    // The source itself in another letter case: a rename of the case, to the name as given.
    if (found == storagePathOf(request) && found != path) {
        // With the source "docs/a.txt" and the destination "DOCS/A.txt", canonical() gives the
        // source back. Only the last name is taken as sent, while the parent keeps the tree's
        // spelling, which makes "docs/A.txt". At the top level the parent is empty and no '/' may
        // be put in front.
        const std::string parent = request.account->tree().canonical(Tree::parentOf(path));
        return parent.empty() ? Tree::nameOf(path) : parent + "/" + Tree::nameOf(path);
    }
    return found;
}

std::optional<KoviUtils::Timestamp> timeHeader(const Request& request, std::string_view name)
{
    const std::optional<std::string> value = request.headers.find(name);
    if (!value) {
        return std::nullopt;
    }
    std::optional<KoviUtils::Timestamp> time = parseHttpDate(*value);
    if (!time) {
        throw HttpError(400, "Bad " + std::string(name));
    }
    return time;
}

void checkUnmodifiedSince(const Request& request, const Metadata& entry)
{
    const std::optional<std::string> value = request.headers.find("If-Unmodified-Since");
    if (!value) {
        return;
    }
    const std::optional<KoviUtils::Timestamp> since = parseHttpDate(*value);
    // An entry modified exactly at the given time passes; only a later one is refused.
    if (since && entry.modified > *since) {
        throw HttpError(412);
    }
}

void checkChangeable(const Metadata& entry)
{
    if (entry.readOnly || entry.immutable) {
        throw HttpError(423);
    }
}

void checkPaid(const Account& account)
{
    if (account.info().unpaid) {
        throw HttpError(402);
    }
}

std::uint64_t quotaRoom(const Account& account)
{
    const std::uint64_t quota = account.info().quota;
    const std::uint64_t used = account.usedSpace();
    // Guards the unsigned subtraction: the quota and the usage are read one after the other, and
    // the admin endpoint may lower the quota. With a quota of 100 and 120 used the room is 0, not
    // a huge wrapped number.
    return used < quota ? quota - used : 0;
}

bool fitsQuota(const Account& account, std::uint64_t oldBytes, std::uint64_t newBytes)
{
    // The first test also keeps the subtraction from wrapping. Growing from 40 to 100 bytes needs
    // room for 60, not for 100.
    return newBytes <= oldBytes || newBytes - oldBytes <= quotaRoom(account);
}

void checkQuota(const Account& account, std::uint64_t oldBytes, std::uint64_t newBytes)
{
    if (!fitsQuota(account, oldBytes, newBytes)) {
        throw HttpError(507);
    }
}

bool isDirectory(Account& account, const std::string& path)
{
    return account.tree().kind(path) == EntryKind::Directory;
}

bool headerIs(const Request& request, std::string_view name, std::string_view value)
{
    const std::optional<std::string> text = request.headers.find(name);
    if (!text || text->size() != value.size()) {
        return false;
    }
    // Equal lengths were checked above, so one index serves both. The casts matter because tolower
    // is undefined for a negative char.
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>((*text)[i])) != std::tolower(static_cast<unsigned char>(value[i]))) {
            return false;
        }
    }
    return true;
}

void applyRealTimes(const std::filesystem::path& file, const Metadata& entry)
{
    timespec times[2];
    // UTIME_OMIT leaves the access time on disk as it is when the metadata has none. A missing
    // modification time gets a fixed early date instead.
    times[0] = entry.accessed.isNull() ? timespec{0, UTIME_OMIT} : toTimespec(entry.accessed);
    times[1] = toTimespec(entry.modified.isNull() ? KoviUtils::Time19700102 : entry.modified);
    ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::filesystem::path temporaryFile(Account& account, std::string_view purpose)
{
    const std::filesystem::path folder = account.temporaryFolder();
    std::error_code ignored;
    // An error here needs no handling, since mkstemp then fails in the missing folder and gives
    // the 500.
    std::filesystem::create_directories(folder, ignored);
    std::string pattern = (folder / (std::string(purpose) + "-XXXXXX")).string();
    // mkstemp writes the chosen name over the X's in pattern and creates the file, which reserves
    // the name. The caller gets the path without an open descriptor and has to rename or remove
    // the file.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw HttpError(500, "No temporary file");
    }
    ::close(fd);
    return pattern;
}

// Called after the metadata is stored and under the same lock, so the entry carries the new times.
// The detail and timestamp fields are left at their defaults here.
void journalModified(Account& account, const std::string& path, const Metadata& entry, const std::string& clientId)
{
    JournalEntry change;
    change.type = JournalType::Modified;
    change.uri = path;
    change.modifyTime = entry.modified;
    change.uriId = entry.id;
    change.clientId = clientId;
    change.isDir = entry.isDir;
    account.journal().append(change);
}

} // namespace StorageServer::Dav
