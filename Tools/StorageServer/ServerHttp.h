#pragma once
// The request and response model every handler of the storage service works on. One request per
// connection: the server reads the head, hands the request to a handler, writes the response
// (always with "Connection: close"), drains whatever request body the handler left unread and
// closes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace StorageServer {

class Account;
class Server;
struct FaultRule;

// Thrown by a handler (or by the helpers it calls) to answer with a status. The server turns it
// into a reply with an empty body unless `body` is given.
struct HttpError : std::runtime_error {
    explicit HttpError(int status, std::string reason = {}, std::string body = {});
    int status;
    std::string reason;
    std::string body;
};

// The standard reason phrase of a status ("Multi-Status", "Insufficient Storage"...); "Unknown"
// for codes without one.
std::string reasonPhrase(int status);

// Header names compare case-insensitively; a name set twice keeps both entries, lookups give the
// last one.
class HeaderList {
public:
    void add(std::string name, std::string value);
    // Replaces every entry of the name by one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    bool has(std::string_view name) const;
    // The last value of the name (trimmed); empty when absent.
    std::string get(std::string_view name) const;
    std::optional<std::string> find(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// The request body as it arrives. read() blocks for the next bytes (each wait bounded by the
// server's request timeout) and returns 0 at the end: either all of Content-Length arrived
// (complete()) or the client went away / timed out / the body was cut (truncated()).
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Content-Length of the request; 0 when the request has none (chunked bodies are refused
    // with 411 before the handler runs).
    virtual std::uint64_t contentLength() const = 0;
    virtual std::uint64_t bytesRead() const = 0;
    virtual std::size_t read(char* buffer, std::size_t size) = 0;
    virtual bool complete() const = 0;
    virtual bool truncated() const = 0;
};

struct Request {
    // The method as sent, upper case as received ("PROPFIND", "SIGNATURE", "FILEPATCH"...).
    std::string method;
    // The request target as sent (origin form or absolute form).
    std::string target;
    // The percent-decoded path of the target ('+' and ';' kept as they are), scheme and
    // authority of an absolute form removed, repeated '/' collapsed; always starts with '/'.
    // Not yet checked for "..", NUL or UTF-8: Tree::storagePath does that.
    std::string path;
    HeaderList headers;
    // Text of the X-Varqo-ClientId header ("" when absent): recorded on journal entries.
    std::string clientId;
    // The authenticated account for handlers registered with Auth::Basic; null otherwise.
    std::shared_ptr<Account> account;
    // The fault rules that matched this request and that the handler applies itself
    // (IgnoreNoRoot, InvalidXml, SoapFault, OmitObjectId is also applied by the server).
    std::vector<std::shared_ptr<const FaultRule>> faults;
    Server* server = nullptr;
    BodyReader* body = nullptr;
    // True when the request came over TLS.
    bool secure = false;

    std::string header(std::string_view name) const { return headers.get(name); }
    // The first fault of the kind that matched this request, or null.
    const FaultRule* fault(int kind) const;
    // Reads the whole body; throws HttpError 413 when it is longer than `limit`, HttpError 400
    // when it is cut short.
    std::string readBody(std::size_t limit = 16 * 1024 * 1024);
};

struct Response {
    int status = 200;
    // Empty: the standard phrase of the status.
    std::string reason;
    // Date, Content-Length and Connection are written by the server; a handler may set others.
    HeaderList headers;
    // The body is either `body` or, when `file` is set, `fileLength` bytes of the file from
    // `fileOffset` (the file opened when the reply is written).
    std::string body;
    std::optional<std::filesystem::path> file;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileLength = 0;
    // Remove `file` once it is sent (temporary signature/delta outputs).
    bool removeFileAfterSend = false;
    // For HEAD: the Content-Length to announce (no body is sent); empty → length of the body.
    std::optional<std::uint64_t> announcedLength;

    void setBody(std::string text, std::string contentType);
    void setFile(std::filesystem::path path, std::uint64_t offset, std::uint64_t length);
};

// A handler answers one request; it may throw HttpError. Any other exception gives 500.
using Handler = std::function<void(Request&, Response&)>;

enum class Auth {
    // HTTP Basic against the account store; 401 (with a challenge) when missing or wrong, 403
    // for a locked account.
    Basic,
    // No authentication (SOAP authenticates by token inside the body).
    None,
};

} // namespace StorageServer
