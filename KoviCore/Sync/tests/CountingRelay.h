#pragma once
// A loopback TCP relay between the client and the storage service that counts the bytes crossing
// it in each direction and can cut the upload of a connection after a given number of bytes, as
// a dropped network would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace SyncTesting {

class CountingRelay {
public:
    explicit CountingRelay(std::uint16_t targetPort) : target_(targetPort)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener_, 64) != 0)
            throw std::runtime_error("relay: cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~CountingRelay()
    {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::vector<std::thread> pumps;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pumps.swap(pumps_);
        }
        for (auto& pump : pumps)
            pump.join();
    }

    CountingRelay(const CountingRelay&) = delete;
    CountingRelay& operator=(const CountingRelay&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Bytes from the client to the service, and back.
    std::uint64_t sent() const { return sent_; }
    // Connections not yet closed on both sides. A connection the client gave up on still
    // forwards what the client had written before, and is closed only once the service has
    // read it all and answered: at 0 the service has finished every request that came through.
    unsigned openConnections() const { return open_; }
    std::uint64_t received() const { return received_; }
    void resetCounts()
    {
        sent_ = 0;
        received_ = 0;
    }

    // The first connection that carries this many bytes to the service is closed in both
    // directions once it has forwarded them (each connection counts its own bytes). 0 clears.
    // The service still reads what came before the cut and answers it, to nobody: the connection
    // counts as open until it has (see openConnections), so that a test knows when the copy the
    // cut request left is complete.
    void cutNextUploadAfter(std::uint64_t bytes) { cutAfter_ = bytes; }

private:
    void acceptLoop()
    {
        while (!stopping_) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            std::lock_guard<std::mutex> lock(mutex_);
            ++open_;
            pumps_.emplace_back([this, client] {
                pump(client);
                --open_;
            });
        }
    }

    int connectTarget() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(target_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }

    void pump(int client)
    {
        const int server = connectTarget();
        if (server < 0) {
            ::close(client);
            return;
        }
        std::uint64_t upstream = 0;
        char buffer[65536];
        bool open[2] = {true, true};
        // The client loses the connection at once. The service meets the end of the body after
        // what was forwarded, as it would on a dropped network, and works on the cut request on its
        // own time: its side stays open, its answer dropped, until it closes, so that the count
        // of open connections keeps the request until the service is done with it. (Closed at
        // once, the service was still writing the cut copy when the count said it had finished,
        // and a test that went on then raced the end of that request.)
        bool cut = false;
        const auto cutBoth = [&] {
            cut = true;
            open[0] = false;
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
            client = -1;
            ::shutdown(server, SHUT_WR);
        };
        while (!stopping_ && (open[0] || open[1])) {
            pollfd fds[2] = {{client, short(open[0] ? POLLIN : 0), 0}, {server, short(open[1] ? POLLIN : 0), 0}};
            if (::poll(fds, 2, 100) <= 0)
                continue;
            for (int side = 0; side < 2 && (open[0] || open[1]); ++side) {
                if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const int from = side == 0 ? client : server;
                const int to = side == 0 ? server : client;
                std::size_t room = sizeof buffer;
                std::uint64_t limit = side == 0 ? cutAfter_.load() : 0;
                if (limit > upstream)
                    room = std::min<std::uint64_t>(room, limit - upstream);
                const ssize_t n = ::recv(from, buffer, room, 0);
                if (n <= 0) {
                    open[side] = false;
                    ::shutdown(to, SHUT_WR);
                    continue;
                }
                if (cut)
                    continue;
                std::size_t done = 0;
                while (done < std::size_t(n)) {
                    const ssize_t w = ::send(to, buffer + done, std::size_t(n) - done, MSG_NOSIGNAL);
                    if (w <= 0)
                        break;
                    done += std::size_t(w);
                }
                (side == 0 ? sent_ : received_) += done;
                if (side == 0)
                    upstream += done;
                // The first connection to reach the limit is cut, as a dropped network would.
                if (limit != 0 && upstream >= limit && cutAfter_.compare_exchange_strong(limit, 0))
                    cutBoth();
            }
        }
        if (client >= 0)
            ::close(client);
        ::close(server);
    }

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> cutAfter_{0};
    std::atomic<unsigned> open_{0};
    std::mutex mutex_;
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
};

} // namespace SyncTesting
