#pragma once
// One HTTP/1.1 exchange on one new connection, over plain TCP or TLS, directly or through an HTTP
// proxy. Every network wait (name resolution, connecting, each write and each read) lasts at most
// the timeout, in slices between which the calling thread can be interrupted
// (boost::thread_interrupted), so that a transfer stuck on the network can be stopped.

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "KoviUtility/KoviException.h"

struct HttpRequest {
    // The reply broke the protocol: a bad status line, a head over the size limit, or a body
    // longer than its Content-Length.
    struct EInvalidResponse : std::exception {
        const char* what() const noexcept override;
    };
    // The connection closed before Content-Length body bytes arrived.
    struct EIncompleteResponse : std::exception {
        const char* what() const noexcept override;
    };

    // setCredentials on a plain http connection to anything but a loopback address: the
    // password would cross the network in clear, so it is never put on the wire.
    struct EPlainCredentials : KoviException {
        explicit EPlainCredentials(const std::string& host);
    };

    // The status line and the header block together may not exceed this; a longer head is an
    // EInvalidResponse.
    static constexpr std::size_t MaxHeadBytes = 64 * 1024;

    // Header names compare without regard to case: a name set twice keeps one entry, the last
    // value, and the request head lists the names in that order.
    struct HeaderLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using HeaderMap = std::map<std::string, std::string, HeaderLess>;

    // The TLS variant when the URL's scheme is "https" (any case). Resolves, connects and, for
    // TLS, opens the proxy tunnel and completes the verified handshake before returning. Each
    // resolved address is tried in turn until one connects, all of them within one timeout.
    // The URL's path is not used (each request names its own); its query, when it has one,
    // follows the path of every request as written. `proxyUrl` may be empty. `timeout` in
    // milliseconds; -1 waits without a practical limit.
    static boost::shared_ptr<HttpRequest> create(
        const std::string& url, const std::string& proxyUrl, std::int32_t timeout);

    // Certificate authorities (a PEM file) trusted beside the system's store; empty: the system
    // store only. Process-wide; the session sets it from the machine setting "CaFile". The
    // trusted store (the system's plus this file) is built once per CA file, again only when the
    // file changes, and shared by every TLS request.
    static void setCaFile(const std::string& path);
    static std::string caFile();
    // How many times a trusted store has been built in this process.
    static std::uint64_t trustStoreLoads();

    // Tests: when set, name resolution asks this first (on the resolving thread, within the
    // timeout); the address literals it gives are used in order instead of the system's answer,
    // and an empty list leaves the name to the system. Empty function: the system only.
    using ResolveHook = std::function<std::vector<std::string>(const std::string& host)>;
    static void setResolveHook(ResolveHook hook);

    // A network wait goes in slices of at least this many milliseconds (5000 by default),
    // between which the calling thread can be interrupted. Process-wide; tests shorten it.
    static void setTimeoutSlice(std::uint32_t milliseconds);
    // How a timeout is cut: above one slice, timeout / slice slices of timeout / count ms each
    // (the total rounded down to whole slices); otherwise one slice of the whole timeout. -1 is
    // read as unsigned (about 49.7 days).
    struct Slices {
        std::uint64_t count;
        std::uint32_t milliseconds;
    };
    static Slices timeoutSlices(std::int32_t timeout, std::uint32_t slice);

    virtual ~HttpRequest();

    virtual void setCredentials(const std::wstring& user, const std::wstring& password) = 0;
    virtual void setHeader(const std::string& name, const std::string& value) = 0;
    // Bytes waiting unread on the socket (under the TLS layer for TLS).
    virtual std::uint32_t available() = 0;
    virtual std::string verb() const = 0;
    virtual std::wstring path() const = 0;
    // sendHead and readHead, for requests without a body.
    virtual void request(const std::string& verb, const std::wstring& path) = 0;
    // The path is escaped whole ('?' included); the URL's query follows it.
    virtual void sendHead(const std::string& verb, const std::wstring& path) = 0;
    // Returns when all bytes are written; a network failure throws, and so does a peer that
    // takes no byte for the timeout.
    virtual std::size_t write(const char* data, std::size_t size) = 0;
    virtual void readHead() = 0;
    // The next body bytes (what one read brings, at least 1), 0 at the end of the body.
    virtual std::uint32_t read(char* buffer, std::uint32_t size) = 0;
    virtual std::string httpVersion() const = 0;
    // 0 before readHead.
    virtual std::int32_t status() const = 0;
    // The rest of the status line after the code, as received (leading blank and '\r' kept).
    virtual std::string reason() const = 0;
    virtual HeaderMap headers() const = 0;
    // Throws std::out_of_range "Header not found in HTTP response '<name>'" when missing.
    virtual std::string header(const std::string& name) const = 0;
    virtual void setTimeout(std::int32_t milliseconds) = 0;
    virtual std::int32_t timeout() const = 0;
};
