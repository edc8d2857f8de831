#pragma once
// Authentication tokens handed out by getAuthToken: random, opaque, valid for a day, stored in a
// file so that a client's token keeps working across a restart of the service.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace StorageServer {

class TokenStore {
public:
    explicit TokenStore(std::filesystem::path file,
        std::chrono::seconds lifetime = std::chrono::hours(24));

    std::string issue(const std::string& account);
    // The account the token was issued to, or nothing for an unknown or expired token.
    std::optional<std::string> accountOf(const std::string& token) const;
    void revoke(const std::string& token);
    void revokeAll(const std::string& account);

private:
    struct Record {
        std::string account;
        std::chrono::system_clock::time_point expires;
    };
    void saveLocked() const;

    std::filesystem::path file_;
    std::chrono::seconds lifetime_;
    mutable std::mutex mutex_;
    std::map<std::string, Record> tokens_;
};

// Hex text of `bytes` random bytes from the system's random source.
std::string randomHex(std::size_t bytes);

} // namespace StorageServer
