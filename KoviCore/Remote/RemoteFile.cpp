/*
 * Carries out reads, writes and rsync steps on a remote file as separate HTTP requests, so
 * whatever links one call to the next lives in the object: the offset, the expected remote time
 * and the creation disposition. Each transfer checks the access rights first, then builds and
 * sends its request inside translateFailures and hands the reply on as a stream or uses it to
 * update that state. The offset moves only once a reply's length is accepted or a body has been
 * sent, so a failure before that leaves it where it was. Calls on one object depend on their
 * order.
 */
#include "KoviCore/Remote/RemoteFile.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "KoviCore/Remote/ResponseStream.h"
#include "KoviCore/Storage/CachedInputStream.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviUtility/KoviException.h"
#include "KoviUtility/Logger.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Strings.h"

namespace Sync {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;

namespace {

// Doubles as the "everything" length of Read and as the largest offset its overflow check allows.
constexpr std::uint64_t ToTheEnd = std::numeric_limits<std::uint64_t>::max();

// The engine asks with file rights (FILE_GENERIC_READ, FILE_ALL_ACCESS), the virtual drive
// with generic ones; the generic rights include the data rights, as CreateFileW maps them.
constexpr DWORD ReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
// Append rights alone do not count, since every write here names its own position.
constexpr DWORD WriteRights = FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL;

std::uint64_t contentLength(const HttpRequest& request)
{
    const std::string text = request.header("Content-Length");
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: from_chars takes no leading blank or plus sign and stops at
    // the first other character, so "12a" ends early and is refused, as is a number too large for
    // 64 bits.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument("Invalid Content-Length in HTTP response '" + text + "'");
    return value;
}

// HttpRequest speaks TLS to a URL that names "https" anywhere, in any letter case.
EarlyReplies earlyRepliesOver(const std::wstring& url)
{
    const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    const std::wstring_view https = L"https";
    const bool tls = std::search(url.begin(), url.end(), https.begin(), https.end(),
                                 [&](wchar_t a, wchar_t b) { return lower(a) == b; }) != url.end();
    return tls ? EarlyReplies::Ignore : EarlyReplies::Watch;
}

} // namespace

RemoteStorage::RemoteFile::RemoteFile(boost::shared_ptr<RemoteStorage> owner, const UnixPath& path,
                                      DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
                                      PosixReadOnly posixReadOnly, const Timestamp& newModified,
                                      const Timestamp& expectedModified)
    : File(path, desiredAccess, shareMode, creationDisposition, posixReadOnly, newModified, expectedModified),
      owner(std::move(owner))
{
}

// The position is not checked against the file size; a Read from beyond the end comes back empty
// through the 416 reply.
void RemoteStorage::RemoteFile::Reset(std::uint64_t position)
{
    offset = position;
}

void RemoteStorage::RemoteFile::SetEof()
{
}

void RemoteStorage::RemoteFile::Open()
{
}

void RemoteStorage::RemoteFile::Close()
{
}

std::uint64_t RemoteStorage::RemoteFile::Offset()
{
    return offset;
}

std::uint64_t RemoteStorage::RemoteFile::Filesize()
{
    // Asks the server on every call and throws NotExists when the reply does not hold exactly one
    // entry.
    return owner->GetFileProps(path_).size;
}

boost::shared_ptr<Storage> RemoteStorage::RemoteFile::GetStorage()
{
    return owner;
}

void RemoteStorage::RemoteFile::adoptModifiedTime()
{
    // Without a time to write, the expected time stays as it was; overwriting it with a null one
    // would drop the condition from later requests.
    if (!newModified_.isNull())
        expectedModified_ = newModified_;
}

void RemoteStorage::RemoteFile::requireAccess(DWORD rights, const wchar_t* operation) const
{
    // One matching bit is enough, so GENERIC_ALL by itself passes both the read and the write
    // check.
    if (!(desiredAccess_ & rights))
        throw withLocation(EStorage::AccessDenied(0, path_, UnixPath(), operation), KOVI_HERE);
}

std::wstring RemoteStorage::RemoteFile::serverPath()
{
    return owner->ToStoragePath(path_);
}

// Write does not use this: its conditions depend on the creation disposition, and a file about to
// be created has no remote time to compare.
boost::shared_ptr<HttpRequest> RemoteStorage::RemoteFile::newConditionalRequest()
{
    boost::shared_ptr<HttpRequest> request = owner->newRequest();
    setTimeHeader(*request, "If-Unmodified-Since", expectedModified_);
    return request;
}

boost::shared_ptr<const InputStream> RemoteStorage::RemoteFile::Read(std::uint64_t length)
{
    // Answered without a request, and before the rights check: no byte range can express zero
    // bytes, and length - 1 below would wrap to the largest value.
    if (length == 0)
        return BufferStream::New(nullptr, 0);
    requireAccess(ReadRights, L"RemoteStorage::RemoteFile::Read");
    return translateFailures(KOVI_HERE, [&] {
        boost::shared_ptr<HttpRequest> request = newConditionalRequest();
        // A length that would run past the largest offset can only mean "to the end".
        const bool bounded = length != ToTheEnd && length - 1 <= ToTheEnd - offset;
        // Range ends are inclusive, hence the - 1: 50 bytes from offset 100 ask for
        // "bytes=100-149". Reading everything from offset 0 sends no Range at all.
        if (bounded)
            request->setHeader("Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1));
        else if (offset != 0)
            request->setHeader("Range", "bytes=" + std::to_string(offset) + "-");
        request->setHeader("Pragma", "no-cache");
        request->setHeader("Cache-Control", "no-cache");
        request->request("GET", serverPath());
        // 416 is let through because it means the offset lies at or past the end, which is an
        // ordinary end of file for the caller.
        checkStatus(request->reason(), path_, UnixPath(), KOVI_HERE, request->status(), {206, 416});
        // A server (or a proxy on the way) that drops the Range answers 200 with the whole file:
        // from a non-zero offset those would be the wrong bytes.
        if (offset != 0 && request->status() != 206 && request->status() != 416)
            throw withLocation(EStorage::Critical(request->status(), path_, UnixPath(),
                                                  L"The server ignored the requested range"),
                               KOVI_HERE);
        // The body of a 416 describes the error and is not file data, so its length must not move
        // the offset.
        const std::uint64_t size = request->status() == 416 ? 0 : contentLength(*request);
        boost::shared_ptr<const InputStream> body = ResponseStream::New(request, size);
        // Counts the announced length even if the caller abandons the stream early; Reset is then
        // needed to read the rest again.
        offset += size;
        return body;
    });
}

std::uint64_t RemoteStorage::RemoteFile::Write(boost::shared_ptr<const InputStream> stream)
{
    Storage::FileProps scratch;
    return Write(std::move(stream), scratch);
}

std::uint64_t RemoteStorage::RemoteFile::Write(boost::shared_ptr<const InputStream> stream,
                                               Storage::FileProps& props)
{
    requireAccess(WriteRights, L"RemoteStorage::RemoteFile::Write");
    return translateFailures(KOVI_HERE, [&] {
        const boost::shared_ptr<const InputStream> body = CachedInputStream::New(std::move(stream));
        const std::uint64_t size = body->Size();
        boost::shared_ptr<HttpRequest> request = owner->newRequest();
        // Dispositions other than these three send neither an existence condition nor a time.
        switch (creationDisposition_) {
        case CREATE_NEW:
            request->setHeader("X-Varqo-If-Exists", "0");
            setTimeHeader(*request, "X-Varqo-Modified", newModified_);
            setTimeHeader(*request, "X-Varqo-Created", newModified_);
            break;
        case OPEN_EXISTING:
        case TRUNCATE_EXISTING:
            request->setHeader("X-Varqo-If-Exists", "1");
            setTimeHeader(*request, "If-Unmodified-Since", expectedModified_);
            setTimeHeader(*request, "X-Varqo-Modified", newModified_);
            break;
        default:
            break;
        }
        // A range cannot be empty: an empty write names the one byte at the offset.
        const std::uint64_t last = size == 0 ? offset : offset + size - 1;
        request->setHeader("Content-type", "application/octet-stream");
        request->setHeader("Content-Length", std::to_string(size));
        request->setHeader("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(last) + "/*");
        request->sendHead("PUT", serverPath());
        // A body that has all gone in is a stored file: its reply is awaited through a stop.
        writeBody(request, body, earlyRepliesOver(owner->baseUrl), AfterTheBody::AwaitReply);
        offset += size;
        // Needed before the next write, which sends the expected time as If-Unmodified-Since: the
        // old value would no longer match the file just created.
        if (request->status() == 201)
            adoptModifiedTime();
        // The data is already stored at this point, so a reply without the id is logged and the
        // write still succeeds, with the id in props left untouched.
        try {
            props.setId(Platform::Utf8ToWide(request->header("X-Varqo-Obj-Id")));
        } catch (const std::out_of_range& error) {
            KOVI_LOG(2, L"Possible PUT with no X-Varqo-Obj-Id");
            withLocation(KoviException::fromStdException(error), KOVI_HERE).log(KOVI_LOG_SITE);
        }
        // When a new file is written in several pieces, the second PUT would otherwise still
        // demand that the file not exist and be refused because of the first.
        creationDisposition_ = OPEN_EXISTING;
        return size;
    });
}

boost::shared_ptr<const InputStream> RemoteStorage::RemoteFile::RSyncSignature()
{
    requireAccess(ReadRights, L"RemoteStorage::RemoteFile::RSyncSignature");
    return translateFailures(KOVI_HERE, [&] {
        boost::shared_ptr<HttpRequest> request = newConditionalRequest();
        // The server computes the signature before it answers: a large file takes long.
        request->setTimeout(-1);
        request->request("SIGNATURE", serverPath());
        checkStatus(request->reason(), path_, UnixPath(), KOVI_HERE, request->status());
        // No length is passed here, unlike in Read, and the offset stays put: a signature is not
        // file content.
        return ResponseStream::New(request);
    });
}

boost::shared_ptr<const InputStream> RemoteStorage::RemoteFile::RSyncDelta(boost::shared_ptr<const InputStream> signature)
{
    requireAccess(ReadRights, L"RemoteStorage::RemoteFile::RSyncDelta");
    return translateFailures(KOVI_HERE, [&] {
        const boost::shared_ptr<const InputStream> body = CachedInputStream::New(std::move(signature));
        boost::shared_ptr<HttpRequest> request = newConditionalRequest();
        // As with the signature, the server has to work through the file before it can answer.
        request->setTimeout(-1);
        request->setHeader("Content-Type", "application/octet-stream");
        request->setHeader("Content-Length", std::to_string(body->Size()));
        request->sendHead("DELTA", serverPath());
        writeBody(request, body, earlyRepliesOver(owner->baseUrl));
        return ResponseStream::New(request);
    });
}

void RemoteStorage::RemoteFile::RSyncPatch(boost::shared_ptr<const InputStream> delta)
{
    requireAccess(WriteRights, L"RemoteStorage::RemoteFile::RSyncPatch");
    translateFailures(KOVI_HERE, [&] {
        const boost::shared_ptr<const InputStream> body = CachedInputStream::New(std::move(delta));
        // The expected time matters here because a delta only fits the exact copy whose signature
        // it was made from.
        boost::shared_ptr<HttpRequest> request = newConditionalRequest();
        request->setTimeout(-1);
        setTimeHeader(*request, "X-Varqo-Modified", newModified_);
        request->setHeader("Content-Type", "application/octet-stream");
        request->setHeader("Content-Length", std::to_string(body->Size()));
        request->sendHead("FILEPATCH", serverPath());
        writeBody(request, body, earlyRepliesOver(owner->baseUrl));
        // Reached only if sending the patch did not throw; the file now carries the time sent
        // above, and a further conditional request must expect that one.
        adoptModifiedTime();
    });
}

} // namespace Sync
