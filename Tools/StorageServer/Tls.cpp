/*
 * Builds the TLS context from the two PEM files, using the error_code overloads so that the
 * exception can name the file that failed.
 */
#include "Tools/StorageServer/Tls.h"

#include <stdexcept>

namespace StorageServer {

std::shared_ptr<boost::asio::ssl::context> makeServerTlsContext(
    const std::filesystem::path& certificateFile, const std::filesystem::path& privateKeyFile)
{
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3
        | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    boost::system::error_code error;
    context->use_certificate_chain_file(certificateFile.string(), error);
    if (error) {
        throw std::runtime_error("cannot load certificate " + certificateFile.string() + ": " + error.message());
    }
    // Loaded after the certificate on purpose: OpenSSL then compares the two, and a key that does
    // not belong to the certificate is reported here instead of at the first handshake.
    context->use_private_key_file(privateKeyFile.string(), ssl::context::pem, error);
    if (error) {
        throw std::runtime_error("cannot load private key " + privateKeyFile.string() + ": " + error.message());
    }
    return context;
}

} // namespace StorageServer
