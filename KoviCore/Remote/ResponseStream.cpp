#include "KoviCore/Remote/ResponseStream.h"

#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "KoviCore/Remote/BandMan.h"
#include "KoviCore/Remote/RateBucket.h"
#include "KoviCore/Remote/RemoteStorage.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviUtility/KoviException.h"

namespace Sync {

namespace {

// Bytes per socket write and per grant asked of the upload limiter.
constexpr std::uint64_t UploadChunk = 65536;

// HttpRequest reads at most this many bytes at a time.
constexpr std::uint64_t LargestRead = std::numeric_limits<std::uint32_t>::max();

void checkReply(const HttpRequest& request)
{
    RemoteStorage::checkStatus(request.reason(), KoviUtils::UnixPath(request.path()), KoviUtils::UnixPath(),
                               KOVI_HERE, request.status());
}

// A server that refuses an upload answers at once and may close without reading the rest of the
// body; the next write then fails with a reset while the refusal already sits in the receive
// queue. That refusal says why (no space, locked, changed), the reset does not: report it when it
// can be read, else let the caller report the write failure.
void checkReplyAfterFailedWrite(HttpRequest& request)
{
    if (request.status() != 0)
        return;
    try {
        request.readHead();
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        return;
    }
    checkReply(request);
}

// What the upload limiter granted and the body has not used yet; given back on every way out, so a
// failed upload does not cost the other transfers their bandwidth.
class UploadGrant {
public:
    explicit UploadGrant(boost::shared_ptr<BandMan> limiter)
        : limiter_(std::move(limiter)), bytes_(limiter_->acquire(BandMan::Upload, UploadChunk))
    {
    }
    ~UploadGrant()
    {
        try {
            limiter_->giveBack(BandMan::Upload, bytes_);
        } catch (...) {
        }
    }
    UploadGrant(const UploadGrant&) = delete;
    UploadGrant& operator=(const UploadGrant&) = delete;

    std::uint64_t bytes() const { return bytes_; }
    // Keeps the rest of the grant for the next chunk, or asks for a new one when it is used up.
    void use(std::uint64_t count)
    {
        if (count >= bytes_) {
            bytes_ = 0;
            bytes_ = limiter_->acquire(BandMan::Upload, UploadChunk);
        } else {
            bytes_ -= count;
        }
    }

private:
    boost::shared_ptr<BandMan> limiter_;
    std::uint64_t bytes_;
};

} // namespace

ResponseStream::ResponseStream(boost::shared_ptr<HttpRequest> request, std::uint64_t size)
    : InputStream(size), request(std::move(request)), limiter(BandMan::instance())
{
}

ResponseStream::ResponseStream(boost::shared_ptr<HttpRequest> request)
    : InputStream(), request(std::move(request)), limiter(BandMan::instance())
{
}

boost::shared_ptr<const InputStream> ResponseStream::New(boost::shared_ptr<HttpRequest> request, std::uint64_t size)
{
    return boost::shared_ptr<const InputStream>(new ResponseStream(std::move(request), size));
}

boost::shared_ptr<const InputStream> ResponseStream::New(boost::shared_ptr<HttpRequest> request)
{
    return boost::shared_ptr<const InputStream>(new ResponseStream(std::move(request)));
}

std::uint64_t ResponseStream::ReadImpl(char* buffer, std::uint64_t count) const
{
    const std::uint64_t granted = limiter->acquire(BandMan::Download, std::min(count, LargestRead));
    std::uint32_t got = 0;
    try {
        got = request->read(buffer, static_cast<std::uint32_t>(granted));
    } catch (...) {
        limiter->giveBack(BandMan::Download, granted);
        throw;
    }
    limiter->giveBack(BandMan::Download, granted - got);
    RateBucket::instance(RateBucket::Download)->add(got);
    // A reply that announced its length and then ended early must not pass for a shorter file.
    if (got == 0 && Size() != UnknownSize)
        throw HttpRequest::EIncompleteResponse();
    return got;
}

void writeBody(const boost::shared_ptr<HttpRequest>& request, const boost::shared_ptr<const InputStream>& stream,
               EarlyReplies earlyReplies, AfterTheBody afterTheBody)
{
    const boost::shared_ptr<RateBucket> meter = RateBucket::instance(RateBucket::Upload);
    std::vector<char> buffer(UploadChunk);
    UploadGrant grant(BandMan::instance());
    const std::uint64_t size = stream->Size();
    std::uint64_t sent = 0;
    std::optional<boost::this_thread::disable_interruption> holdStop;
    std::uint64_t got = InputStream::readInterruptible(stream, buffer.data(), grant.bytes());
    while (got != 0) {
        std::size_t written = 0;
        try {
            written = request->write(buffer.data(), static_cast<std::size_t>(got));
        } catch (const boost::system::system_error&) {
            checkReplyAfterFailedWrite(*request);
            throw;
        }
        if (earlyReplies == EarlyReplies::Watch && request->status() == 0 && request->available() > 0) {
            request->readHead();
            checkReply(*request);
        }
        if (written != got)
            throw withLocation(EStorage::Critical(0, KoviUtils::UnixPath(), KoviUtils::UnixPath(),
                                                  L"Failed to write all bytes to socket"),
                               KOVI_HERE);
        grant.use(got);
        meter->add(got);
        sent += got;
        if (afterTheBody == AfterTheBody::AwaitReply && sent == size) {
            holdStop.emplace();
            break;
        }
        boost::this_thread::interruption_point();
        got = InputStream::readInterruptible(stream, buffer.data(), grant.bytes());
    }
    // (An empty body has all gone with the head; a stream that ended short leaves the server
    // waiting for the rest, and its reply is not worth a stop's wait.)
    if (afterTheBody == AfterTheBody::AwaitReply && !holdStop && sent == size)
        holdStop.emplace();
    if (request->status() == 0) {
        request->readHead();
        checkReply(*request);
    }
}

} // namespace Sync
