// The reference storage service as a program for the demo and end-to-end tests: serves in the
// foreground until SIGINT or SIGTERM, printing the URLs it serves and the admin token.

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "Tools/StorageServer/ProxyServer.h"
#include "Tools/StorageServer/Server.h"
#include "Tools/StorageServer/TestCertificates.h"

namespace {

// Goes to standard output with exit code 0 for --help, and to standard error with exit code 2 when
// --data is missing. Keep it in step with the option chain in main.
const char* usage =
    "usage: StorageServer --data <folder> [options]\n"
    "  --accounts <file>       account configuration to load (added to the data folder): [account]\n"
    "                          sections of 'name = ', 'password = ', 'quota = <bytes>' and\n"
    "                          'flags = ' (locked, unpaid, needs-update) lines\n"
    "  --address <ip>          address to listen on (default 127.0.0.1; plain HTTP only on loopback)\n"
    "  --port <n>              plain HTTP port (default: ephemeral; 'none' for no plain listener)\n"
    "  --https-port <n>        HTTPS port (needs --cert and --key, or --make-certificates)\n"
    "  --cert <pem> --key <pem>  server certificate chain and private key\n"
    "  --make-certificates <folder>  write a throw-away CA and server certificate there and serve\n"
    "                          HTTPS with them (on an ephemeral port unless --https-port names one)\n"
    "  --admin-port <n>        admin endpoint port on 127.0.0.1 (default: ephemeral)\n"
    "  --admin-token <text>    admin token (default: random), sent as the header X-Admin-Token\n"
    "                          or the query parameter token= (requests: Tools/StorageServer/Admin.h)\n"
    "  --no-admin              no admin endpoint\n"
    "  --public-host <name>    host name put in the URLs handed to clients\n"
    "  --timeout-ms <n>        bound on each read and write of a request (default 30000)\n"
    "  --proxy-port <n>        also run a forward proxy on 127.0.0.1:<n> (0: ephemeral)\n"
    "  --proxy-refuse-connect  the proxy answers CONNECT with 403\n";

// Accepts 0 to 65535, where 0 asks for an ephemeral port. Trailing characters are refused, so
// "80a" throws. Empty text needs its own test, because strtol leaves end at the terminator and
// returns 0, which would pass as a valid port.
std::uint16_t portValue(const std::string& text)
{
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0 || value > 65535) {
        throw std::runtime_error("bad port " + text);
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace

int main(int argc, char** argv)
{
    using namespace StorageServer;
    // A client that goes away mid-reply must not end the service.
    ::signal(SIGPIPE, SIG_IGN);

    // The same set is used twice: to block the signals here and to wait for them at the end.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before any thread starts, so only the wait below receives them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Bad options, certificate trouble and startup errors all surface as exceptions, which the
    // handler below turns into one line on standard error and exit code 1.
    try {
        ServerConfig config;
        // Dropped so that only the listeners chosen by the options below are served.
        config.listeners.clear();
        std::string address = "127.0.0.1";
        // Empty means no plain listener and 0 means an ephemeral port, so without --port there is
        // a plain listener. httpsPort starts empty, so HTTPS has to be asked for.
        std::optional<std::uint16_t> plainPort = 0;
        std::optional<std::uint16_t> httpsPort;
        std::string certificatesFolder;
        std::optional<ProxyOptions> proxyOptions;
        // Kept apart from proxyOptions because --proxy-refuse-connect may come before
        // --proxy-port, which creates those options afresh. It is merged in once parsing is done,
        // and has no effect without a proxy port.
        bool refuseConnect = false;
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            // Takes the next argument and moves i past it, so the loop does not read it as an
            // option. For "--port 8080" at i = 1 it returns argv[2] and leaves i at 2; the loop
            // then goes on at 3. Whatever follows is taken as the value, even text starting with
            // "--".
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) {
                    throw std::runtime_error(arg + " needs a value");
                }
                return argv[++i];
            };
            if (arg == "--data") {
                config.dataFolder = value();
            } else if (arg == "--accounts") {
                config.accountsFile = value();
            } else if (arg == "--address") {
                address = value();
            } else if (arg == "--port") {
                std::string v = value();
                plainPort = v == "none" ? std::nullopt : std::optional<std::uint16_t>(portValue(v));
            } else if (arg == "--https-port") {
                httpsPort = portValue(value());
            } else if (arg == "--cert") {
                config.certificateFile = value();
            } else if (arg == "--key") {
                config.privateKeyFile = value();
            } else if (arg == "--make-certificates") {
                certificatesFolder = value();
            } else if (arg == "--admin-port") {
                config.adminPort = portValue(value());
            } else if (arg == "--admin-token") {
                config.adminToken = value();
            } else if (arg == "--no-admin") {
                config.admin = false;
            } else if (arg == "--public-host") {
                config.publicHost = value();
            } else if (arg == "--timeout-ms") {
                config.requestTimeout = std::chrono::milliseconds(std::stol(value()));
            } else if (arg == "--proxy-port") {
                proxyOptions.emplace();
                proxyOptions->port = portValue(value());
            } else if (arg == "--proxy-refuse-connect") {
                refuseConnect = true;
            } else if (arg == "--help" || arg == "-h") {
                // Returns at once, before the check for --data, so help works without a data
                // folder.
                std::cout << usage;
                return 0;
            } else {
                throw std::runtime_error("unknown option " + arg);
            }
        }
        if (config.dataFolder.empty()) {
            std::cerr << usage;
            return 2;
        }
        // Runs after parsing, so the generated pair replaces files given with --cert and --key
        // wherever they stood on the command line.
        if (!certificatesFolder.empty()) {
            auto made = makeTestCertificates(certificatesFolder, {"localhost"}, {"127.0.0.1", "::1"});
            config.certificateFile = made.serverCertificate;
            config.privateKeyFile = made.serverKey;
            std::cout << "ca-certificate " << made.caCertificate.string() << std::endl;
            // Making certificates turns HTTPS on by itself; a port named with --https-port is
            // kept.
            if (!httpsPort) {
                httpsPort = 0;
            }
        }
        // HTTPS goes in first, so with both listeners it has index 0 and its URL is printed first.
        if (httpsPort) {
            config.listeners.push_back({address, *httpsPort, true});
        }
        if (plainPort) {
            config.listeners.push_back({address, *plainPort, false});
        }
        // Reached with "--port none" when neither --https-port nor --make-certificates was given.
        if (config.listeners.empty()) {
            throw std::runtime_error("nothing to listen on");
        }

        Server server(config);
        server.start();
        // The URLs are read after start(), since a port given as 0 gets its real number only when
        // it is bound.
        for (std::size_t i = 0; i < config.listeners.size(); ++i) {
            std::cout << "url " << server.url(i) << "/" << std::endl;
        }
        if (config.admin) {
            std::cout << "admin-url " << server.adminUrl() << "/" << std::endl;
            std::cout << "admin-token " << server.adminToken() << std::endl;
        }
        // Declared after the server, so it is also destroyed before it if something below throws.
        std::unique_ptr<ProxyServer> proxy;
        if (proxyOptions) {
            proxyOptions->refuseConnect = refuseConnect;
            proxy = std::make_unique<ProxyServer>(*proxyOptions);
            proxy->start();
            std::cout << "proxy-url " << proxy->url() << std::endl;
        }
        // Printed last, once the server and the proxy have started, so a script can wait for this
        // line and find the URLs and token already above it. std::endl flushes, which matters when
        // the output is a pipe.
        std::cout << "ready" << std::endl;

        int received = 0;
        // Blocks the main thread until SIGINT or SIGTERM. Since both were blocked from the start,
        // one that arrived during startup is still pending and is picked up here at once.
        sigwait(&stopSignals, &received);
        std::cout << "stopping" << std::endl;
        // The proxy stops first, so it is not left forwarding to a server that has already
        // stopped.
        if (proxy) {
            proxy->stop();
        }
        server.stop();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "StorageServer: " << error.what() << std::endl;
        return 1;
    }
}
