#pragma once
// The storage service: listeners (plain HTTP on loopback, HTTPS with a given certificate), the
// admin endpoint, the handler table, and the shared state (accounts, tokens, clock, faults).
// One thread per connection, one request per connection.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tools/StorageServer/Accounts.h"
#include "Tools/StorageServer/Faults.h"
#include "Tools/StorageServer/ServerClock.h"
#include "Tools/StorageServer/ServerHttp.h"
#include "Tools/StorageServer/Tokens.h"

namespace StorageServer {

struct ListenerConfig {
    // Anything but a loopback address must be asked for; plain HTTP is refused on other
    // addresses (start() throws).
    std::string address = "127.0.0.1";
    // 0: an ephemeral port (see Server::port()).
    std::uint16_t port = 0;
    bool tls = false;
};

struct ServerConfig {
    // Accounts, tokens, trees, metadata and journals live here; created when missing.
    std::filesystem::path dataFolder;
    // Accounts to add or update at start (format in Accounts.h).
    std::optional<std::filesystem::path> accountsFile;
    std::vector<ListenerConfig> listeners{ListenerConfig{}};
    // PEM files for the TLS listeners (the certificate file may hold the chain).
    std::filesystem::path certificateFile;
    std::filesystem::path privateKeyFile;
    // The admin endpoint: plain HTTP, loopback only.
    bool admin = true;
    std::uint16_t adminPort = 0;
    // Given → used as the admin token; empty → a random one.
    std::string adminToken;
    // Bound on each read of a request (head, each body read) and each write.
    std::chrono::milliseconds requestTimeout{30000};
    std::size_t maxConnections = 128;
    // Host name put in URLs handed to clients (client parameters); empty → the first
    // listener's address.
    std::string publicHost;
    // Client id recorded for changes made through the test hooks.
    std::string otherClientId = "other-client";
    // Create "ClientErrorReports" in every account's tree (see AccountStore).
    bool errorReportArea = true;
};

class Server {
public:
    explicit Server(ServerConfig config);
    // Stops the service.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listeners and starts accepting. Throws std::runtime_error when a listener
    // cannot be opened or the TLS files cannot be loaded.
    void start();
    // Closes the listeners and waits (bounded) for running connections to end.
    void stop();

    // Bound port of the listener (after start()).
    std::uint16_t port(std::size_t listener = 0) const;
    // "http://127.0.0.1:<port>" or "https://<publicHost>:<port>" of the listener (no '/').
    std::string url(std::size_t listener = 0) const;
    // The first TLS listener's URL when there is one, else the first listener's.
    std::string preferredUrl() const;
    std::uint16_t adminPort() const;
    std::string adminUrl() const;
    const std::string& adminToken() const { return adminToken_; }

    const ServerConfig& config() const { return config_; }
    AccountStore& accounts() { return *accounts_; }
    TokenStore& tokens() { return *tokens_; }
    ServerClock& clock() { return clock_; }
    FaultRegistry& faults() { return faults_; }

    // Handler for a method on every path (the WebDAV verbs). Registering again replaces.
    void handle(const std::string& method, Handler handler, Auth auth = Auth::Basic);
    // Handler for a method on one exact decoded path (e.g. "POST" "/Pages/SOAP"); checked
    // before the per-method handlers. Method "*" matches any.
    void handlePath(const std::string& method, const std::string& path, Handler handler,
        Auth auth = Auth::None);

    // Runs one request through authentication, the fault rules and the handler table, without
    // a connection (for handlers that forward internally and for tests of the table).
    void dispatch(Request& request, Response& response);

    struct Impl;

private:
    ServerConfig config_;
    std::string adminToken_;
    ServerClock clock_;
    FaultRegistry faults_;
    std::unique_ptr<AccountStore> accounts_;
    std::unique_ptr<TokenStore> tokens_;
    std::unique_ptr<Impl> impl_;
};

// Registration of the two protocol families, called by the Server constructor. Each lives with
// its handlers (Dav*.cpp, Soap*.cpp); the library keeps empty fallbacks so that it links while a
// family is missing.
void registerDavHandlers(Server& server);
void registerSoapHandlers(Server& server);

// The decoded "user:password" of a Basic Authorization header value, with and without Base64
// padding; the texts are UTF-8, or Latin-1 turned into UTF-8 when the bytes are not valid
// UTF-8. Nothing when the value is not Basic or not decodable.
std::optional<std::pair<std::string, std::string>> parseBasicAuthorization(const std::string& value);

// Decodes a request target into Request::path: absolute form stripped to its path, whole text
// percent-decoded, repeated '/' collapsed. Throws HttpError 400 for an empty or non-'/' target.
std::string decodeTargetPath(const std::string& target);

} // namespace StorageServer
