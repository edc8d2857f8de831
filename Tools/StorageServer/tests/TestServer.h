/*
 * A test constructs a TestServer, which starts the service with its accounts, and then talks to it
 * through request() or rawExchange(). request() composes the message text, rawExchange() sends it
 * over a new connection, and parseReply() turns the received bytes into an HttpReply. A reply ends
 * when the peer closes or a wait runs out, so a message that leaves the connection open can cost
 * the whole timeout. A failed connection shows up as status 0, not as an exception. The folder and
 * configuration outlive each Server object, which lets restart() build a new one over the same
 * data.
 */
#pragma once
// A storage service for one test: started in-process on an ephemeral loopback port with a fresh
// data folder and two accounts, plus a tiny raw HTTP client that sends exactly the bytes a test
// gives and reads the reply until the server closes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Tools/StorageServer/Server.h"

namespace StorageServer::Testing {

// A temporary folder removed at the end of the test.
class TempFolder {
public:
    TempFolder()
    {
        std::random_device random;
        // The process id and a random number keep folders apart, both between test processes
        // running in parallel and between several folders in one process.
        path_ = std::filesystem::temp_directory_path()
            / ("kovi-storage-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder()
    {
        // The error_code overload reports a failed removal here instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would name the same folder, and whichever object died first would delete it under the
    // other.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Each three bytes become four characters of six bits: "a:b" gives the indexes 24, 19, 41, 34, so
// "YTpi".
inline std::string base64(const std::string& bytes, bool padded)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts, a byte of 0x80 or more could be sign-extended where char is signed
        // and overwrite the bits of its neighbours.
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    // One byte is left: its 8 bits fill two characters, the last four bits being zero. "M" gives
    // "TQ", or "TQ==" padded.
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (padded) {
            out += "==";
        }
    } else if (i + 2 == bytes.size()) {
        // Two bytes are left: 16 bits fill three characters, the last two bits being zero. "Ma"
        // gives "TWE", or "TWE=" padded.
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        if (padded) {
            out += "=";
        }
    }
    return out;
}

// "Basic <base64>" as the client sends it: unpadded unless asked.
inline std::string basicAuth(const std::string& user, const std::string& password, bool padded = false)
{
    return "Basic " + base64(user + ":" + password, padded);
}

struct HttpReply {
    // 0 when no status line arrived (connection dropped, timeout).
    int status = 0;
    std::string reason;
    // In the order received, with repeated names kept as separate entries.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Everything received.
    std::string raw;

    bool has(const std::string& name) const { return find(name) != nullptr; }
    // An absent header and one with an empty value both give an empty string; has() tells them
    // apart.
    std::string header(const std::string& name) const
    {
        const std::string* value = find(name);
        return value ? *value : std::string();
    }

private:
    const std::string* find(const std::string& name) const
    {
        // The loop runs on after a match, so the last of several headers with the same name wins.
        const std::string* found = nullptr;
        for (const auto& [n, v] : headers) {
            // The sizes must be compared first, since std::equal reads as many characters from
            // name as n holds.
            if (n.size() == name.size()
                && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                       return std::tolower((unsigned char)a) == std::tolower((unsigned char)b);
                   })) {
                found = &v;
            }
        }
        return found;
    }
};

// The body is whatever follows the blank line, as received: Content-Length is not checked against
// it and chunked coding is not undone.
inline HttpReply parseReply(std::string raw)
{
    HttpReply reply;
    reply.raw = std::move(raw);
    auto headEnd = reply.raw.find("\r\n\r\n");
    // Without a complete head only raw is filled in, so a test can still print what arrived.
    if (reply.raw.compare(0, 5, "HTTP/") != 0 || headEnd == std::string::npos) {
        return reply;
    }
    std::string head = reply.raw.substr(0, headEnd);
    reply.body = reply.raw.substr(headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    auto sp1 = statusLine.find(' ');
    if (sp1 != std::string::npos) {
        // For "HTTP/1.1 404 Not Found" sp1 is 8, atoi stops at the next space with 404, and the
        // rest after that space is the reason.
        reply.status = std::atoi(statusLine.c_str() + sp1 + 1);
        auto sp2 = statusLine.find(' ', sp1 + 1);
        reply.reason = sp2 == std::string::npos ? std::string() : statusLine.substr(sp2 + 1);
    }
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        // The last header line has no line break of its own, as the head was cut before the blank
        // line's "\r\n\r\n".
        if (end == std::string::npos) {
            end = head.size();
        }
        std::string line = head.substr(pos, end - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            // For a value of blanks only, npos + 1 wraps to 0 and the erase leaves an empty
            // string.
            value.erase(value.find_last_not_of(" \t") + 1);
            reply.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = end + 2;
    }
    return reply;
}

// Connects to 127.0.0.1:port; -1 on failure.
inline int connectLoopback(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes or nothing arrives for `timeout`; bounded to 256 MiB.
inline std::string readUntilClose(int fd, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
{
    std::string data;
    char buffer[65536];
    // Checked before each read, so the result can pass the limit by less than one buffer.
    while (data.size() < (256u << 20)) {
        pollfd p{fd, POLLIN, 0};
        // The timeout applies to each wait, not to the whole reply; a peer that keeps sending
        // small pieces can take longer in total.
        if (::poll(&p, 1, int(timeout.count())) <= 0) {
            break;
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        data.append(buffer, std::size_t(n));
    }
    return data;
}

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into a false return instead of a SIGPIPE that would end the test process.
inline bool sendAll(int fd, const std::string& data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += std::size_t(n);
    }
    return true;
}

// Sends the bytes as they are and reads the reply until the server closes.
inline HttpReply rawExchange(std::uint16_t port, const std::string& bytes,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
{
    int fd = connectLoopback(port);
    if (fd < 0) {
        return {};
    }
    // The result is not needed: a server may answer and close before taking the whole message, and
    // that reply is still read.
    sendAll(fd, bytes);
    std::string raw = readUntilClose(fd, timeout);
    ::close(fd);
    return parseReply(std::move(raw));
}

struct TestAccount {
    std::string name;
    std::string password;
};

// The server of one test. Accounts: alice@example.test / "secret" (1 GiB) and bob@example.test /
// "hunter2" (1 GiB). `configure` may change the configuration before the start.
class TestServer {
public:
    static inline const TestAccount alice{"alice@example.test", "secret"};
    static inline const TestAccount bob{"bob@example.test", "hunter2"};

    explicit TestServer(std::function<void(ServerConfig&)> configure = {})
    {
        ServerConfig config;
        config.dataFolder = folder_.path() / "data";
        config.requestTimeout = std::chrono::milliseconds(5000);
        if (configure) {
            // Runs after the defaults are set, so a test can override them too.
            configure(config);
        }
        config_ = config;
        startServer();
    }
    ~TestServer() { stopServer(); }

    // The reference is valid until restart() or destruction, as restart() replaces the Server
    // object.
    Server& server() { return *server_; }
    std::uint16_t port() const { return server_->port(); }
    std::string url() const { return server_->url(); }
    const std::filesystem::path& folder() const { return folder_.path(); }
    // The account's file tree on disk.
    std::filesystem::path treeOf(const TestAccount& account)
    {
        // The account must exist, since the result of find() is dereferenced directly.
        return server_->accounts().find(account.name)->tree().root();
    }
    std::shared_ptr<Account> account(const TestAccount& account = alice)
    {
        return server_->accounts().find(account.name);
    }

    // Stops and starts the library again on the same data folder (ports change).
    void restart()
    {
        stopServer();
        startServer();
    }

    // One request: request line, Host, Connection: close, the given headers, Authorization for
    // `as` unless a header list already has one or `as` is null, Content-Length when a body is
    // given.
    HttpReply request(const std::string& method, const std::string& target,
        std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = {},
        const TestAccount* as = &alice)
    {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        bool hasAuth = false;
        bool hasLength = false;
        for (const auto& [name, value] : headers) {
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            hasAuth = hasAuth || lower == "authorization";
            hasLength = hasLength || lower == "content-length";
            text += name + ": " + value + "\r\n";
        }
        if (!hasAuth && as) {
            text += "Authorization: " + basicAuth(as->name, as->password) + "\r\n";
        }
        // An empty body sends no Content-Length; a test that wants "Content-Length: 0", or a
        // length that differs from the body, passes the header itself.
        if (!hasLength && !body.empty()) {
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        text += "\r\n" + body;
        return rawExchange(port(), text);
    }

private:
    void startServer()
    {
        server_ = std::make_unique<Server>(config_);
        // Accounts are registered before start(), so the first request can already log in. This
        // runs again on each restart.
        server_->accounts().addOrUpdate({alice.name, alice.password, 1ull << 30});
        server_->accounts().addOrUpdate({bob.name, bob.password, 1ull << 30});
        server_->start();
    }
    void stopServer()
    {
        // Null if building the new Server threw during a restart; the destructor then has nothing
        // to stop.
        if (server_) {
            server_->stop();
            server_.reset();
        }
    }

    // Declared first and so destroyed last: the folder is removed only after the server is gone.
    TempFolder folder_;
    ServerConfig config_;
    std::unique_ptr<Server> server_;
};

} // namespace StorageServer::Testing
