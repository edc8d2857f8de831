/*
 * Issues random tokens, keeps them in a map with their account and expiry, and mirrors that map to
 * a file. The constructor loads the records that have not expired; after that the map is what
 * lookups use, and issue and the revoke calls rewrite the file when they change it. One mutex
 * guards the map and the file writes.
 */
#include "Tools/StorageServer/Tokens.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "Tools/StorageServer/StoreText.h"

namespace StorageServer {

// A read may return fewer bytes than asked for, so it repeats until the buffer is full. Each byte
// becomes two digits: 24 bytes give 48 characters.
std::string randomHex(std::size_t bytes)
{
    std::vector<unsigned char> data(bytes);
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("no random source");
    }
    std::size_t done = 0;
    while (done < bytes) {
        ssize_t n = ::read(fd, data.data() + done, bytes - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("random source failed");
        }
        done += std::size_t(n);
    }
    ::close(fd);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned char c : data) {
        text += hex[c >> 4];
        text += hex[c & 15];
    }
    return text;
}

TokenStore::TokenStore(std::filesystem::path file, std::chrono::seconds lifetime)
    : file_(std::move(file))
    , lifetime_(lifetime)
{
    std::string text = StoreText::readFile(file_);
    auto now = std::chrono::system_clock::now();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        auto fields = StoreText::split(std::string_view(text).substr(start, end - start));
        start = end + 1;
        // Skips blank or cut-off lines. An expiry that does not parse reads as 0, which is 1970,
        // so that record is dropped below as expired.
        if (fields.size() < 3) {
            continue;
        }
        auto expires = std::chrono::system_clock::time_point(
            std::chrono::seconds(StoreText::parseNumber(fields[2])));
        if (expires > now) {
            tokens_[fields[0]] = Record{fields[1], expires};
        }
    }
}

std::string TokenStore::issue(const std::string& account)
{
    std::string token = randomHex(24);
    std::lock_guard lock(mutex_);
    auto now = std::chrono::system_clock::now();
    // Expired tokens leave the map here; accountOf only ignores them. The random text is made
    // before locking, as it touches no shared state.
    std::erase_if(tokens_, [&](const auto& item) { return item.second.expires <= now; });
    tokens_[token] = Record{account, now + lifetime_};
    saveLocked();
    return token;
}

std::optional<std::string> TokenStore::accountOf(const std::string& token) const
{
    std::lock_guard lock(mutex_);
    auto found = tokens_.find(token);
    if (found == tokens_.end() || found->second.expires <= std::chrono::system_clock::now()) {
        return std::nullopt;
    }
    return found->second.account;
}

void TokenStore::revoke(const std::string& token)
{
    std::lock_guard lock(mutex_);
    // An unknown token changes nothing, so the file is not rewritten.
    if (tokens_.erase(token)) {
        saveLocked();
    }
}

void TokenStore::revokeAll(const std::string& account)
{
    std::lock_guard lock(mutex_);
    if (std::erase_if(tokens_, [&](const auto& item) { return item.second.account == account; })) {
        saveLocked();
    }
}

// The caller must hold mutex_, which is not recursive, so locking it again here would be an error.
// Expiry is cut to whole seconds, so a reloaded token may end up to a second earlier.
void TokenStore::saveLocked() const
{
    std::string text;
    for (const auto& [token, record] : tokens_) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(record.expires.time_since_epoch()).count();
        text += StoreText::join({token, record.account, std::to_string(seconds)}) + "\n";
    }
    StoreText::replaceFile(file_, text);
}

} // namespace StorageServer
