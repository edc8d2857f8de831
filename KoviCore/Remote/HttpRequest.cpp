// HttpRequestT: one exchange over a plain socket or a TLS stream. The io_context runs only inside
// the timed waits (connect, writes, reads), on the calling thread, so the completion handlers need
// no locking; they refer to the waiting frame, which is why every way out of a timed wait first
// lets the cancelled operations complete. Name resolution has no cancellable form (getaddrinfo
// blocks), so it runs on a thread of its own that the request waits for and may leave behind.

#include "KoviCore/Remote/HttpRequest.h"

#include "KoviCore/Remote/InternetCheckConnection.h"
#include "KoviUtility/UrlEscape.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::atomic<std::uint32_t> timeoutSliceMilliseconds{5000};

std::mutex caFileMutex;
std::string caFilePath;

std::mutex resolveHookMutex;
HttpRequest::ResolveHook resolveHook;

char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool containsNoCase(const std::string& text, std::string_view word)
{
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        return lowerAscii(a) == lowerAscii(b);
    }) != text.end();
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return lowerAscii(x) == lowerAscii(y);
    });
}

// The text between '?' and '#' (or the end), when the URL has a '?' after its authority. Bytes
// that cannot stand in a request line (blanks, controls, non-ASCII) are escaped, so that the
// query cannot break the head; everything else goes as written.
std::optional<std::string> urlQuery(const std::string& url)
{
    const std::size_t separator = url.find("://");
    const std::size_t authorityEnd = url.find_first_of("/?#", separator == std::string::npos ? 0 : separator + 3);
    const std::size_t question = url.find('?', authorityEnd == std::string::npos ? url.size() : authorityEnd);
    const std::size_t fragment = url.find('#', authorityEnd == std::string::npos ? url.size() : authorityEnd);
    if (question == std::string::npos || question > fragment)
        return std::nullopt;
    static const char hex[] = "0123456789ABCDEF";
    std::string query;
    for (const char c : std::string_view(url).substr(question + 1, fragment - std::min(fragment, question + 1))) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            query += '%';
            query += hex[byte / 16];
            query += hex[byte % 16];
        } else {
            query += c;
        }
    }
    return query;
}

boost::system::system_error timedOut()
{
    return boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::timed_out));
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// Standard alphabet without the "=" padding: the server side accepts both, and the unpadded form
// is what this client has always sent.
std::string base64Unpadded(const std::string& bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8
            | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (i + 1 < bytes.size())
            out += alphabet[v >> 6 & 63];
    }
    return out;
}

bool isIpLiteral(const std::string& host)
{
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// An IPv6 literal must be bracketed wherever a port may follow it (request target, CONNECT, Host).
std::string hostForHead(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool isLoopbackName(const std::string& host)
{
    if (host.size() == 9 && containsNoCase(host, "localhost"))
        return true;
    error_code ec;
    const asio::ip::address address = asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

// A peer that closes (with or without a TLS close_notify) ends the body; it is not a failure of
// the read. Content-Length decides whether the body was complete.
bool isEndOfStream(const error_code& ec)
{
    return ec == asio::error::eof || ec == asio::error::shut_down || ec == asio::ssl::error::stream_truncated;
}

[[noreturn]] void throwTlsError(const char* what)
{
    const unsigned long code = ::ERR_get_error();
    throw boost::system::system_error(
        error_code(static_cast<int>(code), asio::error::get_ssl_category()), what);
}

std::shared_ptr<asio::ssl::context> makeTlsContext(const std::string& ca)
{
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2
        | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1
        | asio::ssl::context::no_compression);
    if (::SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1)
        throwTlsError("TLS minimum version");
    context->set_default_verify_paths();
    if (!ca.empty())
        context->load_verify_file(ca);
    // Every request carries the account's password: a server that cannot prove its name gets
    // nothing, so the handshake fails instead of going on unverified.
    context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    return context;
}

// A CA file is told apart by its path and what stat says of it, so that a file replaced in place
// gets a fresh store. A missing file has no identity; loading it fails, and nothing is kept.
using FileIdentity = std::tuple<dev_t, ino_t, off_t, std::int64_t, long>;

FileIdentity identify(const std::string& path)
{
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0)
        return {};
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

std::atomic<std::uint64_t> trustStoreLoadCount{0};

// Building a context reads the whole system store, which costs more than the handshake; a
// finished context is only read from (each stream makes its own SSL object from it), which
// OpenSSL allows from any number of threads.
std::shared_ptr<asio::ssl::context> sharedTlsContext()
{
    static std::mutex mutex;
    static std::map<std::string, std::pair<FileIdentity, std::shared_ptr<asio::ssl::context>>> contexts;
    const std::string ca = HttpRequest::caFile();
    const FileIdentity identity = identify(ca);
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = contexts.find(ca);
    if (found != contexts.end() && found->second.first == identity)
        return found->second.second;
    std::shared_ptr<asio::ssl::context> context = makeTlsContext(ca);
    ++trustStoreLoadCount;
    contexts[ca] = {identity, context};
    return context;
}

HttpRequest::ResolveHook currentResolveHook()
{
    std::lock_guard<std::mutex> lock(resolveHookMutex);
    return resolveHook;
}

// Blocks for as long as the name service takes.
std::vector<tcp::endpoint> resolveNow(
    const HttpRequest::ResolveHook& hook, const std::string& host, std::uint16_t port, error_code& ec)
{
    std::vector<tcp::endpoint> endpoints;
    if (hook) {
        for (const std::string& literal : hook(host)) {
            error_code bad;
            const asio::ip::address address = asio::ip::make_address(literal, bad);
            if (!bad)
                endpoints.emplace_back(address, port);
        }
        if (!endpoints.empty())
            return endpoints;
    }
    asio::io_context io;
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec)
        return {};
    for (const auto& entry : results)
        endpoints.push_back(entry.endpoint());
    if (endpoints.empty())
        ec = asio::error::host_not_found;
    return endpoints;
}

using PlainStream = tcp::socket;
using TlsStream = asio::ssl::stream<tcp::socket>;

template <class Stream>
class HttpRequestT final : public HttpRequest {
    static constexpr bool Tls = std::is_same_v<Stream, TlsStream>;

public:
    HttpRequestT(const std::string& url, const std::string& proxyUrl, std::int32_t timeout)
        : timeout_(timeout)
    {
        crackUrl(url, scheme_, host_, port_);
        query_ = urlQuery(url);
        if (!proxyUrl.empty())
            crackUrl(proxyUrl, proxyScheme_, proxyHost_, proxyPort_);

        const std::vector<tcp::endpoint> endpoints =
            usesProxy() ? resolveWithTimeout(proxyHost_, proxyPort_) : resolveWithTimeout(host_, port_);

        if constexpr (Tls) {
            context_ = sharedTlsContext();
            stream_ = std::make_unique<Stream>(io_, *context_);
            connectWithTimeout(endpoints);
            if (usesProxy())
                openTunnel();
            verifyHostName();
            handshakeWithTimeout();
        } else {
            stream_ = std::make_unique<Stream>(io_);
            connectWithTimeout(endpoints);
        }
        requestHeaders_["Host"] = hostForHead(host_);
    }

    ~HttpRequestT() override { closeSocket(); }

    void setCredentials(const std::wstring& user, const std::wstring& password) override
    {
        if constexpr (!Tls) {
            if (!loopbackOnly())
                KOVI_THROW(EPlainCredentials(host_));
        }
        setHeader("Authorization",
            "Basic " + base64Unpadded(Platform::WideToUtf8(user) + ":" + Platform::WideToUtf8(password)));
    }

    void setHeader(const std::string& name, const std::string& value) override
    {
        // A line break would let a value (a path in Destination, say) add headers of its own.
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            throw std::invalid_argument("HTTP header '" + name + "' holds a line break");
        // Erased first so that the spelling of the last call is the one sent.
        requestHeaders_.erase(name);
        requestHeaders_.emplace(name, value);
    }

    std::uint32_t available() override
    {
        const std::size_t count = socket().available();
        return static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
    }

    std::string verb() const override { return verb_; }
    std::wstring path() const override { return path_; }

    void request(const std::string& verb, const std::wstring& path) override
    {
        sendHead(verb, path);
        readHead();
    }

    void sendHead(const std::string& verb, const std::wstring& path) override
    {
        responseHeaders_.clear();
        verb_ = verb;
        path_ = path;
        std::string head = verb + " ";
        // Through a tunnel the origin sees an ordinary request; only a plain proxy needs the
        // absolute form, with the port always written.
        if (!Tls && usesProxy())
            head += scheme_ + "://" + hostForHead(host_) + ":" + std::to_string(port_);
        head += KoviUtils::UrlEncode(Platform::WideToUtf8(path));
        if (query_)
            head += "?" + *query_;
        head += " HTTP/1.1\r\n";
        for (const auto& [name, value] : requestHeaders_)
            head += name + ": " + value + "\r\n";
        head += "\r\n";
        writeWithTimeout(*stream_, asio::buffer(head));
    }

    std::size_t write(const char* data, std::size_t size) override
    {
        writeWithTimeout(*stream_, asio::buffer(data, size));
        return size;
    }

    void readHead() override
    {
        httpVersion_.clear();
        status_ = 0;
        reason_.clear();
        contentLength_ = 0;
        received_ = 0;

        if (bufferText().find("\r\n") == std::string_view::npos)
            readUntilWithTimeout(*stream_, "\r\n");
        std::string_view text = bufferText();
        const std::size_t lineEnd = text.find('\n');
        if (lineEnd == std::string_view::npos)
            throw EInvalidResponse();
        parseStatusLine(text.substr(0, lineEnd));

        // Searched from the start of the head, so that a reply without headers ("...OK\r\n\r\n")
        // ends its head where the status line ends.
        if (text.find("\r\n\r\n") == std::string_view::npos)
            readUntilWithTimeout(*stream_, "\r\n\r\n");
        text = bufferText();
        const std::size_t headEnd = text.find("\r\n\r\n");
        if (headEnd == std::string_view::npos)
            throw EInvalidResponse();
        parseHeaders(text.substr(lineEnd + 1, headEnd + 2 - std::min(headEnd + 2, lineEnd + 1)));
        responseBuffer_.consume(headEnd + 4);

        const auto length = responseHeaders_.find("Content-Length");
        if (length != responseHeaders_.end())
            contentLength_ = parseLength(length->second);
    }

    std::uint32_t read(char* buffer, std::uint32_t size) override
    {
        // A HEAD reply has no body, whatever its Content-Length says.
        if (verb_ == "HEAD" || size == 0)
            return 0;
        if (contentLength_ != 0 && received_ == contentLength_)
            return 0;
        if (contentLength_ != 0 && received_ > contentLength_)
            throw EInvalidResponse();

        std::size_t count = 0;
        if (responseBuffer_.size() > 0) {
            count = asio::buffer_copy(asio::buffer(buffer, size), responseBuffer_.data());
            responseBuffer_.consume(count);
        } else {
            count = readSomeWithTimeout(buffer, size);
        }
        if (count == 0) {
            if (contentLength_ != 0 && received_ != contentLength_)
                throw EIncompleteResponse();
            return 0;
        }
        received_ += count;
        // Bytes past the announced length are never handed out: the reply is not what it said.
        if (contentLength_ != 0 && received_ > contentLength_) {
            closeSocket();
            throw EInvalidResponse();
        }
        return static_cast<std::uint32_t>(count);
    }

    std::string httpVersion() const override { return httpVersion_; }
    std::int32_t status() const override { return status_; }
    std::string reason() const override { return reason_; }
    HeaderMap headers() const override { return responseHeaders_; }

    std::string header(const std::string& name) const override
    {
        const auto found = responseHeaders_.find(name);
        if (found == responseHeaders_.end())
            throw std::out_of_range("Header not found in HTTP response '" + name + "'");
        return found->second;
    }

    void setTimeout(std::int32_t milliseconds) override { timeout_ = milliseconds; }
    std::int32_t timeout() const override { return timeout_; }

private:
    bool usesProxy() const { return !proxyHost_.empty() && proxyPort_ != 0; }

    // Plain http may carry a password only where it never leaves the machine: the peer is a
    // loopback address and, through a proxy, so is the target.
    bool loopbackOnly() const
    {
        if (!endpoint_.address().is_loopback())
            return false;
        return !usesProxy() || isLoopbackName(host_);
    }

    tcp::socket& socket()
    {
        if constexpr (Tls)
            return stream_->next_layer();
        else
            return *stream_;
    }

    void closeSocket() noexcept
    {
        if (!stream_)
            return;
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

    // The name service gets the whole timeout; a literal address needs none of it.
    std::vector<tcp::endpoint> resolveWithTimeout(const std::string& host, std::uint16_t port)
    {
        HttpRequest::ResolveHook hook = currentResolveHook();
        error_code ec;
        if (!hook && isIpLiteral(host)) {
            std::vector<tcp::endpoint> endpoints = resolveNow(hook, host, port, ec);
            if (ec)
                throw boost::system::system_error(ec);
            return endpoints;
        }

        // Shared with the resolving thread, which outlives this call when the wait gives up.
        struct Resolution {
            std::mutex mutex;
            std::condition_variable ready;
            bool done = false;
            std::vector<tcp::endpoint> endpoints;
            error_code error;
            std::exception_ptr failure;
        };
        const auto resolution = std::make_shared<Resolution>();
        boost::thread([resolution, hook = std::move(hook), host, port]() noexcept {
            std::vector<tcp::endpoint> endpoints;
            error_code error;
            std::exception_ptr failure;
            try {
                endpoints = resolveNow(hook, host, port, error);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(resolution->mutex);
            resolution->endpoints = std::move(endpoints);
            resolution->error = error;
            resolution->failure = failure;
            resolution->done = true;
            resolution->ready.notify_all();
        }).detach();

        const Slices slices = timeoutSlices(timeout_, timeoutSliceMilliseconds.load());
        std::unique_lock<std::mutex> lock(resolution->mutex);
        for (std::uint64_t elapsed = 0;;) {
            if (resolution->ready.wait_for(
                    lock, std::chrono::milliseconds(slices.milliseconds), [&] { return resolution->done; }))
                break;
            if (++elapsed >= slices.count)
                throw timedOut();
            lock.unlock();
            boost::this_thread::interruption_point();
            lock.lock();
        }
        if (resolution->failure)
            std::rethrow_exception(resolution->failure);
        if (resolution->error)
            throw boost::system::system_error(resolution->error);
        return resolution->endpoints;
    }

    // Each address in the resolver's order, all within one timeout: a refused address (a name
    // whose first address is IPv6 while the server listens on IPv4 only) gives way to the next.
    void connectWithTimeout(const std::vector<tcp::endpoint>& endpoints)
    {
        const std::uint32_t total = static_cast<std::uint32_t>(timeout_);
        const auto started = std::chrono::steady_clock::now();
        error_code failure = asio::error::host_not_found;
        for (const tcp::endpoint& endpoint : endpoints) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started).count();
            if (spent >= static_cast<std::int64_t>(total))
                throw timedOut();
            try {
                runWithTimeout(total - static_cast<std::uint32_t>(spent), [&](auto done) {
                    socket().async_connect(endpoint, [done](const error_code& ec) mutable { done(ec, 0); });
                }, Operation::Connect);
                endpoint_ = endpoint;
                return;
            } catch (const boost::system::system_error& error) {
                if (error.code() == boost::system::errc::timed_out)
                    throw;
                failure = error.code();
            }
        }
        throw boost::system::system_error(failure);
    }

    // Bounded and interruptible like a read: a peer that stops reading would otherwise hold the
    // thread until the kernel gives up on the connection. The timeout bounds a wait without
    // progress, not the whole buffer, so that a slow but moving upload is not cut off.
    template <class WriteStream>
    void writeWithTimeout(WriteStream& to, asio::const_buffer bytes)
    {
        while (bytes.size() > 0) {
            const std::size_t count = runWithTimeout(static_cast<std::uint32_t>(timeout_),
                [&](auto handler) { to.async_write_some(bytes, handler); }, Operation::Write);
            if (count == 0) {
                closeSocket();
                throw boost::system::system_error(asio::error::broken_pipe);
            }
            bytes += count;
        }
    }

    void verifyHostName()
    {
        SSL* ssl = stream_->native_handle();
        if (isIpLiteral(host_)) {
            if (::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), host_.c_str()) != 1)
                throwTlsError("TLS host address");
            return;
        }
        ::SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (::SSL_set1_host(ssl, host_.c_str()) != 1)
            throwTlsError("TLS host name");
        if (::SSL_set_tlsext_host_name(ssl, host_.c_str()) != 1)
            throwTlsError("TLS server name");
    }

    // Bounded and interruptible like a read: a peer that accepts the connection and then says
    // nothing would otherwise hold the thread for good, as TLS has no time limit of its own.
    void handshakeWithTimeout()
    {
        error_code failure;
        runWithTimeout(static_cast<std::uint32_t>(timeout_), [&](auto done) {
            stream_->async_handshake(asio::ssl::stream_base::client, [done, &failure](const error_code& ec) mutable {
                failure = ec;
                done(error_code(), 0);
            });
        });
        // Every error fails the handshake, the peer's close included.
        if (failure) {
            closeSocket();
            throw boost::system::system_error(failure);
        }
    }

    // The proxy's answer is not examined: a refused tunnel fails the handshake that follows.
    void openTunnel()
    {
        const std::string connect = "CONNECT " + hostForHead(host_) + ":" + std::to_string(port_) + " HTTP/1.0\r\n\r\n";
        writeWithTimeout(socket(), asio::buffer(connect));
        readUntilWithTimeout(socket(), "\r\n\r\n");
        responseBuffer_.consume(responseBuffer_.size());
    }

    std::string_view bufferText() const
    {
        const auto data = responseBuffer_.data();
        return std::string_view(static_cast<const char*>(data.data()), data.size());
    }

    void parseStatusLine(std::string_view line)
    {
        std::size_t i = 0;
        while (i < line.size() && isBlank(line[i]))
            ++i;
        const std::size_t versionStart = i;
        while (i < line.size() && !isBlank(line[i]))
            ++i;
        const std::string version(line.substr(versionStart, i - versionStart));
        while (i < line.size() && isBlank(line[i]))
            ++i;
        const std::size_t digitsStart = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9')
            ++i;
        std::int32_t status = 0;
        const bool number = std::from_chars(line.data() + digitsStart, line.data() + i, status).ec == std::errc();
        if (i == digitsStart || !number || version.compare(0, 5, "HTTP/") != 0)
            throw EInvalidResponse();
        httpVersion_ = version;
        status_ = status;
        reason_ = std::string(line.substr(i));
    }

    void parseHeaders(std::string_view block)
    {
        while (!block.empty()) {
            const std::size_t end = block.find('\n');
            const std::string_view line = block.substr(0, end);
            block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
            if (line == "\r" || line.empty())
                break;
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos)
                continue;
            std::string name = trimmed(line.substr(0, colon));
            if (name.empty())
                continue;
            responseHeaders_.erase(name);
            responseHeaders_.emplace(std::move(name), trimmed(line.substr(colon + 1)));
        }
    }

    static std::uint64_t parseLength(const std::string& text)
    {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            throw EInvalidResponse();
        return value;
    }

    template <class ReadStream>
    void readUntilWithTimeout(ReadStream& from, const char* delimiter)
    {
        try {
            runWithTimeout(static_cast<std::uint32_t>(timeout_),
                [&](auto handler) { asio::async_read_until(from, responseBuffer_, delimiter, handler); });
        } catch (const boost::system::system_error& error) {
            // The buffer is full (MaxHeadBytes) and still holds no end of the head.
            if (error.code() == asio::error::not_found)
                throw EInvalidResponse();
            throw;
        }
    }

    std::size_t readSomeWithTimeout(char* buffer, std::size_t size)
    {
        // Bytes already waiting on a plain socket are taken without arming a timer. Not for TLS:
        // waiting socket bytes may be part of a record, and the rest of it could take forever.
        if constexpr (!Tls) {
            error_code ec;
            if (socket().available(ec) > 0 && !ec) {
                const std::size_t count = stream_->read_some(asio::buffer(buffer, size), ec);
                if (ec && !isEndOfStream(ec)) {
                    closeSocket();
                    throw boost::system::system_error(ec);
                }
                return count;
            }
        }
        return runWithTimeout(static_cast<std::uint32_t>(timeout_),
            [&](auto handler) { stream_->async_read_some(asio::buffer(buffer, size), handler); });
    }

    // What an error of the operation means. A read takes the peer's close as the end of what it
    // waits for. A write keeps the connection when it fails: a server that refuses an upload
    // answers and closes without reading the rest, and that answer is still to be read. A timeout
    // or an interruption closes the connection whatever the operation.
    enum class Operation { Read, Connect, Write };

    // Runs the started operation for at most `milliseconds` (all bits set: no practical limit),
    // in slices between which the thread can be interrupted.
    template <class Start>
    std::size_t runWithTimeout(std::uint32_t milliseconds, Start start, Operation operation = Operation::Read)
    {
        const Slices slices =
            timeoutSlices(static_cast<std::int32_t>(milliseconds), timeoutSliceMilliseconds.load());
        struct State {
            bool done = false;
            bool fired = false;
            error_code error;
            std::size_t transferred = 0;
        } state;
        asio::steady_timer timer(io_);
        const auto arm = [&] {
            state.fired = false;
            timer.expires_after(std::chrono::milliseconds(slices.milliseconds));
            timer.async_wait([&state](const error_code& ec) {
                if (!ec)
                    state.fired = true;
            });
        };
        // The handlers point into this frame: the cancelled ones must run before it goes.
        const auto drain = [&]() noexcept {
            error_code ignored;
            timer.cancel(ignored);
            try {
                io_.restart();
                io_.run();
            } catch (...) {
            }
        };

        io_.restart();
        bool operationFailed = false;
        try {
            start([&state](const error_code& ec, std::size_t transferred) {
                state.done = true;
                state.error = ec;
                state.transferred = transferred;
            });
            arm();
            std::uint64_t elapsed = 0;
            for (;;) {
                if (io_.run_one() == 0 && !state.done)
                    throw std::logic_error("HTTP wait: nothing left to wait for");
                if (state.done) {
                    if (state.error && (operation != Operation::Read || !isEndOfStream(state.error))) {
                        operationFailed = true;
                        throw boost::system::system_error(state.error);
                    }
                    break;
                }
                if (!state.fired)
                    continue;
                if (++elapsed >= slices.count)
                    throw timedOut();
                boost::this_thread::interruption_point();
                arm();
            }
        } catch (...) {
            if (!(operationFailed && operation == Operation::Write))
                closeSocket();
            drain();
            throw;
        }
        drain();
        return state.transferred;
    }

    // Declared first: the stream's operations belong to it and must go before it.
    asio::io_context io_;
    std::int32_t timeout_;
    tcp::endpoint endpoint_;
    std::string scheme_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::optional<std::string> query_;
    std::string proxyScheme_;
    std::string proxyHost_;
    std::uint16_t proxyPort_ = 0;
    // Shared with every other request trusting the same CA file; goes after the stream.
    std::shared_ptr<asio::ssl::context> context_;
    std::unique_ptr<Stream> stream_;

    std::string verb_;
    std::wstring path_;
    std::string httpVersion_;
    std::int32_t status_ = 0;
    std::string reason_;
    HeaderMap responseHeaders_;
    HeaderMap requestHeaders_;
    // The cap keeps a head that never ends from growing without bound; body bytes that came
    // with the head wait here and are handed out first.
    asio::streambuf responseBuffer_{MaxHeadBytes};
    std::uint64_t contentLength_ = 0;
    std::uint64_t received_ = 0;
};

} // namespace

const char* HttpRequest::EInvalidResponse::what() const noexcept
{
    return "Invalid response\n";
}

const char* HttpRequest::EIncompleteResponse::what() const noexcept
{
    return "Incomplete response\n";
}

HttpRequest::EPlainCredentials::EPlainCredentials(const std::string& host)
    : KoviException(L"Credentials are not sent over plain http to '" + Platform::Utf8ToWide(host)
            + L"'; use https",
        static_cast<std::int32_t>(ERROR_ACCESS_DENIED))
{
}

bool HttpRequest::HeaderLess::operator()(const std::string& a, const std::string& b) const
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
        [](char x, char y) { return static_cast<unsigned char>(lowerAscii(x)) < static_cast<unsigned char>(lowerAscii(y)); });
}

boost::shared_ptr<HttpRequest> HttpRequest::create(
    const std::string& url, const std::string& proxyUrl, std::int32_t timeout)
{
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    crackUrl(url, scheme, host, port);
    if (equalsNoCase(scheme, "https"))
        return boost::make_shared<HttpRequestT<TlsStream>>(url, proxyUrl, timeout);
    return boost::make_shared<HttpRequestT<PlainStream>>(url, proxyUrl, timeout);
}

void HttpRequest::setCaFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(caFileMutex);
    caFilePath = path;
}

std::string HttpRequest::caFile()
{
    std::lock_guard<std::mutex> lock(caFileMutex);
    return caFilePath;
}

std::uint64_t HttpRequest::trustStoreLoads()
{
    return trustStoreLoadCount.load();
}

void HttpRequest::setResolveHook(ResolveHook hook)
{
    std::lock_guard<std::mutex> lock(resolveHookMutex);
    resolveHook = std::move(hook);
}

void HttpRequest::setTimeoutSlice(std::uint32_t milliseconds)
{
    timeoutSliceMilliseconds = std::max<std::uint32_t>(milliseconds, 1);
}

HttpRequest::Slices HttpRequest::timeoutSlices(std::int32_t timeout, std::uint32_t slice)
{
    const std::uint64_t total = static_cast<std::uint32_t>(timeout);
    slice = std::max<std::uint32_t>(slice, 1);
    if (total <= slice)
        return {1, static_cast<std::uint32_t>(total)};
    const std::uint64_t count = total / slice;
    return {count, static_cast<std::uint32_t>(total / count)};
}

HttpRequest::~HttpRequest() = default;
