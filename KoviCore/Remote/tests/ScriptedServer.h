#pragma once
// A one-connection loopback server that misbehaves on cue: it takes one connection, reads the
// request head the client sends and hands the socket to a script (send these bytes, go silent,
// close early...). For replies the reference service would never give.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace RemoteTesting {

inline bool sendAll(int fd, const std::string& data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits (at most 10 s) until the client closes its end; true when it did.
inline bool waitForClientClose(int fd)
{
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) < 0)
            return false;
        if (p.revents != 0) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
        }
    }
    return false;
}

class ScriptedServer {
public:
    // The script gets the accepted socket and what the client sent up to the end of its head
    // (possibly a little more) or up to its first pause; the socket is closed when the script
    // returns.
    using Script = std::function<void(int fd, const std::string& head)>;

    explicit ScriptedServer(Script script)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener_, 4) != 0
            || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("scripted server: cannot listen");
        port_ = ntohs(address.sin_port);
        head_ = headPromise_.get_future().share();
        thread_ = std::thread([this, script = std::move(script)] { run(script); });
    }

    ~ScriptedServer()
    {
        // Wakes an accept that no client came for.
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // What the client sent before the script ran ("" when no client came).
    std::string head() const { return head_.get(); }

    // Scripts.
    static Script reply(std::string bytes)
    {
        return [bytes](int fd, const std::string&) { sendAll(fd, bytes); };
    }
    // Sends the bytes and keeps the connection open until the client closes it; `closed`
    // records whether it did.
    static Script replyAndHold(std::string bytes, std::atomic<bool>* closed = nullptr)
    {
        return [bytes, closed](int fd, const std::string&) {
            sendAll(fd, bytes);
            const bool sawClose = waitForClientClose(fd);
            if (closed)
                *closed = sawClose;
        };
    }

private:
    void run(const Script& script)
    {
        pollfd p{listener_, POLLIN, 0};
        const int fd = ::poll(&p, 1, 10000) > 0 ? ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (fd < 0) {
            headPromise_.set_value({});
            return;
        }
        std::string head;
        char buffer[4096];
        // Up to the end of an HTTP head, or what came before the client paused (a TLS hello).
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, head.empty() ? 10000 : 300) <= 0)
                break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        headPromise_.set_value(head);
        script(fd, head);
        ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::promise<std::string> headPromise_;
    std::shared_future<std::string> head_;
    std::thread thread_;
};

} // namespace RemoteTesting
