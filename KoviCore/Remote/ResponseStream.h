#pragma once
// File data on the wire in both directions, paced by the process-wide bandwidth limiter and
// counted by the acting user's rate meters: ResponseStream hands out the body of a reply,
// writeBody sends a request body and reads the reply head.

#include <boost/shared_ptr.hpp>

#include <cstdint>

#include "KoviCore/Remote/HttpRequest.h"
#include "KoviCore/Storage/InputStream.h"

namespace Sync {

struct BandMan;

// The body of a reply whose head has been read. Keeps the request, and with it the connection,
// open until the stream is released. Read failures (a time-out, a connection that closes early,
// a network error) reach the reader as HttpRequest throws them.
class ResponseStream : public InputStream {
public:
    // A body of `size` bytes (a ranged read): a connection that ends before that many bytes
    // arrived fails the read with HttpRequest::EIncompleteResponse.
    static boost::shared_ptr<const InputStream> New(boost::shared_ptr<HttpRequest> request, std::uint64_t size);
    // A body of unknown size (a signature or a delta the server computed), read until the reply
    // ends.
    static boost::shared_ptr<const InputStream> New(boost::shared_ptr<HttpRequest> request);

protected:
    // Asks the limiter's download direction for the count, reads at most the grant and returns
    // what was not read; the download meter counts the bytes.
    std::uint64_t ReadImpl(char* buffer, std::uint64_t count) const override;

private:
    ResponseStream(boost::shared_ptr<HttpRequest> request, std::uint64_t size);
    explicit ResponseStream(boost::shared_ptr<HttpRequest> request);

    boost::shared_ptr<HttpRequest> request;
    boost::shared_ptr<BandMan> limiter;
};

// Sends `stream` as the body of a request whose head has gone out, in chunks of at most 64 KiB
// granted by the limiter's upload direction and counted by the upload meter, then reads the reply
// head unless it came early, and checks its status (no codes accepted beyond 200-207; the
// request's path is the error's source path). Watched for, a reply that arrives while the body is
// still being sent is read at once: an error status stops the upload with its storage error, so a
// server out of space (507) ends it with EStorage::NoSpace without sending the rest. Failures are
// thrown untranslated; callers run this inside RemoteStorage::translateFailures.
//
// Over TLS the bytes waiting on the socket say nothing about a reply: the TLS layer has records of
// its own (the session tickets a server sends after the handshake), and waiting for a reply head
// that only comes once the body is complete would stall the upload until it times out. There the
// reply is read when the body is sent, or when a write fails.
//
// Once the last byte of the body has gone, the server completes the request whatever the client
// does next. With AfterTheBody::AwaitReply an interruption of the thread from then on waits for
// the reply (within the request's time-out), so that the caller learns the outcome of a request
// that took effect and can record it; the body itself stays interruptible.
enum class EarlyReplies { Watch, Ignore };
enum class AfterTheBody { Interruptible, AwaitReply };
void writeBody(const boost::shared_ptr<HttpRequest>& request, const boost::shared_ptr<const InputStream>& stream,
               EarlyReplies earlyReplies = EarlyReplies::Watch, AfterTheBody afterTheBody = AfterTheBody::Interruptible);

} // namespace Sync
