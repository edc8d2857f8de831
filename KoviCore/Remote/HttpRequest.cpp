// HttpRequestT: one exchange over a plain socket or a TLS stream. The io_context runs only inside
// the timed reads, on the calling thread, so the completion handlers need no locking; they refer
// to the reading frame, which is why every way out of a timed read first lets the cancelled
// operations complete.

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

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::atomic<std::uint32_t> timeoutSliceMilliseconds{5000};

std::mutex caFileMutex;
std::string caFilePath;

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

std::unique_ptr<asio::ssl::context> makeTlsContext()
{
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2
        | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1
        | asio::ssl::context::no_compression);
    if (::SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1)
        throwTlsError("TLS minimum version");
    context->set_default_verify_paths();
    const std::string ca = HttpRequest::caFile();
    if (!ca.empty())
        context->load_verify_file(ca);
    // Every request carries the account's password: a server that cannot prove its name gets
    // nothing, so the handshake fails instead of going on unverified.
    context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    return context;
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
        if (!proxyUrl.empty())
            crackUrl(proxyUrl, proxyScheme_, proxyHost_, proxyPort_);

        tcp::resolver resolver(io_);
        const auto results = usesProxy() ? resolver.resolve(proxyHost_, std::to_string(proxyPort_))
                                         : resolver.resolve(host_, std::to_string(port_));
        if (results.empty())
            throw boost::system::system_error(asio::error::host_not_found);
        endpoint_ = results.begin()->endpoint();

        if constexpr (Tls) {
            context_ = makeTlsContext();
            stream_ = std::make_unique<Stream>(io_, *context_);
            socket().connect(endpoint_);
            if (usesProxy())
                openTunnel();
            verifyHostName();
            handshakeWithTimeout();
        } else {
            stream_ = std::make_unique<Stream>(io_);
            stream_->connect(endpoint_);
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
        head += " HTTP/1.1\r\n";
        for (const auto& [name, value] : requestHeaders_)
            head += name + ": " + value + "\r\n";
        head += "\r\n";
        asio::write(*stream_, asio::buffer(head));
    }

    std::size_t write(const char* data, std::size_t size) override
    {
        asio::write(*stream_, asio::buffer(data, size));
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
        runWithTimeout([&](auto done) {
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
        asio::write(socket(), asio::buffer(connect));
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
            runWithTimeout([&](auto handler) { asio::async_read_until(from, responseBuffer_, delimiter, handler); });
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
        return runWithTimeout([&](auto handler) { stream_->async_read_some(asio::buffer(buffer, size), handler); });
    }

    template <class Start>
    std::size_t runWithTimeout(Start start)
    {
        const Slices slices = timeoutSlices(timeout_, timeoutSliceMilliseconds.load());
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
                    throw std::logic_error("HTTP read: nothing left to wait for");
                if (state.done) {
                    if (state.error && !isEndOfStream(state.error))
                        throw boost::system::system_error(state.error);
                    break;
                }
                if (!state.fired)
                    continue;
                if (++elapsed >= slices.count)
                    throw boost::system::system_error(
                        boost::system::errc::make_error_code(boost::system::errc::timed_out));
                boost::this_thread::interruption_point();
                arm();
            }
        } catch (...) {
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
    std::string proxyScheme_;
    std::string proxyHost_;
    std::uint16_t proxyPort_ = 0;
    std::unique_ptr<asio::ssl::context> context_;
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
    if (containsNoCase(url, "https"))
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
