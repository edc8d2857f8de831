/*
 * Builds a small certificate chain in memory with OpenSSL and writes it out as PEM files.
 * makeTestCertificates first makes a self-signed CA, then a server certificate that takes its
 * issuer name from the CA and is signed with the CA's key. Both go through the same order: key,
 * certificate body, extensions, signature. The signature has to come last because it covers
 * everything before it. Each run makes new keys, so clients must load the ca.pem of the same run.
 */
#include "Tools/StorageServer/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace StorageServer {

namespace {

// Deleters that let unique_ptr release the OpenSSL objects, also when check throws halfway
// through.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

void check(bool ok, const char* what)
{
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what + " failed");
    }
}

Key makeKey()
{
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// Builds the extension from OpenSSL's configuration syntax, where a leading "critical," marks it
// critical. The context supplies the certificates that some values are computed from: "hash"
// digests the subject's public key, so the key must already be set. X509_add_ext stores a copy,
// which is why the extension is freed here.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Returns an unsigned certificate; the caller adds extensions and signs it. A null issuer makes it
// self-issued, with its own subject as issuer name. Serials must differ between certificates of
// one issuer, hence 1 for the CA and 2 for the server.
Certificate makeCertificate(EVP_PKEY* key, const std::string& commonName, long serial, X509* issuer)
{
    Certificate certificate(X509_new());
    check(certificate != nullptr, "certificate");
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30L * 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kovi test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
    return certificate;
}

// Writes the certificate when there is one, otherwise the key. The key is written without
// encryption, so loading it needs no passphrase. The file is closed before the result is checked,
// so a throw does not leak it.
void writePem(const std::filesystem::path& file, X509* certificate, EVP_PKEY* key)
{
    FILE* out = std::fopen(file.c_str(), "w");
    check(out != nullptr, "opening output file");
    bool ok = certificate ? PEM_write_X509(out, certificate) == 1
                          : PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(out);
    check(ok, "writing PEM");
}

} // namespace

TestCertificates makeTestCertificates(const std::filesystem::path& folder,
    const std::vector<std::string>& hostNames, const std::vector<std::string>& ipAddresses)
{
    std::filesystem::create_directories(folder);
    Key caKey = makeKey();
    Certificate ca = makeCertificate(caKey.get(), "Kovi test CA", 1, nullptr);
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's size, or 0 on failure. The CA key is not written to disk
    // and is gone when the function returns, so nothing more can be signed with this CA.
    check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "signing the CA");

    Key serverKey = makeKey();
    std::string commonName = hostNames.empty() ? (ipAddresses.empty() ? "localhost" : ipAddresses.front()) : hostNames.front();
    Certificate server = makeCertificate(serverKey.get(), commonName, 2, ca.get());
    std::string alternatives;
    for (const auto& host : hostNames) {
        alternatives += (alternatives.empty() ? "" : ",") + std::string("DNS:") + host;
    }
    for (const auto& ip : ipAddresses) {
        alternatives += (alternatives.empty() ? "" : ",") + std::string("IP:") + ip;
    }
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    if (!alternatives.empty()) {
        addExtension(server.get(), ca.get(), NID_subject_alt_name, alternatives);
    }
    check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "signing the server certificate");

    TestCertificates result{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
    writePem(result.caCertificate, ca.get(), nullptr);
    writePem(result.serverCertificate, server.get(), nullptr);
    writePem(result.serverKey, nullptr, serverKey.get());
    return result;
}

} // namespace StorageServer
