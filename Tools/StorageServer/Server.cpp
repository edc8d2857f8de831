/*
 * Accepts connections on the configured listeners and serves one request on each, then closes it.
 * A single accept thread runs the listeners and hands every accepted descriptor to a detached
 * thread, where a Connection parses the head, decodes the path, applies fault rules, calls the
 * matching route and writes the reply. Handlers pull the request body through the Connection while
 * they run, so it is never buffered whole. The set of open descriptors, the thread count and the
 * stopping flag share one mutex, which lets stop() interrupt running connections and wait until
 * the last has gone. Routes have a lock of their own.
 */
#include "Tools/StorageServer/Server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "KoviUtility/Timestamp.h"
#include "Tools/StorageServer/Admin.h"
#include "Tools/StorageServer/Tls.h"

namespace StorageServer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Fallbacks while a protocol family is not linked in; the family's own definition wins.
__attribute__((weak)) void registerDavHandlers(Server&) { }
__attribute__((weak)) void registerSoapHandlers(Server&) { }

namespace {

// Upper bound for a request head, handed to the parser; a longer head is answered 431.
constexpr std::size_t HeadLimit = 64 * 1024;
constexpr std::size_t ChunkSize = 64 * 1024;

bool isLoopback(const asio::ip::address& address)
{
    return address.is_loopback();
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Strict check: besides stray or missing continuation bytes it refuses overlong forms, surrogates
// and code points above U+10FFFF. Empty text is valid.
bool validUtf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = text[i];
        // The lead byte gives the sequence length, and 0 marks a byte that cannot start one. C0
        // and C1 could only begin overlong forms, and F5 and up would pass U+10FFFF.
        std::size_t length = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        unsigned char d = length > 1 ? text[i + 1] : 0;
        // These four lead bytes allow a narrower second byte than 80..BF: E0 and F0 would
        // otherwise admit overlong forms, ED the surrogates D800..DFFF, and F4 values above
        // 10FFFF.
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Each byte from 80 up becomes two: E9 gives C0|3 = C3 and 80|29 = A9, the UTF-8 form of the same
// code point.
std::string latin1ToUtf8(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Collects six bits per character and emits a byte whenever eight are held. "TWE=" yields 'M'
// after two characters with 4 bits left, then 'a' after the third with 2 bits left, which are
// dropped. Whitespace and foreign characters make the whole text invalid.
std::optional<std::string> base64Decode(const std::string& text)
{
    std::string out;
    unsigned value = 0;
    int bits = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] != '='; ++i) {
        char c = text[i];
        int v = c >= 'A' && c <= 'Z' ? c - 'A'
            : c >= 'a' && c <= 'z'   ? c - 'a' + 26
            : c >= '0' && c <= '9'   ? c - '0' + 52
            : c == '+'               ? 62
            : c == '/'               ? 63
                                     : -1;
        if (v < 0) {
            return std::nullopt;
        }
        value = (value << 6) | unsigned(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((value >> bits) & 0xFF);
        }
    }
    // From here on only '=' may follow. Padding is optional but must fit when present: "TWE" and
    // "TWE=" both pass, while "TWE==" fails because its total of 5 is no multiple of 4.
    std::size_t data = i;
    for (; i < text.size(); ++i) {
        if (text[i] != '=') {
            return std::nullopt;
        }
    }
    // A single leftover character cannot encode a byte; padding may only complete a quartet.
    if (data % 4 == 1 || (i > data && (i % 4 != 0 || i - data > 2))) {
        return std::nullopt;
    }
    return out;
}

} // namespace

// Returns user name and password, or nullopt when the scheme is not Basic, the base64 is malformed
// or the colon is missing. The scheme is compared without regard to case.
std::optional<std::pair<std::string, std::string>> parseBasicAuthorization(const std::string& value)
{
    std::size_t space = value.find(' ');
    if (space == std::string::npos) {
        return std::nullopt;
    }
    std::string scheme = value.substr(0, space);
    for (auto& c : scheme) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    if (scheme != "basic") {
        return std::nullopt;
    }
    std::string encoded = value.substr(value.find_first_not_of(' ', space));
    while (!encoded.empty() && (encoded.back() == ' ' || encoded.back() == '\t')) {
        encoded.pop_back();
    }
    auto decoded = base64Decode(encoded);
    if (!decoded) {
        return std::nullopt;
    }
    // Clients differ in the charset they use for credentials. Bytes that form valid UTF-8 are kept
    // as they are, and anything else is read as Latin-1, so the result is UTF-8 either way.
    std::string text = validUtf8(*decoded) ? *decoded : latin1ToUtf8(*decoded);
    // Only the first colon separates, so a password may contain colons: "user:a:b" gives "user"
    // and "a:b".
    auto colon = text.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    return std::make_pair(text.substr(0, colon), text.substr(colon + 1));
}

// Turns a request target into the path used for routing and fault matching. It accepts origin
// form, absolute form and "*", and throws HttpError 400 for the rest.
std::string decodeTargetPath(const std::string& target)
{
    std::string raw = target;
    if (raw == "*") {
        return "/";
    }
    auto schemeEnd = raw.find("://");
    if (schemeEnd != std::string::npos && raw[0] != '/') {
        auto pathStart = raw.find('/', schemeEnd + 3);
        raw = pathStart == std::string::npos ? "/" : raw.substr(pathStart);
    }
    if (raw.empty() || raw[0] != '/') {
        throw HttpError(400, "Bad request target");
    }
    // A raw '?' or '#' is a query or fragment from a standard client; this system's client
    // escapes both inside names.
    raw = raw.substr(0, raw.find_first_of("?#"));
    // Unescaping comes after the query has been cut off, so an escaped '?' stays part of the name:
    // "/a%3Fb?x" becomes "/a?b".
    std::string decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%') {
            // Both digits must exist: "%4" at the end is refused, while "%2F" gives 2*16+15 = 47,
            // a '/'.
            if (i + 2 >= raw.size() || hexDigit(raw[i + 1]) < 0 || hexDigit(raw[i + 2]) < 0) {
                throw HttpError(400, "Bad percent escape");
            }
            decoded += char(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
            i += 2;
        } else {
            decoded += raw[i];
        }
    }
    // Runs of slashes shrink to one. Working on the decoded text means escaped slashes count too:
    // "/a%2F/b" becomes "/a/b".
    std::string collapsed;
    for (char c : decoded) {
        if (c == '/' && !collapsed.empty() && collapsed.back() == '/') {
            continue;
        }
        collapsed += c;
    }
    return collapsed;
}

struct Server::Impl {
    struct Route {
        Handler handler;
        Auth auth;
    };
    struct Listener {
        std::unique_ptr<tcp::acceptor> acceptor;
        bool tls = false;
        bool admin = false;
        bool v6 = false;
        std::uint16_t port = 0;
        std::string host;
    };

    explicit Impl(Server& owner_)
        : owner(owner_)
    {
    }

    Server& owner;
    // Guards both route tables; dispatch() takes it shared, registration takes it exclusively.
    std::shared_mutex routesMutex;
    std::map<std::string, Route> methodRoutes;
    // Method, path and route in registration order; the first match wins, and method "*" matches
    // every method.
    std::vector<std::tuple<std::string, std::string, Route>> pathRoutes;

    asio::io_context acceptContext;
    std::vector<Listener> listeners;
    std::shared_ptr<asio::ssl::context> tls;
    std::thread acceptThread;

    // Guards connections, activeThreads and stopping.
    std::mutex connectionsMutex;
    // Signalled when a connection thread ends and when stopping is set, so it wakes both stop()
    // and a delayed reply.
    std::condition_variable connectionsChanged;
    std::set<int> connections;
    // Raised on the accept thread before the connection thread is launched, so stop() also waits
    // for a thread that has not begun to run.
    std::size_t activeThreads = 0;
    bool stopping = false;
    bool started = false;

    void accept(Listener& listener);
    void serve(bool tlsListener, bool adminListener, bool v6, int fd);
    // Returns true when the full delay has passed and false as soon as the server is stopping. The
    // predicate also covers spurious wake-ups and a stop that came before the call.
    bool sleepUnlessStopping(std::chrono::milliseconds delay)
    {
        std::unique_lock lock(connectionsMutex);
        return !connectionsChanged.wait_for(lock, delay, [&] { return stopping; });
    }
};

namespace {

// One connection: its own io_context so that every blocking step below can run with a deadline.
class Connection : public BodyReader {
public:
    // Takes ownership of fd. When the descriptor cannot be assigned to the socket it is closed
    // here before the throw, because nobody else would do it.
    Connection(Server& server, Server::Impl& impl, bool admin, std::shared_ptr<asio::ssl::context> tls, int fd, bool v6)
        : server_(server)
        , impl_(impl)
        , admin_(admin)
        , timeout_(server.config().requestTimeout)
    {
        tcp::socket socket(context_);
        boost::system::error_code error;
        socket.assign(v6 ? tcp::v6() : tcp::v4(), fd, error);
        if (error) {
            ::close(fd);
            throw boost::system::system_error(error);
        }
        if (tls) {
            secure_.emplace(beast::tcp_stream(std::move(socket)), *tls);
        } else {
            plain_.emplace(std::move(socket));
        }
        parser_.header_limit(HeadLimit);
        // Beast caps request bodies by default. Uploads are streamed to the handler rather than
        // held in memory, so the cap is lifted.
        parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    }

    void run();

    std::uint64_t contentLength() const override { return contentLength_; }
    std::uint64_t bytesRead() const override { return bytesRead_; }
    bool complete() const override { return complete_; }
    bool truncated() const override { return truncated_; }
    std::size_t read(char* buffer, std::size_t size) override;

private:
    // The TCP stream beneath TLS, or the plain one. Deadlines, shutdown and close are applied at
    // this level in both cases.
    beast::tcp_stream& lowest() { return secure_ ? beast::get_lowest_layer(*secure_) : *plain_; }

    // Makes one asynchronous operation look blocking: sets the deadline, starts the operation on
    // whichever stream is in use and runs the private io_context until it has no work left. The
    // callback writes to locals by reference, which is sound because run() returns only after it
    // was called. If the operation starts nothing, the result stays would_block.
    template <class Operation>
    boost::system::error_code perform(Operation operation, std::size_t* transferred = nullptr,
        std::optional<std::chrono::milliseconds> timeout = std::nullopt)
    {
        boost::system::error_code result = asio::error::would_block;
        std::size_t bytes = 0;
        lowest().expires_after(timeout.value_or(timeout_));
        auto done = [&](boost::system::error_code error, std::size_t n) {
            result = error;
            bytes = n;
        };
        if (secure_) {
            operation(*secure_, done);
        } else {
            operation(*plain_, done);
        }
        // A context that ran out of work counts as stopped, and run() would return at once without
        // this restart.
        context_.restart();
        context_.run();
        if (transferred) {
            *transferred = bytes;
        }
        return result;
    }

    // Returns true only when every byte was written; a timeout or a closed peer gives false.
    bool writeAll(const char* data, std::size_t size)
    {
        auto error = perform([&](auto& stream, auto done) { asio::async_write(stream, asio::buffer(data, size), done); });
        return !error;
    }
    bool writeAll(const std::string& text) { return writeAll(text.data(), text.size()); }

    void reply(Response& response, const std::vector<std::shared_ptr<const FaultRule>>& faults);
    void drainBody();
    void finish();
    void handleRequest();

    Server& server_;
    Server::Impl& impl_;
    bool admin_;
    std::chrono::milliseconds timeout_;
    // Declared before the streams so that it is destroyed after them; their sockets refer to it.
    asio::io_context context_;
    std::optional<beast::tcp_stream> plain_;
    std::optional<beast::ssl_stream<beast::tcp_stream>> secure_;
    beast::flat_buffer buffer_;
    http::request_parser<http::buffer_body> parser_;
    bool headRequest_ = false;
    bool expectContinue_ = false;
    std::uint64_t contentLength_ = 0;
    std::uint64_t bytesRead_ = 0;
    // True until a head has been parsed: without a request there is no body to wait for, and
    // read() and drainBody() do nothing.
    bool complete_ = true;
    bool truncated_ = false;
};

// Fills the buffer from the request body and returns the bytes stored, fewer than size only at the
// end of the body or on an error. A result of 0 does not tell these apart; complete() and
// truncated() do.
std::size_t Connection::read(char* buffer, std::size_t size)
{
    if (complete_ || truncated_ || size == 0) {
        return 0;
    }
    // The interim reply is held back until somebody first asks for the body, so a handler that
    // refuses on the head alone never invites the client to send it.
    if (expectContinue_) {
        expectContinue_ = false;
        if (!writeAll(std::string("HTTP/1.1 100 Continue\r\n\r\n"))) {
            truncated_ = true;
            return 0;
        }
    }
    auto& body = parser_.get().body();
    body.data = buffer;
    body.size = size;
    body.more = true;
    auto error = perform([&](auto& stream, auto done) { http::async_read(stream, buffer_, parser_, done); });
    // The parser lowers body.size by what it stored: with 4096 offered and 1096 left, 3000 bytes
    // arrived.
    std::size_t got = size - body.size;
    bytesRead_ += got;
    // need_buffer only says that the caller's buffer is full and more body follows. Any other
    // error before the end of the message means that the body was cut short.
    if (error && error != http::error::need_buffer) {
        truncated_ = !parser_.is_done();
    }
    if (parser_.is_done()) {
        complete_ = true;
    }
    return got;
}

void Connection::drainBody()
{
    // The final reply has gone out: no interim "100 Continue" may follow it.
    expectContinue_ = false;
    std::vector<char> scratch(ChunkSize);
    // Bounded by Content-Length and by the deadline of each read.
    while (!complete_ && !truncated_) {
        if (read(scratch.data(), scratch.size()) == 0 && !complete_) {
            break;
        }
    }
}

// Writes head and body, bent by the fault rules that apply. Failures are not reported: the
// connection closes after this reply anyway, so there is nothing to recover.
void Connection::reply(Response& response, const std::vector<std::shared_ptr<const FaultRule>>& faults)
{
    auto hasFault = [&](int kind) -> const FaultRule* {
        for (const auto& rule : faults) {
            if (rule->kind == kind) {
                return rule.get();
            }
        }
        return nullptr;
    };
    // The delay comes before the first byte of the reply. If the server stops meanwhile, nothing
    // is sent, and stop() need not sit out the delay.
    if (auto delay = hasFault(FaultKind::Delay)) {
        if (!impl_.sleepUnlessStopping(delay->delay)) {
            return;
        }
    }
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " "
        + (response.reason.empty() ? reasonPhrase(response.status) : response.reason) + "\r\n";
    if (!hasFault(FaultKind::OmitDate)) {
        head += "Date: " + KoviUtils::Timestamp::toHttp(server_.clock().now().toSystemTime()) + "\r\n";
    }
    for (const auto& [name, value] : response.headers.entries()) {
        std::string lower = name;
        for (auto& c : lower) {
            c = char(std::tolower(static_cast<unsigned char>(c)));
        }
        // Date, length and connection handling are decided here alone; a handler's own values
        // would produce duplicate or contradictory headers.
        if (lower == "date" || lower == "content-length" || lower == "connection"
            || (lower == "x-varqo-obj-id" && hasFault(FaultKind::OmitObjectId))) {
            continue;
        }
        // A handler's text never splits the head.
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
            continue;
        }
        head += name + ": " + value + "\r\n";
    }
    std::uint64_t length = response.file ? response.fileLength : response.body.size();
    // A HEAD reply carries no body, so a handler may announce the length a GET would have. For
    // other methods the announced length is the real one.
    std::uint64_t announced = (headRequest_ && response.announcedLength) ? *response.announcedLength : length;
    head += "Content-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n\r\n";
    if (!writeAll(head) || headRequest_) {
        return;
    }
    std::uint64_t limit = length;
    // The head has already announced the full length. With a body of 1000 bytes and a cut at 100,
    // the client is promised 1000 and gets 100 before the connection closes.
    if (auto cut = hasFault(FaultKind::CutBody)) {
        limit = std::min<std::uint64_t>(limit, cut->bytes);
    }
    if (!response.file) {
        writeAll(response.body.data(), std::size_t(limit));
        return;
    }
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The head is
    // already out, so a failure here shows to the client as a missing body, not as an error
    // status.
    int fd = ::open(response.file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return;
    }
    std::vector<char> chunk(ChunkSize);
    std::uint64_t sent = 0;
    while (sent < limit) {
        // Reads at an explicit offset, so a range starts at fileOffset. A file that has become
        // shorter returns 0 and ends the loop early.
        ssize_t n = ::pread(fd, chunk.data(), std::size_t(std::min<std::uint64_t>(chunk.size(), limit - sent)),
            off_t(response.fileOffset + sent));
        if (n <= 0 || !writeAll(chunk.data(), std::size_t(n))) {
            break;
        }
        sent += std::uint64_t(n);
    }
    ::close(fd);
}

// Closes in stages: TLS close notification where there is TLS, then the sending side, then a short
// wait for the peer, then the socket.
void Connection::finish()
{
    if (secure_) {
        perform([&](auto& stream, auto done) {
            // The lambda is compiled for both stream types, and only the TLS stream has
            // async_shutdown; the test removes the call for the plain one.
            if constexpr (requires { stream.async_shutdown([](boost::system::error_code) { }); }) {
                stream.async_shutdown([done](boost::system::error_code e) mutable { done(e, 0); });
            }
        }, nullptr, std::chrono::milliseconds(1000));
    }
    boost::system::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Wait briefly for the peer to close first, so that closing here cannot turn into a reset
    // that destroys the reply before the peer read it.
    std::array<char, 512> scratch;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // Three bounds apply: 64 reads, 500 ms overall and 200 ms per read. A peer that keeps sending
    // cannot hold the thread, and the usual exit is the error reported when it closes.
    for (int i = 0; i < 64 && std::chrono::steady_clock::now() < deadline; ++i) {
        auto error = perform([&](auto&, auto done) { lowest().async_read_some(asio::buffer(scratch), done); },
            nullptr, std::chrono::milliseconds(200));
        if (error) {
            break;
        }
    }
    lowest().socket().close(ignored);
}

// Whole life of a connection: handshake if needed, one request, orderly close. A failed handshake
// or an exception closes the socket without the waiting in finish().
void Connection::run()
{
    try {
        if (secure_) {
            auto error = perform([&](auto& stream, auto done) {
                if constexpr (requires { stream.async_handshake(asio::ssl::stream_base::server, done); }) {
                    stream.async_handshake(asio::ssl::stream_base::server, [done](boost::system::error_code e) mutable { done(e, 0); });
                }
            });
            if (error) {
                boost::system::error_code ignored;
                lowest().socket().close(ignored);
                return;
            }
        }
        handleRequest();
        finish();
    } catch (...) {
        boost::system::error_code ignored;
        lowest().socket().close(ignored);
    }
}

// Reads the head, picks the reply from a fault rule, the admin interface or a route, sends it and
// then consumes what is left of the body.
void Connection::handleRequest()
{
    auto error = perform([&](auto& stream, auto done) { http::async_read_header(stream, buffer_, parser_, done); });
    if (error) {
        // A probe that connects and closes without a request gets nothing.
        if (error == http::error::end_of_stream || error == asio::error::eof || error == beast::error::timeout
            || error == asio::error::connection_reset || error == asio::error::operation_aborted) {
            if (buffer_.size() == 0) {
                return;
            }
        }
        Response response;
        response.status = error == http::error::header_limit ? 431 : error == beast::error::timeout ? 408 : 400;
        complete_ = true;
        reply(response, {});
        return;
    }
    auto& head = parser_.get();
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& field : head) {
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    request.clientId = request.headers.get("X-Varqo-ClientId");
    request.server = &server_;
    request.body = this;
    request.secure = secure_.has_value();
    // Must be set before any reply to this request, since reply() uses it to leave out the body.
    headRequest_ = request.method == "HEAD";
    expectContinue_ = head.version() == 11 && request.headers.get("Expect") == "100-continue";
    complete_ = parser_.is_done();
    if (parser_.content_length()) {
        contentLength_ = *parser_.content_length();
    }

    Response response;
    // Declared outside the try block so that a delay or a cut also applies to error replies. The
    // shared pointers keep the rules alive while raw pointers to them are in use below.
    std::vector<std::shared_ptr<const FaultRule>> faults;
    try {
        // Bodies must announce their length; chunked uploads are refused with 411.
        if (parser_.chunked()) {
            throw HttpError(411);
        }
        if (head.version() != 11 && head.version() != 10) {
            throw HttpError(505);
        }
        request.path = decodeTargetPath(request.target);
        // Admin requests bypass the fault rules, so a rule cannot lock out the interface that is
        // served on this listener.
        if (admin_) {
            handleAdminRequest(server_, request, response);
        } else {
            faults = server_.faults().take(request.method, request.path, request.clientId);
            request.faults = faults;
            for (const auto& rule : faults) {
                // Leaves without any reply; run() still goes on to finish(), so the client sees
                // the connection close with no response.
                if (rule->kind == FaultKind::Drop) {
                    return;
                }
            }
            // The first rule of each kind counts, and an early reply takes precedence over a plain
            // status. In both cases the route is never called.
            const FaultRule* early = nullptr;
            const FaultRule* status = nullptr;
            for (const auto& rule : faults) {
                early = rule->kind == FaultKind::EarlyReply && !early ? rule.get() : early;
                status = rule->kind == FaultKind::Status && !status ? rule.get() : status;
            }
            if (early) {
                std::vector<char> scratch(ChunkSize);
                // Consumes the requested part of the body before answering. For 100000 bytes it
                // reads 65536 and then 34464; a shorter body ends the loop sooner.
                while (bytesRead_ < early->bytes && !complete_ && !truncated_) {
                    std::size_t want = std::size_t(std::min<std::uint64_t>(scratch.size(), early->bytes - bytesRead_));
                    if (read(scratch.data(), want) == 0) {
                        break;
                    }
                }
                response.status = early->status;
                response.reason = early->text;
            } else if (status) {
                response.status = status->status;
                response.reason = status->text;
            } else {
                server_.dispatch(request, response);
            }
        }
    } catch (const HttpError& e) {
        // Starts from a fresh response, so that headers or a body the handler had already set do
        // not leak into the error reply.
        response = Response();
        response.status = e.status;
        response.reason = e.reason;
        if (!e.body.empty()) {
            response.setBody(e.body, "text/plain; charset=utf-8");
        }
        if (e.status == 401) {
            response.headers.set("WWW-Authenticate", "Basic realm=\"Kovi storage\", charset=\"UTF-8\"");
        }
    } catch (...) {
        response = Response();
        response.status = 500;
    }
    reply(response, faults);
    // Reading on after an early reply lets the client finish its write and see the reply
    // instead of a reset.
    drainBody();
    // Only after reply(), which opens the file by its path.
    if (response.file && response.removeFileAfterSend) {
        std::error_code ignored;
        std::filesystem::remove(*response.file, ignored);
    }
}

} // namespace

// Starts one accept; its completion handler starts the next, so each listener has one pending at a
// time. The handler keeps a reference to the listener, which must therefore stay at its address
// until the accept thread has ended.
void Server::Impl::accept(Listener& listener)
{
    listener.acceptor->async_accept([this, &listener](boost::system::error_code error, tcp::socket socket) {
        if (error) {
            // Closing the acceptor in stop() reports operation_aborted. Not starting another
            // accept is what lets the accept thread run out of work.
            if (error == asio::error::operation_aborted) {
                return;
            }
            // Out of descriptors and the like: try again rather than stop serving.
            accept(listener);
            return;
        }
        {
            std::unique_lock lock(connectionsMutex);
            if (stopping) {
                return;
            }
            // Over the limit, the refusal is written from the accept thread itself and no
            // connection thread is created.
            if (activeThreads >= owner.config().maxConnections) {
                lock.unlock();
                static const char busy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                boost::system::error_code ignored;
                asio::write(socket, asio::buffer(busy, sizeof busy - 1), ignored);
                socket.close(ignored);
                accept(listener);
                return;
            }
            ++activeThreads;
        }
        // Detaches the descriptor from the accept context, because the Connection registers it
        // with an io_context of its own.
        int fd = socket.release();
        bool tlsListener = listener.tls;
        bool adminListener = listener.admin;
        bool v6 = listener.v6;
        try {
            std::thread([this, fd, tlsListener, adminListener, v6] { serve(tlsListener, adminListener, v6, fd); }).detach();
        } catch (...) {
            ::close(fd);
            // No thread exists to lower the count, so it is undone here; otherwise stop() would
            // wait forever.
            std::lock_guard lock(connectionsMutex);
            --activeThreads;
            connectionsChanged.notify_all();
        }
        accept(listener);
    });
}

void Server::Impl::serve(bool tlsListener, bool adminListener, bool v6, int fd)
{
    {
        std::lock_guard lock(connectionsMutex);
        connections.insert(fd);
    }
    try {
        Connection connection(owner, *this, adminListener, tlsListener ? tls : nullptr, fd, v6);
        connection.run();
    } catch (...) {
        // Nothing may leave a connection thread.
    }
    // The Connection is already destroyed at this point. Notifying under the lock matters: once
    // the count reaches zero, stop() may return and the Impl may be destroyed.
    std::lock_guard lock(connectionsMutex);
    connections.erase(fd);
    --activeThreads;
    connectionsChanged.notify_all();
}

// Needs a data folder and creates it before the stores that live in it. Handlers are registered
// last, when accounts and tokens exist. Nothing listens until start().
Server::Server(ServerConfig config)
    : config_(std::move(config))
    , impl_(std::make_unique<Impl>(*this))
{
    if (config_.dataFolder.empty()) {
        throw std::runtime_error("the storage service needs a data folder");
    }
    std::filesystem::create_directories(config_.dataFolder);
    accounts_ = std::make_unique<AccountStore>(config_.dataFolder, clock_, config_.errorReportArea);
    tokens_ = std::make_unique<TokenStore>(config_.dataFolder / "tokens.txt");
    adminToken_ = config_.adminToken.empty() ? randomHex(16) : config_.adminToken;
    registerDavHandlers(*this);
    registerSoapHandlers(*this);
}

Server::~Server()
{
    try {
        stop();
    } catch (...) {
    }
}

// Does nothing when already running. Throws if an address is malformed, a port cannot be bound or
// plain HTTP is asked for outside loopback.
void Server::start()
{
    if (impl_->started) {
        return;
    }
    if (config_.accountsFile) {
        accounts_->loadConfig(*config_.accountsFile);
    }
    bool needTls = false;
    for (const auto& listener : config_.listeners) {
        needTls = needTls || listener.tls;
    }
    if (needTls) {
        impl_->tls = makeServerTlsContext(config_.certificateFile, config_.privateKeyFile);
    }
    auto open = [&](const std::string& address, std::uint16_t port, bool tls, bool admin) {
        boost::system::error_code error;
        auto ip = asio::ip::make_address(address, error);
        if (error) {
            throw std::runtime_error("bad listen address " + address);
        }
        if (!tls && !isLoopback(ip)) {
            throw std::runtime_error("plain HTTP is only served on loopback, not on " + address);
        }
        Impl::Listener listener;
        listener.acceptor = std::make_unique<tcp::acceptor>(impl_->acceptContext);
        tcp::endpoint endpoint(ip, port);
        listener.acceptor->open(endpoint.protocol());
        // Lets a restarted server bind its port again while old connections still linger in
        // TIME_WAIT.
        listener.acceptor->set_option(asio::socket_base::reuse_address(true));
        listener.acceptor->bind(endpoint, error);
        if (error) {
            throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + error.message());
        }
        listener.acceptor->listen(asio::socket_base::max_listen_connections);
        listener.tls = tls;
        listener.admin = admin;
        listener.v6 = ip.is_v6();
        // Asked of the socket rather than taken from the configuration, since port 0 lets the
        // system choose one.
        listener.port = listener.acceptor->local_endpoint().port();
        // URLs need brackets around an IPv6 address: "::1" becomes "[::1]".
        listener.host = ip.is_v6() ? "[" + address + "]" : address;
        impl_->listeners.push_back(std::move(listener));
    };
    for (const auto& listener : config_.listeners) {
        open(listener.address, listener.port, listener.tls, false);
    }
    if (config_.admin) {
        open("127.0.0.1", config_.adminPort, false, true);
    }
    impl_->stopping = false;
    // Accepting begins only after all listeners are in the vector; a later push_back could move
    // them and break the references held by accept().
    for (auto& listener : impl_->listeners) {
        impl_->accept(listener);
    }
    impl_->acceptThread = std::thread([this] {
        try {
            impl_->acceptContext.run();
        } catch (...) {
        }
    });
    impl_->started = true;
}

// The order matters: raise the flag and cut open connections, end the accept thread, wait for
// connection threads, then discard the listeners. Must not be called from a handler, as it would
// wait for its own thread.
void Server::stop()
{
    if (!impl_->started) {
        return;
    }
    {
        std::lock_guard lock(impl_->connectionsMutex);
        impl_->stopping = true;
        // Running connections end at their next read or write.
        for (int fd : impl_->connections) {
            ::shutdown(fd, SHUT_RDWR);
        }
        impl_->connectionsChanged.notify_all();
    }
    // The acceptors are in use on the accept thread, so they are closed there. That cancels the
    // pending accepts, run() returns and the join below completes.
    asio::post(impl_->acceptContext, [this] {
        for (auto& listener : impl_->listeners) {
            boost::system::error_code ignored;
            listener.acceptor->close(ignored);
        }
    });
    impl_->acceptThread.join();
    {
        std::unique_lock lock(impl_->connectionsMutex);
        impl_->connectionsChanged.wait(lock, [&] { return impl_->activeThreads == 0; });
    }
    impl_->listeners.clear();
    // Without this, run() would return immediately after a later start().
    impl_->acceptContext.restart();
    impl_->started = false;
}

// The index counts the listeners in configuration order without the admin one. Returns 0 for an
// index out of range or while the server is not running.
std::uint16_t Server::port(std::size_t listener) const
{
    std::size_t index = 0;
    for (const auto& l : impl_->listeners) {
        if (!l.admin && index++ == listener) {
            return l.port;
        }
    }
    return 0;
}

std::string Server::url(std::size_t listener) const
{
    std::size_t index = 0;
    for (const auto& l : impl_->listeners) {
        if (!l.admin && index++ == listener) {
            // A configured public host replaces only the host; scheme and port remain those of the
            // listener.
            std::string host = config_.publicHost.empty() ? l.host : config_.publicHost;
            return std::string(l.tls ? "https://" : "http://") + host + ":" + std::to_string(l.port);
        }
    }
    return {};
}

// The first TLS listener if there is one, otherwise the first listener. The index skips admin
// listeners in the same way url() does, so both count alike.
std::string Server::preferredUrl() const
{
    std::size_t index = 0;
    for (const auto& l : impl_->listeners) {
        if (l.admin) {
            continue;
        }
        if (l.tls) {
            return url(index);
        }
        ++index;
    }
    return url(0);
}

std::uint16_t Server::adminPort() const
{
    for (const auto& l : impl_->listeners) {
        if (l.admin) {
            return l.port;
        }
    }
    return 0;
}

std::string Server::adminUrl() const
{
    std::uint16_t p = adminPort();
    return p ? "http://127.0.0.1:" + std::to_string(p) : std::string();
}

// Fallback for a method when no path route matches. Registering a method again replaces its
// handler.
void Server::handle(const std::string& method, Handler handler, Auth auth)
{
    std::unique_lock lock(impl_->routesMutex);
    impl_->methodRoutes[method] = Impl::Route{std::move(handler), auth};
}

void Server::handlePath(const std::string& method, const std::string& path, Handler handler, Auth auth)
{
    std::unique_lock lock(impl_->routesMutex);
    // An existing pair is replaced in place and so keeps its position in the matching order.
    for (auto& [m, p, route] : impl_->pathRoutes) {
        if (m == method && p == path) {
            route = Impl::Route{std::move(handler), auth};
            return;
        }
    }
    impl_->pathRoutes.emplace_back(method, path, Impl::Route{std::move(handler), auth});
}

// Finds the route, checks credentials if the route asks for them and runs the handler. Refusals
// are thrown as HttpError, which handleRequest() turns into the reply.
void Server::dispatch(Request& request, Response& response)
{
    // A copy, so that the handler runs without the lock: a long transfer does not block
    // registration, and replacing a route does not pull it from under a running request.
    std::optional<Impl::Route> route;
    {
        std::shared_lock lock(impl_->routesMutex);
        for (const auto& [method, path, candidate] : impl_->pathRoutes) {
            if ((method == "*" || method == request.method) && path == request.path) {
                route = candidate;
                break;
            }
        }
        if (!route) {
            auto found = impl_->methodRoutes.find(request.method);
            if (found != impl_->methodRoutes.end()) {
                route = found->second;
            }
        }
    }
    if (!route) {
        throw HttpError(501);
    }
    // Missing, malformed and wrong credentials all give the same 401. Only a caller who has
    // authenticated learns that the account is locked.
    if (route->auth == Auth::Basic) {
        auto credentials = parseBasicAuthorization(request.header("Authorization"));
        auto account = credentials ? accounts_->authenticate(credentials->first, credentials->second) : nullptr;
        if (!account) {
            throw HttpError(401);
        }
        if (account->info().locked) {
            throw HttpError(403, "Account Locked");
        }
        request.account = account;
    }
    route->handler(request, response);
}

} // namespace StorageServer
