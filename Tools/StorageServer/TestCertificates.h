#pragma once
// A throw-away certificate authority and a server certificate signed by it, for tests and the
// demo: a client configured to trust caCertificate verifies the server's chain and host name.

#include <filesystem>
#include <string>
#include <vector>

namespace StorageServer {

struct TestCertificates {
    std::filesystem::path caCertificate;
    std::filesystem::path serverCertificate;
    std::filesystem::path serverKey;
};

// Writes ca.pem, server.pem and server.key into `folder` (created when missing). The server
// certificate names the host names and IP addresses given (subjectAltName); valid from one day
// ago for 30 days. Throws std::runtime_error on an OpenSSL failure.
TestCertificates makeTestCertificates(const std::filesystem::path& folder,
    const std::vector<std::string>& hostNames = {"localhost"},
    const std::vector<std::string>& ipAddresses = {"127.0.0.1"});

} // namespace StorageServer
