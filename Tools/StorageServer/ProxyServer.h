#pragma once
// A forward HTTP proxy on its own loopback port, so that tests and the demo can run the client's
// proxy paths: absolute-form requests ("GET http://127.0.0.1:8080/a HTTP/1.1") are sent on to
// the origin in origin form, and "CONNECT host:port" opens a byte tunnel (used for https).
// Only loopback targets are served: the proxy must never become a way out of the machine.
// A switch makes CONNECT answer 403 and close, which the client sees as a failed TLS handshake.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace StorageServer {

struct ProxyOptions {
    // The address to listen on; only loopback addresses are accepted.
    std::string listenAddress = "127.0.0.1";
    // 0 picks a free port.
    std::uint16_t port = 0;
    bool refuseConnect = false;
    // A connection with no traffic in either direction for this long is closed.
    std::chrono::milliseconds idleTimeout{60000};
    // Connecting to the origin may take at most this long before the client gets 504.
    std::chrono::milliseconds connectTimeout{10000};
    // Further connections are answered 503 and closed.
    std::size_t maxConnections = 128;
    // A request head larger than this is answered 431.
    std::size_t maxHeadBytes = 32 * 1024;
};

struct ProxyCounters {
    std::uint64_t forwarded = 0; // absolute-form requests sent on to an origin
    std::uint64_t tunnelled = 0; // CONNECT tunnels opened
    std::uint64_t refused = 0;   // requests answered with a 4xx/5xx of the proxy's own
};

class ProxyServer {
public:
    explicit ProxyServer(ProxyOptions options = {});
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // Binds and starts serving on a thread of its own; throws std::runtime_error when the
    // address is not loopback or the port cannot be bound.
    void start();
    // Closes the listener and every open connection; waits for the thread. Safe to call twice.
    void stop();

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string url() const;

    void setRefuseConnect(bool refuse);
    bool refusesConnect() const;

    ProxyCounters counters() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace StorageServer
