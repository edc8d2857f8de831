/*
 * Drives ProxyServer over real loopback sockets: raw request text goes to the proxy, and the
 * checks compare the reply with what a small origin server behind it received. The fixture gives a
 * test a started proxy with short timeouts and a fresh origin; tests that need a connection limit,
 * a stop or a full TestServer build their own. The proxy's counters show whether a request was
 * forwarded, tunnelled or refused where the reply alone would not tell. The last two tests run the
 * curl command through the shell and so need it on the PATH.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <tuple>

#include "Tools/StorageServer/ProxyServer.h"
#include "Tools/StorageServer/TestCertificates.h"
#include "Tools/StorageServer/tests/TestServer.h"

namespace StorageServer::Testing {

namespace {

// A bare origin server: answers each request with "saw:<request line>" and remembers the
// request head and body exactly as they arrived, so a test sees what the proxy sent on.
class Origin {
public:
    // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
    // back. The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns and waits in the backlog until serve() accepts it.
    Origin()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the listener is closed, so serve() never polls a closed
    // descriptor. An idle serve() sees the flag within about 50 ms; one still inside answer()
    // first has to finish with its client.
    ~Origin()
    {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    // Returns a copy made under the lock, because the serving thread overwrites last_ with each
    // complete request.
    std::string lastRequest()
    {
        std::lock_guard lock(mutex_);
        return last_;
    }
    // Counts requests that arrived whole. A connection that closes or falls silent earlier is not
    // counted, so opening and dropping a tunnel leaves this unchanged.
    int requests() const { return count_.load(); }

private:
    // Serves one connection at a time on the single thread; further clients wait in the listen
    // backlog until answer() returns.
    void serve()
    {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms limit is what lets the loop look at stop_ while no client comes.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            answer(fd);
            ::close(fd);
        }
    }

    // Collects bytes until the head and the announced body are complete, then records them and
    // replies. With a head whose blank line starts at offset 200 and "Content-Length: 5", wanted
    // becomes 200 + 4 + 5 = 209, and reading ends once 209 bytes are in.
    void answer(int fd)
    {
        std::string data;
        char buffer[4096];
        // npos means the length is not known yet. It is worked out once, when the blank line has
        // arrived, and then kept.
        std::size_t wanted = std::string::npos;
        while (data.size() < (1u << 20)) {
            const auto headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos && wanted == std::string::npos) {
                std::size_t length = 0;
                // The header is matched in exactly this spelling. A match behind the end of the
                // head belongs to the body and is ignored, and without a match the body counts as
                // empty.
                const auto at = data.find("Content-Length: ");
                if (at != std::string::npos && at < headEnd)
                    length = std::stoul(data.substr(at + 16));
                wanted = headEnd + 4 + length;
            }
            if (wanted != std::string::npos && data.size() >= wanted)
                break;
            pollfd p{fd, POLLIN, 0};
            // Five seconds of silence gives the client up without a reply, so a stuck test does
            // not hang on this thread.
            if (::poll(&p, 1, 5000) <= 0)
                return;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            data.append(buffer, std::size_t(n));
        }
        {
            // Recorded and counted before the reply is sent, so a test that has read its reply
            // finds its own request in lastRequest() and requests().
            std::lock_guard lock(mutex_);
            last_ = data;
        }
        ++count_;
        const std::string body = "saw:" + data.substr(0, data.find("\r\n"));
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::mutex mutex_;
    std::string last_;
    std::thread thread_;
};

// A port nothing listens on: bound, never listening, closed at the end of the test.
class DeadPort {
public:
    // Keeping the socket bound stops the kernel from giving the port to someone else during the
    // test, while the missing listen() makes connection attempts fail.
    DeadPort()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~DeadPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// SetUp starts the proxy once both members exist. Members are destroyed in reverse order, so the
// origin's thread has ended before the proxy is destroyed.
struct ProxyFixture : ::testing::Test {
    void SetUp() override { proxy.start(); }

    // The lambda is called on the spot to turn adjusted options into a constructor argument. The
    // 800 ms idle time lets the stalled-client test see its connection closed well within its 8 s
    // limit.
    ProxyServer proxy{[] {
        ProxyOptions options;
        options.idleTimeout = std::chrono::milliseconds(800);
        options.connectTimeout = std::chrono::milliseconds(2000);
        return options;
    }()};
    Origin origin;
};

// Uses the numeric loopback address, so the proxy's refusal of names that would need DNS does not
// come into play.
std::string originAuthority(const Origin& origin)
{
    return "127.0.0.1:" + std::to_string(origin.port());
}

} // namespace

// The target must reach the origin byte for byte apart from the removed scheme and authority. %2D
// is an escaped hyphen that needs no escaping, so a proxy that decoded and encoded the path again
// would turn it into "-" and fail here.
TEST_F(ProxyFixture, AbsoluteFormIsSentOnInOriginFormWithItsBody)
{
    const HttpReply reply = rawExchange(proxy.port(),
        "PUT http://" + originAuthority(origin) + "/a%20b/c%2Dd.txt?x=1 HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\nProxy-Connection: keep-alive\r\nX-Varqo-ClientId: C1\r\n"
        "Content-Length: 5\r\n\r\nhello");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "saw:PUT /a%20b/c%2Dd.txt?x=1 HTTP/1.1");

    const std::string seen = origin.lastRequest();
    EXPECT_NE(seen.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\nX-Varqo-ClientId: C1\r\n"), std::string::npos) << seen;
    // The client sent no Connection header, so this one comes from the proxy. The leading \r\n in
    // the pattern ties it to the start of a header line, so that "Proxy-Connection: close" could
    // not satisfy it.
    EXPECT_NE(seen.find("\r\nConnection: close\r\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Proxy-Connection"), std::string::npos) << seen;
    EXPECT_TRUE(seen.ends_with("\r\n\r\nhello")) << seen;
    EXPECT_EQ(proxy.counters().forwarded, 1u);
}

TEST_F(ProxyFixture, AbsoluteFormWithoutPathOrPortDefaults)
{
    // Host without port means 80, which nobody serves here: the proxy must still parse it.
    HttpReply reply = rawExchange(proxy.port(), "GET http://" + originAuthority(origin) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.body, "saw:GET / HTTP/1.1");
    reply = rawExchange(proxy.port(), "GET http://" + originAuthority(origin) + "?q HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.body, "saw:GET /?q HTTP/1.1");
    reply = rawExchange(proxy.port(), "OPTIONS HTTP://localhost:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.body, "saw:OPTIONS / HTTP/1.1");
}

TEST_F(ProxyFixture, ConnectOpensATunnelAsTheClientAsksForIt)
{
    // The client's exact tunnel request: HTTP/1.0 and no headers.
    const int fd = connectLoopback(proxy.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "CONNECT " + originAuthority(origin) + " HTTP/1.0\r\n\r\n"));
    std::string head;
    char c;
    // Reads byte by byte so that nothing behind the blank line is taken out of the stream. The
    // 1000-byte cap and the check on recv end the loop when no complete head comes.
    while (!head.ends_with("\r\n\r\n") && head.size() < 1000 && ::recv(fd, &c, 1, 0) == 1)
        head += c;
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;

    // From here on the proxy only relays: the request is already in origin form and must come back
    // in the "saw:" line unchanged.
    ASSERT_TRUE(sendAll(fd, "GET /inside HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const HttpReply reply = parseReply(readUntilClose(fd, std::chrono::milliseconds(5000)));
    ::close(fd);
    EXPECT_EQ(reply.body, "saw:GET /inside HTTP/1.1");
    EXPECT_EQ(proxy.counters().tunnelled, 1u);
}

// The head and the first tunnelled bytes leave in one send, so the proxy may receive both in one
// read. Whatever it read beyond the blank line has to go to the origin once the tunnel stands.
TEST_F(ProxyFixture, BytesSentRightAfterTheConnectHeadAreNotLost)
{
    const HttpReply reply = rawExchange(proxy.port(),
        "CONNECT " + originAuthority(origin) + " HTTP/1.0\r\n\r\nGET /eager HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    // The first head in the stream is the proxy's own 200, so the origin's reply, head included,
    // counts as body here. That is why the text is searched for and not compared whole.
    EXPECT_NE(reply.body.find("saw:GET /eager HTTP/1.1"), std::string::npos) << reply.raw;
}

// Switches refusal on and off while the proxy runs, showing that the setting applies to later
// connections without a restart and leaves plain forwarding alone.
TEST_F(ProxyFixture, RefusingConnectAnswers403AndClosesButStillForwards)
{
    proxy.setRefuseConnect(true);
    const HttpReply refused = rawExchange(proxy.port(), "CONNECT " + originAuthority(origin) + " HTTP/1.0\r\n\r\n",
        std::chrono::milliseconds(5000));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "");
    // Has to be checked before the forwarded request below, which raises the count.
    EXPECT_EQ(origin.requests(), 0);

    const HttpReply forwarded = rawExchange(proxy.port(), "GET http://" + originAuthority(origin) + "/x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(forwarded.body, "saw:GET /x HTTP/1.1");

    proxy.setRefuseConnect(false);
    const HttpReply tunnel = rawExchange(proxy.port(),
        "CONNECT " + originAuthority(origin) + " HTTP/1.0\r\n\r\nGET /y HTTP/1.1\r\n\r\n");
    EXPECT_NE(tunnel.body.find("saw:GET /y"), std::string::npos) << tunnel.raw;
}

TEST_F(ProxyFixture, RequestsItMustNotServeAreRefused)
{
    // Carries the origin's real port, so a request that slipped through would reach a listening
    // server and show up in requests().
    const std::string origin80 = originAuthority(origin);
    // The 403 group is well formed but names a forbidden destination; the 400 group fails in
    // parsing. Among the latter, port 0 and 99999 lie outside 1 to 65535, "8x" has a trailing
    // letter, the doubled space leaves an empty target, and "<" is not allowed in a method name.
    // The 40000-byte header exceeds what the proxy accepts as a head, hence 431.
    const struct {
        std::string request;
        int status;
    } cases[] = {
        // Never a way off the machine: other addresses and names that would need DNS.
        {"GET http://10.1.2.3:80/ HTTP/1.1\r\n\r\n", 403},
        {"GET http://example.test/ HTTP/1.1\r\n\r\n", 403},
        {"CONNECT 192.0.2.1:443 HTTP/1.0\r\n\r\n", 403},
        {"CONNECT example.test:443 HTTP/1.0\r\n\r\n", 403},
        {"CONNECT [2001:db8::1]:443 HTTP/1.0\r\n\r\n", 403},
        // Not proxy requests, or not well-formed ones.
        {"GET / HTTP/1.1\r\n\r\n", 400},
        {"GET https://" + origin80 + "/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://user:pw@" + origin80 + "/ HTTP/1.1\r\n\r\n", 400},
        {"CONNECT 127.0.0.1 HTTP/1.0\r\n\r\n", 400},
        {"CONNECT 127.0.0.1:0 HTTP/1.0\r\n\r\n", 400},
        {"CONNECT 127.0.0.1:99999 HTTP/1.0\r\n\r\n", 400},
        {"CONNECT 127.0.0.1:8x HTTP/1.0\r\n\r\n", 400},
        {"CONNECT [::1 HTTP/1.0\r\n\r\n", 400},
        {"GET http://" + origin80 + "/ FTP/1.0\r\n\r\n", 400},
        {"GET  http://" + origin80 + "/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://" + origin80 + "/ HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
        {"G<T http://" + origin80 + "/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://" + origin80 + "/ HTTP/1.1\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        const HttpReply reply = rawExchange(proxy.port(), c.request, std::chrono::milliseconds(5000));
        EXPECT_EQ(reply.status, c.status) << c.request.substr(0, 80);
    }
    EXPECT_EQ(origin.requests(), 0);
    // The fixture's proxy is new for this test, so the counter starts at zero and must match the
    // table: 400, 403 and 431 all count as refused.
    EXPECT_EQ(proxy.counters().refused, std::size(cases));
}

// Forwarding and tunnelling each connect to the target on their own behalf, so both are tried
// against a port that refuses connections.
TEST_F(ProxyFixture, AnOriginThatDoesNotAnswerGives502)
{
    DeadPort dead;
    const std::string authority = "127.0.0.1:" + std::to_string(dead.port());
    EXPECT_EQ(rawExchange(proxy.port(), "GET http://" + authority + "/ HTTP/1.1\r\n\r\n").status, 502);
    EXPECT_EQ(rawExchange(proxy.port(), "CONNECT " + authority + " HTTP/1.0\r\n\r\n").status, 502);
}

TEST_F(ProxyFixture, ProbesAndStalledClientsDoNotStopIt)
{
    // The client's reachability probe: connect, send nothing, close.
    for (int i = 0; i < 5; ++i) {
        const int fd = connectLoopback(proxy.port());
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // A client that sends half a head and then nothing is closed after the idle time; others
    // are served meanwhile.
    const int stalled = connectLoopback(proxy.port());
    // The head stops in the middle of the version, so the proxy has to keep waiting for more while
    // the complete request below is served.
    ASSERT_TRUE(sendAll(stalled, "GET http://" + originAuthority(origin) + "/ HT"));
    EXPECT_EQ(rawExchange(proxy.port(), "GET http://" + originAuthority(origin) + "/ok HTTP/1.1\r\n\r\n").body,
        "saw:GET /ok HTTP/1.1");
    // An empty result means the proxy closed the connection without sending an error reply. The 8
    // s limit is ten times the idle time.
    EXPECT_EQ(readUntilClose(stalled, std::chrono::milliseconds(8000)), "");
    ::close(stalled);
}

// Fills both slots with open tunnels, so that a third connection finds none free. The limit
// belongs to the options given at construction, which is why the fixture is not used.
TEST(ProxyServer, ConnectionsBeyondTheLimitAre503)
{
    Origin origin;
    ProxyOptions options;
    options.maxConnections = 2;
    ProxyServer proxy(options);
    proxy.start();
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connectLoopback(proxy.port()));
        ASSERT_TRUE(sendAll(held.back(), "CONNECT " + originAuthority(origin) + " HTTP/1.0\r\n\r\n"));
        char buffer[64];
        // Waiting for the CONNECT reply makes sure that the proxy has taken the connection in
        // before the next one comes. The origin is still busy with the first tunnel when the
        // second opens, but the kernel completes that connection from the backlog.
        ASSERT_GT(::recv(held.back(), buffer, sizeof buffer, 0), 0);
    }
    EXPECT_EQ(rawExchange(proxy.port(), "GET http://" + originAuthority(origin) + "/ HTTP/1.1\r\n\r\n").status, 503);
    for (int fd : held)
        ::close(fd);
    // Freed slots are served again (the proxy notices the closes asynchronously).
    int status = 0;
    // Up to 50 attempts with 20 ms between them allow about a second plus the exchanges
    // themselves; the loop ends at the first 200.
    for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
        status = rawExchange(proxy.port(), "GET http://" + originAuthority(origin) + "/ HTTP/1.1\r\n\r\n").status;
        if (status != 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, 200);
}

// Covers the life cycle: the url of a started proxy, a stop with a tunnel open, a repeated stop,
// and a listen address that start() rejects.
TEST(ProxyServer, StopClosesOpenTunnelsAndRefusesOnlyLoopbackListeners)
{
    Origin origin;
    ProxyServer proxy;
    proxy.start();
    EXPECT_EQ(proxy.url(), "http://127.0.0.1:" + std::to_string(proxy.port()));
    const int fd = connectLoopback(proxy.port());
    ASSERT_TRUE(sendAll(fd, "CONNECT " + originAuthority(origin) + " HTTP/1.0\r\n\r\n"));
    char buffer[64];
    ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
    proxy.stop();
    // The reply to CONNECT was consumed above, so nothing more may arrive before the close.
    EXPECT_EQ(readUntilClose(fd, std::chrono::milliseconds(3000)), "");
    ::close(fd);
    // port() is still asked after the stop; a connection attempt to it has to fail because the
    // listener is gone.
    EXPECT_LT(connectLoopback(proxy.port()), 0);
    proxy.stop();

    ProxyOptions outside;
    // This address would accept connections from other machines. The proxy object can be built
    // with it, and the exception comes from start().
    outside.listenAddress = "0.0.0.0";
    ProxyServer open(outside);
    EXPECT_THROW(open.start(), std::runtime_error);
}

namespace {

// curl as a client that uses the proxy: POSTs an anonymous getClientParameters to `endpoint`
// and returns curl's exit status and the reply body.
std::pair<int, std::string> curlSoap(const std::filesystem::path& folder, const ProxyServer& proxy,
    const std::string& endpoint, const std::string& options)
{
    const auto request = folder / "request.xml";
    std::ofstream(request) << "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                              "<s:Body><ns:getClientParameters xmlns:ns=\"urn:x\"/></s:Body></s:Envelope>";
    const auto output = folder / "out.txt";
    // Callers use the same folder twice, so an earlier reply must not be read back as this one's.
    std::filesystem::remove(output);
    // The empty --noproxy overrides an environment that exempts loopback addresses from proxies,
    // which would send curl straight to the server. `options` goes in unquoted, so it may hold
    // several arguments or none.
    const std::string command = "curl -s --max-time 10 --noproxy '' -x " + proxy.url() + " " + options +
        " -H 'Content-Type: text/xml; charset=utf-8' -H 'SOAPAction: \"urn:#getClientParameters\"'"
        " --data-binary @" + request.string() + " " + endpoint + " > " + output.string() + " 2>/dev/null";
    // On Linux this is the encoded wait status, not the bare exit code: an exit code of 56 reads
    // as 56 * 256 = 14336. Compare it with 0 and nothing else.
    const int status = std::system(command.c_str());
    std::ifstream in(output);
    return {status, std::string(std::istreambuf_iterator<char>(in), {})};
}

std::string davUrlValue(const std::string& url)
{
    return "<value xsi:type=\"xsd:string\">" + url + "/</value>";
}

} // namespace

// For an http address curl sends the proxy an absolute-form request by default and uses CONNECT
// when given --proxytunnel. The same call thus takes both routes, and the counters must end at one
// each.
TEST(ProxyServer, CurlReachesTheSoapEndpointThroughForwardingAndTunnel)
{
    TestServer server;
    ProxyServer proxy;
    proxy.start();
    const std::string endpoint = server.url() + "/Pages/SOAP";
    auto [status, body] = curlSoap(server.folder(), proxy, endpoint, "");
    EXPECT_EQ(status, 0);
    EXPECT_NE(body.find(davUrlValue(server.url())), std::string::npos) << body;
    std::tie(status, body) = curlSoap(server.folder(), proxy, endpoint, "--proxytunnel");
    EXPECT_EQ(status, 0);
    EXPECT_NE(body.find(davUrlValue(server.url())), std::string::npos) << body;
    EXPECT_EQ(proxy.counters().forwarded, 1u);
    EXPECT_EQ(proxy.counters().tunnelled, 1u);
}

TEST(ProxyServer, HttpsGoesThroughTheTunnelUntilConnectIsRefused)
{
    // Declared before the server so that the certificate files outlive it.
    TempFolder certificates;
    const TestCertificates files = makeTestCertificates(certificates.path());
    TestServer server([&](ServerConfig& config) {
        // Replaces the listener list, leaving one TLS listener on a port of the system's choosing.
        // The https check below confirms that the option took effect.
        config.listeners = {ListenerConfig{"127.0.0.1", 0, true}};
        config.certificateFile = files.serverCertificate;
        config.privateKeyFile = files.serverKey;
    });
    ASSERT_TRUE(server.url().starts_with("https://")) << server.url();
    ProxyServer proxy;
    proxy.start();
    const std::string endpoint = server.url() + "/Pages/SOAP";
    const std::string trust = "--cacert " + files.caCertificate.string();

    // Over TLS the parameters point at the TLS listener.
    auto [status, body] = curlSoap(server.folder(), proxy, endpoint, trust);
    EXPECT_EQ(status, 0);
    EXPECT_NE(body.find(davUrlValue(server.url())), std::string::npos) << body;
    EXPECT_EQ(proxy.counters().tunnelled, 1u);

    proxy.setRefuseConnect(true);
    std::tie(status, body) = curlSoap(server.folder(), proxy, endpoint, trust);
    EXPECT_NE(status, 0);
    EXPECT_EQ(body, "");
    // An https request through a proxy depends on CONNECT, so after the refusal curl has no other
    // way to the server. The count stays at the one tunnel opened before.
    EXPECT_EQ(proxy.counters().tunnelled, 1u);
}

} // namespace StorageServer::Testing
