#include "KoviCore/Remote/InternetCheckConnection.h"

#include "KoviCore/Remote/HttpRequest.h"
#include "KoviUtility/KoviException.h"
#include "Platform/Win32/Errors.h"
#include "Tools/StorageServer/tests/TestServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/thread/thread.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(CrackUrl, SchemeHostAndPortWithTheSchemeDefaults)
{
    struct Case {
        std::wstring url;
        std::wstring scheme;
        std::wstring host;
        std::uint16_t port;
    };
    const std::vector<Case> cases = {
        {L"https://storage.example/dav", L"https", L"storage.example", 443},
        {L"https://storage.example:8080/dav", L"https", L"storage.example", 8080},
        {L"http://storage.example", L"http", L"storage.example", 80},
        {L"HTTPS://Storage.Example?x=1", L"HTTPS", L"Storage.Example", 443},
        {L"http://user:p%40ss@host.example:81/a@b", L"http", L"host.example", 81},
        {L"http://[::1]:8443/", L"http", L"::1", 8443},
        {L"https://[2001:db8::7]/soap", L"https", L"2001:db8::7", 443},
        {L"http://host.example:/x", L"http", L"host.example", 80},
        {L"ftp://files.example:2121/", L"ftp", L"files.example", 2121},
        {L"http://b\u00fccher.example/", L"http", L"b\u00fccher.example", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(c.url));
        std::wstring scheme;
        std::wstring host;
        std::uint16_t port = 0;
        crackUrl(c.url, scheme, host, port);
        EXPECT_EQ(scheme, c.scheme);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST(CrackUrl, TextThatIsNoUrlThrowsWithTheUrlInTheMessage)
{
    const std::vector<std::wstring> cases = {
        L"not a url",
        L"://host.example/",
        L"ftp://files.example/",
        L"http://",
        L"http:///path",
        L"http://host.example:99999/",
        L"http://host.example:0/",
        L"http://host.example:8o/",
        L"http://[::1/",
        L"http://[::1]x/",
        L"http://::1/",
        L"http://a b.example/",
        L"1http://host.example/",
    };
    for (const auto& url : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(url));
        std::wstring scheme = L"kept";
        std::wstring host;
        std::uint16_t port = 7;
        try {
            crackUrl(url, scheme, host, port);
            ADD_FAILURE() << "no exception";
        } catch (const KoviException& error) {
            EXPECT_EQ(error.messageText, L"Could not crack url '" + url + L"'");
            EXPECT_EQ(error.code, static_cast<std::int32_t>(ERROR_INVALID_PARAMETER));
            EXPECT_NE(error.line, 0);
        }
        EXPECT_EQ(scheme, L"kept");
        EXPECT_EQ(port, 7);
    }
}

TEST(CrackUrl, NarrowFormIsUtf8)
{
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    crackUrl(std::string("https://b\xc3\xbc" "cher.example:444/x"), scheme, host, port);
    EXPECT_EQ(scheme, "https");
    EXPECT_EQ(host, "b\xc3\xbc" "cher.example");
    EXPECT_EQ(port, 444);
    EXPECT_THROW(crackUrl(std::string("nonsense"), scheme, host, port), KoviException);
}

// A loopback port that nothing listens on (bound, then closed).
std::uint16_t closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(CheckConnection, ReachableRefusedAndUnknownHosts)
{
    StorageServer::Testing::TestServer test;
    struct Case {
        std::wstring host;
        std::uint16_t port;
        bool reachable;
    };
    const std::vector<Case> cases = {
        {L"127.0.0.1", test.port(), true},
        {L"localhost", test.port(), true},
        {L"127.0.0.1", closedPort(), false},
        {L"no-such-host.invalid", 80, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(c.host) + ":" + std::to_string(c.port));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(checkConnection(c.host, c.port, 3, 5000), c.reachable);
        // Neither an answer nor a refusal waits for the time limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4000ms);
    }
    // The probe's bare open and close leave the service serving.
    auto request = HttpRequest::create(test.url(), "", 5000);
    request->setCredentials(L"alice@example.test", L"secret");
    request->request("OPTIONS", L"/");
    EXPECT_EQ(request->status(), 200);
}

TEST(CheckConnection, AHostThatDropsTheConnectionIsGivenUpAfterEveryAttemptsTimeLimit)
{
    // A listener whose accept queue is full: the kernel drops further connection requests
    // without an answer, as a silent host does.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    std::this_thread::sleep_for(50ms);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(checkConnection(L"127.0.0.1", ntohs(address.sin_port), 3, 100));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 295ms);
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
}

TEST(CheckConnection, WithoutAnAttemptLimitItTriesUntilInterrupted)
{
    const std::uint16_t port = closedPort();
    std::optional<std::string> outcome;
    boost::thread prober([&] {
        try {
            outcome = checkConnection(L"127.0.0.1", port, 0, 50) ? "true" : "false";
        } catch (const boost::thread_interrupted&) {
            outcome = "interrupted";
        }
    });
    std::this_thread::sleep_for(200ms);
    prober.interrupt();
    ASSERT_TRUE(prober.timed_join(boost::posix_time::seconds(5)));
    EXPECT_EQ(outcome, "interrupted");
}

} // namespace
