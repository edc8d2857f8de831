// The connection core: parsing, bounds, one request per connection, faults applied by the
// server itself, concurrency. Handlers registered here use verbs of their own so that the
// protocol families' handlers do not interfere.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "Tools/StorageServer/tests/TestServer.h"

namespace StorageServer {
namespace {

using namespace Testing;
using namespace std::chrono_literals;

// Echoes the decoded path and the body it read; "PROBE" reads the body in small steps and
// reports what the body reader said.
void addEchoHandlers(Server& server)
{
    // Registered with the default authentication, so request.account is set whenever this handler
    // runs.
    server.handle("XECHO", [](Request& request, Response& response) {
        std::string body = request.readBody();
        response.setBody(request.path + "|" + body + "|" + request.account->name(), "text/plain");
    });
    // Auth::None lets requests through without credentials, so the account may be null and is
    // tested before use.
    server.handle("XANON", [](Request& request, Response& response) {
        response.setBody(request.account ? "account" : "anonymous", "text/plain");
    }, Auth::None);
    // Shows the result of storagePath(), whose errors become the reply's status. The brackets make
    // stray slashes or an empty path visible.
    server.handle("XSTORE", [](Request& request, Response& response) {
        response.setBody("[" + Tree::storagePath(request.path) + "]", "text/plain");
    });
}

TEST(ServerHttp, AnswersWithDateLengthAndCloses)
{
    TestServer test;
    addEchoHandlers(test.server());
    auto reply = test.request("XECHO", "/a%20b/c", {}, "hello");
    EXPECT_EQ(reply.status, 200);
    // The three parts show the decoded path, the body and the account, so one reply covers all of
    // them.
    EXPECT_EQ(reply.body, "/a b/c|hello|alice@example.test");
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    // The HTTP date form, from the server clock.
    ASSERT_EQ(reply.header("Date").size(), 29u);
    // The fixed form, as in "Sun, 06 Nov 1994 08:49:37 GMT", has 29 characters: 25 for the date
    // and time and 4 for " GMT".
    EXPECT_EQ(reply.header("Date").substr(25), " GMT");
}

TEST(ServerHttp, DecodesTargets)
{
    struct Case {
        const char* target;
        const char* path;
    };
    // Runs of slashes collapse, query and fragment are cut off, and the absolute form loses its
    // scheme and authority, leaving "/" when no path follows. A plus sign stays as it is, since it
    // means a space in queries only. An escaped slash becomes an ordinary separator.
    const Case cases[] = {
        {"/", "/"},
        {"*", "/"},
        {"/a//b///c", "/a/b/c"},
        {"/a+b;c=d", "/a+b;c=d"},
        {"/%41%2d%5F%7e", "/A-_~"},
        {"/a%2Fb", "/a/b"},
        {"http://127.0.0.1:80/x/y", "/x/y"},
        {"https://host", "/"},
        {"/q?x=1#f", "/q"},
        {"/caf%C3%A9", "/caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeTargetPath(c.target), c.path) << c.target;
    }
    // An empty target, one without a leading slash, and escapes that are cut short or not
    // hexadecimal are rejected with an exception instead of being passed on.
    for (const char* bad : {"", "relative", "/%", "/%4", "/%zz"}) {
        EXPECT_THROW(decodeTargetPath(bad), HttpError) << bad;
    }
}

TEST(ServerHttp, MalformedRequestsGet4xx)
{
    TestServer test;
    addEchoHandlers(test.server());
    // Ends with one line break, so the cases that use it add a single \r\n to finish the head.
    std::string auth = "Authorization: " + basicAuth(TestServer::alice.name, TestServer::alice.password) + "\r\n";
    struct Case {
        std::string bytes;
        int status;
    };
    // The cases without credentials expect 400 or 431 and not 401, so the head is checked before
    // the account. The others carry credentials to get further: to the refusal of chunked bodies,
    // to storagePath() or to the search for a handler. There, %C3%28 is a broken UTF-8 sequence
    // and %ED%A0%80 encodes a surrogate, which UTF-8 does not allow.
    const std::vector<Case> cases = {
        {"GARBAGE\r\n\r\n", 400},
        {"XECHO /a HTTP/9.9\r\n\r\n", 400},
        {"XECHO  HTTP/1.1\r\n\r\n", 400},
        {"XECHO /a HTTP/1.1\r\nNoColonHere\r\n\r\n", 400},
        {"XECHO /a HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n", 431},
        {"XECHO /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 431},
        {"XECHO /a HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
        {"XECHO /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"XECHO /a%zz HTTP/1.1\r\n" + auth + "\r\n", 400},
        {"XECHO /a HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
        {"XSTORE /a/%2E%2E/b HTTP/1.1\r\n" + auth + "\r\n", 400},
        {"XSTORE /a/../b HTTP/1.1\r\n" + auth + "\r\n", 400},
        {"XSTORE /a%00b HTTP/1.1\r\n" + auth + "\r\n", 400},
        {"XSTORE /a%C3%28 HTTP/1.1\r\n" + auth + "\r\n", 400},
        {"XSTORE /%ED%A0%80 HTTP/1.1\r\n" + auth + "\r\n", 400},
        {"NOSUCHVERB /a HTTP/1.1\r\n" + auth + "\r\n", 501},
    };
    for (const auto& c : cases) {
        auto reply = rawExchange(test.port(), c.bytes);
        EXPECT_EQ(reply.status, c.status) << c.bytes.substr(0, 60);
    }
    // Still serving after all of that.
    EXPECT_EQ(test.request("XSTORE", "//x//y/").body, "[x/y]");
}

// Mangled heads (seeded, so a failure repeats): every reply is a 4xx or 5xx of the server's own
// or nothing, and the service keeps serving.
TEST(ServerHttp, SurvivesMangledRequests)
{
    // Mangled lengths leave the server waiting for body bytes that never come.
    TestServer test([](ServerConfig& config) { config.requestTimeout = std::chrono::milliseconds(200); });
    addEchoHandlers(test.server());
    std::string valid = "XECHO /a%20b HTTP/1.1\r\nAuthorization: " + basicAuth(TestServer::alice.name, TestServer::alice.password)
        + "\r\nContent-Length: 4\r\n\r\nbody";
    std::mt19937 random(20261212);
    for (int round = 0; round < 150; ++round) {
        std::string bytes = valid;
        int edits = 1 + int(random() % 6);
        for (int e = 0; e < edits; ++e) {
            // The modulo needs a string that is not empty, which the refill at the end of this
            // loop ensures for the next edit.
            std::size_t at = random() % bytes.size();
            switch (random() % 4) {
            case 0: bytes[at] = char(random() % 256); break;
            // May ask for more bytes than are left; erase then stops at the end of the string.
            case 1: bytes.erase(at, 1 + random() % 8); break;
            case 2: bytes.insert(at, std::string(1 + random() % 4, char(random() % 256))); break;
            default: bytes.insert(at, "\r\n"); break;
            }
            if (bytes.empty()) {
                bytes = "x";
            }
        }
        auto reply = rawExchange(test.port(), bytes, std::chrono::milliseconds(3000));
        // Some edits leave the request valid, so 200 is allowed. Status 0 stands for a connection
        // closed without a reply.
        EXPECT_TRUE(reply.status == 0 || reply.status == 200 || reply.status >= 400) << round << ": " << reply.status;
    }
    EXPECT_EQ(test.request("XECHO", "/alive").body, "/alive||alice@example.test");
}

// Closing the sending side lets the server see the end of input before a single request byte. It
// must close quietly and not answer with 400.
TEST(ServerHttp, ProbeConnectionsGetNothing)
{
    TestServer test;
    int fd = connectLoopback(test.port());
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readUntilClose(fd, 2000ms), "");
    ::close(fd);
}

TEST(ServerHttp, SlowHeadTimesOut)
{
    TestServer test([](ServerConfig& config) { config.requestTimeout = 200ms; });
    int fd = connectLoopback(test.port());
    ASSERT_GE(fd, 0);
    // The head is left without its blank line, so the server keeps waiting until its 200 ms run
    // out.
    sendAll(fd, "XECHO /a HTTP/1.1\r\n");
    auto start = std::chrono::steady_clock::now();
    readUntilClose(fd, 3000ms);
    // The bound lies below the 3 s that the read itself may take, so passing means that the server
    // closed the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    ::close(fd);
}

TEST(ServerHttp, HandlerErrorsBecomeStatuses)
{
    TestServer test;
    test.server().handle("XFAIL", [](Request& request, Response&) {
        if (request.path == "/http") {
            // The empty second argument leaves the reason phrase to the server, which fills in
            // "Locked" for 423. The third becomes the reply body.
            throw HttpError(423, "", "locked!");
        }
        // An exception that is not an HttpError must end as a 500 for this request.
        throw std::runtime_error("boom");
    });
    auto locked = test.request("XFAIL", "/http");
    EXPECT_EQ(locked.status, 423);
    EXPECT_EQ(locked.reason, "Locked");
    EXPECT_EQ(locked.body, "locked!");
    EXPECT_EQ(test.request("XFAIL", "/other").status, 500);
}

TEST(ServerHttp, PathRoutesComeBeforeMethodRoutesAndNeedNoAuth)
{
    TestServer test;
    addEchoHandlers(test.server());
    // The same verb also has a method route that needs credentials. The path route matches
    // "/special" exactly, so "/special/below" falls through to the method route and gets 401.
    test.server().handlePath("XECHO", "/special", [](Request& request, Response& response) {
        response.setBody(request.account ? "with account" : "no account", "text/plain");
    });
    EXPECT_EQ(test.request("XECHO", "/special", {}, {}, nullptr).body, "no account");
    EXPECT_EQ(test.request("XECHO", "/special/below", {}, {}, nullptr).status, 401);
    EXPECT_EQ(test.request("XANON", "/x", {}, {}, nullptr).body, "anonymous");
}

TEST(ServerHttp, FileBodiesAndHeadLength)
{
    TestServer test;
    auto file = test.folder() / "payload";
    {
        std::ofstream out(file);
        out << "0123456789";
    }
    test.server().handle("XFILE", [&](Request&, Response& response) {
        // Sends five bytes from offset 2, "23456", while the announced length is 10. The test
        // client reads what arrives and shows the five bytes.
        response.setFile(file, 2, 5);
        response.announcedLength = 10;
    });
    // A reply to HEAD gives the length a body would have without sending one, so the handler sets
    // the length alone.
    test.server().handle("HEAD", [&](Request&, Response& response) { response.announcedLength = 10; });
    EXPECT_EQ(test.request("XFILE", "/").body, "23456");
    auto head = test.request("HEAD", "/");
    EXPECT_EQ(head.header("Content-Length"), "10");
    EXPECT_EQ(head.body, "");
}

TEST(ServerHttp, ServerAppliedFaults)
{
    TestServer test;
    addEchoHandlers(test.server());
    auto& faults = test.server().faults();

    // Matches by path, so the request for "/other" passes without using up either of the two
    // applications.
    FaultRule status;
    status.kind = FaultKind::Status;
    status.path = "/f";
    status.status = 507;
    status.remaining = 2;
    faults.add(status);
    EXPECT_EQ(test.request("XECHO", "/other").status, 200);
    EXPECT_EQ(test.request("XECHO", "/f").status, 507);
    EXPECT_EQ(test.request("XECHO", "/f").status, 507);
    EXPECT_EQ(test.request("XECHO", "/f").status, 200);

    FaultRule cut;
    cut.kind = FaultKind::CutBody;
    cut.bytes = 3;
    faults.add(cut);
    auto cutReply = test.request("XECHO", "/abcdef");
    EXPECT_EQ(cutReply.status, 200);
    EXPECT_EQ(cutReply.body, "/ab");

    FaultRule omit;
    omit.kind = FaultKind::OmitDate;
    // Limited to one verb, so the XANON request below keeps its Date header and leaves the rule
    // for the XECHO request after it.
    omit.method = "XECHO";
    faults.add(omit);
    FaultRule omitId;
    omitId.kind = FaultKind::OmitObjectId;
    omitId.method = "XID";
    faults.add(omitId);
    test.server().handle("XID", [](Request&, Response& response) { response.headers.set("X-Varqo-Obj-Id", "r-1"); });
    EXPECT_EQ(test.request("XANON", "/", {}, {}, nullptr).has("Date"), true);
    EXPECT_EQ(test.request("XECHO", "/").has("Date"), false);
    EXPECT_EQ(test.request("XID", "/").has("X-Varqo-Obj-Id"), false);
    EXPECT_EQ(test.request("XID", "/").header("X-Varqo-Obj-Id"), "r-1");

    // The connection is closed without a byte, so the client has no status line to read and
    // reports 0.
    FaultRule drop;
    drop.kind = FaultKind::Drop;
    faults.add(drop);
    auto dropped = test.request("XECHO", "/");
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(dropped.raw, "");

    FaultRule delay;
    delay.kind = FaultKind::Delay;
    delay.delay = 300ms;
    faults.add(delay);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(test.request("XECHO", "/").status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // Each rule has been used as often as it allows, twice for the first and once for the others,
    // so none may remain.
    EXPECT_EQ(faults.size(), 0u);
}

// An early reply arrives while the client is still sending, and the server reads the rest of
// the body before it closes, so the client's writes do not fail before it reads the reply.
TEST(ServerHttp, EarlyReplyWhileTheBodyIsArriving)
{
    TestServer test;
    // Atomic because the handler would set it on a server thread while the test reads it here.
    std::atomic<bool> handlerRan{false};
    test.server().handle("XPUT", [&](Request&, Response&) { handlerRan = true; });
    FaultRule early;
    early.kind = FaultKind::EarlyReply;
    // The reply is due after 1000 body bytes. The test sends 2000 of about 4 million first, so the
    // server can answer while most of the body is still to come.
    early.bytes = 1000;
    early.status = 507;
    test.server().faults().add(early);

    const std::size_t total = 4 << 20;
    int fd = connectLoopback(test.port());
    ASSERT_GE(fd, 0);
    std::string head = "XPUT /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: "
        + basicAuth(TestServer::alice.name, TestServer::alice.password) + "\r\nContent-Length: "
        + std::to_string(total) + "\r\n\r\n";
    ASSERT_TRUE(sendAll(fd, head + std::string(2000, 'x')));
    // The reply is waiting before the body is complete.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char peek[16];
    // Peeking leaves the bytes in the socket, so the whole reply can still be read and parsed at
    // the end.
    ASSERT_GT(::recv(fd, peek, sizeof peek, MSG_PEEK), 0);
    EXPECT_EQ(std::string(peek, 12), "HTTP/1.1 507");
    // The rest of the body still goes through.
    EXPECT_TRUE(sendAll(fd, std::string(total - 2000, 'y')));
    auto reply = parseReply(readUntilClose(fd));
    ::close(fd);
    EXPECT_EQ(reply.status, 507);
    EXPECT_EQ(reply.header("Content-Length"), "0");
    // The early reply takes the place of the handler, which must not run even though the whole
    // body was delivered in the end.
    EXPECT_FALSE(handlerRan);
}

// A handler that refuses without reading the body answers early as well.
TEST(ServerHttp, UnreadBodyIsDrainedAfterTheReply)
{
    TestServer test;
    test.server().handle("XPUT", [](Request&, Response&) { throw HttpError(412); });
    // 2 MiB that the handler leaves unread. If the server closed with input still waiting, TCP
    // could reset the connection and the client might lose the 412.
    const std::size_t total = 2 << 20;
    auto reply = test.request("XPUT", "/x", {}, std::string(total, 'z'));
    EXPECT_EQ(reply.status, 412);
}

TEST(ServerHttp, CutRequestBodyIsReportedToTheHandler)
{
    TestServer test([](ServerConfig& config) { config.requestTimeout = 300ms; });
    // Carries the body reader's findings from the server's thread to the test.
    std::promise<std::pair<std::uint64_t, bool>> seen;
    test.server().handle("XPUT", [&](Request& request, Response&) {
        char buffer[4096];
        // A result of zero ends the loop both for a complete body and for one cut short;
        // truncated() tells the two apart.
        while (request.body->read(buffer, sizeof buffer) > 0) {
        }
        seen.set_value({request.body->bytesRead(), request.body->truncated()});
    });
    int fd = connectLoopback(test.port());
    ASSERT_GE(fd, 0);
    // Announces 100 bytes but sends 40 and then closes the sending side. The handler must see 40
    // bytes and a truncated body.
    sendAll(fd, "XPUT /x HTTP/1.1\r\nAuthorization: " + basicAuth(TestServer::alice.name, TestServer::alice.password)
            + "\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'a'));
    ::shutdown(fd, SHUT_WR);
    auto future = seen.get_future();
    // The wait is bounded, so a handler that never finishes fails the test here instead of
    // blocking it in get().
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto [bytes, truncated] = future.get();
    EXPECT_EQ(bytes, 40u);
    EXPECT_TRUE(truncated);
    ::close(fd);
}

TEST(ServerHttp, ExpectContinueIsAnsweredWhenTheBodyIsRead)
{
    TestServer test;
    addEchoHandlers(test.server());
    int fd = connectLoopback(test.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "XECHO /x HTTP/1.1\r\nExpect: 100-continue\r\nAuthorization: "
            + basicAuth(TestServer::alice.name, TestServer::alice.password) + "\r\nContent-Length: 3\r\n\r\n");
    pollfd p{fd, POLLIN, 0};
    // The body is held back until something arrives. The interim reply is due when the handler
    // starts to read, so without it both sides would wait for each other.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    // Exactly the length of the interim reply, 21 characters and two line breaks, so that the read
    // takes nothing of the final reply that follows.
    char interim[25];
    ASSERT_EQ(::recv(fd, interim, sizeof interim, MSG_WAITALL), 25);
    EXPECT_EQ(std::string(interim, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    sendAll(fd, "abc");
    auto reply = parseReply(readUntilClose(fd));
    ::close(fd);
    EXPECT_EQ(reply.body, "/x|abc|alice@example.test");
}

TEST(ServerHttp, ServesSixtyFourConnectionsAtOnce)
{
    TestServer test;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    test.server().handle("XWAIT", [&](Request&, Response& response) {
        int now = ++inside;
        int seen = most.load();
        // Raises the maximum without a lock. A failed exchange loads the current value into
        // `seen`, so the loop ends once this thread has stored its number or another has stored
        // one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Hold every request until all 64 are inside (bounded).
        for (int i = 0; i < 200 && most.load() < 64; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        --inside;
        response.setBody("ok", "text/plain");
    });
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 64; ++i) {
        clients.emplace_back([&] {
            if (test.request("XWAIT", "/").body == "ok") {
                ++ok;
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(ok, 64);
    EXPECT_EQ(most, 64);
}

TEST(ServerHttp, StopEndsWaitingConnections)
{
    // Held by pointer so that the server can be destroyed, and the time taken, in the middle of
    // the test.
    auto test = std::make_unique<TestServer>();
    int fd = connectLoopback(test->port());
    ASSERT_GE(fd, 0);
    // An unfinished head keeps the connection waiting inside the server when the shutdown begins.
    sendAll(fd, "XECHO /a HTTP/1.1\r\n");
    auto start = std::chrono::steady_clock::now();
    test.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ::close(fd);
}

} // namespace
} // namespace StorageServer

namespace StorageServer {
namespace {

// This client asks for 100 Continue but sends its body at once, and the handler refuses without
// reading it. Draining the leftover body must not set off the interim reply, which would then come
// after the 507 and could be taken for a second response.
TEST(ServerHttp, NoInterimReplyFollowsAFinalOne)
{
    Testing::TestServer test;
    test.server().handle("XREFUSE", [](Request&, Response&) { throw HttpError(507, "Insufficient Storage", ""); });
    const int fd = Testing::connectLoopback(test.port());
    ASSERT_GE(fd, 0);
    Testing::sendAll(fd, "XREFUSE /f HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nExpect: 100-continue\r\n"
                         "Authorization: " +
                             Testing::basicAuth(Testing::TestServer::alice.name, Testing::TestServer::alice.password) +
                             "\r\nContent-Length: 10\r\n\r\n0123456789");
    const std::string raw = Testing::readUntilClose(fd, std::chrono::milliseconds(5000));
    ::close(fd);
    // rfind with position 0 requires the final status at the very start, so no interim reply may
    // come before it either.
    EXPECT_EQ(raw.rfind("HTTP/1.1 507", 0), 0u) << raw;
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
}

} // namespace
} // namespace StorageServer
