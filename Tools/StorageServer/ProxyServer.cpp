/*
 * Runs a small forward HTTP proxy that listens on loopback and connects to loopback targets only.
 * Each accepted connection becomes a Session, which reads one request head, then either opens a
 * CONNECT tunnel or sends the rewritten head to the origin, and from there copies bytes both ways
 * until both sides have finished. All handlers run on one thread, so a Session needs no lock; the
 * atomics in Impl are what other threads read or set. A Session lives as long as some pending
 * handler holds its shared pointer. start() works once, and stop() joins the thread before it
 * destroys the acceptor and the context.
 */
#include "Tools/StorageServer/ProxyServer.h"

// Boost 1.74's asio uses std::exchange without including <utility> in C++20 mode.
#include <utility>

#include <boost/asio.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace StorageServer {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct ProxyServer::Impl {
    // refuseConnect is read from `options`, not from the moved-from parameter, so `options` must
    // stay declared first.
    explicit Impl(ProxyOptions opts) : options(std::move(opts)), refuseConnect(options.refuseConnect) {}

    void accept();

    ProxyOptions options;
    // A copy of the option that can be switched while the proxy runs; it is read once for each
    // CONNECT request.
    std::atomic<bool> refuseConnect;
    std::atomic<std::uint64_t> forwarded{0};
    std::atomic<std::uint64_t> tunnelled{0};
    std::atomic<std::uint64_t> refused{0};
    // Sessions alive now, including those that are only being refused.
    std::atomic<std::size_t> active{0};
    // 0 until start() has bound the acceptor; stop() leaves it as it is.
    std::uint16_t boundPort = 0;

    std::mutex mutex;
    // Not reset by stop(), so a stopped proxy cannot be started again.
    bool started = false;
    bool stopped = false;
    // Destroyed in stop(): the acceptor first, then the context, whose destruction releases the
    // handlers and with them every session and its sockets.
    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread thread;
};

namespace {

bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts are needed because std::tolower is undefined for negative values, which
               // a plain char may hold.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

struct Target {
    asio::ip::address address;
    std::uint16_t port = 0;
};

// Thrown by the parsing and start functions and turned into a reply by onHead(). `reason` must
// point to text that outlives the throw, such as a literal.
struct ProxyRefusal {
    int status;
    const char* reason;
};

constexpr ProxyRefusal BadRequest{400, "Bad Request"};
constexpr ProxyRefusal Forbidden{403, "Forbidden"};

// "host:port", "host", "[::1]:port"; only loopback hosts are resolved, without DNS.
Target parseAuthority(std::string_view authority, std::optional<std::uint16_t> defaultPort)
{
    // An '@' would mean user information before the host, which is not accepted here.
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        throw BadRequest;
    std::string_view host;
    std::string_view portText;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            throw BadRequest;
        // For "[::1]:8080" the host is "::1" and the rest is ":8080". The brackets keep the colons
        // of the address apart from the one before the port.
        host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                throw BadRequest;
            portText = rest.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos)
            portText = authority.substr(colon + 1);
    }
    Target target;
    // An empty port, as in "localhost:", counts as none. A forward request then gets 80, while
    // CONNECT passes no default and is answered with 400.
    if (portText.empty()) {
        if (!defaultPort)
            throw BadRequest;
        target.port = *defaultPort;
    } else {
        // Five digits at most keep std::stoul from overflowing; values such as 99999 still get
        // through here and are stopped by the range check.
        if (portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
            throw BadRequest;
        const unsigned long port = std::stoul(std::string(portText));
        if (port == 0 || port > 65535)
            throw BadRequest;
        target.port = static_cast<std::uint16_t>(port);
    }
    if (equalsNoCase(host, "localhost")) {
        target.address = asio::ip::address_v4::loopback();
        return target;
    }
    boost::system::error_code ec;
    target.address = asio::ip::make_address(std::string(host), ec);
    if (ec)
        throw Forbidden; // a name we would have to look up: never outside the machine
    if (!target.address.is_loopback())
        throw Forbidden;
    return target;
}

struct RequestHead {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers; // raw name, raw value
};

constexpr std::size_t MaxHeaderLines = 200;

RequestHead parseHead(std::string_view text)
{
    RequestHead head;
    // Cuts the next line off the front of `text` and drops its line end. Without a further line
    // end it takes all that is left, so the header loop always comes to an end.
    auto nextLine = [&text]() {
        const auto end = text.find("\r\n");
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
        return line;
    };
    const std::string_view requestLine = nextLine();
    const auto firstBlank = requestLine.find(' ');
    const auto secondBlank = requestLine.find(' ', firstBlank == std::string_view::npos ? 0 : firstBlank + 1);
    if (firstBlank == std::string_view::npos || secondBlank == std::string_view::npos ||
        requestLine.find(' ', secondBlank + 1) != std::string_view::npos)
        throw BadRequest;
    head.method = requestLine.substr(0, firstBlank);
    head.target = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
    head.version = requestLine.substr(secondBlank + 1);
    if (head.method.empty() || head.target.empty() || !head.version.starts_with("HTTP/1."))
        throw BadRequest;
    for (char c : head.method) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            throw BadRequest;
    }
    while (!text.empty()) {
        const std::string_view line = nextLine();
        // The empty line marks the end of the head.
        if (line.empty())
            break;
        const auto colon = line.find(':');
        // An empty name, a line without a colon and a 201st header are all answered with 400.
        if (colon == std::string_view::npos || colon == 0 || head.headers.size() == MaxHeaderLines)
            throw BadRequest;
        // The value keeps its leading blank: "Host: a" is stored as "Host" and " a".
        // startForward() can therefore join the two with a bare colon and get the same line back.
        head.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    return head;
}

// Hop-by-hop headers of the client's connection to us; the proxy speaks one request per
// connection to the origin and says so itself.
bool isHopByHop(std::string_view name)
{
    return equalsNoCase(name, "Connection") || equalsNoCase(name, "Proxy-Connection") ||
           equalsNoCase(name, "Keep-Alive") || equalsNoCase(name, "Proxy-Authorization") ||
           equalsNoCase(name, "Proxy-Authenticate") || equalsNoCase(name, "TE") ||
           equalsNoCase(name, "Upgrade");
}

// One client connection from its head to its close. The phases run from Head through Connecting to
// Splicing, and a refusal or closeAll() leads to Closing. Handlers must capture
// shared_from_this(), because nothing else keeps the object alive, and they check closed_ first,
// since closing a socket still lets its cancelled handlers run.
class Session : public std::enable_shared_from_this<Session> {
public:
    // client_ must stay declared before upstream_ and watchdog_, which take their executor from
    // it. `socket` itself is already moved from at that point.
    Session(ProxyServer::Impl& owner, tcp::socket socket)
        : owner_(owner), client_(std::move(socket)), upstream_(client_.get_executor()),
          head_(owner.options.maxHeadBytes), watchdog_(client_.get_executor())
    {
        ++owner_.active;
    }

    // Also runs when stop() destroys the context with handlers still pending, so Impl has to be
    // alive then.
    ~Session() { --owner_.active; }

    void start(bool overLimit)
    {
        // The deadline must be set before watch(), which would otherwise arm the timer with a time
        // already past and close the session at once.
        touch(owner_.options.idleTimeout);
        watch();
        // Refused without reading the request; refuse() still drains what the client sends.
        if (overLimit) {
            refuse(503, "Service Unavailable");
            return;
        }
        // n counts the bytes up to and including the blank line. The buffer may hold more than
        // that, namely the start of a body or of tunnel data.
        asio::async_read_until(client_, head_, "\r\n\r\n",
                               [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                   self->onHead(ec, n);
                               });
    }

private:
    enum class Phase { Head, Connecting, Splicing, Closing };

    // Changes only the stored time, not the running timer; watch() looks at the new value when it
    // wakes.
    void touch(std::chrono::milliseconds limit) { deadline_ = Clock::now() + limit; }

    void watch()
    {
        watchdog_.expires_at(deadline_);
        watchdog_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->closed_)
                return;
            // The deadline moved while the timer ran. With a limit of 30 s, armed at 0 and touched
            // at 20, the timer wakes at 30, finds a deadline of 50 and waits again. Ordinary
            // traffic thus never has to cancel the timer.
            if (Clock::now() < self->deadline_) {
                self->watch();
                return;
            }
            if (self->phase_ == Phase::Connecting) {
                // Closing the socket makes the pending connect finish with an error, and this flag
                // lets its handler answer 504 instead of 502. The session stays open for that
                // reply, so the watchdog is armed again.
                self->connectTimedOut_ = true;
                boost::system::error_code ignored;
                self->upstream_.close(ignored);
                self->touch(self->owner_.options.idleTimeout);
                self->watch();
                return;
            }
            self->closeAll();
        });
    }

    void closeAll()
    {
        if (closed_)
            return;
        // Set before the closes, so that handlers they cancel return early and further calls do
        // nothing. The session is destroyed once the last of these handlers has let go of it.
        closed_ = true;
        phase_ = Phase::Closing;
        boost::system::error_code ignored;
        client_.close(ignored);
        upstream_.close(ignored);
        watchdog_.cancel();
    }

    void onHead(const boost::system::error_code& ec, std::size_t n)
    {
        if (closed_)
            return;
        if (ec) {
            if (ec == asio::error::not_found) // head larger than the buffer may hold
                refuse(431, "Request Header Fields Too Large");
            else
                closeAll(); // a probe that connects and closes, or a reset
            return;
        }
        touch(owner_.options.idleTimeout);
        const std::string text(asio::buffers_begin(head_.data()), asio::buffers_begin(head_.data()) + n);
        // Removes just the head; sendThenSplice() picks up what stays behind.
        head_.consume(n);
        // The refusals are thrown before any connect has begun, so refuse() can take over the
        // connection with no other operation pending.
        try {
            const RequestHead head = parseHead(text);
            if (head.method == "CONNECT")
                startTunnel(head);
            else
                startForward(head);
        } catch (const ProxyRefusal& refusal) {
            refuse(refusal.status, refusal.reason);
        }
    }

    void startTunnel(const RequestHead& head)
    {
        // Checked before the target, so every CONNECT gets 403 while this is set. Tunnels already
        // open go on.
        if (owner_.refuseConnect.load())
            throw Forbidden;
        const Target target = parseAuthority(head.target, std::nullopt);
        connect(target, [self = shared_from_this()] {
            // Counted and confirmed only after the connect succeeded; until then a failure can
            // still be reported as 502 or 504.
            ++self->owner_.tunnelled;
            self->sendThenSplice("HTTP/1.1 200 Connection established\r\n\r\n", true);
        });
    }

    void startForward(const RequestHead& head)
    {
        constexpr std::string_view scheme = "http://";
        if (!startsWithNoCase(head.target, scheme))
            throw BadRequest; // origin form or https: not a request for a forward proxy
        std::string_view rest = std::string_view(head.target).substr(scheme.size());
        const auto pathStart = rest.find_first_of("/?#");
        const std::string_view authority = rest.substr(0, pathStart);
        std::string path = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
        if (path.front() == '#')
            path = "/";
        else if (path.front() == '?')
            path.insert(path.begin(), '/');
        const auto fragment = path.find('#');
        if (fragment != std::string::npos)
            path.erase(fragment);
        const Target target = parseAuthority(authority, std::uint16_t(80));

        std::string out = head.method + " " + path + " " + head.version + "\r\n";
        for (const auto& [name, value] : head.headers) {
            if (!isHopByHop(name))
                out += name + ":" + value + "\r\n";
        }
        // The bytes after this head are copied unparsed, so a second request on the connection
        // could not be rewritten. Asking the origin to close after its reply ends the exchange
        // after one.
        out += "Connection: close\r\n\r\n";
        outgoing_ = std::move(out);
        connect(target, [self = shared_from_this()] {
            ++self->owner_.forwarded;
            self->sendThenSplice({}, false);
        });
    }

    template <class OnConnected>
    void connect(const Target& target, OnConnected onConnected)
    {
        // Tells the watchdog to end the connect attempt rather than the whole session when the
        // time runs out.
        phase_ = Phase::Connecting;
        touch(owner_.options.connectTimeout);
        upstream_.async_connect(tcp::endpoint(target.address, target.port),
                                [self = shared_from_this(), onConnected](const boost::system::error_code& ec) {
                                    if (self->closed_)
                                        return;
                                    if (ec) {
                                        if (self->connectTimedOut_)
                                            self->refuse(504, "Gateway Timeout");
                                        else
                                            self->refuse(502, "Bad Gateway");
                                        return;
                                    }
                                    self->phase_ = Phase::Splicing;
                                    self->touch(self->owner_.options.idleTimeout);
                                    onConnected();
                                });
    }

    // Writes the proxy's reply to the client (tunnel) or the rewritten head to the origin
    // (forward), then the bytes the client already sent after its head, then splices.
    void sendThenSplice(std::string toClient, bool tunnel)
    {
        std::string pending(asio::buffers_begin(head_.data()), asio::buffers_end(head_.data()));
        head_.consume(head_.size());
        if (tunnel) {
            // In a tunnel these early bytes belong to the target, but they wait until the client
            // has its 200.
            outgoing_ = std::move(pending);
            // The handler shares ownership of the text, since async_write only refers to the
            // buffer and needs it until the write is done.
            auto reply = std::make_shared<std::string>(std::move(toClient));
            asio::async_write(client_, asio::buffer(*reply),
                              [self = shared_from_this(), reply](const boost::system::error_code& ec, std::size_t) {
                                  if (ec || self->closed_)
                                      return self->closeAll();
                                  self->writeOutgoingThenSplice();
                              });
            return;
        }
        // Sent in one write with the head, and before any pump runs, so later bytes from the
        // client cannot overtake them.
        outgoing_ += pending;
        writeOutgoingThenSplice();
    }

    void writeOutgoingThenSplice()
    {
        // The usual case for a tunnel whose client waited for the 200.
        if (outgoing_.empty()) {
            splice();
            return;
        }
        // outgoing_ is a member so that it outlives this call; it must not be changed until the
        // handler runs.
        asio::async_write(upstream_, asio::buffer(outgoing_),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              if (ec || self->closed_)
                                  return self->closeAll();
                              self->outgoing_.clear();
                              // Frees the memory, as the string is not used again while the
                              // session may stay open for long.
                              self->outgoing_.shrink_to_fit();
                              self->splice();
                          });
    }

    void splice()
    {
        // Set before the pumps start, since each of them lowers it once when its side reaches the
        // end.
        openPumps_ = 2;
        pump(client_, upstream_, toUpstream_);
        pump(upstream_, client_, toClient_);
    }

    // Reads a block, writes it out in full and only then reads again, so a slow receiver slows the
    // sender and at most one buffer is held per direction. The references stay valid because they
    // name members of the session that `self` keeps alive.
    void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buffer)
    {
        from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer](
                                                       const boost::system::error_code& ec, std::size_t n) {
            if (self->closed_)
                return;
            // Data comes first; an end or an error shows up again at the next read.
            if (n > 0) {
                self->touch(self->owner_.options.idleTimeout);
                asio::async_write(to, asio::buffer(buffer.data(), n),
                                  [self, &from, &to, &buffer](const boost::system::error_code& writeError, std::size_t) {
                                      if (self->closed_)
                                          return;
                                      if (writeError)
                                          return self->closeAll();
                                      self->touch(self->owner_.options.idleTimeout);
                                      self->pump(from, to, buffer);
                                  });
                return;
            }
            if (ec != asio::error::eof)
                return self->closeAll();
            // Pass the half close on; the other direction may still be carrying the reply.
            boost::system::error_code ignored;
            // When the client has finished sending, the origin sees the end of input here, yet its
            // reply still flows through the other pump. The second end brings openPumps_ to 0 and
            // closes both sockets.
            to.shutdown(tcp::socket::shutdown_send, ignored);
            if (--self->openPumps_ == 0)
                self->closeAll();
        });
    }

    // Answers with a status of the proxy's own and closes. The rest of the client's request is
    // read and dropped first, so that closing does not reset the connection before the client
    // has read the answer.
    void refuse(int status, const char* reason)
    {
        // Counts every reply the proxy makes up itself, so 431, 502, 503 and 504 are included as
        // well as 400 and 403.
        ++owner_.refused;
        // Takes the watchdog out of its connect handling, so that its next expiry closes the
        // session.
        phase_ = Phase::Closing;
        boost::system::error_code ignored;
        upstream_.close(ignored);
        auto reply = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(status) + " " + reason +
                                                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        touch(owner_.options.connectTimeout);
        asio::async_write(client_, asio::buffer(*reply),
                          [self = shared_from_this(), reply](const boost::system::error_code& ec, std::size_t) {
                              if (ec || self->closed_)
                                  return self->closeAll();
                              boost::system::error_code ignoredError;
                              // Ends the sending side only: the client can read the reply to its
                              // end while drain() still takes in its data.
                              self->client_.shutdown(tcp::socket::shutdown_send, ignoredError);
                              self->drain();
                          });
    }

    void drain()
    {
        // Borrows the pump buffer, which is free because refuse() is only called before splice().
        // The deadline is not moved here, so a client that keeps sending cannot hold the session
        // open for good.
        client_.async_read_some(asio::buffer(toUpstream_),
                                [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                    if (ec || self->closed_)
                                        return self->closeAll();
                                    self->drain();
                                });
    }

    ProxyServer::Impl& owner_;
    tcp::socket client_;
    tcp::socket upstream_;
    asio::streambuf head_;
    asio::steady_timer watchdog_;
    Clock::time_point deadline_;
    // The watchdog only asks whether this is Connecting.
    Phase phase_ = Phase::Head;
    bool closed_ = false;
    bool connectTimedOut_ = false;
    int openPumps_ = 0;
    // Bytes for the origin that must be written before the pumps start: the rewritten head, early
    // client data, or both.
    std::string outgoing_;
    std::array<char, 16384> toUpstream_{};
    std::array<char, 16384> toClient_{};
};

} // namespace

void ProxyServer::Impl::accept()
{
    acceptor->async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        if (ec) {
            // Both cases mean the acceptor is closed, so no further accept is started.
            if (ec == asio::error::operation_aborted || !acceptor->is_open())
                return;
            accept(); // e.g. too many open files: keep serving the connections we have
            return;
        }
        // Taken before the new session counts itself: with a limit of 100 and 100 alive, the next
        // one gets 503. Sessions being refused take up room too.
        const bool overLimit = active.load() >= options.maxConnections;
        std::make_shared<Session>(*this, std::move(socket))->start(overLimit);
        accept();
    });
}

ProxyServer::ProxyServer(ProxyOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

ProxyServer::~ProxyServer()
{
    // The thread works on Impl through a raw pointer, so it has to be joined before Impl can go.
    stop();
}

void ProxyServer::start()
{
    std::lock_guard lock(impl_->mutex);
    if (impl_->started)
        throw std::runtime_error("proxy already started");
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(impl_->options.listenAddress, ec);
    // Only literal addresses are parsed, so "localhost" is refused here although it is accepted as
    // a target.
    if (ec || !address.is_loopback())
        throw std::runtime_error("the proxy listens on loopback only");
    impl_->io = std::make_unique<asio::io_context>(1);
    impl_->acceptor = std::make_unique<tcp::acceptor>(*impl_->io);
    const tcp::endpoint endpoint(address, impl_->options.port);
    impl_->acceptor->open(endpoint.protocol());
    impl_->acceptor->set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor->bind(endpoint, ec);
    if (ec)
        throw std::runtime_error("proxy cannot bind: " + ec.message());
    impl_->acceptor->listen(asio::socket_base::max_listen_connections);
    // Read back from the socket, because with port 0 the system picks a free one.
    impl_->boundPort = impl_->acceptor->local_endpoint().port();
    impl_->started = true;
    // Queued before the thread starts, since run() would return at once if it had nothing to wait
    // for.
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] {
        for (;;) {
            try {
                // Returns after stop() has stopped the context. After an exception run() may be
                // called again, and the loop then goes on with the remaining handlers.
                impl->io->run();
                return;
            } catch (...) {
                // A handler failing (out of memory) must not end the proxy thread.
            }
        }
    });
}

void ProxyServer::stop()
{
    std::lock_guard lock(impl_->mutex);
    // Makes a second call, or one without a start, do nothing; the destructor relies on this after
    // an explicit stop().
    if (!impl_->started || impl_->stopped)
        return;
    impl_->stopped = true;
    impl_->io->stop();
    // The mutex is held while joining. That cannot deadlock as long as no handler takes it, so
    // handlers must keep away from it.
    if (impl_->thread.joinable())
        impl_->thread.join();
    // Reset only after the join, because accept handlers use the acceptor. Destroying the context
    // then drops the sessions still open, without a reply to their clients.
    impl_->acceptor.reset();
    impl_->io.reset();
}

std::uint16_t ProxyServer::port() const
{
    return impl_->boundPort;
}

std::string ProxyServer::url() const
{
    const std::string& host = impl_->options.listenAddress;
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(impl_->boundPort);
}

void ProxyServer::setRefuseConnect(bool refuse)
{
    // Affects CONNECT requests handled from now on.
    impl_->refuseConnect = refuse;
}

bool ProxyServer::refusesConnect() const
{
    return impl_->refuseConnect.load();
}

ProxyCounters ProxyServer::counters() const
{
    // Three separate loads, so under traffic the values need not belong to the same moment.
    return {impl_->forwarded.load(), impl_->tunnelled.load(), impl_->refused.load()};
}

} // namespace StorageServer
