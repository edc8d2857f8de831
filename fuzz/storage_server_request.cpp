// The reference storage service's handling of one request: the head read by the HTTP parser the
// service uses, the target decoded, the Authorization header read, then the handler table with
// its WebDAV and SOAP handlers, the body read from what follows the head. One account
// (user@example.test, password "pw") exists; the service starts over with a fresh data folder
// now and then so that what requests create stays small.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "Tools/StorageServer/Server.h"
#include "fuzz/FuzzSupport.h"

namespace {

namespace http = boost::beast::http;
using namespace StorageServer;

// As the service reads a request head.
constexpr std::size_t HeadLimit = 64 * 1024;
constexpr int RunsPerServer = 2000;

class MemoryBody : public BodyReader {
public:
    MemoryBody(std::string_view bytes, std::uint64_t length)
        : bytes_(bytes.substr(0, std::min<std::uint64_t>(bytes.size(), length))), length_(length)
    {
    }
    std::uint64_t contentLength() const override { return length_; }
    std::uint64_t bytesRead() const override { return read_; }
    std::size_t read(char* buffer, std::size_t size) override
    {
        const std::size_t n = std::min(size, bytes_.size() - read_);
        std::copy_n(bytes_.data() + read_, n, buffer);
        read_ += n;
        return n;
    }
    bool complete() const override { return read_ == length_; }
    bool truncated() const override { return read_ == bytes_.size() && read_ < length_; }

private:
    std::string_view bytes_;
    std::uint64_t length_;
    std::size_t read_ = 0;
};

std::unique_ptr<Server> server;
int runs = 0;
int generation = 0;

void freshServer()
{
    const std::filesystem::path previous = server ? server->config().dataFolder : std::filesystem::path();
    server.reset();
    if (!previous.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(previous, ignored);
    }
    ServerConfig config;
    config.dataFolder = Fuzz::scratch() / ("data-" + std::to_string(++generation));
    config.admin = false;
    config.adminToken = "admin-token";
    server = std::make_unique<Server>(config);
    server->accounts().addOrUpdate(AccountInfo{"user@example.test", "pw"});
    runs = 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::setUp();
    freshServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (++runs > RunsPerServer)
        freshServer();

    http::request_parser<http::empty_body> parser;
    parser.header_limit(HeadLimit);
    boost::system::error_code error;
    std::size_t used = parser.put(boost::asio::buffer(data, size), error);
    if (error || !parser.is_header_done())
        return 0;

    auto& head = parser.get();
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& field : head)
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.clientId = request.headers.get("X-Varqo-ClientId");
    request.server = server.get();
    const std::string_view rest(reinterpret_cast<const char*>(data) + used, size - used);
    MemoryBody body(rest, parser.content_length() ? *parser.content_length() : 0);
    request.body = &body;

    Response response;
    try {
        if (parser.chunked())
            throw HttpError(411);
        if (head.version() != 11 && head.version() != 10)
            throw HttpError(505);
        request.path = decodeTargetPath(request.target);
        server->dispatch(request, response);
    } catch (const HttpError& e) {
        FUZZ_CHECK(e.status >= 400 && e.status <= 599);
    } catch (const std::exception&) {
        // Answered 500 by the service.
    }
    if (response.file && response.removeFileAfterSend) {
        std::error_code ignored;
        std::filesystem::remove(*response.file, ignored);
    }
    return 0;
}
