// GET with byte ranges and PUT with content ranges. A PUT is checked completely before its body
// is read, so that a refusal reaches the client while it is still sending; its bytes are written
// in place, each piece held to the quota as it is written, and a body cut short (or stopped by
// the quota) leaves the placeholder modified time that marks an unfinished upload the client may
// resume.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>

#include "KoviUtility/UrlEscape.h"
#include "Tools/StorageServer/Accounts.h"
#include "Tools/StorageServer/DavCommon.h"
#include "Tools/StorageServer/DavProperties.h"
#include "Tools/StorageServer/Server.h"
#include "Tools/StorageServer/ServerClock.h"
#include "Tools/StorageServer/Store.h"
#include "Tools/StorageServer/StoreOps.h"

namespace StorageServer::Dav {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr std::size_t ChunkBytes = 64 * 1024;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd)
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

std::optional<std::uint64_t> parseNumber(std::string_view text)
{
    std::uint64_t value = 0;
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

struct ByteRange {
    std::uint64_t offset;
    std::uint64_t length;
};

// Thrown for a Range that cannot be served; answered 416 with the size.
struct Unsatisfiable {
};

// The range of a "Range: bytes=..." header against a file of `size` bytes; nothing for "the
// whole file" (no header, another unit, or several ranges, which HTTP lets a server answer
// whole).
std::optional<ByteRange> requestedRange(const Request& request, std::uint64_t size)
{
    const std::optional<std::string> header = request.headers.find("Range");
    if (!header) {
        return std::nullopt;
    }
    const std::string value = trimmed(*header);
    if (!startsWithNoCase(value, "bytes=")) {
        return std::nullopt;
    }
    const std::string ranges = trimmed(std::string_view(value).substr(6));
    if (ranges.find(',') != std::string::npos) {
        return std::nullopt;
    }
    const auto dash = ranges.find('-');
    if (dash == std::string::npos) {
        throw Unsatisfiable();
    }
    const std::string first = trimmed(std::string_view(ranges).substr(0, dash));
    const std::string last = trimmed(std::string_view(ranges).substr(dash + 1));
    if (first.empty()) {
        const std::optional<std::uint64_t> suffix = parseNumber(last);
        if (!suffix || *suffix == 0 || size == 0) {
            throw Unsatisfiable();
        }
        const std::uint64_t length = std::min(*suffix, size);
        return ByteRange{size - length, length};
    }
    const std::optional<std::uint64_t> start = parseNumber(first);
    const std::optional<std::uint64_t> end = last.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : parseNumber(last);
    if (!start || !end || *end < *start || *start >= size) {
        throw Unsatisfiable();
    }
    return ByteRange{*start, std::min(*end, size - 1) - *start + 1};
}

std::string folderPage(Account& account, const std::string& path)
{
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>/" + xmlEscape(path)
        + "</title></head><body><ul>";
    std::error_code error;
    std::filesystem::directory_iterator it(account.tree().nativePath(path), error);
    for (std::size_t count = 0; !error && it != std::filesystem::directory_iterator() && count < MaxListing;
         it.increment(error), ++count) {
        const std::string name = it->path().filename().string();
        const std::string child = path.empty() ? name : path + "/" + name;
        EntryKind kind = EntryKind::Other;
        try {
            kind = account.tree().kind(child);
        } catch (const HttpError&) {
        }
        if (kind != EntryKind::File && kind != EntryKind::Directory) {
            continue;
        }
        const std::string suffix = kind == EntryKind::Directory ? "/" : "";
        page += "<li><a href=\"/" + xmlEscape(KoviUtils::UrlEncode(child)) + suffix + "\">" + xmlEscape(name) + suffix
            + "</a></li>";
    }
    return page + "</ul></body></html>\n";
}

void handleGet(Request& request, Response& response)
{
    Account& account = accountOf(request);
    Lock lock(account.mutex());
    const std::string path = storagePathOf(request);
    const EntryKind kind = account.tree().kind(path);
    const std::optional<Metadata> entry =
        kind == EntryKind::File || kind == EntryKind::Directory ? StoreOps::metadataOf(account, path) : std::nullopt;
    if (!entry) {
        throw HttpError(404);
    }
    checkUnmodifiedSince(request, *entry);
    response.headers.set("Last-Modified", httpDate(entry->modified));
    if (kind == EntryKind::Directory) {
        response.setBody(folderPage(account, path), "text/html; charset=utf-8");
        return;
    }
    const std::uint64_t size = account.tree().fileSize(path);
    response.headers.set("Accept-Ranges", "bytes");
    response.headers.set("Content-Type", "application/octet-stream");
    std::optional<ByteRange> range;
    try {
        range = requestedRange(request, size);
    } catch (const Unsatisfiable&) {
        response.status = 416;
        response.headers.set("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    if (range) {
        response.status = 206;
        response.headers.set("Content-Range", "bytes " + std::to_string(range->offset) + "-"
                + std::to_string(range->offset + range->length - 1) + "/" + std::to_string(size));
        response.setFile(account.tree().nativePath(path), range->offset, range->length);
    } else {
        response.setFile(account.tree().nativePath(path), 0, size);
    }
}

// "bytes S-E/*" or "bytes S-E/N" of a PUT; nothing without the header.
std::optional<ByteRange> contentRange(const Request& request, std::uint64_t length)
{
    const std::optional<std::string> header = request.headers.find("Content-Range");
    if (!header) {
        return std::nullopt;
    }
    const std::string value = trimmed(*header);
    const auto slash = value.find('/');
    const auto dash = value.find('-');
    if (!startsWithNoCase(value, "bytes ") || dash == std::string::npos || slash == std::string::npos || slash < dash) {
        throw HttpError(400, "Bad Content-Range");
    }
    const std::optional<std::uint64_t> start = parseNumber(trimmed(std::string_view(value).substr(6, dash - 6)));
    const std::optional<std::uint64_t> end = parseNumber(trimmed(std::string_view(value).substr(dash + 1, slash - dash - 1)));
    // An empty write names one byte (S-S) since a range cannot be empty.
    const bool consistent = start && end && (length == 0 ? *end == *start : *end == *start + length - 1);
    if (!consistent) {
        throw HttpError(400, "Content-Range does not match the body");
    }
    return ByteRange{*start, length};
}

void writeAll(int fd, const char* data, std::size_t size, std::uint64_t offset)
{
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw HttpError(errno == ENOSPC || errno == EDQUOT ? 507 : 500);
        }
        data += written;
        size -= std::size_t(written);
        offset += std::uint64_t(written);
    }
}

// Writes one piece of a body unless the file would grow past the account's quota by it. Other
// uploads of the account may have grown it since the request was checked, so the room is
// looked at again for every piece, under the lock, with the file's real size; the used space
// follows the size in the same hold of the lock.
bool writeWithinQuota(Account& account, int fd, const char* data, std::size_t size, std::uint64_t offset)
{
    Lock lock(account.mutex());
    const std::optional<std::uint64_t> before = Tree::sizeInTree(fd);
    if (!before) {
        throw HttpError(409, "Removed while the body was arriving");
    }
    if (!fitsQuota(account, *before, offset + size)) {
        return false;
    }
    try {
        writeAll(fd, data, size, offset);
    } catch (...) {
        // A part of the piece may have landed.
        account.resized(*before, Tree::sizeInTree(fd).value_or(*before));
        throw;
    }
    account.resized(*before, Tree::sizeInTree(fd).value_or(*before));
    return true;
}

// What tells one state of a file in the tree from another: any write, truncation, change of
// times or replacement changes the change time or the inode.
struct FileIdentity {
    ino_t inode = 0;
    std::int64_t changedSeconds = 0;
    long changedNanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Whether the file open on fd is still the one at the path: a move of the path takes the open
// file along, and another file may have taken its place since.
bool isStillAt(int fd, const std::filesystem::path& file)
{
    struct stat opened {};
    struct stat atPath {};
    return ::fstat(fd, &opened) == 0 && ::lstat(file.c_str(), &atPath) == 0 && opened.st_ino == atPath.st_ino
        && opened.st_dev == atPath.st_dev;
}

std::optional<FileIdentity> identityOf(const std::filesystem::path& file)
{
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return FileIdentity{info.st_ino, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

// A PUT that replaces an existing file from its first byte. Its conditions (If-Unmodified-Since,
// the file's state) were checked when the request arrived, but its body may take long to arrive:
// written in place, it would mix with a write of another client that lands meanwhile, and
// overwrite it silently although that write changed what the conditions were checked against.
// The body goes to a temporary file instead, which takes the file's place only if the file is
// still the one the conditions were checked against (else 412, and the other write stays).
void replaceWhole(Request& request, Response& response, Account& account, const std::string& path,
    const std::filesystem::path& file, const std::optional<FileIdentity>& checked, std::uint64_t length,
    const std::optional<KoviUtils::Timestamp>& modified, const std::optional<KoviUtils::Timestamp>& created)
{
    const std::filesystem::path temporary = temporaryFile(account, "put");
    struct Remove {
        std::filesystem::path path;
        ~Remove()
        {
            if (!path.empty()) {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            }
        }
    } removeTemporary{temporary};
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        throw HttpError(500, "No temporary file");
    }
    std::uint64_t received = 0;
    bool quotaPassed = false;
    if (request.body && length > 0) {
        std::vector<char> buffer(ChunkBytes);
        for (;;) {
            const std::size_t count = request.body->read(buffer.data(), buffer.size());
            if (count == 0) {
                break;
            }
            {
                // The bytes count once they take the file's place; until then they must fit in
                // place of the file as it is now.
                Lock lock(account.mutex());
                if (!fitsQuota(account, account.tree().fileSize(path), received + count)) {
                    quotaPassed = true;
                    break;
                }
            }
            writeAll(fd.get(), buffer.data(), count, received);
            received += count;
        }
    }
    const bool complete = !quotaPassed && (!request.body || length == 0 || request.body->complete());

    Lock lock(account.mutex());
    std::optional<Metadata> entry = StoreOps::metadataOf(account, path);
    if (!entry || identityOf(file) != checked) {
        // Moved, removed or written by another request since the conditions were checked.
        throw HttpError(entry ? 412 : 409);
    }
    const std::uint64_t oldSize = account.tree().fileSize(path);
    ::fchmod(fd.get(), 0644);
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        throw HttpError(500, "Written file not stored");
    }
    removeTemporary.path.clear();
    account.resized(oldSize, received);
    if (!complete) {
        // What arrived stays, marked as an unfinished upload the client may resume.
        entry->modified = KoviUtils::Time19700102;
        account.metadata().put(path, *entry);
        applyRealTimes(file, *entry);
        throw quotaPassed ? HttpError(507) : HttpError(400, "Body cut short");
    }
    if (modified) {
        entry->modified = *modified;
    }
    if (created) {
        entry->created = *created;
    }
    account.metadata().put(path, *entry);
    applyRealTimes(file, *entry);
    journalModified(account, path, *entry, request.clientId);
    response.status = 200;
    response.headers.set("X-Varqo-Obj-Id", entry->id);
}

void handlePut(Request& request, Response& response)
{
    Account& account = accountOf(request);
    const std::optional<KoviUtils::Timestamp> created = timeHeader(request, "X-Varqo-Created");
    const std::optional<KoviUtils::Timestamp> modified = timeHeader(request, "X-Varqo-Modified");
    const std::uint64_t length = request.body ? request.body->contentLength() : 0;
    if (length > MaxFileBytes) {
        throw HttpError(400, "Content-Length beyond any file size");
    }
    const std::optional<ByteRange> range = contentRange(request, length);
    const std::uint64_t start = range ? range->offset : 0;
    if (start > MaxFileBytes - length) {
        throw HttpError(400, "Content-Range beyond any file size");
    }
    const bool writesNothing = range && length == 0;

    // Every refusal is decided here, before a byte of the body is read.
    std::string path;
    bool isNew = false;
    std::filesystem::path file;
    // The file the conditions were checked against, for a whole replacement (see below).
    std::optional<FileIdentity> checked;
    // Any other write goes into the file the conditions were checked against: it is opened
    // before the lock is let go, since another client may move it and put a new file at the
    // path before the body arrives.
    FileDescriptor fd(-1);
    {
        Lock lock(account.mutex());
        path = storagePathOf(request);
        if (path.empty()) {
            throw HttpError(405);
        }
        const EntryKind kind = account.tree().kind(path);
        if (kind == EntryKind::Directory) {
            throw HttpError(405);
        }
        if (kind == EntryKind::Other) {
            throw HttpError(403);
        }
        if (!isDirectory(account, Tree::parentOf(path))) {
            throw HttpError(409);
        }
        isNew = kind == EntryKind::Missing;
        if (headerIs(request, "X-Varqo-If-Exists", "0") && !isNew) {
            throw HttpError(412);
        }
        if (headerIs(request, "X-Varqo-If-Exists", "1") && isNew) {
            throw HttpError(404);
        }
        std::uint64_t oldSize = 0;
        if (!isNew) {
            const std::optional<Metadata> entry = StoreOps::metadataOf(account, path);
            if (!entry) {
                throw HttpError(403);
            }
            checkUnmodifiedSince(request, *entry);
            checkChangeable(*entry);
            oldSize = account.tree().fileSize(path);
        }
        checkPaid(account);
        if (start > oldSize) {
            throw HttpError(416);
        }
        const std::uint64_t newSize = writesNothing ? oldSize : start + length;
        checkQuota(account, oldSize, newSize);

        file = account.tree().nativePath(path);
        if (!isNew && start == 0 && !writesNothing) {
            checked = identityOf(file);
        }
        if (isNew) {
            fd.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (fd.get() < 0) {
                throw HttpError(409);
            }
            // Until the body is complete the new file carries the mark of an unfinished upload.
            Metadata entry = account.metadata().ensure(path, false, created ? *created : KoviUtils::Timestamp(),
                KoviUtils::Time19700102);
            if (entry.modified != KoviUtils::Time19700102) {
                entry.modified = KoviUtils::Time19700102;
                account.metadata().put(path, entry);
            }
            applyRealTimes(file, entry);
        } else if (!checked) {
            fd.reset(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
            if (fd.get() < 0) {
                throw HttpError(409);
            }
        }
    }

    if (checked) {
        replaceWhole(request, response, account, path, file, *checked, length, modified, created);
        return;
    }
    std::uint64_t received = 0;
    bool quotaPassed = false;
    if (request.body && length > 0) {
        std::vector<char> buffer(ChunkBytes);
        for (;;) {
            const std::size_t count = request.body->read(buffer.data(), buffer.size());
            if (count == 0) {
                break;
            }
            if (!writeWithinQuota(account, fd.get(), buffer.data(), count, start + received)) {
                quotaPassed = true;
                break;
            }
            received += count;
        }
    }
    const bool complete = !quotaPassed && (!request.body || length == 0 || request.body->complete());

    Lock lock(account.mutex());
    const std::optional<std::uint64_t> size = Tree::sizeInTree(fd.get());
    if (!size) {
        // Removed, or replaced by another file, while the body was arriving.
        throw HttpError(409);
    }
    if (!writesNothing) {
        if (::ftruncate(fd.get(), static_cast<off_t>(start + received)) != 0) {
            throw HttpError(500);
        }
        account.resized(*size, start + received);
    }
    std::optional<Metadata> entry = StoreOps::metadataOf(account, path);
    if (!entry || !isStillAt(fd.get(), file)) {
        // Moved away while the body was arriving: the bytes went with the moved file, and
        // whatever took the path since is another file, which this request must not touch.
        throw HttpError(409);
    }
    if (!complete) {
        // What arrived stays, marked as an unfinished upload the client may resume.
        entry->modified = KoviUtils::Time19700102;
        account.metadata().put(path, *entry);
        applyRealTimes(file, *entry);
        throw quotaPassed ? HttpError(507) : HttpError(400, "Body cut short");
    }
    if (modified) {
        entry->modified = *modified;
    } else if (isNew) {
        entry->modified = account.clock().now();
    }
    if (created) {
        entry->created = *created;
    }
    account.metadata().put(path, *entry);
    applyRealTimes(file, *entry);
    journalModified(account, path, *entry, request.clientId);
    response.status = isNew ? 201 : 200;
    response.headers.set("X-Varqo-Obj-Id", entry->id);
}

} // namespace

void registerTransferHandlers(Server& server)
{
    server.handle("GET", handleGet);
    server.handle("PUT", handlePut);
}

} // namespace StorageServer::Dav
