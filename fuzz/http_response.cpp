// The HTTP client's reading of a reply head and body framing. A loopback peer accepts the
// request, answers with the input's bytes and closes its side; the client reads the head and the
// body to the end. The first byte chooses GET or HEAD and the size of the client's reads.
// Promise: the body handed out never runs past Content-Length, and a body read to its end
// without an error is exactly that long. (A length of 0 reads as no length, as it always has:
// the body then ends where the peer closes.)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KoviCore/Remote/HttpRequest.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Serves one connection at a time with the reply it was given for it.
class Peer {
public:
    Peer()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        FUZZ_CHECK(listener_ >= 0);
        FUZZ_CHECK(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        FUZZ_CHECK(::listen(listener_, 4) == 0);
        FUZZ_CHECK(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    std::uint16_t port() const { return port_; }

    void expect(std::string reply)
    {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
        served_ = false;
    }

    // Waits until the connection of the last expect() is closed on both sides (bounded, for a
    // client that failed before it connected).
    void waitServed()
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return served_; });
    }

private:
    void serve()
    {
        for (;;) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            std::string reply;
            {
                std::lock_guard lock(mutex_);
                reply = reply_;
            }
            // The request head first, so that closing never discards unread bytes (a reset).
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            for (std::size_t sent = 0; sent < reply.size();) {
                const ssize_t put = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (put <= 0)
                    break;
                sent += static_cast<std::size_t>(put);
            }
            ::shutdown(connection, SHUT_WR);
            while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(connection);
            std::lock_guard lock(mutex_);
            served_ = true;
            changed_.notify_all();
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string reply_;
    bool served_ = true;
};

Peer* peer = nullptr;

std::optional<std::uint64_t> declaredLength(const HttpRequest& request)
{
    const auto headers = request.headers();
    const auto found = headers.find("Content-Length");
    if (found == headers.end())
        return std::nullopt;
    std::uint64_t value = 0;
    const std::string& text = found->second;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0)
        return std::nullopt;
    return value;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::setUp();
    peer = new Peer;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    const bool head = (mode & 1) != 0;
    const std::uint32_t chunk = 1 + (mode >> 1) * 97u;
    peer->expect(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    {
        std::optional<std::uint64_t> length;
        std::uint64_t received = 0;
        try {
            auto request = HttpRequest::create("http://127.0.0.1:" + std::to_string(peer->port()), "", 5000);
            request->request(head ? "HEAD" : "GET", L"/folder/file");
            (void)request->status();
            (void)request->reason();
            (void)request->httpVersion();
            length = declaredLength(*request);
            std::vector<char> buffer(chunk);
            while (const std::uint32_t got = request->read(buffer.data(), chunk)) {
                FUZZ_CHECK(got <= chunk);
                received += got;
                FUZZ_CHECK(!head);
                if (length)
                    FUZZ_CHECK(received <= *length);
            }
            if (length && !head)
                FUZZ_CHECK(received == *length);
        } catch (const HttpRequest::EInvalidResponse&) {
        } catch (const HttpRequest::EIncompleteResponse&) {
            FUZZ_CHECK(length && received < *length);
        } catch (const boost::system::system_error&) {
        }
    }
    peer->waitServed();
    return 0;
}
