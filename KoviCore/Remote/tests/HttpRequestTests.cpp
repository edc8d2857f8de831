/*
 * Drives HttpRequest over real loopback sockets and checks both the bytes it sends and the way
 * each exchange ends. A request is created first, which already connects and, where the URL asks
 * for it, opens the proxy tunnel and does the TLS handshake; then headers and credentials are set,
 * the head and any body are sent, the reply head is read, and read() is called until it returns 0.
 * Scripted peers serve for exact bytes and deliberate silence, while the storage service and its
 * proxy serve for whole round trips. The timeout slice, the resolve hook and the CA file are
 * static settings shared by the whole process, so the fixtures that change them put them back
 * after each test.
 */
#include "KoviCore/Remote/HttpRequest.h"

#include "KoviCore/Remote/tests/ScriptedServer.h"
#include "Tools/StorageServer/ProxyServer.h"
#include "Tools/StorageServer/TestCertificates.h"
#include "Tools/StorageServer/tests/TestServer.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using RemoteTesting::ScriptedServer;
using StorageServer::Testing::TestServer;
using namespace std::chrono_literals;

// Reads until read() returns 0, which marks the end of the body; an error in the middle of the
// body leaves as read()'s exception and the part gathered so far is lost. A small chunk forces
// several reads over a short body, so the count of bytes still to come must hold from one call to
// the next.
std::string readBody(HttpRequest& request, std::uint32_t chunk = 65536)
{
    std::string body;
    std::string buffer(chunk, '\0');
    while (const std::uint32_t n = request.read(buffer.data(), chunk))
        body.append(buffer.data(), n);
    return body;
}

// ---------------------------------------------------------------------------------------------
// The request head on the wire

TEST(HttpRequestHead, HeadersSortedWithoutRegardToCaseLastValueWinsPathEscaped)
{
    ScriptedServer server(ScriptedServer::reply("HTTP/1.1 204 No Content\r\n\r\n"));
    auto request = HttpRequest::create(server.url(), "", 5000);
    // Set in an order that is neither sorted nor unique. The second spelling of the content type
    // replaces the first in name as well as value, so the wire shows "content-type: text/xml"
    // once, between Authorization and Host, which the request adds by itself.
    request->setHeader("X-B", "1");
    request->setHeader("accept", "*/*");
    request->setHeader("Content-type", "text/plain");
    request->setHeader("content-type", "text/xml");
    request->setCredentials(L"ab", L"cd");
    // Beyond the space, the '-', '_' and '~' are escaped too (%2D, %5F, %7E), and U+00E9 goes out
    // as its two UTF-8 bytes %C3%A9. The '/', '+', ';' and '.' stay as they are. The expected head
    // pins this set character by character.
    request->request("PROPFIND", L"/a b-c_d~e/\u00e9+;.txt");
    EXPECT_EQ(request->status(), 204);
    // "ab:cd" is five bytes: seven Base64 characters, no padding.
    EXPECT_EQ(server.head(),
        "PROPFIND /a%20b%2Dc%5Fd%7Ee/%C3%A9+;.txt HTTP/1.1\r\n"
        "accept: */*\r\n"
        "Authorization: Basic YWI6Y2Q\r\n"
        "content-type: text/xml\r\n"
        "Host: 127.0.0.1\r\n"
        "X-B: 1\r\n"
        "\r\n");
    // The accessors give back the verb and the path as passed in; escaping touches the bytes sent
    // and not the stored path.
    EXPECT_EQ(request->verb(), "PROPFIND");
    EXPECT_EQ(request->path(), L"/a b-c_d~e/\u00e9+;.txt");
}

// With a proxy the connection goes to the proxy's address, so the origin hosts below need not
// exist. The target is built from the URL's scheme as written, its host, its port (80 filled in
// when absent) and the request's own path; the "/dav" of the second URL does not appear in it.
TEST(HttpRequestHead, ThroughAProxyThePlainTargetIsAbsoluteWithItsPortAndHostHasNoPort)
{
    struct Case {
        std::string url;
        std::string requestLine;
        std::string host;
    };
    const std::vector<Case> cases = {
        {"http://storage.example", "GET http://storage.example:80/a%20b HTTP/1.1", "Host: storage.example\r\n"},
        {"HTTP://storage.example:8080/dav", "GET HTTP://storage.example:8080/a%20b HTTP/1.1", "Host: storage.example\r\n"},
        {"http://[::1]:8081", "GET http://[::1]:8081/a%20b HTTP/1.1", "Host: [::1]\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The proxy is the scripted server: it sees exactly what a proxy would.
        ScriptedServer proxy(ScriptedServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
        auto request = HttpRequest::create(c.url, proxy.url(), 5000);
        request->request("GET", L"/a b");
        EXPECT_EQ(readBody(*request), "ok");
        const std::string head = proxy.head();
        EXPECT_EQ(head.substr(0, head.find("\r\n")), c.requestLine);
        // The expected text ends with the line break, so a port after the host would make the
        // search fail: "Host: storage.example:8080" does not contain "Host: storage.example"
        // followed by CR LF.
        EXPECT_NE(head.find(c.host), std::string::npos) << head;
    }
}

// For the first row the request path "/a b?c" becomes "/a%20b%3Fc", then "?a=1&b=%2F" is appended
// with its existing escape untouched (not %252F), and "#top" is dropped. A '?' behind the '#'
// belongs to the fragment and adds no query, while a bare '?' is kept. Spaces and non-ASCII bytes
// in the query are still escaped, as the fifth row shows.
TEST(HttpRequestHead, TheUrlsQueryFollowsTheEscapedPathAsWritten)
{
    struct Case {
        std::string url;
        bool throughProxy;
        std::string requestLine;
    };
    // The URL's path is not the request's; a '?' inside the request's path is part of a name.
    const std::vector<Case> cases = {
        {"/Pages/SOAP?a=1&b=%2F#top", false, "POST /a%20b%3Fc?a=1&b=%2F HTTP/1.1"},
        {"?x", false, "POST /a%20b%3Fc?x HTTP/1.1"},
        {"/p?", false, "POST /a%20b%3Fc? HTTP/1.1"},
        {"/p#frag?not", false, "POST /a%20b%3Fc HTTP/1.1"},
        {"/p?q=a b\xc3\xa9", false, "POST /a%20b%3Fc?q=a%20b%C3%A9 HTTP/1.1"},
        {"/p?q=1", true, "POST http://127.0.0.1:1/a%20b%3Fc?q=1 HTTP/1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ScriptedServer server(ScriptedServer::reply("HTTP/1.1 204 No Content\r\n\r\n"));
        // In the proxied row the origin is port 1 and the scripted server plays the proxy, so the
        // request line can reach that server only by way of the proxy setting.
        const std::string origin = c.throughProxy ? "http://127.0.0.1:1" : server.url();
        auto request = HttpRequest::create(origin + c.url, c.throughProxy ? server.url() : "", 5000);
        request->request("POST", L"/a b?c");
        EXPECT_EQ(request->status(), 204);
        const std::string head = server.head();
        EXPECT_EQ(head.substr(0, head.find("\r\n")), c.requestLine);
    }
}

// The word "https" in the path, query or fragment must not switch TLS on, and the scheme is
// compared without regard to case.
TEST(HttpRequestHead, OnlyTheSchemeChoosesTls)
{
    struct Case {
        std::string rest;
        std::string scheme;
        bool tls;
    };
    const std::vector<Case> cases = {
        {"/https/dav", "http", false},
        {"/dav?via=HTTPS", "http", false},
        {"/dav#https", "HTTP", false},
        {"/dav", "hTtPs", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme + " " + c.rest);
        ScriptedServer server(ScriptedServer::reply("HTTP/1.1 204 No Content\r\n\r\n"));
        const std::string url = c.scheme + "://127.0.0.1:" + std::to_string(server.port()) + c.rest;
        if (c.tls) {
            // The handshake is part of create(), and the server answers the client hello with
            // plain HTTP, so creation itself fails. What the server received is still available
            // and shows which protocol the client began with.
            EXPECT_THROW(HttpRequest::create(url, "", 5000), boost::system::system_error);
            // A TLS record of type handshake: the client hello.
            EXPECT_EQ(server.head().substr(0, 1), "\x16");
        } else {
            auto request = HttpRequest::create(url, "", 5000);
            request->request("GET", L"/");
            EXPECT_EQ(request->status(), 204);
            EXPECT_EQ(server.head().substr(0, 5), "GET /");
        }
    }
}

// A line break inside a name or a value would end the header line early and put a second header on
// the wire. Both are checked when the header is set, before a head is sent; the server is here
// because create() needs something to connect to.
TEST(HttpRequestHead, HeaderTextWithALineBreakIsRefused)
{
    ScriptedServer server(ScriptedServer::reply(""));
    auto request = HttpRequest::create(server.url(), "", 5000);
    EXPECT_THROW(request->setHeader("Destination", "/a\r\nX-Evil: 1"), std::invalid_argument);
    EXPECT_THROW(request->setHeader("X-A\r\nX-Evil", "1"), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Reading the reply

struct ReplyCase {
    // The tables below fill the fields by position, so their order matters. A row that expects a
    // failure leaves the body empty, and the body is not compared then.
    std::string name;
    std::string reply;
    std::string verb = "GET";
    // Expected outcome: the body, or the exception readHead/read raise.
    std::string body;
    // Invalid stands for EInvalidResponse, a reply that breaks the rules of its head or its
    // length. Incomplete stands for EIncompleteResponse, a connection closed before the announced
    // length was reached.
    enum class Fails { No, Invalid, Incomplete } fails = Fails::No;
};

// Runs one scripted reply through request and body. With hold the server keeps the connection open
// after its reply instead of closing it, which tells an end found by counting bytes from an end
// found by the close.
void runReplyCase(const ReplyCase& c, bool hold)
{
    SCOPED_TRACE(c.name);
    ScriptedServer server(hold ? ScriptedServer::replyAndHold(c.reply) : ScriptedServer::reply(c.reply));
    auto request = HttpRequest::create(server.url(), "", 5000);
    std::string body;
    // One try block spans head and body because the same exception types can come from either:
    // "not HTTP" fails while the head is read, "closed after 4" while the body is. Another type of
    // exception is not caught here and fails the test.
    try {
        request->request(c.verb, L"/f");
        // Chunks of 4 bytes make "hello world", 11 bytes long, take at least three reads, so the
        // end is met on a later call and not on the first.
        body = readBody(*request, 4);
    } catch (const HttpRequest::EInvalidResponse&) {
        // An exception in a row that expects success ends here too, with fails equal to No, and is
        // reported by this comparison.
        EXPECT_EQ(c.fails, ReplyCase::Fails::Invalid);
        return;
    } catch (const HttpRequest::EIncompleteResponse&) {
        EXPECT_EQ(c.fails, ReplyCase::Fails::Incomplete);
        return;
    }
    EXPECT_EQ(c.fails, ReplyCase::Fails::No);
    EXPECT_EQ(body, c.body);
}

TEST(HttpRequestReply, BodyEndsByContentLengthOrByTheServerClosing)
{
    using F = ReplyCase::Fails;
    // Three rules are told apart: without a length the body runs until the server closes; with
    // one, a body that stops short is incomplete, and surplus bytes make the reply invalid instead
    // of being cut off. A HEAD reply is exempt: its length describes a body that is not sent, so
    // the read ends at once, even with bytes following.
    const std::vector<ReplyCase> cases = {
        {"no length: until close", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nhello world", "GET", "hello world"},
        {"length 0 reads as no length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nabc", "GET", "abc"},
        {"no headers at all", "HTTP/1.1 200 OK\r\n\r\nbody", "GET", "body"},
        {"length 10, closed after 4", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", "GET", "", F::Incomplete},
        {"HEAD ends quietly", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", "HEAD", ""},
        {"longer than its length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", "GET", "", F::Invalid},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabc", "GET", "", F::Invalid},
        {"not HTTP", "FTP/1.0 200 OK\r\n\r\n", "GET", "", F::Invalid},
        {"no status number", "HTTP/1.1 OK\r\n\r\n", "GET", "", F::Invalid},
        {"closed without a reply", "", "GET", "", F::Invalid},
        {"closed inside the head", "HTTP/1.1 200 OK\r\nX-A: 1\r\n", "GET", "", F::Invalid},
        {"head over the limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(HttpRequest::MaxHeadBytes, 'x') + "\r\n\r\n",
            "GET", "", F::Invalid},
    };
    for (const auto& c : cases)
        runReplyCase(c, false);
}

TEST(HttpRequestReply, ACompleteBodyEndsWithoutWaitingForTheServerToClose)
{
    // The server keeps the connection open: a read that went back to the socket would wait for
    // the whole timeout and fail.
    runReplyCase({"exact length, connection kept", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef", "GET", "abcdef"},
        true);
}

TEST(HttpRequestReply, StatusLineAndHeadersAsReceived)
{
    // The blanks around the 3 must be trimmed before the number is used, since the body read
    // further down is exactly three bytes. The line without a colon is skipped rather than
    // refused, and the second X-Twice replaces the first.
    ScriptedServer server(ScriptedServer::reply("HTTP/1.1 207 Multi-Status\r\n"
                                                "content-length:   3  \r\n"
                                                "a line without colon\r\n"
                                                "X-Twice: first\r\n"
                                                "x-twice: second\r\n"
                                                "\r\n"
                                                "xyz"));
    auto request = HttpRequest::create(server.url(), "", 5000);
    // The status is 0 until a reply head has been read.
    EXPECT_EQ(request->status(), 0);
    request->request("PROPFIND", L"/");
    EXPECT_EQ(request->httpVersion(), "HTTP/1.1");
    EXPECT_EQ(request->status(), 207);
    // The reason is kept raw, with the blank before it and the carriage return behind it; a caller
    // that wants the bare phrase has to trim it.
    EXPECT_EQ(request->reason(), " Multi-Status\r");
    EXPECT_EQ(request->header("Content-Length"), "3");
    EXPECT_EQ(request->header("X-TWICE"), "second");
    // Two entries are left of the four lines: the length and X-Twice, whose two spellings share
    // one entry.
    EXPECT_EQ(request->headers().size(), 2u);
    try {
        // A missing header raises std::out_of_range rather than giving an empty string, and the
        // message carries the name as the caller spelled it.
        request->header("ETag");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "Header not found in HTTP response 'ETag'");
    }
    EXPECT_EQ(readBody(*request), "xyz");
    EXPECT_STREQ(HttpRequest::EInvalidResponse().what(), "Invalid response\n");
    EXPECT_STREQ(HttpRequest::EIncompleteResponse().what(), "Incomplete response\n");
}

// ---------------------------------------------------------------------------------------------
// Timeouts and interruption

// Short slices, so that timeouts and interruptions show within milliseconds.
class HttpRequestTimeout : public ::testing::Test {
protected:
    void SetUp() override { HttpRequest::setTimeoutSlice(50); }
    void TearDown() override
    {
        // Both settings outlive the fixture, so a slice of 50 ms or a leftover hook would
        // otherwise change the behaviour of tests that run later in the same process.
        HttpRequest::setTimeoutSlice(5000);
        HttpRequest::setResolveHook({});
    }
};

struct Ending {
    // "returned", "interrupted", "timed out", an error's text, or "still running" when the
    // action did not end within 5 s.
    std::string outcome;
    // Measured on the worker around the action alone, so the start of the thread and the join do
    // not count towards it. It stays zero when the action is still running.
    std::chrono::steady_clock::duration took{};
};

// Runs the action on a thread of its own, interrupted after `interruptAfter` when given.
Ending runOnThread(std::function<void()> action, std::optional<std::chrono::milliseconds> interruptAfter = {})
{
    // Shared with the thread, which a failing test may have to leave behind.
    const auto ending = std::make_shared<Ending>();
    // The thread holds its own reference to the result and owns the moved action object, so a
    // worker that gets detached can still write its outcome after the caller has returned.
    boost::thread worker([ending, action = std::move(action)] {
        const auto started = std::chrono::steady_clock::now();
        // The order of the handlers matters. boost::thread_interrupted does not derive from
        // std::exception and needs a handler of its own; system_error does derive from it and must
        // come before the general one, or a timeout would be reported as mere text.
        try {
            action();
            ending->outcome = "returned";
        } catch (const boost::thread_interrupted&) {
            ending->outcome = "interrupted";
        } catch (const boost::system::system_error& error) {
            ending->outcome = error.code() == boost::system::errc::timed_out ? "timed out" : error.what();
        } catch (const std::exception& error) {
            ending->outcome = error.what();
        }
        ending->took = std::chrono::steady_clock::now() - started;
    });
    if (interruptAfter) {
        // An interruption that arrives before the worker has reached its wait is not lost: it
        // stays pending until the next interruption point of that thread.
        std::this_thread::sleep_for(*interruptAfter);
        worker.interrupt();
    }
    if (!worker.timed_join(boost::posix_time::seconds(5))) {
        // The worker may still write to the shared result, so a new one is returned instead of
        // reading that one. After a successful join the thread has ended and the shared result can
        // be read without a lock.
        worker.detach();
        return {"still running"};
    }
    return *ending;
}

// A loopback listener whose accept queue is full: a further connection is neither accepted nor
// refused, as with a host that drops every packet.
class FullListener {
public:
    // Binds to a port chosen by the system, then opens connections that nobody accepts until one
    // of them hangs. Throws when it cannot listen, or when 16 connections all went through or
    // failed at once, because the tests that use it would then not be waiting on a connect at all.
    FullListener()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener_, 0) != 0
            || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("full listener: cannot listen");
        port_ = ntohs(address.sin_port);
        // A backlog of 0 still lets some connections complete, and how many depends on the system,
        // so the loop finds out by trying. The connects do not block; a socket that is not
        // writable after 200 ms is neither connected nor refused, which is the state wanted here.
        for (int i = 0; i < 16; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // Every filler stays open for the life of the listener. Closing one could free its
            // place in the queue, and the connection under test might then be completed.
            fillers_.push_back(filler);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd p{filler, POLLOUT, 0};
            if (::poll(&p, 1, 200) == 0)
                return;
        }
        throw std::runtime_error("full listener: the queue never filled");
    }
    ~FullListener()
    {
        for (const int filler : fillers_)
            ::close(filler);
        ::close(listener_);
    }
    // The object owns raw descriptors, and a copy would close them a second time.
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    // Begins with "http", four characters that the connection test cuts off to put another scheme
    // in front of the rest.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

// Exactly one thing is meant to end each wait: either the timeout, in milliseconds, or an
// interruption sent after the given delay.
struct WaitCase {
    std::string name;
    std::int32_t timeout;
    std::optional<std::chrono::milliseconds> interruptAfter;
    std::string outcome;
};

// 300 ms in slices of 50; without a practical limit only the interruption ends the wait.
const std::vector<WaitCase> waitCases = {
    {"timeout", 300, std::nullopt, "timed out"},
    {"no practical limit, interrupted", -1, 300ms, "interrupted"},
};

void expectEnding(const WaitCase& c, const Ending& ending)
{
    EXPECT_EQ(ending.outcome, c.outcome);
    // The lower bound applies to timeouts alone, with 10 ms of slack under the nominal 300; it
    // catches a wait given up after the first 50 ms slice. An interrupted wait has no lower bound.
    // The upper bound for both is the 5 s that runOnThread allows.
    if (!c.interruptAfter) {
        EXPECT_GE(ending.took, 290ms);
    }
}

TEST_F(HttpRequestTimeout, ANameTheResolverNeverAnswersIsGivenUpOrInterrupted)
{
    const auto released = std::make_shared<std::atomic<bool>>(false);
    // The hook holds the flag through a shared pointer of its own, since a lookup may still be
    // sitting in this loop after create() has given up on it. Setting the flag at the end of the
    // test lets such lookups finish.
    HttpRequest::setResolveHook([released](const std::string&) {
        while (!*released)
            std::this_thread::sleep_for(10ms);
        return std::vector<std::string>{"127.0.0.1"};
    });
    for (const auto& c : waitCases) {
        SCOPED_TRACE(c.name);
        // Port 1 plays no part in the outcome, because the name has no address while the hook is
        // blocked and there is nothing to connect to yet.
        expectEnding(c, runOnThread([&] { HttpRequest::create("http://storage.test:1/", "", c.timeout); }, c.interruptAfter));
    }
    *released = true;
}

TEST_F(HttpRequestTimeout, AConnectionNobodyAnswersIsGivenUpOrInterrupted)
{
    for (const auto& c : waitCases) {
        SCOPED_TRACE(c.name);
        FullListener listener;
        for (const std::string scheme : {"http", "https"}) {
            SCOPED_TRACE(scheme);
            const std::string url = scheme + listener.url().substr(4);
            expectEnding(c, runOnThread([&] { HttpRequest::create(url, "", c.timeout); }, c.interruptAfter));
        }
    }
}

TEST_F(HttpRequestTimeout, AWriteThePeerDoesNotTakeIsGivenUpOrInterrupted)
{
    for (const auto& c : waitCases) {
        SCOPED_TRACE(c.name);
        // Declared before the server, so it is still there while the server's handler reads it.
        std::atomic<bool> release{false};
        // Takes the head and never reads again.
        ScriptedServer server([&](int, const std::string&) {
            while (!release)
                std::this_thread::sleep_for(10ms);
        });
        // Atomic because the worker adds to it, and a worker that did not end in time could still
        // be adding while the test reads it.
        std::atomic<std::size_t> written{0};
        const Ending ending = runOnThread(
            [&] {
                auto request = HttpRequest::create(server.url(), "", c.timeout);
                request->setHeader("Content-Length", std::to_string(1ull << 30));
                // Sends the head without waiting for a reply, which is what allows the body to
                // follow. The 1024 chunks of 1 MiB add up to exactly the announced 1 GiB. The
                // first ones may vanish into socket buffers; after that write() has to wait for a
                // peer that does not read.
                request->sendHead("PUT", L"/big.bin");
                const std::string chunk(1 << 20, 'x');
                for (int i = 0; i < 1024; ++i)
                    written += request->write(chunk.data(), chunk.size());
            },
            c.interruptAfter);
        // Ends the handler's loop before the server goes out of scope at the end of the round.
        release = true;
        expectEnding(c, ending);
        // Had everything been accepted, no write would have waited, and the ending would say
        // nothing about blocked writes.
        EXPECT_LT(written, 1ull << 30);
    }
}

// The count is the timeout divided by the slice, rounded down but at least 1, and the timeout is
// then spread evenly over that count: 14999 / 5000 gives 2 slices of 7499 ms, and 3000 gives one
// of 3000 rather than none. A timeout of -1 is taken as unsigned, 4294967295 / 5000 = 858993
// slices, about 49 days. The slice length is passed in, so the fixture's 50 ms does not matter
// here.
TEST_F(HttpRequestTimeout, SlicesOfTheTimeout)
{
    struct Case {
        std::int32_t timeout;
        std::uint64_t count;
        std::uint32_t milliseconds;
    };
    const std::vector<Case> cases = {
        {30000, 6, 5000},
        {12000, 2, 6000},
        {3000, 1, 3000},
        {5000, 1, 5000},
        {14999, 2, 7499},
        {-1, 858993, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        const auto slices = HttpRequest::timeoutSlices(c.timeout, 5000);
        EXPECT_EQ(slices.count, c.count);
        EXPECT_EQ(slices.milliseconds, c.milliseconds);
    }
}

TEST_F(HttpRequestTimeout, ASilentServerIsGivenUpAfterTheTimeoutAndTheConnectionClosed)
{
    struct Case {
        std::string name;
        std::string sentBeforeSilence;
        bool readsBody;
    };
    const std::vector<Case> cases = {
        {"no status line", "", false},
        {"inside the head", "HTTP/1.1 200 OK\r\nX-A: 1\r\n", false},
        {"inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives outside the inner block because it is read after the server is gone. Inside the
        // block the request is declared after the server and therefore destroyed first, which
        // closes the client's end while the server is still there to notice.
        std::atomic<bool> closed{false};
        {
            ScriptedServer server(ScriptedServer::replyAndHold(c.sentBeforeSilence, &closed));
            // 130 ms in slices of 50: two slices of 65 ms.
            auto request = HttpRequest::create(server.url(), "", 130);
            const auto started = std::chrono::steady_clock::now();
            // The timeout may strike in request(), while the head is awaited, or in readBody(),
            // after a complete head and three of the hundred body bytes. Both must raise the same
            // error.
            try {
                request->request("GET", L"/");
                readBody(*request);
                ADD_FAILURE() << "no timeout";
            } catch (const boost::system::system_error& error) {
                EXPECT_EQ(error.code(), boost::system::errc::timed_out) << error.what();
            }
            // Allows 5 ms less than the nominal 130; giving up after a single slice of 65 ms would
            // fail here.
            EXPECT_GE(std::chrono::steady_clock::now() - started, 125ms);
        }
        EXPECT_TRUE(closed);
    }
}

TEST_F(HttpRequestTimeout, AWaitingReadEndsAtTheNextSliceWhenTheThreadIsInterrupted)
{
    std::atomic<bool> closed{false};
    ScriptedServer server(ScriptedServer::replyAndHold("", &closed));
    std::optional<std::string> outcome;
    boost::thread reader([&] {
        try {
            // A minute is far beyond the 5 s join below, so a pass cannot come from the timeout.
            auto request = HttpRequest::create(server.url(), "", 60000);
            request->request("GET", L"/");
            outcome = "returned";
        } catch (const boost::thread_interrupted&) {
            outcome = "interrupted";
        } catch (const std::exception& error) {
            outcome = error.what();
        }
    });
    // Taking the head at the server's side shows that the client is past connecting and sending;
    // the short sleep then lets it settle into waiting for the status line. An earlier
    // interruption could end some other step instead.
    server.head();
    std::this_thread::sleep_for(100ms);
    reader.interrupt();
    ASSERT_TRUE(reader.timed_join(boost::posix_time::seconds(5)));
    EXPECT_EQ(outcome, "interrupted");
}

// ---------------------------------------------------------------------------------------------
// Addresses of a name

class HttpRequestAddresses : public ::testing::Test {
protected:
    void TearDown() override { HttpRequest::setResolveHook({}); }
};

TEST_F(HttpRequestAddresses, EachAddressIsTriedInTurnUntilOneConnects)
{
    struct Case {
        std::vector<std::string> addresses;
        bool connects;
    };
    // The server listens on 127.0.0.1 only: ::1 and 127.0.0.2 refuse its port.
    const std::vector<Case> cases = {
        {{"::1", "127.0.0.1"}, true},
        {{"127.0.0.2", "::1", "127.0.0.1"}, true},
        {{"::1", "127.0.0.2"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addresses.front() + " first, " + std::to_string(c.addresses.size()) + " addresses");
        // Answers for the one test name and gives no address for any other, so looking up
        // something else, such as the port or the whole URL, would not connect.
        HttpRequest::setResolveHook([&](const std::string& host) {
            return host == "storage.test" ? c.addresses : std::vector<std::string>{};
        });
        ScriptedServer server(ScriptedServer::reply("HTTP/1.1 204 No Content\r\n\r\n"));
        const std::string url = "http://storage.test:" + std::to_string(server.port());
        if (!c.connects) {
            try {
                HttpRequest::create(url, "", 5000);
                ADD_FAILURE() << "connected";
            } catch (const boost::system::system_error& error) {
                // When no address accepts, the caller sees the refusal of the connection itself
                // and not an error about the name.
                EXPECT_EQ(error.code(), boost::system::errc::connection_refused) << error.what();
            }
            continue;
        }
        auto request = HttpRequest::create(url, "", 5000);
        // The address it reached is loopback: credentials may go over plain http.
        EXPECT_NO_THROW(request->setCredentials(L"u", L"p"));
        request->request("GET", L"/");
        EXPECT_EQ(request->status(), 204);
        // The Host header carries the name from the URL, whichever address was reached.
        EXPECT_NE(server.head().find("Host: storage.test\r\n"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------
// Against the reference storage service

std::string pattern(std::size_t size)
{
    // The factor 7 alone would repeat every 256 bytes; the added i / 251 shifts each round, so
    // byte 256 is 1 where byte 0 is 0. The whole pattern comes back after 251 * 256 = 64256 bytes,
    // which does not line up with the 100000-byte chunks of the upload, so a swapped or repeated
    // chunk shows in the comparison.
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    return data;
}

// PUT in chunks, then GET back, with the account's credentials.
void putAndGet(const std::string& url, const std::string& proxy, const StorageServer::Testing::TestAccount& account)
{
    // 3145745 bytes: 31 full chunks of 100000 and a last one of 45745, so the upload ends on a
    // short write and the 50000-byte reads of the download end on a short one too.
    const std::string data = pattern(3 * 1024 * 1024 + 17);
    auto put = HttpRequest::create(url, proxy, 10000);
    put->setCredentials(Platform::Utf8ToWide(account.name), Platform::Utf8ToWide(account.password));
    put->setHeader("Content-Length", std::to_string(data.size()));
    put->setHeader("Connection", "close");
    // Upload order: the length must be set before the head goes out, write() must then deliver
    // exactly that many bytes, and readHead() comes last because the server answers after the
    // body.
    put->sendHead("PUT", L"/data file.bin");
    for (std::size_t offset = 0; offset < data.size(); offset += 100000)
        EXPECT_EQ(put->write(data.data() + offset, std::min<std::size_t>(100000, data.size() - offset)),
            std::min<std::size_t>(100000, data.size() - offset));
    put->readHead();
    EXPECT_EQ(put->status(), 201);
    readBody(*put);

    auto get = HttpRequest::create(url, proxy, 10000);
    get->setCredentials(Platform::Utf8ToWide(account.name), Platform::Utf8ToWide(account.password));
    get->request("GET", L"/data file.bin");
    ASSERT_EQ(get->status(), 200);
    EXPECT_EQ(get->header("content-length"), std::to_string(data.size()));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 3 MB.
    EXPECT_TRUE(readBody(*get, 50000) == data);

    auto head = HttpRequest::create(url, proxy, 10000);
    head->setCredentials(Platform::Utf8ToWide(account.name), Platform::Utf8ToWide(account.password));
    head->request("HEAD", L"/data file.bin");
    EXPECT_EQ(head->status(), 200);
    EXPECT_EQ(head->header("Content-Length"), std::to_string(data.size()));
    // The length announces the full file, yet the body reads as empty and raises no incomplete
    // reply, because the verb was HEAD.
    EXPECT_EQ(readBody(*head), "");
}

TEST(HttpRequestService, UploadAndDownloadDirectlyAndThroughTheProxy)
{
    TestServer test;
    putAndGet(test.url(), "", TestServer::alice);

    StorageServer::ProxyServer proxy;
    proxy.start();
    // A second account is used because the helper expects 201, the status for a newly created
    // file, and the first run has already stored the same name for the other one.
    putAndGet(test.url(), proxy.url(), TestServer::bob);
    // PUT, GET and HEAD each pass through the proxy once; the direct run before them adds nothing.
    EXPECT_EQ(proxy.counters().forwarded, 3u);
}

TEST(HttpRequestService, CredentialsAreUtf8SoPasswordsAboveLatin1WorkAndDoNotCollide)
{
    // U+0161 narrowed to its low byte is 'a': a client that narrows cannot log in as this user
    // and cannot tell the right password from "paas".
    const StorageServer::Testing::TestAccount carol{"\xc5\x82ucja@example.test", "pa\xc5\xa1s"};
    TestServer test;
    test.server().accounts().addOrUpdate({carol.name, carol.password, 1u << 20});
    struct Case {
        std::wstring password;
        int status;
    };
    // The name is the same in both rows, so the differing status can come from the password alone.
    // 207 is the normal answer to a PROPFIND, 401 the refusal of the login.
    for (const Case& c : {Case{L"pa\u0161s", 207}, Case{L"paas", 401}}) {
        auto request = HttpRequest::create(test.url(), "", 5000);
        request->setCredentials(L"\u0142ucja@example.test", c.password);
        request->setHeader("Depth", "0");
        request->request("PROPFIND", L"/");
        EXPECT_EQ(request->status(), c.status);
        readBody(*request);
    }
}

TEST(HttpRequestService, CredentialsAreNotSentInClearOffLoopback)
{
    StorageServer::ProxyServer proxy;
    proxy.start();
    struct Case {
        std::string url;
        bool allowed;
    };
    // The proxy is on loopback; what matters is where it would forward the password.
    const std::vector<Case> cases = {
        {"http://storage.example/dav", false},
        {"http://10.1.2.3:8080/dav", false},
        {"http://localhost:8080/dav", true},
        {"http://127.0.0.1:8080/dav", true},
        {"http://[::1]:8080/dav", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Connects to the proxy and sends no request, so the listed origins need not exist. The
        // check happens in setCredentials(), before a password could reach the wire.
        auto request = HttpRequest::create(c.url, proxy.url(), 5000);
        if (c.allowed) {
            EXPECT_NO_THROW(request->setCredentials(L"alice", L"secret"));
        } else {
            EXPECT_THROW(request->setCredentials(L"alice", L"secret"), HttpRequest::EPlainCredentials);
        }
    }
}

TEST(HttpRequestService, WritingToAConnectionThePeerDroppedRaisesInsteadOfKillingTheProcess)
{
    // SIGPIPE keeps its default action in the test program: a write that raised it would end
    // the process here.
    TestServer test;
    StorageServer::ProxyServer proxy;
    proxy.start();
    auto request = HttpRequest::create(test.url(), proxy.url(), 5000);
    request->setCredentials(L"alice@example.test", L"secret");
    request->setHeader("Content-Length", std::to_string(1ull << 30));
    request->sendHead("PUT", L"/big.bin");
    // Drops the connection after the head is out and before any of the body is written. The first
    // writes may still succeed into the socket's buffer, which is why the loop goes on until one
    // raises.
    proxy.stop();
    const std::string chunk(1 << 20, 'x');
    EXPECT_THROW(
        {
            for (int i = 0; i < 1024; ++i)
                request->write(chunk.data(), chunk.size());
        },
        boost::system::system_error);
}

// ---------------------------------------------------------------------------------------------
// TLS

// A CA and a server certificate for localhost and 127.0.0.1 whose validity ended yesterday.
StorageServer::TestCertificates makeExpiredCertificates(const std::filesystem::path& folder)
{
    struct Free {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
        void operator()(X509* certificate) const { X509_free(certificate); }
    };
    // A failed step stops the test with its own error. Otherwise a half-made certificate would be
    // refused as well, and the expiry test would pass for the wrong reason.
    const auto check = [](bool ok) {
        if (!ok)
            throw std::runtime_error("expired test certificate");
    };
    // Without an issuer the certificate names itself as issuer, which makes it the CA. Days are
    // counted from now, negative ones lying in the past, and turned into seconds. The version
    // field counts from zero, so 2 means X.509 v3, which extensions require. The two certificates
    // bear the same issuer name and therefore need different serial numbers.
    const auto make = [&](EVP_PKEY* key, const char* commonName, X509* issuer, long fromDays, long toDays) {
        std::unique_ptr<X509, Free> certificate(X509_new());
        X509_set_version(certificate.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), issuer ? 2 : 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), fromDays * 86400);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), toDays * 86400);
        X509_set_pubkey(certificate.get(), key);
        X509_NAME* name = X509_get_subject_name(certificate.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
        X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
        return certificate;
    };
    const auto extend = [&](X509* certificate, X509* issuer, int nid, const char* value) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        // Gives the extension code the issuer and the subject to work with; for the CA both are
        // the same certificate.
        X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        check(extension != nullptr);
        X509_add_ext(certificate, extension, -1);
        // X509_add_ext stores a copy, so the extension made here is still ours to free.
        X509_EXTENSION_free(extension);
    };
    // Writes either a certificate or a private key: a null certificate selects the key. The file
    // is closed before the result is checked, so a failed write does not leave it open.
    const auto write = [&](const std::filesystem::path& file, X509* certificate, EVP_PKEY* key) {
        FILE* out = std::fopen(file.c_str(), "w");
        check(out != nullptr);
        const bool ok = certificate ? PEM_write_X509(out, certificate) == 1
                                    : PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        std::fclose(out);
        check(ok);
    };

    std::filesystem::create_directories(folder);
    std::unique_ptr<EVP_PKEY, Free> caKey(EVP_EC_gen("P-256"));
    std::unique_ptr<EVP_PKEY, Free> serverKey(EVP_EC_gen("P-256"));
    check(caKey && serverKey);
    // Valid from 30 days ago to a year ahead, so the CA itself is in order and the server
    // certificate is the one that has expired.
    auto ca = make(caKey.get(), "Expired test CA", nullptr, -30, 365);
    extend(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    extend(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Signing comes after the extensions because the signature covers them; one added later would
    // make the certificate fail verification.
    check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0);
    // Valid from ten days ago until yesterday. Its names cover both hosts the tests connect to,
    // which leaves the date as the reason for a refusal.
    auto server = make(serverKey.get(), "localhost", ca.get(), -10, -1);
    extend(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    extend(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // Signed with the CA's key, not its own. The CA key is not written to disk and is gone when
    // the function returns.
    check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0);

    StorageServer::TestCertificates result{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
    write(result.caCertificate, ca.get(), nullptr);
    write(result.serverCertificate, server.get(), nullptr);
    write(result.serverKey, nullptr, serverKey.get());
    return result;
}

// A storage service with one TLS listener serving the given certificate.
std::unique_ptr<TestServer> startTlsServer(const StorageServer::TestCertificates& certificates)
{
    return std::make_unique<TestServer>([&](StorageServer::ServerConfig& config) {
        // Replaces the list of listeners, so the TLS one is the only one. Port 0 lets the system
        // choose, and the tests ask the running server for the number.
        config.listeners = {{"127.0.0.1", 0, true}};
        config.certificateFile = certificates.serverCertificate;
        config.privateKeyFile = certificates.serverKey;
    });
}

class HttpRequestTls : public ::testing::Test {
protected:
    void TearDown() override
    {
        HttpRequest::setCaFile("");
        HttpRequest::setTimeoutSlice(5000);
    }

    // One complete request on a connection of its own. A refused certificate raises from create(),
    // before the credentials are set, so a caller sees either an exception or the status of a
    // finished exchange.
    static int propfindStatus(const std::string& url, const std::string& proxy = "")
    {
        auto request = HttpRequest::create(url, proxy, 5000);
        request->setCredentials(L"alice@example.test", L"secret");
        request->setHeader("Depth", "0");
        request->request("PROPFIND", L"/");
        readBody(*request);
        return request->status();
    }

    StorageServer::Testing::TempFolder folder_;
};

TEST_F(HttpRequestTls, TheTrustedCaLetsTheServerInByAddressByNameAndThroughATunnel)
{
    const auto certificates = StorageServer::makeTestCertificates(folder_.path() / "good");
    auto test = startTlsServer(certificates);
    HttpRequest::setCaFile(certificates.caCertificate.string());
    const std::string port = std::to_string(test->port());
    EXPECT_EQ(propfindStatus("https://127.0.0.1:" + port), 207);
    EXPECT_EQ(propfindStatus("HTTPS://localhost:" + port + "/dav"), 207);

    StorageServer::ProxyServer proxy;
    proxy.start();
    EXPECT_EQ(propfindStatus("https://localhost:" + port, proxy.url()), 207);
    // Inside a tunnel the proxy sees a CONNECT and then bytes it cannot read, so nothing counts as
    // a forwarded request.
    EXPECT_EQ(proxy.counters().tunnelled, 1u);
    EXPECT_EQ(proxy.counters().forwarded, 0u);
    test.reset();
}

TEST_F(HttpRequestTls, ServersThatCannotProveTheirNameAreRefusedAtTheHandshake)
{
    const auto good = StorageServer::makeTestCertificates(folder_.path() / "good");
    const auto other = StorageServer::makeTestCertificates(folder_.path() / "other");
    // Issued for a foreign name and for no address. Its row trusts this certificate's own CA, so
    // the chain is in order and the name is what fails.
    const auto misnamed = StorageServer::makeTestCertificates(folder_.path() / "misnamed", {"other.example"}, {});
    const auto expired = makeExpiredCertificates(folder_.path() / "expired");
    struct Case {
        std::string name;
        // Points at the local certificate sets above, which outlive the loop.
        const StorageServer::TestCertificates* server;
        std::string trusted;
    };
    const std::vector<Case> cases = {
        {"the system store only", &good, ""},
        {"a certificate from another CA", &other, good.caCertificate.string()},
        {"a host-name mismatch", &misnamed, misnamed.caCertificate.string()},
        {"an expired certificate", &expired, expired.caCertificate.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto test = startTlsServer(*c.server);
        HttpRequest::setCaFile(c.trusted);
        // An address and a DNS name are matched against different entries of a certificate, so
        // both kinds of check have to refuse.
        for (const std::string host : {"127.0.0.1", "localhost"}) {
            EXPECT_THROW(HttpRequest::create("https://" + host + ":" + std::to_string(test->port()), "", 5000),
                boost::system::system_error)
                << host;
        }
    }
}

TEST_F(HttpRequestTls, TheHelloNamesTheServerByNameButNotByAddressAndOffersNothingBelowTls12)
{
    struct Case {
        std::string host;
        bool named;
    };
    for (const Case& c : {Case{"localhost", true}, Case{"127.0.0.1", false}}) {
        SCOPED_TRACE(c.host);
        ScriptedServer server(ScriptedServer::reply(""));
        // The server sends nothing back, so the handshake fails in either row; what counts is the
        // hello it has recorded.
        EXPECT_THROW(HttpRequest::create("https://" + c.host + ":" + std::to_string(server.port()), "", 5000),
            boost::system::system_error);
        const std::string hello = server.head();
        // The server name extension is defined for DNS names and not for address literals. The
        // hello is sent unencrypted, so a name in it can be found by a plain search of the bytes.
        EXPECT_EQ(hello.find(c.host) != std::string::npos, c.named);
        // supported_versions offers TLS 1.3 and 1.2, nothing older.
        EXPECT_NE(hello.find(std::string("\x00\x2b\x00\x05\x04\x03\x04\x03\x03", 9)), std::string::npos);
    }
}

TEST_F(HttpRequestTls, ASlowReplyTimesOutInsideTheTlsLayerToo)
{
    const auto certificates = StorageServer::makeTestCertificates(folder_.path());
    auto test = startTlsServer(certificates);
    // The reply comes only once the client has given up (or after 10 s), and the limit leaves
    // the handshake of a loaded machine enough time: it is the read that must time out.
    std::atomic<bool> givenUp{false};
    test->server().handle("XSLOW", [&givenUp](StorageServer::Request&, StorageServer::Response& response) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!givenUp && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        response.setBody("late", "text/plain");
    });
    HttpRequest::setCaFile(certificates.caCertificate.string());
    HttpRequest::setTimeoutSlice(50);
    // 1000 ms in slices of 50 gives twenty waits, so the limit has to be added up across slices in
    // the TLS layer just as for a plain socket.
    auto request = HttpRequest::create(test->url(), "", 1000);
    request->setCredentials(L"alice@example.test", L"secret");
    try {
        request->request("XSLOW", L"/");
        ADD_FAILURE() << "no timeout";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::system::errc::timed_out) << error.what();
    }
    // Lets the handler finish now instead of at its 10 s deadline.
    givenUp = true;
}

TEST_F(HttpRequestTls, AServerSilentInTheHandshakeIsGivenUpOrInterruptedLikeARead)
{
    HttpRequest::setTimeoutSlice(50);
    struct Case {
        std::string name;
        std::int32_t timeout;
        bool interrupt;
        std::string outcome;
    };
    // 130 ms in slices of 50 makes two slices of 65 ms. In the second row the interruption is the
    // only thing that can end the handshake within the join's 5 s.
    const std::vector<Case> cases = {
        {"timeout", 130, false, "timed out"},
        {"no practical limit, interrupted", -1, true, "interrupted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> closed{false};
        std::optional<std::string> outcome;
        {
            // Takes the client's hello and never answers it.
            ScriptedServer server(ScriptedServer::replyAndHold("", &closed));
            boost::thread client([&] {
                try {
                    HttpRequest::create("https://localhost:" + std::to_string(server.port()), "", c.timeout);
                    outcome = "connected";
                } catch (const boost::thread_interrupted&) {
                    outcome = "interrupted";
                } catch (const boost::system::system_error& error) {
                    outcome = error.code() == boost::system::errc::timed_out ? "timed out" : error.what();
                }
            });
            // Once the hello has arrived, the client has connected and is waiting for the server's
            // answer, so the interruption lands inside the handshake and not in the connect.
            server.head();
            if (c.interrupt)
                client.interrupt();
            ASSERT_TRUE(client.timed_join(boost::posix_time::seconds(5)));
        }
        EXPECT_EQ(outcome, c.outcome);
        // Read after the inner block, when the server is gone; giving up on a handshake must close
        // the socket as well.
        EXPECT_TRUE(closed);
    }
}

TEST_F(HttpRequestTls, TheTrustedStoreIsBuiltOncePerCaFileAndSharedByConcurrentRequests)
{
    const auto good = StorageServer::makeTestCertificates(folder_.path() / "good");
    const auto other = StorageServer::makeTestCertificates(folder_.path() / "other");
    auto test = startTlsServer(good);
    const std::string url = test->url();
    HttpRequest::setCaFile(good.caCertificate.string());
    // The counter runs for the whole process and earlier tests may have raised it, so the checks
    // below use the difference from here.
    const std::uint64_t before = HttpRequest::trustStoreLoads();
    const auto loads = [before] { return HttpRequest::trustStoreLoads() - before; };

    std::atomic<int> verified{0};
    std::vector<boost::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            for (int j = 0; j < 2; ++j) {
                try {
                    // Adds 1 for a 207 and 0 otherwise. The catch-all keeps an exception from
                    // leaving the thread function, which would end the process; a failed request
                    // shows as a total below 8.
                    verified += propfindStatus(url) == 207;
                } catch (...) {
                }
            }
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(verified, 8);
    // Four threads with two requests each make eight verified handshakes on a single load, the
    // first of which may well start at the same moment.
    EXPECT_EQ(loads(), 1u);

    // Another CA file has a store of its own, and the first one's is kept.
    HttpRequest::setCaFile(other.caCertificate.string());
    EXPECT_THROW(propfindStatus(url), boost::system::system_error);
    // The failed request built a store too: the file was loaded properly, it just does not vouch
    // for this server.
    EXPECT_EQ(loads(), 2u);
    HttpRequest::setCaFile(good.caCertificate.string());
    EXPECT_EQ(propfindStatus(url), 207);
    // Going back to the first file costs no load, so the second store did not push out the first.
    EXPECT_EQ(loads(), 2u);

    // A CA file replaced in place is read again: the server's CA is trusted no more.
    const std::filesystem::path replacement = good.caCertificate.string() + ".new";
    std::filesystem::copy_file(other.caCertificate, replacement);
    // The path stays the same while the content changes, so a cache that looked at the path alone
    // would go on trusting the old CA. The rename puts the finished copy in place in one step, and
    // a half-written file is never seen under that name.
    std::filesystem::rename(replacement, good.caCertificate);
    EXPECT_THROW(propfindStatus(url), boost::system::system_error);
    EXPECT_EQ(loads(), 3u);
}

TEST_F(HttpRequestTls, AProxyThatRefusesTheTunnelFailsTheHandshake)
{
    const auto certificates = StorageServer::makeTestCertificates(folder_.path());
    auto test = startTlsServer(certificates);
    HttpRequest::setCaFile(certificates.caCertificate.string());
    StorageServer::ProxyServer proxy;
    proxy.start();
    proxy.setRefuseConnect(true);
    // The tunnel is opened inside create(), so the refusal shows there, before any TLS takes place
    // with the server.
    EXPECT_THROW(HttpRequest::create(test->url(), proxy.url(), 5000), boost::system::system_error);
    EXPECT_EQ(proxy.counters().refused, 1u);

    // The tunnel request is exactly one line and the blank line, whatever the proxy answers.
    struct Case {
        std::string url;
        std::string connect;
    };
    // The missing port is filled in as 443, and an IPv6 address keeps its brackets. The URL's path
    // is left out: the proxy learns host and port and nothing more.
    for (const Case& c : {Case{"https://storage.example/dav", "CONNECT storage.example:443 HTTP/1.0\r\n\r\n"},
             Case{"https://[::1]:8443", "CONNECT [::1]:8443 HTTP/1.0\r\n\r\n"}}) {
        ScriptedServer scripted(ScriptedServer::reply("HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
        EXPECT_THROW(HttpRequest::create(c.url, scripted.url(), 5000), boost::system::system_error);
        EXPECT_EQ(scripted.head(), c.connect);
    }
}

TEST_F(HttpRequestTls, UploadDownloadAndADroppedConnectionRaisesOnWrite)
{
    const auto certificates = StorageServer::makeTestCertificates(folder_.path());
    auto test = startTlsServer(certificates);
    HttpRequest::setCaFile(certificates.caCertificate.string());
    // The same round trip as over plain http, so chunked writes, counted reads and the empty HEAD
    // body are checked through the TLS layer as well.
    putAndGet(test->url(), "", StorageServer::Testing::TestServer::alice);

    // As for plain writes: SIGPIPE keeps its default action here.
    StorageServer::ProxyServer proxy;
    proxy.start();
    auto request = HttpRequest::create(test->url(), proxy.url(), 5000);
    request->setCredentials(L"alice@example.test", L"secret");
    request->setHeader("Content-Length", std::to_string(1ull << 30));
    request->sendHead("PUT", L"/big.bin");
    // The tunnel already stands, so stopping the proxy cuts an established TLS session. The loop
    // again allows for writes that are still taken by a local buffer before the error appears.
    proxy.stop();
    const std::string chunk(1 << 20, 'x');
    EXPECT_THROW(
        {
            for (int i = 0; i < 1024; ++i)
                request->write(chunk.data(), chunk.size());
        },
        boost::system::system_error);
}

} // namespace
