// SIGNATURE, DELTA and FILEPATCH: the rsync exchanges on a stored file. Request bodies (a
// signature or a delta) are received into the account's temporary folder first; a patch is
// applied to a temporary copy that replaces the file in one rename, so that a failed or refused
// patch leaves the stored file as it was. The copy is stopped as soon as it would pass the
// account's quota.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "Tools/StorageServer/Accounts.h"
#include "Tools/StorageServer/DavCommon.h"
#include "Tools/StorageServer/DavRsync.h"
#include "Tools/StorageServer/Server.h"
#include "Tools/StorageServer/ServerClock.h"
#include "Tools/StorageServer/Store.h"
#include "Tools/StorageServer/StoreOps.h"

namespace StorageServer::Dav {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Removes a temporary file unless it was handed on.
class TemporaryFile {
public:
    TemporaryFile(Account& account, std::string_view purpose) : path_(temporaryFile(account, purpose)) {}
    ~TemporaryFile()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path release() { return std::exchange(path_, {}); }

private:
    std::filesystem::path path_;
};

// The metadata of the file the request names, after the checks every rsync verb makes.
Metadata checkedFile(Request& request, Account& account, const std::string& path)
{
    const EntryKind kind = account.tree().kind(path);
    if (kind == EntryKind::Directory) {
        throw HttpError(405);
    }
    const std::optional<Metadata> entry = kind == EntryKind::File ? StoreOps::metadataOf(account, path) : std::nullopt;
    if (!entry) {
        throw HttpError(404);
    }
    checkUnmodifiedSince(request, *entry);
    return *entry;
}

void receiveBody(Request& request, const std::filesystem::path& file, std::uint64_t limit)
{
    if (!request.body || request.body->contentLength() == 0) {
        throw HttpError(400, "Body missing");
    }
    if (request.body->contentLength() > limit) {
        throw HttpError(413);
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const std::size_t count = request.body->read(buffer.data(), buffer.size());
        if (count == 0) {
            break;
        }
        if (!out.write(buffer.data(), std::streamsize(count))) {
            throw HttpError(507);
        }
    }
    out.close();
    if (!request.body->complete() || !out) {
        throw HttpError(400, "Body cut short");
    }
}

void sendTemporary(Response& response, TemporaryFile& file)
{
    const std::uint64_t size = std::filesystem::file_size(file.path());
    response.headers.set("Content-Type", "application/octet-stream");
    response.setFile(file.release(), 0, size);
    response.removeFileAfterSend = true;
}

void handleSignature(Request& request, Response& response)
{
    Account& account = accountOf(request);
    const std::string path = storagePathOf(request);
    TemporaryFile signature(account, "signature");
    {
        Lock lock(account.mutex());
        checkedFile(request, account, path);
        writeSignature(account.tree().nativePath(path), signature.path());
    }
    sendTemporary(response, signature);
}

void handleDelta(Request& request, Response& response)
{
    Account& account = accountOf(request);
    const std::string path = storagePathOf(request);
    {
        Lock lock(account.mutex());
        checkedFile(request, account, path);
    }
    TemporaryFile signature(account, "client-signature");
    receiveBody(request, signature.path(), MaxSignatureBytes);
    TemporaryFile delta(account, "delta");
    {
        Lock lock(account.mutex());
        checkedFile(request, account, path);
        try {
            writeDelta(signature.path(), account.tree().nativePath(path), delta.path());
        } catch (const RsyncInputError&) {
            throw HttpError(400, "Unusable signature");
        }
    }
    sendTemporary(response, delta);
}

void handleFilepatch(Request& request, Response& response)
{
    Account& account = accountOf(request);
    const std::string path = storagePathOf(request);
    const std::optional<KoviUtils::Timestamp> modified = timeHeader(request, "X-Varqo-Modified");
    {
        Lock lock(account.mutex());
        checkChangeable(checkedFile(request, account, path));
        checkPaid(account);
    }
    TemporaryFile delta(account, "client-delta");
    receiveBody(request, delta.path(), MaxDeltaBytes);

    Lock lock(account.mutex());
    // The file may have changed while the delta was arriving.
    Metadata entry = checkedFile(request, account, path);
    checkChangeable(entry);
    const std::filesystem::path file = account.tree().nativePath(path);
    const std::uint64_t oldSize = account.tree().fileSize(path);
    // The quota is held while the result is written, not checked once it is all there.
    const std::uint64_t room = std::min(quotaRoom(account), MaxFileBytes - oldSize);
    const std::uint64_t limit = std::min(MaxPatchResultBytes, oldSize + room);
    TemporaryFile patched(account, "patched");
    try {
        applyPatch(file, delta.path(), patched.path(), limit);
    } catch (const RsyncInputError&) {
        throw HttpError(400, "Delta does not apply");
    } catch (const PatchTooLarge&) {
        throw HttpError(507);
    }
    ::chmod(patched.path().c_str(), 0644);
    const std::uint64_t newSize = std::filesystem::file_size(patched.path());
    std::error_code error;
    std::filesystem::rename(patched.path(), file, error);
    if (error) {
        throw HttpError(500, "Patched file not stored");
    }
    patched.release();
    account.resized(oldSize, newSize);
    entry.modified = modified ? *modified : account.clock().now();
    account.metadata().put(path, entry);
    applyRealTimes(file, entry);
    journalModified(account, path, entry, request.clientId);
    response.status = 200;
    response.headers.set("X-Varqo-Obj-Id", entry.id);
}

} // namespace

void registerRsyncHandlers(Server& server)
{
    server.handle("SIGNATURE", handleSignature);
    server.handle("DELTA", handleDelta);
    server.handle("FILEPATCH", handleFilepatch);
}

} // namespace StorageServer::Dav
