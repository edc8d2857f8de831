// HTTPS with a given certificate, checked the way a verifying client checks it (curl with the
// throw-away CA: chain and host name), and plain HTTP kept to loopback.

#include <gtest/gtest.h>

#include <cstdio>

#include "Tools/StorageServer/TestCertificates.h"
#include "Tools/StorageServer/tests/TestServer.h"

namespace StorageServer {
namespace {

using namespace Testing;

// Runs curl as a separate process against a server with a freshly made certificate, so that trust
// and host name are judged by an independent client. Commands go through the shell, and the tests
// compare their output or exit code. Raw socket requests cover the plain listener, and the last
// test needs no client because start itself must throw.
struct CommandResult {
    int exitCode = -1;
    std::string output;
};

CommandResult runCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buffer[4096];
    std::size_t n;
    // Reading stops once about 1 MiB is held. The size is tested before the append, so the result
    // can pass the limit by less than one buffer.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0 && result.output.size() < (1 << 20)) {
        result.output.append(buffer, n);
    }
    int status = ::pclose(pipe);
    // The shell exits with 127 when it cannot find the command, which is how haveCurl notices that
    // curl is absent. An end by signal becomes -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool haveCurl()
{
    return runCommand("curl --version").exitCode == 0;
}

TEST(ServerTls, ServesHttpsWithTheGivenCertificate)
{
    if (!haveCurl()) {
        GTEST_SKIP() << "curl is not installed";
    }
    TempFolder certificates;
    auto made = makeTestCertificates(certificates.path(), {"localhost"}, {"127.0.0.1"});
    TestServer test([&](ServerConfig& config) {
        // Port 0 lets the system pick a free port. The order matters, since url and port take the
        // listener's index: 0 is TLS, 1 is plain.
        config.listeners = {{"127.0.0.1", 0, true}, {"127.0.0.1", 0, false}};
        config.certificateFile = made.serverCertificate;
        config.privateKeyFile = made.serverKey;
    });
    test.server().handle("XWHO", [](Request& request, Response& response) {
        response.setBody(request.account->name() + (request.secure ? " over tls" : " plain"), "text/plain");
    });
    std::string https = test.server().url(0);
    ASSERT_EQ(https.rfind("https://127.0.0.1:", 0), 0u);
    EXPECT_EQ(test.server().preferredUrl(), https);
    std::string curl = "curl -sS --max-time 10 -X XWHO -u alice@example.test:secret --cacert " + made.caCertificate.string();

    EXPECT_EQ(runCommand(curl + " " + https + "/").output, "alice@example.test over tls");
    EXPECT_EQ(runCommand(curl + " https://localhost:" + std::to_string(test.server().port(0)) + "/").output,
        "alice@example.test over tls");
    // Not trusted without the CA, and the name must match.
    EXPECT_NE(runCommand("curl -sS --max-time 10 " + https + "/").exitCode, 0);
    // --resolve sends the false name to the real server with the CA still given, so the connection
    // is made and the name is what fails.
    EXPECT_NE(runCommand(curl + " --resolve wrong.example:" + std::to_string(test.server().port(0))
                  + ":127.0.0.1 https://wrong.example:" + std::to_string(test.server().port(0)) + "/")
                  .exitCode,
        0);
    // Plain HTTP bytes on the TLS port do not upset it; the plain listener works beside it.
    rawExchange(test.server().port(0), "XWHO / HTTP/1.1\r\n\r\n", std::chrono::milliseconds(2000));
    // The same request as before must still succeed after the stray plain bytes.
    EXPECT_EQ(runCommand(curl + " " + https + "/").output, "alice@example.test over tls");
    auto plain = rawExchange(test.server().port(1),
        "XWHO / HTTP/1.1\r\nAuthorization: " + basicAuth("alice@example.test", "secret") + "\r\n\r\n");
    EXPECT_EQ(plain.body, "alice@example.test plain");
}

TEST(ServerTls, RefusesPlainHttpOffLoopbackAndMissingCertificates)
{
    TempFolder folder;
    ServerConfig plainEverywhere;
    plainEverywhere.dataFolder = folder.path() / "a";
    plainEverywhere.listeners = {{"0.0.0.0", 0, false}};
    // Construction succeeds with this configuration; the refusal comes from start.
    Server first(plainEverywhere);
    EXPECT_THROW(first.start(), std::runtime_error);

    ServerConfig noCertificate;
    noCertificate.dataFolder = folder.path() / "b";
    // The address is loopback this time, so the missing certificate and key files are what make
    // start throw.
    noCertificate.listeners = {{"127.0.0.1", 0, true}};
    noCertificate.certificateFile = folder.path() / "missing.pem";
    noCertificate.privateKeyFile = folder.path() / "missing.key";
    Server second(noCertificate);
    EXPECT_THROW(second.start(), std::runtime_error);
}

} // namespace
} // namespace StorageServer
