#pragma once
// TLS for the HTTPS listeners and the throw-away certificates tests run with.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace StorageServer {

// A server context with the certificate chain and key from PEM files; TLS 1.2 or later. Throws
// std::runtime_error naming the file that does not load.
std::shared_ptr<boost::asio::ssl::context> makeServerTlsContext(
    const std::filesystem::path& certificateFile, const std::filesystem::path& privateKeyFile);

} // namespace StorageServer
